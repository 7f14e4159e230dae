/*
 * Lock-less lists: a singly linked stack that any context (NMI included)
 * pushes onto with one compare-exchange and that a consumer empties with
 * one exchange; and a FIFO (lwq) built on it whose consumers serialise on
 * a spinlock that producers never take.
 */
#pragma once

#include <kavro/atomic.h>
#include <kavro/compiler.h>
#include <kavro/spinlock.h>

struct llist_head {
	struct llist_node *first;
};

#include <kavro/llist_types.h>

#define LLIST_HEAD_INIT(name) {nullptr}
#define LLIST_HEAD(name) struct llist_head name = LLIST_HEAD_INIT(name)

static inline void init_llist_head(struct llist_head *list)
{
	list->first = nullptr;
}

static inline void init_llist_node(struct llist_node *node)
{
	node->next = node;
}

static inline bool llist_on_list(const struct llist_node *node)
{
	return node->next != node;
}

#define llist_entry(ptr, type, member) container_of(ptr, type, member)
#define llist_entry_safe(ptr, type, member)                                    \
	({                                                                     \
		struct llist_node *__p = (ptr);                                \
		__p ? llist_entry(__p, type, member) : nullptr;                \
	})

#define llist_for_each(pos, node) for ((pos) = (node); pos; (pos) = (pos)->next)
#define llist_for_each_safe(pos, n, node)                                      \
	for ((pos) = (node); (pos) && ((n) = (pos)->next, true); (pos) = (n))
#define llist_for_each_entry(pos, node, member)                                \
	for ((pos) = llist_entry_safe((node), __typeof__(*(pos)), member); pos; \
	     (pos) = llist_entry_safe((pos)->member.next, __typeof__(*(pos)), member))
#define llist_for_each_entry_safe(pos, n, node, member)                        \
	for (pos = llist_entry_safe((node), __typeof__(*pos), member);         \
	     pos && (n = llist_entry_safe(pos->member.next, __typeof__(*n), member), true); \
	     pos = n)

static inline bool llist_empty(const struct llist_head *head)
{
	return READ_ONCE(head->first) == nullptr;
}

static inline struct llist_node *llist_next(struct llist_node *node)
{
	return READ_ONCE(node->next);
}

extern "C" {
bool llist_add_batch(struct llist_node *new_first, struct llist_node *new_last,
		     struct llist_head *head);
struct llist_node *llist_del_first(struct llist_head *head);
bool llist_del_first_this(struct llist_head *head, struct llist_node *this_);
struct llist_node *llist_reverse_order(struct llist_node *head);
}

static inline bool __llist_add_batch(struct llist_node *new_first, struct llist_node *new_last,
				     struct llist_head *head)
{
	new_last->next = head->first;
	head->first = new_first;
	return new_last->next == nullptr;
}

static inline bool llist_add(struct llist_node *new_, struct llist_head *head)
{
	return llist_add_batch(new_, new_, head);
}

static inline bool __llist_add(struct llist_node *new_, struct llist_head *head)
{
	return __llist_add_batch(new_, new_, head);
}

static inline struct llist_node *llist_del_all(struct llist_head *head)
{
	return __atomic_exchange_n(&head->first, nullptr, __ATOMIC_SEQ_CST);
}

static inline struct llist_node *__llist_del_all(struct llist_head *head)
{
	struct llist_node *first = head->first;
	head->first = nullptr;
	return first;
}

/* A FIFO: producers push lock-lessly, consumers pop in arrival order. */
struct lwq_node {
	struct llist_node node;
};

struct lwq {
	spinlock_t lock;
	struct llist_node *ready;
	struct llist_head new_;
};

static inline void lwq_init(struct lwq *q)
{
	spin_lock_init(&q->lock);
	q->ready = nullptr;
	init_llist_head(&q->new_);
}

/* May be stale, but never reports empty while nodes are queued. */
static inline bool lwq_empty(struct lwq *q)
{
	return smp_load_acquire(&q->ready) == nullptr && llist_empty(&q->new_);
}

/* Returns true when the queue was empty before. */
static inline bool lwq_enqueue(struct lwq_node *n, struct lwq *q)
{
	return llist_add(&n->node, &q->new_) && smp_load_acquire(&q->ready) == nullptr;
}

extern "C" {
struct llist_node *__lwq_dequeue(struct lwq *q);
struct llist_node *lwq_dequeue_all(struct lwq *q);
}

#define lwq_dequeue(q, type, member)                                           \
	({                                                                     \
		struct llist_node *_n = __lwq_dequeue(q);                      \
		_n ? container_of(_n, type, member.node) : nullptr;            \
	})
