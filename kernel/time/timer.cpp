// The timer wheel: timer_list timers kept in a hierarchy of buckets whose
// width grows with the distance to expiry, expired from the TIMER softirq,
// and the per-tick bookkeeping that drives it.

#include <kavro/lockdep.h>
#include <kavro/timer.h>
#include <kavro/interrupt.h>
#include <kavro/hardirq.h>
#include <kavro/irq_work.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/percpu.h>
#include <kavro/printk.h>
#include <kavro/smp.h>
#include <kavro/spinlock.h>
#include <kavro/bitmap.h>
#include <kavro/bug.h>
#include <kavro/poison.h>
#include <kavro/sched.h>
#include "tick-internal.h"

extern "C" {

// Wheel geometry: 9 levels of 64 buckets, each level 8 times coarser.
static constexpr unsigned LVL_CLK_SHIFT = 3;
static constexpr unsigned LVL_CLK_DIV = 1U << LVL_CLK_SHIFT;
static constexpr unsigned LVL_CLK_MASK = LVL_CLK_DIV - 1;
static constexpr unsigned LVL_BITS = 6;
static constexpr unsigned LVL_SIZE = 1U << LVL_BITS;
static constexpr unsigned LVL_MASK = LVL_SIZE - 1;
static constexpr unsigned LVL_DEPTH = 9;
static constexpr unsigned WHEEL_SIZE = LVL_SIZE * LVL_DEPTH;

static constexpr unsigned lvl_shift(unsigned n) { return n * LVL_CLK_SHIFT; }
static constexpr unsigned long lvl_gran(unsigned n) { return 1UL << lvl_shift(n); }
static constexpr unsigned lvl_offs(unsigned n) { return n * LVL_SIZE; }
// The first distance that no longer fits level n.
static constexpr unsigned long lvl_start(unsigned n) { return (LVL_SIZE - 1) << ((n - 1) * LVL_CLK_SHIFT); }
static constexpr unsigned long WHEEL_TIMEOUT_CUTOFF = lvl_start(LVL_DEPTH);
static constexpr unsigned long WHEEL_TIMEOUT_MAX = WHEEL_TIMEOUT_CUTOFF - lvl_gran(LVL_DEPTH - 1);
static constexpr unsigned long NEXT_TIMER_MAX_DELTA = (1UL << 30) - 1;
static_assert(WHEEL_TIMEOUT_CUTOFF == 0x3F000000);
static_assert(WHEEL_TIMEOUT_MAX == 0x3E000000);

enum { BASE_LOCAL = 0, BASE_GLOBAL = 1, BASE_DEF = 2, NR_BASES = 3 };

struct timer_base {
	raw_spinlock_t lock;
	struct timer_list *running_timer;
	unsigned long clk;
	unsigned long next_expiry;
	unsigned int cpu;
	bool next_expiry_recalc;
	bool is_idle;
	bool timers_pending;
	DECLARE_BITMAP(pending_map, WHEEL_SIZE);
	struct hlist_head vectors[WHEEL_SIZE];
};

static DEFINE_PER_CPU(struct timer_base[NR_BASES], timer_bases);

// Tickless operation and timer migration are off until the tickless layer
// switches them on.
static bool timers_nohz_active;

static inline unsigned int timer_get_idx(struct timer_list *timer)
{
	return (timer->flags & TIMER_ARRAYMASK) >> TIMER_ARRAYSHIFT;
}

static inline void timer_set_idx(struct timer_list *timer, unsigned int idx)
{
	timer->flags = (timer->flags & ~TIMER_ARRAYMASK) | (idx << TIMER_ARRAYSHIFT);
}

// Rounds up to the level's next boundary: never early, even when the
// expiry is already aligned.
static inline unsigned calc_index(unsigned long expires, unsigned lvl, unsigned long *bucket_expiry)
{
	expires = (expires >> lvl_shift(lvl)) + 1;
	*bucket_expiry = expires << lvl_shift(lvl);
	return lvl_offs(lvl) + (expires & LVL_MASK);
}

unsigned calc_wheel_index(unsigned long expires, unsigned long clk, unsigned long *bucket_expiry)
{
	unsigned long delta = expires - clk;
	unsigned int idx;

	if (delta < lvl_start(1)) {
		idx = calc_index(expires, 0, bucket_expiry);
	} else if (delta < lvl_start(2)) {
		idx = calc_index(expires, 1, bucket_expiry);
	} else if (delta < lvl_start(3)) {
		idx = calc_index(expires, 2, bucket_expiry);
	} else if (delta < lvl_start(4)) {
		idx = calc_index(expires, 3, bucket_expiry);
	} else if (delta < lvl_start(5)) {
		idx = calc_index(expires, 4, bucket_expiry);
	} else if (delta < lvl_start(6)) {
		idx = calc_index(expires, 5, bucket_expiry);
	} else if (delta < lvl_start(7)) {
		idx = calc_index(expires, 6, bucket_expiry);
	} else if (delta < lvl_start(8)) {
		idx = calc_index(expires, 7, bucket_expiry);
	} else if ((long)delta < 0) {
		// Already expired: the current bucket of the base clock.
		idx = clk & LVL_MASK;
		*bucket_expiry = clk;
	} else {
		if (delta >= WHEEL_TIMEOUT_CUTOFF)
			expires = clk + WHEEL_TIMEOUT_MAX;
		idx = calc_index(expires, LVL_DEPTH - 1, bucket_expiry);
	}
	return idx;
}

static inline struct timer_base *get_timer_cpu_base(u32 tflags, u32 cpu)
{
	int index = (tflags & TIMER_PINNED) ? BASE_LOCAL : BASE_GLOBAL;
	if (tflags & TIMER_DEFERRABLE)
		index = BASE_DEF;
	return &per_cpu(timer_bases, cpu)[index];
}

static inline struct timer_base *get_timer_this_cpu_base(u32 tflags)
{
	return get_timer_cpu_base(tflags, smp_processor_id());
}

static inline struct timer_base *get_timer_base(u32 tflags)
{
	return get_timer_cpu_base(tflags, tflags & TIMER_CPUMASK);
}

static inline void __forward_timer_base(struct timer_base *base, unsigned long basej)
{
	if (time_before_eq(basej, base->clk))
		return;

	if (time_after(base->next_expiry, basej)) {
		base->clk = basej;
	} else {
		if (WARN_ON_ONCE(time_before(base->next_expiry, base->clk)))
			return;
		base->clk = base->next_expiry;
	}
}

static inline void forward_timer_base(struct timer_base *base)
{
	__forward_timer_base(base, jiffies);
}

static void enqueue_timer(struct timer_base *base, struct timer_list *timer, unsigned int idx,
			  unsigned long bucket_expiry)
{
	lockdep_assert_held(&base->lock);
	hlist_add_head(&timer->entry, base->vectors + idx);
	__set_bit(idx, base->pending_map);
	timer_set_idx(timer, idx);

	if (time_before(bucket_expiry, base->next_expiry)) {
		base->next_expiry = bucket_expiry;
		base->timers_pending = true;
		base->next_expiry_recalc = false;
		if (timers_nohz_active && !(timer->flags & TIMER_DEFERRABLE) && base->is_idle) {
			WARN_ON_ONCE(!(timer->flags & TIMER_PINNED));
			wake_up_nohz_cpu((int)base->cpu);
		}
	}
}

static void internal_add_timer(struct timer_base *base, struct timer_list *timer)
{
	unsigned long bucket_expiry;
	unsigned int idx = calc_wheel_index(timer->expires, base->clk, &bucket_expiry);
	enqueue_timer(base, timer, idx, bucket_expiry);
}

static inline void detach_timer(struct timer_list *timer, bool clear_pending)
{
	struct hlist_node *entry = &timer->entry;

	__hlist_del(entry);
	if (clear_pending)
		entry->pprev = nullptr;
	entry->next = (struct hlist_node *)LIST_POISON2;
}

static int detach_if_pending(struct timer_list *timer, struct timer_base *base, bool clear_pending)
{
	unsigned idx = timer_get_idx(timer);

	lockdep_assert_held(&base->lock);
	if (!timer_pending(timer))
		return 0;

	// Last one in its bucket: the bucket's bit goes, next_expiry is
	// recomputed lazily (never lowered here).
	if (hlist_is_singular_node(&timer->entry, base->vectors + idx)) {
		__clear_bit(idx, base->pending_map);
		base->next_expiry_recalc = true;
	}

	detach_timer(timer, clear_pending);
	return 1;
}

void init_timer_key(struct timer_list *timer, void (*func)(struct timer_list *), unsigned int flags,
		    const char *name, struct lock_class_key *key)
{
	if (WARN_ON_ONCE(flags & ~TIMER_INIT_FLAGS))
		flags &= TIMER_INIT_FLAGS;
	timer->entry.pprev = nullptr;
	timer->function = func;
	timer->flags = flags | raw_smp_processor_id();
}

static struct timer_base *lock_timer_base(struct timer_list *timer, unsigned long *flags)
{
	for (;;) {
		struct timer_base *base;
		u32 tf;

		tf = READ_ONCE(timer->flags);
		if (!(tf & TIMER_MIGRATING)) {
			base = get_timer_base(tf);
			raw_spin_lock_irqsave(&base->lock, *flags);
			if (timer->flags == tf)
				return base;
			raw_spin_unlock_irqrestore(&base->lock, *flags);
		}
		cpu_relax();
	}
}

#define MOD_TIMER_PENDING_ONLY 0x01
#define MOD_TIMER_REDUCE 0x02
#define MOD_TIMER_NOTPENDING 0x04

static inline int __mod_timer(struct timer_list *timer, unsigned long expires, unsigned int options)
{
	unsigned long clk = 0, flags, bucket_expiry;
	struct timer_base *base, *new_base;
	unsigned int idx = UINT_MAX;
	int ret = 0;

	if (!(options & MOD_TIMER_NOTPENDING) && timer_pending(timer)) {
		// Re-arming to the same expiry (or a later one under reduce)
		// needs no lock.
		if (timer->expires == expires)
			return 1;
		if ((options & MOD_TIMER_REDUCE) && time_before_eq(timer->expires, expires))
			return 1;

		base = lock_timer_base(timer, &flags);
		if (!timer->function)
			goto out_unlock;

		forward_timer_base(base);

		if (timer_pending(timer) && (options & MOD_TIMER_REDUCE) &&
		    time_before_eq(timer->expires, expires)) {
			ret = 1;
			goto out_unlock;
		}

		clk = base->clk;
		idx = calc_wheel_index(expires, clk, &bucket_expiry);

		// Same bucket: only the expiry changes.
		if (idx == timer_get_idx(timer)) {
			if (!(options & MOD_TIMER_REDUCE))
				timer->expires = expires;
			else if (time_after(timer->expires, expires))
				timer->expires = expires;
			ret = 1;
			goto out_unlock;
		}
	} else {
		base = lock_timer_base(timer, &flags);
		if (!timer->function)
			goto out_unlock;
		forward_timer_base(base);
	}

	ret = detach_if_pending(timer, base, false);
	if (!ret && (options & MOD_TIMER_PENDING_ONLY))
		goto out_unlock;

	new_base = get_timer_this_cpu_base(timer->flags);

	if (base != new_base) {
		// A timer whose callback runs right now stays on its base, so
		// it never runs on two CPUs at once.
		if (likely(base->running_timer != timer)) {
			timer->flags |= TIMER_MIGRATING;
			raw_spin_unlock(&base->lock);
			base = new_base;
			raw_spin_lock(&base->lock);
			WRITE_ONCE(timer->flags, (timer->flags & ~TIMER_BASEMASK) | base->cpu);
			forward_timer_base(base);
		}
	}

	timer->expires = expires;
	if (idx != UINT_MAX && clk == base->clk)
		enqueue_timer(base, timer, idx, bucket_expiry);
	else
		internal_add_timer(base, timer);

out_unlock:
	raw_spin_unlock_irqrestore(&base->lock, flags);
	return ret;
}

int mod_timer_pending(struct timer_list *timer, unsigned long expires)
{
	return __mod_timer(timer, expires, MOD_TIMER_PENDING_ONLY);
}

int mod_timer(struct timer_list *timer, unsigned long expires)
{
	return __mod_timer(timer, expires, 0);
}

int timer_reduce(struct timer_list *timer, unsigned long expires)
{
	return __mod_timer(timer, expires, MOD_TIMER_REDUCE);
}

void add_timer(struct timer_list *timer)
{
	if (WARN_ON_ONCE(timer_pending(timer)))
		return;
	__mod_timer(timer, timer->expires, MOD_TIMER_NOTPENDING);
}

void add_timer_local(struct timer_list *timer)
{
	if (WARN_ON_ONCE(timer_pending(timer)))
		return;
	timer->flags |= TIMER_PINNED;
	__mod_timer(timer, timer->expires, MOD_TIMER_NOTPENDING);
}

void add_timer_global(struct timer_list *timer)
{
	if (WARN_ON_ONCE(timer_pending(timer)))
		return;
	timer->flags &= ~TIMER_PINNED;
	__mod_timer(timer, timer->expires, MOD_TIMER_NOTPENDING);
}

void add_timer_on(struct timer_list *timer, int cpu)
{
	struct timer_base *new_base, *base;
	unsigned long flags;

	if (WARN_ON_ONCE(timer_pending(timer)))
		return;

	timer->flags |= TIMER_PINNED;
	new_base = get_timer_cpu_base(timer->flags, (u32)cpu);

	base = lock_timer_base(timer, &flags);
	if (!timer->function)
		goto out_unlock;

	if (base != new_base) {
		timer->flags |= TIMER_MIGRATING;
		raw_spin_unlock(&base->lock);
		base = new_base;
		raw_spin_lock(&base->lock);
		WRITE_ONCE(timer->flags, (timer->flags & ~TIMER_BASEMASK) | (u32)cpu);
	}
	forward_timer_base(base);
	internal_add_timer(base, timer);
out_unlock:
	raw_spin_unlock_irqrestore(&base->lock, flags);
}

static int __timer_delete(struct timer_list *timer, bool shutdown)
{
	struct timer_base *base;
	unsigned long flags;
	int ret = 0;

	if (timer_pending(timer) || shutdown) {
		base = lock_timer_base(timer, &flags);
		ret = detach_if_pending(timer, base, true);
		if (shutdown)
			timer->function = nullptr;
		raw_spin_unlock_irqrestore(&base->lock, flags);
	}
	return ret;
}

int timer_delete(struct timer_list *timer)
{
	return __timer_delete(timer, false);
}

int timer_shutdown(struct timer_list *timer)
{
	return __timer_delete(timer, true);
}

static int __try_to_del_timer_sync(struct timer_list *timer, bool shutdown)
{
	struct timer_base *base;
	unsigned long flags;
	int ret = -1;

	base = lock_timer_base(timer, &flags);
	if (base->running_timer != timer)
		ret = detach_if_pending(timer, base, true);
	if (shutdown)
		timer->function = nullptr;
	raw_spin_unlock_irqrestore(&base->lock, flags);
	return ret;
}

int try_to_del_timer_sync(struct timer_list *timer)
{
	return __try_to_del_timer_sync(timer, false);
}

static int __timer_delete_sync(struct timer_list *timer, bool shutdown)
{
	int ret;

	// Waiting in hard-interrupt context is only safe when the callback
	// itself runs with interrupts off.
	WARN_ON(in_hardirq() && !(timer->flags & TIMER_IRQSAFE));

	do {
		ret = __try_to_del_timer_sync(timer, shutdown);
		if (unlikely(ret < 0))
			cpu_relax();
	} while (ret < 0);
	return ret;
}

int timer_delete_sync(struct timer_list *timer)
{
	return __timer_delete_sync(timer, false);
}

int timer_shutdown_sync(struct timer_list *timer)
{
	return __timer_delete_sync(timer, true);
}

static void call_timer_fn(struct timer_list *timer, void (*fn)(struct timer_list *))
{
	int count = preempt_count();

	fn(timer);

	if (count != preempt_count()) {
		WARN_ONCE(1, "timer: %pS preempt leak: %08x -> %08x\n", (void *)fn, count,
			  preempt_count());
		preempt_count_set(count);
	}
}

static void expire_timers(struct timer_base *base, struct hlist_head *head)
{
	while (!hlist_empty(head)) {
		struct timer_list *timer;
		void (*fn)(struct timer_list *);

		timer = hlist_entry(head->first, struct timer_list, entry);

		base->running_timer = timer;
		detach_timer(timer, true);

		fn = timer->function;
		if (WARN_ON_ONCE(!fn)) {
			base->running_timer = nullptr;
			continue;
		}

		if (timer->flags & TIMER_IRQSAFE) {
			raw_spin_unlock(&base->lock);
			call_timer_fn(timer, fn);
			raw_spin_lock(&base->lock);
		} else {
			raw_spin_unlock_irq(&base->lock);
			call_timer_fn(timer, fn);
			raw_spin_lock_irq(&base->lock);
		}
		base->running_timer = nullptr;
	}
}

static int collect_expired_timers(struct timer_base *base, struct hlist_head *heads)
{
	unsigned long clk = base->next_expiry;
	struct hlist_head *vec;
	int i, levels = 0;
	unsigned int idx;

	base->clk = clk;
	for (i = 0; i < (int)LVL_DEPTH; i++) {
		idx = (clk & LVL_MASK) + i * LVL_SIZE;

		if (__test_and_clear_bit(idx, base->pending_map)) {
			vec = base->vectors + idx;
			hlist_move_list(vec, heads++);
			levels++;
		}
		// The next level is only due when this one wrapped.
		if (clk & LVL_CLK_MASK)
			break;
		clk >>= LVL_CLK_SHIFT;
	}
	return levels;
}

// Distance in slots to the next pending bucket of a level, wrapping round.
static int next_pending_bucket(struct timer_base *base, unsigned offset, unsigned clk)
{
	unsigned pos, start = offset + clk;
	unsigned end = offset + LVL_SIZE;

	pos = (unsigned)find_next_bit(base->pending_map, end, start);
	if (pos < end)
		return (int)(pos - start);

	pos = (unsigned)find_next_bit(base->pending_map, start, offset);
	return pos < start ? (int)(pos + LVL_SIZE - start) : -1;
}

static void timer_recalc_next_expiry(struct timer_base *base)
{
	unsigned long clk, next, adj;
	unsigned lvl, offset = 0;

	lockdep_assert_held(&base->lock);
	next = base->clk + NEXT_TIMER_MAX_DELTA;
	clk = base->clk;
	for (lvl = 0; lvl < LVL_DEPTH; lvl++, offset += LVL_SIZE) {
		int pos = next_pending_bucket(base, offset, clk & LVL_MASK);
		unsigned long lvl_clk = clk & LVL_CLK_MASK;

		if (pos >= 0) {
			unsigned long tmp = clk + (unsigned long)pos;

			tmp <<= lvl_shift(lvl);
			if (time_before(tmp, next))
				next = tmp;

			// Before the next level can matter.
			if ((unsigned long)pos <= ((LVL_CLK_DIV - lvl_clk) & LVL_CLK_MASK))
				break;
		}
		adj = lvl_clk ? 1 : 0;
		clk >>= LVL_CLK_SHIFT;
		clk += adj;
	}

	base->next_expiry = next;
	base->next_expiry_recalc = false;
	base->timers_pending = !(next == base->clk + NEXT_TIMER_MAX_DELTA);
}

static inline void __run_timers(struct timer_base *base)
{
	struct hlist_head heads[LVL_DEPTH];
	int levels;

	lockdep_assert_held(&base->lock);
	if (base->running_timer)
		return;

	while (time_after_eq(jiffies, base->clk) && time_after_eq(jiffies, base->next_expiry)) {
		levels = collect_expired_timers(base, heads);
		WARN_ON_ONCE(!levels && !base->next_expiry_recalc && base->timers_pending);
		// Timers re-armed for the current jiffy go to the next one.
		base->clk++;
		timer_recalc_next_expiry(base);

		while (levels--)
			expire_timers(base, heads + levels);
	}
}

static void __run_timer_base(struct timer_base *base)
{
	if (time_before(jiffies, READ_ONCE(base->next_expiry)))
		return;

	raw_spin_lock_irq(&base->lock);
	__run_timers(base);
	raw_spin_unlock_irq(&base->lock);
}

static void run_timer_softirq(void)
{
	struct timer_base *bases = *this_cpu_ptr(&timer_bases);

	__run_timer_base(&bases[BASE_LOCAL]);
	__run_timer_base(&bases[BASE_GLOBAL]);
	__run_timer_base(&bases[BASE_DEF]);
}

void run_local_timers(void)
{
	struct timer_base *base = *this_cpu_ptr(&timer_bases);

	hrtimer_run_queues();

	for (int i = 0; i < NR_BASES; i++, base++) {
		if (time_after_eq(jiffies, READ_ONCE(base->next_expiry))) {
			raise_softirq(TIMER_SOFTIRQ);
			return;
		}
	}
}

void update_process_times(int user_tick)
{
	struct task_struct *p = current;

	account_process_tick(p, user_tick);
	run_local_timers();
	rcu_sched_clock_irq(user_tick);
	if (in_hardirq())
		irq_work_tick();
	sched_tick();
	run_posix_cpu_timers();
}

static unsigned long fetch_next_timer_interrupt(unsigned long basej, u64 basem,
						struct timer_base *base_local,
						struct timer_base *base_global, u64 *tevt_local,
						u64 *tevt_global)
{
	unsigned long nextevt, nextevt_local, nextevt_global;
	bool local_first;

	if (base_local->next_expiry_recalc)
		timer_recalc_next_expiry(base_local);
	if (base_global->next_expiry_recalc)
		timer_recalc_next_expiry(base_global);

	nextevt_local = base_local->timers_pending ? base_local->next_expiry : basej + NEXT_TIMER_MAX_DELTA;
	nextevt_global = base_global->timers_pending ? base_global->next_expiry : basej + NEXT_TIMER_MAX_DELTA;

	local_first = time_before_eq(nextevt_local, nextevt_global);
	nextevt = local_first ? nextevt_local : nextevt_global;

	if (time_before_eq(nextevt, basej + 1)) {
		if (time_before(nextevt, basej))
			nextevt = basej;
		*tevt_local = basem + (u64)(nextevt - basej) * TICK_NSEC;
		if (!local_first)
			*tevt_global = *tevt_local;
		return nextevt;
	}

	if (!local_first && base_global->timers_pending)
		*tevt_global = basem + (u64)(nextevt_global - basej) * TICK_NSEC;
	if (base_local->timers_pending)
		*tevt_local = basem + (u64)(nextevt_local - basej) * TICK_NSEC;
	return nextevt;
}

// Rounds the next hrtimer up to the tick when high resolution is off.
static u64 cmp_next_hrtimer_event(u64 basem, u64 expires)
{
	u64 nextevt = hrtimer_get_next_event();

	if (expires <= nextevt)
		return expires;
	if (nextevt <= basem)
		return basem;
	return DIV_ROUND_UP_ULL(nextevt, TICK_NSEC) * TICK_NSEC;
}

u64 get_next_timer_interrupt(unsigned long basej, u64 basem)
{
	struct timer_base *bases = *this_cpu_ptr(&timer_bases);
	struct timer_base *base_local = &bases[BASE_LOCAL], *base_global = &bases[BASE_GLOBAL];
	u64 tevt_local = TIMER_NEVER, tevt_global = TIMER_NEVER;

	if (WARN_ON_ONCE(!cpu_online(smp_processor_id())))
		return TIMER_NEVER;

	raw_spin_lock(&base_local->lock);
	raw_spin_lock_nested(&base_global->lock, 1);
	fetch_next_timer_interrupt(basej, basem, base_local, base_global, &tevt_local, &tevt_global);
	__forward_timer_base(base_local, basej);
	__forward_timer_base(base_global, basej);
	raw_spin_unlock(&base_global->lock);
	raw_spin_unlock(&base_local->lock);

	return cmp_next_hrtimer_event(basem, tevt_local);
}

void timer_clear_idle(void)
{
	(*this_cpu_ptr(&timer_bases))[BASE_LOCAL].is_idle = false;
}

static void init_timer_cpu(unsigned int cpu)
{
	for (int i = 0; i < NR_BASES; i++) {
		struct timer_base *base = &per_cpu(timer_bases, cpu)[i];
		base->cpu = cpu;
		raw_spin_lock_init(&base->lock);
		base->clk = jiffies;
		base->next_expiry = base->clk + NEXT_TIMER_MAX_DELTA;
	}
}

int timers_prepare_cpu(unsigned int cpu)
{
	for (int b = 0; b < NR_BASES; b++) {
		struct timer_base *base = &per_cpu(timer_bases, cpu)[b];
		base->clk = jiffies;
		base->next_expiry = base->clk + NEXT_TIMER_MAX_DELTA;
		base->next_expiry_recalc = false;
		base->timers_pending = false;
		base->is_idle = false;
	}
	return 0;
}

static void migrate_timer_list(struct timer_base *new_base, struct hlist_head *head)
{
	struct timer_list *timer;
	int cpu = (int)new_base->cpu;

	while (!hlist_empty(head)) {
		timer = hlist_entry(head->first, struct timer_list, entry);
		detach_timer(timer, false);
		timer->flags = (timer->flags & ~TIMER_BASEMASK) | (u32)cpu;
		internal_add_timer(new_base, timer);
	}
}

int timers_dead_cpu(unsigned int cpu)
{
	for (int b = 0; b < NR_BASES; b++) {
		struct timer_base *old_base = &per_cpu(timer_bases, cpu)[b];
		struct timer_base *new_base = &(*this_cpu_ptr(&timer_bases))[b];

		raw_spin_lock_irq(&new_base->lock);
		raw_spin_lock_nested(&old_base->lock, 1);
		forward_timer_base(new_base);
		WARN_ON_ONCE(old_base->running_timer);
		old_base->running_timer = nullptr;
		for (unsigned i = 0; i < WHEEL_SIZE; i++)
			migrate_timer_list(new_base, old_base->vectors + i);
		raw_spin_unlock(&old_base->lock);
		raw_spin_unlock_irq(&new_base->lock);
	}
	return 0;
}

void __init init_timers(void)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu)
		init_timer_cpu(cpu);
	open_softirq(TIMER_SOFTIRQ, run_timer_softirq);
}

// --- Rounding -----------------------------------------------------------

static unsigned long round_jiffies_common(unsigned long j, int cpu, bool force_up)
{
	int rem;
	unsigned long original = j;

	// Skew per CPU so that CPUs do not all fire on the same jiffy.
	j += (unsigned long)cpu * 3;
	rem = (int)(j % HZ);
	if (rem < HZ / 4 && !force_up)
		j = j - (unsigned long)rem;
	else
		j = j - (unsigned long)rem + HZ;
	j -= (unsigned long)cpu * 3;

	return time_is_after_jiffies(j) ? j : original;
}

unsigned long __round_jiffies(unsigned long j, int cpu) { return round_jiffies_common(j, cpu, false); }
unsigned long __round_jiffies_relative(unsigned long j, int cpu)
{
	unsigned long j0 = jiffies;
	return round_jiffies_common(j + j0, cpu, false) - j0;
}
unsigned long round_jiffies(unsigned long j) { return round_jiffies_common(j, raw_smp_processor_id(), false); }
unsigned long round_jiffies_relative(unsigned long j) { return __round_jiffies_relative(j, raw_smp_processor_id()); }
unsigned long __round_jiffies_up(unsigned long j, int cpu) { return round_jiffies_common(j, cpu, true); }
unsigned long __round_jiffies_up_relative(unsigned long j, int cpu)
{
	unsigned long j0 = jiffies;
	return round_jiffies_common(j + j0, cpu, true) - j0;
}
unsigned long round_jiffies_up(unsigned long j) { return round_jiffies_common(j, raw_smp_processor_id(), true); }
unsigned long round_jiffies_up_relative(unsigned long j) { return __round_jiffies_up_relative(j, raw_smp_processor_id()); }

} // extern "C"
