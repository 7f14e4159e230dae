/* The routines the platform tables point at by default. */
#pragma once

extern "C" {
void probe_roms(void);
void reserve_standard_io_resources(void);
void dmi_setup(void);
void mpparse_find_mptable(void);
void mpparse_parse_early_smp_config(void);
void mpparse_parse_smp_config(void);
void init_ISA_irqs(void);
void native_init_IRQ(void);
void apic_intr_mode_select(void);
void apic_intr_mode_init(void);
void *native_create_pci_msi_domain(void);
void default_banner(void);
void paging_init(void);
void setup_boot_APIC_clock(void);
void hpet_time_init(void);
int pci_acpi_init(void);
void pcibios_irq_init(void);
void pcibios_fixup_irqs(void);
void acpi_generic_reduced_hw_init(void);
}
