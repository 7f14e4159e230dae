"""User mode: the project's own test programs (tests/guest/user), packed
with the /init runner into an initramfs by `make user-tests`. The kernel
starts /init as pid 1; it runs every program in /tests, prints one line
per program and "user: N passed, N failed", runs the benchmarks in /bench,
and restarts the machine through reboot(2), which ends the run."""
import re

from suites import made_initrd, Check, Suite, contains, matches, absent, ends_by_itself, unspliced

_CASE = re.compile(r"^user: (\w+): (ok|FAILED.*)$", re.M)
_SUMMARY = re.compile(r"^user: (\d+) passed, (\d+) failed$", re.M)
_RUNNING = re.compile(r"^user: running (\d+) programs$", re.M)


_initrd = made_initrd("user-tests", "user/initramfs.cpio")


def _details(out, name):
    """The lines a failing program printed before its result line."""
    lines = out.splitlines()
    for i, line in enumerate(lines):
        if line.endswith("user: %s: FAILED" % name) or ("user: %s: FAILED" % name) in line:
            start = i
            while start > 0 and lines[start - 1].lstrip().startswith(name + ":"):
                start -= 1
            return "; ".join(l.strip() for l in lines[start:i + 1])[-600:]
    return "no detail printed"


class UserSuite(Suite):
    """A boot of the user-mode test programs: each program's result line
    is a check, and the summary must match them and the announced count."""

    def all_checks(self, out=""):
        checks = []
        # The programs' lines, without kernel messages printed into them.
        lines = unspliced(out)
        for m in _CASE.finditer(lines):
            name, ok = m.group(1), m.group(2) == "ok"
            why = "" if ok else _details(lines, name)
            checks.append(Check("user %s" % name, lambda o, t, ok=ok, why=why: (ok, why)))
        checks.append(Check("user programs all reported", self._summary))
        return checks + super().all_checks(out)

    @staticmethod
    def _summary(out, _):
        out = unspliced(out)
        running = _RUNNING.search(out)
        if not running:
            return False, "the /init runner never started its programs"
        m = _SUMMARY.search(out)
        if not m:
            return False, "no \"user: N passed, N failed\" line: the run stopped inside a program"
        cases = _CASE.findall(out)
        ok = sum(1 for c in cases if c[1] == "ok")
        if len(cases) != int(running.group(1)):
            return False, "%s programs announced, %d reported" % (running.group(1), len(cases))
        if int(m.group(1)) != ok or int(m.group(2)) != len(cases) - ok:
            return False, "summary %s/%s does not match the result lines" % (m.group(1), m.group(2))
        return int(m.group(2)) == 0, "%s failed" % m.group(2)


EXTRA_SUITES = [
    UserSuite("user", "earlyprintk=serial,ttyS0,115200 panic=-1", [
        contains("the first program runs as pid 1", "user: init running as pid 1\n"),
        contains("the benchmark ran", "bench: getpid round trip: "),
        contains("pid 1 restarts the machine at the end", "reboot: Restarting system\n"),
        # A program's unhandled SIGSEGV is logged with the fault and the CPU.
        matches("an unhandled segfault is logged",
                r"t_coredump\[\d+\]: segfault at 10 ip [0-9a-f]+ sp [0-9a-f]+ error 6(?: in \S+)? likely on CPU \d+ \(core \d+, socket \d+\)"),
        # t_coredump sets fs.suid_dumpable to 2 under a relative pattern.
        contains("an unsafe core pattern is warned about",
                 "Unsafe core_pattern used with fs.suid_dumpable=2: pipe handler or fully qualified "
                 "core dump path required. Set kernel.core_pattern before fs.suid_dumpable.\n"),
        ends_by_itself(),
    ], mem="256M", timeout=240, initrd=_initrd,
        allowed=(r"standin: ",)),
    # The vDSO on a counter user mode cannot read (every clock falls back
    # to the system call) and the emulated vsyscall page: t_vdso; and the
    # x32 system-call numbers switched on: t_syscall.
    UserSuite("user-vdso-fallback", "earlyprintk=serial,ttyS0,115200 panic=-1 clocksource=acpi_pm "
              "vsyscall=emulate syscall.x32=1 user_only=t_vdso,t_syscall", [
        contains("the clocksource user mode cannot read is in use", "clocksource: Switched to clocksource acpi_pm"),
        contains("x32 system calls are switched on", "Enabled x32 syscalls\n"),
        contains("only the vDSO and system-call programs run", "user: running 2 programs\n"),
        contains("the vDSO program ran", "user: t_vdso: ok\n"),
        contains("the system-call program ran", "user: t_syscall: ok\n"),
        contains("pid 1 restarts the machine at the end", "reboot: Restarting system\n"),
        ends_by_itself(),
    ], mem="256M", timeout=120, initrd=_initrd,
        allowed=(r"standin: ",)),
]
