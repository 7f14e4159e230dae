/* Segment and gate descriptors. */
#pragma once

#include <kavro/compiler.h>
#include <kavro/types.h>

struct desc_struct {
	u16 limit0;
	u16 base0;
	u16 base1 : 8, type : 4, s : 1, dpl : 2, p : 1;
	u16 limit1 : 4, avl : 1, l : 1, d : 1, g : 1, base2 : 8;
} __packed;
static_assert(sizeof(struct desc_struct) == 8, "segment descriptors are 8 bytes");

#define GDT_ENTRY_INIT(flags, base, limit)                                     \
	{                                                                      \
		.limit0 = (u16)(limit), .base0 = (u16)(base),                  \
		.base1 = ((base) >> 16) & 0xff, .type = (flags) & 0x0f,        \
		.s = ((flags) >> 4) & 0x01, .dpl = ((flags) >> 5) & 0x03,      \
		.p = ((flags) >> 7) & 0x01, .limit1 = ((limit) >> 16) & 0x0f,  \
		.avl = ((flags) >> 12) & 0x01, .l = ((flags) >> 13) & 0x01,    \
		.d = ((flags) >> 14) & 0x01, .g = ((flags) >> 15) & 0x01,      \
		.base2 = ((base) >> 24) & 0xff,                                \
	}

// The 16-byte system descriptor of a TSS or LDT in the GDT.
struct ldttss_desc {
	u16 limit0;
	u16 base0;
	u16 base1 : 8, type : 5, dpl : 2, p : 1;
	u16 limit1 : 4, zero0 : 3, g : 1, base2 : 8;
	u32 base3;
	u32 zero1;
} __packed;
static_assert(sizeof(struct ldttss_desc) == 16);

static inline struct ldttss_desc make_ldttss_desc(unsigned long base, unsigned int type,
						  unsigned int limit)
{
	struct ldttss_desc d = {};

	d.limit0 = (u16)limit;
	d.base0 = (u16)base;
	d.base1 = (base >> 16) & 0xff;
	d.type = type & 0x1f;
	d.p = 1;
	d.limit1 = (limit >> 16) & 0xf;
	d.base2 = (base >> 24) & 0xff;
	d.base3 = (u32)(base >> 32);
	return d;
}

struct idt_bits {
	u16 ist : 3, zero : 5, type : 5, dpl : 2, p : 1;
} __packed;

struct gate_struct {
	u16 offset_low;
	u16 segment;
	struct idt_bits bits;
	u16 offset_middle;
	u32 offset_high;
	u32 reserved;
} __packed;
static_assert(sizeof(struct gate_struct) == 16, "64-bit gates are 16 bytes");

typedef struct gate_struct gate_desc;

enum { GATE_INTERRUPT = 0xE, GATE_TRAP = 0xF, GATE_CALL = 0xC, GATE_TASK = 0x5 };

struct desc_ptr {
	unsigned short size;
	unsigned long address;
} __packed;

struct gdt_page {
	struct desc_struct gdt[16];
} __aligned(4096);

static inline void native_load_idt(const struct desc_ptr *dtr)
{
	__asm__ __volatile__("lidt %0" ::"m"(*dtr));
}

static inline void native_load_gdt(const struct desc_ptr *dtr)
{
	__asm__ __volatile__("lgdt %0" ::"m"(*dtr));
}

static inline void init_idt_gate(gate_desc *gate, unsigned long addr, u16 segment,
				 unsigned type, unsigned dpl, unsigned ist)
{
	gate->offset_low = (u16)addr;
	gate->segment = segment;
	gate->bits.ist = ist;
	gate->bits.zero = 0;
	gate->bits.type = type;
	gate->bits.dpl = dpl;
	gate->bits.p = 1;
	gate->offset_middle = (u16)(addr >> 16);
	gate->offset_high = (u32)(addr >> 32);
	gate->reserved = 0;
}
