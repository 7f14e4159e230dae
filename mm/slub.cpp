// The slab allocator proper: each CPU pops and pushes objects on its own
// slab without a lock, refills from per-CPU and per-node lists of partial
// slabs, builds slabs from the page allocator and gives them back.
#include <kavro/bitmap.h>
#include <kavro/bitops.h>
#include <kavro/bug.h>
#include <kavro/cmdline.h>
#include <kavro/math.h>
#include <kavro/cpumask.h>
#include <kavro/dump_stack.h>
#include <kavro/errno.h>
#include <kavro/gfp.h>
#include <kavro/init.h>
#include <kavro/jump_label.h>
#include <kavro/kernel.h>
#include <kavro/mm.h>
#include <kavro/panic.h>
#include <kavro/percpu.h>
#include <kavro/printk.h>
#include <kavro/prandom.h>
#include <kavro/ratelimit.h>
#include <kavro/slab.h>
#include <kavro/smp.h>
#include <kavro/string.h>
#include <kavro/topology.h>
#include <kavro/vmstat.h>
#include <kavro/workqueue.h>
#include <asm/cmpxchg.h>
#include <asm/processor.h>
#include <asm/tsc.h>

#include "internal.h"
#include "slab.h"
#include "usercopy.h"

unsigned int slub_min_order;
unsigned int slub_max_order = PAGE_ALLOC_COSTLY_ORDER;
unsigned int slub_min_objects;
nodemask_t slab_nodes;

static struct kmem_cache *kmem_cache_node;
static DEFINE_MUTEX(flush_lock);
static struct workqueue_struct *slub_flushwq;

extern struct static_key_false slub_debug_enabled;

#define OO_SHIFT 16
#define OO_MASK ((1U << OO_SHIFT) - 1)
/* objects is a 15-bit field. */
#define MAX_OBJS_PER_PAGE 32767
#define TID_STEP 8192
#define _RET_IP_ ((unsigned long)__builtin_return_address(0))

extern "C" {
void cond_resched(void);
// Weak: the taint bookkeeping is not linked into every image that has the slab.
void add_taint(unsigned int flag, enum lockdep_ok lockdep_ok) __weak;
const char *print_tainted(void) __weak;
}

namespace {

// ---------------------------------------------------------------------------
// Small helpers

inline struct kmem_cache_cpu *cpu_slab_of(struct kmem_cache *s, int cpu)
{
	return per_cpu_ptr(s->cpu_slab, cpu);
}

// Which CPU's slab to try first. The caller may be moved right after:
// every use of a CPU slab goes through its lock or a cmpxchg with its
// transaction id, so a stale number costs locality, not correctness.
inline int this_cpu()
{
	return raw_smp_processor_id();
}

inline int numa_mem_id()
{
	return cpu_to_node(this_cpu());
}

inline unsigned long next_tid(unsigned long tid)
{
	return tid + TID_STEP;
}

inline unsigned int oo_order(struct kmem_cache_order_objects x)
{
	return x.x >> OO_SHIFT;
}

inline unsigned int oo_objects(struct kmem_cache_order_objects x)
{
	return x.x & OO_MASK;
}

inline unsigned int order_objects(unsigned int order, unsigned int size)
{
	return (unsigned int)((PAGE_SIZE << order) / size);
}

inline struct kmem_cache_order_objects oo_make(unsigned int order, unsigned int size)
{
	return {(order << OO_SHIFT) + order_objects(order, size)};
}

inline bool kmem_cache_debug(struct kmem_cache *s)
{
	return static_branch_unlikely(&slub_debug_enabled) && (s->flags & SLAB_DEBUG_FLAGS);
}

inline bool kmem_cache_debug_flags(struct kmem_cache *s, slab_flags_t flags)
{
	return static_branch_unlikely(&slub_debug_enabled) && (s->flags & flags);
}

inline bool freeptr_outside_object(struct kmem_cache *s)
{
	return s->offset >= s->inuse;
}

inline bool slab_test_pfmemalloc(const struct slab *slab)
{
	return READ_ONCE(slab->__page_flags) & (1UL << SLAB_PFMEMALLOC_BIT);
}

inline bool pfmemalloc_match(struct slab *slab, gfp_t gfpflags)
{
	if (unlikely(slab_test_pfmemalloc(slab)))
		return gfp_pfmemalloc_allowed(gfpflags);
	return true;
}

inline bool node_match(struct slab *slab, int node)
{
	return node == NUMA_NO_NODE || slab_nid(slab) == node;
}

// Free pointers are stored scrambled with the cache's key and their own
// address, so a stray write cannot steer the next allocation.
inline void *freelist_ptr_decode(const struct kmem_cache *s, unsigned long encoded,
				 unsigned long ptr_addr)
{
	return (void *)(encoded ^ s->random ^ __builtin_bswap64(ptr_addr));
}

inline unsigned long freelist_ptr_encode(const struct kmem_cache *s, void *ptr,
					 unsigned long ptr_addr)
{
	return (unsigned long)ptr ^ s->random ^ __builtin_bswap64(ptr_addr);
}

inline void *get_freepointer(struct kmem_cache *s, void *object)
{
	unsigned long ptr_addr = (unsigned long)object + s->offset;
	return freelist_ptr_decode(s, READ_ONCE(*(unsigned long *)ptr_addr), ptr_addr);
}

inline void set_freepointer(struct kmem_cache *s, void *object, void *fp)
{
	unsigned long freeptr_addr = (unsigned long)object + s->offset;

	// An object pointing at itself is the mark of a double free.
	BUG_ON(object == fp);
	*(unsigned long *)freeptr_addr = freelist_ptr_encode(s, fp, freeptr_addr);
}

inline void prefetch_freepointer(const struct kmem_cache *s, void *object)
{
	if (object)
		__builtin_prefetch((char *)object + s->offset, 1);
}

// Interrupts off on this CPU, plus the CPU area's lock (see its comment).
struct LocalLock {
	struct kmem_cache_cpu *c;
	unsigned long flags;
	explicit LocalLock(struct kmem_cache_cpu *cpu) : c(cpu)
	{
		local_irq_save(flags);
		spin_lock(&c->lock);
	}
	void unlock()
	{
		if (c) {
			spin_unlock(&c->lock);
			local_irq_restore(flags);
			c = nullptr;
		}
	}
	~LocalLock() { unlock(); }
};

inline void local_lock_cpu(struct kmem_cache_cpu *c, unsigned long *flags)
{
	local_irq_save(*flags);
	spin_lock(&c->lock);
}

inline void local_unlock_cpu(struct kmem_cache_cpu *c, unsigned long flags)
{
	spin_unlock(&c->lock);
	local_irq_restore(flags);
}

} // namespace

// ---------------------------------------------------------------------------
// A slab's (freelist, counters) pair

static inline void slab_lock(struct slab *slab)
{
	while (__atomic_fetch_or(&slab->__page_flags, 1UL << PG_locked, __ATOMIC_ACQUIRE) &
	       (1UL << PG_locked))
		cpu_relax();
}

static inline void slab_unlock(struct slab *slab)
{
	__atomic_fetch_and(&slab->__page_flags, ~(1UL << PG_locked), __ATOMIC_RELEASE);
}

static bool slab_update_freelist(struct kmem_cache *s, struct slab *slab, void *freelist_old,
				 unsigned long counters_old, void *freelist_new,
				 unsigned long counters_new)
{
	if (s->flags & SLAB_CMPXCHG_DOUBLE) {
		if (arch_cmpxchg_double((unsigned long *)&slab->freelist,
					(unsigned long)freelist_old, counters_old,
					(unsigned long)freelist_new, counters_new))
			return true;
	} else {
		unsigned long flags;
		bool ret = false;

		local_irq_save(flags);
		slab_lock(slab);
		if (slab->freelist == freelist_old && slab->counters == counters_old) {
			slab->freelist = freelist_new;
			slab->counters = counters_new;
			ret = true;
		}
		slab_unlock(slab);
		local_irq_restore(flags);
		if (ret)
			return true;
	}
	cpu_relax();
	return false;
}

// A slab's counters as a value that can be edited before the exchange.
union slab_counters {
	unsigned long counters;
	struct {
		unsigned inuse : 16;
		unsigned objects : 15;
		unsigned frozen : 1;
	};
};

// ---------------------------------------------------------------------------
// Node lists

static inline void inc_slabs_node(struct kmem_cache *s, int node, int objects)
{
	struct kmem_cache_node *n = get_node(s, node);
	atomic_long_inc(&n->nr_slabs);
	atomic_long_add(objects, &n->total_objects);
}

static inline void dec_slabs_node(struct kmem_cache *s, int node, int objects)
{
	struct kmem_cache_node *n = get_node(s, node);
	atomic_long_dec(&n->nr_slabs);
	atomic_long_sub(objects, &n->total_objects);
}

// ---------------------------------------------------------------------------
// Slab pages

static unsigned long slab_random_u64(void)
{
	// No entropy pool yet: a generator seeded once from the cycle counter.
	static struct rnd_state state;
	static bool seeded;
	if (!seeded) {
		prandom_seed_state(&state, get_cycles());
		seeded = true;
	}
	return ((unsigned long)prandom_u32_state(&state) << 32) | prandom_u32_state(&state);
}

static unsigned int slab_random_below(unsigned int ceil)
{
	return (unsigned int)(((unsigned long)(u32)slab_random_u64() * ceil) >> 32);
}

extern "C" int cache_random_seq_create(struct kmem_cache *s, unsigned int count, gfp_t gfp)
{
	if (count < 2 || s->random_seq)
		return 0;
	s->random_seq = (unsigned int *)kcalloc(count, sizeof(unsigned int), gfp);
	if (!s->random_seq)
		return -ENOMEM;
	for (unsigned int i = 0; i < count; i++)
		s->random_seq[i] = i;
	for (unsigned int i = count - 1; i > 0; i--) {
		unsigned int j = slab_random_below(i + 1);
		unsigned int t = s->random_seq[i];
		s->random_seq[i] = s->random_seq[j];
		s->random_seq[j] = t;
	}
	return 0;
}

extern "C" void cache_random_seq_destroy(struct kmem_cache *s)
{
	kfree(s->random_seq);
	s->random_seq = nullptr;
}

extern "C" int init_cache_random_seq(struct kmem_cache *s)
{
	unsigned int count = oo_objects(s->oo);

	// A cache whose sequence exists was already set up (bootstrap).
	if (s->random_seq)
		return 0;
	int err = cache_random_seq_create(s, count, GFP_KERNEL);
	if (err) {
		pr_err("SLUB: Unable to initialize free list for %s\n", s->name);
		return err;
	}
	// Entries become byte offsets of the slots.
	if (s->random_seq)
		for (unsigned int i = 0; i < count; i++)
			s->random_seq[i] *= s->size;
	return 0;
}

static void *setup_object(struct kmem_cache *s, void *object)
{
	// Inactive red zones, poison and track records are laid down here by
	// the debugging layer once it exists.
	if (unlikely(s->ctor))
		s->ctor(object);
	return object;
}

// The next slot in random order, skipping offsets beyond a smaller slab.
static void *next_freelist_entry(struct kmem_cache *s, unsigned long *pos, void *start,
				 unsigned long page_limit, unsigned long freelist_count)
{
	unsigned int idx;
	do {
		idx = s->random_seq[*pos];
		*pos += 1;
		if (*pos >= freelist_count)
			*pos = 0;
	} while (unlikely(idx >= page_limit));
	return (char *)start + idx;
}

static bool shuffle_freelist(struct kmem_cache *s, struct slab *slab)
{
	if (slab->objects < 2 || !s->random_seq)
		return false;

	unsigned long freelist_count = oo_objects(s->oo);
	unsigned long pos = slab_random_below((unsigned int)freelist_count);
	unsigned long page_limit = slab->objects * s->size;
	void *start = (char *)slab_address(slab) + s->red_left_pad;

	void *cur = next_freelist_entry(s, &pos, start, page_limit, freelist_count);
	cur = setup_object(s, cur);
	slab->freelist = cur;
	for (unsigned int idx = 1; idx < slab->objects; idx++) {
		void *next = next_freelist_entry(s, &pos, start, page_limit, freelist_count);
		next = setup_object(s, next);
		set_freepointer(s, cur, next);
		cur = next;
	}
	set_freepointer(s, cur, nullptr);
	return true;
}

static void account_slab(struct slab *slab, int order, struct kmem_cache *s, gfp_t gfp)
{
	// Extension vectors for cgroup charging are allocated here once memory
	// cgroups charge kernel memory.
	mod_node_page_state(page_pgdat(slab_page(slab)),
			    (s->flags & SLAB_RECLAIM_ACCOUNT) ? NR_SLAB_RECLAIMABLE_B
							      : NR_SLAB_UNRECLAIMABLE_B,
			    (long)(PAGE_SIZE << order));
}

static void unaccount_slab(struct slab *slab, int order, struct kmem_cache *s)
{
	mod_node_page_state(page_pgdat(slab_page(slab)),
			    (s->flags & SLAB_RECLAIM_ACCOUNT) ? NR_SLAB_RECLAIMABLE_B
							      : NR_SLAB_UNRECLAIMABLE_B,
			    -(long)(PAGE_SIZE << order));
}

extern "C" int alloc_slab_obj_exts(struct slab *slab, struct kmem_cache *s, gfp_t gfp,
				   bool new_slab)
{
	unsigned int objects = slab->objects;
	gfp = (gfp & ~(__GFP_DMA | __GFP_RECLAIMABLE | __GFP_NOFAIL | __GFP_ACCOUNT)) |
	      __GFP_NO_OBJ_EXT | __GFP_ZERO;
	void *vec = __kmalloc_node_noprof(objects * 8, nullptr, gfp, slab_nid(slab));
	if (!vec)
		return READ_ONCE(slab->obj_exts) ? 0 : -ENOMEM;
	unsigned long new_exts = (unsigned long)vec | 1;
	if (new_slab) {
		slab->obj_exts = new_exts;
	} else {
		unsigned long old = 0;
		// A racing winner's vector stays; ours goes.
		if (!__atomic_compare_exchange_n(&slab->obj_exts, &old, new_exts, false,
						 __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
			kfree(vec);
	}
	return 0;
}

static void free_slab_obj_exts(struct slab *slab)
{
	void *vec = (void *)(slab->obj_exts & ~7UL);
	if (vec)
		kfree(vec);
	slab->obj_exts = 0;
}

extern "C" struct slab *allocate_slab(struct kmem_cache *s, gfp_t flags, int node)
{
	struct kmem_cache_order_objects oo = s->oo;
	struct page *page;
	gfp_t alloc_gfp;

	flags &= gfp_allowed_mask;
	flags |= s->allocflags;

	// The preferred shape may fail fast; the minimum then gets the caller's effort.
	alloc_gfp = (flags | __GFP_NOWARN | __GFP_NORETRY) & ~__GFP_NOFAIL;
	if ((alloc_gfp & __GFP_DIRECT_RECLAIM) && oo_order(oo) > oo_order(s->min))
		alloc_gfp = (alloc_gfp | __GFP_NOMEMALLOC) & ~__GFP_RECLAIM;

	page = alloc_pages_node(node, alloc_gfp, oo_order(oo));
	if (unlikely(!page)) {
		oo = s->min;
		alloc_gfp = flags;
		page = alloc_pages_node(node, alloc_gfp, oo_order(oo));
		if (unlikely(!page))
			return nullptr;
	}

	struct slab *slab = page_slab(page);
	__SetPageSlab(page);
	// The page allocator does not mark pages from its reserves yet, so
	// no slab carries the pfmemalloc bit.
	slab->obj_exts = 0;
	slab->objects = oo_objects(oo);
	slab->inuse = 0;
	slab->frozen = 0;

	account_slab(slab, oo_order(oo), s, flags);

	slab->slab_cache = s;

	// Poisoning a fresh slab belongs to the debugging layer.

	if (!shuffle_freelist(s, slab)) {
		void *start = (char *)slab_address(slab) + s->red_left_pad;
		void *p = setup_object(s, start);
		slab->freelist = start;
		for (unsigned int idx = 0; idx + 1 < slab->objects; idx++) {
			void *next = (char *)p + s->size;
			next = setup_object(s, next);
			set_freepointer(s, p, next);
			p = next;
		}
		set_freepointer(s, p, nullptr);
	}
	return slab;
}

static struct slab *new_slab(struct kmem_cache *s, gfp_t flags, int node)
{
	if (unlikely(flags & GFP_SLAB_BUG_MASK))
		flags = kmalloc_fix_flags(flags);

	WARN_ON_ONCE(s->ctor && (flags & __GFP_ZERO));

	return allocate_slab(s, flags & SLAB_NEW_SLAB_GFP_MASK, node);
}

extern "C" void __free_slab(struct kmem_cache *s, struct slab *slab)
{
	struct page *page = slab_page(slab);
	unsigned int order = slab_order(slab);

	__atomic_fetch_and(&slab->__page_flags, ~(1UL << SLAB_PFMEMALLOC_BIT), __ATOMIC_RELAXED);
	page->mapping = nullptr;
	__ClearPageSlab(page);
	// Reclaim progress is credited to the running task here once reclaim exists.
	free_slab_obj_exts(slab);
	unaccount_slab(slab, order, s);
	__free_pages(page, order);
}

static void rcu_free_slab(struct rcu_head *h)
{
	struct slab *slab = container_of(h, struct slab, callback_head);
	__free_slab(slab->slab_cache, slab);
}

extern "C" void free_slab(struct kmem_cache *s, struct slab *slab)
{
	// The inactive-object checks of the debugging layer run here.
	if (unlikely(s->flags & SLAB_TYPESAFE_BY_RCU))
		call_rcu(&slab->callback_head, rcu_free_slab);
	else
		__free_slab(s, slab);
}

extern "C" void discard_slab(struct kmem_cache *s, struct slab *slab)
{
	dec_slabs_node(s, slab_nid(slab), slab->objects);
	free_slab(s, slab);
}

// ---------------------------------------------------------------------------
// Per-CPU partial lists

static void __put_partials(struct kmem_cache *s, struct slab *partial_slab)
{
	struct kmem_cache_node *n = nullptr, *n2;
	struct slab *slab, *slab_to_discard = nullptr;
	SpinLockIrqSaveGuard g;

	while (partial_slab) {
		slab = partial_slab;
		partial_slab = slab->next;

		// Consecutive slabs of one node share one hold of its lock.
		n2 = get_node(s, slab_nid(slab));
		if (n != n2) {
			if (n)
				g.unlock();
			n = n2;
			g.lock(&n->list_lock);
		}

		if (unlikely(!slab->inuse && n->nr_partial >= s->min_partial)) {
			slab->next = slab_to_discard;
			slab_to_discard = slab;
		} else {
			add_partial(n, slab, true);
		}
	}
	if (n)
		g.unlock();

	while (slab_to_discard) {
		slab = slab_to_discard;
		slab_to_discard = slab_to_discard->next;
		discard_slab(s, slab);
	}
}

// Returns the CPU's whole partial list to the node lists.
static void put_partials_cpu(struct kmem_cache *s, struct kmem_cache_cpu *c)
{
	unsigned long flags;
	local_lock_cpu(c, &flags);
	struct slab *partial_slab = c->partial;
	c->partial = nullptr;
	c->tid = next_tid(c->tid);
	local_unlock_cpu(c, flags);
	if (partial_slab)
		__put_partials(s, partial_slab);
}

static void put_cpu_partial(struct kmem_cache *s, struct slab *slab, int drain)
{
	struct kmem_cache_cpu *c = cpu_slab_of(s, this_cpu());
	struct slab *oldslab, *slab_to_put = nullptr;
	unsigned long flags;
	int slabs = 0;

	local_lock_cpu(c, &flags);
	oldslab = c->partial;
	if (oldslab) {
		if (drain && oldslab->slabs >= (int)s->cpu_partial_slabs) {
			// The list is full: flush it and start again with this slab.
			slab_to_put = oldslab;
			oldslab = nullptr;
		} else {
			slabs = oldslab->slabs;
		}
	}
	slabs++;
	slab->slabs = slabs;
	slab->next = oldslab;
	c->partial = slab;
	c->tid = next_tid(c->tid);
	local_unlock_cpu(c, flags);

	if (slab_to_put)
		__put_partials(s, slab_to_put);
}

// ---------------------------------------------------------------------------
// Partial-list search

struct partial_context {
	gfp_t flags;
	unsigned int orig_size;
	void *object;
};

static struct slab *get_partial_node(struct kmem_cache *s, struct kmem_cache_node *n,
				     struct partial_context *pc)
{
	struct slab *slab, *slab2, *partial = nullptr;
	unsigned int partial_slabs = 0;

	if (!n || !n->nr_partial)
		return nullptr;

	SpinLockIrqSaveGuard g(&n->list_lock);
	list_for_each_entry_safe(slab, slab2, &n->partial, slab_list) {
		if (!pfmemalloc_match(slab, pc->flags))
			continue;

		// Debug caches take single objects under this lock; that path
		// comes with the debugging layer.

		remove_partial(n, slab);

		if (!partial) {
			partial = slab;
		} else {
			put_cpu_partial(s, slab, 0);
			partial_slabs++;
		}
		if (!s->cpu_partial_slabs || partial_slabs > s->cpu_partial_slabs / 2)
			break;
	}
	return partial;
}

static struct slab *get_any_partial(struct kmem_cache *s, struct partial_context *pc)
{
	// About 2% of searches stay local with the default ratio of 1000.
	if (!s->remote_node_defrag_ratio || (get_cycles() % 1024) > s->remote_node_defrag_ratio)
		return nullptr;

	// Node order by distance comes from the zonelists; with no memory
	// policies or cpusets the local node's list is the one to walk.
	int local = numa_mem_id();
	struct zonelist *zonelist = node_zonelist(local, pc->flags);
	enum zone_type highest = gfp_zone(pc->flags);
	for (struct zoneref *z = zonelist->_zonerefs; z->zone; z++) {
		if (zonelist_zone_idx(z) > highest)
			continue;
		int nid = zone_to_nid(z->zone);
		struct kmem_cache_node *n = get_node(s, nid);
		if (n && n->nr_partial > s->min_partial) {
			struct slab *slab = get_partial_node(s, n, pc);
			if (slab)
				return slab;
		}
	}
	return nullptr;
}

static struct slab *get_partial(struct kmem_cache *s, int node, struct partial_context *pc)
{
	int searchnode = node;
	if (node == NUMA_NO_NODE)
		searchnode = numa_mem_id();

	struct slab *slab = get_partial_node(s, get_node(s, searchnode), pc);
	if (slab || (node != NUMA_NO_NODE && (pc->flags & __GFP_THISNODE)))
		return slab;
	return get_any_partial(s, pc);
}

// ---------------------------------------------------------------------------
// The CPU slab

// Takes a frozen slab's whole free list; unfreezes it when there is none.
static void *get_freelist(struct kmem_cache *s, struct slab *slab)
{
	union slab_counters nc;
	unsigned long counters;
	void *freelist;

	do {
		freelist = slab->freelist;
		counters = slab->counters;
		nc.counters = counters;
		nc.inuse = slab->objects;
		nc.frozen = freelist != nullptr;
	} while (!slab_update_freelist(s, slab, freelist, counters, nullptr, nc.counters));
	return freelist;
}

// Takes an unfrozen slab's whole free list and makes it a CPU slab.
static void *freeze_slab(struct kmem_cache *s, struct slab *slab)
{
	union slab_counters nc;
	unsigned long counters;
	void *freelist;

	do {
		freelist = slab->freelist;
		counters = slab->counters;
		nc.counters = counters;
		nc.inuse = slab->objects;
		nc.frozen = 1;
	} while (!slab_update_freelist(s, slab, freelist, counters, nullptr, nc.counters));
	return freelist;
}

static void deactivate_slab(struct kmem_cache *s, struct slab *slab, void *freelist)
{
	struct kmem_cache_node *n = get_node(s, slab_nid(slab));
	int free_delta = 0;
	void *nextfree, *freelist_iter, *freelist_tail = nullptr;
	bool tail = false;
	union slab_counters nc;
	unsigned long old_counters;
	void *old_freelist;
	unsigned long flags;

	// Objects freed to it remotely meanwhile: it is cache-cold, so the tail.
	if (READ_ONCE(slab->freelist))
		tail = true;

	freelist_iter = freelist;
	while (freelist_iter) {
		nextfree = get_freepointer(s, freelist_iter);
		// Free-chain checks that cut a corrupt chain come with the debugging layer.
		freelist_tail = freelist_iter;
		free_delta++;
		freelist_iter = nextfree;
	}

	do {
		old_freelist = slab->freelist;
		old_counters = slab->counters;
		nc.counters = old_counters;
		if (freelist_tail) {
			nc.inuse -= free_delta;
			set_freepointer(s, freelist_tail, old_freelist);
		} else {
			freelist = old_freelist;
		}
		nc.frozen = 0;
	} while (!slab_update_freelist(s, slab, old_freelist, old_counters,
				       freelist_tail ? freelist : old_freelist, nc.counters));

	if (!nc.inuse && n->nr_partial >= s->min_partial) {
		discard_slab(s, slab);
	} else if (freelist_tail || old_freelist) {
		spin_lock_irqsave(&n->list_lock, flags);
		add_partial(n, slab, tail);
		spin_unlock_irqrestore(&n->list_lock, flags);
	}
	// A full slab stays on no list until an object comes back.
}

/*
 * Detaches the CPU slab and deactivates it. This may run for another CPU
 * whose fast paths are live: the slab pointer goes first, then the
 * (freelist, tid) pair in one exchange, so a racing fast path either
 * finishes before the exchange or fails on the new tid.
 */
static void flush_slab(struct kmem_cache *s, struct kmem_cache_cpu *c)
{
	unsigned long flags, tid;
	void *freelist;

	local_lock_cpu(c, &flags);
	struct slab *slab = c->slab;
	WRITE_ONCE(c->slab, nullptr);
	do {
		tid = READ_ONCE(c->tid);
		freelist = READ_ONCE(c->freelist);
	} while (!arch_cmpxchg_double((unsigned long *)&c->freelist, (unsigned long)freelist, tid,
				      0, next_tid(tid)));
	local_unlock_cpu(c, flags);
	if (slab)
		deactivate_slab(s, slab, freelist);
}

// ---------------------------------------------------------------------------
// Allocation

static void slab_out_of_memory(struct kmem_cache *s, gfp_t gfpflags, int nid);

static void *___slab_alloc(struct kmem_cache *s, gfp_t gfpflags, int node, unsigned long addr,
			   unsigned int orig_size)
{
	bool allow_spin_retry = true;
	void *freelist;
	struct slab *slab;
	unsigned long flags;
	struct partial_context pc;
	struct kmem_cache_cpu *c;
	bool try_thisnode = true;

reread_slab:
	c = cpu_slab_of(s, this_cpu());
	slab = READ_ONCE(c->slab);
	if (!slab) {
		// A node with no normal memory cannot hold slabs: any node will do.
		if (unlikely(node != NUMA_NO_NODE && !node_isset(node, &slab_nodes)))
			node = NUMA_NO_NODE;
		goto new_slab;
	}

	if (unlikely(!node_match(slab, node))) {
		if (!node_isset(node, &slab_nodes)) {
			node = NUMA_NO_NODE;
		} else {
			goto deactivate_slab;
		}
	}

	// Reserve pages only go to callers entitled to them.
	if (unlikely(!pfmemalloc_match(slab, gfpflags)))
		goto deactivate_slab;

	local_lock_cpu(c, &flags);
	if (unlikely(slab != c->slab)) {
		local_unlock_cpu(c, flags);
		goto reread_slab;
	}
	freelist = c->freelist;
	if (freelist)
		goto load_freelist;

	freelist = get_freelist(s, slab);
	if (!freelist) {
		c->slab = nullptr;
		c->tid = next_tid(c->tid);
		local_unlock_cpu(c, flags);
		goto new_slab;
	}

load_freelist:
	// c->slab is this CPU's and owns freelist: lock held.
	c->freelist = get_freepointer(s, freelist);
	c->tid = next_tid(c->tid);
	local_unlock_cpu(c, flags);
	return freelist;

deactivate_slab:
	local_lock_cpu(c, &flags);
	if (slab != c->slab) {
		local_unlock_cpu(c, flags);
		goto reread_slab;
	}
	freelist = c->freelist;
	c->slab = nullptr;
	c->freelist = nullptr;
	c->tid = next_tid(c->tid);
	local_unlock_cpu(c, flags);
	deactivate_slab(s, slab, freelist);

new_slab:
	while (c->partial) {
		local_lock_cpu(c, &flags);
		if (unlikely(c->slab)) {
			local_unlock_cpu(c, flags);
			goto reread_slab;
		}
		if (unlikely(!c->partial)) {
			local_unlock_cpu(c, flags);
			break;
		}
		slab = c->partial;
		c->partial = slab->next;
		c->tid = next_tid(c->tid);

		if (unlikely(!node_match(slab, node) || !pfmemalloc_match(slab, gfpflags))) {
			local_unlock_cpu(c, flags);
			slab->next = nullptr;
			__put_partials(s, slab);
			continue;
		}

		freelist = freeze_slab(s, slab);
		c->slab = slab;
		goto load_freelist;
	}

new_objects:
	pc.flags = gfpflags;
	// A node request first looks there only, and without effort.
	if (node != NUMA_NO_NODE && !(gfpflags & __GFP_THISNODE) && try_thisnode)
		pc.flags = GFP_NOWAIT | __GFP_THISNODE;
	pc.orig_size = orig_size;
	pc.object = nullptr;

	slab = get_partial(s, node, &pc);
	if (slab) {
		freelist = freeze_slab(s, slab);
		goto retry_load_slab;
	}

	slab = new_slab(s, pc.flags, node);
	c = cpu_slab_of(s, this_cpu());

	if (unlikely(!slab)) {
		if (node != NUMA_NO_NODE && !(gfpflags & __GFP_THISNODE) && try_thisnode) {
			try_thisnode = false;
			goto new_objects;
		}
		slab_out_of_memory(s, gfpflags, node);
		return nullptr;
	}

	freelist = slab->freelist;
	slab->freelist = nullptr;
	slab->inuse = slab->objects;
	slab->frozen = 1;
	inc_slabs_node(s, slab_nid(slab), slab->objects);

	if (unlikely(!pfmemalloc_match(slab, gfpflags))) {
		// Hand out one object and keep the reserve slab off this CPU.
		deactivate_slab(s, slab, get_freepointer(s, freelist));
		return freelist;
	}

retry_load_slab:
	local_lock_cpu(c, &flags);
	if (unlikely(c->slab)) {
		void *flush_freelist = c->freelist;
		struct slab *flush_slab_ = c->slab;

		c->slab = nullptr;
		c->freelist = nullptr;
		c->tid = next_tid(c->tid);
		local_unlock_cpu(c, flags);
		deactivate_slab(s, flush_slab_, flush_freelist);
		goto retry_load_slab;
	}
	c->slab = slab;
	goto load_freelist;

	(void)allow_spin_retry;
	(void)addr;
}

static inline bool slab_want_init_on_free(struct kmem_cache *s)
{
	return init_on_free && !(s->ctor || (s->flags & (SLAB_TYPESAFE_BY_RCU | SLAB_POISON)));
}

static inline bool slab_want_init_on_alloc(gfp_t flags, struct kmem_cache *s)
{
	if (init_on_alloc) {
		if (s->ctor)
			return false;
		if (s->flags & (SLAB_TYPESAFE_BY_RCU | SLAB_POISON))
			return flags & __GFP_ZERO;
		return true;
	}
	return flags & __GFP_ZERO;
}

static inline void maybe_wipe_obj_freeptr(struct kmem_cache *s, void *obj)
{
	if (unlikely(slab_want_init_on_free(s)) && obj && !freeptr_outside_object(s))
		memset((char *)obj + s->offset, 0, sizeof(void *));
}

// Zeroing after allocation; charging to memory cgroups joins here later.
static bool slab_post_alloc_hook(struct kmem_cache *s, gfp_t flags, size_t size, void **p,
				 bool init, unsigned int orig_size)
{
	unsigned int zero_size = s->object_size;

	// Past the requested size lies the right red zone of a debug kmalloc cache.
	if (kmem_cache_debug_flags(s, SLAB_STORE_USER | SLAB_RED_ZONE) && (s->flags & SLAB_KMALLOC))
		zero_size = orig_size;

	for (size_t i = 0; i < size; i++)
		if (p[i] && init)
			memset(p[i], 0, zero_size);
	return true;
}

static __always_inline void *slab_alloc_node(struct kmem_cache *s, gfp_t gfpflags, int node,
					     unsigned long addr, size_t orig_size)
{
	void *object;
	struct kmem_cache_cpu *c;
	struct slab *slab;
	unsigned long tid;

	if (gfpflags_allow_blocking(gfpflags & gfp_allowed_mask))
		cond_resched();

	if (unlikely(!s))
		return nullptr;

	// Sampled guard allocations are offered the request here once they exist.

redo:
	c = cpu_slab_of(s, this_cpu());
	tid = READ_ONCE(c->tid);
	barrier();
	object = READ_ONCE(c->freelist);
	slab = READ_ONCE(c->slab);

	if (unlikely(!object || !slab || !node_match(slab, node))) {
		object = ___slab_alloc(s, gfpflags, node, addr, (unsigned int)orig_size);
	} else {
		void *next_object = get_freepointer(s, object);

		if (unlikely(!arch_cmpxchg_double((unsigned long *)&c->freelist,
							(unsigned long)object, tid,
							(unsigned long)next_object,
							next_tid(tid))))
			goto redo;
		prefetch_freepointer(s, next_object);
	}

	maybe_wipe_obj_freeptr(s, object);
	bool init = slab_want_init_on_alloc(gfpflags, s);
	if (object)
		slab_post_alloc_hook(s, gfpflags, 1, &object, init, (unsigned int)orig_size);
	return object;
}

extern "C" void *kmem_cache_alloc_noprof(struct kmem_cache *s, gfp_t gfpflags)
{
	return slab_alloc_node(s, gfpflags, NUMA_NO_NODE, _RET_IP_, s ? s->object_size : 0);
}

extern "C" void *kmem_cache_alloc_lru_noprof(struct kmem_cache *s, struct list_lru *lru,
					     gfp_t gfpflags)
{
	return slab_alloc_node(s, gfpflags, NUMA_NO_NODE, _RET_IP_, s ? s->object_size : 0);
}

extern "C" void *kmem_cache_alloc_node_noprof(struct kmem_cache *s, gfp_t gfpflags, int node)
{
	return slab_alloc_node(s, gfpflags, node, _RET_IP_, s ? s->object_size : 0);
}

extern "C" void *__kmalloc_cache_noprof(struct kmem_cache *s, gfp_t gfpflags, size_t size)
{
	return slab_alloc_node(s, gfpflags, NUMA_NO_NODE, _RET_IP_, size);
}

extern "C" void *__kmalloc_cache_node_noprof(struct kmem_cache *s, gfp_t gfpflags, int node,
					     size_t size)
{
	return slab_alloc_node(s, gfpflags, node, _RET_IP_, size);
}

static __always_inline void *__do_kmalloc_node(size_t size, kmem_buckets *b, gfp_t flags,
					       int node, unsigned long caller)
{
	if (unlikely(size > KMALLOC_MAX_CACHE_SIZE))
		return __kmalloc_large_node_noprof(size, flags, node);
	if (unlikely(!size))
		return ZERO_SIZE_PTR;
	struct kmem_cache *s = kmalloc_slab(size, b, flags);
	return slab_alloc_node(s, flags, node, caller, size);
}

extern "C" void *__kmalloc_noprof(size_t size, gfp_t flags)
{
	return __do_kmalloc_node(size, nullptr, flags, NUMA_NO_NODE, _RET_IP_);
}

extern "C" void *kmalloc_noprof(size_t size, gfp_t flags)
{
	return __do_kmalloc_node(size, nullptr, flags, NUMA_NO_NODE, _RET_IP_);
}

extern "C" void *__kmalloc_node_noprof(size_t size, kmem_buckets *b, gfp_t flags, int node)
{
	return __do_kmalloc_node(size, b, flags, node, _RET_IP_);
}

extern "C" void *__kmalloc_node_track_caller_noprof(size_t size, kmem_buckets *b, gfp_t flags,
						    int node, unsigned long caller)
{
	return __do_kmalloc_node(size, b, flags, node, caller);
}

// ---------------------------------------------------------------------------
// Freeing

static void __slab_free(struct kmem_cache *s, struct slab *slab, void *head, void *tail,
			int cnt, unsigned long addr)
{
	void *prior;
	bool was_frozen;
	union slab_counters nc;
	unsigned long counters;
	struct kmem_cache_node *n = nullptr;
	SpinLockIrqSaveGuard g;
	bool on_node_partial = false;
	// Without per-CPU partial lists a slab that was full goes back to the node.
	bool cpu_partial = s->cpu_partial_slabs != 0;

	// Debug caches free under the node lock in the debugging layer.

	do {
		if (unlikely(n)) {
			g.unlock();
			n = nullptr;
		}
		prior = slab->freelist;
		counters = slab->counters;
		set_freepointer(s, tail, prior);
		nc.counters = counters;
		was_frozen = nc.frozen;
		nc.inuse -= cnt;
		if ((!nc.inuse || !prior) && !was_frozen) {
			if (!cpu_partial || prior) {
				n = get_node(s, slab_nid(slab));
				g.lock(&n->list_lock);
				on_node_partial = slab_test_node_partial(slab);
			}
		}
	} while (!slab_update_freelist(s, slab, prior, counters, head, nc.counters));

	if (likely(!n)) {
		if (was_frozen) {
			// The owning CPU will see the objects.
		} else if (cpu_partial && !prior) {
			// A full slab getting its first object back joins this CPU.
			put_cpu_partial(s, slab, 1);
		}
		return;
	}

	// On some CPU's partial list: that CPU deals with it.
	if (prior && !on_node_partial)
		return;

	if (likely(nc.inuse || n->nr_partial < s->min_partial)) {
		if (!cpu_partial && unlikely(!prior))
			add_partial(n, slab, true);
		return;
	}

	// Empty, and the node keeps enough partial slabs: give it back.
	if (prior)
		remove_partial(n, slab);
	g.unlock();
	discard_slab(s, slab);
}

static __always_inline void do_slab_free(struct kmem_cache *s, struct slab *slab, void *head,
					 void *tail, int cnt, unsigned long addr)
{
	struct kmem_cache_cpu *c;
	unsigned long tid;
	void **freelist;

redo:
	c = cpu_slab_of(s, this_cpu());
	tid = READ_ONCE(c->tid);
	barrier();

	if (unlikely(slab != READ_ONCE(c->slab))) {
		__slab_free(s, slab, head, tail, cnt, addr);
		return;
	}

	freelist = (void **)READ_ONCE(c->freelist);
	set_freepointer(s, tail, freelist);
	if (unlikely(!arch_cmpxchg_double((unsigned long *)&c->freelist,
						(unsigned long)freelist, tid, (unsigned long)head,
						next_tid(tid))))
		goto redo;
}

// The hooks every free runs before the object rejoins a free list.
static __always_inline bool slab_free_hook(struct kmem_cache *s, void *x, bool init)
{
	// Memory-cgroup uncharging and sampled guard objects join here later.
	if (init) {
		unsigned int inuse = s->inuse;
		unsigned int rsize = 0;
		if (freeptr_outside_object(s))
			inuse += sizeof(void *);
		memset(x, 0, s->object_size);
		if (s->flags & SLAB_RED_ZONE)
			rsize = s->red_left_pad;
		if (s->size > inuse + rsize)
			memset((char *)x + inuse, 0, s->size - inuse - rsize);
	}
	return true;
}

static __always_inline void slab_free(struct kmem_cache *s, struct slab *slab, void *object,
				      unsigned long addr)
{
	if (likely(slab_free_hook(s, object, slab_want_init_on_free(s))))
		do_slab_free(s, slab, object, object, 1, addr);
}

static inline struct kmem_cache *virt_to_cache(const void *obj)
{
	struct slab *slab = virt_to_slab(obj);
	if (WARN_ONCE(!slab, "%s: Object is not a Slab page!\n", __func__))
		return nullptr;
	return slab->slab_cache;
}

static inline struct kmem_cache *cache_from_obj(struct kmem_cache *s, void *x)
{
	struct kmem_cache *cachep = virt_to_cache(x);
	if (WARN(cachep && cachep != s, "%s: Wrong slab cache. %s but object is from %s\n",
		 __func__, s->name, cachep->name)) {
		// The object's tracking is printed here by the debugging layer.
	}
	return cachep;
}

extern "C" void kmem_cache_free(struct kmem_cache *s, void *x)
{
	// Callers rely on NULL being ignored, as kfree does.
	if (unlikely(!x))
		return;
	s = cache_from_obj(s, x);
	if (!s)
		return;
	slab_free(s, virt_to_slab(x), x, _RET_IP_);
}

extern "C" void kfree(const void *object)
{
	if (unlikely(ZERO_OR_NULL_PTR(object)))
		return;

	struct folio *folio = virt_to_folio(object);
	if (unlikely(!PageSlab(&folio->page))) {
		free_large_kmalloc(folio, (void *)object);
		return;
	}
	struct slab *slab = page_slab(&folio->page);
	slab_free(slab->slab_cache, slab, (void *)object, _RET_IP_);
}

extern "C" bool kmem_cache_charge(void *objp, gfp_t gfpflags)
{
	// Memory cgroups do not charge kernel memory yet: nothing to do.
	return true;
}

// ---------------------------------------------------------------------------
// Bulk

struct detached_freelist {
	struct slab *slab;
	void *tail;
	void *freelist;
	int cnt;
	struct kmem_cache *s;
};

static inline size_t build_detached_freelist(struct kmem_cache *s, size_t size, void **p,
					     struct detached_freelist *df)
{
	int lookahead = 3;
	void *object;
	struct folio *folio;
	size_t same;

	object = p[--size];
	folio = virt_to_folio(object);
	if (!s) {
		if (unlikely(!PageSlab(&folio->page))) {
			free_large_kmalloc(folio, object);
			df->slab = nullptr;
			return size;
		}
		df->slab = page_slab(&folio->page);
		df->s = df->slab->slab_cache;
	} else {
		df->slab = page_slab(&folio->page);
		df->s = cache_from_obj(s, object);
		if (!df->s) {
			df->slab = nullptr;
			return size;
		}
	}

	df->tail = object;
	df->freelist = object;
	df->cnt = 1;

	set_freepointer(df->s, object, nullptr);

	same = size;
	while (size) {
		object = p[--size];
		if (df->slab == virt_to_slab(object)) {
			set_freepointer(df->s, object, df->freelist);
			df->freelist = object;
			df->cnt++;
			same--;
			if (size != same) {
				void *t = p[size];
				p[size] = p[same];
				p[same] = t;
			}
			continue;
		}
		if (!--lookahead)
			break;
	}
	return same;
}

extern "C" void kmem_cache_free_bulk(struct kmem_cache *s, size_t size, void **p)
{
	if (!size)
		return;

	do {
		struct detached_freelist df;

		size = build_detached_freelist(s, size, p, &df);
		if (!df.slab)
			continue;

		bool init = slab_want_init_on_free(df.s);
		void *object = df.freelist;
		// Hooks run on every object; the chain's links survive the clearing.
		if (init) {
			void *next;
			void *o = object;
			do {
				next = get_freepointer(df.s, o);
				slab_free_hook(df.s, o, true);
				set_freepointer(df.s, o, next);
				o = next;
			} while (o);
		}
		do_slab_free(df.s, df.slab, df.freelist, df.tail, df.cnt, _RET_IP_);
	} while (likely(size));
}

extern "C" int kmem_cache_alloc_bulk_noprof(struct kmem_cache *s, gfp_t flags, size_t size,
					    void **p)
{
	struct kmem_cache_cpu *c;
	unsigned long irqflags;
	size_t i;

	if (!size || !s)
		return 0;

	c = cpu_slab_of(s, this_cpu());
	local_lock_cpu(c, &irqflags);
	for (i = 0; i < size; i++) {
		void *object = c->freelist;
		if (unlikely(!object)) {
			// The slow path takes the lock itself; tid marks the interruption.
			c->tid = next_tid(c->tid);
			local_unlock_cpu(c, irqflags);

			p[i] = ___slab_alloc(s, flags, NUMA_NO_NODE, _RET_IP_, s->object_size);
			if (unlikely(!p[i]))
				goto error;

			c = cpu_slab_of(s, this_cpu());
			maybe_wipe_obj_freeptr(s, p[i]);
			local_lock_cpu(c, &irqflags);
			continue;
		}
		c->freelist = get_freepointer(s, object);
		p[i] = object;
		maybe_wipe_obj_freeptr(s, p[i]);
	}
	c->tid = next_tid(c->tid);
	local_unlock_cpu(c, irqflags);

	slab_post_alloc_hook(s, flags, size, p, slab_want_init_on_alloc(flags, s), s->object_size);
	return (int)size;

error:
	for (size_t j = 0; j < i; j++)
		do_slab_free(s, virt_to_slab(p[j]), p[j], p[j], 1, _RET_IP_);
	return 0;
}

// ---------------------------------------------------------------------------
// Out-of-memory report

static unsigned long count_partial_free_approx(struct kmem_cache_node *n)
{
	unsigned long flags;
	unsigned long x = 0;
	struct slab *slab;

	spin_lock_irqsave(&n->list_lock, flags);
	if (n->nr_partial <= 10000) {
		list_for_each_entry(slab, &n->partial, slab_list)
			x += slab->objects - slab->inuse;
	} else {
		// A long list is sampled at both ends and the sum scaled up.
		unsigned long scanned = 0;
		list_for_each_entry(slab, &n->partial, slab_list) {
			x += slab->objects - slab->inuse;
			if (++scanned == 5000)
				break;
		}
		list_for_each_entry_reverse(slab, &n->partial, slab_list) {
			x += slab->objects - slab->inuse;
			if (++scanned == 10000)
				break;
		}
		x = mult_frac(x, n->nr_partial, scanned);
		x = kmin(x, (unsigned long)atomic_long_read(&n->total_objects));
	}
	spin_unlock_irqrestore(&n->list_lock, flags);
	return x;
}

static void slab_out_of_memory(struct kmem_cache *s, gfp_t gfpflags, int nid)
{
	static DEFINE_RATELIMIT_STATE(slub_oom_rs, DEFAULT_RATELIMIT_INTERVAL,
				      DEFAULT_RATELIMIT_BURST);
	int cpu = this_cpu();
	int node;
	struct kmem_cache_node *n;

	if ((gfpflags & __GFP_NOWARN) || !__ratelimit(&slub_oom_rs))
		return;

	pr_warn("SLUB: Unable to allocate memory on CPU %u (of node %d) on node %d, gfp=%#x(%pGg)\n",
		cpu, cpu_to_node(cpu), nid, gfpflags, &gfpflags);
	pr_warn("  cache: %s, object size: %u, buffer size: %u, default order: %u, min order: %u\n",
		s->name, s->object_size, s->size, oo_order(s->oo), oo_order(s->min));

	if (oo_order(s->min) > get_order(s->object_size))
		pr_warn("  %s debugging increased min order, use slab_debug=O to disable.\n",
			s->name);

	for_each_kmem_cache_node(s, node, n) {
		unsigned long nr_slabs = atomic_long_read(&n->nr_slabs);
		unsigned long nr_objs = atomic_long_read(&n->total_objects);
		unsigned long nr_free = count_partial_free_approx(n);

		pr_warn("  node %d: slabs: %ld, objs: %ld, free: %ld\n", node, nr_slabs, nr_objs,
			nr_free);
	}
}

// ---------------------------------------------------------------------------
// Layout and slab order

static unsigned int calc_slab_order(unsigned int size, unsigned int min_order,
				    unsigned int max_order, unsigned int fract_leftover)
{
	unsigned int order;

	for (order = min_order; order <= max_order; order++) {
		unsigned int slab_size = (unsigned int)PAGE_SIZE << order;
		unsigned int rem = slab_size % size;

		if (rem <= slab_size / fract_leftover)
			break;
	}
	return order;
}

static int calculate_order(unsigned int size)
{
	unsigned int min_order, min_objects, max_objects, order;

	min_objects = slub_min_objects;
	if (!min_objects) {
		// Many CPUs refill often: give each slab more objects.
		unsigned int nr_cpus = num_present_cpus();
		if (nr_cpus <= 1)
			nr_cpus = nr_cpu_ids;
		min_objects = 4 * (fls(nr_cpus) + 1);
	}
	max_objects = kmax(order_objects(slub_max_order, size), 1u);
	min_objects = kmin(min_objects, max_objects);

	min_order = kmax(slub_min_order, (unsigned int)get_order(min_objects * size));
	if (order_objects(min_order, size) > MAX_OBJS_PER_PAGE)
		return get_order(size * MAX_OBJS_PER_PAGE) - 1;

	// Waste at most 1/16 of the slab, then 1/8, 1/4 and 1/2.
	for (unsigned int fraction = 16; fraction > 1; fraction /= 2) {
		order = calc_slab_order(size, min_order, slub_max_order, fraction);
		if (order <= slub_max_order)
			return order;
	}

	order = get_order(size);
	if (order <= MAX_PAGE_ORDER)
		return order;
	return -ENOSYS;
}

extern "C" bool calculate_sizes(struct kmem_cache_args *args, struct kmem_cache *s)
{
	slab_flags_t flags = s->flags;
	unsigned int size = s->object_size;
	int order;

	size = ALIGN(size, (unsigned int)sizeof(void *));

	if ((flags & SLAB_POISON) && !(flags & SLAB_TYPESAFE_BY_RCU) && !s->ctor)
		s->flags |= SLAB_OBJECT_POISON;
	else
		s->flags &= ~SLAB_OBJECT_POISON;

	// A right red zone needs room after the object.
	if ((flags & SLAB_RED_ZONE) && size == s->object_size)
		size += sizeof(void *);

	s->inuse = size;

	if (((flags & SLAB_TYPESAFE_BY_RCU) && !args->use_freeptr_offset) ||
	    (flags & SLAB_POISON) || s->ctor ||
	    ((flags & SLAB_RED_ZONE) &&
	     (s->object_size < sizeof(void *) || (kmem_cache_debug_flags(s, SLAB_STORE_USER) &&
						      (flags & SLAB_KMALLOC))))) {
		// The contents must survive while free, or the whole object is
		// checked: the free pointer goes after it.
		s->offset = size;
		size += sizeof(void *);
	} else if ((flags & SLAB_TYPESAFE_BY_RCU) && args->use_freeptr_offset) {
		s->offset = args->freeptr_offset;
	} else {
		// Mid-object, out of reach of small overruns from either neighbour.
		s->offset = ALIGN_DOWN(s->object_size / 2, (unsigned int)sizeof(void *));
	}

	if (flags & SLAB_STORE_USER) {
		size += 2 * 32;
		if (flags & SLAB_KMALLOC)
			size += sizeof(unsigned int);
	}

	if (flags & SLAB_RED_ZONE) {
		size += sizeof(void *);
		s->red_left_pad = sizeof(void *);
		s->red_left_pad = ALIGN(s->red_left_pad, s->align);
		size += s->red_left_pad;
	}

	size = ALIGN(size, s->align);
	s->size = size;
	s->reciprocal_size = reciprocal_value(size);
	order = calculate_order(size);
	if (order < 0)
		return false;

	s->allocflags = __GFP_COMP;
	if (s->flags & SLAB_CACHE_DMA)
		s->allocflags |= __GFP_DMA;
	if (s->flags & SLAB_CACHE_DMA32)
		s->allocflags |= __GFP_DMA32;
	if (s->flags & SLAB_RECLAIM_ACCOUNT)
		s->allocflags |= __GFP_RECLAIMABLE;

	s->oo = oo_make((unsigned int)order, size);
	s->min = oo_make(get_order(size), size);

	return !!oo_objects(s->oo);
}

extern "C" slab_flags_t kmem_cache_flags(slab_flags_t flags, const char *name)
{
	// The boot-time debug options are merged in here by the debugging layer.
	return flags;
}

// ---------------------------------------------------------------------------
// Cache set-up and release

static void init_kmem_cache_node(struct kmem_cache_node *n)
{
	n->nr_partial = 0;
	spin_lock_init(&n->list_lock);
	INIT_LIST_HEAD(&n->partial);
	atomic_long_set(&n->nr_slabs, 0);
	atomic_long_set(&n->total_objects, 0);
	INIT_LIST_HEAD(&n->full);
}

// The first node structures of "kmem_cache_node" itself, before it can allocate.
static void early_kmem_cache_node_alloc(int node)
{
	struct slab *slab;
	struct kmem_cache_node *n;

	BUG_ON(kmem_cache_node->size < sizeof(struct kmem_cache_node));

	slab = new_slab(kmem_cache_node, GFP_NOWAIT, node);
	BUG_ON(!slab);
	if (slab_nid(slab) != node) {
		pr_err("SLUB: Unable to allocate memory from node %d\n", node);
		pr_err("SLUB: Allocating a useless per node structure in order to be able to continue\n");
	}

	n = (struct kmem_cache_node *)slab->freelist;
	BUG_ON(!n);
	// The object is initialised as active here by the debugging layer.
	slab->freelist = get_freepointer(kmem_cache_node, n);
	slab->inuse = 1;
	kmem_cache_node->node[node] = n;
	init_kmem_cache_node(n);
	inc_slabs_node(kmem_cache_node, node, slab->objects);

	// Nobody else can see the node yet, but the list rule holds all the
	// same; this new lock is the only node lock held, so no order matters.
	SpinLockIrqSaveGuard g(&n->list_lock);
	add_partial(n, slab, false);
}

static void free_kmem_cache_nodes(struct kmem_cache *s)
{
	int node;
	struct kmem_cache_node *n;

	for_each_kmem_cache_node(s, node, n) {
		s->node[node] = nullptr;
		kmem_cache_free(kmem_cache_node, n);
	}
}

static int init_kmem_cache_nodes(struct kmem_cache *s)
{
	for (int node = 0; node < (int)nr_node_ids; node++) {
		if (!node_isset(node, &slab_nodes))
			continue;
		if (slab_state == DOWN) {
			early_kmem_cache_node_alloc(node);
			continue;
		}
		auto *n = (struct kmem_cache_node *)kmem_cache_alloc_node_noprof(kmem_cache_node,
										 GFP_KERNEL, node);
		if (!n) {
			free_kmem_cache_nodes(s);
			return 0;
		}
		init_kmem_cache_node(n);
		s->node[node] = n;
	}
	return 1;
}

static int alloc_kmem_cache_cpus(struct kmem_cache *s)
{
	// Each CPU's entry in its own per-CPU area, so no two CPUs share a
	// cache line; aligned to two pointers so that the freelist/tid pair
	// can be exchanged as one 16-byte unit. Served from memory that is
	// already backed: caches are also made while sleeping is not allowed.
	s->cpu_slab = static_cast<struct kmem_cache_cpu *>(
		__alloc_percpu_gfp(sizeof(struct kmem_cache_cpu), 2 * sizeof(void *), GFP_NOWAIT));
	if (!s->cpu_slab)
		return 0;
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		struct kmem_cache_cpu *c = cpu_slab_of(s, (int)cpu);
		spin_lock_init(&c->lock);
		c->tid = cpu;
	}
	return 1;
}

extern "C" void __kmem_cache_release(struct kmem_cache *s)
{
	cache_random_seq_destroy(s);
	free_percpu(s->cpu_slab);
	s->cpu_slab = nullptr;
	free_kmem_cache_nodes(s);
}

static void set_cpu_partial(struct kmem_cache *s)
{
	unsigned int nr_objects;

	// Debug caches keep every slab on the node lists where checks can see it.
	if (kmem_cache_debug(s))
		nr_objects = 0;
	else if (s->size >= PAGE_SIZE)
		nr_objects = 6;
	else if (s->size >= 1024)
		nr_objects = 24;
	else if (s->size >= 256)
		nr_objects = 52;
	else
		nr_objects = 120;

	s->cpu_partial = nr_objects;
	// Slabs are assumed half full on average.
	s->cpu_partial_slabs = DIV_ROUND_UP(nr_objects * 2, oo_objects(s->oo));
}

extern "C" int do_kmem_cache_create(struct kmem_cache *s, const char *name, unsigned int size,
				    struct kmem_cache_args *args, slab_flags_t flags)
{
	int err = -EINVAL;

	s->name = name;
	s->size = s->object_size = size;

	s->flags = kmem_cache_flags(flags, s->name);
	s->random = slab_random_u64();
	s->align = args->align;
	s->ctor = args->ctor;
	s->useroffset = args->useroffset;
	s->usersize = args->usersize;

	if (!calculate_sizes(args, s))
		goto out;

	// The "o" letter of the debug option, which trims debug metadata that
	// raised the order, is handled here by the debugging layer.

	if (system_has_cmpxchg128() &&
	    !(s->flags & (SLAB_CONSISTENCY_CHECKS | SLAB_STORE_USER | SLAB_TRACE)))
		s->flags |= SLAB_CMPXCHG_DOUBLE;

	s->min_partial = kmin(10UL, kmax(5UL, (unsigned long)(fls(s->size) - 1) / 2));

	set_cpu_partial(s);

	s->remote_node_defrag_ratio = 1000;

	if (slab_state >= UP) {
		if (init_cache_random_seq(s))
			goto out;
	}

	if (!init_kmem_cache_nodes(s)) {
		err = -ENOMEM;
		goto out;
	}

	err = -ENOMEM;
	if (!alloc_kmem_cache_cpus(s))
		goto out;

	err = 0;
	// The sysfs directory and debugfs files are added here once slab_state
	// reaches FULL and those views exist.

out:
	if (err)
		__kmem_cache_release(s);
	return err;
}

// ---------------------------------------------------------------------------
// Flushing, shrinking and shutdown

// Runs for a CPU with that CPU's area quiet: its own, or one that is idle.
static void flush_cpu_slab_on(struct kmem_cache *s, int cpu)
{
	struct kmem_cache_cpu *c = cpu_slab_of(s, cpu);
	flush_slab(s, c);
	put_partials_cpu(s, c);
}

extern "C" void flush_cpu_slab(struct work_struct *w)
{
	// Queued flushes need a CPU-bound work queue; the flush below runs
	// them directly under each CPU's lock until one exists.
	(void)w;
}

static bool has_cpu_slab(int cpu, struct kmem_cache *s)
{
	struct kmem_cache_cpu *c = cpu_slab_of(s, cpu);
	return READ_ONCE(c->slab) || READ_ONCE(c->partial);
}

extern "C" void flush_all_cpus_locked(struct kmem_cache *s)
{
	lockdep_assert_cpus_held();
	mutex_lock(&flush_lock);
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		if (!has_cpu_slab((int)cpu, s))
			continue;
		flush_cpu_slab_on(s, (int)cpu);
	}
	mutex_unlock(&flush_lock);
}

static void flush_all(struct kmem_cache *s)
{
	cpus_read_lock();
	flush_all_cpus_locked(s);
	cpus_read_unlock();
}

#define SHRINK_PROMOTE_MAX 32

static int __kmem_cache_do_shrink(struct kmem_cache *s)
{
	int node;
	int i;
	struct kmem_cache_node *n;
	struct slab *slab, *t;
	struct list_head discard;
	struct list_head promote[SHRINK_PROMOTE_MAX];
	unsigned long flags;
	int ret = 0;

	for_each_kmem_cache_node(s, node, n) {
		INIT_LIST_HEAD(&discard);
		for (i = 0; i < SHRINK_PROMOTE_MAX; i++)
			INIT_LIST_HEAD(promote + i);

		spin_lock_irqsave(&n->list_lock, flags);

		// Fullest first, so new allocations fill them and the rest drain.
		list_for_each_entry_safe(slab, t, &n->partial, slab_list) {
			int free = slab->objects - slab->inuse;

			// Nothing on a partial list is full.
			BUG_ON(free <= 0);

			if (free == slab->objects) {
				list_move(&slab->slab_list, &discard);
				slab_clear_node_partial(slab);
				n->nr_partial--;
				dec_slabs_node(s, node, slab->objects);
			} else if (free <= SHRINK_PROMOTE_MAX) {
				list_move(&slab->slab_list, promote + free - 1);
			}
		}

		for (i = SHRINK_PROMOTE_MAX - 1; i >= 0; i--)
			list_splice(promote + i, &n->partial);

		spin_unlock_irqrestore(&n->list_lock, flags);

		list_for_each_entry_safe(slab, t, &discard, slab_list)
			free_slab(s, slab);

		if (atomic_long_read(&n->nr_slabs))
			ret = 1;
	}
	return ret;
}

extern "C" int __kmem_cache_shrink(struct kmem_cache *s)
{
	flush_all(s);
	return __kmem_cache_do_shrink(s);
}

static DEFINE_SPINLOCK(object_map_lock);
static unsigned long object_map[BITS_TO_LONGS(MAX_OBJS_PER_PAGE + 1)];

static inline unsigned int obj_to_index(const struct kmem_cache *s, const struct slab *slab,
					void *obj)
{
	return reciprocal_divide((u32)((char *)obj - (char *)slab_address(slab)),
				 s->reciprocal_size);
}

static void list_slab_objects(struct kmem_cache *s, struct slab *slab)
{
	void *addr = slab_address(slab);

	pr_err("=============================================================================\n");
	pr_err("BUG %s (%s): %s\n", s->name, print_tainted ? print_tainted() : "Not tainted",
	       "Objects remaining on __kmem_cache_shutdown()");
	pr_err("-----------------------------------------------------------------------------\n\n");

	spin_lock(&object_map_lock);
	bitmap_zero(object_map, slab->objects);
	for (void *p = slab->freelist; p; p = get_freepointer(s, p))
		set_bit(obj_to_index(s, slab, (char *)p - s->red_left_pad), object_map);

	for (unsigned int i = 0; i < slab->objects; i++) {
		void *p = (char *)addr + i * s->size + s->red_left_pad;
		if (!test_bit(i, object_map)) {
			pr_err("Object 0x%p @offset=%tu\n", p, (char *)p - (char *)addr);
			// The object's tracking follows here once the debugging layer records it.
		}
	}
	spin_unlock(&object_map_lock);

	pr_err("Slab 0x%p objects=%u used=%u fp=0x%p flags=%pGp\n", slab, slab->objects,
	       slab->inuse, slab->freelist, &slab->__page_flags);
	if (add_taint)
		add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
	WARN_ON(1);
}

static void free_partial(struct kmem_cache *s, struct kmem_cache_node *n)
{
	LIST_HEAD(discard);
	struct slab *slab, *h;

	BUG_ON(irqs_disabled());
	spin_lock_irq(&n->list_lock);
	list_for_each_entry_safe(slab, h, &n->partial, slab_list) {
		if (!slab->inuse) {
			remove_partial(n, slab);
			list_add(&slab->slab_list, &discard);
		} else {
			list_slab_objects(s, slab);
		}
	}
	spin_unlock_irq(&n->list_lock);

	list_for_each_entry_safe(slab, h, &discard, slab_list)
		discard_slab(s, slab);
}

extern "C" int __kmem_cache_shutdown(struct kmem_cache *s)
{
	int node;
	struct kmem_cache_node *n;

	lockdep_assert_cpus_held();
	flush_all_cpus_locked(s);
	for_each_kmem_cache_node(s, node, n) {
		free_partial(s, n);
		if (n->nr_partial || atomic_long_read(&n->nr_slabs))
			return 1;
	}
	return 0;
}

// ---------------------------------------------------------------------------
// Hot-plug

extern "C" int slub_cpu_dead(unsigned int cpu)
{
	struct kmem_cache *s;

	mutex_lock(&slab_mutex);
	list_for_each_entry(s, &slab_caches, list)
		flush_cpu_slab_on(s, (int)cpu);
	mutex_unlock(&slab_mutex);
	return 0;
}

static int slab_mem_going_online_callback(void *arg)
{
	struct memory_notify *marg = (struct memory_notify *)arg;
	int nid = marg->status_change_nid_normal;
	struct kmem_cache *s;
	int ret = 0;

	// Nothing to do unless the node gains normal memory.
	if (nid < 0)
		return 0;

	mutex_lock(&slab_mutex);
	list_for_each_entry(s, &slab_caches, list) {
		// Node structures are never freed: one may be left from before.
		if (get_node(s, nid))
			continue;
		auto *n = (struct kmem_cache_node *)kmem_cache_alloc_noprof(kmem_cache_node,
									    GFP_KERNEL);
		if (!n) {
			ret = -ENOMEM;
			goto out;
		}
		init_kmem_cache_node(n);
		s->node[nid] = n;
	}
	// Caches created from now on cover the node too.
	node_set(nid, &slab_nodes);
out:
	mutex_unlock(&slab_mutex);
	return ret;
}

static void slab_mem_offline_callback(void *arg)
{
	struct memory_notify *marg = (struct memory_notify *)arg;
	int offline_node = marg->status_change_nid_normal;

	if (offline_node < 0)
		return;
	mutex_lock(&slab_mutex);
	node_clear(offline_node, &slab_nodes);
	mutex_unlock(&slab_mutex);
}

extern "C" int slab_memory_callback(struct notifier_block *self, unsigned long action, void *arg)
{
	int ret = 0;

	switch (action) {
	case MEM_GOING_ONLINE:
		ret = slab_mem_going_online_callback(arg);
		break;
	case MEM_GOING_OFFLINE: {
		struct kmem_cache *s;
		mutex_lock(&slab_mutex);
		list_for_each_entry(s, &slab_caches, list) {
			flush_all_cpus_locked(s);
			__kmem_cache_do_shrink(s);
		}
		mutex_unlock(&slab_mutex);
		break;
	}
	case MEM_OFFLINE:
	case MEM_CANCEL_ONLINE:
		slab_mem_offline_callback(arg);
		break;
	default:
		break;
	}
	if (ret)
		ret = notifier_from_errno(ret);
	else
		ret = NOTIFY_OK;
	return ret;
}

// ---------------------------------------------------------------------------
// Object information and counts

extern "C" void __kmem_obj_info(struct kmem_obj_info *kpp, void *object, struct slab *slab)
{
	struct kmem_cache *s = slab->slab_cache;
	void *base = slab_address(slab);

	kpp->kp_ptr = object;
	kpp->kp_slab = slab;
	kpp->kp_slab_cache = s;

	void *objp0 = (char *)object - s->red_left_pad;
	unsigned long off = (unsigned long)((char *)objp0 - (char *)base);
	unsigned int objnr = obj_to_index(s, slab, objp0);
	kpp->kp_data_offset = s->red_left_pad;
	void *objp = (char *)base + s->size * objnr;
	kpp->kp_objp = (char *)objp + s->red_left_pad;
	if (WARN_ON_ONCE(objnr >= slab->objects || (off - s->size * objnr) % s->size ||
			 objp0 < base))
		return;
	// Allocation and free stacks come from the debugging layer's track records.
}

extern "C" unsigned long slab_cache_objects(struct kmem_cache *s, unsigned long *active)
{
	int node;
	struct kmem_cache_node *n;
	unsigned long total = 0, free = 0;

	for_each_kmem_cache_node(s, node, n) {
		unsigned long flags;
		struct slab *slab;
		total += atomic_long_read(&n->total_objects);
		spin_lock_irqsave(&n->list_lock, flags);
		list_for_each_entry(slab, &n->partial, slab_list)
			free += slab->objects - slab->inuse;
		spin_unlock_irqrestore(&n->list_lock, flags);
	}
	*active = total - free;
	return total;
}

// ---------------------------------------------------------------------------
// Boot

static struct kmem_cache boot_kmem_cache;
static struct kmem_cache boot_kmem_cache_node;

// Moves a static boot descriptor into an object of "kmem_cache".
static struct kmem_cache *bootstrap(struct kmem_cache *static_cache)
{
	int node;
	struct kmem_cache *s =
		(struct kmem_cache *)kmem_cache_alloc_noprof(kmem_cache, GFP_NOWAIT | __GFP_ZERO);
	struct kmem_cache_node *n;

	memcpy(s, static_cache, kmem_cache->object_size);

	// Only the boot CPU runs: its slabs go back to the node lists so the
	// walk below sees every slab.
	flush_cpu_slab_on(s, this_cpu());
	for_each_kmem_cache_node(s, node, n) {
		struct slab *p;

		list_for_each_entry(p, &n->partial, slab_list)
			p->slab_cache = s;
		list_for_each_entry(p, &n->full, slab_list)
			p->slab_cache = s;
	}
	list_add(&s->list, &slab_caches);
	return s;
}

extern "C" void kmem_cache_init(void)
{
	int node;

	kmem_cache_node = &boot_kmem_cache_node;
	kmem_cache = &boot_kmem_cache;

	// Unhashed pointer printing for debug boots belongs to the debugging layer.

	for_each_node_state(node, N_NORMAL_MEMORY)
		node_set(node, &slab_nodes);

	create_boot_cache(kmem_cache_node, "kmem_cache_node", sizeof(struct kmem_cache_node),
			  SLAB_HWCACHE_ALIGN | SLAB_NO_OBJ_EXT, 0, 0);

	// The memory hot-plug callback is registered here once memory
	// hot-plug notifications exist.

	slab_state = PARTIAL;

	create_boot_cache(kmem_cache, "kmem_cache",
			  __builtin_offsetof(struct kmem_cache, node) +
				  nr_node_ids * sizeof(struct kmem_cache_node *),
			  SLAB_HWCACHE_ALIGN | SLAB_NO_OBJ_EXT, 0, 0);

	kmem_cache = bootstrap(&boot_kmem_cache);
	kmem_cache_node = bootstrap(&boot_kmem_cache_node);

	create_kmalloc_caches();

	{
		struct kmem_cache *s;
		mutex_lock(&slab_mutex);
		list_for_each_entry(s, &slab_caches, list)
			init_cache_random_seq(s);
		mutex_unlock(&slab_mutex);
	}

	// The "slub:dead" CPU teardown callback (slub_cpu_dead) is registered
	// here once CPU hot-plug states exist.

	pr_info("SLUB: HWalign=%d, Order=%u-%u, MinObjects=%u, CPUs=%u, Nodes=%u\n",
		cache_line_size(), slub_min_order, slub_max_order, slub_min_objects, nr_cpu_ids,
		nr_node_ids);
}

extern "C" void kmem_cache_init_late(void)
{
	// "slub_flushwq" is created here once work queues can be created;
	// until then flushes run directly on each CPU's area.
	(void)slub_flushwq;
}

// ---------------------------------------------------------------------------
// Boot options

static int __init setup_slub_min_order(char *str)
{
	if (get_option(&str, (int *)&slub_min_order) != 1)
		return 1;
	if (slub_min_order > slub_max_order)
		slub_max_order = slub_min_order;
	return 1;
}

static int __init setup_slub_max_order(char *str)
{
	if (get_option(&str, (int *)&slub_max_order) != 1)
		return 1;
	slub_max_order = kmin(slub_max_order, (unsigned int)MAX_PAGE_ORDER);
	if (slub_min_order > slub_max_order)
		slub_min_order = slub_max_order;
	return 1;
}

static int __init setup_slub_min_objects(char *str)
{
	get_option(&str, (int *)&slub_min_objects);
	return 1;
}

__setup_param("slab_min_order=", slab_min_order_opt, setup_slub_min_order, 0);
__setup_param("slub_min_order=", slub_min_order_opt, setup_slub_min_order, 0);
__setup_param("slab_max_order=", slab_max_order_opt, setup_slub_max_order, 0);
__setup_param("slub_max_order=", slub_max_order_opt, setup_slub_max_order, 0);
__setup_param("slab_min_objects=", slab_min_objects_opt, setup_slub_min_objects, 0);
__setup_param("slub_min_objects=", slub_min_objects_opt, setup_slub_min_objects, 0);

// The hardened user-copy check of a slab object: the range must stay
// inside one object's user-copy window.
extern "C" bool slab_usercopy_find_violation(unsigned long p, unsigned long n,
					      const struct slab *slab, struct usercopy_violation *v)
{
	struct kmem_cache *s = slab->slab_cache;
	unsigned long start = (unsigned long)slab_address(slab);

	if (p < start) {
		*v = {"SLUB object not in SLUB page?!", nullptr, 0, n};
		return true;
	}
	unsigned long offset = (p - start) % s->size;
	if (kmem_cache_debug_flags(s, SLAB_RED_ZONE)) {
		if (offset < s->red_left_pad) {
			*v = {"SLUB object in left red zone", s->name, offset, n};
			return true;
		}
		offset -= s->red_left_pad;
	}
	if (offset >= s->useroffset && offset - s->useroffset <= s->usersize &&
	    n <= s->useroffset - offset + s->usersize)
		return false;
	*v = {"SLUB object", s->name, offset, n};
	return true;
}
