"""Boots with unusual and hostile inputs: command lines without a console
or with broken memory options, a CPU without NX, machines too small for
the image, an initrd that does not fit. Each reaches its proper end: the
final panic and the restart, a quiet halt after its own last message, or a
clear report."""
import os
import re
import subprocess

from suites import Check, contains, absent, matches, ends_by_itself, halts_quietly_after, Suite, LOG

BASE = "earlyprintk=serial console=ttyS0 panic=-1 "
FINAL = "Kernel panic - not syncing: No working init found.  Try passing init= option to kernel."
FINAL_END = "---[ end " + FINAL


def _symbols(kernel):
    """Sorted (address, name) of the image's functions."""
    out = subprocess.run(["nm", "-n", "-C", kernel], stdout=subprocess.PIPE,
                         check=True).stdout.decode()
    syms = []
    for line in out.splitlines():
        parts = line.split(None, 2)
        if len(parts) == 3 and parts[1] in ("t", "T"):
            name = parts[2].replace("(anonymous namespace)::", "")
            syms.append((int(parts[0], 16), name.split("(")[0]))
    return syms


def _function_at(kernel, addr):
    best = None
    for a, name in _symbols(kernel):
        if a > addr:
            break
        best = name
    return best


def waits_in_place(where, irqs_on=False):
    """The CPU, read through the monitor once the boot has gone quiet, runs
    in a function `where` accepts, with interrupts as that point of the
    boot has them: off until the start routine turns them on, then on (a
    panic after that keeps serving the tick while it waits, so a reading
    may land inside the tick; the suite reads again until it settles)."""
    def fn(regs, kernel):
        if "RIP" not in regs or "RFL" not in regs:
            return False, "no registers read from the monitor: %r" % regs
        if bool(regs["RFL"] & 0x200) != irqs_on:
            return False, "interrupts are %s (RFLAGS %#x)" % (
                "on" if regs["RFL"] & 0x200 else "off", regs["RFL"])
        name = _function_at(kernel, regs["RIP"])
        if not where(name or ""):
            return False, "the CPU is at %#x (%s)" % (regs["RIP"], name)
        return True, ""
    check = Check("waits with interrupts %s in the right place" % ("on" if irqs_on else "off"),
                  fn, regs=True)
    check.settled = lambda regs, kernel: fn(regs, kernel)[0]
    return check


def waits_with_interrupts_off(where):
    return waits_in_place(where)


# The final panic comes after the start routine turned interrupts on.
LATE_PANIC = "No working init found."


def in_panic_wait(name):
    return (name == "panic" or "delay" in name or name.startswith("panic_")
            or name == "smp_processor_id")


def in_early_report_halt(name):
    return name == "early_fixup_exception"


def panic_halt_suite(name, cmdline, message, **kw):
    """A panic that cannot restart (no panic= in force yet, or panic=0):
    the message, then the end marker as the last output, then silence."""
    waits = waits_in_place(in_panic_wait, irqs_on=message.startswith(LATE_PANIC))
    return Suite(name, cmdline, [
        contains("panic message", "Kernel panic - not syncing: " + message),
        halts_quietly_after("---[ end Kernel panic - not syncing: " + message),
        absent("no report of an exception after the panic", "early exception",
               "---[ end Kernel panic"),
        waits,
    ], halts_after="---[ end Kernel panic", probe=True, timeout=60, settled=waits.settled, **kw)


def silent_halt_suite(name, cmdline):
    """No console at all: nothing to read, so the halted CPU is asked. The
    boot runs to its final panic."""
    waits = waits_in_place(in_panic_wait, irqs_on=True)
    return Suite(name, cmdline, [
        halts_quietly_after(""),
        waits,
    ], halts_after="", quiet_secs=10, probe=True, timeout=60, settled=waits.settled)


def initrd_400m(build):
    path = os.path.join(build, "guest-initrd-400M.img")
    if not os.path.exists(path) or os.path.getsize(path) != 400 << 20:
        with open(path, "wb") as f:
            f.truncate(400 << 20)
    return path


# QEMU's PVH map keeps the top 132 KiB of RAM for the firmware.
QEMU_TOP_RESERVED = 0x21000


def _image_end(build):
    syms = {}
    out = subprocess.run(["nm", os.path.join(build, "kavrocore")], stdout=subprocess.PIPE,
                         check=True).stdout.decode()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            syms[parts[2]] = int(parts[0], 16)
    return syms["_end"] - 0xffffffff80000000


def mem_ending_in_brk_tail(build):
    # RAM ends 16 KiB before the image's end: inside the brk area, past the
    # part of it boot uses.
    ram_end = _image_end(build) - 0x4000
    return "%dK" % ((ram_end + QEMU_TOP_RESERVED) // 1024)


def mem_ending_before_the_image_end(build):
    # RAM ends 512 KiB before the image's end, whatever the image's size.
    ram_end = _image_end(build) - 0x80000
    return "%dK" % ((ram_end + QEMU_TOP_RESERVED) // 1024)


def ram_end_follows_memory(out, _):
    m = re.search(r"BIOS-e820: \[mem 0x0000000000100000-(0x[0-9a-f]+)\] usable", out)
    if not m:
        return False, "no RAM range above 1 MiB in the map"
    last = (int(m.group(1), 16) + 1) >> 12
    want = "last_pfn = %#x max_arch_pfn" % last
    if want not in out:
        return False, "missing %r: memory was added past the end of RAM" % want
    return True, ""


def early_fault_reports_reserved_bit(out, _):
    m = re.search(r"^PANIC: early exception 0x0e IP [0-9a-f]+:[0-9a-f]+ error ([0-9a-f]+) cr2", out, re.M)
    if not m:
        return False, "no early page-fault report"
    if not int(m.group(1), 16) & 0x8:
        return False, "error code %s has no reserved-bit flag" % m.group(1)
    return True, ""


def reported_then_quiet(out, timed_out, halted):
    lines = out.rstrip().split("\n")
    if not lines or not lines[-1].startswith("RBP: "):
        return False, "the register report is not the last output: %r" % lines[-3:]
    if out.count("PANIC: early exception") != 1:
        return False, "the report is repeated"
    return (halted, "timed out" if timed_out else "the machine restarted")


# Early options that take a value and refuse to run without one.
VALUE_OPTIONS = ["hostname", "init_on_alloc", "init_on_free", "kernelcore", "log_buf_len", "loglevel",
                 "mem", "movablecore", "numa", "oops", "panic_on_taint", "percpu_alloc",
                 "stack_depot_disable", "userpte"]

# With no RAM left in the map, the image is the only memory and holds no
# room for the direct map's page tables; broken maps are refused outright.
EARLY_PANICS = [
    ("mem-1", "mem=1", "alloc_low_pages: can not alloc memory"),
    ("mem-1K", "mem=1K", "alloc_low_pages: can not alloc memory"),
    ("memmap-0", "memmap=0", "alloc_low_pages: can not alloc memory"),
    ("memmap-exactmap", "memmap=exactmap", "Invalid user supplied memory map"),
    ("memmap-exactmap-one", "memmap=exactmap,256M@256M", "Invalid user supplied memory map"),
    ("memmap-overflow-add", "memmap=0xffffffffffff0000@0x100000", "Invalid user supplied memory map"),
    ("memmap-overflow-reserve", "memmap=2M$0xffffffffffffffff", "Invalid user supplied memory map"),
    ("memmap-retype-all-ram", "memmap=4G%0-1", "alloc_low_pages: can not alloc memory"),
    ("memmap-acpi-over-ram", "memmap=1G#0", "alloc_low_pages: can not alloc memory"),
]

EXTRA_SUITES = [
    # The final panic with nothing to restart the machine.
    silent_halt_suite("robust-no-append", None),
    silent_halt_suite("robust-empty-append", ""),
    panic_halt_suite("robust-earlyprintk-only", "earlyprintk=serial", LATE_PANIC),
    panic_halt_suite("robust-panic-0", "earlyprintk=serial console=ttyS0 panic=0", LATE_PANIC),
] + [
    # Panics in the architecture set-up, before "panic=" is in force.
    panic_halt_suite("robust-" + name, BASE + option, message) for name, option, message in EARLY_PANICS
] + [
    panic_halt_suite("robust-initrd-too-big", BASE + "mem=256M",
                     "Cannot find place for new RAMDISK of size 419430400", initrd=initrd_400m),
    panic_halt_suite("robust-image-past-ram", BASE, "Kernel image [mem 0x01000000-",
                     mem=mem_ending_before_the_image_end),
    # Options without their value, or with one the handler must accept.
    Suite("robust-bare-hostname", BASE + "hostname", [
        contains("a missing value is reported", "Malformed early option 'hostname'\n"),
        contains("boot completes", FINAL),
        ends_by_itself(),
    ]),
    # Every early option that needs a value, given without one, in one boot:
    # each is reported and the boot goes on; those that accept a bare name
    # (memmap, rodata, mminit_loglevel, memblock) go along.
    Suite("robust-bare-early-options",
          BASE + " ".join(VALUE_OPTIONS + ["memmap", "rodata", "mminit_loglevel", "memblock"]),
          [contains("bare %s is reported" % o, "Malformed early option '%s'\n" % o) for o in VALUE_OPTIONS] + [
              contains("boot completes", FINAL),
              ends_by_itself(),
          ]),
    Suite("robust-reserve-mem", BASE + "memblock=debug reserve_mem=1M:4096:test", [
        absent("a valid value is not reported as malformed", "Malformed early option", FINAL),
        absent("the option is not passed to init", "Unknown kernel command line parameters", FINAL),
        matches("1 MiB reserved once the memory map is in memblock",
                LOG + r"memblock_phys_alloc_range: 1048576 bytes align=0x1000 "),
        contains("boot completes", FINAL),
        ends_by_itself(),
    ]),
    # Memory the map claims past what the processor can address.
    Suite("robust-memmap-huge", BASE + "memmap=99999999G@0", [
        Check("page fault on a reserved bit is reported", early_fault_reports_reserved_bit),
        Check("reported once, then halted quietly", reported_then_quiet, halt=True),
        waits_with_interrupts_off(in_early_report_halt),
    ], halts_after="RBP: ", probe=True, timeout=60, allowed=[r"^PANIC: early exception 0x0e "]),
    Suite("robust-memmap-all-ones", BASE + "memmap=0xffffffffffffffff@0", [
        Check("page fault on a reserved bit is reported", early_fault_reports_reserved_bit),
        Check("reported once, then halted quietly", reported_then_quiet, halt=True),
        waits_with_interrupts_off(in_early_report_halt),
    ], halts_after="RBP: ", probe=True, timeout=60, allowed=[r"^PANIC: early exception 0x0e "]),
    Suite("robust-no-nx", BASE, [
        contains("NX reported missing", "Notice: NX (Execute Disable) protection missing in CPU!\n"),
        contains("boot completes", FINAL),
        ends_by_itself(),
    ], cpu="qemu64,nx=off"),
    Suite("robust-ram-ends-in-brk", BASE, [
        Check("nothing added past the end of RAM", ram_end_follows_memory),
        contains("boot completes", FINAL),
        ends_by_itself(),
    ], mem=mem_ending_in_brk_tail),
    # A user map whose RAM lies below the image: the image itself is
    # memory the kernel runs in, and is added whole.
    Suite("robust-exactmap-below-image", BASE + "memmap=exactmap,640K@0,8M@1M", [
        contains("the image is added to the map", ".text .data .bss are not marked as E820_TYPE_RAM!\n"),
        contains("boot completes", FINAL),
        ends_by_itself(),
    ]),
    # The early console takes its own value only, not the words after it:
    # it stays on the first port until the serial console named by
    # "console=" takes over on the second.
    # A console named by its port's hardware name becomes that port's tty
    # line when the port is added.
    Suite("robust-console-by-port", "earlyprintk=serial console=serial8250:0.0 panic=-1", [
        contains("the port device's name is tied to its line",
                 'printk: associate the preferred console "serial8250:0.0" with "ttyS0"'),
        contains("that line becomes the console", "printk: legacy console [ttyS0] enabled"),
        contains("the early console leaves at the handover",
                 "printk: legacy bootconsole [earlyser0] disabled"),
        ends_by_itself(),
    ]),
    Suite("robust-console-ttyS1", "earlyprintk=serial console=ttyS1 panic=-1", [
        contains("the early log stays on the first port until the handover",
                 "printk: legacy console [ttyS1] enabled"),
        contains("the early console leaves at the handover",
                 "printk: legacy bootconsole [earlyser0] disabled"),
        ends_by_itself(),
    ]),
]
