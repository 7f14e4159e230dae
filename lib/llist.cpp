// Lock-less list operations and the light-weight queue built on them.
#include <kavro/llist.h>

extern "C" {

bool llist_add_batch(struct llist_node *new_first, struct llist_node *new_last,
		     struct llist_head *head)
{
	struct llist_node *first = READ_ONCE(head->first);

	do {
		new_last->next = first;
	} while (!try_cmpxchg(&head->first, &first, new_first));

	return !first;
}

// Safe against concurrent adders and llist_del_all, but callers must
// serialise it against each other: a node taken by another consumer could
// be freed and its next read afterwards.
struct llist_node *llist_del_first(struct llist_head *head)
{
	struct llist_node *entry, *next;

	entry = smp_load_acquire(&head->first);
	do {
		if (!entry)
			return nullptr;
		next = READ_ONCE(entry->next);
	} while (!try_cmpxchg(&head->first, &entry, next));

	return entry;
}

bool llist_del_first_this(struct llist_head *head, struct llist_node *this_)
{
	struct llist_node *entry, *next;

	entry = smp_load_acquire(&head->first);
	do {
		if (entry != this_)
			return false;
		next = READ_ONCE(entry->next);
	} while (!try_cmpxchg(&head->first, &entry, next));

	return true;
}

struct llist_node *llist_reverse_order(struct llist_node *head)
{
	struct llist_node *new_head = nullptr;

	while (head) {
		struct llist_node *tmp = head;
		head = head->next;
		tmp->next = new_head;
		new_head = tmp;
	}
	return new_head;
}

struct llist_node *__lwq_dequeue(struct lwq *q)
{
	struct llist_node *this_;

	if (lwq_empty(q))
		return nullptr;
	spin_lock(&q->lock);
	this_ = q->ready;
	if (!this_ && !llist_empty(&q->new_)) {
		// The mark keeps the unlocked emptiness test from reporting an
		// empty queue while new is being moved over.
		smp_store_release(&q->ready, (struct llist_node *)1);
		this_ = llist_reverse_order(llist_del_all(&q->new_));
		if (!this_)
			q->ready = nullptr;
	}
	if (this_)
		q->ready = llist_next(this_);
	spin_unlock(&q->lock);
	return this_;
}

struct llist_node *lwq_dequeue_all(struct lwq *q)
{
	struct llist_node *r, *t, **ep;

	if (lwq_empty(q))
		return nullptr;

	spin_lock(&q->lock);
	r = q->ready;
	q->ready = nullptr;
	t = llist_del_all(&q->new_);
	spin_unlock(&q->lock);
	ep = &r;
	while (*ep)
		ep = &(*ep)->next;
	*ep = llist_reverse_order(t);
	return r;
}

} // extern "C"
