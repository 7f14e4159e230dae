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

/* The most vector sets a driver's spreading request can have. */
#define IRQ_AFFINITY_MAX_SETS 4

/*
 * A driver's request for spreading its vectors: pre_vectors at the start
 * and post_vectors at the end keep the default affinity; the rest is split
 * into nr_sets sets of set_size[i] vectors, each spread over all CPUs.
 * calc_sets (default_calc_sets when not given: one set of everything)
 * fills nr_sets and set_size from the number of vectors to spread.
 */
struct irq_affinity {
	unsigned int pre_vectors;
	unsigned int post_vectors;
	unsigned int nr_sets;
	unsigned int set_size[IRQ_AFFINITY_MAX_SETS];
	void (*calc_sets)(struct irq_affinity *, unsigned int nvecs);
	void *priv;
};

struct irq_affinity_desc;

/* What a handler says about an interrupt. */
enum irqreturn {
	IRQ_NONE = 0,
	IRQ_HANDLED = 1 << 0,
	IRQ_WAKE_THREAD = 1 << 1,
};
typedef enum irqreturn irqreturn_t;
#define IRQ_RETVAL(x) ((x) ? IRQ_HANDLED : IRQ_NONE)

typedef irqreturn_t (*irq_handler_t)(int irq, void *dev_id);

struct task_struct;
struct proc_dir_entry;

/* One handler registered on a line. */
struct irqaction {
	irq_handler_t handler;
	void *dev_id;
	void *percpu_dev_id;
	struct irqaction *next;
	irq_handler_t thread_fn;
	struct task_struct *thread;
	struct irqaction *secondary;
	unsigned int irq;
	unsigned int flags;
	unsigned long thread_flags;
	unsigned long thread_mask;
	const char *name;
	struct proc_dir_entry *dir;
};

/* Request flags: the trigger type in the low four bits, then these. */
#define IRQ_REQ_TRIGGER_MASK 0x0000000fu
#define IRQ_REQ_SHARED 0x00000080u
#define IRQ_REQ_PROBE_SHARED 0x00000100u
#define IRQ_REQ_TIMER_BIT 0x00000200u
#define IRQ_REQ_PERCPU 0x00000400u
#define IRQ_REQ_NOBALANCING 0x00000800u
#define IRQ_REQ_IRQPOLL 0x00001000u
#define IRQ_REQ_ONESHOT 0x00002000u
#define IRQ_REQ_NO_SUSPEND 0x00004000u
#define IRQ_REQ_FORCE_RESUME 0x00008000u
#define IRQ_REQ_NO_THREAD 0x00010000u
#define IRQ_REQ_EARLY_RESUME 0x00020000u
#define IRQ_REQ_COND_SUSPEND 0x00040000u
#define IRQ_REQ_NO_AUTOEN 0x00080000u
#define IRQ_REQ_NO_DEBUG 0x00100000u
#define IRQ_REQ_COND_ONESHOT 0x00200000u
#define IRQ_REQ_TIMER (IRQ_REQ_TIMER_BIT | IRQ_REQ_NO_SUSPEND | IRQ_REQ_NO_THREAD)

/* The line-core's names for the same bits. */
#define IRQREQ_TRIGGER_MASK IRQ_REQ_TRIGGER_MASK
#define IRQREQ_SHARED IRQ_REQ_SHARED
#define IRQREQ_PROBE_SHARED IRQ_REQ_PROBE_SHARED
#define IRQREQ_TIMER_BIT IRQ_REQ_TIMER_BIT
#define IRQREQ_PERCPU IRQ_REQ_PERCPU
#define IRQREQ_NOBALANCING IRQ_REQ_NOBALANCING
#define IRQREQ_IRQPOLL IRQ_REQ_IRQPOLL
#define IRQREQ_ONESHOT IRQ_REQ_ONESHOT
#define IRQREQ_NO_SUSPEND IRQ_REQ_NO_SUSPEND
#define IRQREQ_FORCE_RESUME IRQ_REQ_FORCE_RESUME
#define IRQREQ_NO_THREAD IRQ_REQ_NO_THREAD
#define IRQREQ_EARLY_RESUME IRQ_REQ_EARLY_RESUME
#define IRQREQ_COND_SUSPEND IRQ_REQ_COND_SUSPEND
#define IRQREQ_NO_AUTOEN IRQ_REQ_NO_AUTOEN
#define IRQREQ_NO_DEBUG IRQ_REQ_NO_DEBUG
#define IRQREQ_COND_ONESHOT IRQ_REQ_COND_ONESHOT
#define IRQREQ_TIMER IRQ_REQ_TIMER

/* Thread flag bit numbers. */
enum {
	IRQTF_RUNTHREAD = 0,
	IRQTF_WARNED,
	IRQTF_AFFINITY,
	IRQTF_FORCED_THREAD,
	IRQTF_READY,
};

/* The number of a line that is not connected. */
#define IRQ_NOTCONNECTED (1U << 31)

extern "C" {
[[nodiscard]] int request_threaded_irq(unsigned int irq, irq_handler_t handler,
				       irq_handler_t thread_fn, unsigned long flags,
				       const char *name, void *dev);
[[nodiscard]] int request_any_context_irq(unsigned int irq, irq_handler_t handler,
					  unsigned long flags, const char *name, void *dev_id);
[[nodiscard]] int __request_percpu_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
				       const char *devname, void *percpu_dev_id);
[[nodiscard]] int setup_percpu_irq(unsigned int irq, struct irqaction *act);
void remove_percpu_irq(unsigned int irq, struct irqaction *act);
const void *free_irq(unsigned int irq, void *dev_id);
void free_percpu_irq(unsigned int irq, void *percpu_dev_id);
irqreturn_t no_action(int cpl, void *dev_id);
}

[[nodiscard]] static inline int request_irq(unsigned int irq, irq_handler_t handler,
					    unsigned long flags, const char *name, void *dev)
{
	return request_threaded_irq(irq, handler, nullptr, flags | IRQ_REQ_COND_ONESHOT, name, dev);
}

[[nodiscard]] static inline int request_percpu_irq(unsigned int irq, irq_handler_t handler,
						   const char *devname, void *percpu_dev_id)
{
	return __request_percpu_irq(irq, handler, 0, devname, percpu_dev_id);
}

extern "C" {
/*
 * Installs notify on irq (NULL removes the current notifier, dropping its
 * reference): 0, or -EINVAL for an interrupt that does not exist or is
 * per-CPU.
 */
int irq_set_affinity_notifier(unsigned int irq, struct irq_affinity_notify *notify);
/* Stores m as the line's affinity hint and, with setaffinity, sets it as
 * the affinity too: 0, or -EINVAL for an interrupt that does not exist. */
int __irq_apply_affinity_hint(unsigned int irq, const struct cpumask *m, bool setaffinity);
/* Always -EOPNOTSUPP: a line's managed mask cannot be changed once set. */
int irq_update_affinity_desc(unsigned int irq, struct irq_affinity_desc *affinity);
/* Whether the line's affinity can be changed: 1 or 0. */
int irq_can_set_affinity(unsigned int irq);
void default_calc_sets(struct irq_affinity *affd, unsigned int affvecs);
/* One entry per vector (kfree'd by the caller), or NULL when nothing is
 * spread, the request is malformed or memory runs out. */
struct irq_affinity_desc *irq_create_affinity_masks(unsigned int nvecs, struct irq_affinity *affd);
/* How many vectors between minvec and maxvec are worth allocating. */
unsigned int irq_calc_affinity_vectors(unsigned int minvec, unsigned int maxvec,
				       const struct irq_affinity *affd);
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
