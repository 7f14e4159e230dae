"""Secondary CPUs: the boot-time bring-up messages at 1, 2 and 4 CPUs on
q35 and pc, and the in-kernel tests of the CPUs and cross-CPU calls."""
import re

from suites import Check, contains, absent, matches, ends_by_itself, Suite, KtestSuite, LOG, END_OF_BOOT
from checks_numa import in_order

CMD = "earlyprintk=serial,ttyS0,115200 panic=-1"


def cpus_announced(n):
    """The one-line announcement lists CPUs #1 to #n-1 in order."""
    def fn(out, _):
        pos = out.find(".... node  #0, CPUs:  ")
        if pos < 0:
            return False, "no node line"
        for cpu in range(1, n):
            i = out.find("#%d" % cpu, pos + 1)
            if i < 0:
                return False, "CPU #%d not announced" % cpu
            pos = i
        return True, ""
    return Check("CPUs #1..#%d announced in order" % (n - 1), fn)


def brought_up(n, machine):
    cpus = "CPU" if n == 1 else "CPUs"
    checks = [
        in_order("bring-up lines in order (%d CPUs, %s)" % (n, machine),
                 "smp: Bringing up secondary CPUs ...\n",
                 "smp: Brought up 1 node, %d %s\n" % (n, cpus),
                 "smpboot: Total of %d processors activated (" % n,
                 END_OF_BOOT),
        matches("BogoMIPS total has two decimals",
                LOG + r"smpboot: Total of \d+ processors activated \(\d+\.\d\d BogoMIPS\)$"),
        absent("no CPU failed to start", "failed to report alive", "smp: Brought up"),
        absent("no wake-up error", "do_boot_cpu failed", "smp: Brought up"),
    ]
    if n > 1:
        checks += [contains("SMP configuration announced", "smpboot: x86: Booting SMP configuration:\n"),
                   cpus_announced(n)]
    else:
        checks += [absent("nothing to announce on one CPU", "Booting SMP configuration", "smp: Brought up")]
    return checks


EXTRA_CHECKS = {
    "boot": brought_up(1, "q35"),
    # With RAM ending inside the image the boot CPU's APIC ID is unknown
    # when the MADT is read, so its own APIC ID comes back as a second
    # CPU: no INIT goes to the running CPU, the boot goes on with one.
    "robust-ram-ends-in-brk": [
        contains("the running CPU is not started again",
                 "smpboot: CPU 1 has the APIC ID 0 of the running CPU. Aborting bringup\n"),
        contains("the boot goes on with one CPU", "smp: Brought up 1 node, 1 CPU\n"),
    ],
}

EXTRA_SUITES = [
    # Four CPUs on q35: bring-up, the in-kernel tests of the CPUs and of
    # cross-CPU calls, and the scheduler's own tests spread over them.
    KtestSuite("smp-4", CMD + " ktest=smp,sched,cpuhp", ["smp", "sched", "cpuhp"],
               brought_up(4, "q35") + [
                   contains("boot completes after the tests", END_OF_BOOT),
                   ends_by_itself(),
               ], qemu_args=("-smp", "4"), timeout=240),
    # Two CPUs on the older pc machine, from its MADT as well.
    Suite("smp-2-pc", CMD, brought_up(2, "pc") + [ends_by_itself()],
          mem="256M", qemu_args=("-machine", "pc", "-smp", "2")),
    # The stress run on 4 CPUs, bounded in time: locks, completions and
    # RCU with their invariants checked.
    KtestSuite("stress-4", CMD + " ktest=stress", ["stress"], [
        contains("boot completes after the stress run", END_OF_BOOT),
        absent("no soft lockup", "soft lockup", END_OF_BOOT),
        absent("no hung task", "blocked for more than", END_OF_BOOT),
        absent("no RCU stall", "rcu_sched self-detected stall", END_OF_BOOT),
        ends_by_itself(),
    ], qemu_args=("-smp", "4"), timeout=240),
]
