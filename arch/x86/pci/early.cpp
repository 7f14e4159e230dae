// Early PCI configuration access through ports 0xcf8/0xcfc (type 1).

#include <kavro/kernel.h>
#include <asm/io.h>
#include <asm/pci-direct.h>

static u32 config_address(u8 bus, u8 slot, u8 func, u8 offset)
{
	return 0x80000000u | ((u32)bus << 16) | ((u32)slot << 11) | ((u32)func << 8) | offset;
}

extern "C" {

u32 read_pci_config(u8 bus, u8 slot, u8 func, u8 offset)
{
	outl(config_address(bus, slot, func, offset & ~3), 0xcf8);
	return inl(0xcfc);
}

u8 read_pci_config_byte(u8 bus, u8 slot, u8 func, u8 offset)
{
	outl(config_address(bus, slot, func, offset & ~3), 0xcf8);
	return inb(0xcfc + (offset & 3));
}

u16 read_pci_config_16(u8 bus, u8 slot, u8 func, u8 offset)
{
	outl(config_address(bus, slot, func, offset & ~3), 0xcf8);
	return inw(0xcfc + (offset & 2));
}

void write_pci_config(u8 bus, u8 slot, u8 func, u8 offset, u32 val)
{
	outl(config_address(bus, slot, func, offset & ~3), 0xcf8);
	outl(val, 0xcfc);
}

void write_pci_config_byte(u8 bus, u8 slot, u8 func, u8 offset, u8 val)
{
	outl(config_address(bus, slot, func, offset & ~3), 0xcf8);
	outb(val, 0xcfc + (offset & 3));
}

void write_pci_config_16(u8 bus, u8 slot, u8 func, u8 offset, u16 val)
{
	outl(config_address(bus, slot, func, offset & ~3), 0xcf8);
	outw(val, 0xcfc + (offset & 2));
}

int early_pci_allowed(void)
{
	return 1;
}
}
