/*
 * The two interval trees of the reverse map: the areas that map a file
 * (rooted in the mapping's i_mmap) and the chains that link areas to an
 * anon_vma (rooted in the anon_vma). Both are red-black trees ordered by
 * the first page offset of an area, equal offsets to the right, each node
 * also keeping the largest last page offset of its subtree so that an
 * overlap search can skip subtrees that end before the range it wants.
 *
 * One template serves both: the traits say where the tree node, the
 * subtree summary and the interval live in each node type.
 */
#include <kavro/kernel.h>
#include <kavro/rbtree_augmented.h>
#include <kavro/rmap.h>

namespace {

struct VmaTraits {
	using Node = struct vm_area_struct;
	static Node *of(struct rb_node *rb)
	{
		return rb_entry(rb, struct vm_area_struct, shared.rb);
	}
	static struct rb_node *rb(Node *n)
	{
		return &n->shared.rb;
	}
	static unsigned long &subtree_last(Node *n)
	{
		return n->shared.rb_subtree_last;
	}
	static unsigned long start(const Node *n)
	{
		return vma_start_pgoff(n);
	}
	static unsigned long last(const Node *n)
	{
		return vma_last_pgoff(n);
	}
};

struct AvcTraits {
	using Node = struct anon_vma_chain;
	static Node *of(struct rb_node *rb)
	{
		return rb_entry(rb, struct anon_vma_chain, rb);
	}
	static struct rb_node *rb(Node *n)
	{
		return &n->rb;
	}
	static unsigned long &subtree_last(Node *n)
	{
		return n->rb_subtree_last;
	}
	static unsigned long start(const Node *n)
	{
		return vma_start_pgoff(n->vma);
	}
	static unsigned long last(const Node *n)
	{
		return vma_last_pgoff(n->vma);
	}
};

template <class Tr> struct Itree {
	using Node = typename Tr::Node;

	static Node *child(Node *n, bool right)
	{
		struct rb_node *c = right ? Tr::rb(n)->rb_right : Tr::rb(n)->rb_left;
		return c ? Tr::of(c) : nullptr;
	}

	// The largest last offset among the node and its children's subtrees.
	static unsigned long compute_max(Node *n)
	{
		unsigned long max = Tr::last(n);
		Node *l = child(n, false), *r = child(n, true);
		if (l && Tr::subtree_last(l) > max)
			max = Tr::subtree_last(l);
		if (r && Tr::subtree_last(r) > max)
			max = Tr::subtree_last(r);
		return max;
	}

	static void propagate(struct rb_node *rb, struct rb_node *stop)
	{
		while (rb != stop) {
			Node *n = Tr::of(rb);
			unsigned long max = compute_max(n);
			if (Tr::subtree_last(n) == max)
				break;
			Tr::subtree_last(n) = max;
			rb = rb_parent(rb);
		}
	}

	static void copy(struct rb_node *old, struct rb_node *new_)
	{
		Tr::subtree_last(Tr::of(new_)) = Tr::subtree_last(Tr::of(old));
	}

	static void rotate(struct rb_node *old, struct rb_node *new_)
	{
		Node *o = Tr::of(old), *n = Tr::of(new_);
		Tr::subtree_last(n) = Tr::subtree_last(o);
		Tr::subtree_last(o) = compute_max(o);
	}

	static constexpr struct rb_augment_callbacks callbacks = {propagate, copy, rotate};

	static void insert(Node *node, struct rb_root_cached *root)
	{
		struct rb_node **link = &root->rb_root.rb_node, *parent = nullptr;
		unsigned long start = Tr::start(node), last = Tr::last(node);
		bool leftmost = true;

		while (*link) {
			parent = *link;
			Node *p = Tr::of(parent);
			if (Tr::subtree_last(p) < last)
				Tr::subtree_last(p) = last;
			if (start < Tr::start(p)) {
				link = &parent->rb_left;
			} else {
				link = &parent->rb_right;
				leftmost = false;
			}
		}
		Tr::subtree_last(node) = last;
		rb_link_node(Tr::rb(node), parent, link);
		rb_insert_augmented_cached(Tr::rb(node), root, leftmost, &callbacks);
	}

	// Places node right after prev in tree order; both have the same interval.
	static void insert_after(Node *node, Node *prev, struct rb_root_cached *root)
	{
		struct rb_node **link, *parent;
		unsigned long last = Tr::last(node);

		if (!Tr::rb(prev)->rb_right) {
			parent = Tr::rb(prev);
			link = &parent->rb_right;
		} else {
			parent = Tr::rb(prev)->rb_right;
			Node *p = Tr::of(parent);
			if (Tr::subtree_last(p) < last)
				Tr::subtree_last(p) = last;
			while (parent->rb_left) {
				parent = parent->rb_left;
				p = Tr::of(parent);
				if (Tr::subtree_last(p) < last)
					Tr::subtree_last(p) = last;
			}
			link = &parent->rb_left;
		}
		Tr::subtree_last(node) = last;
		rb_link_node(Tr::rb(node), parent, link);
		rb_insert_augmented(Tr::rb(node), &root->rb_root, &callbacks);
	}

	static void remove(Node *node, struct rb_root_cached *root)
	{
		rb_erase_augmented_cached(Tr::rb(node), root, &callbacks);
	}

	// The leftmost node of node's subtree that overlaps [start, last].
	static Node *subtree_search(Node *node, unsigned long start, unsigned long last)
	{
		for (;;) {
			Node *left = child(node, false);
			if (left && Tr::subtree_last(left) >= start) {
				node = left;
				continue;
			}
			if (Tr::start(node) > last)
				return nullptr;
			if (Tr::last(node) >= start)
				return node;
			Node *right = child(node, true);
			if (right && Tr::subtree_last(right) >= start) {
				node = right;
				continue;
			}
			return nullptr;
		}
	}

	static Node *iter_first(struct rb_root_cached *root, unsigned long start, unsigned long last)
	{
		if (!root->rb_root.rb_node)
			return nullptr;
		Node *top = Tr::of(root->rb_root.rb_node);
		if (Tr::subtree_last(top) < start)
			return nullptr;
		if (Tr::start(Tr::of(root->rb_leftmost)) > last)
			return nullptr;
		return subtree_search(top, start, last);
	}

	static Node *iter_next(Node *node, unsigned long start, unsigned long last)
	{
		for (;;) {
			Node *right = child(node, true);
			if (right && Tr::subtree_last(right) >= start)
				return subtree_search(right, start, last);
			// Climb until we come up from a left child: that ancestor is next in order.
			struct rb_node *rb = Tr::rb(node), *up;
			for (;;) {
				up = rb_parent(rb);
				if (!up)
					return nullptr;
				if (up->rb_left == rb)
					break;
				rb = up;
			}
			node = Tr::of(up);
			if (Tr::start(node) > last)
				return nullptr;
			if (Tr::last(node) >= start)
				return node;
		}
	}
};

using VmaTree = Itree<VmaTraits>;
using AvcTree = Itree<AvcTraits>;

} // namespace

extern "C" {

void vma_interval_tree_insert(struct vm_area_struct *node, struct rb_root_cached *root)
{
	VmaTree::insert(node, root);
}

void vma_interval_tree_insert_after(struct vm_area_struct *node, struct vm_area_struct *prev,
				    struct rb_root_cached *root)
{
	VmaTree::insert_after(node, prev, root);
}

void vma_interval_tree_remove(struct vm_area_struct *node, struct rb_root_cached *root)
{
	VmaTree::remove(node, root);
}

struct vm_area_struct *vma_interval_tree_subtree_search(struct vm_area_struct *node,
							unsigned long start, unsigned long last)
{
	return VmaTree::subtree_search(node, start, last);
}

struct vm_area_struct *vma_interval_tree_iter_first(struct rb_root_cached *root,
						    unsigned long start, unsigned long last)
{
	return VmaTree::iter_first(root, start, last);
}

struct vm_area_struct *vma_interval_tree_iter_next(struct vm_area_struct *node,
						   unsigned long start, unsigned long last)
{
	return VmaTree::iter_next(node, start, last);
}

void vma_interval_tree_augment_rotate(struct rb_node *old, struct rb_node *new_)
{
	VmaTree::rotate(old, new_);
}

void anon_vma_interval_tree_insert(struct anon_vma_chain *node, struct rb_root_cached *root)
{
	AvcTree::insert(node, root);
}

void anon_vma_interval_tree_remove(struct anon_vma_chain *node, struct rb_root_cached *root)
{
	AvcTree::remove(node, root);
}

struct anon_vma_chain *__anon_vma_interval_tree_subtree_search(struct anon_vma_chain *node,
								unsigned long start,
								unsigned long last)
{
	return AvcTree::subtree_search(node, start, last);
}

struct anon_vma_chain *anon_vma_interval_tree_iter_first(struct rb_root_cached *root,
							 unsigned long start, unsigned long last)
{
	return AvcTree::iter_first(root, start, last);
}

struct anon_vma_chain *anon_vma_interval_tree_iter_next(struct anon_vma_chain *node,
							unsigned long start, unsigned long last)
{
	return AvcTree::iter_next(node, start, last);
}

void __anon_vma_interval_tree_augment_rotate(struct rb_node *old, struct rb_node *new_)
{
	AvcTree::rotate(old, new_);
}

} // extern "C"
