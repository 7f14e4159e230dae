// Lists of unused cached objects for reclaim (see <kavro/list_lru.h>).

#include <kavro/list_lru.h>
#include <kavro/compiler.h>
#include <kavro/bug.h>

extern "C" void list_lru_init(struct list_lru *lru)
{
	INIT_LIST_HEAD(&lru->one.list);
	lru->one.nr_items = 0;
	spin_lock_init(&lru->one.lock);
}

extern "C" void list_lru_destroy(struct list_lru *lru)
{
	// Whoever owned the items had to take them all back first.
	WARN_ON_ONCE(lru->one.nr_items);
}

extern "C" bool list_lru_add_obj(struct list_lru *lru, struct list_head *item)
{
	struct list_lru_one *l = &lru->one;
	spin_lock(&l->lock);
	bool added = list_empty(item);
	if (added) {
		list_add_tail(item, &l->list);
		l->nr_items++;
	}
	spin_unlock(&l->lock);
	return added;
}

extern "C" bool list_lru_del_obj(struct list_lru *lru, struct list_head *item)
{
	struct list_lru_one *l = &lru->one;
	spin_lock(&l->lock);
	bool removed = !list_empty(item);
	if (removed) {
		list_del_init(item);
		l->nr_items--;
	}
	spin_unlock(&l->lock);
	return removed;
}

extern "C" long list_lru_count(struct list_lru *lru) { return READ_ONCE(lru->one.nr_items); }

extern "C" long list_lru_count_one(struct list_lru *lru, int, struct mem_cgroup *)
{
	return list_lru_count(lru);
}

extern "C" void list_lru_isolate(struct list_lru_one *list, struct list_head *item)
{
	list_del_init(item);
	list->nr_items--;
}

extern "C" void list_lru_isolate_move(struct list_lru_one *list, struct list_head *item,
				      struct list_head *head)
{
	list_move(item, head);
	list->nr_items--;
}

extern "C" unsigned long list_lru_walk_one(struct list_lru *lru, int, struct mem_cgroup *,
					   list_lru_walk_cb isolate, void *cb_arg,
					   unsigned long *nr_to_walk)
{
	struct list_lru_one *l = &lru->one;
	unsigned long isolated = 0;
	spin_lock(&l->lock);
restart:
	for (struct list_head *item = l->list.next, *next; item != &l->list; item = next) {
		next = item->next;
		if (!*nr_to_walk)
			break;
		--*nr_to_walk;
		switch (isolate(item, l, cb_arg)) {
		case LRU_REMOVED:
			isolated++;
			break;
		case LRU_REMOVED_RETRY:
			isolated++;
			goto restart;
		case LRU_ROTATE:
			list_move_tail(item, &l->list);
			break;
		case LRU_SKIP:
			break;
		case LRU_RETRY:
			goto restart;
		case LRU_STOP:
			goto out;
		}
	}
out:
	spin_unlock(&l->lock);
	return isolated;
}

extern "C" unsigned long list_lru_walk_node(struct list_lru *lru, int nid, list_lru_walk_cb isolate,
					    void *cb_arg, unsigned long *nr_to_walk)
{
	return list_lru_walk_one(lru, nid, nullptr, isolate, cb_arg, nr_to_walk);
}

extern "C" unsigned long list_lru_walk(struct list_lru *lru, list_lru_walk_cb isolate, void *cb_arg,
				       unsigned long nr_to_walk)
{
	return list_lru_walk_one(lru, 0, nullptr, isolate, cb_arg, &nr_to_walk);
}
