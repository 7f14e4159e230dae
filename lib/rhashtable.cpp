/*
 * Resizable hash tables: table allocation (flat or nested), the slow
 * insertion path with its emergency rehash, the resize worker, walks and
 * destruction. The lookup, insertion and removal fast paths are inline in
 * the header.
 */
#include <kavro/lockdep.h>
#include <kavro/rhashtable.h>

#include <kavro/bug.h>
#include <kavro/gfp_types.h>
#include <kavro/kernel.h>
#include <kavro/slab.h>
#include <asm/page_types.h>

extern "C" void get_random_bytes(void *buf, size_t len) __weak;

namespace {

/* Pointers per page of a nested table level. */
constexpr unsigned int RHT_NEST_SHIFT = PAGE_SHIFT - 3;
constexpr unsigned int RHT_NEST_LEN = 1u << RHT_NEST_SHIFT;

union nested_table {
	union nested_table *table;
	struct rhash_lock_head *bucket;
};

/* What a read of a missing nested level sees: an empty bucket. */
struct rhash_lock_head *rhnull;

/* Marks a table's RCU head as not yet queued for freeing. */
const rcu_callback_t RHT_RCU_NOT_QUEUED = (rcu_callback_t)~0UL;

unsigned int rht_ilog2(unsigned long v)
{
	return 63 - __builtin_clzl(v);
}

unsigned long rht_roundup_pow_of_two(unsigned long v)
{
	return v <= 1 ? 1 : 1UL << (rht_ilog2(v - 1) + 1);
}

unsigned long rht_rounddown_pow_of_two(unsigned long v)
{
	return 1UL << rht_ilog2(v);
}

bool gfp_may_block(gfp_t gfp)
{
	return gfp & __GFP_DIRECT_RECLAIM;
}

void rht_list_add(struct list_head *item, struct list_head *head)
{
	item->next = head->next;
	item->prev = head;
	head->next->prev = item;
	head->next = item;
}

void rht_list_del(struct list_head *item)
{
	item->prev->next = item->next;
	item->next->prev = item->prev;
	item->next = item->prev = item;
}

u32 rht_hash_seed(const void *tbl)
{
	static u32 counter;
	u32 seed;

	if (get_random_bytes) {
		get_random_bytes(&seed, sizeof(seed));
		return seed;
	}
	/* Before the generator exists: distinct per table, not secret. */
	unsigned long mix[2] = {(unsigned long)tbl, __atomic_add_fetch(&counter, 0x9e3779b9u, __ATOMIC_RELAXED)};
	return jhash(mix, sizeof(mix), 0);
}

union nested_table *nested_table_top(const struct bucket_table *tbl)
{
	/* A nested table keeps the top level's address in its one bucket. */
	struct rhash_lock_head *top = rcu_dereference(*const_cast<struct rhash_lock_head **>(&tbl->buckets[0]));
	return (union nested_table *)top;
}

void nested_table_free(union nested_table *ntbl, unsigned int size)
{
	union nested_table *child = ntbl->table;

	if (!child)
		return;
	if (size > RHT_NEST_LEN) {
		size >>= RHT_NEST_SHIFT;
		for (unsigned int i = 0; i < RHT_NEST_LEN; i++)
			nested_table_free(child + i, size);
	}
	kfree(child);
}

void nested_bucket_table_free(const struct bucket_table *tbl)
{
	unsigned int size = tbl->size >> tbl->nest;
	unsigned int len = 1u << tbl->nest;
	union nested_table *ntbl = nested_table_top(tbl);

	for (unsigned int i = 0; i < len; i++)
		nested_table_free(ntbl + i, size);
	kfree(ntbl);
}

void bucket_table_free(const struct bucket_table *tbl)
{
	if (tbl->nest)
		nested_bucket_table_free(tbl);
	kfree(tbl);
}

void bucket_table_free_rcu(struct rcu_head *head)
{
	bucket_table_free(container_of(head, struct bucket_table, rcu));
}

/* Installs a level at *prev unless another CPU won the race to do so. */
union nested_table *nested_table_alloc(union nested_table **prev)
{
	union nested_table *ntbl = rcu_dereference(*prev);

	if (ntbl)
		return ntbl;
	/* Zeroed pointers are empty buckets and missing lower levels alike. */
	ntbl = (union nested_table *)kzalloc(PAGE_SIZE, GFP_ATOMIC);
	if (!ntbl)
		return nullptr;
	union nested_table *expected = nullptr;
	if (__atomic_compare_exchange_n(prev, &expected, ntbl, false, __ATOMIC_RELEASE, __ATOMIC_ACQUIRE))
		return ntbl;
	kfree(ntbl);
	return expected;
}

struct bucket_table *nested_bucket_table_alloc(size_t nbuckets, gfp_t gfp)
{
	struct bucket_table *tbl;

	if (nbuckets < (1u << (RHT_NEST_SHIFT + 1)))
		return nullptr;
	tbl = (struct bucket_table *)kzalloc(sizeof(*tbl) + sizeof(tbl->buckets[0]), gfp);
	if (!tbl)
		return nullptr;
	if (!nested_table_alloc((union nested_table **)&tbl->buckets[0])) {
		kfree(tbl);
		return nullptr;
	}
	tbl->nest = (rht_ilog2(nbuckets) - 1) % RHT_NEST_SHIFT + 1;
	return tbl;
}

/* Whether a table of this many buckets fits in one allocation. */
bool flat_table_possible(size_t nbuckets)
{
	return nbuckets <= (KMALLOC_MAX_SIZE - sizeof(struct bucket_table)) / sizeof(struct rhash_lock_head *);
}

struct bucket_table *bucket_table_alloc(struct rhashtable *ht, size_t nbuckets, gfp_t gfp)
{
	struct bucket_table *tbl = nullptr;
	size_t bytes;

	if (flat_table_possible(nbuckets)) {
		bytes = sizeof(*tbl) + nbuckets * sizeof(tbl->buckets[0]);
		tbl = (struct bucket_table *)kzalloc(bytes, gfp);
		if (!tbl && !gfp_may_block(gfp))
			tbl = nested_bucket_table_alloc(nbuckets, gfp);
	} else {
		/* Too large for one block: pages are all there is. */
		tbl = nested_bucket_table_alloc(nbuckets, gfp);
	}
	if (!tbl)
		return nullptr;

	tbl->size = (unsigned int)nbuckets;
	tbl->rcu.func = RHT_RCU_NOT_QUEUED;
	tbl->walkers.next = tbl->walkers.prev = &tbl->walkers;
	tbl->hash_rnd = rht_hash_seed(tbl);
	/* Empty buckets are NULL, which kzalloc already gave every level. */
	return tbl;
}

struct bucket_table *rhashtable_last_table(struct bucket_table *tbl)
{
	struct bucket_table *new_tbl;

	do {
		new_tbl = tbl;
		tbl = rcu_dereference(tbl->future_tbl);
	} while (tbl);
	return new_tbl;
}

/*
 * Moves the last entry of an old bucket's chain to the head of its new
 * bucket. Moving the tail first keeps every entry reachable from the old
 * chain until it is in the new one; a reader that followed the moved
 * entry ends on the new bucket's nulls marker and restarts.
 */
int rhashtable_rehash_one(struct rhashtable *ht, struct rhash_lock_head **bkt)
{
	lockdep_assert(rht_bucket_is_locked(bkt));
	struct bucket_table *old_tbl = ht->tbl;
	struct bucket_table *new_tbl = old_tbl->future_tbl;
	struct rhash_head **pprev = nullptr;
	struct rhash_head *entry, *next = nullptr;
	struct rhash_lock_head **new_bkt;
	unsigned int new_hash;
	int err = -ENOENT;

	rht_for_each_from(entry, rht_ptr(bkt)) {
		err = 0;
		next = entry->next;
		if (rht_is_a_nulls(next))
			break;
		pprev = &entry->next;
	}
	if (err)
		return err;

	new_hash = rht_head_hashfn(ht, new_tbl, entry, ht->p);
	/*
	 * A nested target gets its missing levels here; the emergency path
	 * only attaches such tables when it could not get a flat one.
	 */
	new_bkt = rht_bucket_insert(ht, new_tbl, new_hash);
	if (!new_bkt)
		return -ENOMEM;

	rht_lock_nested(new_bkt);
	WRITE_ONCE(entry->next, rht_ptr(new_bkt));
	__atomic_store_n((unsigned long *)new_bkt, (unsigned long)entry, __ATOMIC_RELEASE);
	preempt_enable();

	if (pprev)
		rcu_assign_pointer(*pprev, next);
	else
		rht_assign_locked(bkt, next);
	return 0;
}

int rhashtable_rehash_chain(struct rhashtable *ht, unsigned int old_hash)
{
	struct bucket_table *old_tbl = ht->tbl;
	struct rhash_lock_head **bkt = rht_bucket_var(old_tbl, old_hash);
	unsigned long flags;
	int err;

	if (!bkt)
		return 0;
	flags = rht_lock(old_tbl, bkt);
	while (!(err = rhashtable_rehash_one(ht, bkt)))
		;
	if (err == -ENOENT)
		err = 0;
	rht_unlock(old_tbl, bkt, flags);
	return err;
}

int rhashtable_rehash_attach(struct bucket_table *old_tbl, struct bucket_table *new_tbl)
{
	struct bucket_table *expected = nullptr;

	/* Readers and inserters see the new table from now on. */
	if (!__atomic_compare_exchange_n(&old_tbl->future_tbl, &expected, new_tbl, false, __ATOMIC_RELEASE,
					 __ATOMIC_RELAXED))
		return -EEXIST;
	return 0;
}

int rhashtable_rehash_table(struct rhashtable *ht)
{
	lockdep_assert_held(&ht->mutex);
	struct bucket_table *old_tbl = ht->tbl;
	struct bucket_table *new_tbl = old_tbl->future_tbl;
	int err;

	if (!new_tbl)
		return 0;
	for (unsigned int old_hash = 0; old_hash < old_tbl->size; old_hash++) {
		err = rhashtable_rehash_chain(ht, old_hash);
		if (err)
			return err;
	}

	rcu_assign_pointer(ht->tbl, new_tbl);

	spin_lock(&ht->lock);
	for (struct list_head *pos = old_tbl->walkers.next; pos != &old_tbl->walkers; pos = pos->next)
		container_of(pos, struct rhashtable_walker, list)->tbl = nullptr;
	/*
	 * Marked here rather than left to call_rcu, so that a walk stopping
	 * under the same lock knows not to park on this table again.
	 */
	old_tbl->rcu.func = bucket_table_free_rcu;
	call_rcu(&old_tbl->rcu, bucket_table_free_rcu);
	spin_unlock(&ht->lock);

	return READ_ONCE(new_tbl->future_tbl) ? -EAGAIN : 0;
}

int rhashtable_rehash_alloc(struct rhashtable *ht, struct bucket_table *old_tbl, unsigned int size)
{
	struct bucket_table *new_tbl = bucket_table_alloc(ht, size, GFP_KERNEL);
	int err;

	if (!new_tbl)
		return -ENOMEM;
	err = rhashtable_rehash_attach(old_tbl, new_tbl);
	if (err)
		bucket_table_free(new_tbl);
	return err;
}

int rhashtable_shrink(struct rhashtable *ht)
{
	struct bucket_table *old_tbl = ht->tbl;
	unsigned int nelems = (unsigned int)atomic_read(&ht->nelems);
	unsigned int size = 0;

	if (nelems)
		size = (unsigned int)rht_roundup_pow_of_two(nelems * 3 / 2);
	if (size < ht->p.min_size)
		size = ht->p.min_size;
	if (old_tbl->size <= size)
		return 0;
	if (READ_ONCE(old_tbl->future_tbl))
		return -EEXIST;
	return rhashtable_rehash_alloc(ht, old_tbl, size);
}

void rht_deferred_worker(struct work_struct *work)
{
	struct rhashtable *ht = container_of(work, struct rhashtable, run_work);
	struct bucket_table *tbl;
	int err = 0;

	mutex_lock(&ht->mutex);
	tbl = rhashtable_last_table(ht->tbl);
	if (rht_grow_above_75(ht, tbl))
		err = rhashtable_rehash_alloc(ht, tbl, tbl->size * 2);
	else if (ht->p.automatic_shrinking && rht_shrink_below_30(ht, tbl))
		err = rhashtable_shrink(ht);
	else if (tbl->nest && flat_table_possible(tbl->size))
		err = rhashtable_rehash_alloc(ht, tbl, tbl->size);

	if (!err || err == -EEXIST) {
		int nerr = rhashtable_rehash_table(ht);

		err = err ? err : nerr;
	}
	mutex_unlock(&ht->mutex);

	if (err)
		schedule_work(&ht->run_work);
}

int rhashtable_insert_rehash(struct rhashtable *ht, struct bucket_table *tbl)
{
	struct bucket_table *old_tbl = rcu_dereference(ht->tbl);
	struct bucket_table *new_tbl;
	unsigned int size = tbl->size;
	int err = -EBUSY;

	if (rht_grow_above_75(ht, tbl))
		size *= 2;
	else if (old_tbl != tbl)
		goto fail;

	err = -ENOMEM;
	new_tbl = bucket_table_alloc(ht, size, GFP_ATOMIC | __GFP_NOWARN);
	if (!new_tbl)
		goto fail;

	err = rhashtable_rehash_attach(tbl, new_tbl);
	if (err) {
		bucket_table_free(new_tbl);
		if (err == -EEXIST)
			err = 0;
	} else {
		schedule_work(&ht->run_work);
	}
	return err;

fail:
	/* Someone else's rehash makes room too: let the insertion retry. */
	if (likely(READ_ONCE(tbl->future_tbl)))
		return 0;
	/* Retry the allocation in process context. */
	if (err == -ENOMEM)
		schedule_work(&ht->run_work);
	return err;
}

/*
 * The existing object for a duplicate key in a plain table; NULL once a
 * list table has chained obj to the key; -ENOENT, or -EAGAIN when the
 * chain is too long.
 */
void *rhashtable_lookup_one(struct rhashtable *ht, struct rhash_lock_head **bkt, struct bucket_table *tbl,
			    const void *key, struct rhash_head *obj)
{
	lockdep_assert(rht_bucket_is_locked(bkt));
	struct rhash_head **pprev = nullptr;
	struct rhash_head *head;
	int elasticity = RHT_ELASTICITY;

	rht_for_each_from(head, rht_ptr(bkt)) {
		struct rhlist_head *list, *plist;

		elasticity--;
		if (!key || rht_compare(ht, ht->p, key, head)) {
			pprev = &head->next;
			continue;
		}
		if (!ht->rhlist)
			return rht_obj(ht, head);

		list = container_of(obj, struct rhlist_head, rhead);
		plist = container_of(head, struct rhlist_head, rhead);
		WRITE_ONCE(list->next, plist);
		WRITE_ONCE(list->rhead.next, head->next);
		if (pprev)
			rcu_assign_pointer(*pprev, obj);
		else
			rht_assign_locked(bkt, obj);
		return nullptr;
	}
	if (elasticity <= 0)
		return ERR_PTR(-EAGAIN);
	return ERR_PTR(-ENOENT);
}

/*
 * Links obj into tbl after the lookup found nothing. Returns NULL when
 * linked, the future table to go on with, or an error pointer (-EEXIST
 * when the lookup found the key).
 */
struct bucket_table *rhashtable_insert_one(struct rhashtable *ht, struct rhash_lock_head **bkt,
					   struct bucket_table *tbl, struct rhash_head *obj, void *data)
{
	struct bucket_table *new_tbl;

	if (!IS_ERR_OR_NULL(data))
		return (struct bucket_table *)ERR_PTR(-EEXIST);
	if (PTR_ERR(data) != -EAGAIN && PTR_ERR(data) != -ENOENT)
		return (struct bucket_table *)data;

	new_tbl = rcu_dereference(tbl->future_tbl);
	if (new_tbl)
		return new_tbl;
	if (PTR_ERR(data) != -ENOENT)
		return (struct bucket_table *)data;
	if (unlikely(rht_grow_above_max(ht, tbl)))
		return (struct bucket_table *)ERR_PTR(-E2BIG);
	if (unlikely(rht_grow_above_100(ht, tbl)))
		return (struct bucket_table *)ERR_PTR(-EAGAIN);

	WRITE_ONCE(obj->next, rht_ptr(bkt));
	if (ht->rhlist)
		WRITE_ONCE(container_of(obj, struct rhlist_head, rhead)->next, nullptr);
	rht_assign_locked(bkt, obj);
	return nullptr;
}

void *rhashtable_try_insert(struct rhashtable *ht, const void *key, struct rhash_head *obj)
{
	struct bucket_table *new_tbl = rcu_dereference(ht->tbl);
	struct bucket_table *tbl;
	struct rhash_lock_head **bkt;
	unsigned long flags;
	unsigned int hash;
	void *data;

	do {
		tbl = new_tbl;
		hash = rht_head_hashfn(ht, tbl, obj, ht->p);
		if (READ_ONCE(tbl->future_tbl))
			/* Only a duplicate check here: a missing level holds nothing. */
			bkt = rht_bucket_var(tbl, hash);
		else
			bkt = rht_bucket_insert(ht, tbl, hash);
		if (!bkt) {
			new_tbl = rcu_dereference(tbl->future_tbl);
			data = ERR_PTR(-EAGAIN);
		} else {
			bool inserted;

			flags = rht_lock(tbl, bkt);
			data = rhashtable_lookup_one(ht, bkt, tbl, key, obj);
			new_tbl = rhashtable_insert_one(ht, bkt, tbl, obj, data);
			inserted = data && !new_tbl;
			if (inserted)
				atomic_inc(&ht->nelems);
			if (PTR_ERR(new_tbl) != -EEXIST)
				data = new_tbl;
			rht_unlock(tbl, bkt, flags);

			if (inserted && rht_grow_above_75(ht, tbl))
				schedule_work(&ht->run_work);
		}
	} while (!IS_ERR_OR_NULL(new_tbl));

	if (PTR_ERR(data) == -EAGAIN) {
		int err = rhashtable_insert_rehash(ht, tbl);

		data = ERR_PTR(err ? err : -EAGAIN);
	}
	return data;
}

/* The first object of a bucket for a walk, or the nulls marker. */
struct rhash_head *rht_walk_first(struct bucket_table *tbl, unsigned int slot)
{
	return rht_ptr(rht_bucket(tbl, slot));
}

void *__rhashtable_walk_find_next(struct rhashtable_iter *iter)
{
	struct bucket_table *tbl = iter->walker.tbl;
	struct rhlist_head *list = iter->list;
	struct rhashtable *ht = iter->ht;
	struct rhash_head *p = iter->p;
	bool rhlist = ht->rhlist;

	if (!tbl)
		return nullptr;

	for (; iter->slot < tbl->size; iter->slot++) {
		unsigned int skip = iter->skip;

		rht_for_each_from(p, rht_walk_first(tbl, iter->slot)) {
			if (rhlist) {
				list = container_of(p, struct rhlist_head, rhead);
				do {
					if (!skip)
						goto next;
					skip--;
					list = rcu_dereference(list->next);
				} while (list);
				continue;
			}
			if (!skip)
				break;
			skip--;
		}
next:
		if (!rht_is_a_nulls(p)) {
			iter->skip++;
			iter->p = p;
			iter->list = list;
			return rht_obj(ht, rhlist ? &list->rhead : p);
		}
		iter->skip = 0;
	}

	iter->p = nullptr;
	smp_rmb();
	iter->walker.tbl = rcu_dereference(tbl->future_tbl);
	if (iter->walker.tbl) {
		iter->slot = 0;
		iter->skip = 0;
		return ERR_PTR(-EAGAIN);
	}
	iter->end_of_table = true;
	return nullptr;
}

void rhashtable_free_one(struct rhashtable *ht, struct rhash_head *obj, void (*free_fn)(void *ptr, void *arg),
			 void *arg)
{
	if (!ht->rhlist) {
		free_fn(rht_obj(ht, obj), arg);
		return;
	}
	struct rhlist_head *list = container_of(obj, struct rhlist_head, rhead);
	while (list) {
		struct rhlist_head *next = list->next;

		free_fn(rht_obj(ht, &list->rhead), arg);
		list = next;
	}
}

} // namespace

extern "C" {

u32 rhashtable_jhash2(const void *key, u32 length, u32 seed)
{
	return jhash2((const u32 *)key, length, seed);
}

struct rhash_lock_head **__rht_bucket_nested(const struct bucket_table *tbl, unsigned int hash)
{
	unsigned int index = hash & ((1u << tbl->nest) - 1);
	unsigned int size = tbl->size >> tbl->nest;
	unsigned int subhash = hash >> tbl->nest;
	union nested_table *ntbl = nested_table_top(tbl);

	ntbl = rcu_dereference(ntbl[index].table);
	while (ntbl && size > RHT_NEST_LEN) {
		index = subhash & (RHT_NEST_LEN - 1);
		ntbl = rcu_dereference(ntbl[index].table);
		size >>= RHT_NEST_SHIFT;
		subhash >>= RHT_NEST_SHIFT;
	}
	if (!ntbl)
		return nullptr;
	return &ntbl[subhash].bucket;
}

struct rhash_lock_head **rht_bucket_nested(const struct bucket_table *tbl, unsigned int hash)
{
	struct rhash_lock_head **bkt = __rht_bucket_nested(tbl, hash);

	return bkt ? bkt : &rhnull;
}

struct rhash_lock_head **rht_bucket_nested_insert(struct rhashtable *ht, struct bucket_table *tbl,
						  unsigned int hash)
{
	unsigned int index = hash & ((1u << tbl->nest) - 1);
	unsigned int size = tbl->size >> tbl->nest;
	union nested_table *ntbl = nested_table_top(tbl);

	hash >>= tbl->nest;
	ntbl = nested_table_alloc(&ntbl[index].table);
	while (ntbl && size > RHT_NEST_LEN) {
		index = hash & (RHT_NEST_LEN - 1);
		size >>= RHT_NEST_SHIFT;
		hash >>= RHT_NEST_SHIFT;
		ntbl = nested_table_alloc(&ntbl[index].table);
	}
	if (!ntbl)
		return nullptr;
	return &ntbl[hash].bucket;
}

void *rhashtable_insert_slow(struct rhashtable *ht, const void *key, struct rhash_head *obj)
{
	void *data;

	do {
		rcu_read_lock();
		data = rhashtable_try_insert(ht, key, obj);
		rcu_read_unlock();
	} while (PTR_ERR(data) == -EAGAIN);
	return data;
}

int rhashtable_init_noprof(struct rhashtable *ht, const struct rhashtable_params *params)
{
	struct bucket_table *tbl;
	unsigned int size;

	if ((!params->key_len && !params->obj_hashfn) || (params->obj_hashfn && !params->obj_cmpfn))
		return -EINVAL;

	memset(ht, 0, sizeof(*ht));
	mutex_init(&ht->mutex);
	spin_lock_init(&ht->lock);
	ht->p = *params;

	if (params->min_size)
		ht->p.min_size = (u16)rht_roundup_pow_of_two(params->min_size);

	ht->max_elems = 1u << 31;
	if (params->max_size) {
		ht->p.max_size = (unsigned int)rht_rounddown_pow_of_two(params->max_size);
		if (ht->p.max_size < ht->max_elems / 2)
			ht->max_elems = ht->p.max_size * 2;
	}
	if (ht->p.min_size < HASH_MIN_SIZE)
		ht->p.min_size = HASH_MIN_SIZE;

	if (params->nelem_hint)
		size = (unsigned int)kmax<unsigned long>(rht_roundup_pow_of_two(params->nelem_hint * 4 / 3),
							 ht->p.min_size);
	else
		size = kmax<unsigned int>(HASH_DEFAULT_SIZE, ht->p.min_size);

	ht->key_len = ht->p.key_len;
	if (!params->hashfn) {
		ht->p.hashfn = jhash;
		if (!(ht->key_len & (sizeof(u32) - 1))) {
			ht->key_len /= sizeof(u32);
			ht->p.hashfn = rhashtable_jhash2;
		}
	}

	tbl = bucket_table_alloc(ht, size, GFP_KERNEL);
	if (unlikely(!tbl))
		tbl = bucket_table_alloc(ht, ht->p.min_size, GFP_KERNEL | __GFP_NOFAIL);
	if (unlikely(!tbl))
		return -ENOMEM;

	atomic_set(&ht->nelems, 0);
	rcu_assign_pointer(ht->tbl, tbl);
	INIT_WORK(&ht->run_work, rht_deferred_worker);
	return 0;
}

int rhltable_init_noprof(struct rhltable *hlt, const struct rhashtable_params *params)
{
	int err = rhashtable_init_noprof(&hlt->ht, params);

	if (err)
		return err;
	hlt->ht.rhlist = true;
	return 0;
}

void rhashtable_walk_enter(struct rhashtable *ht, struct rhashtable_iter *iter)
{
	iter->ht = ht;
	iter->p = nullptr;
	iter->list = nullptr;
	iter->slot = 0;
	iter->skip = 0;
	iter->end_of_table = false;

	spin_lock(&ht->lock);
	iter->walker.tbl = ht->tbl;
	rht_list_add(&iter->walker.list, &iter->walker.tbl->walkers);
	spin_unlock(&ht->lock);
}

void rhashtable_walk_exit(struct rhashtable_iter *iter)
{
	spin_lock(&iter->ht->lock);
	if (iter->walker.tbl)
		rht_list_del(&iter->walker.list);
	spin_unlock(&iter->ht->lock);
}

int rhashtable_walk_start_check(struct rhashtable_iter *iter)
{
	struct rhashtable *ht = iter->ht;
	bool rhlist = ht->rhlist;

	rcu_read_lock();

	spin_lock(&ht->lock);
	if (iter->walker.tbl)
		rht_list_del(&iter->walker.list);
	spin_unlock(&ht->lock);

	if (iter->end_of_table)
		return 0;
	if (!iter->walker.tbl) {
		iter->walker.tbl = rcu_dereference(ht->tbl);
		iter->slot = 0;
		iter->skip = 0;
		return -EAGAIN;
	}

	if (iter->p) {
		/* The remembered object may be gone; find it and recount. */
		struct rhash_head *p;
		unsigned int skip = 0;

		rht_for_each_from(p, rht_walk_first(iter->walker.tbl, iter->slot)) {
			if (!rhlist) {
				skip++;
				if (p == iter->p) {
					iter->skip = skip;
					return 0;
				}
				continue;
			}
			for (struct rhlist_head *list = container_of(p, struct rhlist_head, rhead); list;
			     list = rcu_dereference(list->next)) {
				skip++;
				if (list == iter->list) {
					iter->p = p;
					iter->skip = skip;
					return 0;
				}
			}
		}
		iter->p = nullptr;
	}
	return 0;
}

void *rhashtable_walk_next(struct rhashtable_iter *iter)
{
	struct rhlist_head *list = iter->list;
	struct rhashtable *ht = iter->ht;
	struct rhash_head *p = iter->p;
	bool rhlist = ht->rhlist;

	if (p) {
		if (!rhlist || !(list = rcu_dereference(list->next))) {
			p = rcu_dereference(p->next);
			list = container_of(p, struct rhlist_head, rhead);
		}
		if (!rht_is_a_nulls(p)) {
			iter->skip++;
			iter->p = p;
			iter->list = list;
			return rht_obj(ht, rhlist ? &list->rhead : p);
		}
		iter->skip = 0;
		iter->slot++;
	}
	return __rhashtable_walk_find_next(iter);
}

void *rhashtable_walk_peek(struct rhashtable_iter *iter)
{
	struct rhashtable *ht = iter->ht;

	if (iter->p)
		return rht_obj(ht, ht->rhlist ? &iter->list->rhead : iter->p);
	/* skip counts past the last object returned; step back onto it. */
	if (iter->skip)
		iter->skip--;
	return __rhashtable_walk_find_next(iter);
}

void rhashtable_walk_stop(struct rhashtable_iter *iter)
{
	struct bucket_table *tbl = iter->walker.tbl;

	if (tbl) {
		struct rhashtable *ht = iter->ht;

		spin_lock(&ht->lock);
		if (tbl->rcu.func != RHT_RCU_NOT_QUEUED)
			/* Being freed: the next start restarts on the new table. */
			iter->walker.tbl = nullptr;
		else
			rht_list_add(&iter->walker.list, &tbl->walkers);
		spin_unlock(&ht->lock);
	}
	rcu_read_unlock();
}

void rhashtable_free_and_destroy(struct rhashtable *ht, void (*free_fn)(void *ptr, void *arg), void *arg)
{
	struct bucket_table *tbl, *next_tbl;

	cancel_work_sync(&ht->run_work);

	mutex_lock(&ht->mutex);
	tbl = ht->tbl;
	while (tbl) {
		if (free_fn) {
			for (unsigned int i = 0; i < tbl->size; i++) {
				struct rhash_head *pos = rht_ptr(rht_bucket(tbl, i));

				while (!rht_is_a_nulls(pos)) {
					struct rhash_head *next = pos->next;

					rhashtable_free_one(ht, pos, free_fn, arg);
					pos = next;
				}
			}
		}
		next_tbl = tbl->future_tbl;
		bucket_table_free(tbl);
		tbl = next_tbl;
	}
	mutex_unlock(&ht->mutex);
}

void rhashtable_destroy(struct rhashtable *ht)
{
	rhashtable_free_and_destroy(ht, nullptr, nullptr);
}

} // extern "C"
