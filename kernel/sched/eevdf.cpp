/*
 * The fair class's virtual time: weighted average virtual time, lag and
 * eligibility, virtual deadlines, the deadline-ordered entity tree with
 * its subtree minima, and the earliest-eligible-virtual-deadline-first
 * pick. Everything here works on one cfs_rq under its runqueue lock.
 *
 * Keys are kept relative to cfs_rq->min_vruntime so that key * weight
 * stays within 64 bits; eligibility compares products instead of
 * dividing.
 */
#include <kavro/math64.h>
#include <kavro/rbtree_augmented.h>

#include "sched.h"
#include "eevdf.h"

extern "C" {

unsigned int sysctl_sched_base_slice = 700000;
unsigned int normalized_sysctl_sched_base_slice = 700000;
unsigned int sysctl_sched_tunable_scaling = SCHED_TUNABLESCALING_LOG;

struct sched_features sched_feat = {
	.run_to_parity = true,
	.place_lag = true,
	.place_rel_deadline = true,
	.place_deadline_initial = true,
	.preempt_short = true,
	.next_buddy = false,
	.wakeup_preemption = true,
	.delay_dequeue = false,
	.rt_push_ipi = true,
	.hrtick = false,
	.hrtick_dl = false,
	.latency_warn = false,
	.warn_double_clock = false,
};

void init_cfs_rq(struct cfs_rq *cfs_rq)
{
	cfs_rq->tasks_timeline = {{nullptr}, nullptr};
	cfs_rq->min_vruntime = (u64)(-(1LL << 20));
	cfs_rq->avg_vruntime = 0;
	cfs_rq->avg_load = 0;
	cfs_rq->curr = nullptr;
	cfs_rq->next = nullptr;
	cfs_rq->nr_running = 0;
	cfs_rq->h_nr_queued = 0;
	cfs_rq->h_nr_runnable = 0;
	cfs_rq->h_nr_delayed = 0;
	cfs_rq->load.weight = 0;
	cfs_rq->load.inv_weight = 0;
	raw_spin_lock_init(&cfs_rq->removed.lock);
}

/* ---- Weight arithmetic ---- */

static void __update_inv_weight(struct load_weight *lw)
{
	unsigned long w;

	if (likely(lw->inv_weight))
		return;
	w = scale_load_down(lw->weight);
	if (w >= WMULT_CONST)
		lw->inv_weight = 1;
	else if (unlikely(!w))
		lw->inv_weight = WMULT_CONST;
	else
		lw->inv_weight = WMULT_CONST / (u32)w;
}

// delta * weight / lw->weight, by the cached inverse and a 128-bit product.
u64 __calc_delta(u64 delta_exec, unsigned long weight, struct load_weight *lw)
{
	u64 fact = scale_load_down(weight);
	u32 fact_hi = (u32)(fact >> 32);
	int shift = WMULT_SHIFT;

	__update_inv_weight(lw);
	if (unlikely(fact_hi)) {
		int fs = 32 - __builtin_clz(fact_hi);
		shift -= fs;
		fact >>= fs;
	}
	fact = fact * lw->inv_weight;
	fact_hi = (u32)(fact >> 32);
	if (fact_hi) {
		int fs = 32 - __builtin_clz(fact_hi);
		shift -= fs;
		fact >>= fs;
	}
	return (u64)(((unsigned __int128)delta_exec * fact) >> shift);
}

u64 calc_delta_fair(u64 delta, struct sched_entity *se)
{
	if (unlikely(se->load.weight != NICE_0_LOAD))
		delta = __calc_delta(delta, NICE_0_LOAD, &se->load);
	return delta;
}

/* ---- Weighted average virtual time ---- */

static inline s64 entity_key(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	return (s64)(se->vruntime - cfs_rq->min_vruntime);
}

void avg_vruntime_add(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	unsigned long weight = scale_load_down(se->load.weight);
	s64 key = entity_key(cfs_rq, se);

	cfs_rq->avg_vruntime += key * (s64)weight;
	cfs_rq->avg_load += weight;
}

void avg_vruntime_sub(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	unsigned long weight = scale_load_down(se->load.weight);
	s64 key = entity_key(cfs_rq, se);

	cfs_rq->avg_vruntime -= key * (s64)weight;
	cfs_rq->avg_load -= weight;
}

// The base moves forward by delta: every key shrinks by delta.
static inline void avg_vruntime_update(struct cfs_rq *cfs_rq, s64 delta)
{
	cfs_rq->avg_vruntime -= (s64)cfs_rq->avg_load * delta;
}

u64 avg_vruntime(struct cfs_rq *cfs_rq)
{
	struct sched_entity *curr = cfs_rq->curr;
	s64 avg = cfs_rq->avg_vruntime;
	long load = (long)cfs_rq->avg_load;

	if (curr && curr->on_rq) {
		unsigned long weight = scale_load_down(curr->load.weight);

		avg += entity_key(cfs_rq, curr) * (s64)weight;
		load += (long)weight;
	}
	if (load) {
		// Round towards minus infinity.
		if (avg < 0)
			avg -= (load - 1);
		avg = div64_s64(avg, load);
	}
	return cfs_rq->min_vruntime + (u64)avg;
}

// V >= vruntime, without dividing: (vruntime - min) * load <= sum(key * w).
int vruntime_eligible(struct cfs_rq *cfs_rq, u64 vruntime)
{
	struct sched_entity *curr = cfs_rq->curr;
	s64 avg = cfs_rq->avg_vruntime;
	long load = (long)cfs_rq->avg_load;

	if (curr && curr->on_rq) {
		unsigned long weight = scale_load_down(curr->load.weight);

		avg += entity_key(cfs_rq, curr) * (s64)weight;
		load += (long)weight;
	}
	return avg >= (s64)(vruntime - cfs_rq->min_vruntime) * load;
}

int entity_eligible(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	return vruntime_eligible(cfs_rq, se->vruntime);
}

void update_entity_lag(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	WARN_ONCE(!se->on_rq, "!se->on_rq");
	s64 lag = (s64)(avg_vruntime(cfs_rq) - se->vruntime);
	u64 span = 2 * se->slice > (u64)TICK_NSEC ? 2 * se->slice : (u64)TICK_NSEC;
	s64 limit = (s64)calc_delta_fair(span, se);

	if (lag > limit)
		lag = limit;
	if (lag < -limit)
		lag = -limit;
	se->vlag = lag;
}

static inline u64 min_vruntime_of(u64 min_vruntime, u64 vruntime)
{
	return (s64)(vruntime - min_vruntime) < 0 ? vruntime : min_vruntime;
}

static inline struct sched_entity *__node_2_se(struct rb_node *node)
{
	return rb_entry(node, struct sched_entity, run_node);
}

struct sched_entity *__pick_root_entity(struct cfs_rq *cfs_rq)
{
	struct rb_node *root = cfs_rq->tasks_timeline.rb_root.rb_node;

	return root ? __node_2_se(root) : nullptr;
}

struct sched_entity *__pick_first_entity(struct cfs_rq *cfs_rq)
{
	struct rb_node *left = rb_first_cached(&cfs_rq->tasks_timeline);

	return left ? __node_2_se(left) : nullptr;
}

struct sched_entity *__pick_last_entity(struct cfs_rq *cfs_rq)
{
	struct rb_node *last = rb_last(&cfs_rq->tasks_timeline.rb_root);

	return last ? __node_2_se(last) : nullptr;
}

void update_min_vruntime(struct cfs_rq *cfs_rq)
{
	struct sched_entity *se = __pick_root_entity(cfs_rq);
	struct sched_entity *curr = cfs_rq->curr;
	u64 vruntime = cfs_rq->min_vruntime;

	if (curr) {
		if (curr->on_rq)
			vruntime = curr->vruntime;
		else
			curr = nullptr;
	}
	if (se) {
		if (!curr)
			vruntime = se->min_vruntime;
		else
			vruntime = min_vruntime_of(vruntime, se->min_vruntime);
	}
	// Never backwards: keys stay non-negative for queued entities.
	s64 delta = (s64)(vruntime - cfs_rq->min_vruntime);
	if (delta > 0) {
		avg_vruntime_update(cfs_rq, delta);
		cfs_rq->min_vruntime = vruntime;
	}
}

/* ---- The augmented tree ---- */

static inline bool entity_before(const struct sched_entity *a, const struct sched_entity *b)
{
	return (s64)(a->deadline - b->deadline) < 0;
}

static inline void __min_vruntime_update(struct sched_entity *se, struct rb_node *node)
{
	if (node) {
		struct sched_entity *rse = __node_2_se(node);

		if ((s64)(rse->min_vruntime - se->min_vruntime) < 0)
			se->min_vruntime = rse->min_vruntime;
	}
}

static inline void __min_slice_update(struct sched_entity *se, struct rb_node *node)
{
	if (node) {
		struct sched_entity *rse = __node_2_se(node);

		if (rse->min_slice < se->min_slice)
			se->min_slice = rse->min_slice;
	}
}

// Recomputes a node's minima from its children; true when unchanged.
static bool min_vruntime_update(struct sched_entity *se, bool exit)
{
	u64 old_min_vruntime = se->min_vruntime;
	u64 old_min_slice = se->min_slice;
	struct rb_node *node = &se->run_node;

	se->min_vruntime = se->vruntime;
	__min_vruntime_update(se, node->rb_right);
	__min_vruntime_update(se, node->rb_left);
	se->min_slice = se->slice;
	__min_slice_update(se, node->rb_right);
	__min_slice_update(se, node->rb_left);
	return se->min_vruntime == old_min_vruntime && se->min_slice == old_min_slice;
}

static void min_vruntime_cb_propagate(struct rb_node *rb, struct rb_node *stop)
{
	while (rb != stop) {
		struct sched_entity *se = __node_2_se(rb);

		if (min_vruntime_update(se, true))
			break;
		rb = rb_parent(&se->run_node);
	}
}

static void min_vruntime_cb_copy(struct rb_node *rb_old, struct rb_node *rb_new)
{
	struct sched_entity *old_se = __node_2_se(rb_old);
	struct sched_entity *new_se = __node_2_se(rb_new);

	new_se->min_vruntime = old_se->min_vruntime;
	new_se->min_slice = old_se->min_slice;
}

static void min_vruntime_cb_rotate(struct rb_node *rb_old, struct rb_node *rb_new)
{
	struct sched_entity *old_se = __node_2_se(rb_old);
	struct sched_entity *new_se = __node_2_se(rb_new);

	new_se->min_vruntime = old_se->min_vruntime;
	new_se->min_slice = old_se->min_slice;
	min_vruntime_update(old_se, false);
}

static const struct rb_augment_callbacks min_vruntime_cb = {
	min_vruntime_cb_propagate,
	min_vruntime_cb_copy,
	min_vruntime_cb_rotate,
};

void __enqueue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	struct rb_node **link = &cfs_rq->tasks_timeline.rb_root.rb_node;
	struct rb_node *parent = nullptr;
	bool leftmost = true;

	avg_vruntime_add(cfs_rq, se);
	se->min_vruntime = se->vruntime;
	se->min_slice = se->slice;
	// Equal deadlines go to the right: first come, first served.
	while (*link) {
		parent = *link;
		if (entity_before(se, __node_2_se(parent))) {
			link = &parent->rb_left;
		} else {
			link = &parent->rb_right;
			leftmost = false;
		}
	}
	rb_link_node(&se->run_node, parent, link);
	min_vruntime_cb_propagate(parent, nullptr);
	rb_insert_augmented_cached(&se->run_node, &cfs_rq->tasks_timeline, leftmost, &min_vruntime_cb);
}

void __dequeue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	rb_erase_augmented_cached(&se->run_node, &cfs_rq->tasks_timeline, &min_vruntime_cb);
	avg_vruntime_sub(cfs_rq, se);
}

/* ---- The pick ---- */

static inline bool protect_slice(struct sched_entity *se)
{
	return (u64)se->vlag == se->deadline;
}

void cancel_protect_slice(struct sched_entity *se)
{
	if (protect_slice(se))
		se->vlag = (s64)(se->deadline + 1);
}

void set_protect_slice(struct sched_entity *se)
{
	se->vlag = (s64)se->deadline;
}

struct sched_entity *pick_eevdf(struct cfs_rq *cfs_rq)
{
	struct rb_node *node = cfs_rq->tasks_timeline.rb_root.rb_node;
	struct sched_entity *se = __pick_first_entity(cfs_rq);
	struct sched_entity *curr = cfs_rq->curr;
	struct sched_entity *best = nullptr;

	if (cfs_rq->nr_running == 1)
		return curr && curr->on_rq ? curr : se;

	if (curr && (!curr->on_rq || !entity_eligible(cfs_rq, curr)))
		curr = nullptr;

	if (sched_feat.run_to_parity && curr && protect_slice(curr))
		return curr;

	if (se && entity_eligible(cfs_rq, se)) {
		best = se;
		goto found;
	}

	// Heap search: the leftmost eligible subtree holds the earliest
	// eligible deadline.
	while (node) {
		struct rb_node *left = node->rb_left;

		if (left && vruntime_eligible(cfs_rq, __node_2_se(left)->min_vruntime)) {
			node = left;
			continue;
		}
		se = __node_2_se(node);
		if (entity_eligible(cfs_rq, se)) {
			best = se;
			break;
		}
		node = node->rb_right;
	}
found:
	if (!best || (curr && entity_before(curr, best)))
		best = curr;
	return best;
}

/* ---- Placement ---- */

void place_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int flags)
{
	u64 vslice, vruntime = avg_vruntime(cfs_rq);
	s64 lag = 0;

	if (!se->custom_slice)
		se->slice = sysctl_sched_base_slice;
	vslice = calc_delta_fair(se->slice, se);

	// Adding an entity with lag moves V; scale the lag so the entity
	// still has it once it is in.
	if (sched_feat.place_lag && cfs_rq->nr_running) {
		struct sched_entity *curr = cfs_rq->curr;
		unsigned long load;

		lag = se->vlag;
		load = (unsigned long)cfs_rq->avg_load;
		if (curr && curr->on_rq)
			load += scale_load_down(curr->load.weight);
		lag *= (s64)(load + scale_load_down(se->load.weight));
		if (WARN_ON_ONCE(!load))
			load = 1;
		lag = div64_s64(lag, (s64)load);
	}

	se->vruntime = vruntime - (u64)lag;

	if (sched_feat.place_rel_deadline && se->rel_deadline) {
		se->deadline += se->vruntime;
		se->rel_deadline = 0;
		return;
	}
	if (sched_feat.place_deadline_initial && (flags & ENQUEUE_FIRST))
		vslice /= 2;
	se->deadline = se->vruntime + vslice;
}

// The deadline rule of update_curr: a slice used up earns a new deadline.
bool update_deadline(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	if ((s64)(se->vruntime - se->deadline) < 0)
		return false;
	if (!se->custom_slice)
		se->slice = sysctl_sched_base_slice;
	se->deadline = se->vruntime + calc_delta_fair(se->slice, se);
	return true;
}

/* ---- Slice scaling ---- */

static unsigned int get_update_sysctl_factor(unsigned int online_cpus)
{
	unsigned int cpus = online_cpus < 8 ? online_cpus : 8;
	unsigned int factor;

	if (!cpus)
		cpus = 1;
	switch (sysctl_sched_tunable_scaling) {
	case SCHED_TUNABLESCALING_NONE:
		factor = 1;
		break;
	case SCHED_TUNABLESCALING_LINEAR:
		factor = cpus;
		break;
	case SCHED_TUNABLESCALING_LOG:
	default:
		factor = 1 + (31 - (unsigned int)__builtin_clz(cpus));
		break;
	}
	return factor;
}

void update_sysctl_for_cpus(unsigned int online_cpus)
{
	unsigned int factor = get_update_sysctl_factor(online_cpus);

	sysctl_sched_base_slice = factor * normalized_sysctl_sched_base_slice;
}

int sched_update_scaling_for_cpus(unsigned int online_cpus)
{
	unsigned int factor = get_update_sysctl_factor(online_cpus);

	normalized_sysctl_sched_base_slice = sysctl_sched_base_slice / factor;
	return 0;
}

} // extern "C"
