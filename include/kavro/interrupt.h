/* Deferred interrupt work (softirqs, tasklets) and affinity notification. */
#pragma once

#include <kavro/cpumask.h>
#include <kavro/kref.h>
#include <kavro/workqueue.h>
#include <kavro/atomic.h>
#include <kavro/bitops.h>
#include <kavro/spinlock.h>

/*
 * Installed on an interrupt to hear about affinity changes: each change
 * queues `work`, which calls notify() with the new mask in process context.
 * release() runs when the last reference (kref) goes.
 */
struct irq_affinity_notify {
	unsigned int irq;
	struct kref kref;
	struct work_struct work;
	void (*notify)(struct irq_affinity_notify *, const cpumask_t *mask);
	void (*release)(struct kref *ref);
};

extern "C" {
/*
 * Installs notify on irq (NULL removes the current notifier, dropping its
 * reference): 0, or -EINVAL for an interrupt that does not exist or is
 * per-CPU.
 */
int irq_set_affinity_notifier(unsigned int irq, struct irq_affinity_notify *notify);
}

/* Softirq vectors, in priority order. */
enum {
	HI_SOFTIRQ = 0,
	TIMER_SOFTIRQ,
	NET_TX_SOFTIRQ,
	NET_RX_SOFTIRQ,
	BLOCK_SOFTIRQ,
	IRQ_POLL_SOFTIRQ,
	TASKLET_SOFTIRQ,
	SCHED_SOFTIRQ,
	HRTIMER_SOFTIRQ,
	RCU_SOFTIRQ,
	NR_SOFTIRQS
};

struct softirq_action {
	void (*action)(void);
};

struct tasklet_struct {
	struct tasklet_struct *next;
	unsigned long state;
	atomic_t count;
	bool use_callback;
	union {
		void (*func)(unsigned long data);
		void (*callback)(struct tasklet_struct *t);
	};
	unsigned long data;
};

enum {
	TASKLET_STATE_SCHED,	/* queued, not yet run */
	TASKLET_STATE_RUN,	/* running on some CPU */
};

extern "C" {
extern const char *const softirq_to_name[NR_SOFTIRQS];
void open_softirq(int nr, void (*action)(void));
void raise_softirq(unsigned int nr);
void raise_softirq_irqoff(unsigned int nr);
void __raise_softirq_irqoff(unsigned int nr);
void do_softirq(void);
void __do_softirq(void);
void softirq_init(void);
unsigned int local_softirq_pending(void);
void __local_bh_enable_ip(unsigned long ip, unsigned int cnt);
void _local_bh_enable(void);
int ksoftirqd_should_run(unsigned int cpu);
void __tasklet_schedule(struct tasklet_struct *t);
void __tasklet_hi_schedule(struct tasklet_struct *t);
void tasklet_init(struct tasklet_struct *t, void (*func)(unsigned long), unsigned long data);
void tasklet_setup(struct tasklet_struct *t, void (*callback)(struct tasklet_struct *));
void tasklet_kill(struct tasklet_struct *t);
void tasklet_unlock(struct tasklet_struct *t);
void tasklet_unlock_spin_wait(struct tasklet_struct *t);
bool tasklet_clear_sched(struct tasklet_struct *t);
unsigned int kstat_softirqs_cpu(unsigned int irq, int cpu);
}

static inline void tasklet_schedule(struct tasklet_struct *t)
{
	if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
		__tasklet_schedule(t);
}

static inline void tasklet_hi_schedule(struct tasklet_struct *t)
{
	if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
		__tasklet_hi_schedule(t);
}

static inline void tasklet_disable_nosync(struct tasklet_struct *t)
{
	atomic_inc(&t->count);
}

static inline void tasklet_enable(struct tasklet_struct *t)
{
	atomic_dec(&t->count);
}

static inline void local_bh_disable(void)
{
	*preempt_count_ptr() += SOFTIRQ_DISABLE_OFFSET;
	barrier();
}

static inline void local_bh_enable(void)
{
	__local_bh_enable_ip((unsigned long)__builtin_return_address(0), SOFTIRQ_DISABLE_OFFSET);
}
