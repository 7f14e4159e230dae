/*
 * Stack depot.
 *
 * Records live in 16 KiB pools that are never freed; a handle names a
 * record by pool number and 16-byte offset. Lookups walk an RCU hash
 * table without locks, so saving a stack that is already known costs a
 * hash and a bucket walk. Everything that changes the depot (opening a
 * pool, placing a record, freeing one) happens under pool_lock, a raw
 * spinlock taken with interrupts off; pool pages are allocated before
 * it is taken, never under it.
 *
 * Persistent records carry a saturated count and are never freed.
 * Records saved with STACK_DEPOT_FLAG_GET always take the maximum size,
 * so a freed one can be reused for any stack once every lock-free reader
 * that might still be looking at it is gone.
 */
#include <kavro/bug.h>
#include <kavro/cache.h>
#include <kavro/errno.h>
#include <kavro/gfp.h>
#include <kavro/init.h>
#include <kavro/jhash.h>
#include <kavro/kernel.h>
#include <kavro/kstrtox.h>
#include <kavro/list.h>
#include <kavro/lockdep.h>
#include <kavro/memblock.h>
#include <kavro/mutex.h>
#include <kavro/poison.h>
#include <kavro/preempt.h>
#include <kavro/printk.h>
#include <kavro/rcupdate.h>
#include <kavro/refcount.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/sprintf.h>
#include <kavro/stackdepot.h>
#include <kavro/stacktrace.h>
#include <kavro/string.h>

static_assert(DEPOT_MAX_POOLS <= (1UL << DEPOT_POOL_INDEX_BITS));

/* The hash table's bounds, in buckets. */
#define STACK_HASH_TABLE_SCALE 14
#define STACK_BUCKET_NUMBER_ORDER_MIN 12
#define STACK_BUCKET_NUMBER_ORDER_MAX 20
#define STACK_HASH_SEED 0x9747b28c

/*
 * A freed record waits on its own callback for a grace period before it
 * joins the free list: rcu_state overlays the callback head.
 */
struct depot_freed {
	struct list_head free_list;
	struct rcu_head rcu;
};
static_assert(sizeof(struct depot_freed) <= sizeof(((struct stack_record *)nullptr)->entries));

static bool stack_depot_disabled;
static bool __stack_depot_early_init_requested;
static bool __stack_depot_early_init_passed;

static struct list_head *stack_table;
static unsigned int stack_hash_mask;

static void *stack_pools[DEPOT_MAX_POOLS];
/* Read locklessly by resolvers: written only after the pool pointer. */
static int pools_num;
static void *new_pool;
static size_t pool_offset = DEPOT_POOL_SIZE;
static LIST_HEAD(free_stacks);
static DEFINE_RAW_SPINLOCK(pool_lock);
static DEFINE_MUTEX(stack_depot_init_mutex);

enum depot_counter_id {
	DEPOT_COUNTER_REFD_ALLOCS,
	DEPOT_COUNTER_REFD_FREES,
	DEPOT_COUNTER_REFD_INUSE,
	DEPOT_COUNTER_FREELIST_SIZE,
	DEPOT_COUNTER_PERSIST_COUNT,
	DEPOT_COUNTER_PERSIST_BYTES,
	DEPOT_COUNTER_COUNT,
};
static long counters[DEPOT_COUNTER_COUNT];
static const char *const counter_names[] = {
	"refcounted_allocations", "refcounted_frees", "refcounted_in_use",
	"freelist_size",	  "persistent_count", "persistent_bytes",
};
static_assert(ARRAY_SIZE(counter_names) == DEPOT_COUNTER_COUNT);

static int __init disable_stack_depot(char *str)
{
	return kstrtobool(str, &stack_depot_disabled);
}
early_param("stack_depot_disable", disable_stack_depot);

static bool depot_in_nmi(void)
{
	return preempt_count() & NMI_MASK;
}

extern "C" void __init stack_depot_request_early_init(void)
{
	/* Too late to request early init now. */
	WARN_ON(__stack_depot_early_init_passed);
	__stack_depot_early_init_requested = true;
}

static void init_stack_table(unsigned long entries)
{
	for (unsigned long i = 0; i < entries; i++)
		INIT_LIST_HEAD(&stack_table[i]);
}

extern "C" int __init stack_depot_early_init(void)
{
	/* This function must be called only once, from mm_init(). */
	if (WARN_ON(__stack_depot_early_init_passed))
		return 0;
	__stack_depot_early_init_passed = true;

	if (stack_depot_disabled) {
		pr_info("stackdepot: disabled\n");
		return 0;
	}
	if (!__stack_depot_early_init_requested)
		return 0;

	pr_info("stackdepot: allocating hash table via alloc_large_system_hash\n");
	unsigned int mask = 0;
	stack_table = (struct list_head *)alloc_large_system_hash(
		"stackdepot", sizeof(struct list_head), 0, STACK_HASH_TABLE_SCALE, 0, nullptr, &mask,
		1UL << STACK_BUCKET_NUMBER_ORDER_MIN, 1UL << STACK_BUCKET_NUMBER_ORDER_MAX);
	if (!stack_table) {
		pr_err("stackdepot: hash table allocation failed, disabling\n");
		stack_depot_disabled = true;
		return -ENOMEM;
	}
	stack_hash_mask = mask;
	init_stack_table((unsigned long)mask + 1);
	return 0;
}

extern "C" int stack_depot_init(void)
{
	int ret = 0;

	mutex_lock(&stack_depot_init_mutex);
	if (!stack_depot_disabled && !stack_table) {
		/* One bucket per 16 KiB of buffer memory, within the bounds. */
		unsigned long entries = 1;
		unsigned long pages = nr_free_buffer_pages();
		while (entries < pages)
			entries <<= 1;
		entries >>= STACK_HASH_TABLE_SCALE - 12;
		if (entries < 1UL << STACK_BUCKET_NUMBER_ORDER_MIN)
			entries = 1UL << STACK_BUCKET_NUMBER_ORDER_MIN;
		if (entries > 1UL << STACK_BUCKET_NUMBER_ORDER_MAX)
			entries = 1UL << STACK_BUCKET_NUMBER_ORDER_MAX;

		pr_info("stackdepot: allocating hash table of %lu entries via kvcalloc\n", entries);
		stack_table = (struct list_head *)kvcalloc(entries, sizeof(struct list_head),
							   GFP_KERNEL);
		if (!stack_table) {
			pr_err("stackdepot: hash table allocation failed, disabling\n");
			stack_depot_disabled = true;
			ret = -ENOMEM;
		} else {
			stack_hash_mask = (unsigned int)entries - 1;
			init_stack_table(entries);
		}
	}
	mutex_unlock(&stack_depot_init_mutex);
	return ret;
}

/* Opens a new pool from the spare or the caller's preallocation. */
static bool depot_init_pool(void **prealloc)
{
	lockdep_assert_held(&pool_lock);
	if (unlikely(pools_num >= DEPOT_MAX_POOLS)) {
		WARN_ONCE(1, "Stack depot reached limit capacity");
		return false;
	}

	void *pool;
	if (new_pool) {
		pool = new_pool;
		new_pool = nullptr;
	} else if (*prealloc) {
		pool = *prealloc;
		*prealloc = nullptr;
	} else {
		return false;
	}

	stack_pools[pools_num] = pool;
	/* Lock-free resolvers must never see the count before the pool. */
	smp_store_release(&pools_num, pools_num + 1);
	pool_offset = 0;
	return true;
}

/* Keeps an unused preallocation as the spare pool. */
static void depot_keep_new_pool(void **prealloc)
{
	lockdep_assert_held(&pool_lock);
	if (!new_pool && *prealloc) {
		new_pool = *prealloc;
		*prealloc = nullptr;
	}
}

/* The oldest freed record, if its grace period has passed. */
static struct stack_record *depot_pop_free(void)
{
	lockdep_assert_held(&pool_lock);
	if (list_empty(&free_stacks))
		return nullptr;

	struct depot_freed *f = list_first_entry(&free_stacks, struct depot_freed, free_list);
	list_del(&f->free_list);
	counters[DEPOT_COUNTER_FREELIST_SIZE]--;
	return (struct stack_record *)((char *)f - __builtin_offsetof(struct stack_record, entries));
}

static size_t depot_stack_record_size(struct stack_record *s, unsigned int nr_entries)
{
	size_t used = __builtin_offsetof(struct stack_record, entries) +
		      (size_t)nr_entries * sizeof(s->entries[0]);
	return ALIGN(used, (size_t)1 << DEPOT_STACK_ALIGN);
}

/* Places a new record for the stack; NULL if out of space. */
static struct stack_record *depot_alloc_stack(unsigned long *entries, unsigned int nr_entries,
					      u32 hash, depot_flags_t flags, void **prealloc)
{
	lockdep_assert_held(&pool_lock);
	struct stack_record *stack = nullptr;
	size_t record_size;

	if (WARN_ON_ONCE(!nr_entries))
		return nullptr;
	if (nr_entries > CONFIG_STACKDEPOT_MAX_FRAMES)
		nr_entries = CONFIG_STACKDEPOT_MAX_FRAMES;

	if (flags & STACK_DEPOT_FLAG_GET) {
		/* Any freed slot can hold any stack: they all have the maximum size. */
		record_size = depot_stack_record_size(stack, CONFIG_STACKDEPOT_MAX_FRAMES);
		stack = depot_pop_free();
	} else {
		record_size = depot_stack_record_size(stack, nr_entries);
	}

	if (!stack) {
		if (pool_offset + record_size > DEPOT_POOL_SIZE) {
			if (!depot_init_pool(prealloc))
				return nullptr;
		}
		stack = (struct stack_record *)((char *)stack_pools[pools_num - 1] + pool_offset);
		stack->handle.pool_index_plus_1 = (u32)pools_num;
		stack->handle.offset = (u32)(pool_offset >> DEPOT_STACK_ALIGN);
		stack->handle.extra = 0;
		INIT_LIST_HEAD(&stack->hash_list);
		pool_offset += record_size;
	}

	stack->hash = hash;
	stack->size = nr_entries;
	memcpy(stack->entries, entries, nr_entries * sizeof(entries[0]));

	if (flags & STACK_DEPOT_FLAG_GET) {
		refcount_set(&stack->count, 1);
		counters[DEPOT_COUNTER_REFD_ALLOCS]++;
		counters[DEPOT_COUNTER_REFD_INUSE]++;
	} else {
		/* Never freed, and no atomic traffic on it ever after. */
		refcount_set(&stack->count, REFCOUNT_SATURATED);
		counters[DEPOT_COUNTER_PERSIST_COUNT]++;
		counters[DEPOT_COUNTER_PERSIST_BYTES] += (long)record_size;
	}
	return stack;
}

static struct stack_record *depot_fetch_stack(depot_stack_handle_t handle)
{
	const int pools_num_cached = smp_load_acquire(&pools_num);
	union handle_parts parts = {.handle = handle};
	int pool_index = (int)parts.pool_index_plus_1 - 1;

	if (pool_index >= pools_num_cached || pool_index < 0) {
		WARN(1, "pool index %d out of bounds (%d) for stack id %08x\n", pool_index,
		     pools_num_cached, handle);
		return nullptr;
	}

	void *pool = READ_ONCE(stack_pools[pool_index]);
	if (WARN_ON(!pool))
		return nullptr;

	size_t offset = (size_t)parts.offset << DEPOT_STACK_ALIGN;
	struct stack_record *stack = (struct stack_record *)((char *)pool + offset);

	if (WARN_ON(!refcount_read(&stack->count)))
		return nullptr;
	return stack;
}

static void depot_free_rcu(struct rcu_head *head)
{
	struct depot_freed *f = container_of(head, struct depot_freed, rcu);
	unsigned long flags;

	raw_spin_lock_irqsave(&pool_lock, flags);
	list_add_tail(&f->free_list, &free_stacks);
	raw_spin_unlock_irqrestore(&pool_lock, flags);
}

/* Unlinks a record whose count reached zero and queues it for reuse. */
static void depot_free_stack(struct stack_record *stack)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&pool_lock, flags);
	printk_deferred_enter();

	/*
	 * Finders may still be walking through it; they cannot raise its
	 * count from zero, and its link still leads back into the bucket.
	 */
	__list_del_entry(&stack->hash_list);
	stack->hash_list.prev = (struct list_head *)LIST_POISON2;

	counters[DEPOT_COUNTER_FREELIST_SIZE]++;
	counters[DEPOT_COUNTER_REFD_FREES]++;
	counters[DEPOT_COUNTER_REFD_INUSE]--;

	printk_deferred_exit();
	raw_spin_unlock_irqrestore(&pool_lock, flags);

	/* The slot is reused only after every reader open now has finished. */
	struct depot_freed *f = (struct depot_freed *)(void *)stack->entries;
	call_rcu(&f->rcu, depot_free_rcu);
}

static u32 hash_stack(unsigned long *entries, unsigned int size)
{
	return jhash2((u32 *)entries, (u32)(size * sizeof(unsigned long) / sizeof(u32)),
		      STACK_HASH_SEED);
}

static bool stackdepot_memcmp(const unsigned long *u1, const unsigned long *u2, unsigned int n)
{
	for (; n--; u1++, u2++)
		if (*u1 != *u2)
			return true;
	return false;
}

static struct stack_record *find_stack(struct list_head *bucket, unsigned long *entries,
				       unsigned int size, u32 hash, depot_flags_t flags)
{
	struct stack_record *ret = nullptr;

	rcu_read_lock();
	for (struct list_head *pos = rcu_dereference(bucket->next); pos != bucket;
	     pos = rcu_dereference(pos->next)) {
		struct stack_record *stack = container_of(pos, struct stack_record, hash_list);

		if (stack->hash != hash || stack->size != size)
			continue;
		/* A record being reused may change under us; the count check decides. */
		if (stackdepot_memcmp(entries, stack->entries, size))
			continue;
		/* A record on its way to the free list cannot be taken again. */
		if ((flags & STACK_DEPOT_FLAG_GET) && !refcount_inc_not_zero(&stack->count))
			continue;
		ret = stack;
		break;
	}
	rcu_read_unlock();
	return ret;
}

/* RCU publication at the head of a bucket. */
static void depot_publish(struct stack_record *stack, struct list_head *bucket)
{
	lockdep_assert_held(&pool_lock);
	struct list_head *first = bucket->next;

	stack->hash_list.next = first;
	stack->hash_list.prev = bucket;
	rcu_assign_pointer(bucket->next, &stack->hash_list);
	first->prev = &stack->hash_list;
}

extern "C" depot_stack_handle_t stack_depot_save_flags(unsigned long *entries,
						       unsigned int nr_entries,
						       gfp_t alloc_flags,
						       depot_flags_t depot_flags)
{
	struct stack_record *found = nullptr;
	void *prealloc = nullptr;
	bool can_alloc = depot_flags & STACK_DEPOT_FLAG_CAN_ALLOC;
	unsigned long flags;

	if (WARN_ON(depot_flags & ~STACK_DEPOT_FLAGS_MASK))
		return 0;

	/*
	 * What lies below the interrupt entry is the interrupted context,
	 * different on every interrupt: keeping it would defeat the dedup.
	 */
	nr_entries = filter_irq_stacks(entries, nr_entries);

	if (unlikely(nr_entries == 0) || stack_depot_disabled)
		return 0;
	if (nr_entries > CONFIG_STACKDEPOT_MAX_FRAMES)
		nr_entries = CONFIG_STACKDEPOT_MAX_FRAMES;

	u32 hash = hash_stack(entries, nr_entries);
	struct list_head *bucket = &stack_table[hash & stack_hash_mask];

	/* The fast path: a stack seen before needs no lock. */
	found = find_stack(bucket, entries, nr_entries, hash, depot_flags);
	if (found)
		goto exit;

	/* An NMI must never allocate: the request is a caller bug, refused here. */
	if (depot_in_nmi() && can_alloc) {
		WARN_ON_ONCE(1);
		can_alloc = false;
	}

	/* Pages are allocated before the lock is taken, never under it. */
	if (unlikely(can_alloc && !READ_ONCE(new_pool))) {
		gfp_t gfp = (alloc_flags & (GFP_ATOMIC | GFP_KERNEL)) | __GFP_NORETRY |
			    __GFP_NOMEMALLOC | __GFP_NOWARN;
		prealloc = (void *)__get_free_pages(gfp, DEPOT_POOL_ORDER);
	}

	if (depot_in_nmi()) {
		/* Never wait for a lock the NMI may have interrupted: best effort. */
		local_irq_save(flags);
		if (!raw_spin_trylock(&pool_lock)) {
			local_irq_restore(flags);
			goto exit;
		}
	} else {
		raw_spin_lock_irqsave(&pool_lock, flags);
	}
	printk_deferred_enter();

	/* Another CPU may have stored it meanwhile. */
	found = find_stack(bucket, entries, nr_entries, hash, depot_flags);
	if (!found) {
		struct stack_record *stack =
			depot_alloc_stack(entries, nr_entries, hash, depot_flags, &prealloc);
		if (stack) {
			depot_publish(stack, bucket);
			found = stack;
		}
	}

	depot_keep_new_pool(&prealloc);

	printk_deferred_exit();
	if (depot_in_nmi()) {
		raw_spin_unlock(&pool_lock);
		local_irq_restore(flags);
	} else {
		raw_spin_unlock_irqrestore(&pool_lock, flags);
	}
exit:
	if (prealloc)
		free_pages((unsigned long)prealloc, DEPOT_POOL_ORDER);
	return found ? found->handle.handle : 0;
}

extern "C" depot_stack_handle_t stack_depot_save(unsigned long *entries, unsigned int nr_entries,
						 gfp_t alloc_flags)
{
	return stack_depot_save_flags(entries, nr_entries, alloc_flags,
				      STACK_DEPOT_FLAG_CAN_ALLOC);
}

extern "C" struct stack_record *__stack_depot_get_stack_record(depot_stack_handle_t handle)
{
	if (!handle)
		return nullptr;
	return depot_fetch_stack(handle);
}

extern "C" unsigned int stack_depot_fetch(depot_stack_handle_t handle, unsigned long **entries)
{
	*entries = nullptr;
	if (!handle || stack_depot_disabled)
		return 0;

	struct stack_record *stack = depot_fetch_stack(handle);
	/* Should never happen, but the caller deserves a clear report. */
	if (WARN(!stack, "corrupt handle or use after stack_depot_put()"))
		return 0;

	*entries = stack->entries;
	return stack->size;
}

extern "C" void stack_depot_put(depot_stack_handle_t handle)
{
	if (!handle || stack_depot_disabled)
		return;

	struct stack_record *stack = depot_fetch_stack(handle);
	if (WARN(!stack, "corrupt handle or unbalanced stack_depot_put()"))
		return;

	if (refcount_dec_and_test(&stack->count))
		depot_free_stack(stack);
}

extern "C" void stack_depot_print(depot_stack_handle_t stack)
{
	unsigned long *entries;
	unsigned int nr_entries = stack_depot_fetch(stack, &entries);

	if (nr_entries > 0)
		stack_trace_print(entries, nr_entries, 0);
}

extern "C" int stack_depot_snprint(depot_stack_handle_t handle, char *buf, size_t size,
				   int spaces)
{
	unsigned long *entries;
	unsigned int nr_entries = stack_depot_fetch(handle, &entries);

	return nr_entries ? stack_trace_snprint(buf, size, entries, nr_entries, spaces) : 0;
}

extern "C" depot_stack_handle_t stack_depot_set_extra_bits(depot_stack_handle_t handle,
							   unsigned int extra_bits)
{
	union handle_parts parts = {.handle = handle};

	/* No stack stays no stack, whatever the extra bits. */
	if (!handle)
		return 0;
	parts.extra = extra_bits & ((1U << STACK_DEPOT_EXTRA_BITS) - 1);
	return parts.handle;
}

extern "C" unsigned int stack_depot_get_extra_bits(depot_stack_handle_t handle)
{
	union handle_parts parts = {.handle = handle};

	return parts.extra;
}

extern "C" int stack_depot_format_stats(char *buf, size_t size)
{
	int len = scnprintf(buf, size, "pools: %d\n", READ_ONCE(pools_num));

	for (int i = 0; i < DEPOT_COUNTER_COUNT; i++)
		len += scnprintf(buf + len, size - (size_t)len, "%s: %ld\n", counter_names[i],
				 READ_ONCE(counters[i]));
	return len;
}
