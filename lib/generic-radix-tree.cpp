/*
 * Generic radix trees.
 *
 * The root word holds the top node's address and, in its low four bits,
 * the depth: a tree of depth d addresses 2^(9 + 6d) bytes, depth 0 being a
 * single leaf. Growing puts a new top node above the old one; nodes are
 * published with release ordering and never removed until the whole tree
 * is freed, so readers need no lock and see either shape.
 */
#include <kavro/atomic.h>
#include <kavro/errno.h>
#include <kavro/generic-radix-tree.h>
#include <kavro/kernel.h>
#include <kavro/slab.h>

static struct genradix_node *genradix_root_to_node(struct genradix_root *r)
{
	return (struct genradix_node *)((unsigned long)r & ~GENRADIX_DEPTH_MASK);
}

static unsigned int genradix_root_to_depth(struct genradix_root *r)
{
	return (unsigned int)((unsigned long)r & GENRADIX_DEPTH_MASK);
}

static struct genradix_root *genradix_make_root(struct genradix_node *n, unsigned int depth)
{
	return (struct genradix_root *)((unsigned long)n | depth);
}

/* Bytes covered by one child of a node at `level` + 1 (level < 10, so no overflow). */
static size_t genradix_depth_size(unsigned int level)
{
	return (size_t)1 << genradix_depth_shift(level);
}

/* True if offset lies beyond what a tree of this depth addresses. */
static bool genradix_out_of_range(size_t offset, unsigned int depth)
{
	return offset && (unsigned int)(63 - __builtin_clzl(offset)) >= genradix_depth_shift(depth);
}

static struct genradix_node *genradix_load(struct genradix_node **slot)
{
	return __atomic_load_n(slot, __ATOMIC_ACQUIRE);
}

static struct genradix_node *genradix_alloc_node(gfp_t gfp_mask)
{
	/* Zeroed: children read as absent, fresh objects as zeros. */
	return (struct genradix_node *)kzalloc(GENRADIX_NODE_SIZE, gfp_mask);
}

static void genradix_free_node(struct genradix_node *node)
{
	kfree(node);
}

extern "C" void *__genradix_ptr(struct __genradix *radix, size_t offset)
{
	struct genradix_root *r = __atomic_load_n(&radix->root, __ATOMIC_ACQUIRE);
	struct genradix_node *n = genradix_root_to_node(r);
	unsigned int level = genradix_root_to_depth(r);

	if (!n || genradix_out_of_range(offset, level))
		return nullptr;

	while (level) {
		level--;
		n = genradix_load(&n->children[offset >> genradix_depth_shift(level)]);
		if (!n)
			return nullptr;
		offset &= genradix_depth_size(level) - 1;
	}
	return &n->data[offset];
}

extern "C" void *__genradix_ptr_alloc(struct __genradix *radix, size_t offset,
				      struct genradix_node **preallocated, gfp_t gfp_mask)
{
	struct genradix_root *v = __atomic_load_n(&radix->root, __ATOMIC_ACQUIRE);
	struct genradix_node *n, *new_node = nullptr;
	unsigned int level;

	if (preallocated) {
		new_node = *preallocated;
		*preallocated = nullptr;
	}

	/* Grow until the tree covers offset. */
	for (;;) {
		struct genradix_root *r = v;

		n = genradix_root_to_node(r);
		level = genradix_root_to_depth(r);
		if (n && !genradix_out_of_range(offset, level))
			break;

		if (!new_node) {
			new_node = genradix_alloc_node(gfp_mask);
			if (!new_node)
				return nullptr;
		}
		new_node->children[0] = n;
		struct genradix_root *new_root = genradix_make_root(new_node, n ? level + 1 : 0);
		if (__atomic_compare_exchange_n(&radix->root, &v, new_root, false, __ATOMIC_RELEASE,
						__ATOMIC_ACQUIRE)) {
			v = new_root;
			new_node = nullptr;
		} else {
			/* Someone else grew it; keep ours as the spare. */
			new_node->children[0] = nullptr;
		}
	}

	while (level--) {
		struct genradix_node **p = &n->children[offset >> genradix_depth_shift(level)];

		offset &= genradix_depth_size(level) - 1;
		n = genradix_load(p);
		if (!n) {
			if (!new_node) {
				new_node = genradix_alloc_node(gfp_mask);
				if (!new_node)
					return nullptr;
			}
			struct genradix_node *expected = nullptr;
			if (__atomic_compare_exchange_n(p, &expected, new_node, false,
							__ATOMIC_RELEASE, __ATOMIC_ACQUIRE)) {
				n = new_node;
				new_node = nullptr;
			} else {
				/* Lost the race: continue with theirs, keep ours spare. */
				n = expected;
			}
		}
	}

	if (new_node)
		genradix_free_node(new_node);

	return &n->data[offset];
}

extern "C" void *__genradix_iter_peek(struct genradix_iter *iter, struct __genradix *radix,
				      size_t objs_per_page)
{
	if (iter->offset == SIZE_MAX)
		return nullptr;

restart:
	struct genradix_root *r = __atomic_load_n(&radix->root, __ATOMIC_ACQUIRE);
	if (!r)
		return nullptr;

	struct genradix_node *n = genradix_root_to_node(r);
	unsigned int level = genradix_root_to_depth(r);

	if (genradix_out_of_range(iter->offset, level))
		return nullptr;

	while (level) {
		level--;

		unsigned int i = (iter->offset >> genradix_depth_shift(level)) & (GENRADIX_ARY - 1);

		while (!genradix_load(&n->children[i])) {
			size_t objs_per_ptr = genradix_depth_size(level);

			if (iter->offset + objs_per_ptr < iter->offset) {
				iter->offset = SIZE_MAX;
				iter->pos = SIZE_MAX;
				return nullptr;
			}

			i++;
			iter->offset = round_down(iter->offset + objs_per_ptr, objs_per_ptr);
			iter->pos = (iter->offset >> GENRADIX_NODE_SHIFT) * objs_per_page;
			if (i == GENRADIX_ARY)
				goto restart;
		}

		n = genradix_load(&n->children[i]);
	}

	return &n->data[iter->offset & (GENRADIX_NODE_SIZE - 1)];
}

extern "C" void *__genradix_iter_peek_prev(struct genradix_iter *iter, struct __genradix *radix,
					   size_t objs_per_page, size_t obj_size_plus_page_remainder)
{
	if (iter->offset == SIZE_MAX)
		return nullptr;

restart:
	struct genradix_root *r = __atomic_load_n(&radix->root, __ATOMIC_ACQUIRE);
	if (!r)
		return nullptr;

	struct genradix_node *n = genradix_root_to_node(r);
	unsigned int level = genradix_root_to_depth(r);

	/* Beyond the tree: start from the last object it could hold. */
	if (genradix_out_of_range(iter->offset, level)) {
		iter->offset = genradix_depth_size(level);
		iter->pos = (iter->offset >> GENRADIX_NODE_SHIFT) * objs_per_page;
		iter->offset -= obj_size_plus_page_remainder;
		iter->pos--;
	}

	while (level) {
		level--;

		unsigned int i = (iter->offset >> genradix_depth_shift(level)) & (GENRADIX_ARY - 1);

		while (!genradix_load(&n->children[i])) {
			size_t objs_per_ptr = genradix_depth_size(level);

			iter->offset = round_down(iter->offset, objs_per_ptr);
			iter->pos = (iter->offset >> GENRADIX_NODE_SHIFT) * objs_per_page;

			if (!iter->offset)
				return nullptr;

			iter->offset -= obj_size_plus_page_remainder;
			iter->pos--;

			if (!i)
				goto restart;
			--i;
		}

		n = genradix_load(&n->children[i]);
	}

	return &n->data[iter->offset & (GENRADIX_NODE_SIZE - 1)];
}

static void genradix_free_recurse(struct genradix_node *n, unsigned int level)
{
	if (level)
		for (unsigned int i = 0; i < GENRADIX_ARY; i++)
			if (n->children[i])
				genradix_free_recurse(n->children[i], level - 1);

	genradix_free_node(n);
}

extern "C" int __genradix_prealloc(struct __genradix *radix, size_t size, gfp_t gfp_mask)
{
	for (size_t offset = 0; offset < size; offset += GENRADIX_NODE_SIZE)
		if (!__genradix_ptr_alloc(radix, offset, nullptr, gfp_mask))
			return -ENOMEM;

	return 0;
}

extern "C" void __genradix_free(struct __genradix *radix)
{
	struct genradix_root *r = __atomic_exchange_n(&radix->root, nullptr, __ATOMIC_ACQ_REL);

	if (r)
		genradix_free_recurse(genradix_root_to_node(r), genradix_root_to_depth(r));
}
