/*
 * Resizable hash tables. Objects embed a `struct rhash_head`; lookups run
 * under RCU alone, insertions and removals lock one bucket through bit 0
 * of its head pointer. A worker grows and shrinks the table by attaching a
 * future table and moving the entries over one at a time; meanwhile
 * lookups and removals consult both tables and insertions go to the newest.
 *
 * The inline fast paths take the parameters by value so that a caller's
 * constant parameters fold into them; they must equal those given to init.
 */
#pragma once

#include <kavro/atomic.h>
#include <kavro/bug.h>
#include <kavro/compiler.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/irqflags.h>
#include <kavro/jhash.h>
#include <kavro/lockdep.h>
#include <kavro/mutex.h>
#include <kavro/preempt.h>
#include <kavro/rcupdate.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>
#include <kavro/types.h>
#include <kavro/workqueue.h>
#include <asm/barrier.h>
#include <asm/processor.h>

struct rhash_head {
	struct rhash_head *next;
};

struct rhlist_head {
	struct rhash_head rhead;
	struct rhlist_head *next;
};

/* Opaque: a bucket head is a chain pointer whose bit 0 is the bucket lock. */
struct rhash_lock_head {};

struct bucket_table {
	unsigned int size;
	unsigned int nest;
	u32 hash_rnd;
	struct list_head walkers;
	struct rcu_head rcu;
	struct bucket_table *future_tbl;
	struct rhash_lock_head *buckets[];
};

struct rhashtable_compare_arg {
	struct rhashtable *ht;
	const void *key;
};

typedef u32 (*rht_hashfn_t)(const void *data, u32 len, u32 seed);
typedef u32 (*rht_obj_hashfn_t)(const void *data, u32 len, u32 seed);
typedef int (*rht_obj_cmpfn_t)(struct rhashtable_compare_arg *arg, const void *obj);

struct rhashtable_params {
	u16 nelem_hint;
	u16 key_len;
	u16 key_offset;
	u16 head_offset;
	unsigned int max_size;
	u16 min_size;
	bool automatic_shrinking;
	rht_hashfn_t hashfn;
	rht_obj_hashfn_t obj_hashfn;
	rht_obj_cmpfn_t obj_cmpfn;
};

struct rhashtable {
	struct bucket_table *tbl;
	unsigned int key_len;
	unsigned int max_elems;
	struct rhashtable_params p;
	bool rhlist;
	struct work_struct run_work;
	struct mutex mutex;
	spinlock_t lock;
	atomic_t nelems;
};

struct rhltable {
	struct rhashtable ht;
};

struct rhashtable_walker {
	struct list_head list;
	struct bucket_table *tbl;
};

struct rhashtable_iter {
	struct rhashtable *ht;
	struct rhash_head *p;
	struct rhlist_head *list;
	struct rhashtable_walker walker;
	unsigned int slot;
	unsigned int skip;
	bool end_of_table;
};

#define RHT_ELASTICITY 16u
#define HASH_DEFAULT_SIZE 64u
#define HASH_MIN_SIZE 4u

/*
 * The end of every chain is an odd value made from its bucket's address,
 * so that a lock-free reader can tell whether the chain it finished was
 * the one it started on.
 */
#define RHT_NULLS_MARKER(ptr) ((struct rhash_head *)(1UL | (unsigned long)(ptr)))
#define rht_is_a_nulls(ptr) (((unsigned long)(ptr)) & 1UL)

extern "C" {
[[nodiscard]] int rhashtable_init_noprof(struct rhashtable *ht, const struct rhashtable_params *params);
[[nodiscard]] int rhltable_init_noprof(struct rhltable *hlt, const struct rhashtable_params *params);
void *rhashtable_insert_slow(struct rhashtable *ht, const void *key, struct rhash_head *obj);
void rhashtable_walk_enter(struct rhashtable *ht, struct rhashtable_iter *iter);
void rhashtable_walk_exit(struct rhashtable_iter *iter);
[[nodiscard]] int rhashtable_walk_start_check(struct rhashtable_iter *iter);
void *rhashtable_walk_next(struct rhashtable_iter *iter);
void *rhashtable_walk_peek(struct rhashtable_iter *iter);
void rhashtable_walk_stop(struct rhashtable_iter *iter);
void rhashtable_free_and_destroy(struct rhashtable *ht, void (*free_fn)(void *ptr, void *arg), void *arg);
void rhashtable_destroy(struct rhashtable *ht);
struct rhash_lock_head **rht_bucket_nested(const struct bucket_table *tbl, unsigned int hash);
struct rhash_lock_head **__rht_bucket_nested(const struct bucket_table *tbl, unsigned int hash);
struct rhash_lock_head **rht_bucket_nested_insert(struct rhashtable *ht, struct bucket_table *tbl,
						  unsigned int hash);
u32 rhashtable_jhash2(const void *key, u32 length, u32 seed);
}

#define rhashtable_init(ht, params) rhashtable_init_noprof(ht, params)
#define rhltable_init(hlt, params) rhltable_init_noprof(hlt, params)

static inline void rhashtable_walk_start(struct rhashtable_iter *iter)
{
	(void)rhashtable_walk_start_check(iter);
}

static inline void rhltable_walk_enter(struct rhltable *hlt, struct rhashtable_iter *iter)
{
	rhashtable_walk_enter(&hlt->ht, iter);
}

static inline void rhltable_free_and_destroy(struct rhltable *hlt, void (*free_fn)(void *ptr, void *arg),
					     void *arg)
{
	rhashtable_free_and_destroy(&hlt->ht, free_fn, arg);
}

static inline void rhltable_destroy(struct rhltable *hlt)
{
	rhashtable_destroy(&hlt->ht);
}

/* ---- thresholds ---- */

static inline bool rht_grow_above_75(const struct rhashtable *ht, const struct bucket_table *tbl)
{
	return (unsigned int)atomic_read(&ht->nelems) > (tbl->size / 4 * 3) &&
	       (!ht->p.max_size || tbl->size < ht->p.max_size);
}

static inline bool rht_shrink_below_30(const struct rhashtable *ht, const struct bucket_table *tbl)
{
	return (unsigned int)atomic_read(&ht->nelems) < (tbl->size * 3 / 10) &&
	       tbl->size > ht->p.min_size;
}

static inline bool rht_grow_above_100(const struct rhashtable *ht, const struct bucket_table *tbl)
{
	return (unsigned int)atomic_read(&ht->nelems) > tbl->size &&
	       (!ht->p.max_size || tbl->size < ht->p.max_size);
}

static inline bool rht_grow_above_max(const struct rhashtable *ht, const struct bucket_table *tbl)
{
	return (unsigned int)atomic_read(&ht->nelems) >= ht->max_elems;
}

/* ---- hashing ---- */

static inline void *rht_obj(const struct rhashtable *ht, const struct rhash_head *he)
{
	return (char *)he - ht->p.head_offset;
}

static inline unsigned int rht_bucket_index(const struct bucket_table *tbl, unsigned int hash)
{
	return hash & (tbl->size - 1);
}

/*
 * The table's hash function with the table's key length: init replaced a
 * missing hashfn by the default and converted key_len for the word hash,
 * so the copy in the table, not the caller's parameters, is authoritative.
 */
static inline unsigned int rht_key_get_hash(struct rhashtable *ht, const void *key,
					    const struct rhashtable_params params, unsigned int hash_rnd)
{
	return ht->p.hashfn(key, ht->key_len, hash_rnd);
}

static inline unsigned int rht_key_hashfn(struct rhashtable *ht, const struct bucket_table *tbl,
					  const void *key, const struct rhashtable_params params)
{
	return rht_bucket_index(tbl, rht_key_get_hash(ht, key, params, tbl->hash_rnd));
}

static inline unsigned int rht_head_hashfn(struct rhashtable *ht, const struct bucket_table *tbl,
					   const struct rhash_head *he, const struct rhashtable_params params)
{
	const char *ptr = (const char *)rht_obj(ht, he);

	if (params.obj_hashfn)
		return rht_bucket_index(tbl, params.obj_hashfn(ptr, ht->p.key_len, tbl->hash_rnd));
	return rht_key_hashfn(ht, tbl, ptr + params.key_offset, params);
}

static inline int rhashtable_compare(struct rhashtable_compare_arg *arg, const void *obj)
{
	struct rhashtable *ht = arg->ht;
	const char *ptr = (const char *)obj;

	return memcmp(ptr + ht->p.key_offset, arg->key, ht->p.key_len);
}

static inline int rht_compare(struct rhashtable *ht, const struct rhashtable_params params,
			      const void *key, const struct rhash_head *he)
{
	struct rhashtable_compare_arg arg = {ht, key};

	return params.obj_cmpfn ? params.obj_cmpfn(&arg, rht_obj(ht, he)) : rhashtable_compare(&arg, rht_obj(ht, he));
}

/* ---- buckets and the bit lock ---- */

static inline struct rhash_lock_head **rht_bucket_var(struct bucket_table *tbl, unsigned int hash)
{
	return unlikely(tbl->nest) ? __rht_bucket_nested(tbl, hash) : &tbl->buckets[hash];
}

static inline struct rhash_lock_head *const *rht_bucket(const struct bucket_table *tbl, unsigned int hash)
{
	return unlikely(tbl->nest) ? rht_bucket_nested(tbl, hash) : &tbl->buckets[hash];
}

static inline struct rhash_lock_head **rht_bucket_insert(struct rhashtable *ht, struct bucket_table *tbl,
							 unsigned int hash)
{
	return unlikely(tbl->nest) ? rht_bucket_nested_insert(ht, tbl, hash) : &tbl->buckets[hash];
}

/* The first entry of a bucket's chain, or the bucket's nulls marker. */
static inline struct rhash_head *rht_ptr(struct rhash_lock_head *const *bkt)
{
	unsigned long p = __atomic_load_n((const unsigned long *)bkt, __ATOMIC_ACQUIRE) & ~1UL;

	return p ? (struct rhash_head *)p : RHT_NULLS_MARKER(bkt);
}

static inline unsigned long rht_lock(struct bucket_table *tbl, struct rhash_lock_head **bkt)
{
	unsigned long flags, *word = (unsigned long *)bkt;

	local_irq_save(flags);
	preempt_disable();
	while (__atomic_fetch_or(word, 1UL, __ATOMIC_ACQUIRE) & 1UL) {
		while (__atomic_load_n(word, __ATOMIC_RELAXED) & 1UL)
			cpu_relax();
	}
	return flags;
}

/* For the second bucket of a rehash: interrupts are already off. */
static inline void rht_lock_nested(struct rhash_lock_head **bkt)
{
	unsigned long *word = (unsigned long *)bkt;

	preempt_disable();
	while (__atomic_fetch_or(word, 1UL, __ATOMIC_ACQUIRE) & 1UL) {
		while (__atomic_load_n(word, __ATOMIC_RELAXED) & 1UL)
			cpu_relax();
	}
}

static inline void rht_unlock_nested(struct rhash_lock_head **bkt)
{
	__atomic_fetch_and((unsigned long *)bkt, ~1UL, __ATOMIC_RELEASE);
	preempt_enable();
}

static inline void rht_unlock(struct bucket_table *tbl, struct rhash_lock_head **bkt, unsigned long flags)
{
	rht_unlock_nested(bkt);
	local_irq_restore(flags);
}

/* The bucket's bit lock is taken (by someone: it records no owner). */
static inline bool rht_bucket_is_locked(struct rhash_lock_head *const *bkt)
{
	return __atomic_load_n((const unsigned long *)bkt, __ATOMIC_RELAXED) & 1UL;
}

/* Replaces the chain head while keeping the bucket locked. */
static inline void rht_assign_locked(struct rhash_lock_head **bkt, struct rhash_head *obj)
{
	lockdep_assert(rht_bucket_is_locked(bkt));
	unsigned long v = rht_is_a_nulls(obj) ? 0 : (unsigned long)obj;

	__atomic_store_n((unsigned long *)bkt, v | 1UL, __ATOMIC_RELEASE);
}

/* Publishes the new chain head and releases the lock in one store. */
static inline void rht_assign_unlock(struct bucket_table *tbl, struct rhash_lock_head **bkt,
				     struct rhash_head *obj, unsigned long flags)
{
	lockdep_assert(rht_bucket_is_locked(bkt));
	unsigned long v = rht_is_a_nulls(obj) ? 0 : (unsigned long)obj;

	__atomic_store_n((unsigned long *)bkt, v, __ATOMIC_RELEASE);
	preempt_enable();
	local_irq_restore(flags);
}

#define rht_for_each_from(pos, head)                                           \
	for (pos = (head); !rht_is_a_nulls(pos); pos = rcu_dereference((pos)->next))

/* ---- lookup ---- */

/* Caller holds the RCU read lock. */
static inline struct rhash_head *__rhashtable_lookup(struct rhashtable *ht, const void *key,
						     const struct rhashtable_params params)
{
	struct bucket_table *tbl = rcu_dereference(ht->tbl);
	struct rhash_lock_head *const *bkt;
	struct rhash_head *he;
	unsigned int hash;

restart:
	hash = rht_key_hashfn(ht, tbl, key, params);
	bkt = rht_bucket(tbl, hash);
	do {
		rht_for_each_from(he, rht_ptr(bkt)) {
			if (rht_compare(ht, params, key, he))
				continue;
			return he;
		}
		/* The entry we stood on moved to another chain: walk again. */
	} while (he != RHT_NULLS_MARKER(bkt));

	smp_rmb();
	tbl = rcu_dereference(tbl->future_tbl);
	if (unlikely(tbl))
		goto restart;
	return nullptr;
}

static inline void *rhashtable_lookup(struct rhashtable *ht, const void *key,
				      const struct rhashtable_params params)
{
	struct rhash_head *he = __rhashtable_lookup(ht, key, params);

	return he ? rht_obj(ht, he) : nullptr;
}

static inline void *rhashtable_lookup_fast(struct rhashtable *ht, const void *key,
					   const struct rhashtable_params params)
{
	void *obj;

	rcu_read_lock();
	obj = rhashtable_lookup(ht, key, params);
	rcu_read_unlock();
	return obj;
}

static inline struct rhlist_head *rhltable_lookup(struct rhltable *hlt, const void *key,
						  const struct rhashtable_params params)
{
	struct rhash_head *he = __rhashtable_lookup(&hlt->ht, key, params);

	return he ? container_of(he, struct rhlist_head, rhead) : nullptr;
}

/* ---- insertion ---- */

/*
 * Returns NULL when inserted, the existing object for a duplicate key (a
 * list table chains instead), or an error pointer.
 */
static inline void *__rhashtable_insert_fast(struct rhashtable *ht, const void *key, struct rhash_head *obj,
					     const struct rhashtable_params params, bool rhlist)
{
	struct bucket_table *tbl;
	struct rhash_lock_head **bkt;
	struct rhash_head **pprev;
	struct rhash_head *head;
	unsigned long flags;
	unsigned int hash;
	int elasticity;
	void *data;

	rcu_read_lock();
	tbl = rcu_dereference(ht->tbl);
	hash = rht_head_hashfn(ht, tbl, obj, params);
	elasticity = RHT_ELASTICITY;
	bkt = rht_bucket_insert(ht, tbl, hash);
	data = ERR_PTR(-ENOMEM);
	if (!bkt)
		goto out;
	pprev = nullptr;
	flags = rht_lock(tbl, bkt);

	if (unlikely(READ_ONCE(tbl->future_tbl))) {
slow_path:
		rht_unlock(tbl, bkt, flags);
		rcu_read_unlock();
		return rhashtable_insert_slow(ht, key, obj);
	}

	rht_for_each_from(head, rht_ptr(bkt)) {
		struct rhlist_head *plist, *list;

		elasticity--;
		if (!key || rht_compare(ht, params, key, head)) {
			pprev = &head->next;
			continue;
		}

		data = rht_obj(ht, head);
		if (!rhlist)
			goto out_unlock;

		/* The new object takes the key's place in the chain. */
		list = container_of(obj, struct rhlist_head, rhead);
		plist = container_of(head, struct rhlist_head, rhead);
		WRITE_ONCE(list->next, plist);
		head = head->next;
		WRITE_ONCE(list->rhead.next, head);
		if (pprev) {
			rcu_assign_pointer(*pprev, obj);
			rht_unlock(tbl, bkt, flags);
		} else {
			rht_assign_unlock(tbl, bkt, obj, flags);
		}
		data = nullptr;
		goto out;
	}

	if (elasticity <= 0)
		goto slow_path;

	data = ERR_PTR(-E2BIG);
	if (unlikely(rht_grow_above_max(ht, tbl)))
		goto out_unlock;
	if (unlikely(rht_grow_above_100(ht, tbl)))
		goto slow_path;

	/* Linking at the head lets the unlock publish the object. */
	head = rht_ptr(bkt);
	WRITE_ONCE(obj->next, head);
	if (rhlist) {
		struct rhlist_head *list = container_of(obj, struct rhlist_head, rhead);

		WRITE_ONCE(list->next, nullptr);
	}
	atomic_inc(&ht->nelems);
	rht_assign_unlock(tbl, bkt, obj, flags);
	if (rht_grow_above_75(ht, tbl))
		schedule_work(&ht->run_work);
	data = nullptr;
out:
	rcu_read_unlock();
	return data;

out_unlock:
	rht_unlock(tbl, bkt, flags);
	goto out;
}

[[nodiscard]] static inline int rhashtable_insert_fast(struct rhashtable *ht, struct rhash_head *obj,
						       const struct rhashtable_params params)
{
	void *ret = __rhashtable_insert_fast(ht, nullptr, obj, params, false);

	if (IS_ERR(ret))
		return (int)PTR_ERR(ret);
	return ret == nullptr ? 0 : -EEXIST;
}

[[nodiscard]] static inline int rhashtable_lookup_insert_fast(struct rhashtable *ht, struct rhash_head *obj,
							      const struct rhashtable_params params)
{
	const char *key = (const char *)rht_obj(ht, obj);
	void *ret;

	BUG_ON(ht->p.obj_hashfn);
	ret = __rhashtable_insert_fast(ht, key + ht->p.key_offset, obj, params, false);
	if (IS_ERR(ret))
		return (int)PTR_ERR(ret);
	return ret == nullptr ? 0 : -EEXIST;
}

static inline void *rhashtable_lookup_get_insert_fast(struct rhashtable *ht, struct rhash_head *obj,
						      const struct rhashtable_params params)
{
	const char *key = (const char *)rht_obj(ht, obj);

	BUG_ON(ht->p.obj_hashfn);
	return __rhashtable_insert_fast(ht, key + ht->p.key_offset, obj, params, false);
}

[[nodiscard]] static inline int rhashtable_lookup_insert_key(struct rhashtable *ht, const void *key,
							     struct rhash_head *obj,
							     const struct rhashtable_params params)
{
	void *ret;

	BUG_ON(!ht->p.obj_hashfn || !key);
	ret = __rhashtable_insert_fast(ht, key, obj, params, false);
	if (IS_ERR(ret))
		return (int)PTR_ERR(ret);
	return ret == nullptr ? 0 : -EEXIST;
}

static inline void *rhashtable_lookup_get_insert_key(struct rhashtable *ht, const void *key,
						     struct rhash_head *obj,
						     const struct rhashtable_params params)
{
	BUG_ON(!ht->p.obj_hashfn || !key);
	return __rhashtable_insert_fast(ht, key, obj, params, false);
}

[[nodiscard]] static inline int rhltable_insert_key(struct rhltable *hlt, const void *key,
						    struct rhlist_head *list,
						    const struct rhashtable_params params)
{
	return (int)PTR_ERR(__rhashtable_insert_fast(&hlt->ht, key, &list->rhead, params, true));
}

[[nodiscard]] static inline int rhltable_insert(struct rhltable *hlt, struct rhlist_head *list,
						const struct rhashtable_params params)
{
	const char *key = (const char *)rht_obj(&hlt->ht, &list->rhead);

	return rhltable_insert_key(hlt, key + hlt->ht.p.key_offset, list, params);
}

/* ---- removal ---- */

/* 1: a chain entry went away; 0: an object left a key's list; -ENOENT. */
static inline int __rhashtable_remove_fast_one(struct rhashtable *ht, struct bucket_table *tbl,
					       struct rhash_head *obj, const struct rhashtable_params params,
					       bool rhlist)
{
	struct rhash_lock_head **bkt;
	struct rhash_head **pprev = nullptr;
	struct rhash_head *he;
	unsigned long flags;
	unsigned int hash;
	int err = -ENOENT;

	hash = rht_head_hashfn(ht, tbl, obj, params);
	bkt = rht_bucket_var(tbl, hash);
	if (!bkt)
		return -ENOENT;
	flags = rht_lock(tbl, bkt);

	rht_for_each_from(he, rht_ptr(bkt)) {
		struct rhlist_head *list = container_of(he, struct rhlist_head, rhead);

		if (he != obj) {
			struct rhlist_head **lpprev;

			pprev = &he->next;
			if (!rhlist)
				continue;
			do {
				lpprev = &list->next;
				list = list->next;
			} while (list && obj != &list->rhead);
			if (!list)
				continue;
			rcu_assign_pointer(*lpprev, list->next);
			err = 0;
			break;
		}

		obj = obj->next;
		err = 1;
		if (rhlist) {
			list = list->next;
			if (list) {
				/* The key stays: its next object takes the chain slot. */
				WRITE_ONCE(list->rhead.next, obj);
				obj = &list->rhead;
				err = 0;
			}
		}
		if (pprev) {
			rcu_assign_pointer(*pprev, obj);
			rht_unlock(tbl, bkt, flags);
		} else {
			rht_assign_unlock(tbl, bkt, obj, flags);
		}
		goto unlocked;
	}
	rht_unlock(tbl, bkt, flags);
unlocked:
	if (err > 0) {
		atomic_dec(&ht->nelems);
		if (unlikely(ht->p.automatic_shrinking && rht_shrink_below_30(ht, tbl)))
			schedule_work(&ht->run_work);
		err = 0;
	}
	return err;
}

static inline int __rhashtable_remove_fast(struct rhashtable *ht, struct rhash_head *obj,
					   const struct rhashtable_params params, bool rhlist)
{
	struct bucket_table *tbl;
	int err;

	rcu_read_lock();
	tbl = rcu_dereference(ht->tbl);
	/* A rehash may have moved the object on to a future table. */
	while ((err = __rhashtable_remove_fast_one(ht, tbl, obj, params, rhlist)) &&
	       (tbl = rcu_dereference(tbl->future_tbl)))
		;
	rcu_read_unlock();
	return err;
}

[[nodiscard]] static inline int rhashtable_remove_fast(struct rhashtable *ht, struct rhash_head *obj,
						       const struct rhashtable_params params)
{
	return __rhashtable_remove_fast(ht, obj, params, false);
}

[[nodiscard]] static inline int rhltable_remove(struct rhltable *hlt, struct rhlist_head *list,
						const struct rhashtable_params params)
{
	return __rhashtable_remove_fast(&hlt->ht, &list->rhead, params, true);
}
