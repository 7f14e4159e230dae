/*
 * Lists of unused cached objects, oldest first, that reclaim walks with a
 * budget. One list per cache here: the machine's memory is one node and
 * there are no memory control groups, so the node and group arguments of
 * the walks are accepted and ignored.
 */
#pragma once

#include <kavro/list.h>
#include <kavro/spinlock.h>

/* What an isolate callback did with the item it was given. */
enum lru_status {
	LRU_REMOVED,       /* taken off the list (the count follows) */
	LRU_REMOVED_RETRY, /* taken off, and the list lock was dropped: restart */
	LRU_ROTATE,        /* used again: moved to the tail, a second chance */
	LRU_SKIP,          /* left where it is */
	LRU_RETRY,         /* the callback dropped the list lock: restart the walk */
	LRU_STOP,          /* stop the walk here */
};

struct list_lru_one {
	struct list_head list;
	long nr_items;
	spinlock_t lock;
};

struct list_lru {
	struct list_lru_one one;
};

struct mem_cgroup;

/* Called with the list's lock held; may drop it only when answering
 * LRU_RETRY or LRU_REMOVED_RETRY. */
typedef enum lru_status (*list_lru_walk_cb)(struct list_head *item, struct list_lru_one *list,
					    void *cb_arg);

extern "C" {
void list_lru_init(struct list_lru *lru);
void list_lru_destroy(struct list_lru *lru);
/* True when item was added (it was on no list) / removed (it was on this one). */
bool list_lru_add_obj(struct list_lru *lru, struct list_head *item);
bool list_lru_del_obj(struct list_lru *lru, struct list_head *item);
long list_lru_count(struct list_lru *lru);
long list_lru_count_one(struct list_lru *lru, int nid, struct mem_cgroup *memcg);
/* Walks from the oldest item, at most *nr_to_walk of them (decremented per
 * item visited); the number removed. */
unsigned long list_lru_walk_one(struct list_lru *lru, int nid, struct mem_cgroup *memcg,
				list_lru_walk_cb isolate, void *cb_arg, unsigned long *nr_to_walk);
unsigned long list_lru_walk_node(struct list_lru *lru, int nid, list_lru_walk_cb isolate,
				 void *cb_arg, unsigned long *nr_to_walk);
unsigned long list_lru_walk(struct list_lru *lru, list_lru_walk_cb isolate, void *cb_arg,
			    unsigned long nr_to_walk);
/* Inside a callback: unlink item (and put it on head). */
void list_lru_isolate(struct list_lru_one *list, struct list_head *item);
void list_lru_isolate_move(struct list_lru_one *list, struct list_head *item,
			   struct list_head *head);
}
