"""The guest test suites: one boot each, with the checks on its output."""
import os
import re
import subprocess


class Check:
    """A named test over one boot's output. fn(out, timed_out) returns
    (ok, why); a check built with halt=True gets fn(out, timed_out, halted),
    one built with regs=True gets fn(registers, kernel image path)."""

    def __init__(self, name, fn, halt=False, regs=False):
        self.name = name
        self.fn = fn
        self.halt = halt
        self.regs = regs

    def run(self, out, timed_out, halted=False, regs=None, kernel=None):
        try:
            if self.regs:
                return self.fn(regs or {}, kernel)
            if self.halt:
                return self.fn(out, timed_out, halted)
            return self.fn(out, timed_out)
        except Exception as e:  # a broken check is a failed check
            return False, "check raised %r" % e


# Programs and the kernel share the console: a kernel message printed while
# a program is half-way through a line lands inside that line, and the
# program's rest of the line follows the message ("pid 1[    1.31] tsc:
# ...\n" then "\n"). Checks for program output also look at the output with
# such spliced-in messages taken out.
_SPLICED = re.compile(r"(?<=[^\n])\[ *\d+\.\d{6}\] [^\n]*\n")


def unspliced(out):
    return _SPLICED.sub("", out)


def contains(name, text):
    return Check(name, lambda out, _: (text in out or text in unspliced(out), "missing %r" % text))


def matches(name, pattern):
    rx = re.compile(pattern, re.M)
    return Check(name, lambda out, _: (rx.search(out) is not None or rx.search(unspliced(out)) is not None,
                                       "no line matches %r" % pattern))


def absent(name, text, past):
    """`text` is never printed, and the run printed `past`: the point after
    which `text` would have appeared. Silence alone proves nothing."""
    def fn(out, _):
        if text in out:
            return False, "unexpected %r" % text
        if past not in out:
            return False, "the run never printed %r, so the absence of %r proves nothing" % (past, text)
        return True, ""
    return Check(name, fn)


def made_initrd(target, path):
    """An initrd builder for a suite: runs `make target` in the project for
    the suite's build directory and gives the archive at path (relative to
    that directory)."""
    def build(build_dir):
        root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        subprocess.run(["make", "-s", "BUILD=" + os.path.abspath(build_dir), target], cwd=root,
                       check=True, env=dict(os.environ, KAVRO_SETUP_DONE="1"))
        return os.path.join(build_dir, path)
    return build


def ends_by_itself():
    return Check("machine restarts by itself after the panic",
                 lambda out, t: (not t, "timed out: the machine did not restart"))


def halts_quietly_after(text):
    """The machine stops for good after the line holding `text`: that line
    is the last output, and the machine neither restarts nor runs into the
    timeout."""
    def fn(out, timed_out, halted):
        if text not in out:
            return False, "missing %r" % text
        last = out.rstrip().rsplit("\n", 1)[-1]
        if text not in last:
            rest = out[out.rfind(text):]
            return False, "output after the line with %r: %r" % (text, rest[:300])
        if timed_out:
            return False, "timed out"
        if not halted:
            return False, "the machine restarted instead of halting"
        return True, ""
    return Check("machine halts quietly after %r" % text, fn, halt=True)


# Lines that are never part of a healthy boot unless a suite expects them.
TROUBLE = re.compile(r"^.*(\bERROR:|\bWARNING:|\bBUG:|early exception).*$", re.M)


def no_unexpected_trouble(allowed):
    expected = [re.compile(a) for a in allowed]

    def fn(out, _):
        bad = [m.group(0) for m in TROUBLE.finditer(out)
               if not any(a.search(m.group(0)) for a in expected)]
        return not bad, "unexpected line(s): %r" % bad[:3]
    return Check("no unexpected error, warning, bug or early-exception line", fn)


def keys(data, after=None, pause=0.2, idle=10):
    """A step of typed input: `data` (a str of code points 0-255, control
    characters included) is sent `pause` seconds after the output since the
    previous step shows `after` (None: a shell prompt), or without it once
    the output has been quiet for `idle` seconds. The output is as the
    guest sends it: lines end in "\\r\\n"."""
    return [data, after, pause, idle]


def lines(text):
    """The steps that type `text` a line at a time, each at a prompt."""
    return [keys(line) for line in text.splitlines(keepends=True)]


class Suite:
    """One boot and its checks. cmdline None boots without -append;
    halts_after names the last line of a boot that halts instead of
    restarting ("" for a boot that prints nothing); allowed lists patterns
    of error or warning lines the suite expects; probe reads the halted
    CPU's registers through QEMU's monitor, and settled(regs, kernel), if
    given, says whether those registers show the CPU at its resting place
    (until it does, the runner keeps waiting). The shipped image boots by
    default, the test image ("kavrocore-test", with the in-kernel tests)
    when `image` says so. typed, if given, is (ready mark, input), once the
    boot prints the mark: input text is typed on the serial line a line at
    a time as scripts/serial-feed.py does for `make run`; a list of
    `keys(...)` steps is sent step by step (raw bytes, each waiting for its
    own mark in the output)."""

    def __init__(self, name, cmdline, checks, mem="512M", timeout=120, initrd=None, qemu_args=(),
                 cpu="max", halts_after=None, quiet_secs=3, allowed=(), image="kavrocore",
                 probe=False, settled=None, typed=None):
        self.name = name
        self.cmdline = cmdline
        self.checks = checks
        self.mem = mem
        self.timeout = timeout
        self.initrd = initrd
        self.qemu_args = qemu_args
        self.cpu = cpu
        self.halts_after = halts_after
        self.quiet_secs = quiet_secs
        self.allowed = allowed
        self.image = image
        self.probe = probe
        self.settled = settled
        self.typed = typed

    def all_checks(self, out=""):
        """The checks to run over this boot's output `out`."""
        return self.checks + [no_unexpected_trouble(self.allowed)]


LOG = r"^\[ *\d+\.\d{6}\] "

# The last line of every boot that gets to the end of start-up.
END_OF_BOOT = "Kernel panic - not syncing: No working init found."

KTEST_CASE = re.compile(LOG + r"ktest: (\w+)\.(\w+): (ok|FAILED)$")
KTEST_DETAIL = re.compile(LOG + r"ktest:   (.*)$")
KTEST_START = re.compile(LOG + r"ktest: running (\d+) cases in \d+ suites", re.M)
KTEST_SUMMARY = re.compile(LOG + r"ktest: (\d+) passed, (\d+) failed$", re.M)


def ktest_results(out):
    """[(suite, case, ok, [detail lines])] in the order the cases ran."""
    results, details = [], []
    for line in out.splitlines():
        m = KTEST_CASE.match(line)
        if m:
            results.append((m.group(1), m.group(2), m.group(3) == "ok", details))
            details = []
            continue
        m = KTEST_DETAIL.match(line)
        if m:
            details.append(m.group(1).strip())
    return results


class KtestSuite(Suite):
    """A boot of the test image running in-kernel test suites: each case
    line becomes a check, every suite in `suites` must have run cases, and
    the run must end with the runner's summary, matching the case lines and
    the number of cases it announced."""

    def __init__(self, name, cmdline, suites, checks=(), ends_with_summary=True, **kw):
        kw.setdefault("image", "kavrocore-test")
        super().__init__(name, cmdline, list(checks), **kw)
        self.suites = suites
        # A run of fatal cases ends inside the case: no summary, no case line.
        self.ends_with_summary = ends_with_summary

    def all_checks(self, out=""):
        results = ktest_results(out)
        checks = []
        for suite, case, ok, details in results:
            why = "; ".join(details) or "no reason printed"
            checks.append(Check("ktest %s.%s" % (suite, case), lambda o, t, ok=ok, why=why: (ok, why)))
        if not self.ends_with_summary:
            return checks + super().all_checks(out)
        for suite in self.suites:
            ran = sum(1 for r in results if r[0] == suite)
            checks.append(Check("ktest suite %s ran" % suite,
                                lambda o, t, ran=ran, suite=suite: (ran > 0, "no case of %s ran" % suite)))
        checks.append(Check("ktest summary matches the cases", self._summary))
        return checks + super().all_checks(out)

    @staticmethod
    def _summary(out, _):
        start = KTEST_START.search(out)
        if not start:
            return False, "the test runner never started"
        m = KTEST_SUMMARY.search(out)
        if not m:
            return False, "no \"ktest: N passed, N failed\" line: the run stopped inside a case"
        results = ktest_results(out)
        ok = sum(1 for r in results if r[2])
        announced = int(start.group(1))
        if len(results) != announced:
            return False, "%d cases announced, %d reported" % (announced, len(results))
        # Failures besides the cases (a misspelt suite name) count in the summary.
        if int(m.group(1)) != ok or int(m.group(2)) < len(results) - ok:
            return False, "summary %s/%s does not match the case lines (%d ok of %d)" % (
                m.group(1), m.group(2), ok, len(results))
        return int(m.group(2)) == 0, "%s failed" % m.group(2)

BANNER = ("Kavro version 6.12.57+qel13-amd64 (kavro@kavro.invalid) (")
BANNER_TAIL = ") #1 SMP PREEMPT_DYNAMIC SuvaloOS 6.12.57-1 (2025-12-03)"


def e820_line(start, end, word):
    return contains("e820 line %s" % word,
                    "BIOS-e820: [mem %#018x-%#018x] %s" % (start, end, word))


BOOT_CMDLINE = "earlyprintk=serial,ttyS0,115200 panic=-1 foo bar=1 -- -s baz"

SUITES = [
    Suite("boot", BOOT_CMDLINE, [
        matches("banner is the first line", LOG + re.escape(BANNER) + r".*" + re.escape(BANNER_TAIL) + r"$"),
        contains("kernel command line as passed",
                 "Kernel command line: " + BOOT_CMDLINE + "\n"),
        contains("architecture echoes the command line", "Command line: " + BOOT_CMDLINE + "\n"),
        contains("e820 listing header", "BIOS-provided physical RAM map:\n"),
        # QEMU's PVH map: RAM below 640 KiB, then the ISA hole the PVH start
        # code adds, merged with the firmware's reserved piece.
        e820_line(0x0, 0x9fbff, "usable"),
        e820_line(0x9fc00, 0xfffff, "reserved"),
        e820_line(0x100000, 0x1ffdefff, "usable"),
        matches("e820 lines have the listing format",
                LOG + r"BIOS-e820: \[mem 0x[0-9a-f]{16}-0x[0-9a-f]{16}\] (usable|reserved|ACPI data|ACPI NVS|unusable)$"),
        contains("early console took over", "bootconsole [earlyser0] enabled"),
        # Printed whatever the platform: the ktest "platform" suite checks
        # that no hypervisor hook is installed.
        contains("banner names no hypervisor interface", "Booting paravirtualized kernel on bare hardware\n"),
        contains("per-CPU set-up reports the CPU limits",
                 "setup_percpu: NR_CPUS:512 nr_cpumask_bits:1 nr_cpu_ids:1 nr_node_ids:1\n"),
        matches("first per-CPU chunk is embedded in 2 MiB units",
                LOG + r"percpu: Embedded \d+ pages/cpu s\d+ r8192 d\d+ u2097152$"),
        contains("unknown words go to init",
                 "Unknown kernel command line parameters \"foo bar=1\", will be passed to user space."),
        contains("clear final panic", "Kernel panic - not syncing: No working init found."),
        ends_by_itself(),
    ]),
    # The test image: the in-kernel test suites, at the default size.
    KtestSuite("ktest", "earlyprintk=serial,ttyS0,115200 panic=-1",
               ["fixmap", "direct_map", "end_of_boot", "write_protect", "slab", "platform", "percpu",
                "softirq", "time", "irq", "traps", "crypto", "stacktrace", "serial8250", "poll", "devkmsg",
                "vfs", "fdtable", "pipe", "syscall", "sysfs", "devmodel", "procfs", "random", "filemap", "shmem",
                "chrdev", "mount", "fcntl", "seq_file", "rtc", "usermm", "sched", "memdev", "misc", "pty", "sysrq", "rtcdev", "maccess",
                "property", "serial_core", "usercopy", "fsgsbase", "pagefault", "kthread", "rmap", "watchdog", "cpuidle"], [
                   contains("boot completes after the tests", END_OF_BOOT),
                   ends_by_itself(),
               ], allowed=(r"WARNING: CPU: 0 PID: \d+ at arch/x86/kernel/traps_ktest\.cpp:\d+ ",
                        r"WARNING: CPU: 0 PID: \d+ at fs/proc/generic\.cpp:\d+ proc_register",
                        # cdev_add refuses device number 0 with a warning.
                        r"WARNING: CPU: 0 PID: \d+ at fs/char_dev\.cpp:\d+ cdev_add\+",
                        # A namespace's table pointing at global data loses its write bits.
                        r"WARNING: CPU: 0 PID: \d+ at net/sysctl_net\.cpp:\d+ ",
                        # A link kind whose attribute types run past the limit is refused with a warning.
                        r"WARNING: CPU: 0 PID: \d+ at net/core/rtnl_link\.cpp:\d+ ",
                        # A "sha256" that answers wrongly fails its self-test with a warning.
                        r"WARNING: CPU: 0 PID: \d+ at crypto/testmgr\.cpp:\d+ alg_test")),
    Suite("mem-128M", "earlyprintk=serial,ttyS0,115200 panic=-1", [
        contains("DMA zone", "  DMA      [mem 0x0000000000001000-0x0000000000ffffff]"),
        contains("DMA32 zone ends at the top of RAM", "  DMA32    [mem 0x0000000001000000-0x0000000007fdefff]"),
        contains("no Normal zone below 4 GiB", "  Normal   empty"),
        contains("slab allocator reports its settings", "SLUB: HWalign="),
        contains("boot completes on the slab allocator", END_OF_BOOT),
        ends_by_itself(),
    ], mem="128M"),
    Suite("mem-4G", "earlyprintk=serial,ttyS0,115200 panic=-1", [
        contains("DMA32 zone up to 4 GiB", "  DMA32    [mem 0x0000000001000000-0x00000000ffffffff]"),
        contains("Normal zone above 4 GiB", "  Normal   [mem 0x0000000100000000-0x000000017fffffff]"),
        contains("both RAM ranges in the node",
                 "  node   0: [mem 0x0000000100000000-0x000000017fffffff]"),
        contains("slab allocator reports its settings", "SLUB: HWalign="),
        contains("boot completes on the slab allocator", END_OF_BOOT),
        ends_by_itself(),
    ], mem="4G"),
    Suite("mem-limit", "earlyprintk=serial,ttyS0,115200 panic=-1 mem=64M init_on_free=1", [
        contains("user-defined map announced", "user-defined physical RAM map:\n"),
        contains("RAM cut at 64 MiB", "user: [mem 0x0000000000100000-0x0000000003ffffff] usable"),
        contains("end of RAM follows", "last_pfn = 0x4000 max_arch_pfn = 0x400000000"),
        contains("zones follow the limit", "  DMA32    [mem 0x0000000001000000-0x0000000003ffffff]"),
        contains("boot completes within the limit", END_OF_BOOT),
        ends_by_itself(),
    ]),
]


# Each area keeps its checks in its own file, tests/guest/checks_<area>.py,
# with EXTRA_CHECKS = {"suite name": [checks]} (added before the suite's
# last check) and, if it needs boots of its own, EXTRA_SUITES = [Suite...].
def _load_area_checks():
    import glob
    import importlib
    import os
    here = os.path.dirname(os.path.abspath(__file__))
    by_name = {s.name: s for s in SUITES}
    for path in sorted(glob.glob(os.path.join(here, "checks_*.py"))):
        mod = importlib.import_module(os.path.basename(path)[:-3])
        for name, checks in getattr(mod, "EXTRA_CHECKS", {}).items():
            suite = by_name[name]
            suite.checks[-1:-1] = checks
        for suite in getattr(mod, "EXTRA_SUITES", []):
            SUITES.append(suite)
            by_name[suite.name] = suite


_load_area_checks()
