// Stand-ins for the x86 PCI glue, until the PCI core exists: no root
// bridge is scanned, no interrupt is routed and no MSI domain exists.

#include <kavro/compiler.h>
#include <asm/platform_defaults.h>

extern "C" {

__weak int pci_acpi_init(void) { return 0; }
__weak void pcibios_irq_init(void) {}
__weak void pcibios_fixup_irqs(void) {}
__weak void *native_create_pci_msi_domain(void) { return nullptr; }

} // extern "C"
