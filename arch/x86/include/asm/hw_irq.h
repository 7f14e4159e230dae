/*
 * x86 interrupt vectors and their per-interrupt state: what a device's
 * interrupt is programmed with (vector and destination), the allocation
 * request passed down a domain hierarchy, and each CPU's vector table.
 */
#pragma once

#include <kavro/cpumask.h>
#include <kavro/list.h>
#include <kavro/percpu-defs.h>
#include <kavro/types.h>
#include <asm/irq_vectors.h>

struct irq_desc;
struct irq_data;
struct irq_domain;
struct msi_desc;

/* The message an interrupt source writes to raise the interrupt. */
struct msi_msg {
	u32 address_lo;
	u32 address_hi;
	u32 data;
};

struct irq_cfg {
	unsigned int dest_apicid;
	unsigned int vector;
};

struct apic_chip_data {
	struct irq_cfg hw_irq_cfg;
	unsigned int vector;
	unsigned int prev_vector;
	unsigned int cpu;
	unsigned int prev_cpu;
	unsigned int irq;
	struct hlist_node clist;
	unsigned int move_in_progress : 1, is_managed : 1, can_reserve : 1, has_reserved : 1;
};

enum irq_alloc_type {
	X86_IRQ_ALLOC_TYPE_IOAPIC = 1,
	X86_IRQ_ALLOC_TYPE_HPET,
	X86_IRQ_ALLOC_TYPE_PCI_MSI,
	X86_IRQ_ALLOC_TYPE_PCI_MSIX,
	X86_IRQ_ALLOC_TYPE_DMAR,
	X86_IRQ_ALLOC_TYPE_AMDVI,
	X86_IRQ_ALLOC_TYPE_UV,
};

#define X86_IRQ_ALLOC_LEGACY 0x1

struct ioapic_alloc_info {
	int pin;
	int node;
	u32 is_level : 1, active_low : 1, valid : 1;
};

struct uv_alloc_info {
	int limit;
	int blade;
	unsigned long offset;
	char *name;
};

struct irq_alloc_info {
	enum irq_alloc_type type;
	u32 flags;
	u32 devid;
	unsigned long hwirq;
	const struct cpumask *mask;
	struct msi_desc *desc;
	void *data;
	union {
		struct ioapic_alloc_info ioapic;
		struct uv_alloc_info uv;
	};
};

/* A vector slot holds a descriptor or one of these markers. */
#define VECTOR_UNUSED nullptr
#define VECTOR_SHUTDOWN ((struct irq_desc *)-1L)
#define VECTOR_RETRIGGERED ((struct irq_desc *)-2L)

typedef struct irq_desc *vector_irq_t[NR_VECTORS];

/* Each CPU's hard-interrupt stack. */
#define IRQ_STACK_SIZE 16384

extern "C" {
DECLARE_PER_CPU(vector_irq_t, vector_irq);
DECLARE_PER_CPU(struct pt_regs *, __irq_regs);
/* The top word of the CPU's interrupt stack, or null before it is mapped. */
DECLARE_PER_CPU(unsigned long *, hardirq_stack_ptr);
DECLARE_PER_CPU(bool, hardirq_stack_inuse);
extern struct irq_domain *x86_vector_domain;
extern unsigned long system_vectors[];

struct irq_cfg *irqd_cfg(struct irq_data *irq_data);
struct irq_cfg *irq_cfg(unsigned int irq);
void init_irq_alloc_info(struct irq_alloc_info *info, const struct cpumask *mask);
void copy_irq_alloc_info(struct irq_alloc_info *dst, struct irq_alloc_info *src);
/* Vector moves: completion on the new CPU, release of the old vector. */
void irq_complete_move(struct irq_cfg *cfg);
void vector_schedule_cleanup(struct irq_cfg *cfg);
void apic_ack_edge(struct irq_data *irqd);
void apic_ack_irq(struct irq_data *irqd);
void fixup_irqs(void);
void lock_vector_lock(void);
void unlock_vector_lock(void);
void lapic_assign_system_vectors(void);
void lapic_assign_legacy_vector(unsigned int irq, bool replace);
void lapic_update_legacy_vectors(void);
void x86_vector_msi_compose_msg(struct irq_data *data, struct msi_msg *msg);
int irq_init_percpu_irqstack(unsigned int cpu);
}

static inline struct pt_regs *get_irq_regs(void)
{
	return this_cpu_read(__irq_regs);
}

static inline struct pt_regs *set_irq_regs(struct pt_regs *new_regs)
{
	struct pt_regs *old = get_irq_regs();
	this_cpu_write(__irq_regs, new_regs);
	return old;
}
