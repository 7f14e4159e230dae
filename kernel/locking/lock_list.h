/*
 * The few doubly linked list steps the lock wait lists need. Kept private
 * so the locks do not depend on the order in which the shared containers
 * arrive.
 */
#pragma once

#include <kavro/compiler.h>
#include <kavro/types.h>

static inline void lk_list_init(struct list_head *h)
{
	WRITE_ONCE(h->next, h);
	h->prev = h;
}

static inline bool lk_list_empty(const struct list_head *h)
{
	return READ_ONCE(h->next) == h;
}

static inline void lk_list_insert(struct list_head *n, struct list_head *prev, struct list_head *next)
{
	next->prev = n;
	n->next = next;
	n->prev = prev;
	WRITE_ONCE(prev->next, n);
}

static inline void lk_list_add_tail(struct list_head *n, struct list_head *h)
{
	lk_list_insert(n, h->prev, h);
}

static inline void lk_list_add(struct list_head *n, struct list_head *h)
{
	lk_list_insert(n, h, h->next);
}

static inline void lk_list_del(struct list_head *n)
{
	n->next->prev = n->prev;
	WRITE_ONCE(n->prev->next, n->next);
	n->next = n->prev = n;
}

static inline bool lk_list_is_first(const struct list_head *n, const struct list_head *h)
{
	return h->next == n;
}

#define lk_entry(ptr, type, member) container_of(ptr, type, member)
#define lk_first_entry(h, type, member) container_of((h)->next, type, member)
#define lk_last_entry(h, type, member) container_of((h)->prev, type, member)
