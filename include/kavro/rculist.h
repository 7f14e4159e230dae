/*
 * List changes that lock-less readers under rcu_read_lock may walk
 * concurrently: a reader sees the list before or after a change, never a
 * half-linked entry. Writers serialise among themselves.
 */
#pragma once

#include <kavro/compiler.h>
#include <kavro/list.h>

static inline void list_add_tail_rcu(struct list_head *new_, struct list_head *head)
{
	struct list_head *prev = head->prev;

	new_->next = head;
	new_->prev = prev;
	// Publishes the entry's links before the entry itself.
	__atomic_store_n(&prev->next, new_, __ATOMIC_RELEASE);
	head->prev = new_;
}

static inline void list_add_rcu(struct list_head *new_, struct list_head *head)
{
	struct list_head *next = head->next;

	new_->next = next;
	new_->prev = head;
	__atomic_store_n(&head->next, new_, __ATOMIC_RELEASE);
	next->prev = new_;
}

// The entry keeps its forward link, so a reader standing on it goes on;
// it may be freed only after a grace period.
static inline void list_del_rcu(struct list_head *entry)
{
	struct list_head *prev = entry->prev, *next = entry->next;

	next->prev = prev;
	WRITE_ONCE(prev->next, next);
	entry->prev = nullptr;
}

static inline void hlist_add_head_rcu(struct hlist_node *n, struct hlist_head *h)
{
	struct hlist_node *first = h->first;
	n->next = first;
	n->pprev = &h->first;
	__atomic_store_n(&h->first, n, __ATOMIC_RELEASE);
	if (first)
		first->pprev = &n->next;
}

static inline void hlist_del_rcu(struct hlist_node *n)
{
	struct hlist_node *next = n->next;
	struct hlist_node **pprev = n->pprev;
	WRITE_ONCE(*pprev, next);
	if (next)
		next->pprev = pprev;
	n->pprev = nullptr;
}

#define list_entry_rcu(ptr, type, member) \
	container_of(__atomic_load_n(&(ptr), __ATOMIC_ACQUIRE), type, member)
#define list_for_each_entry_rcu(pos, head, member, ...)                         \
	for (pos = list_entry_rcu((head)->next, __typeof__(*pos), member);     \
	     &pos->member != (head);                                           \
	     pos = list_entry_rcu(pos->member.next, __typeof__(*pos), member))
#define hlist_for_each_entry_rcu(pos, head, member, ...)                        \
	for (pos = hlist_entry_safe(__atomic_load_n(&(head)->first, __ATOMIC_ACQUIRE), \
				    __typeof__(*(pos)), member);               \
	     pos;                                                              \
	     pos = hlist_entry_safe(__atomic_load_n(&(pos)->member.next, __ATOMIC_ACQUIRE), \
				    __typeof__(*(pos)), member))
