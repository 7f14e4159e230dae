/*
 * Generic radix trees: sparse, growable arrays of fixed-size objects
 * addressed by index, built from 512-byte nodes so that no large
 * contiguous allocation is ever needed. Objects never move once
 * allocated; lookups take no lock, and concurrent allocations agree by
 * compare-exchange.
 *
 *	GENRADIX(struct foo) foos;
 *	genradix_init(&foos);
 *	struct foo *f = genradix_ptr_alloc(&foos, 42, GFP_KERNEL);
 *	genradix_for_each(&foos, iter, f) ...
 *	genradix_free(&foos);
 *
 * The tree works on byte offsets; the front ends below place object idx
 * so that no object straddles two leaves.
 */
#pragma once

#include <kavro/compiler.h>
#include <kavro/gfp_types.h>
#include <kavro/kernel.h>
#include <kavro/types.h>

#define GENRADIX_NODE_SHIFT 9
#define GENRADIX_NODE_SIZE (1U << GENRADIX_NODE_SHIFT)
#define GENRADIX_ARY_SHIFT 6
#define GENRADIX_ARY (1U << GENRADIX_ARY_SHIFT)
/* Depth lives in the low bits of the root word. */
#define GENRADIX_DEPTH_MASK 0xfUL
/* The deepest tree any byte offset can need (9 + 6 * 10 >= 64). */
#define GENRADIX_MAX_DEPTH 10

struct __aligned(16) genradix_node {
	union {
		/* Interior node */
		struct genradix_node *children[GENRADIX_ARY];
		/* Leaf */
		u8 data[GENRADIX_NODE_SIZE];
	};
};
static_assert(sizeof(struct genradix_node) == GENRADIX_NODE_SIZE);

struct genradix_root;

struct __genradix {
	/* Top node address | depth; NULL for an empty tree. */
	struct genradix_root *root;
};

struct genradix_iter {
	size_t offset; /* byte offset of the position; SIZE_MAX once finished */
	size_t pos;    /* object index of the position */
};

extern "C" {
void *__genradix_ptr(struct __genradix *radix, size_t offset);
void *__genradix_ptr_alloc(struct __genradix *radix, size_t offset,
			   struct genradix_node **preallocated, gfp_t gfp_mask);
[[nodiscard]] int __genradix_prealloc(struct __genradix *radix, size_t size, gfp_t gfp_mask);
void __genradix_free(struct __genradix *radix);
void *__genradix_iter_peek(struct genradix_iter *iter, struct __genradix *radix,
			   size_t objs_per_page);
void *__genradix_iter_peek_prev(struct genradix_iter *iter, struct __genradix *radix,
				size_t objs_per_page, size_t obj_size_plus_page_remainder);
}

static inline unsigned int genradix_depth_shift(unsigned int depth)
{
	return GENRADIX_NODE_SHIFT + GENRADIX_ARY_SHIFT * depth;
}

/* Byte offset of object idx: whole objects per leaf, the remainder unused. */
static inline size_t __idx_to_offset(size_t idx, size_t obj_size)
{
	size_t objs_per_page = GENRADIX_NODE_SIZE / obj_size;

	return (idx / objs_per_page) * GENRADIX_NODE_SIZE + (idx % objs_per_page) * obj_size;
}

/* A tree of `_type` objects; the zero-length array only carries the type. */
#define GENRADIX(_type)                                                        \
	struct {                                                               \
		struct __genradix tree;                                        \
		_type type[0] __aligned(1);                                    \
	}

#define genradix_init(_radix) ((void)((_radix)->tree.root = nullptr))
#define genradix_free(_radix) __genradix_free(&(_radix)->tree)

#define __genradix_obj_type(_radix) __typeof__((_radix)->type[0])
#define __genradix_obj_size(_radix)                                            \
	({                                                                     \
		static_assert(sizeof((_radix)->type[0]) <= GENRADIX_NODE_SIZE, \
			      "objects must fit a leaf");                       \
		sizeof((_radix)->type[0]);                                     \
	})
#define __genradix_objs_per_page(_radix) (GENRADIX_NODE_SIZE / __genradix_obj_size(_radix))
#define __genradix_page_remainder(_radix) (GENRADIX_NODE_SIZE % __genradix_obj_size(_radix))
#define __genradix_idx_to_offset(_radix, _idx) __idx_to_offset(_idx, __genradix_obj_size(_radix))

/* Object idx, or NULL if its leaf was never allocated. */
#define genradix_ptr(_radix, _idx)                                             \
	((__genradix_obj_type(_radix) *)__genradix_ptr(&(_radix)->tree,          \
						      __genradix_idx_to_offset(_radix, _idx)))

/* Object idx, allocating (zeroed) nodes as needed; NULL on allocation failure. */
#define genradix_ptr_alloc(_radix, _idx, _gfp)                                 \
	((__genradix_obj_type(_radix) *)__genradix_ptr_alloc(                   \
		&(_radix)->tree, __genradix_idx_to_offset(_radix, _idx), nullptr, (_gfp)))

#define genradix_ptr_alloc_preallocated(_radix, _idx, _prealloc, _gfp)         \
	((__genradix_obj_type(_radix) *)__genradix_ptr_alloc(                   \
		&(_radix)->tree, __genradix_idx_to_offset(_radix, _idx), (_prealloc), (_gfp)))

/* Allocates the leaves of objects 0 to _nr - 1. */
#define genradix_prealloc(_radix, _nr, _gfp)                                   \
	__genradix_prealloc(&(_radix)->tree, __genradix_idx_to_offset(_radix, (_nr) + 1), (_gfp))

#define genradix_iter_init(_radix, _idx)                                       \
	((struct genradix_iter){                                               \
		.offset = __genradix_idx_to_offset((_radix), (_idx)),          \
		.pos = (_idx),                                                 \
	})

#define genradix_iter_peek(_iter, _radix)                                      \
	((__genradix_obj_type(_radix) *)__genradix_iter_peek(                   \
		_iter, &(_radix)->tree, __genradix_objs_per_page(_radix)))

#define genradix_iter_peek_prev(_iter, _radix)                                 \
	((__genradix_obj_type(_radix) *)__genradix_iter_peek_prev(              \
		_iter, &(_radix)->tree, __genradix_objs_per_page(_radix),      \
		__genradix_obj_size(_radix) + __genradix_page_remainder(_radix)))

static inline void __genradix_iter_advance(struct genradix_iter *iter, size_t obj_size)
{
	if (iter->offset + obj_size < iter->offset) {
		iter->offset = SIZE_MAX;
		iter->pos = SIZE_MAX;
		return;
	}
	iter->offset += obj_size;
	/* The next object would straddle the leaf: it starts the next leaf. */
	if ((iter->offset & (GENRADIX_NODE_SIZE - 1)) + obj_size > GENRADIX_NODE_SIZE)
		iter->offset = round_up(iter->offset, (size_t)GENRADIX_NODE_SIZE);
	iter->pos++;
}

static inline void __genradix_iter_rewind(struct genradix_iter *iter, size_t obj_size)
{
	if (iter->offset == 0 || iter->offset == SIZE_MAX) {
		iter->offset = SIZE_MAX;
		return;
	}
	/* From a leaf's first object back past the previous leaf's unused tail. */
	if ((iter->offset & (GENRADIX_NODE_SIZE - 1)) == 0)
		iter->offset -= GENRADIX_NODE_SIZE % obj_size;
	iter->offset -= obj_size;
	iter->pos--;
}

#define genradix_iter_advance(_iter, _radix)                                   \
	__genradix_iter_advance(_iter, __genradix_obj_size(_radix))
#define genradix_iter_rewind(_iter, _radix)                                    \
	__genradix_iter_rewind(_iter, __genradix_obj_size(_radix))

#define genradix_for_each_from(_radix, _iter, _p, _start)                      \
	for (_iter = genradix_iter_init(_radix, _start);                       \
	     (_p = genradix_iter_peek(&_iter, _radix)) != nullptr;             \
	     genradix_iter_advance(&_iter, _radix))

#define genradix_for_each(_radix, _iter, _p) genradix_for_each_from(_radix, _iter, _p, 0)

#define genradix_last_pos(_radix) (SIZE_MAX / GENRADIX_NODE_SIZE * __genradix_objs_per_page(_radix) - 1)

#define genradix_for_each_reverse(_radix, _iter, _p)                           \
	for (_iter = genradix_iter_init(_radix, genradix_last_pos(_radix));    \
	     (_p = genradix_iter_peek_prev(&_iter, _radix)) != nullptr;        \
	     genradix_iter_rewind(&_iter, _radix))
