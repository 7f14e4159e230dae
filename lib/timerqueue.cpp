// Timer queues: a leftmost-cached red-black tree ordered by expiry; equal
// expiries leave in the order they were added.
#include <kavro/bug.h>
#include <kavro/timerqueue.h>

extern "C" {

bool timerqueue_add(struct timerqueue_head *head, struct timerqueue_node *node)
{
	WARN_ON_ONCE(!RB_EMPTY_NODE(&node->node));
	return rb_add_cached(&node->node, &head->rb_root, [](struct rb_node *a, const struct rb_node *b) {
		return rb_entry(a, struct timerqueue_node, node)->expires <
		       rb_entry(b, struct timerqueue_node, node)->expires;
	});
}

bool timerqueue_del(struct timerqueue_head *head, struct timerqueue_node *node)
{
	WARN_ON_ONCE(RB_EMPTY_NODE(&node->node));
	rb_erase_cached(&node->node, &head->rb_root);
	RB_CLEAR_NODE(&node->node);
	return !RB_EMPTY_ROOT(&head->rb_root.rb_root);
}

struct timerqueue_node *timerqueue_iterate_next(struct timerqueue_node *node)
{
	struct rb_node *next;

	if (!node)
		return nullptr;
	next = rb_next(&node->node);
	if (!next)
		return nullptr;
	return container_of(next, struct timerqueue_node, node);
}

} // extern "C"
