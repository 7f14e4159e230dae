/*
 * LRU lists for LRU hash maps. Every element's node lives on exactly one
 * list: the free, active or inactive list of an LRU list, or (common LRU)
 * the free or pending list of one CPU's local list. Recency is a reference
 * bit set by lookups without a lock; rotation moves referenced nodes to
 * the active list and lets unreferenced ones age towards eviction.
 *
 * Lock order: a CPU's local-list lock may be held while the common list's
 * lock is taken, never the reverse; the owner's eviction callback takes a
 * bucket lock, so bucket locks nest inside LRU locks.
 */
#include "bpf_lru_list.h"

#include <kavro/bug.h>
#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/percpu.h>
#include <kavro/smp.h>

namespace {

constexpr unsigned int LOCAL_FREE_TARGET = 128;
constexpr unsigned int LOCAL_NR_SCANS = LOCAL_FREE_TARGET;
constexpr unsigned int PERCPU_FREE_TARGET = 4;
constexpr unsigned int PERCPU_NR_SCANS = PERCPU_FREE_TARGET;

constexpr int LOCAL_FREE_LIST_IDX = 0;
constexpr int LOCAL_PENDING_LIST_IDX = 1;

bool is_local_type(u8 t)
{
	return t == BPF_LRU_LOCAL_LIST_T_FREE || t == BPF_LRU_LOCAL_LIST_T_PENDING;
}

bool is_counted(u8 t)
{
	return t < NR_BPF_LRU_LIST_COUNT;
}

struct bpf_lru_node *node_of(struct list_head *l)
{
	return container_of(l, struct bpf_lru_node, list);
}

struct list_head *local_free(struct bpf_lru_locallist *loc)
{
	return &loc->lists[LOCAL_FREE_LIST_IDX];
}

struct list_head *local_pending(struct bpf_lru_locallist *loc)
{
	return &loc->lists[LOCAL_PENDING_LIST_IDX];
}

void step_rotation(struct bpf_lru_list *l, struct bpf_lru_node *node)
{
	if (l->next_inactive_rotation == &node->list)
		l->next_inactive_rotation = l->next_inactive_rotation->prev;
}

/* Moves a node to another list of the same LRU list. */
void list_move_type(struct bpf_lru_list *l, struct bpf_lru_node *node, u8 tgt)
{
	if (WARN_ON_ONCE(is_local_type(node->type) || is_local_type(tgt)))
		return;
	if (node->type != tgt) {
		if (is_counted(node->type))
			l->counts[node->type]--;
		if (is_counted(tgt))
			l->counts[tgt]++;
		node->type = tgt;
	}
	node->ref = 0;
	step_rotation(l, node);
	list_move(&node->list, &l->lists[tgt]);
}

/* Moves a node off the LRU list onto a free list (the list's own or a local one). */
void list_move_to_free(struct bpf_lru_list *l, struct bpf_lru_node *node,
		       struct list_head *free_list, u8 tgt_free_type)
{
	if (WARN_ON_ONCE(is_local_type(node->type)))
		return;
	step_rotation(l, node);
	if (is_counted(node->type))
		l->counts[node->type]--;
	node->type = tgt_free_type;
	list_move(&node->list, free_list);
}

/* Moves a local pending node into the LRU list. */
void list_move_in(struct bpf_lru_list *l, struct bpf_lru_node *node, u8 tgt)
{
	if (WARN_ON_ONCE(!is_local_type(node->type) || is_local_type(tgt)))
		return;
	if (is_counted(tgt))
		l->counts[tgt]++;
	node->type = tgt;
	node->ref = 0;
	list_move(&node->list, &l->lists[tgt]);
}

void rotate_active(struct bpf_lru *lru, struct bpf_lru_list *l)
{
	struct list_head *active = &l->lists[BPF_LRU_LIST_T_ACTIVE];
	if (list_empty(active))
		return;
	struct bpf_lru_node *first = node_of(active->next);
	unsigned int i = 0;
	struct list_head *pos = active->prev;

	while (pos != active) {
		struct list_head *prev = pos->prev;
		struct bpf_lru_node *node = node_of(pos);
		if (node->ref)
			list_move_type(l, node, BPF_LRU_LIST_T_ACTIVE);
		else
			list_move_type(l, node, BPF_LRU_LIST_T_INACTIVE);
		if (++i == lru->nr_scans || node == first)
			break;
		pos = prev;
	}
}

void rotate_inactive(struct bpf_lru *lru, struct bpf_lru_list *l)
{
	struct list_head *inactive = &l->lists[BPF_LRU_LIST_T_INACTIVE];
	if (list_empty(inactive))
		return;
	struct list_head *cur = l->next_inactive_rotation;
	struct list_head *last = cur->next;
	if (last == inactive)
		last = last->next;
	unsigned int i = 0;

	while (i < lru->nr_scans) {
		if (cur == inactive) {
			if (list_empty(inactive))
				break;
			cur = cur->prev;
			continue;
		}
		struct list_head *next = cur->prev;
		struct bpf_lru_node *node = node_of(cur);
		if (node->ref)
			list_move_type(l, node, BPF_LRU_LIST_T_ACTIVE);
		i++;
		bool done = cur == last;
		cur = next;
		if (done)
			break;
	}
	l->next_inactive_rotation = cur;
}

void rotate(struct bpf_lru *lru, struct bpf_lru_list *l)
{
	if (l->counts[BPF_LRU_LIST_T_INACTIVE] < l->counts[BPF_LRU_LIST_T_ACTIVE])
		rotate_active(lru, l);
	rotate_inactive(lru, l);
}

unsigned int shrink_inactive(struct bpf_lru *lru, struct bpf_lru_list *l, unsigned int tgt_nshrink,
			     struct list_head *free_list, u8 tgt_free_type)
{
	struct list_head *inactive = &l->lists[BPF_LRU_LIST_T_INACTIVE];
	unsigned int nshrinked = 0, i = 0;
	struct list_head *pos = inactive->prev;

	while (pos != inactive && i++ < lru->nr_scans) {
		struct list_head *prev = pos->prev;
		struct bpf_lru_node *node = node_of(pos);
		if (node->ref) {
			list_move_type(l, node, BPF_LRU_LIST_T_ACTIVE);
		} else if (lru->del_from_htab(lru->del_arg, node)) {
			list_move_to_free(l, node, free_list, tgt_free_type);
			if (++nshrinked == tgt_nshrink)
				break;
		}
		pos = prev;
	}
	return nshrinked;
}

/* Frees up to tgt_nshrink nodes; forces one eviction ignoring ref when none was free. */
unsigned int shrink(struct bpf_lru *lru, struct bpf_lru_list *l, unsigned int tgt_nshrink,
		    struct list_head *free_list, u8 tgt_free_type)
{
	unsigned int n = shrink_inactive(lru, l, tgt_nshrink, free_list, tgt_free_type);
	if (n)
		return n;
	struct list_head *force = !list_empty(&l->lists[BPF_LRU_LIST_T_INACTIVE])
					  ? &l->lists[BPF_LRU_LIST_T_INACTIVE]
					  : &l->lists[BPF_LRU_LIST_T_ACTIVE];
	for (struct list_head *pos = force->prev, *prev; pos != force; pos = prev) {
		prev = pos->prev;
		struct bpf_lru_node *node = node_of(pos);
		if (lru->del_from_htab(lru->del_arg, node)) {
			list_move_to_free(l, node, free_list, tgt_free_type);
			return 1;
		}
	}
	return 0;
}

void flush_pending(struct bpf_lru_list *l, struct bpf_lru_locallist *loc)
{
	struct list_head *pending = local_pending(loc);
	for (struct list_head *pos = pending->prev, *prev; pos != pending; pos = prev) {
		prev = pos->prev;
		struct bpf_lru_node *node = node_of(pos);
		if (node->ref)
			list_move_in(l, node, BPF_LRU_LIST_T_ACTIVE);
		else
			list_move_in(l, node, BPF_LRU_LIST_T_INACTIVE);
	}
}

void refill_local(struct bpf_lru *lru, struct bpf_lru_locallist *loc)
{
	struct bpf_lru_list *l = &lru->common_lru.lru_list;
	unsigned int nfree = 0;
	unsigned long flags;

	raw_spin_lock_irqsave(&l->lock, flags);
	flush_pending(l, loc);
	rotate(lru, l);
	struct list_head *free = &l->lists[BPF_LRU_LIST_T_FREE];
	for (struct list_head *pos = free->next, *next; pos != free; pos = next) {
		next = pos->next;
		list_move_to_free(l, node_of(pos), local_free(loc), BPF_LRU_LOCAL_LIST_T_FREE);
		if (++nfree == lru->target_free)
			break;
	}
	if (nfree < lru->target_free)
		shrink(lru, l, lru->target_free - nfree, local_free(loc), BPF_LRU_LOCAL_LIST_T_FREE);
	raw_spin_unlock_irqrestore(&l->lock, flags);
}

void set_hash(struct bpf_lru *lru, struct bpf_lru_node *node, u32 hash)
{
	*(u32 *)((char *)node + lru->hash_offset) = hash;
}

void add_pending(struct bpf_lru_locallist *loc, struct bpf_lru_node *node, int cpu)
{
	node->cpu = (u16)cpu;
	node->type = BPF_LRU_LOCAL_LIST_T_PENDING;
	node->ref = 0;
	list_add(&node->list, local_pending(loc));
}

struct bpf_lru_node *take_first(struct list_head *head)
{
	if (list_empty(head))
		return nullptr;
	struct bpf_lru_node *node = node_of(head->next);
	list_del(&node->list);
	return node;
}

struct bpf_lru_node *steal_pending(struct bpf_lru *lru, struct bpf_lru_locallist *loc)
{
	struct list_head *pending = local_pending(loc);
	for (int pass = 0; pass < 2; pass++) {
		bool accept_ref = pass == 1;
		for (struct list_head *pos = pending->prev, *prev; pos != pending; pos = prev) {
			prev = pos->prev;
			struct bpf_lru_node *node = node_of(pos);
			if ((accept_ref || !node->ref) && lru->del_from_htab(lru->del_arg, node)) {
				list_del(&node->list);
				return node;
			}
		}
	}
	return nullptr;
}

int next_possible_wrap(int cpu)
{
	unsigned int n = cpumask_next(cpu, cpu_possible_mask);
	return n >= nr_cpu_ids ? (int)cpumask_first(cpu_possible_mask) : (int)n;
}

struct bpf_lru_node *common_pop_free(struct bpf_lru *lru, u32 hash)
{
	struct bpf_common_lru *clru = &lru->common_lru;
	int cpu = raw_smp_processor_id();
	struct bpf_lru_locallist *loc = per_cpu_ptr(clru->local_list, cpu);
	unsigned long flags;

	raw_spin_lock_irqsave(&loc->lock, flags);
	struct bpf_lru_node *node = take_first(local_free(loc));
	if (!node) {
		refill_local(lru, loc);
		node = take_first(local_free(loc));
	}
	if (node) {
		set_hash(lru, node, hash);
		add_pending(loc, node, cpu);
	}
	raw_spin_unlock_irqrestore(&loc->lock, flags);
	if (node)
		return node;

	/* Nothing here: steal round-robin from the other CPUs' local lists. */
	int first_steal = loc->next_steal, steal = first_steal;
	do {
		struct bpf_lru_locallist *victim = per_cpu_ptr(clru->local_list, steal);
		raw_spin_lock_irqsave(&victim->lock, flags);
		node = take_first(local_free(victim));
		if (!node)
			node = steal_pending(lru, victim);
		raw_spin_unlock_irqrestore(&victim->lock, flags);
		steal = next_possible_wrap(steal);
	} while (!node && steal != first_steal);
	loc->next_steal = (u16)steal;

	if (node) {
		raw_spin_lock_irqsave(&loc->lock, flags);
		set_hash(lru, node, hash);
		add_pending(loc, node, cpu);
		raw_spin_unlock_irqrestore(&loc->lock, flags);
	}
	return node;
}

struct bpf_lru_node *percpu_pop_free(struct bpf_lru *lru, u32 hash)
{
	int cpu = raw_smp_processor_id();
	struct bpf_lru_list *l = per_cpu_ptr(lru->percpu_lru, cpu);
	struct bpf_lru_node *node = nullptr;
	unsigned long flags;

	raw_spin_lock_irqsave(&l->lock, flags);
	rotate(lru, l);
	struct list_head *free = &l->lists[BPF_LRU_LIST_T_FREE];
	if (list_empty(free))
		shrink(lru, l, PERCPU_FREE_TARGET, free, BPF_LRU_LIST_T_FREE);
	if (!list_empty(free)) {
		node = node_of(free->next);
		set_hash(lru, node, hash);
		node->ref = 0;
		list_move_type(l, node, BPF_LRU_LIST_T_INACTIVE);
	}
	raw_spin_unlock_irqrestore(&l->lock, flags);
	return node;
}

void list_init(struct bpf_lru_list *l)
{
	for (auto &h : l->lists)
		INIT_LIST_HEAD(&h);
	for (auto &c : l->counts)
		c = 0;
	l->next_inactive_rotation = &l->lists[BPF_LRU_LIST_T_INACTIVE];
	raw_spin_lock_init(&l->lock);
}

} // namespace

extern "C" {

int bpf_lru_init(struct bpf_lru *lru, bool percpu, u32 hash_offset,
		 del_from_htab_func del_from_htab, void *del_arg)
{
	unsigned int cpu;

	if (percpu) {
		lru->percpu_lru = alloc_percpu(struct bpf_lru_list);
		if (!lru->percpu_lru)
			return -ENOMEM;
		for_each_possible_cpu(cpu)
			list_init(per_cpu_ptr(lru->percpu_lru, cpu));
		lru->nr_scans = PERCPU_NR_SCANS;
	} else {
		struct bpf_common_lru *clru = &lru->common_lru;
		clru->local_list = alloc_percpu(struct bpf_lru_locallist);
		if (!clru->local_list)
			return -ENOMEM;
		for_each_possible_cpu(cpu) {
			struct bpf_lru_locallist *loc = per_cpu_ptr(clru->local_list, cpu);
			INIT_LIST_HEAD(local_free(loc));
			INIT_LIST_HEAD(local_pending(loc));
			loc->next_steal = (u16)cpu;
			raw_spin_lock_init(&loc->lock);
		}
		list_init(&clru->lru_list);
		lru->nr_scans = LOCAL_NR_SCANS;
	}
	lru->percpu = percpu;
	lru->del_from_htab = del_from_htab;
	lru->del_arg = del_arg;
	lru->hash_offset = hash_offset;
	return 0;
}

void bpf_lru_populate(struct bpf_lru *lru, void *buf, u32 node_offset, u32 elem_size,
		      u32 nr_elems)
{
	char *p = (char *)buf + node_offset;

	if (lru->percpu) {
		u32 per_cpu = nr_elems / num_possible_cpus();
		unsigned int cpu;
		for_each_possible_cpu(cpu) {
			struct bpf_lru_list *l = per_cpu_ptr(lru->percpu_lru, cpu);
			for (u32 i = 0; i < per_cpu; i++, p += elem_size) {
				struct bpf_lru_node *node = (struct bpf_lru_node *)p;
				node->type = BPF_LRU_LIST_T_FREE;
				node->cpu = (u16)cpu;
				node->ref = 0;
				list_add(&node->list, &l->lists[BPF_LRU_LIST_T_FREE]);
			}
		}
		return;
	}
	struct bpf_lru_list *l = &lru->common_lru.lru_list;
	for (u32 i = 0; i < nr_elems; i++, p += elem_size) {
		struct bpf_lru_node *node = (struct bpf_lru_node *)p;
		node->type = BPF_LRU_LIST_T_FREE;
		node->ref = 0;
		list_add(&node->list, &l->lists[BPF_LRU_LIST_T_FREE]);
	}
	lru->target_free = clamp((nr_elems / num_possible_cpus()) / 2, 1u, LOCAL_FREE_TARGET);
}

void bpf_lru_destroy(struct bpf_lru *lru)
{
	if (lru->percpu)
		free_percpu(lru->percpu_lru);
	else
		free_percpu(lru->common_lru.local_list);
}

struct bpf_lru_node *bpf_lru_pop_free(struct bpf_lru *lru, u32 hash)
{
	return lru->percpu ? percpu_pop_free(lru, hash) : common_pop_free(lru, hash);
}

void bpf_lru_push_free(struct bpf_lru *lru, struct bpf_lru_node *node)
{
	unsigned long flags;

	if (lru->percpu) {
		struct bpf_lru_list *l = per_cpu_ptr(lru->percpu_lru, node->cpu);
		raw_spin_lock_irqsave(&l->lock, flags);
		list_move_to_free(l, node, &l->lists[BPF_LRU_LIST_T_FREE], BPF_LRU_LIST_T_FREE);
		raw_spin_unlock_irqrestore(&l->lock, flags);
		return;
	}
	if (WARN_ON_ONCE(node->type == BPF_LRU_LIST_T_FREE ||
			 node->type == BPF_LRU_LOCAL_LIST_T_FREE))
		return;
	if (node->type == BPF_LRU_LOCAL_LIST_T_PENDING) {
		struct bpf_lru_locallist *loc = per_cpu_ptr(lru->common_lru.local_list, node->cpu);
		raw_spin_lock_irqsave(&loc->lock, flags);
		if (node->type == BPF_LRU_LOCAL_LIST_T_PENDING) {
			node->type = BPF_LRU_LOCAL_LIST_T_FREE;
			node->ref = 0;
			list_move(&node->list, local_free(loc));
			raw_spin_unlock_irqrestore(&loc->lock, flags);
			return;
		}
		raw_spin_unlock_irqrestore(&loc->lock, flags);
	}
	struct bpf_lru_list *l = &lru->common_lru.lru_list;
	raw_spin_lock_irqsave(&l->lock, flags);
	list_move_to_free(l, node, &l->lists[BPF_LRU_LIST_T_FREE], BPF_LRU_LIST_T_FREE);
	raw_spin_unlock_irqrestore(&l->lock, flags);
}

} /* extern "C" */
