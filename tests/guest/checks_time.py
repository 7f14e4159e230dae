"""Time: TSC calibration and the clocksources it registers, the delay-loop
calibration, the log time stamps from the scheduler clock, and the time
options of the command line. Boots that need a known TSC run under
QEMU's "-icount shift=0,sleep=off", where the guest executes one
instruction per nanosecond and the PIT calibration is exact."""
import re

from suites import Check, Suite, contains, absent, matches, ends_by_itself, LOG, END_OF_BOOT

ICOUNT = ("-icount", "shift=0,sleep=off")
STAMP = re.compile(r"^\[ *(\d+)\.(\d{6})\] ", re.M)


def stamps_advance():
    def fn(out, _):
        stamps = [int(s) * 1000000 + int(us) for s, us in STAMP.findall(out)]
        if len(stamps) < 2:
            return False, "fewer than two time-stamped lines"
        if stamps[-1] <= 0:
            return False, "the last time stamp is still 0"
        back = [(a, b) for a, b in zip(stamps, stamps[1:]) if b < a]
        if back:
            return False, "time stamps go backwards: %r" % (back[:3],)
        return True, ""
    return Check("log time stamps advance and never go back", fn)


def lpj_matches_tsc():
    """The delay loop's unit is the TSC frequency's cycles per 4 ms tick."""
    def fn(out, _):
        m = re.search(r"tsc: Detected (\d+)\.(\d{3}) MHz processor", out)
        c = re.search(r"value calculated using timer frequency\.\. [\d.]+ BogoMIPS \(lpj=(\d+)\)", out)
        if not m or not c:
            return False, "missing the TSC or the delay-loop line"
        khz = int(m.group(1)) * 1000 + int(m.group(2))
        want = khz * 1000 // 250
        return int(c.group(1)) == want, "lpj %s, TSC gives %d" % (c.group(1), want)
    return Check("lpj is the TSC's cycles per tick", fn)


EXTRA_CHECKS = {
    # The test boot runs long enough for the TSC's second calibration.
    "ktest": [
        matches("the TSC frequency is refined against a reference clock",
                LOG + r"tsc: Refined TSC clocksource calibration: \d+\.\d{3} MHz$"),
        contains("the timekeeper moves to the refined TSC", "clocksource: Switched to clocksource tsc\n"),
    ],
    "boot": [
        contains("jiffies refined from the PIT rate",
                 "clocksource: refined-jiffies: mask: 0xffffffff max_cycles: 0xffffffff, max_idle_ns: "),
        matches("the delay loop says how it got its unit", LOG + r"Calibrating delay (loop|using timer)"),
        contains("the timekeeper leaves jiffies for the early TSC once booting is done",
                 "clocksource: Switched to clocksource tsc-early\n"),
    ],
}

EXTRA_SUITES = [
    Suite("time-icount", "earlyprintk=serial,ttyS0,115200 panic=-1", [
        contains("TSC measured against the PIT", "tsc: Fast TSC calibration using PIT\n"),
        matches("the TSC runs at the instruction rate", LOG + r"tsc: Detected 1000\.0\d\d MHz processor$"),
        contains("early TSC clocksource registered",
                 "clocksource: tsc-early: mask: 0xffffffffffffffff max_cycles: "),
        matches("delay loop from the TSC frequency",
                LOG + r"Calibrating delay loop \(skipped\), value calculated using timer frequency\.\. "
                r"\d+\.\d\d BogoMIPS \(lpj=\d+\)$"),
        lpj_matches_tsc(),
        stamps_advance(),
        absent("the TSC is trusted", "Marking TSC unstable", "Calibrating delay loop"),
        ends_by_itself(),
    ], mem="256M", timeout=60, qemu_args=ICOUNT),
    Suite("time-options",
          "earlyprintk=serial,ttyS0,115200 panic=-1 lpj=1000000 tsc=unstable hpet=disable clocksource=nosuch",
          [
              contains("tsc=unstable marks the TSC unstable", "tsc: Marking TSC unstable due to boot parameter\n"),
              absent("an unstable TSC is not registered", "clocksource: tsc-early:", "Calibrating delay loop"),
              # No HPET and an unknown override name: the PM timer is the best left.
              contains("the PM timer takes over from an unstable TSC",
                       "clocksource: Switched to clocksource acpi_pm\n"),
              absent("the unstable TSC is never chosen", "Switched to clocksource tsc",
                     "Switched to clocksource acpi_pm"),
              matches("lpj= presets the delay loop",
                      LOG + r"Calibrating delay loop \(skipped\) preset value\.\. 500\.00 BogoMIPS \(lpj=1000000\)$"),
              absent("the time options are consumed, not passed to init",
                     "Unknown kernel command line parameters", "Calibrating delay loop"),
              stamps_advance(),
              ends_by_itself(),
          ], mem="256M", timeout=60, qemu_args=ICOUNT),
    # The older PC machine and a CPU without an invariant TSC: the TSC is
    # still calibrated against the PIT and trusted on one package; the
    # user's choice of a registered clocksource wins over the better TSC.
    Suite("time-pc-qemu64", "earlyprintk=serial,ttyS0,115200 panic=-1 clocksource=hpet hpet=verbose", [
        contains("TSC measured against the PIT", "tsc: Fast TSC calibration using PIT\n"),
        matches("the TSC runs at the instruction rate", LOG + r"tsc: Detected 1000\.0\d\d MHz processor$"),
        contains("early TSC clocksource registered",
                 "clocksource: tsc-early: mask: 0xffffffffffffffff max_cycles: "),
        lpj_matches_tsc(),
        contains("the HPET counter is registered", "clocksource: hpet: mask: 0xffffffff max_cycles: 0xffffffff"),
        contains("hpet=verbose prints the block's registers", "hpet: ID: 0x8086a201, PERIOD: 0x989680\n"),
        matches("hpet=verbose prints each channel", LOG + r"hpet: T2: CFG_l: 0x[0-9a-f]+, CFG_h: 0x[0-9a-f]+$"),
        contains("channel 0 ticks periodically in legacy replacement mode",
                 "hpet: hpet_clkevt_set_state_periodic("),
        contains("clocksource= names the HPET", "clocksource: Switched to clocksource hpet\n"),
        absent("the named clocksource is not passed over for the TSC", "Switched to clocksource tsc",
               "Switched to clocksource hpet"),
        stamps_advance(),
        ends_by_itself(),
    ], mem="256M", timeout=60, cpu="qemu64", qemu_args=ICOUNT + ("-machine", "pc")),
    # The TSC ruled out on the command line: the HPET, the best counter
    # left, takes over once booting is done.
    Suite("time-tsc-unstable", "earlyprintk=serial,ttyS0,115200 panic=-1 tsc=unstable", [
        contains("tsc=unstable marks the TSC unstable", "tsc: Marking TSC unstable due to boot parameter\n"),
        contains("the HPET counter is registered", "clocksource: hpet: mask: 0xffffffff max_cycles: 0xffffffff"),
        contains("the HPET takes over from an unstable TSC", "clocksource: Switched to clocksource hpet\n"),
        absent("the PM timer is not preferred to the HPET", "Switched to clocksource acpi_pm",
               "Switched to clocksource hpet"),
        absent("the unstable TSC is never chosen", "Switched to clocksource tsc",
               "Switched to clocksource hpet"),
        # Declared unstable before the late initcall: the scheduler clock
        # stays in its per-CPU mode and says nothing.
        absent("the scheduler clock never turns stable", "sched_clock: Marking stable", END_OF_BOOT),
        absent("nor is switched back", "sched_clock: Marking unstable", END_OF_BOOT),
        stamps_advance(),
        ends_by_itself(),
    ], mem="256M", timeout=60),
]
