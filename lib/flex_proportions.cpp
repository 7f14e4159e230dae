/*
 * Flexible proportions.
 *
 * The global count and each source's count are per-CPU counters, so
 * counting an event is cheap. A new period removes the aged part of the
 * global count by adding its negation (events counted meanwhile are kept);
 * a source is aged for the periods it missed when it is next used, under
 * its own lock, taken only the first time a source notices a new period.
 */
#include <kavro/atomic.h>
#include <kavro/flex_proportions.h>
#include <kavro/irqflags.h>
#include <kavro/kernel.h>
#include <kavro/smp.h>
#include <asm/processor.h>

/* Readers retry while a period change is in progress (odd sequence) or happened. */
static unsigned int fprop_read_begin(struct fprop_global *p)
{
	unsigned int seq;

	while ((seq = smp_load_acquire(&p->sequence)) & 1)
		cpu_relax();
	return seq;
}

static bool fprop_read_retry(struct fprop_global *p, unsigned int seq)
{
	__atomic_thread_fence(__ATOMIC_ACQUIRE);
	return READ_ONCE(p->sequence) != seq;
}

extern "C" int fprop_global_init(struct fprop_global *p, gfp_t gfp)
{
	p->period = 0;
	p->sequence = 0;
	/* Never zero, so a fraction always has a denominator. */
	return percpu_counter_init(&p->events, 1, gfp);
}

extern "C" void fprop_global_destroy(struct fprop_global *p)
{
	percpu_counter_destroy(&p->events);
}

extern "C" bool fprop_new_period(struct fprop_global *p, int periods)
{
	s64 events = percpu_counter_sum(&p->events);
	unsigned long flags;

	if (events <= 1)
		return false;

	local_irq_save(flags);
	WRITE_ONCE(p->sequence, p->sequence + 1);
	smp_wmb();
	if (periods < 64)
		events -= events >> periods;
	/* Subtracted rather than set, so events counted since the sum are kept. */
	percpu_counter_add(&p->events, -events);
	WRITE_ONCE(p->period, p->period + (unsigned int)periods);
	smp_wmb();
	WRITE_ONCE(p->sequence, p->sequence + 1);
	local_irq_restore(flags);

	return true;
}

/* 8 * (1 + log2 of the number of possible CPU ids). */
static s32 fprop_local_batch(void)
{
	unsigned int ids = nr_cpu_ids ? nr_cpu_ids : 1;

	return 8 * (1 + (31 - __builtin_clz(ids)));
}

extern "C" int fprop_local_init_percpu(struct fprop_local_percpu *pl, gfp_t gfp)
{
	int err = percpu_counter_init(&pl->events, 0, gfp);
	if (err)
		return err;
	pl->period = 0;
	raw_spin_lock_init(&pl->lock);
	return 0;
}

extern "C" void fprop_local_destroy_percpu(struct fprop_local_percpu *pl)
{
	percpu_counter_destroy(&pl->events);
}

static void fprop_reflect_period_percpu(struct fprop_global *p, struct fprop_local_percpu *pl)
{
	unsigned int period = READ_ONCE(p->period);
	unsigned long flags;

	/* Fast path: already aged for this period. */
	if (READ_ONCE(pl->period) == period)
		return;

	raw_spin_lock_irqsave(&pl->lock, flags);
	/* Someone else aged it meanwhile. */
	if (pl->period >= period) {
		raw_spin_unlock_irqrestore(&pl->lock, flags);
		return;
	}

	s32 batch = fprop_local_batch();
	unsigned int d = period - pl->period;
	if (d < 64) {
		s64 val = percpu_counter_read(&pl->events);
		/* Small counts are dominated by the per-CPU error: take the exact one. */
		if (val < (s64)nr_cpu_ids * batch)
			val = percpu_counter_sum(&pl->events);
		percpu_counter_add_batch(&pl->events, -val + (val >> d), batch);
	} else {
		percpu_counter_set(&pl->events, 0);
	}
	WRITE_ONCE(pl->period, period);
	raw_spin_unlock_irqrestore(&pl->lock, flags);
}

extern "C" void __fprop_add_percpu(struct fprop_global *p, struct fprop_local_percpu *pl, long nr)
{
	fprop_reflect_period_percpu(p, pl);
	percpu_counter_add_batch(&pl->events, nr, fprop_local_batch());
	percpu_counter_add(&p->events, nr);
}

extern "C" void fprop_fraction_percpu(struct fprop_global *p, struct fprop_local_percpu *pl,
				      unsigned long *numerator, unsigned long *denominator)
{
	unsigned int seq;
	s64 num, den;

	do {
		seq = fprop_read_begin(p);
		fprop_reflect_period_percpu(p, pl);
		num = percpu_counter_read_positive(&pl->events);
		den = percpu_counter_read_positive(&p->events);
	} while (fprop_read_retry(p, seq));

	/* Per-CPU error can make the source look bigger than the whole: cap at 1. */
	if (den <= num) {
		if (num)
			den = num;
		else
			den = 1;
	}
	*denominator = (unsigned long)den;
	*numerator = (unsigned long)num;
}

extern "C" void __fprop_add_percpu_max(struct fprop_global *p, struct fprop_local_percpu *pl,
				       int max_frac, long nr)
{
	if (unlikely((unsigned int)max_frac < FPROP_FRAC_BASE)) {
		unsigned long numerator, denominator;
		s64 tmp;

		fprop_fraction_percpu(p, pl, &numerator, &denominator);
		/* How far below the limit the source is, in 1/1024 units of events. */
		tmp = (s64)denominator * max_frac - ((s64)numerator << FPROP_FRAC_SHIFT);
		if (tmp < 0) {
			/* Already above the limit: count nothing. */
			return;
		} else if (tmp < nr * (s64)(FPROP_FRAC_BASE - max_frac)) {
			/* Just enough for the fraction to reach the limit. */
			nr = (long)(((u64)tmp + (FPROP_FRAC_BASE - max_frac) - 1) / (FPROP_FRAC_BASE - max_frac));
		}
	}

	__fprop_add_percpu(p, pl, nr);
}
