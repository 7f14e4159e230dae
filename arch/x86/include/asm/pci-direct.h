/* PCI configuration space through the type-1 ports, before the PCI core. */
#pragma once

#include <kavro/types.h>

extern "C" {
u32 read_pci_config(u8 bus, u8 slot, u8 func, u8 offset);
u8 read_pci_config_byte(u8 bus, u8 slot, u8 func, u8 offset);
u16 read_pci_config_16(u8 bus, u8 slot, u8 func, u8 offset);
void write_pci_config(u8 bus, u8 slot, u8 func, u8 offset, u32 val);
void write_pci_config_byte(u8 bus, u8 slot, u8 func, u8 offset, u8 val);
void write_pci_config_16(u8 bus, u8 slot, u8 func, u8 offset, u16 val);
int early_pci_allowed(void);
}
