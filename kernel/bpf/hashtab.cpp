/*
 * Hash maps: plain, per-CPU, LRU and LRU per-CPU.
 *
 * Buckets hold RCU-protected chains that end in a "nulls" marker naming
 * their bucket. Lookups take no lock; writers take the bucket's raw spin
 * lock. Preallocated elements go back to the free list at once, so a
 * reader may follow an element into another bucket's chain: reaching a
 * marker that names another bucket sends it back to the start of its own.
 *
 * Bucket locks are grouped in eight per-CPU re-entry counters: a program
 * that fires inside another update of the same group on the same CPU gets
 * -EBUSY instead of spinning on a lock its own CPU holds.
 */
#include "bpf_lru_list.h"
#include "memalloc.h"
#include "percpu_freelist.h"

#include <kavro/bpf.h>
#include <kavro/btf.h>
#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/irqflags.h>
#include <kavro/jhash.h>
#include <kavro/kernel.h>
#include <kavro/percpu.h>
#include <kavro/preempt.h>
#include <kavro/random.h>
#include <kavro/rcupdate.h>
#include <kavro/slab.h>
#include <kavro/smp.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>

namespace {

constexpr u32 HTAB_CREATE_FLAG_MASK = BPF_F_NO_PREALLOC | BPF_F_NO_COMMON_LRU | BPF_F_NUMA_NODE |
				      BPF_F_RDONLY | BPF_F_WRONLY | BPF_F_RDONLY_PROG |
				      BPF_F_WRONLY_PROG | BPF_F_ZERO_SEED;
static_assert(HTAB_CREATE_FLAG_MASK == 0x1df, "hash creation flags");
constexpr u32 HASHTAB_MAP_LOCK_COUNT = 8;
constexpr u32 HASHTAB_MAP_LOCK_MASK = HASHTAB_MAP_LOCK_COUNT - 1;
constexpr u32 BATCH_BUCKET_SIZE = 5;

struct nulls_node {
	struct nulls_node *next;
	struct nulls_node **pprev;
};

struct nulls_head {
	struct nulls_node *first;
};

bool is_a_nulls(const struct nulls_node *p)
{
	return (unsigned long)p & 1;
}

u32 get_nulls_value(const struct nulls_node *p)
{
	return (u32)((unsigned long)p >> 1);
}

struct nulls_node *make_nulls(u32 v)
{
	return (struct nulls_node *)(((unsigned long)v << 1) | 1);
}

struct bucket {
	struct nulls_head head;
	raw_spinlock_t raw_lock;
};

struct htab_elem {
	union {
		struct nulls_node hash_node;
		struct {
			void *padding;
			union {
				struct pcpu_freelist_node fnode;
				struct htab_elem *batch_flink;
			};
		};
	};
	union {
		void *ptr_to_pptr;
		struct bpf_lru_node lru_node;
	};
	u32 hash;
	char key[] __attribute__((aligned(8)));
};

static_assert(offsetof(struct htab_elem, key) == 48, "the element header is 48 bytes");
static_assert(offsetof(struct htab_elem, hash) - offsetof(struct htab_elem, lru_node) == 24,
	      "the hash word sits 24 bytes after the LRU node");

struct bpf_htab {
	struct bpf_map map;
	struct bpf_mem_alloc ma;
	struct bpf_mem_alloc pcpu_ma;
	struct bucket *buckets;
	void *elems;
	union {
		struct pcpu_freelist freelist;
		struct bpf_lru lru;
	};
	struct htab_elem **extra_elems; /* per-CPU */
	atomic_t count;
	u32 n_buckets;
	u32 elem_size;
	u32 hashrnd;
	int *map_locked[HASHTAB_MAP_LOCK_COUNT]; /* per-CPU */
};

struct bpf_htab *to_htab(const struct bpf_map *map)
{
	return container_of(const_cast<struct bpf_map *>(map), struct bpf_htab, map);
}

bool htab_is_lru(const struct bpf_htab *htab)
{
	return htab->map.map_type == BPF_MAP_TYPE_LRU_HASH ||
	       htab->map.map_type == BPF_MAP_TYPE_LRU_PERCPU_HASH;
}

bool htab_is_percpu(const struct bpf_htab *htab)
{
	return htab->map.map_type == BPF_MAP_TYPE_PERCPU_HASH ||
	       htab->map.map_type == BPF_MAP_TYPE_LRU_PERCPU_HASH;
}

bool htab_is_prealloc(const struct bpf_htab *htab)
{
	return !(htab->map.map_flags & BPF_F_NO_PREALLOC);
}

bool htab_has_extra_elems(const struct bpf_htab *htab)
{
	return !htab_is_percpu(htab) && !htab_is_lru(htab);
}

u32 key_area(const struct bpf_map *map)
{
	return bpf_round8(map->key_size);
}

void *elem_value(const struct bpf_htab *htab, struct htab_elem *l)
{
	return l->key + key_area(&htab->map);
}

void *elem_pptr(const struct bpf_htab *htab, struct htab_elem *l)
{
	return *(void **)elem_value(htab, l);
}

void set_elem_pptr(const struct bpf_htab *htab, struct htab_elem *l, void *pptr)
{
	*(void **)elem_value(htab, l) = pptr;
}

struct htab_elem *get_elem(const struct bpf_htab *htab, u32 i)
{
	return (struct htab_elem *)((char *)htab->elems + (u64)i * htab->elem_size);
}

u32 htab_map_hash(const void *key, u32 key_len, u32 hashrnd)
{
	if ((key_len & 3) == 0)
		return jhash2((const u32 *)key, key_len / 4, hashrnd);
	return jhash(key, key_len, hashrnd);
}

struct bucket *select_bucket(const struct bpf_htab *htab, u32 hash)
{
	return &htab->buckets[hash & (htab->n_buckets - 1)];
}

/* Takes a bucket lock, or -EBUSY when this CPU already holds one of its group. */
int htab_lock_bucket(const struct bpf_htab *htab, struct bucket *b, u32 hash,
		     unsigned long *pflags)
{
	unsigned long flags;
	u32 group = hash & min(HASHTAB_MAP_LOCK_MASK, htab->n_buckets - 1);

	preempt_disable();
	local_irq_save(flags);
	int *locked = this_cpu_ptr((int *)htab->map_locked[group]);
	if (++*locked != 1) {
		--*locked;
		local_irq_restore(flags);
		preempt_enable();
		return -EBUSY;
	}
	raw_spin_lock(&b->raw_lock);
	*pflags = flags;
	return 0;
}

void htab_unlock_bucket(const struct bpf_htab *htab, struct bucket *b, u32 hash,
			unsigned long flags)
{
	u32 group = hash & min(HASHTAB_MAP_LOCK_MASK, htab->n_buckets - 1);

	raw_spin_unlock(&b->raw_lock);
	--*this_cpu_ptr((int *)htab->map_locked[group]);
	local_irq_restore(flags);
	preempt_enable();
}

/* Chain operations; writers hold the bucket lock. */
void chain_add_head(struct htab_elem *l, struct nulls_head *h)
{
	struct nulls_node *n = &l->hash_node, *first = h->first;

	n->next = first;
	n->pprev = &h->first;
	/* Published last, so a reader sees a fully linked element. */
	__atomic_store_n(&h->first, n, __ATOMIC_RELEASE);
	if (!is_a_nulls(first))
		first->pprev = &n->next;
}

void chain_del(struct htab_elem *l)
{
	struct nulls_node *n = &l->hash_node, *next = n->next, **pprev = n->pprev;

	WRITE_ONCE(*pprev, next);
	if (!is_a_nulls(next))
		next->pprev = pprev;
}

struct htab_elem *node_elem(struct nulls_node *n)
{
	return container_of(n, struct htab_elem, hash_node);
}

struct nulls_node *chain_next(struct nulls_node *n)
{
	return __atomic_load_n(&n->next, __ATOMIC_ACQUIRE);
}

struct htab_elem *lookup_elem_raw(struct nulls_head *head, u32 hash, const void *key,
				  u32 key_size)
{
	for (struct nulls_node *n = chain_next((struct nulls_node *)head); !is_a_nulls(n);
	     n = chain_next(n)) {
		struct htab_elem *l = node_elem(n);
		if (l->hash == hash && !memcmp(l->key, key, key_size))
			return l;
	}
	return nullptr;
}

/* The lock-free walk: a marker of another bucket means the walk was moved; restart. */
struct htab_elem *lookup_nulls_elem_raw(struct nulls_head *head, u32 hash, const void *key,
					u32 key_size, u32 idx)
{
again:
	struct nulls_node *n = chain_next((struct nulls_node *)head);
	for (; !is_a_nulls(n); n = chain_next(n)) {
		struct htab_elem *l = node_elem(n);
		if (READ_ONCE(l->hash) == hash && !memcmp(l->key, key, key_size))
			return l;
	}
	if (get_nulls_value(n) != idx)
		goto again;
	return nullptr;
}

} // namespace

extern "C" void *__htab_map_lookup_elem(struct bpf_map *map, void *key);

namespace {

struct htab_elem *lookup_elem(struct bpf_htab *htab, const void *key, u32 hash)
{
	u32 idx = hash & (htab->n_buckets - 1);
	return lookup_nulls_elem_raw(&htab->buckets[idx].head, hash, key, htab->map.key_size, idx);
}

void pcpu_copy_value(struct bpf_htab *htab, void *pptr, void *value, bool onallcpus)
{
	u32 size = htab->map.value_size;

	if (!onallcpus) {
		copy_map_value(&htab->map, this_cpu_ptr(pptr), value);
		bpf_obj_free_fields(htab->map.record, this_cpu_ptr(pptr));
		return;
	}
	u32 stride = bpf_round8(size);
	int off = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		void *val = per_cpu_ptr(pptr, cpu);
		copy_map_value_long(&htab->map, val, (char *)value + off);
		bpf_obj_free_fields(htab->map.record, val);
		off += stride;
	}
}

/* Every CPU's copy of a per-CPU value handed out in CPU order, fields read as empty. */
void pcpu_copy_out(struct bpf_htab *htab, void *pptr, void *value)
{
	u32 stride = bpf_round8(htab->map.value_size);
	int off = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		copy_map_value_long(&htab->map, (char *)value + off, per_cpu_ptr(pptr, cpu));
		check_and_init_map_value(&htab->map, (char *)value + off);
		off += stride;
	}
}

/* The value handed out of a plain element, under its lock when asked. */
void copy_out(struct bpf_htab *htab, void *dst, struct htab_elem *l, u64 elem_flags)
{
	if (elem_flags & BPF_F_LOCK)
		copy_map_value_locked(&htab->map, dst, elem_value(htab, l), true);
	else
		copy_map_value(&htab->map, dst, elem_value(htab, l));
	check_and_init_map_value(&htab->map, dst);
}

/* What an element's fields hold goes before the element is reused or freed. */
void check_and_free_fields(struct bpf_htab *htab, struct htab_elem *l)
{
	if (IS_ERR_OR_NULL(htab->map.record))
		return;
	if (htab_is_percpu(htab)) {
		void *pptr = elem_pptr(htab, l);
		unsigned int cpu;
		for_each_possible_cpu(cpu)
			bpf_obj_free_fields(htab->map.record, per_cpu_ptr(pptr, cpu));
	} else {
		bpf_obj_free_fields(htab->map.record, elem_value(htab, l));
	}
}

/* A new element's value: this CPU's copy from the program, the others zeroed. */
void pcpu_init_value(struct bpf_htab *htab, void *pptr, void *value, bool onallcpus)
{
	if (onallcpus) {
		pcpu_copy_value(htab, pptr, value, true);
		return;
	}
	unsigned int current_cpu = raw_smp_processor_id();
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		void *val = per_cpu_ptr(pptr, cpu);
		if (cpu == current_cpu)
			copy_map_value_long(&htab->map, val, value);
		else
			zero_map_value(&htab->map, val);
	}
}

void free_htab_elem(struct bpf_htab *htab, struct htab_elem *l)
{
	check_and_free_fields(htab, l);
	if (htab_is_prealloc(htab)) {
		__pcpu_freelist_push(&htab->freelist, &l->fnode);
		return;
	}
	atomic_dec(&htab->count);
	if (htab_is_percpu(htab))
		bpf_mem_cache_free(&htab->pcpu_ma, l->ptr_to_pptr);
	bpf_mem_cache_free(&htab->ma, l);
}

struct htab_elem *alloc_htab_elem(struct bpf_htab *htab, void *key, void *value, u32 key_size,
				  u32 hash, bool percpu, bool onallcpus,
				  struct htab_elem *old_elem)
{
	bool prealloc = htab_is_prealloc(htab);
	struct htab_elem *l_new;

	if (prealloc) {
		if (old_elem) {
			/* Swap with this CPU's spare: replacing never needs the free list. */
			struct htab_elem **pl_new = this_cpu_ptr(htab->extra_elems);
			l_new = *pl_new;
			*pl_new = old_elem;
		} else {
			struct pcpu_freelist_node *l = __pcpu_freelist_pop(&htab->freelist);
			if (!l)
				return (struct htab_elem *)ERR_PTR(-E2BIG);
			l_new = container_of(l, struct htab_elem, fnode);
		}
	} else {
		if (atomic_inc_return(&htab->count) > (int)htab->map.max_entries && !old_elem) {
			atomic_dec(&htab->count);
			return (struct htab_elem *)ERR_PTR(-E2BIG);
		}
		l_new = (struct htab_elem *)bpf_mem_cache_alloc(&htab->ma);
		if (!l_new) {
			atomic_dec(&htab->count);
			return (struct htab_elem *)ERR_PTR(-ENOMEM);
		}
		/* Fresh from the allocator: the fields start empty. */
		if (!percpu)
			bpf_obj_init(htab->map.record, elem_value(htab, l_new));
	}

	memcpy(l_new->key, key, key_size);
	if (percpu) {
		void *pptr;
		if (prealloc) {
			pptr = elem_pptr(htab, l_new);
		} else {
			void *holder = bpf_mem_cache_alloc(&htab->pcpu_ma);
			if (!holder) {
				bpf_mem_cache_free(&htab->ma, l_new);
				atomic_dec(&htab->count);
				return (struct htab_elem *)ERR_PTR(-ENOMEM);
			}
			l_new->ptr_to_pptr = holder;
			pptr = *(void **)holder;
			set_elem_pptr(htab, l_new, pptr);
			unsigned int cpu;
			for_each_possible_cpu(cpu)
				bpf_obj_init(htab->map.record, per_cpu_ptr(pptr, cpu));
		}
		pcpu_init_value(htab, pptr, value, onallcpus);
	} else {
		copy_map_value(&htab->map, elem_value(htab, l_new), value);
	}
	l_new->hash = hash;
	return l_new;
}

int check_flags(struct htab_elem *l_old, u64 map_flags)
{
	if (l_old && (map_flags & ~BPF_F_LOCK) == BPF_NOEXIST)
		return -EEXIST;
	if (!l_old && (map_flags & ~BPF_F_LOCK) == BPF_EXIST)
		return -ENOENT;
	return 0;
}

/* The per-CPU and LRU free paths of an element removed from its chain. */
void htab_lru_push_free(struct bpf_htab *htab, struct htab_elem *elem)
{
	check_and_free_fields(htab, elem);
	bpf_lru_push_free(&htab->lru, &elem->lru_node);
}

struct htab_elem *prealloc_lru_pop(struct bpf_htab *htab, void *key, u32 hash)
{
	struct bpf_lru_node *node = bpf_lru_pop_free(&htab->lru, hash);
	if (!node)
		return nullptr;
	struct htab_elem *l = container_of(node, struct htab_elem, lru_node);
	memcpy(l->key, key, htab->map.key_size);
	return l;
}

/* The LRU's eviction callback: unlink this very element if its bucket can be locked. */
bool htab_lru_map_delete_node(void *arg, struct bpf_lru_node *node)
{
	struct bpf_htab *htab = (struct bpf_htab *)arg;
	struct htab_elem *tgt_l = container_of(node, struct htab_elem, lru_node);
	struct bucket *b = select_bucket(htab, tgt_l->hash);
	unsigned long flags;
	bool found = false;

	if (htab_lock_bucket(htab, b, tgt_l->hash, &flags))
		return false;
	for (struct nulls_node *n = b->head.first; !is_a_nulls(n); n = n->next) {
		if (node_elem(n) == tgt_l) {
			chain_del(tgt_l);
			check_and_free_fields(htab, tgt_l);
			found = true;
			break;
		}
	}
	htab_unlock_bucket(htab, b, tgt_l->hash, flags);
	return found;
}

/* Preallocated elements: max_entries, and a spare per CPU for the types that keep one. */
u32 prealloc_count(const struct bpf_htab *htab)
{
	return htab->map.max_entries + (htab_has_extra_elems(htab) ? num_possible_cpus() : 0);
}

void htab_free_prealloced(struct bpf_htab *htab)
{
	u32 num = prealloc_count(htab);

	if (htab_is_percpu(htab))
		for (u32 i = 0; i < num; i++)
			free_percpu(elem_pptr(htab, get_elem(htab, i)));
	bpf_map_area_free(htab->elems);
}

int prealloc_init(struct bpf_htab *htab)
{
	u32 num_entries = htab->map.max_entries;
	int err = -ENOMEM;

	if (htab_has_extra_elems(htab))
		num_entries += num_possible_cpus();
	htab->elems = bpf_map_area_alloc((u64)htab->elem_size * num_entries, htab->map.numa_node);
	if (!htab->elems)
		return -ENOMEM;
	if (htab_is_percpu(htab)) {
		u32 size = bpf_round8(htab->map.value_size);
		for (u32 i = 0; i < num_entries; i++) {
			void *pptr = __alloc_percpu_gfp(size, 8, GFP_USER | __GFP_NOWARN);
			if (!pptr) {
				/* Free the areas made so far; the rest are still null. */
				htab_free_prealloced(htab);
				return -ENOMEM;
			}
			set_elem_pptr(htab, get_elem(htab, i), pptr);
		}
	}
	if (htab_is_lru(htab))
		err = bpf_lru_init(&htab->lru, htab->map.map_flags & BPF_F_NO_COMMON_LRU,
				   offsetof(struct htab_elem, hash) -
					   offsetof(struct htab_elem, lru_node),
				   htab_lru_map_delete_node, htab);
	else
		err = pcpu_freelist_init(&htab->freelist);
	if (err) {
		htab_free_prealloced(htab);
		return err;
	}
	if (htab_is_lru(htab))
		bpf_lru_populate(&htab->lru, htab->elems, offsetof(struct htab_elem, lru_node),
				 htab->elem_size, num_entries);
	else
		pcpu_freelist_populate(&htab->freelist, (char *)htab->elems +
					       offsetof(struct htab_elem, fnode),
				       htab->elem_size, num_entries);
	return 0;
}

void prealloc_destroy(struct bpf_htab *htab)
{
	htab_free_prealloced(htab);
	if (htab_is_lru(htab))
		bpf_lru_destroy(&htab->lru);
	else
		pcpu_freelist_destroy(&htab->freelist);
}

int alloc_extra_elems(struct bpf_htab *htab)
{
	unsigned int cpu;

	htab->extra_elems = alloc_percpu(struct htab_elem *);
	if (!htab->extra_elems)
		return -ENOMEM;
	for_each_possible_cpu(cpu) {
		struct pcpu_freelist_node *l = __pcpu_freelist_pop(&htab->freelist);
		/* The free list was just filled with max_entries plus one per CPU. */
		*per_cpu_ptr(htab->extra_elems, cpu) = container_of(l, struct htab_elem, fnode);
	}
	return 0;
}

void delete_all_elements(struct bpf_htab *htab)
{
	for (u32 i = 0; i < htab->n_buckets; i++) {
		struct nulls_head *head = &htab->buckets[i].head;
		for (struct nulls_node *n = head->first, *next; !is_a_nulls(n); n = next) {
			next = n->next;
			struct htab_elem *l = node_elem(n);
			chain_del(l);
			free_htab_elem(htab, l);
		}
	}
}

} // namespace

extern "C" {

int htab_map_alloc_check(union bpf_attr *attr)
{
	bool percpu = attr->map_type == BPF_MAP_TYPE_PERCPU_HASH ||
		      attr->map_type == BPF_MAP_TYPE_LRU_PERCPU_HASH;
	bool lru = attr->map_type == BPF_MAP_TYPE_LRU_HASH ||
		   attr->map_type == BPF_MAP_TYPE_LRU_PERCPU_HASH;
	bool prealloc = !(attr->map_flags & BPF_F_NO_PREALLOC);
	bool percpu_lru = attr->map_flags & BPF_F_NO_COMMON_LRU;
	bool zero_seed = attr->map_flags & BPF_F_ZERO_SEED;
	int numa_node = (attr->map_flags & BPF_F_NUMA_NODE) ? (int)attr->numa_node : -1;

	if (zero_seed && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	if ((attr->map_flags & ~HTAB_CREATE_FLAG_MASK) ||
	    ((attr->map_flags & BPF_F_RDONLY_PROG) && (attr->map_flags & BPF_F_WRONLY_PROG)))
		return -EINVAL;
	if (!lru && percpu_lru)
		return -EINVAL;
	if (lru && !prealloc)
		return -ENOTSUPP;
	if (numa_node != -1 && (percpu || percpu_lru))
		return -EINVAL;
	if (attr->max_entries == 0 || attr->key_size == 0 || attr->value_size == 0)
		return -EINVAL;
	if ((u64)attr->key_size + attr->value_size >= KMALLOC_MAX_SIZE - sizeof(struct htab_elem))
		return -E2BIG;
	if (percpu && bpf_round8(attr->value_size) > PCPU_MIN_UNIT_SIZE)
		return -E2BIG;
	return 0;
}

void htab_map_free(struct bpf_map *map);

struct bpf_map *htab_map_alloc(union bpf_attr *attr)
{
	bool percpu = attr->map_type == BPF_MAP_TYPE_PERCPU_HASH ||
		      attr->map_type == BPF_MAP_TYPE_LRU_PERCPU_HASH;
	bool percpu_lru = attr->map_flags & BPF_F_NO_COMMON_LRU;
	int err = -ENOMEM;

	struct bpf_htab *htab = (struct bpf_htab *)kzalloc(sizeof(*htab), GFP_USER | __GFP_NOWARN);
	if (!htab)
		return (struct bpf_map *)ERR_PTR(-ENOMEM);
	bpf_map_init_from_attr(&htab->map, attr);
	htab->map.map_type = (enum bpf_map_type)attr->map_type;

	if (percpu_lru) {
		/* Every CPU's LRU gets the same number of elements. */
		u32 ncpus = num_possible_cpus();
		u64 r = ((u64)htab->map.max_entries + ncpus - 1) / ncpus * ncpus;
		htab->map.max_entries = r > U32_MAX ? htab->map.max_entries / ncpus * ncpus : (u32)r;
	}
	if (htab->map.max_entries > 1U << 31) {
		kfree(htab);
		return (struct bpf_map *)ERR_PTR(-E2BIG);
	}
	htab->n_buckets = htab->map.max_entries > 1 ? 1U << fls(htab->map.max_entries - 1) : 1;
	htab->elem_size = sizeof(struct htab_elem) + bpf_round8(htab->map.key_size) +
			  (percpu ? sizeof(void *) : bpf_round8(htab->map.value_size));
	if (htab->n_buckets > 0x0fffffff) {
		kfree(htab);
		return (struct bpf_map *)ERR_PTR(-E2BIG);
	}

	htab->buckets = (struct bucket *)bpf_map_area_alloc(
		(u64)htab->n_buckets * sizeof(struct bucket), htab->map.numa_node);
	if (!htab->buckets)
		goto free_htab;
	for (auto &locked : htab->map_locked) {
		locked = (int *)__alloc_percpu_gfp(sizeof(int), sizeof(int), GFP_USER | __GFP_NOWARN);
		if (!locked)
			goto free_map_locked;
	}
	htab->hashrnd = (htab->map.map_flags & BPF_F_ZERO_SEED) ? 0 : get_random_u32();
	for (u32 i = 0; i < htab->n_buckets; i++) {
		htab->buckets[i].head.first = make_nulls(i);
		raw_spin_lock_init(&htab->buckets[i].raw_lock);
	}
	atomic_set(&htab->count, 0);

	if (htab_is_prealloc(htab)) {
		err = prealloc_init(htab);
		if (err)
			goto free_map_locked;
		if (htab_has_extra_elems(htab)) {
			err = alloc_extra_elems(htab);
			if (err)
				goto free_prealloc;
		}
	} else {
		err = bpf_mem_alloc_init(&htab->ma, htab->elem_size, false);
		if (err)
			goto free_map_locked;
		if (percpu) {
			err = bpf_mem_alloc_init(&htab->pcpu_ma, bpf_round8(htab->map.value_size),
						 true);
			if (err)
				goto free_map_locked;
		}
	}
	return &htab->map;

free_prealloc:
	prealloc_destroy(htab);
free_map_locked:
	for (auto locked : htab->map_locked)
		free_percpu(locked);
	bpf_map_area_free(htab->buckets);
free_htab:
	kfree(htab);
	return (struct bpf_map *)ERR_PTR(err);
}

/* Timers and work items of every element stop once user space can no longer reach the map. */
void htab_map_free_timers_and_wq(struct bpf_map *map)
{
	struct bpf_htab *htab = to_htab(map);
	bool timer = btf_record_has_field(map->record, BPF_TIMER);
	bool wq = btf_record_has_field(map->record, BPF_WORKQUEUE);

	if (!timer && !wq)
		return;
	auto stop = [&](struct htab_elem *l) {
		void *val = elem_value(htab, l);
		if (timer)
			bpf_obj_free_timer(map->record, val);
		if (wq)
			bpf_obj_free_workqueue(map->record, val);
	};
	if (htab_is_prealloc(htab)) {
		for (u32 i = 0; i < prealloc_count(htab); i++)
			stop(get_elem(htab, i));
		return;
	}
	RcuReadGuard rcu;
	for (u32 i = 0; i < htab->n_buckets; i++)
		for (struct nulls_node *n = chain_next((struct nulls_node *)&htab->buckets[i].head);
		     !is_a_nulls(n); n = chain_next(n))
			stop(node_elem(n));
}

void htab_map_free(struct bpf_map *map)
{
	struct bpf_htab *htab = to_htab(map);

	if (htab_is_prealloc(htab) && !IS_ERR_OR_NULL(map->record) && htab->elems)
		for (u32 i = 0; i < prealloc_count(htab); i++)
			check_and_free_fields(htab, get_elem(htab, i));
	if (!htab_is_prealloc(htab)) {
		delete_all_elements(htab);
		bpf_mem_alloc_destroy(&htab->ma);
		if (htab_is_percpu(htab))
			bpf_mem_alloc_destroy(&htab->pcpu_ma);
	} else {
		prealloc_destroy(htab);
	}
	free_percpu(htab->extra_elems);
	bpf_map_area_free(htab->buckets);
	for (auto locked : htab->map_locked)
		free_percpu(locked);
	kfree(htab);
}

void *__htab_map_lookup_elem(struct bpf_map *map, void *key)
{
	struct bpf_htab *htab = to_htab(map);
	u32 hash = htab_map_hash(key, map->key_size, htab->hashrnd);
	return lookup_elem(htab, key, hash);
}

void *htab_map_lookup_elem(struct bpf_map *map, void *key)
{
	struct htab_elem *l = (struct htab_elem *)__htab_map_lookup_elem(map, key);
	return l ? elem_value(to_htab(map), l) : nullptr;
}

void *htab_lru_map_lookup_elem(struct bpf_map *map, void *key)
{
	struct htab_elem *l = (struct htab_elem *)__htab_map_lookup_elem(map, key);
	if (!l)
		return nullptr;
	bpf_lru_node_set_ref(&l->lru_node);
	return elem_value(to_htab(map), l);
}

void *htab_lru_map_lookup_elem_sys(struct bpf_map *map, void *key)
{
	return htab_map_lookup_elem(map, key);
}

void *htab_percpu_map_lookup_elem(struct bpf_map *map, void *key)
{
	struct htab_elem *l = (struct htab_elem *)__htab_map_lookup_elem(map, key);
	return l ? this_cpu_ptr(elem_pptr(to_htab(map), l)) : nullptr;
}

void *htab_percpu_map_lookup_percpu_elem(struct bpf_map *map, void *key, u32 cpu)
{
	if (cpu >= nr_cpu_ids)
		return nullptr;
	struct htab_elem *l = (struct htab_elem *)__htab_map_lookup_elem(map, key);
	return l ? per_cpu_ptr(elem_pptr(to_htab(map), l), cpu) : nullptr;
}

void *htab_lru_percpu_map_lookup_elem(struct bpf_map *map, void *key)
{
	struct htab_elem *l = (struct htab_elem *)__htab_map_lookup_elem(map, key);
	if (!l)
		return nullptr;
	bpf_lru_node_set_ref(&l->lru_node);
	return this_cpu_ptr(elem_pptr(to_htab(map), l));
}

void *htab_lru_percpu_map_lookup_percpu_elem(struct bpf_map *map, void *key, u32 cpu)
{
	if (cpu >= nr_cpu_ids)
		return nullptr;
	struct htab_elem *l = (struct htab_elem *)__htab_map_lookup_elem(map, key);
	if (!l)
		return nullptr;
	bpf_lru_node_set_ref(&l->lru_node);
	return per_cpu_ptr(elem_pptr(to_htab(map), l), cpu);
}

int htab_map_get_next_key(struct bpf_map *map, void *key, void *next_key)
{
	struct bpf_htab *htab = to_htab(map);
	u32 key_size = map->key_size;
	u32 i = 0;

	if (key) {
		u32 hash = htab_map_hash(key, key_size, htab->hashrnd);
		struct nulls_head *head = &select_bucket(htab, hash)->head;
		struct htab_elem *l = lookup_nulls_elem_raw(head, hash, key, key_size,
							    hash & (htab->n_buckets - 1));
		if (l) {
			struct nulls_node *n = chain_next(&l->hash_node);
			if (!is_a_nulls(n)) {
				memcpy(next_key, node_elem(n)->key, key_size);
				return 0;
			}
			i = (hash & (htab->n_buckets - 1)) + 1;
		}
	}
	for (; i < htab->n_buckets; i++) {
		struct nulls_node *n = chain_next((struct nulls_node *)&htab->buckets[i].head);
		if (!is_a_nulls(n)) {
			memcpy(next_key, node_elem(n)->key, key_size);
			return 0;
		}
	}
	return -ENOENT;
}

long htab_map_update_elem(struct bpf_map *map, void *key, void *value, u64 map_flags)
{
	struct bpf_htab *htab = to_htab(map);
	u32 key_size = map->key_size;
	unsigned long flags;

	if ((map_flags & ~BPF_F_LOCK) > BPF_EXIST)
		return -EINVAL;
	u32 hash = htab_map_hash(key, key_size, htab->hashrnd);
	struct bucket *b = select_bucket(htab, hash);
	struct htab_elem *l_old;
	int ret;

	if (map_flags & BPF_F_LOCK) {
		if (!btf_record_has_field(map->record, BPF_SPIN_LOCK))
			return -EINVAL;
		/* An existing element is updated in place under its own lock. */
		l_old = lookup_nulls_elem_raw(&b->head, hash, key, key_size,
					      hash & (htab->n_buckets - 1));
		ret = check_flags(l_old, map_flags);
		if (ret)
			return ret;
		if (l_old) {
			copy_map_value_locked(map, elem_value(htab, l_old), value, false);
			return 0;
		}
	}
	ret = htab_lock_bucket(htab, b, hash, &flags);
	if (ret)
		return ret;
	l_old = lookup_elem_raw(&b->head, hash, key, key_size);
	ret = check_flags(l_old, map_flags);
	if (ret)
		goto err;
	if (l_old && (map_flags & BPF_F_LOCK)) {
		/* Inserted meanwhile: the same in-place copy. */
		copy_map_value_locked(map, elem_value(htab, l_old), value, false);
		goto err;
	}
	{
		struct htab_elem *l_new = alloc_htab_elem(htab, key, value, key_size, hash, false,
							  false, l_old);
		if (IS_ERR(l_new)) {
			ret = (int)PTR_ERR(l_new);
			goto err;
		}
		/* New first, so a reader finds either the old or the new element. */
		chain_add_head(l_new, &b->head);
		if (l_old) {
			chain_del(l_old);
			/* The old element is now this CPU's spare: its fields go now. */
			if (htab_is_prealloc(htab))
				check_and_free_fields(htab, l_old);
		}
	}
	htab_unlock_bucket(htab, b, hash, flags);
	if (l_old && !htab_is_prealloc(htab))
		free_htab_elem(htab, l_old);
	return 0;
err:
	htab_unlock_bucket(htab, b, hash, flags);
	return ret;
}

long htab_lru_map_update_elem(struct bpf_map *map, void *key, void *value, u64 map_flags)
{
	struct bpf_htab *htab = to_htab(map);
	u32 key_size = map->key_size;
	unsigned long flags;

	if (map_flags > BPF_EXIST)
		return -EINVAL;
	u32 hash = htab_map_hash(key, key_size, htab->hashrnd);
	struct bucket *b = select_bucket(htab, hash);

	/* The free element first: eviction takes another bucket's lock. */
	struct htab_elem *l_new = prealloc_lru_pop(htab, key, hash);
	if (!l_new)
		return -ENOMEM;
	copy_map_value(map, elem_value(htab, l_new), value);

	int ret = htab_lock_bucket(htab, b, hash, &flags);
	if (ret)
		goto err_lock_bucket;
	{
		struct htab_elem *l_old = lookup_elem_raw(&b->head, hash, key, key_size);
		ret = check_flags(l_old, map_flags);
		if (ret)
			goto err;
		chain_add_head(l_new, &b->head);
		if (l_old) {
			bpf_lru_node_set_ref(&l_new->lru_node);
			chain_del(l_old);
		}
		htab_unlock_bucket(htab, b, hash, flags);
		if (l_old)
			htab_lru_push_free(htab, l_old);
		return 0;
	}
err:
	htab_unlock_bucket(htab, b, hash, flags);
err_lock_bucket:
	htab_lru_push_free(htab, l_new);
	return ret;
}

static long __htab_percpu_map_update_elem(struct bpf_map *map, void *key, void *value,
					  u64 map_flags, bool onallcpus)
{
	struct bpf_htab *htab = to_htab(map);
	u32 key_size = map->key_size;
	unsigned long flags;

	if (map_flags > BPF_EXIST)
		return -EINVAL;
	u32 hash = htab_map_hash(key, key_size, htab->hashrnd);
	struct bucket *b = select_bucket(htab, hash);

	int ret = htab_lock_bucket(htab, b, hash, &flags);
	if (ret)
		return ret;
	struct htab_elem *l_old = lookup_elem_raw(&b->head, hash, key, key_size);
	ret = check_flags(l_old, map_flags);
	if (!ret) {
		if (l_old) {
			pcpu_copy_value(htab, elem_pptr(htab, l_old), value, onallcpus);
		} else {
			struct htab_elem *l_new = alloc_htab_elem(htab, key, value, key_size, hash,
								  true, onallcpus, nullptr);
			if (IS_ERR(l_new))
				ret = (int)PTR_ERR(l_new);
			else
				chain_add_head(l_new, &b->head);
		}
	}
	htab_unlock_bucket(htab, b, hash, flags);
	return ret;
}

static long __htab_lru_percpu_map_update_elem(struct bpf_map *map, void *key, void *value,
					      u64 map_flags, bool onallcpus)
{
	struct bpf_htab *htab = to_htab(map);
	u32 key_size = map->key_size;
	struct htab_elem *l_new = nullptr;
	unsigned long flags;

	if (map_flags > BPF_EXIST)
		return -EINVAL;
	u32 hash = htab_map_hash(key, key_size, htab->hashrnd);
	struct bucket *b = select_bucket(htab, hash);

	/* An update of an existing key only takes nothing from the LRU. */
	if (map_flags != BPF_EXIST) {
		l_new = prealloc_lru_pop(htab, key, hash);
		if (!l_new)
			return -ENOMEM;
	}
	int ret = htab_lock_bucket(htab, b, hash, &flags);
	if (ret)
		goto err_lock_bucket;
	{
		struct htab_elem *l_old = lookup_elem_raw(&b->head, hash, key, key_size);
		ret = check_flags(l_old, map_flags);
		if (!ret) {
			if (l_old) {
				bpf_lru_node_set_ref(&l_old->lru_node);
				pcpu_copy_value(htab, elem_pptr(htab, l_old), value, onallcpus);
			} else {
				pcpu_init_value(htab, elem_pptr(htab, l_new), value, onallcpus);
				chain_add_head(l_new, &b->head);
				l_new = nullptr;
			}
		}
	}
	htab_unlock_bucket(htab, b, hash, flags);
err_lock_bucket:
	if (l_new)
		htab_lru_push_free(htab, l_new);
	return ret;
}

long htab_percpu_map_update_elem(struct bpf_map *map, void *key, void *value, u64 map_flags)
{
	return __htab_percpu_map_update_elem(map, key, value, map_flags, false);
}

long htab_lru_percpu_map_update_elem(struct bpf_map *map, void *key, void *value, u64 map_flags)
{
	return __htab_lru_percpu_map_update_elem(map, key, value, map_flags, false);
}

int bpf_percpu_hash_update(struct bpf_map *map, void *key, void *value, u64 map_flags)
{
	RcuReadGuard rcu;
	if (map->map_type == BPF_MAP_TYPE_LRU_PERCPU_HASH)
		return (int)__htab_lru_percpu_map_update_elem(map, key, value, map_flags, true);
	return (int)__htab_percpu_map_update_elem(map, key, value, map_flags, true);
}

int bpf_percpu_hash_copy(struct bpf_map *map, void *key, void *value)
{
	struct bpf_htab *htab = to_htab(map);

	RcuReadGuard rcu;
	struct htab_elem *l = (struct htab_elem *)__htab_map_lookup_elem(map, key);
	if (!l)
		return -ENOENT;
	/* A user-space read does not mark an LRU element referenced. */
	pcpu_copy_out(htab, elem_pptr(htab, l), value);
	return 0;
}

static long __htab_map_delete_elem(struct bpf_map *map, void *key, bool is_lru_map)
{
	struct bpf_htab *htab = to_htab(map);
	u32 hash = htab_map_hash(key, map->key_size, htab->hashrnd);
	struct bucket *b = select_bucket(htab, hash);
	unsigned long flags;

	int ret = htab_lock_bucket(htab, b, hash, &flags);
	if (ret)
		return ret;
	struct htab_elem *l = lookup_elem_raw(&b->head, hash, key, map->key_size);
	if (l)
		chain_del(l);
	else
		ret = -ENOENT;
	htab_unlock_bucket(htab, b, hash, flags);
	/* Freed after the lock: the LRU lock must not nest inside a bucket lock. */
	if (l && is_lru_map)
		htab_lru_push_free(htab, l);
	else if (l)
		free_htab_elem(htab, l);
	return ret;
}

long htab_map_delete_elem(struct bpf_map *map, void *key)
{
	return __htab_map_delete_elem(map, key, false);
}

long htab_lru_map_delete_elem(struct bpf_map *map, void *key)
{
	return __htab_map_delete_elem(map, key, true);
}

static int __htab_map_lookup_and_delete_elem(struct bpf_map *map, void *key, void *value,
					     u64 elem_flags, bool is_lru_map, bool is_percpu)
{
	struct bpf_htab *htab = to_htab(map);
	u32 hash = htab_map_hash(key, map->key_size, htab->hashrnd);
	struct bucket *b = select_bucket(htab, hash);
	unsigned long flags;

	if (elem_flags & ~BPF_F_LOCK)
		return -EINVAL;
	if ((elem_flags & BPF_F_LOCK) && !btf_record_has_field(map->record, BPF_SPIN_LOCK))
		return -EINVAL;
	int ret = htab_lock_bucket(htab, b, hash, &flags);
	if (ret)
		return ret;
	struct htab_elem *l = lookup_elem_raw(&b->head, hash, key, map->key_size);
	if (!l) {
		ret = -ENOENT;
	} else {
		if (is_percpu)
			pcpu_copy_out(htab, elem_pptr(htab, l), value);
		else
			copy_out(htab, value, l, elem_flags);
		chain_del(l);
		if (!is_lru_map)
			free_htab_elem(htab, l);
	}
	htab_unlock_bucket(htab, b, hash, flags);
	if (is_lru_map && l)
		htab_lru_push_free(htab, l);
	return ret;
}

int htab_map_lookup_and_delete_elem(struct bpf_map *map, void *key, void *value, u64 flags)
{
	return __htab_map_lookup_and_delete_elem(map, key, value, flags, false, false);
}

int htab_percpu_map_lookup_and_delete_elem(struct bpf_map *map, void *key, void *value,
					   u64 flags)
{
	return __htab_map_lookup_and_delete_elem(map, key, value, flags, false, true);
}

int htab_lru_map_lookup_and_delete_elem(struct bpf_map *map, void *key, void *value, u64 flags)
{
	return __htab_map_lookup_and_delete_elem(map, key, value, flags, true, false);
}

int htab_lru_percpu_map_lookup_and_delete_elem(struct bpf_map *map, void *key, void *value,
					       u64 flags)
{
	return __htab_map_lookup_and_delete_elem(map, key, value, flags, true, true);
}

int htab_map_gen_lookup(struct bpf_map *map, struct bpf_insn *insn_buf)
{
	struct bpf_insn *insn = insn_buf;

	*insn++ = BPF_EMIT_CALL(bpf_call_imm((bpf_helper_fn)(void *)__htab_map_lookup_elem));
	*insn++ = BPF_JMP_IMM(BPF_JEQ, BPF_REG_0, 0, 1);
	*insn++ = BPF_ALU64_IMM(BPF_ADD, BPF_REG_0,
				offsetof(struct htab_elem, key) + bpf_round8(map->key_size));
	return (int)(insn - insn_buf);
}

int htab_lru_map_gen_lookup(struct bpf_map *map, struct bpf_insn *insn_buf)
{
	struct bpf_insn *insn = insn_buf;
	const int ref_off = offsetof(struct htab_elem, lru_node) + offsetof(struct bpf_lru_node, ref);

	*insn++ = BPF_EMIT_CALL(bpf_call_imm((bpf_helper_fn)(void *)__htab_map_lookup_elem));
	*insn++ = BPF_JMP_IMM(BPF_JEQ, BPF_REG_0, 0, 4);
	*insn++ = BPF_LDX_MEM(BPF_B, BPF_REG_1, BPF_REG_0, ref_off);
	*insn++ = BPF_JMP_IMM(BPF_JNE, BPF_REG_1, 0, 1);
	*insn++ = BPF_ST_MEM(BPF_B, BPF_REG_0, ref_off, 1);
	*insn++ = BPF_ALU64_IMM(BPF_ADD, BPF_REG_0,
				offsetof(struct htab_elem, key) + bpf_round8(map->key_size));
	return (int)(insn - insn_buf);
}

typedef long (*bpf_callback_t)(u64, u64, u64, u64, u64);

long bpf_for_each_hash_elem(struct bpf_map *map, void *callback_fn, void *callback_ctx,
			    u64 flags)
{
	struct bpf_htab *htab = to_htab(map);
	bpf_callback_t cb = (bpf_callback_t)callback_fn;
	bool percpu = htab_is_percpu(htab);
	long num_elems = 0;

	if (flags)
		return -EINVAL;
	for (u32 i = 0; i < htab->n_buckets; i++) {
		RcuReadGuard rcu;
		struct nulls_node *n = chain_next((struct nulls_node *)&htab->buckets[i].head);
		for (; !is_a_nulls(n); n = chain_next(n)) {
			struct htab_elem *elem = node_elem(n);
			void *val = percpu ? this_cpu_ptr(elem_pptr(htab, elem)) :
					     elem_value(htab, elem);
			num_elems++;
			if (cb((u64)(unsigned long)map, (u64)(unsigned long)elem->key,
			       (u64)(unsigned long)val, (u64)(unsigned long)callback_ctx, 0))
				return num_elems;
		}
	}
	return num_elems;
}

u64 htab_map_mem_usage(const struct bpf_map *map)
{
	struct bpf_htab *htab = to_htab(map);
	u32 value_size = bpf_round8(map->value_size);
	bool prealloc = htab_is_prealloc(htab);
	bool percpu = htab_is_percpu(htab);
	bool lru = htab_is_lru(htab);
	u64 ncpus = num_possible_cpus();
	u64 usage = sizeof(struct bpf_htab);

	usage += (u64)sizeof(struct bucket) * htab->n_buckets;
	usage += sizeof(int) * ncpus * HASHTAB_MAP_LOCK_COUNT;
	if (prealloc) {
		u64 num_entries = map->max_entries;
		if (htab_has_extra_elems(htab))
			num_entries += ncpus;
		usage += (u64)htab->elem_size * num_entries;
		if (percpu)
			usage += value_size * ncpus * num_entries;
		else if (!lru)
			usage += sizeof(struct htab_elem *) * ncpus;
	} else {
		u64 num_entries = (u64)atomic_read(&htab->count);
		usage += (htab->elem_size + 8) * num_entries;
		if (percpu)
			usage += (16 + value_size * ncpus) * num_entries;
	}
	return usage;
}

/*
 * Batch lookup (and delete) bucket by bucket, the bucket index being the
 * cursor user space hands back to continue.
 */
static int __htab_map_lookup_and_delete_batch(struct bpf_map *map, const union bpf_attr *attr,
					      UserPtr<union bpf_attr> uattr, bool do_delete,
					      bool is_lru_map, bool is_percpu)
{
	struct bpf_htab *htab = to_htab(map);
	u32 bucket_cnt, total = 0, key_size = map->key_size;
	u32 value_size = is_percpu ? bpf_round8(map->value_size) * num_possible_cpus()
				   : map->value_size;
	u32 bucket_size = BATCH_BUCKET_SIZE;
	u64 elem_flags = attr->batch.elem_flags;
	u64 map_flags = attr->batch.flags;
	u32 max_count = attr->batch.count;
	u32 batch = 0;
	int ret = 0;
	char *keys = nullptr, *values = nullptr;

	if (elem_flags & ~BPF_F_LOCK)
		return -EINVAL;
	if ((elem_flags & BPF_F_LOCK) && !btf_record_has_field(map->record, BPF_SPIN_LOCK))
		return -EINVAL;
	if (map_flags)
		return -EINVAL;
	if (!max_count)
		return 0;
	auto count_ptr = UserPtr<u32>::from_addr(uattr.addr() + offsetof(union bpf_attr, batch.count));
	if (put_user(0u, count_ptr))
		return -EFAULT;
	if (attr->batch.in_batch &&
	    get_user(batch, UserPtr<const u32>::from_addr((unsigned long)attr->batch.in_batch)))
		return -EFAULT;
	if (batch >= htab->n_buckets)
		return -ENOENT;

alloc:
	keys = (char *)kvmalloc((size_t)key_size * bucket_size, GFP_USER | __GFP_NOWARN);
	values = (char *)kvmalloc((size_t)value_size * bucket_size, GFP_USER | __GFP_NOWARN);
	if (!keys || !values) {
		ret = -ENOMEM;
		goto out;
	}

	for (;;) {
		struct htab_elem *node_to_free = nullptr;
		struct bucket *b = &htab->buckets[batch];
		unsigned long flags;
		bucket_cnt = 0;
		{
			RcuReadGuard rcu;
			for (struct nulls_node *n = chain_next((struct nulls_node *)&b->head);
			     !is_a_nulls(n); n = chain_next(n))
				bucket_cnt++;
		}
		if (bucket_cnt) {
			ret = htab_lock_bucket(htab, b, batch, &flags);
			if (ret)
				goto out;
			bucket_cnt = 0;
			for (struct nulls_node *n = b->head.first; !is_a_nulls(n); n = n->next)
				bucket_cnt++;
			if (bucket_cnt > max_count - total) {
				if (total == 0)
					ret = -ENOSPC;
				htab_unlock_bucket(htab, b, batch, flags);
				break;
			}
			if (bucket_cnt > bucket_size) {
				bucket_size = bucket_cnt;
				htab_unlock_bucket(htab, b, batch, flags);
				kvfree(keys);
				kvfree(values);
				goto alloc;
			}
			char *dst_key = keys, *dst_val = values;
			for (struct nulls_node *n = b->head.first, *next; !is_a_nulls(n); n = next) {
				next = n->next;
				struct htab_elem *l = node_elem(n);
				memcpy(dst_key, l->key, key_size);
				if (is_percpu)
					pcpu_copy_out(htab, elem_pptr(htab, l), dst_val);
				else
					copy_out(htab, dst_val, l, elem_flags);
				if (do_delete) {
					chain_del(l);
					/* Freed after the lock: the LRU lock must not nest inside it. */
					l->batch_flink = node_to_free;
					node_to_free = l;
				}
				dst_key += key_size;
				dst_val += value_size;
			}
			htab_unlock_bucket(htab, b, batch, flags);
			while (node_to_free) {
				struct htab_elem *l = node_to_free;
				node_to_free = l->batch_flink;
				if (is_lru_map)
					htab_lru_push_free(htab, l);
				else
					free_htab_elem(htab, l);
			}
			if (copy_to_user(UserPtr<void>::from_addr(attr->batch.keys +
								  (u64)key_size * total),
					 keys, (u64)key_size * bucket_cnt) ||
			    copy_to_user(UserPtr<void>::from_addr(attr->batch.values +
								  (u64)value_size * total),
					 values, (u64)value_size * bucket_cnt)) {
				ret = -EFAULT;
				goto out;
			}
			total += bucket_cnt;
		}
		batch++;
		if (batch >= htab->n_buckets) {
			ret = -ENOENT;
			break;
		}
	}

	if (ret != -EFAULT) {
		if (put_user(batch, UserPtr<u32>::from_addr((unsigned long)attr->batch.out_batch)) ||
		    put_user(total, count_ptr))
			ret = -EFAULT;
	}
out:
	kvfree(keys);
	kvfree(values);
	return ret;
}

#define DEFINE_HTAB_BATCH(name, del, lru, pcpu)                                                    \
	int name(struct bpf_map *map, const union bpf_attr *attr, UserPtr<union bpf_attr> uattr)   \
	{                                                                                          \
		return __htab_map_lookup_and_delete_batch(map, attr, uattr, del, lru, pcpu);       \
	}
DEFINE_HTAB_BATCH(htab_map_lookup_batch, false, false, false)
DEFINE_HTAB_BATCH(htab_map_lookup_and_delete_batch, true, false, false)
DEFINE_HTAB_BATCH(htab_lru_map_lookup_batch, false, true, false)
DEFINE_HTAB_BATCH(htab_lru_map_lookup_and_delete_batch, true, true, false)
DEFINE_HTAB_BATCH(htab_percpu_map_lookup_batch, false, false, true)
DEFINE_HTAB_BATCH(htab_percpu_map_lookup_and_delete_batch, true, false, true)
DEFINE_HTAB_BATCH(htab_lru_percpu_map_lookup_batch, false, true, true)
DEFINE_HTAB_BATCH(htab_lru_percpu_map_lookup_and_delete_batch, true, true, true)

const struct bpf_map_ops htab_map_ops = {
	.map_alloc_check = htab_map_alloc_check,
	.map_alloc = htab_map_alloc,
	.map_free = htab_map_free,
	.map_get_next_key = htab_map_get_next_key,
	.map_release_uref = htab_map_free_timers_and_wq,
	.map_lookup_batch = htab_map_lookup_batch,
	.map_lookup_and_delete_elem = htab_map_lookup_and_delete_elem,
	.map_lookup_and_delete_batch = htab_map_lookup_and_delete_batch,
	.map_update_batch = generic_map_update_batch,
	.map_delete_batch = generic_map_delete_batch,
	.map_lookup_elem = htab_map_lookup_elem,
	.map_update_elem = htab_map_update_elem,
	.map_delete_elem = htab_map_delete_elem,
	.map_gen_lookup = htab_map_gen_lookup,
	.map_for_each_callback = bpf_for_each_hash_elem,
	.map_mem_usage = htab_map_mem_usage,
};

const struct bpf_map_ops htab_lru_map_ops = {
	.map_alloc_check = htab_map_alloc_check,
	.map_alloc = htab_map_alloc,
	.map_free = htab_map_free,
	.map_get_next_key = htab_map_get_next_key,
	.map_release_uref = htab_map_free_timers_and_wq,
	.map_lookup_elem_sys_only = htab_lru_map_lookup_elem_sys,
	.map_lookup_batch = htab_lru_map_lookup_batch,
	.map_lookup_and_delete_elem = htab_lru_map_lookup_and_delete_elem,
	.map_lookup_and_delete_batch = htab_lru_map_lookup_and_delete_batch,
	.map_update_batch = generic_map_update_batch,
	.map_delete_batch = generic_map_delete_batch,
	.map_lookup_elem = htab_lru_map_lookup_elem,
	.map_update_elem = htab_lru_map_update_elem,
	.map_delete_elem = htab_lru_map_delete_elem,
	.map_gen_lookup = htab_lru_map_gen_lookup,
	.map_for_each_callback = bpf_for_each_hash_elem,
	.map_mem_usage = htab_map_mem_usage,
};

const struct bpf_map_ops htab_percpu_map_ops = {
	.map_alloc_check = htab_map_alloc_check,
	.map_alloc = htab_map_alloc,
	.map_free = htab_map_free,
	.map_get_next_key = htab_map_get_next_key,
	.map_lookup_batch = htab_percpu_map_lookup_batch,
	.map_lookup_and_delete_elem = htab_percpu_map_lookup_and_delete_elem,
	.map_lookup_and_delete_batch = htab_percpu_map_lookup_and_delete_batch,
	.map_update_batch = generic_map_update_batch,
	.map_delete_batch = generic_map_delete_batch,
	.map_lookup_elem = htab_percpu_map_lookup_elem,
	.map_update_elem = htab_percpu_map_update_elem,
	.map_delete_elem = htab_map_delete_elem,
	.map_lookup_percpu_elem = htab_percpu_map_lookup_percpu_elem,
	.map_for_each_callback = bpf_for_each_hash_elem,
	.map_mem_usage = htab_map_mem_usage,
};

const struct bpf_map_ops htab_lru_percpu_map_ops = {
	.map_alloc_check = htab_map_alloc_check,
	.map_alloc = htab_map_alloc,
	.map_free = htab_map_free,
	.map_get_next_key = htab_map_get_next_key,
	.map_lookup_batch = htab_lru_percpu_map_lookup_batch,
	.map_lookup_and_delete_elem = htab_lru_percpu_map_lookup_and_delete_elem,
	.map_lookup_and_delete_batch = htab_lru_percpu_map_lookup_and_delete_batch,
	.map_update_batch = generic_map_update_batch,
	.map_delete_batch = generic_map_delete_batch,
	.map_lookup_elem = htab_lru_percpu_map_lookup_elem,
	.map_update_elem = htab_lru_percpu_map_update_elem,
	.map_delete_elem = htab_lru_map_delete_elem,
	.map_lookup_percpu_elem = htab_lru_percpu_map_lookup_percpu_elem,
	.map_for_each_callback = bpf_for_each_hash_elem,
	.map_mem_usage = htab_map_mem_usage,
};

} /* extern "C" */
