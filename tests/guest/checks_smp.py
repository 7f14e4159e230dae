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
    "boot": brought_up(1, "q35") + [
        contains("the scheduler starts in the voluntary preemption model", "Dynamic Preempt: voluntary\n"),
    ],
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
    KtestSuite("smp-4", CMD + " ktest=smp,sched,cpuhp,kthread,cpuidle", ["smp", "sched", "cpuhp", "kthread", "cpuidle"],
               brought_up(4, "q35") + [
                   contains("boot completes after the tests", END_OF_BOOT),
                   # Four CPUs at boot: the lock prefixes stay, their list goes.
                   absent("no lock prefixes to switch back", "switching to SMP code", END_OF_BOOT),
                   contains("the lock list is freed", "Freeing SMP alternatives memory: "),
                   ends_by_itself(),
               ], qemu_args=("-smp", "4"), timeout=240),
    # The scheduler clock on 2 CPUs: stable after the late initcall, then
    # declared unstable by the test, which switches it back once and for
    # good from a worker.
    KtestSuite("sched-clock-2", CMD + " ktest=sched_clock", ["sched_clock"], [
        in_order("stable at the late initcall, unstable after the test's verdict",
                 "sched_clock: Marking stable (",
                 "TSC found unstable after boot, most likely due to broken BIOS. Use 'tsc=unstable'.\n",
                 "sched_clock: Marking unstable (",
                 END_OF_BOOT),
        Check("switched back to unstable mode only once",
              lambda out, _: (out.count("sched_clock: Marking unstable (") == 1,
                              "%d switches" % out.count("sched_clock: Marking unstable ("))),
        contains("boot completes after the test", END_OF_BOOT),
        ends_by_itself(),
    ], qemu_args=("-smp", "2"), timeout=240),
    # Two CPUs on the older pc machine, from its MADT as well.
    Suite("smp-2-pc", CMD, brought_up(2, "pc") + [ends_by_itself()],
          mem="256M", qemu_args=("-machine", "pc", "-smp", "2")),
    # The stress run on 4 CPUs, bounded in time: locks, completions and
    # RCU with their invariants checked, under full preemption: kernel code
    # is preempted on every return from an interrupt.
    KtestSuite("stress-4", CMD + " ktest=stress preempt=full", ["stress"], [
        contains("full preemption chosen at boot", "Dynamic Preempt: full\n"),
        absent("the boot's choice is kept", "Dynamic Preempt: voluntary", END_OF_BOOT),
        contains("boot completes after the stress run", END_OF_BOOT),
        absent("no soft lockup", "soft lockup", END_OF_BOOT),
        absent("no hung task", "blocked for more than", END_OF_BOOT),
        absent("no RCU stall", "rcu_sched self-detected stall", END_OF_BOOT),
        ends_by_itself(),
    ], qemu_args=("-smp", "4"), timeout=240),
]


# CPU hotplug and affinity from user space, on 4 CPUs: busybox's taskset
# runs programs on a chosen CPU, a CPU's online file takes it down and
# brings it back, and the affinity calls follow the active CPUs.
from checks_busybox import READY, _initrd as _busybox_initrd

HOTPLUG_DIALOGUE = [
    ("nproc | sed s/^/NPROC:/", "\nNPROC:4\n", "nproc sees the 4 CPUs"),
    ("taskset -p $$ | sed 's/.*: /MASK:/'", "\nMASK:f\n", "the shell may run on every CPU"),
    ("taskset -c 3 sh -c 'i=0; while [ $i -lt 3000 ]; do i=$((i+1)); done; echo SPUN-$i'", "\nSPUN-3000\n",
     "a user program runs pinned to CPU 3"),
    ("echo 0 > /sys/devices/system/cpu/cpu3/online; cat /sys/devices/system/cpu/cpu3/online | sed s/^/CPU3:/",
     "\nCPU3:0\n", "writing 0 to the online file takes CPU 3 down"),
    ("dmesg | grep -c 'CPU 3 is now offline' | sed s/1/OFFLINE-LOGGED/", "\nOFFLINE-LOGGED\n",
     "the offline CPU is logged"),
    ("nproc | sed s/^/NOW:/", "\nNOW:3\n", "nproc sees 3 CPUs"),
    ("taskset -c 3 true 2>/dev/null; echo RC-$?", "\nRC-1\n", "pinning to the offline CPU is refused"),
    ("echo 1 > /sys/devices/system/cpu/cpu3/online; cat /sys/devices/system/cpu/cpu3/online | sed s/^/CPU3:/",
     "\nCPU3:1\n", "writing 1 brings CPU 3 back"),
    ("taskset -c 3 sh -c 'echo BACK-$((1+2))'", "\nBACK-3\n", "CPU 3 runs user programs again"),
    ("ls /sys/devices/system/cpu/cpu0/online 2>&1 | grep -c 'No such' | sed s/1/CPU0-STAYS/", "\nCPU0-STAYS\n",
     "the boot CPU has no online file"),
    ("grep -cE '^  0: offline$|^237: online$' /sys/devices/system/cpu/hotplug/states | sed s/^/STATES:/",
     "\nSTATES:2\n", "the states file lists the states by number"),
    ("cat /sys/devices/system/cpu/cpu2/hotplug/state | sed s/^/STATE:/", "\nSTATE:237\n",
     "an online CPU is at the last state"),
    ("echo 0 > /sys/devices/system/cpu/cpu2/hotplug/target; cat /sys/devices/system/cpu/cpu2/hotplug/state | "
     "sed s/^/DOWN:/; nproc | sed s/^/NP:/", "\nDOWN:0\nNP:3\n", "writing 0 to the target takes CPU 2 down"),
    ("echo 237 > /sys/devices/system/cpu/cpu2/hotplug/target; cat /sys/devices/system/cpu/cpu2/hotplug/state | "
     "sed s/^/UP:/", "\nUP:237\n", "writing 237 to the target brings it back"),
    ("echo 100 > /sys/devices/system/cpu/cpu2/hotplug/target 2>/dev/null || echo TARGET-REFUSED",
     "\nTARGET-REFUSED\n", "a target other than offline and online is refused"),
    ("echo 0 > /sys/devices/system/cpu/cpu0/hotplug/target 2>/dev/null || echo BOOT-CPU-KEPT",
     "\nBOOT-CPU-KEPT\n", "the boot CPU cannot be sent offline through its target"),
    ("n=$(grep sched:active /sys/devices/system/cpu/hotplug/states | cut -d: -f1); "
     "echo $n > /sys/devices/system/cpu/cpu2/hotplug/fail; "
     "echo 0 > /sys/devices/system/cpu/cpu2/online 2>/dev/null || echo OFFLINE-FAILED; "
     "cat /sys/devices/system/cpu/cpu2/hotplug/state /sys/devices/system/cpu/cpu2/hotplug/fail | tr '\\n' ' ' | "
     "sed 's/^/AFTER:/'; echo", "\nOFFLINE-FAILED\nAFTER:237 -1 \n",
     "an injected failure rolls the CPU back up, once"),
    ("echo 100 > /sys/devices/system/cpu/cpu2/hotplug/fail 2>/dev/null || echo DYING-REFUSED",
     "\nDYING-REFUSED\n", "a failure in a dying state cannot be injected"),
    ("cat /sys/devices/system/cpu/smt/control /sys/devices/system/cpu/smt/active | tr '\\n' ' ' | "
     "sed 's/^/SMT:/'; echo", "\nSMT:notsupported 0 \n", "one thread per core: SMT control is not supported"),
    ("echo off > /sys/devices/system/cpu/smt/control 2>/dev/null || echo SMT-REFUSED; nproc | sed s/^/STILL:/",
     "\nSMT-REFUSED\nSTILL:4\n", "and cannot be switched"),
]

EXTRA_SUITES.append(
    Suite("hotplug-4", CMD,
          [contains("the shell starts on the console", "built-in shell (ash)")] +
          [contains(name, want) for _, want, name in HOTPLUG_DIALOGUE] + [
              contains("the shell ends at the end of its input", "init: the shell ended"),
              ends_by_itself(),
          ],
          mem="256M", timeout=240, initrd=_busybox_initrd, allowed=(r"standin: ",),
          qemu_args=("-smp", "4"),
          typed=(READY, "".join(cmd + "\n" for cmd, _, _ in HOTPLUG_DIALOGUE))))
