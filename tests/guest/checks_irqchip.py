"""Firmware tables, CPU identification and the interrupt controllers at
boot, on the q35 and pc machines, with ACPI and with the MP table: the
IO-APIC routes the timer, whose pin is checked, the local APIC timer is
calibrated and becomes the tick, and in-kernel tests (the "irq" and
"time" suites of the test image) see jiffies, wheel timers, hrtimers and
irq_work run from real interrupts in each configuration."""
from suites import contains, absent, matches, ends_by_itself, Suite, KtestSuite, LOG, END_OF_BOOT

CMD = "earlyprintk=serial,ttyS0,115200 panic=-1"

# What the q35 machine's MADT describes: one CPU, one IO-APIC with 24
# pins, the timer moved to pin 2 and level-triggered PCI lines.
MADT_CHECKS = [
    matches("the root pointer is found", LOG + r"ACPI: RSDP 0x[0-9A-F]{16} "),
    matches("the MADT is listed", LOG + r"ACPI: APIC 0x[0-9A-F]{16} "),
    contains("the IO-APIC is registered",
             "IOAPIC[0]: apic_id 0, version 32, address 0xfec00000, GSI 0-23"),
    contains("the timer override is read", "ACPI: INT_SRC_OVR (bus 0 bus_irq 0 global_irq 2 dfl dfl)"),
    contains("the SCI override is read", "ACPI: INT_SRC_OVR (bus 0 bus_irq 9 global_irq 9 high level)"),
    contains("the MADT describes the machine", "ACPI: Using ACPI (MADT) for SMP configuration information"),
    contains("the PM timer port is found", "ACPI: PM-Timer IO Port: 0x608"),
    contains("the HPET block is found", "ACPI: HPET id: 0x8086a201 base: 0xfed00000"),
    contains("one CPU is numbered", "CPU topo: Allowing 1 present CPUs plus 0 hotplug CPUs"),
    matches("the boot CPU is identified", LOG + r"CPU: .* \(family: 0x[0-9a-f]+, model: 0x[0-9a-f]+, stepping: 0x[0-9a-f]+\)$"),
]

# The IO-APIC set-up and the timer check on the q35 machine: the timer's
# firmware source is pin 2, where the PIT's interrupt arrives on its
# legacy vector.
ROUTING_CHECKS = [
    matches("descriptors are sized at early set-up", LOG + r"NR_IRQS: 524544, nr_irqs: \d+, preallocated irqs: 16$"),
    contains("the interrupt mode is symmetric I/O", "APIC: Switch to symmetric I/O mode setup"),
    # Which route passes the check depends on the PIT ticking in time,
    # which a loaded host does not promise without instruction counting:
    # the counted boot below checks that the first route works.
    contains("the timer pin is checked", "..TIMER: vector=0x30 apic1=0 pin1=2 apic2=-1 pin2=-1"),
    absent("no interrupt arrives unhandled", "No irq handler for", END_OF_BOOT),
    absent("no interrupt arrives at a bad vector", "unexpected IRQ trap", END_OF_BOOT),
]

EXTRA_CHECKS = {
    "boot": MADT_CHECKS + ROUTING_CHECKS,
}

TICK_SUITES = ["irq", "time"]

EXTRA_SUITES = [
    # The pc machine with the oldest 64-bit CPU model and ACPI off: the MP
    # table describes processors, buses and interrupt sources. Without the
    # PM timer the local APIC timer is checked against the PIT's tick;
    # instruction counting makes both exact, and the CMOS clock follows
    # the same counted time.
    KtestSuite("irqchip-pc-qemu64-mptable", CMD + " acpi=off apic=debug ktest=irq,time", TICK_SUITES, [
        matches("the floating pointer is found", LOG + r"found SMP MP-table at \[mem 0x000f[0-9a-f]{4}-0x000f[0-9a-f]{4}\]$"),
        contains("the table is read", "Intel MultiProcessor Specification v1.4"),
        contains("the processor is listed", "Processor #0 (Bootup-CPU)"),
        contains("the PCI bus is listed", "Bus #0 is PCI"),
        contains("the ISA bus is listed", "Bus #1 is ISA"),
        contains("the IO-APIC comes from the MP table",
                 "IOAPIC[0]: apic_id 0, version 32, address 0xfec00000, GSI 0-23"),
        contains("the timer source goes to pin 2", "Int: type 0, pol 0, trig 0, bus 01, IRQ 00, APIC ID 0, APIC INT 02"),
        contains("PCI sources are active high", "Int: type 0, pol 1, trig 0, bus 00, IRQ 04, APIC ID 0, APIC INT 09"),
        contains("local interrupts are listed", "Lint: type 1, pol 0, trig 0, bus 01, IRQ 00, APIC ID ff, APIC LINT 01"),
        absent("no ACPI tables are read", "ACPI: RSDP", "Intel MultiProcessor Specification"),
        contains("the qemu64 CPU is identified", "QEMU Virtual CPU version 2.5+ (family: 0xf, model: 0x6b, stepping: 0x1)"),
        contains("the IO-APIC lines are enabled", "ENABLING IO-APIC IRQs"),
        contains("the timer pin from the MP table is checked",
                 "..TIMER: vector=0x30 apic1=0 pin1=2 apic2=-1 pin2=-1"),
        absent("the timer works through its IO-APIC pin", "...trying to set up timer",
               "Using local APIC timer interrupts."),
        contains("the timer is calibrated", "Using local APIC timer interrupts. Calibrating APIC timer ..."),
        contains("the calibration has no PM timer", "... PM-Timer delta = 0"),
        contains("the APIC timer counts 1 GHz / 16 per 100 ms", "... lapic delta = 6250"),
        contains("the calibration is verified against the tick", "... jiffies result ok"),
        absent("the timer is kept", "APIC timer disabled", "... jiffies result ok"),
        ends_by_itself(),
    ], mem="128M", qemu_args=("-machine", "pc", "-cpu", "qemu64", "-icount", "shift=0,sleep=off",
                                  "-rtc", "clock=vm")),
    # IO-APIC use and x2APIC switched off: the MADT's processors still
    # count, the timer reaches the CPU through the 8259 and the local
    # APIC's virtual wire, and the local APIC timer still ticks.
    KtestSuite("irqchip-noapic", CMD + " noapic nox2apic ktest=irq,time", TICK_SUITES, [
        contains("the IO-APIC stage is skipped", "ACPI: Skipping IOAPIC probe due to 'noapic' option."),
        contains("processors still come from the MADT",
                 "ACPI: Using ACPI for processor (LAPIC) configuration information"),
        contains("interrupt remapping is not tried", "Not enabling interrupt remapping due to skipped IO-APIC setup"),
        absent("no IO-APIC timer check", "..TIMER:", END_OF_BOOT),
        ends_by_itself(),
    ], mem="128M", qemu_args=("-cpu", "max,-x2apic")),
    # No local APIC at all: the 8259 and the PIT give the tick. The boot
    # also keeps its lock prefixes on one CPU ("noreplace-smp"), which the
    # patching tests check.
    KtestSuite("irqchip-nolapic", CMD + " nolapic noreplace-smp ktest=irq,time,alternatives",
               TICK_SUITES + ["alternatives"], [
        contains("the option is obeyed", "APIC disabled via kernel command line"),
        contains("the 8259 stays in charge", "APIC: Keep in PIC mode(8259)"),
        absent("no IO-APIC timer check", "..TIMER:", END_OF_BOOT),
        absent("no local APIC timer", "Calibrating APIC timer", END_OF_BOOT),
        ends_by_itself(),
    ], mem="128M", qemu_args=("-machine", "pc", "-cpu", "qemu64")),
]
