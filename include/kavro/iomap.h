/*
 * I/O cookies: one handle for a register block that may sit in port space
 * or in memory-mapped space, with accessors that decide per call. Ports 0
 * to 0xffff are encoded as 0x10000 plus the port; values from 0x40000 up
 * are memory-mapped addresses; anything else is refused as a bad access.
 */
#pragma once

#include <kavro/types.h>

#ifndef __iomem
#define __iomem
#endif

struct pci_dev;

extern "C" {
u8 ioread8(const void __iomem *addr);
u16 ioread16(const void __iomem *addr);
u16 ioread16be(const void __iomem *addr);
u32 ioread32(const void __iomem *addr);
u32 ioread32be(const void __iomem *addr);
u64 ioread64_lo_hi(const void __iomem *addr);
u64 ioread64_hi_lo(const void __iomem *addr);
u64 ioread64be_lo_hi(const void __iomem *addr);
u64 ioread64be_hi_lo(const void __iomem *addr);

void iowrite8(u8 val, void __iomem *addr);
void iowrite16(u16 val, void __iomem *addr);
void iowrite16be(u16 val, void __iomem *addr);
void iowrite32(u32 val, void __iomem *addr);
void iowrite32be(u32 val, void __iomem *addr);
void iowrite64_lo_hi(u64 val, void __iomem *addr);
void iowrite64_hi_lo(u64 val, void __iomem *addr);
void iowrite64be_lo_hi(u64 val, void __iomem *addr);
void iowrite64be_hi_lo(u64 val, void __iomem *addr);

void ioread8_rep(const void __iomem *addr, void *dst, unsigned long count);
void ioread16_rep(const void __iomem *addr, void *dst, unsigned long count);
void ioread32_rep(const void __iomem *addr, void *dst, unsigned long count);
void iowrite8_rep(void __iomem *addr, const void *src, unsigned long count);
void iowrite16_rep(void __iomem *addr, const void *src, unsigned long count);
void iowrite32_rep(void __iomem *addr, const void *src, unsigned long count);

/* The cookie for ports [port, port + nr), or NULL above 0xffff. */
void __iomem *ioport_map(unsigned long port, unsigned int nr);
void ioport_unmap(void __iomem *addr);
void pci_iounmap(struct pci_dev *dev, void __iomem *addr);

void __ioread32_copy(void *to, const void __iomem *from, size_t count);
void __iowrite64_copy(void __iomem *to, const void *from, size_t count);
/* 1 when the bytes read one at a time from io_addr equal signature. */
int check_signature(const volatile void __iomem *io_addr, const unsigned char *signature,
		    int length);
}
