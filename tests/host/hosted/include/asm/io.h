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
