/*
 * The MultiProcessor configuration tables of PC firmware, and the routing
 * records the interrupt-controller code keeps in their format whatever
 * table they came from.
 */
#pragma once

#include <kavro/types.h>
#include <kavro/compiler.h>

#define SMP_MAGIC_IDENT (('_' << 24) | ('P' << 16) | ('M' << 8) | '_')

struct mpf_intel {
	char signature[4];
	u32 physptr;
	u8 length;
	u8 specification;
	u8 checksum;
	u8 feature1;
	u8 feature2;
	u8 feature3;
	u8 feature4;
	u8 feature5;
} __packed;
static_assert(sizeof(struct mpf_intel) == 16);

#define MPC_SIGNATURE "PCMP"

struct mpc_table {
	char signature[4];
	u16 length;
	char spec;
	char checksum;
	char oem[8];
	char productid[12];
	u32 oemptr;
	u16 oemsize;
	u16 oemcount;
	u32 lapic;
	u32 reserved;
} __packed;
static_assert(sizeof(struct mpc_table) == 44);

enum {
	MP_PROCESSOR = 0,
	MP_BUS = 1,
	MP_IOAPIC = 2,
	MP_INTSRC = 3,
	MP_LINTSRC = 4,
};

#define CPU_ENABLED 1
#define CPU_BOOTPROCESSOR 2
#define MPC_APIC_USABLE 0x01

struct mpc_cpu {
	u8 type;
	u8 apicid;
	u8 apicver;
	u8 cpuflag;
	u32 cpufeature;
	u32 featureflag;
	u32 reserved[2];
} __packed;
static_assert(sizeof(struct mpc_cpu) == 20);

struct mpc_bus {
	u8 type;
	u8 busid;
	u8 bustype[6];
} __packed;
static_assert(sizeof(struct mpc_bus) == 8);

#define BUSTYPE_ISA "ISA"
#define BUSTYPE_EISA "EISA"
#define BUSTYPE_PCI "PCI"

struct mpc_ioapic {
	u8 type;
	u8 apicid;
	u8 apicver;
	u8 flags;
	u32 apicaddr;
} __packed;
static_assert(sizeof(struct mpc_ioapic) == 8);

struct mpc_intsrc {
	u8 type;
	u8 irqtype;
	u16 irqflag;
	u8 srcbus;
	u8 srcbusirq;
	u8 dstapic;
	u8 dstirq;
} __packed;
static_assert(sizeof(struct mpc_intsrc) == 8);

enum mp_irq_source_types {
	mp_INT = 0,
	mp_NMI = 1,
	mp_SMI = 2,
	mp_ExtINT = 3,
};

#define MP_IRQPOL_DEFAULT 0x0
#define MP_IRQPOL_ACTIVE_HIGH 0x1
#define MP_IRQPOL_RESERVED 0x2
#define MP_IRQPOL_ACTIVE_LOW 0x3
#define MP_IRQPOL_MASK 0x3
#define MP_IRQTRIG_DEFAULT 0x0
#define MP_IRQTRIG_EDGE 0x4
#define MP_IRQTRIG_RESERVED 0x8
#define MP_IRQTRIG_LEVEL 0xc
#define MP_IRQTRIG_MASK 0xc
#define MP_APIC_ALL 0xff

struct mpc_lintsrc {
	u8 type;
	u8 irqtype;
	u16 irqflag;
	u8 srcbusid;
	u8 srcbusirq;
	u8 destapic;
	u8 destapiclint;
} __packed;
static_assert(sizeof(struct mpc_lintsrc) == 8);

#define MAX_MP_BUSSES 256
#define MAX_IRQ_SOURCES 1024
#define MAX_IO_APICS 128

extern "C" {
extern int smp_found_config;
extern int mpc_default_type;
extern unsigned long mp_lapic_addr;
extern struct mpc_intsrc mp_irqs[MAX_IRQ_SOURCES];
extern int mp_irq_entries;
extern unsigned long mp_bus_not_pci[MAX_MP_BUSSES / (8 * sizeof(unsigned long))];
extern int pic_mode;
extern unsigned int num_processors;

void mpparse_find_mptable(void);
void mpparse_parse_early_smp_config(void);
void mpparse_parse_smp_config(void);
void mp_save_irq(struct mpc_intsrc *m);
/* Forgets every firmware interrupt source and non-PCI bus. */
void mp_irqs_reset(void);
}
