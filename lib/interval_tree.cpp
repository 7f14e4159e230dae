// Interval tree: a red-black tree ordered by start whose nodes also keep
// the largest last of their subtree, which prunes overlap searches.
#include <kavro/interval_tree.h>
#include <kavro/kernel.h>
#include <kavro/rbtree_augmented.h>

namespace {

inline struct interval_tree_node *itn(struct rb_node *rb)
{
	return rb_entry(rb, struct interval_tree_node, rb);
}

unsigned long compute_subtree_last(struct interval_tree_node *node)
{
	unsigned long max = node->last;
	if (node->rb.rb_left)
		max = kmax(max, itn(node->rb.rb_left)->__subtree_last);
	if (node->rb.rb_right)
		max = kmax(max, itn(node->rb.rb_right)->__subtree_last);
	return max;
}

void augment_propagate(struct rb_node *rb, struct rb_node *stop)
{
	while (rb != stop) {
		struct interval_tree_node *node = itn(rb);
		unsigned long augmented = compute_subtree_last(node);
		if (node->__subtree_last == augmented)
			break;
		node->__subtree_last = augmented;
		rb = rb_parent(&node->rb);
	}
}

void augment_copy(struct rb_node *rb_old, struct rb_node *rb_new)
{
	itn(rb_new)->__subtree_last = itn(rb_old)->__subtree_last;
}

void augment_rotate(struct rb_node *rb_old, struct rb_node *rb_new)
{
	struct interval_tree_node *old = itn(rb_old), *new_ = itn(rb_new);
	new_->__subtree_last = old->__subtree_last;
	old->__subtree_last = compute_subtree_last(old);
}

const struct rb_augment_callbacks augment = {augment_propagate, augment_copy, augment_rotate};

// The leftmost node of the subtree that overlaps [start, last].
struct interval_tree_node *subtree_search(struct interval_tree_node *node, unsigned long start,
					  unsigned long last)
{
	for (;;) {
		if (node->rb.rb_left) {
			struct interval_tree_node *left = itn(node->rb.rb_left);
			if (start <= left->__subtree_last) {
				node = left;
				continue;
			}
		}
		if (node->start <= last) {
			if (start <= node->last)
				return node;
			if (node->rb.rb_right) {
				node = itn(node->rb.rb_right);
				if (start <= node->__subtree_last)
					continue;
			}
		}
		return nullptr;
	}
}

} // namespace

extern "C" {

void interval_tree_insert(struct interval_tree_node *node, struct rb_root_cached *root)
{
	struct rb_node **link = &root->rb_root.rb_node, *rb_parent_node = nullptr;
	unsigned long start = node->start, last = node->last;
	bool leftmost = true;

	while (*link) {
		rb_parent_node = *link;
		struct interval_tree_node *parent = itn(rb_parent_node);
		if (parent->__subtree_last < last)
			parent->__subtree_last = last;
		if (start < parent->start) {
			link = &parent->rb.rb_left;
		} else {
			link = &parent->rb.rb_right;
			leftmost = false;
		}
	}
	node->__subtree_last = last;
	rb_link_node(&node->rb, rb_parent_node, link);
	rb_insert_augmented_cached(&node->rb, root, leftmost, &augment);
}

void interval_tree_remove(struct interval_tree_node *node, struct rb_root_cached *root)
{
	rb_erase_augmented_cached(&node->rb, root, &augment);
}

struct interval_tree_node *interval_tree_iter_first(struct rb_root_cached *root,
						    unsigned long start, unsigned long last)
{
	struct interval_tree_node *node, *leftmost;

	if (!root->rb_root.rb_node)
		return nullptr;
	node = itn(root->rb_root.rb_node);
	if (node->__subtree_last < start)
		return nullptr;
	leftmost = itn(root->rb_leftmost);
	if (leftmost->start > last)
		return nullptr;
	return subtree_search(node, start, last);
}

struct interval_tree_node *interval_tree_iter_next(struct interval_tree_node *node,
						   unsigned long start, unsigned long last)
{
	struct rb_node *rb = node->rb.rb_right, *prev;

	for (;;) {
		if (rb) {
			struct interval_tree_node *right = itn(rb);
			if (start <= right->__subtree_last)
				return subtree_search(right, start, last);
		}
		do {
			rb = rb_parent(&node->rb);
			if (!rb)
				return nullptr;
			prev = &node->rb;
			node = itn(rb);
			rb = node->rb.rb_right;
		} while (prev == rb);

		if (last < node->start)
			return nullptr;
		if (start <= node->last)
			return node;
	}
}

} // extern "C"
