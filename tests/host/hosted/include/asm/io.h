/*
 * Hosted layer: port and memory-mapped I/O go to a simulated device
 * space, so tests can see what a driver wrote and script what it reads.
 */
#pragma once

#include <kavro/types.h>

extern "C" {
void hosted_port_write(u16 port, u32 value, int width);
u32 hosted_port_read(u16 port, int width);
}

static inline void outb(u8 v, u16 port) { hosted_port_write(port, v, 1); }
static inline u8 inb(u16 port) { return (u8)hosted_port_read(port, 1); }
static inline void outw(u16 v, u16 port) { hosted_port_write(port, v, 2); }
static inline u16 inw(u16 port) { return (u16)hosted_port_read(port, 2); }
static inline void outl(u32 v, u16 port) { hosted_port_write(port, v, 4); }
static inline u32 inl(u16 port) { return hosted_port_read(port, 4); }

static inline u32 readl(const volatile void *addr)
{
	return *(const volatile u32 *)addr;
}

static inline void writel(u32 v, volatile void *addr)
{
	*(volatile u32 *)addr = v;
}

static inline u8 readb(const volatile void *addr)
{
	return *(const volatile u8 *)addr;
}

static inline u16 readw(const volatile void *addr)
{
	return *(const volatile u16 *)addr;
}

static inline u64 readq(const volatile void *addr)
{
	return *(const volatile u64 *)addr;
}

static inline void writeb(u8 v, volatile void *addr)
{
	*(volatile u8 *)addr = v;
}

static inline void writew(u16 v, volatile void *addr)
{
	*(volatile u16 *)addr = v;
}

static inline void writeq(u64 v, volatile void *addr)
{
	*(volatile u64 *)addr = v;
}

/* String port I/O: one simulated transfer per element. */
static inline void insb(u16 port, void *addr, unsigned long count)
{
	for (u8 *p = (u8 *)addr; count--;)
		*p++ = inb(port);
}

static inline void insw(u16 port, void *addr, unsigned long count)
{
	for (u16 *p = (u16 *)addr; count--;)
		*p++ = inw(port);
}

static inline void insl(u16 port, void *addr, unsigned long count)
{
	for (u32 *p = (u32 *)addr; count--;)
		*p++ = inl(port);
}

static inline void outsb(u16 port, const void *addr, unsigned long count)
{
	for (const u8 *p = (const u8 *)addr; count--;)
		outb(*p++, port);
}

static inline void outsw(u16 port, const void *addr, unsigned long count)
{
	for (const u16 *p = (const u16 *)addr; count--;)
		outw(*p++, port);
}

static inline void outsl(u16 port, const void *addr, unsigned long count)
{
	for (const u32 *p = (const u32 *)addr; count--;)
		outl(*p++, port);
}
