"""Firmware tables, CPU identification and interrupt-controller discovery
at boot, on the q35 and pc machines, with ACPI and with the MP table."""
from suites import contains, absent, matches, ends_by_itself, Suite, LOG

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

EXTRA_CHECKS = {
    "boot": MADT_CHECKS,
}

EXTRA_SUITES = [
    # The pc machine with the oldest 64-bit CPU model and ACPI off: the MP
    # table describes processors, buses and interrupt sources.
    Suite("irqchip-pc-qemu64-mptable", CMD + " acpi=off apic=debug", [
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
        ends_by_itself(),
    ], mem="128M", qemu_args=("-machine", "pc", "-cpu", "qemu64")),
    # IO-APIC use switched off: the MADT's processors still count.
    Suite("irqchip-noapic", CMD + " noapic nox2apic", [
        contains("the IO-APIC stage is skipped", "ACPI: Skipping IOAPIC probe due to 'noapic' option."),
        contains("processors still come from the MADT",
                 "ACPI: Using ACPI for processor (LAPIC) configuration information"),
        ends_by_itself(),
    ], mem="128M", qemu_args=("-cpu", "max,-x2apic")),
]
