/*
 * A simple in-memory B+tree mapping multi-word unsigned keys to non-NULL
 * pointers. Every node is one 128-byte block of words: the keys of its
 * pairs first, then their values, pairs sorted by descending key with the
 * unused ones (NULL value) last. The key width comes with each call in a
 * geometry record. Nodes come from a memory pool; there is no lock, so
 * callers serialise every access, readers included.
 */
#pragma once

#include <kavro/gfp_types.h>
#include <kavro/mempool.h>
#include <kavro/types.h>

struct btree_head {
	unsigned long *node;
	mempool_t *mempool;
	int height;
};

struct btree_geo {
	int keylen;
	int no_pairs;
	int no_longs;
};

extern "C" {
extern struct btree_geo btree_geo32;
extern struct btree_geo btree_geo64;
extern struct btree_geo btree_geo128;

void *btree_alloc(gfp_t gfp_mask, void *pool_data);
void btree_free(void *element, void *pool_data);
void btree_init_mempool(struct btree_head *head, mempool_t *mempool);
[[nodiscard]] int btree_init(struct btree_head *head);
void btree_destroy(struct btree_head *head);
void *btree_lookup(struct btree_head *head, struct btree_geo *geo, unsigned long *key);
[[nodiscard]] int btree_insert(struct btree_head *head, struct btree_geo *geo, unsigned long *key,
			       void *val, gfp_t gfp);
int btree_update(struct btree_head *head, struct btree_geo *geo, unsigned long *key, void *val);
void *btree_remove(struct btree_head *head, struct btree_geo *geo, unsigned long *key);
[[nodiscard]] int btree_merge(struct btree_head *target, struct btree_head *victim,
			      struct btree_geo *geo, gfp_t gfp);
void *btree_last(struct btree_head *head, struct btree_geo *geo, unsigned long *key);
void *btree_get_prev(struct btree_head *head, struct btree_geo *geo, unsigned long *key);

typedef void (*btree_visitor_t)(void *elem, unsigned long opaque, unsigned long *key,
				size_t index, void *func2);
size_t btree_visitor(struct btree_head *head, struct btree_geo *geo, unsigned long opaque,
		     btree_visitor_t func, void *func2);
size_t btree_grim_visitor(struct btree_head *head, struct btree_geo *geo, unsigned long opaque,
			  btree_visitor_t func, void *func2);

/* Adapters for btree_visitor: func2 is the typed callback. */
typedef void (*visitorl_t)(void *elem, unsigned long opaque, unsigned long key, size_t index);
typedef void (*visitor32_t)(void *elem, unsigned long opaque, u32 key, size_t index);
typedef void (*visitor64_t)(void *elem, unsigned long opaque, u64 key, size_t index);
typedef void (*visitor128_t)(void *elem, unsigned long opaque, u64 key1, u64 key2,
			     size_t index);
void visitorl(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *func2);
void visitor32(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *func2);
void visitor64(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *func2);
void visitor128(void *elem, unsigned long opaque, unsigned long *key, size_t index, void *func2);

int btree_module_init(void);
void btree_module_exit(void);
}

/* Typed front ends: a 32-bit key sits in the low half of one word. */
static inline void *btree_lookup32(struct btree_head *head, u32 key)
{
	unsigned long k = key;
	return btree_lookup(head, &btree_geo32, &k);
}

[[nodiscard]] static inline int btree_insert32(struct btree_head *head, u32 key, void *val,
					       gfp_t gfp)
{
	unsigned long k = key;
	return btree_insert(head, &btree_geo32, &k, val, gfp);
}

static inline int btree_update32(struct btree_head *head, u32 key, void *val)
{
	unsigned long k = key;
	return btree_update(head, &btree_geo32, &k, val);
}

static inline void *btree_remove32(struct btree_head *head, u32 key)
{
	unsigned long k = key;
	return btree_remove(head, &btree_geo32, &k);
}

static inline void *btree_last32(struct btree_head *head, u32 *key)
{
	unsigned long k;
	void *val = btree_last(head, &btree_geo32, &k);
	if (val)
		*key = (u32)k;
	return val;
}

static inline void *btree_get_prev32(struct btree_head *head, u32 *key)
{
	unsigned long k = *key;
	void *val = btree_get_prev(head, &btree_geo32, &k);
	if (val)
		*key = (u32)k;
	return val;
}

static inline void *btree_lookup64(struct btree_head *head, u64 key)
{
	return btree_lookup(head, &btree_geo64, (unsigned long *)&key);
}

[[nodiscard]] static inline int btree_insert64(struct btree_head *head, u64 key, void *val,
					       gfp_t gfp)
{
	return btree_insert(head, &btree_geo64, (unsigned long *)&key, val, gfp);
}

static inline int btree_update64(struct btree_head *head, u64 key, void *val)
{
	return btree_update(head, &btree_geo64, (unsigned long *)&key, val);
}

static inline void *btree_remove64(struct btree_head *head, u64 key)
{
	return btree_remove(head, &btree_geo64, (unsigned long *)&key);
}

static inline void *btree_last64(struct btree_head *head, u64 *key)
{
	return btree_last(head, &btree_geo64, (unsigned long *)key);
}

static inline void *btree_get_prev64(struct btree_head *head, u64 *key)
{
	return btree_get_prev(head, &btree_geo64, (unsigned long *)key);
}

/* 128-bit keys: k1 is the more significant word. */
static inline void *btree_lookup128(struct btree_head *head, u64 k1, u64 k2)
{
	u64 key[2] = {k1, k2};
	return btree_lookup(head, &btree_geo128, (unsigned long *)key);
}

[[nodiscard]] static inline int btree_insert128(struct btree_head *head, u64 k1, u64 k2,
						void *val, gfp_t gfp)
{
	u64 key[2] = {k1, k2};
	return btree_insert(head, &btree_geo128, (unsigned long *)key, val, gfp);
}

static inline int btree_update128(struct btree_head *head, u64 k1, u64 k2, void *val)
{
	u64 key[2] = {k1, k2};
	return btree_update(head, &btree_geo128, (unsigned long *)key, val);
}

static inline void *btree_remove128(struct btree_head *head, u64 k1, u64 k2)
{
	u64 key[2] = {k1, k2};
	return btree_remove(head, &btree_geo128, (unsigned long *)key);
}

static inline void *btree_last128(struct btree_head *head, u64 *k1, u64 *k2)
{
	u64 key[2];
	void *val = btree_last(head, &btree_geo128, (unsigned long *)key);
	if (val) {
		*k1 = key[0];
		*k2 = key[1];
	}
	return val;
}

static inline void *btree_get_prev128(struct btree_head *head, u64 *k1, u64 *k2)
{
	u64 key[2] = {*k1, *k2};
	void *val = btree_get_prev(head, &btree_geo128, (unsigned long *)key);
	if (val) {
		*k1 = key[0];
		*k2 = key[1];
	}
	return val;
}
