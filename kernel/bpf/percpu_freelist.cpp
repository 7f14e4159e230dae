/*
 * Per-CPU free lists: one LIFO stack per possible CPU, each under its own
 * raw spin lock, and a shared extra stack. A CPU pushes onto its own stack
 * and pops from any, starting with its own. In NMI context every lock is
 * only try-locked, so an NMI never spins on a lock the code it interrupted
 * holds.
 */
#include "percpu_freelist.h"

#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/hardirq.h>
#include <kavro/irqflags.h>
#include <kavro/percpu.h>
#include <kavro/smp.h>

namespace {

void push_locked(struct pcpu_freelist_head *head, struct pcpu_freelist_node *node)
{
	node->next = head->first;
	WRITE_ONCE(head->first, node);
}

struct pcpu_freelist_node *pop_locked(struct pcpu_freelist_head *head)
{
	struct pcpu_freelist_node *node = head->first;
	if (node)
		WRITE_ONCE(head->first, node->next);
	return node;
}

/* The possible CPU after cpu, wrapping past the last. */
int next_cpu_wrap(int cpu)
{
	unsigned int n = cpumask_next(cpu, cpu_possible_mask);
	return n >= nr_cpu_ids ? (int)cpumask_first(cpu_possible_mask) : (int)n;
}

struct pcpu_freelist_node *try_pop(struct pcpu_freelist_head *head, bool nmi)
{
	/* An unlocked read is only a hint; the decision is taken under the lock. */
	if (!READ_ONCE(head->first))
		return nullptr;
	if (nmi) {
		if (!raw_spin_trylock(&head->lock))
			return nullptr;
	} else {
		raw_spin_lock(&head->lock);
	}
	struct pcpu_freelist_node *node = pop_locked(head);
	raw_spin_unlock(&head->lock);
	return node;
}

struct pcpu_freelist_node *pop(struct pcpu_freelist *s, bool nmi)
{
	int start = raw_smp_processor_id(), cpu = start;

	do {
		struct pcpu_freelist_node *node = try_pop(per_cpu_ptr(s->freelist, cpu), nmi);
		if (node)
			return node;
		cpu = next_cpu_wrap(cpu);
	} while (cpu != start);
	return try_pop(&s->extralist, nmi);
}

void nmi_push(struct pcpu_freelist *s, struct pcpu_freelist_node *node)
{
	for (;;) {
		int start = raw_smp_processor_id(), cpu = start;
		do {
			struct pcpu_freelist_head *head = per_cpu_ptr(s->freelist, cpu);
			if (raw_spin_trylock(&head->lock)) {
				push_locked(head, node);
				raw_spin_unlock(&head->lock);
				return;
			}
			cpu = next_cpu_wrap(cpu);
		} while (cpu != start);
		if (raw_spin_trylock(&s->extralist.lock)) {
			push_locked(&s->extralist, node);
			raw_spin_unlock(&s->extralist.lock);
			return;
		}
	}
}

} // namespace

extern "C" {

int pcpu_freelist_init(struct pcpu_freelist *s)
{
	unsigned int cpu;

	s->freelist = alloc_percpu(struct pcpu_freelist_head);
	if (!s->freelist)
		return -ENOMEM;
	for_each_possible_cpu(cpu) {
		struct pcpu_freelist_head *head = per_cpu_ptr(s->freelist, cpu);
		raw_spin_lock_init(&head->lock);
		head->first = nullptr;
	}
	raw_spin_lock_init(&s->extralist.lock);
	s->extralist.first = nullptr;
	return 0;
}

void pcpu_freelist_destroy(struct pcpu_freelist *s)
{
	free_percpu(s->freelist);
	s->freelist = nullptr;
}

void pcpu_freelist_populate(struct pcpu_freelist *s, void *buf, u32 elem_size, u32 nr_elems)
{
	unsigned int ncpus = num_possible_cpus();
	u32 per_cpu = nr_elems / ncpus, extra = nr_elems % ncpus;
	char *p = (char *)buf;
	unsigned int i = 0;
	unsigned int cpu;

	/* Not yet visible to anyone: no locks. */
	for_each_possible_cpu(cpu) {
		struct pcpu_freelist_head *head = per_cpu_ptr(s->freelist, cpu);
		u32 n = per_cpu + (i++ < extra ? 1 : 0);
		for (u32 j = 0; j < n; j++, p += elem_size)
			push_locked(head, (struct pcpu_freelist_node *)p);
	}
}

void __pcpu_freelist_push(struct pcpu_freelist *s, struct pcpu_freelist_node *node)
{
	if (in_nmi()) {
		nmi_push(s, node);
		return;
	}
	struct pcpu_freelist_head *head = this_cpu_ptr(s->freelist);
	raw_spin_lock(&head->lock);
	push_locked(head, node);
	raw_spin_unlock(&head->lock);
}

void pcpu_freelist_push(struct pcpu_freelist *s, struct pcpu_freelist_node *node)
{
	unsigned long flags;

	local_irq_save(flags);
	__pcpu_freelist_push(s, node);
	local_irq_restore(flags);
}

struct pcpu_freelist_node *__pcpu_freelist_pop(struct pcpu_freelist *s)
{
	return pop(s, in_nmi());
}

struct pcpu_freelist_node *pcpu_freelist_pop(struct pcpu_freelist *s)
{
	unsigned long flags;

	local_irq_save(flags);
	struct pcpu_freelist_node *node = __pcpu_freelist_pop(s);
	local_irq_restore(flags);
	return node;
}

} /* extern "C" */
