/*
 * Flexible proportions: which fraction of recent events each of several
 * sources produced, old events ageing away by halves. The owner advances
 * the period from time to time; each new period halves the weight of
 * everything counted before. A source's count is aged lazily, when the
 * source is next touched.
 */
#pragma once

#include <kavro/compiler.h>
#include <kavro/irqflags.h>
#include <kavro/gfp_types.h>
#include <kavro/percpu_counter.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>

/* Fractions given to the maximum-fraction add are in units of 1/1024. */
#define FPROP_FRAC_SHIFT 10
#define FPROP_FRAC_BASE (1UL << FPROP_FRAC_SHIFT)

struct fprop_global {
	/* Events in the current ageing state; starts at 1 so it is never zero. */
	struct percpu_counter events;
	unsigned int period;
	/* Odd while a period change is in progress; readers retry around it. */
	unsigned int sequence;
};

struct fprop_local_percpu {
	struct percpu_counter events;
	/* The last period this source's count was aged for. */
	unsigned int period;
	raw_spinlock_t lock;
};

extern "C" {
[[nodiscard]] int fprop_global_init(struct fprop_global *p, gfp_t gfp);
void fprop_global_destroy(struct fprop_global *p);
bool fprop_new_period(struct fprop_global *p, int periods);

[[nodiscard]] int fprop_local_init_percpu(struct fprop_local_percpu *pl, gfp_t gfp);
void fprop_local_destroy_percpu(struct fprop_local_percpu *pl);
void __fprop_add_percpu(struct fprop_global *p, struct fprop_local_percpu *pl, long nr);
void __fprop_add_percpu_max(struct fprop_global *p, struct fprop_local_percpu *pl, int max_frac,
			    long nr);
void fprop_fraction_percpu(struct fprop_global *p, struct fprop_local_percpu *pl,
			   unsigned long *numerator, unsigned long *denominator);
}

static inline void fprop_inc_percpu(struct fprop_global *p, struct fprop_local_percpu *pl)
{
	unsigned long flags;

	local_irq_save(flags);
	__fprop_add_percpu(p, pl, 1);
	local_irq_restore(flags);
}
