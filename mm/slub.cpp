// The slab allocator: caches of fixed-size objects carved from page
// blocks, each CPU working on its own slab, and the kmalloc size classes.
#include <kavro/kernel.h>
#include <kavro/mm.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/spinlock.h>
#include <kavro/smp.h>

#include "internal.h"
#include "slab.h"
#include <kavro/init.h>

// The slab descriptor overlays the page descriptor of a slab's first page.
struct slab {
	unsigned long __page_flags;
	struct kmem_cache *slab_cache;
	struct list_head slab_list;
	void *freelist;
	union {
		unsigned long counters;
		struct {
			unsigned inuse : 16;
			unsigned objects : 15;
			unsigned frozen : 1;
		};
	};
	unsigned int __page_type;
	atomic_t __page_refcount;
	unsigned long obj_exts;
};
static_assert(sizeof(struct slab) == sizeof(struct page));
static_assert(__builtin_offsetof(struct slab, __page_type) == __builtin_offsetof(struct page, page_type));
static_assert(__builtin_offsetof(struct slab, __page_refcount) == __builtin_offsetof(struct page, _refcount));

/*
 * Each CPU's slab. The lock is only ever contended by a CPU flushing
 * another's slab; the owner takes it with interrupts off.
 */
struct kmem_cache_cpu {
	void *freelist;
	unsigned long tid;
	struct slab *slab;
	spinlock_t lock;
} ____cacheline_aligned;

struct kmem_cache_node {
	spinlock_t list_lock;
	unsigned long nr_partial;
	struct list_head partial;
	atomic_long_t nr_slabs;
	atomic_long_t total_objects;
};

struct kmem_cache_order_objects {
	unsigned int x;
};

struct kmem_cache {
	struct kmem_cache_cpu *cpu_slab;
	slab_flags_t flags;
	unsigned long min_partial;
	unsigned int size;
	unsigned int object_size;
	unsigned int offset;
	unsigned int cpu_partial;
	struct kmem_cache_order_objects oo;
	struct kmem_cache_order_objects min;
	gfp_t allocflags;
	int refcount;
	void (*ctor)(void *);
	unsigned int inuse;
	unsigned int align;
	unsigned int red_left_pad;
	const char *name;
	struct list_head list;
	unsigned long random;
	unsigned int useroffset;
	unsigned int usersize;
	/* Nodes with normal memory; the zonelists keep this system to a few. */
	struct kmem_cache_node *node[MM_ZONELIST_NODES];
};

extern "C" {
struct kmem_cache *kmalloc_caches[NR_KMALLOC_TYPES][KMALLOC_SHIFT_HIGH + 1];
}

static struct list_head slab_caches = {&slab_caches, &slab_caches};
static DEFINE_SPINLOCK(slab_mutex);
static bool slab_nomerge;
static struct kmem_cache *kmem_cache;
static struct kmem_cache *kmem_cache_node;
static unsigned int slub_min_order;
static unsigned int slub_max_order = PAGE_ALLOC_COSTLY_ORDER;
static unsigned int slub_min_objects;

#define OO_SHIFT 16
#define OO_MASK ((1 << OO_SHIFT) - 1)
#define SLAB_NEVER_MERGE                                                                       \
	(SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER | SLAB_TRACE | SLAB_TYPESAFE_BY_RCU |    \
	 SLAB_NOLEAKTRACE | SLAB_NO_MERGE)
#define SLAB_MERGE_SAME (SLAB_RECLAIM_ACCOUNT | SLAB_CACHE_DMA | SLAB_CACHE_DMA32 | SLAB_ACCOUNT)
#define SLAB_CREATE_MASK ((0x7fffU) | SLAB_RECLAIM_ACCOUNT)
#define TID_STEP 8192

namespace {

inline void list_init(struct list_head *l)
{
	l->next = l->prev = l;
}
inline bool list_is_empty(const struct list_head *l)
{
	return l->next == l;
}
inline void list_link(struct list_head *n, struct list_head *prev, struct list_head *next)
{
	next->prev = n;
	n->next = next;
	n->prev = prev;
	prev->next = n;
}
inline void list_unlink(struct list_head *e)
{
	e->next->prev = e->prev;
	e->prev->next = e->next;
	e->next = e->prev = e;
}

inline int this_cpu()
{
	int cpu = smp_processor_id();
	return cpu >= 0 && cpu < NR_CPUS ? cpu : 0;
}

inline unsigned int oo_order(struct kmem_cache_order_objects x)
{
	return x.x >> OO_SHIFT;
}
inline unsigned int oo_objects(struct kmem_cache_order_objects x)
{
	return x.x & OO_MASK;
}
inline struct kmem_cache_order_objects oo_make(unsigned int order, unsigned int size)
{
	return {(order << OO_SHIFT) + (unsigned int)((PAGE_SIZE << order) / size)};
}

inline struct slab *page_slab(struct page *page)
{
	return (struct slab *)page;
}
inline struct page *slab_page(struct slab *slab)
{
	return (struct page *)slab;
}
inline void *slab_address(struct slab *slab)
{
	return page_address(slab_page(slab));
}
inline struct slab *virt_to_slab(const void *addr)
{
	struct page *page = compound_head(virt_to_page(addr));
	return PageSlab(page) ? page_slab(page) : nullptr;
}
inline int slab_nid(struct slab *slab)
{
	return page_to_nid(slab_page(slab));
}
inline struct kmem_cache_node *get_node(struct kmem_cache *s, int node)
{
	return s->node[node < MM_ZONELIST_NODES ? node : 0];
}

// Free pointers are stored scrambled with the cache's key and their own
// address, so a stray write cannot steer the next allocation.
inline unsigned long freelist_ptr_encode(const struct kmem_cache *s, void *ptr,
					 unsigned long ptr_addr)
{
	return (unsigned long)ptr ^ s->random ^ __builtin_bswap64(ptr_addr);
}
inline void *freelist_ptr_decode(const struct kmem_cache *s, unsigned long encoded,
				 unsigned long ptr_addr)
{
	return (void *)(encoded ^ s->random ^ __builtin_bswap64(ptr_addr));
}
inline void *get_freepointer(struct kmem_cache *s, void *object)
{
	unsigned long ptr_addr = (unsigned long)object + s->offset;
	return freelist_ptr_decode(s, *(unsigned long *)ptr_addr, ptr_addr);
}
inline void set_freepointer(struct kmem_cache *s, void *object, void *fp)
{
	unsigned long freeptr_addr = (unsigned long)object + s->offset;
	if (unlikely(object == fp))
		panic("SLUB: double free of %p in cache %s", object, s->name);
	*(unsigned long *)freeptr_addr = freelist_ptr_encode(s, fp, freeptr_addr);
}

inline unsigned int order_objects(unsigned int order, unsigned int size)
{
	return (unsigned int)((PAGE_SIZE << order) / size);
}

} // namespace

// ---------------------------------------------------------------------------
// Slab pages

static void account_slab(struct slab *slab, int order, struct kmem_cache *s)
{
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

static struct slab *allocate_slab(struct kmem_cache *s, gfp_t flags, int node)
{
	struct kmem_cache_order_objects oo = s->oo;
	gfp_t alloc_gfp;
	struct page *page;

	flags &= gfp_allowed_mask;
	flags |= s->allocflags;
	// The preferred shape may fail without effort; the minimum must not.
	alloc_gfp = (flags | __GFP_NOWARN | __GFP_NORETRY) & ~__GFP_NOFAIL;
	if (oo_order(oo) > oo_order(s->min))
		alloc_gfp |= __GFP_COMP;
	page = alloc_pages_node(node, alloc_gfp, oo_order(oo));
	if (unlikely(!page)) {
		oo = s->min;
		alloc_gfp = flags | (oo_order(oo) ? __GFP_COMP : 0);
		page = alloc_pages_node(node, alloc_gfp, oo_order(oo));
		if (unlikely(!page))
			return nullptr;
	}

	struct slab *slab = page_slab(page);
	__SetPageSlab(page);
	slab->slab_cache = s;
	slab->objects = oo_objects(oo);
	slab->inuse = 0;
	slab->frozen = 0;
	slab->obj_exts = 0;
	account_slab(slab, oo_order(oo), s);

	// Chain the objects in address order.
	void *start = slab_address(slab);
	void *p = start;
	for (unsigned int idx = 0; idx < slab->objects; idx++) {
		if (s->ctor)
			s->ctor(p);
		void *next = idx + 1 < slab->objects ? (char *)p + s->size : nullptr;
		set_freepointer(s, p, next);
		p = next;
	}
	slab->freelist = start;
	list_init(&slab->slab_list);

	struct kmem_cache_node *n = get_node(s, slab_nid(slab));
	atomic_long_inc(&n->nr_slabs);
	atomic_long_add(slab->objects, &n->total_objects);
	return slab;
}

static void discard_slab(struct kmem_cache *s, struct slab *slab)
{
	struct kmem_cache_node *n = get_node(s, slab_nid(slab));
	struct page *page = slab_page(slab);
	int order = compound_order(page);
	if (!PageHead(page))
		order = oo_order(s->min) == oo_order(s->oo) ? oo_order(s->oo) : 0;

	atomic_long_dec(&n->nr_slabs);
	atomic_long_sub(slab->objects, &n->total_objects);
	unaccount_slab(slab, order, s);
	slab->slab_cache = nullptr;
	slab->freelist = nullptr;
	slab->counters = 0;
	list_init(&slab->slab_list);
	__ClearPageSlab(page);
	page->mapping = nullptr;
	__free_pages(page, order);
}

// ---------------------------------------------------------------------------
// Node partial lists. All slab state changes outside the CPU slab happen
// under the node's list_lock.

static void add_partial(struct kmem_cache_node *n, struct slab *slab)
{
	n->nr_partial++;
	list_link(&slab->slab_list, &n->partial, n->partial.next);
	__SetPageWorkingset(slab_page(slab));
}

static void remove_partial(struct kmem_cache_node *n, struct slab *slab)
{
	list_unlink(&slab->slab_list);
	__ClearPageWorkingset(slab_page(slab));
	n->nr_partial--;
}

static inline bool slab_on_partial(struct slab *slab)
{
	return PageWorkingset(slab_page(slab));
}

// Hand the CPU slab back: its CPU-reserved objects rejoin the slab's list.
static void deactivate_slab(struct kmem_cache *s, struct slab *slab, void *cpu_freelist)
{
	struct kmem_cache_node *n = get_node(s, slab_nid(slab));
	unsigned int returned = 0;
	void *tail = nullptr;

	for (void *p = cpu_freelist; p; p = get_freepointer(s, p)) {
		returned++;
		tail = p;
	}

	unsigned long flags;
	spin_lock_irqsave(&n->list_lock, flags);
	if (tail) {
		set_freepointer(s, tail, slab->freelist);
		slab->freelist = cpu_freelist;
	}
	slab->inuse -= returned;
	slab->frozen = 0;
	if (!slab->inuse && n->nr_partial >= s->min_partial) {
		spin_unlock_irqrestore(&n->list_lock, flags);
		discard_slab(s, slab);
		return;
	}
	if (slab->freelist)
		add_partial(n, slab);
	spin_unlock_irqrestore(&n->list_lock, flags);
}

// Take a partial slab's whole free list for this CPU.
static void *get_partial_node(struct kmem_cache *s, struct kmem_cache_node *n,
			      struct slab **out)
{
	unsigned long flags;
	void *freelist = nullptr;

	if (!n || !n->nr_partial)
		return nullptr;
	spin_lock_irqsave(&n->list_lock, flags);
	if (!list_is_empty(&n->partial)) {
		struct slab *slab = container_of(n->partial.next, struct slab, slab_list);
		remove_partial(n, slab);
		freelist = slab->freelist;
		slab->freelist = nullptr;
		slab->inuse = slab->objects;
		slab->frozen = 1;
		*out = slab;
	}
	spin_unlock_irqrestore(&n->list_lock, flags);
	return freelist;
}

static void *refill_from_slab(struct kmem_cache *s, struct slab *slab)
{
	struct kmem_cache_node *n = get_node(s, slab_nid(slab));
	unsigned long flags;
	spin_lock_irqsave(&n->list_lock, flags);
	void *freelist = slab->freelist;
	slab->freelist = nullptr;
	slab->inuse = slab->objects;
	spin_unlock_irqrestore(&n->list_lock, flags);
	return freelist;
}

static void slab_out_of_memory(struct kmem_cache *s, gfp_t gfp, int nid)
{
	static int reports;
	if ((gfp & __GFP_NOWARN) || reports++ >= 10)
		return;
	pr_warn("SLUB: Unable to allocate memory on CPU %u (of node %d) on node %d, gfp=%#x\n",
		(unsigned)this_cpu(), 0, nid, gfp);
	pr_warn("  cache: %s, object size: %u, buffer size: %u, default order: %u, min order: %u\n",
		s->name, s->object_size, s->size, oo_order(s->oo), oo_order(s->min));
}

static void flush_cpu_slab_locked(struct kmem_cache *s, struct kmem_cache_cpu *c)
{
	struct slab *old = c->slab;
	void *old_free = c->freelist;
	if (!old)
		return;
	c->slab = nullptr;
	c->freelist = nullptr;
	c->tid += TID_STEP;
	deactivate_slab(s, old, old_free);
}

// Install a slab whose free list the CPU now owns and take its first object.
static void *install_cpu_slab(struct kmem_cache *s, struct kmem_cache_cpu *c, struct slab *slab,
			      void *freelist)
{
	c->slab = slab;
	c->freelist = get_freepointer(s, freelist);
	c->tid += TID_STEP;
	return freelist;
}

static void *slab_alloc_node(struct kmem_cache *s, gfp_t gfpflags, int node, size_t orig_size)
{
	void *object = nullptr;
	void *freelist;
	unsigned long flags;
	struct slab *slab = nullptr;

	if (unlikely(!s))
		return nullptr;

	local_irq_save(flags);
	struct kmem_cache_cpu *c = &s->cpu_slab[this_cpu()];
	spin_lock(&c->lock);

	object = c->freelist;
	if (likely(object && (node == NUMA_NO_NODE || slab_nid(c->slab) == node))) {
		c->freelist = get_freepointer(s, object);
		c->tid += TID_STEP;
		goto unlock;
	}

	// The CPU slab may have gathered objects freed by other CPUs.
	if (c->slab && (node == NUMA_NO_NODE || slab_nid(c->slab) == node)) {
		freelist = refill_from_slab(s, c->slab);
		if (freelist) {
			object = install_cpu_slab(s, c, c->slab, freelist);
			goto unlock;
		}
	}
	flush_cpu_slab_locked(s, c);

	freelist = get_partial_node(s, get_node(s, node == NUMA_NO_NODE ? 0 : node), &slab);
	for (int nid = 1; !freelist && node == NUMA_NO_NODE && nid < MM_ZONELIST_NODES; nid++)
		freelist = get_partial_node(s, s->node[nid], &slab);
	if (freelist) {
		object = install_cpu_slab(s, c, slab, freelist);
		goto unlock;
	}

	// The page allocator may sleep: drop the CPU state meanwhile.
	spin_unlock(&c->lock);
	local_irq_restore(flags);
	slab = allocate_slab(s, gfpflags & ~__GFP_ZERO, node);
	if (!slab) {
		slab_out_of_memory(s, gfpflags, node);
		return nullptr;
	}
	local_irq_save(flags);
	c = &s->cpu_slab[this_cpu()];
	spin_lock(&c->lock);
	flush_cpu_slab_locked(s, c);
	freelist = slab->freelist;
	slab->freelist = nullptr;
	slab->inuse = slab->objects;
	slab->frozen = 1;
	object = install_cpu_slab(s, c, slab, freelist);

unlock:
	spin_unlock(&c->lock);
	local_irq_restore(flags);
	// Constructed and RCU-typesafe objects keep their state across frees.
	if (unlikely(gfpflags & __GFP_ZERO) ||
	    (init_on_alloc && !s->ctor && !(s->flags & SLAB_TYPESAFE_BY_RCU)))
		memset(object, 0, kmax<size_t>(orig_size, s->object_size));
	return object;
}

static void __slab_free(struct kmem_cache *s, struct slab *slab, void *object)
{
	struct kmem_cache_node *n = get_node(s, slab_nid(slab));
	unsigned long flags;

	spin_lock_irqsave(&n->list_lock, flags);
	bool was_full = !slab->freelist && !slab->frozen && !slab_on_partial(slab);
	set_freepointer(s, object, slab->freelist);
	slab->freelist = object;
	slab->inuse--;

	if (slab->frozen) {
		spin_unlock_irqrestore(&n->list_lock, flags);
		return;
	}
	if (!slab->inuse && n->nr_partial >= s->min_partial) {
		if (slab_on_partial(slab))
			remove_partial(n, slab);
		spin_unlock_irqrestore(&n->list_lock, flags);
		discard_slab(s, slab);
		return;
	}
	if (was_full)
		add_partial(n, slab);
	spin_unlock_irqrestore(&n->list_lock, flags);
}

static void slab_free(struct kmem_cache *s, struct slab *slab, void *object)
{
	unsigned long flags;
	local_irq_save(flags);
	struct kmem_cache_cpu *c = &s->cpu_slab[this_cpu()];
	spin_lock(&c->lock);
	if (likely(slab == c->slab)) {
		set_freepointer(s, object, c->freelist);
		c->freelist = object;
		c->tid += TID_STEP;
		spin_unlock(&c->lock);
		local_irq_restore(flags);
		return;
	}
	spin_unlock(&c->lock);
	local_irq_restore(flags);
	__slab_free(s, slab, object);
}

// ---------------------------------------------------------------------------
// Cache layout

static unsigned int calculate_alignment(slab_flags_t flags, unsigned int align,
					unsigned int size)
{
	if (flags & SLAB_HWCACHE_ALIGN) {
		unsigned int ralign = SMP_CACHE_BYTES;
		while (size <= ralign / 2)
			ralign /= 2;
		align = kmax(align, ralign);
	}
	align = kmax(align, 8u);
	return ALIGN(align, 8u);
}

static unsigned int calc_slab_order(unsigned int size, unsigned int min_order,
				    unsigned int max_order, unsigned int fract_leftover)
{
	for (unsigned int order = min_order; order <= max_order; order++) {
		unsigned int slab_size = (unsigned int)PAGE_SIZE << order;
		unsigned int rem = slab_size % size;
		if (rem <= slab_size / fract_leftover)
			return order;
	}
	return max_order;
}

static unsigned int calculate_order(unsigned int size)
{
	unsigned int min_objects = slub_min_objects;
	if (!min_objects)
		min_objects = 4 * (32 - __builtin_clz(1u) + 1);
	unsigned int max_objects = order_objects(slub_max_order, size);
	min_objects = kmin(min_objects, max_objects);

	// The smallest order holding min_objects with little waste.
	unsigned int min_order = slub_min_order;
	while (min_order < slub_max_order && order_objects(min_order, size) < min_objects)
		min_order++;
	for (unsigned int fraction = 16; fraction > 1; fraction /= 2) {
		unsigned int order = calc_slab_order(size, min_order, slub_max_order, fraction);
		if (order <= slub_max_order && order_objects(order, size) >= 1)
			return order;
	}
	// Objects larger than the largest slab order get a slab of their own.
	return get_order(size);
}

static bool calculate_sizes(struct kmem_cache *s)
{
	slab_flags_t flags = s->flags;
	unsigned int size = ALIGN(s->object_size, (unsigned int)sizeof(void *));

	s->inuse = size;
	if ((flags & SLAB_TYPESAFE_BY_RCU) || s->ctor) {
		// Objects must keep their contents while free: the pointer goes after.
		s->offset = size;
		size += sizeof(void *);
	} else {
		s->offset = ALIGN_DOWN(s->object_size / 2, (unsigned int)sizeof(void *));
	}
	size = ALIGN(size, s->align);
	s->size = size;

	unsigned int order = calculate_order(size);
	if ((int)order < 0 || order > MAX_PAGE_ORDER)
		return false;

	s->allocflags = 0;
	if (order)
		s->allocflags |= __GFP_COMP;
	if (flags & SLAB_CACHE_DMA)
		s->allocflags |= GFP_DMA;
	if (flags & SLAB_CACHE_DMA32)
		s->allocflags |= GFP_DMA32;
	if (flags & SLAB_RECLAIM_ACCOUNT)
		s->allocflags |= __GFP_RECLAIMABLE;

	s->oo = oo_make(order, size);
	s->min = oo_make(get_order(size), size);
	return oo_objects(s->oo) != 0;
}

static unsigned long boot_random(void)
{
	static unsigned long state = 0x9e3779b97f4a7c15UL;
	unsigned long t = __builtin_ia32_rdtsc();
	state ^= t + (state << 6) + (state >> 2);
	return state * 0xbf58476d1ce4e5b9UL;
}

static int init_kmem_cache_nodes(struct kmem_cache *s)
{
	int nid;
	for_each_node_state(nid, N_NORMAL_MEMORY) {
		if (nid >= MM_ZONELIST_NODES)
			break;
		struct kmem_cache_node *n;
		if (slab_state == DOWN) {
			// The node structures of the first cache come from the page allocator.
			n = (struct kmem_cache_node *)get_zeroed_page(GFP_NOWAIT);
		} else {
			n = (struct kmem_cache_node *)kmem_cache_alloc_node_noprof(
				kmem_cache_node, GFP_KERNEL | __GFP_ZERO, nid);
		}
		if (!n)
			return 0;
		spin_lock_init(&n->list_lock);
		n->nr_partial = 0;
		list_init(&n->partial);
		atomic_long_set(&n->nr_slabs, 0);
		atomic_long_set(&n->total_objects, 0);
		s->node[nid] = n;
	}
	if (!s->node[0]) {
		// Without node states (early or single node), node 0 stands for all.
		struct kmem_cache_node *n =
			slab_state == DOWN
				? (struct kmem_cache_node *)get_zeroed_page(GFP_NOWAIT)
				: (struct kmem_cache_node *)kmem_cache_alloc_node_noprof(
					  kmem_cache_node, GFP_KERNEL | __GFP_ZERO, 0);
		if (!n)
			return 0;
		spin_lock_init(&n->list_lock);
		list_init(&n->partial);
		s->node[0] = n;
	}
	return 1;
}

static int alloc_kmem_cache_cpus(struct kmem_cache *s)
{
	size_t bytes = sizeof(struct kmem_cache_cpu) * NR_CPUS;
	s->cpu_slab = (struct kmem_cache_cpu *)alloc_pages_exact(bytes, GFP_NOWAIT | __GFP_ZERO);
	if (!s->cpu_slab)
		return 0;
	for (int cpu = 0; cpu < NR_CPUS; cpu++) {
		spin_lock_init(&s->cpu_slab[cpu].lock);
		s->cpu_slab[cpu].tid = cpu;
	}
	return 1;
}

static void free_kmem_cache_nodes(struct kmem_cache *s)
{
	for (int nid = 0; nid < MM_ZONELIST_NODES; nid++) {
		struct kmem_cache_node *n = s->node[nid];
		if (!n)
			continue;
		s->node[nid] = nullptr;
		if (s == kmem_cache_node || !kmem_cache_node || slab_state == DOWN)
			free_page((unsigned long)n);
		else
			kmem_cache_free(kmem_cache_node, n);
	}
}

static void __kmem_cache_release(struct kmem_cache *s)
{
	if (s->cpu_slab)
		free_pages_exact(s->cpu_slab, sizeof(struct kmem_cache_cpu) * NR_CPUS);
	s->cpu_slab = nullptr;
	free_kmem_cache_nodes(s);
}

static int do_kmem_cache_create(struct kmem_cache *s, const char *name, unsigned int size,
				struct kmem_cache_args *args, slab_flags_t flags)
{
	s->name = name;
	s->size = s->object_size = size;
	s->flags = flags;
	s->random = boot_random();
	s->align = args->align;
	s->ctor = args->ctor;
	s->useroffset = args->useroffset;
	s->usersize = args->usersize;

	if (!calculate_sizes(s))
		return -EINVAL;

	unsigned int lg = 31 - __builtin_clz(s->size);
	s->min_partial = clamp(lg / 2, 5u, 10u);
	if (s->size < 256)
		s->cpu_partial = 120;
	else if (s->size < 1024)
		s->cpu_partial = 52;
	else if (s->size < PAGE_SIZE)
		s->cpu_partial = 24;
	else
		s->cpu_partial = 6;

	if (!init_kmem_cache_nodes(s) || !alloc_kmem_cache_cpus(s)) {
		__kmem_cache_release(s);
		return -ENOMEM;
	}
	return 0;
}

static bool slab_unmergeable(struct kmem_cache *s)
{
	return slab_nomerge || (s->flags & SLAB_NEVER_MERGE) || s->ctor || s->refcount < 0 ||
	       s->usersize;
}

static struct kmem_cache *find_mergeable(unsigned int size, unsigned int align,
					 slab_flags_t flags, void (*ctor)(void *))
{
	if (slab_nomerge || ctor || (flags & SLAB_NEVER_MERGE))
		return nullptr;
	size = ALIGN(size, (unsigned int)sizeof(void *));
	align = calculate_alignment(flags, align, size);
	size = ALIGN(size, align);

	// Oldest first: the list is newest first.
	for (struct list_head *l = slab_caches.prev; l != &slab_caches; l = l->prev) {
		struct kmem_cache *s = container_of(l, struct kmem_cache, list);
		if (slab_unmergeable(s))
			continue;
		if (size > s->size)
			continue;
		if ((flags & SLAB_MERGE_SAME) != (s->flags & SLAB_MERGE_SAME))
			continue;
		if ((s->size & ~(align - 1)) != s->size)
			continue;
		if (s->size - size >= sizeof(void *))
			continue;
		return s;
	}
	return nullptr;
}

extern "C" struct kmem_cache *__kmem_cache_create_args(const char *name,
						       unsigned int object_size,
						       struct kmem_cache_args *args,
						       slab_flags_t flags)
{
	struct kmem_cache *s = nullptr;
	int err = 0;

	spin_lock(&slab_mutex);
	if (flags & ~SLAB_CREATE_MASK) {
		err = -EINVAL;
		goto out_unlock;
	}
	if (!args->usersize && args->useroffset)
		args->useroffset = 0;
	if (args->usersize > object_size || object_size - args->usersize < args->useroffset) {
		pr_warn("WARNING: bad usercopy window for cache %s\n", name);
		args->useroffset = args->usersize = 0;
	}

	if (!args->usersize) {
		s = find_mergeable(object_size, args->align, flags, args->ctor);
		if (s) {
			s->refcount++;
			s->object_size = kmax(s->object_size, object_size);
			s->inuse = kmax(s->inuse, ALIGN(object_size, (unsigned int)sizeof(void *)));
			goto out_unlock;
		}
	}

	args->align = calculate_alignment(flags, args->align, object_size);
	s = (struct kmem_cache *)kmem_cache_alloc_noprof(kmem_cache, GFP_KERNEL | __GFP_ZERO);
	if (!s) {
		err = -ENOMEM;
		goto out_unlock;
	}
	err = do_kmem_cache_create(s, name, object_size, args, flags);
	if (err) {
		kmem_cache_free(kmem_cache, s);
		s = nullptr;
		goto out_unlock;
	}
	s->refcount = 1;
	list_link(&s->list, &slab_caches, slab_caches.next);

out_unlock:
	spin_unlock(&slab_mutex);
	if (err) {
		if (flags & SLAB_PANIC)
			panic("%s: Failed to create slab '%s'. Error %d\n",
			      "__kmem_cache_create_args", name, err);
		pr_warn("%s(%s) failed with error %d\n", "__kmem_cache_create_args", name, err);
		dump_stack();
		return nullptr;
	}
	return s;
}

// Flush every CPU slab and free empty slabs; returns whether objects remain.
static bool __kmem_cache_shutdown(struct kmem_cache *s, bool keep_partial)
{
	for (int cpu = 0; cpu < NR_CPUS; cpu++) {
		struct kmem_cache_cpu *c = &s->cpu_slab[cpu];
		unsigned long flags;
		spin_lock_irqsave(&c->lock, flags);
		flush_cpu_slab_locked(s, c);
		spin_unlock_irqrestore(&c->lock, flags);
	}
	bool busy = false;
	for (int nid = 0; nid < MM_ZONELIST_NODES; nid++) {
		struct kmem_cache_node *n = s->node[nid];
		if (!n)
			continue;
		struct list_head discard;
		list_init(&discard);
		unsigned long flags;
		spin_lock_irqsave(&n->list_lock, flags);
		for (struct list_head *l = n->partial.next, *next; l != &n->partial; l = next) {
			next = l->next;
			struct slab *slab = container_of(l, struct slab, slab_list);
			if (!slab->inuse) {
				remove_partial(n, slab);
				list_link(&slab->slab_list, &discard, discard.next);
			}
		}
		spin_unlock_irqrestore(&n->list_lock, flags);
		while (!list_is_empty(&discard)) {
			struct slab *slab = container_of(discard.next, struct slab, slab_list);
			list_unlink(&slab->slab_list);
			discard_slab(s, slab);
		}
		if (!keep_partial && atomic_long_read(&n->nr_slabs))
			busy = true;
	}
	return busy;
}

extern "C" int kmem_cache_shrink(struct kmem_cache *s)
{
	__kmem_cache_shutdown(s, true);
	return 0;
}

extern "C" void kmem_cache_destroy(struct kmem_cache *s)
{
	if (!s)
		return;
	spin_lock(&slab_mutex);
	if (--s->refcount) {
		spin_unlock(&slab_mutex);
		return;
	}
	bool busy = __kmem_cache_shutdown(s, false);
	if (busy)
		pr_warn("%s %s: Slab cache still has objects when called from %pS", "kmem_cache_destroy",
			s->name, __builtin_return_address(0));
	list_unlink(&s->list);
	spin_unlock(&slab_mutex);
	// A cache with live objects is leaked so the objects stay valid.
	if (busy)
		return;
	__kmem_cache_release(s);
	kmem_cache_free(kmem_cache, s);
}

extern "C" unsigned int kmem_cache_size(struct kmem_cache *s)
{
	return s->object_size;
}

// ---------------------------------------------------------------------------
// Allocation and free entries

extern "C" void *kmem_cache_alloc_noprof(struct kmem_cache *s, gfp_t flags)
{
	return slab_alloc_node(s, flags, NUMA_NO_NODE, s ? s->object_size : 0);
}

extern "C" void *kmem_cache_alloc_node_noprof(struct kmem_cache *s, gfp_t flags, int node)
{
	return slab_alloc_node(s, flags, node, s ? s->object_size : 0);
}

extern "C" void kmem_cache_free(struct kmem_cache *s, void *x)
{
	if (!x)
		return;
	struct slab *slab = virt_to_slab(x);
	if (unlikely(!slab || slab->slab_cache != s)) {
		pr_err("%s: Wrong slab cache. %s but object is from %s\n", __func__,
		       s ? s->name : "(null)",
		       slab && slab->slab_cache ? slab->slab_cache->name : "(none)");
		dump_stack();
		return;
	}
	slab_free(s, slab, x);
}

extern "C" int kmem_cache_alloc_bulk_noprof(struct kmem_cache *s, gfp_t flags, size_t size,
					    void **p)
{
	for (size_t i = 0; i < size; i++) {
		p[i] = kmem_cache_alloc_noprof(s, flags);
		if (!p[i]) {
			kmem_cache_free_bulk(s, i, p);
			return 0;
		}
	}
	return (int)size;
}

extern "C" void kmem_cache_free_bulk(struct kmem_cache *s, size_t size, void **p)
{
	for (size_t i = 0; i < size; i++) {
		if (s)
			kmem_cache_free(s, p[i]);
		else
			kfree(p[i]);
	}
}

// kmalloc classes: sizes 1..192 through the small table, above by power of two.
static const u8 kmalloc_size_index[24] = {3, 4, 5, 5, 6, 6, 6, 6, 1, 1, 1, 1,
					  7, 7, 7, 7, 2, 2, 2, 2, 2, 2, 2, 2};

static const struct {
	const char *name[NR_KMALLOC_TYPES];
	unsigned int size;
} kmalloc_info[KMALLOC_SHIFT_HIGH + 1] = {
	{{"kmalloc-0", "kmalloc-rcl-0", "dma-kmalloc-0", "kmalloc-cg-0"}, 0},
	{{"kmalloc-96", "kmalloc-rcl-96", "dma-kmalloc-96", "kmalloc-cg-96"}, 96},
	{{"kmalloc-192", "kmalloc-rcl-192", "dma-kmalloc-192", "kmalloc-cg-192"}, 192},
	{{"kmalloc-8", "kmalloc-rcl-8", "dma-kmalloc-8", "kmalloc-cg-8"}, 8},
	{{"kmalloc-16", "kmalloc-rcl-16", "dma-kmalloc-16", "kmalloc-cg-16"}, 16},
	{{"kmalloc-32", "kmalloc-rcl-32", "dma-kmalloc-32", "kmalloc-cg-32"}, 32},
	{{"kmalloc-64", "kmalloc-rcl-64", "dma-kmalloc-64", "kmalloc-cg-64"}, 64},
	{{"kmalloc-128", "kmalloc-rcl-128", "dma-kmalloc-128", "kmalloc-cg-128"}, 128},
	{{"kmalloc-256", "kmalloc-rcl-256", "dma-kmalloc-256", "kmalloc-cg-256"}, 256},
	{{"kmalloc-512", "kmalloc-rcl-512", "dma-kmalloc-512", "kmalloc-cg-512"}, 512},
	{{"kmalloc-1k", "kmalloc-rcl-1k", "dma-kmalloc-1k", "kmalloc-cg-1k"}, 1024},
	{{"kmalloc-2k", "kmalloc-rcl-2k", "dma-kmalloc-2k", "kmalloc-cg-2k"}, 2048},
	{{"kmalloc-4k", "kmalloc-rcl-4k", "dma-kmalloc-4k", "kmalloc-cg-4k"}, 4096},
	{{"kmalloc-8k", "kmalloc-rcl-8k", "dma-kmalloc-8k", "kmalloc-cg-8k"}, 8192},
};

static inline unsigned int kmalloc_index(size_t size)
{
	if (size <= 192)
		return kmalloc_size_index[(size - 1) / 8];
	return 64 - __builtin_clzl(size - 1);
}

static inline enum kmalloc_cache_type kmalloc_type(gfp_t flags)
{
	if (likely(!(flags & (__GFP_DMA | __GFP_RECLAIMABLE | __GFP_ACCOUNT))))
		return KMALLOC_NORMAL;
	if (flags & __GFP_DMA)
		return KMALLOC_DMA;
	if (flags & __GFP_RECLAIMABLE)
		return KMALLOC_RECLAIM;
	return KMALLOC_CGROUP;
}

#define GFP_SLAB_BUG_MASK (__GFP_DMA32 | __GFP_HIGHMEM | ~__GFP_BITS_MASK)

static gfp_t kmalloc_fix_flags(gfp_t flags)
{
	gfp_t invalid_mask = flags & GFP_SLAB_BUG_MASK;
	flags &= ~GFP_SLAB_BUG_MASK;
	pr_warn("Unexpected gfp: %#x. Fixing up to gfp: %#x. Fix your code!\n", invalid_mask, flags);
	dump_stack();
	return flags;
}

static void *___kmalloc_large_node(size_t size, gfp_t flags, int node)
{
	unsigned int order = get_order(size);
	if (unlikely(flags & GFP_SLAB_BUG_MASK))
		flags = kmalloc_fix_flags(flags);
	flags |= __GFP_COMP;
	struct page *page = alloc_pages_node(node, flags, order);
	if (!page)
		return nullptr;
	mod_node_page_state(page_pgdat(page), NR_SLAB_UNRECLAIMABLE_B, (long)(PAGE_SIZE << order));
	return page_address(page);
}

extern "C" void *__kmalloc_large_noprof(size_t size, gfp_t flags)
{
	return ___kmalloc_large_node(size, flags, NUMA_NO_NODE);
}

extern "C" void *__kmalloc_large_node_noprof(size_t size, gfp_t flags, int node)
{
	return ___kmalloc_large_node(size, flags, node);
}

static void free_large_kmalloc(struct page *page, void *object)
{
	unsigned int order = compound_order(page);
	if (!PageHead(page)) {
		static bool warned;
		if (!warned) {
			warned = true;
			pr_warn("object pointer: 0x%p\n", object);
		}
		order = 0;
	}
	mod_node_page_state(page_pgdat(page), NR_SLAB_UNRECLAIMABLE_B, -(long)(PAGE_SIZE << order));
	put_page(page);
}

static void *__do_kmalloc_node(size_t size, kmem_buckets *b, gfp_t flags, int node)
{
	if (unlikely(size > KMALLOC_MAX_CACHE_SIZE))
		return ___kmalloc_large_node(size, flags, node);
	if (unlikely(!size))
		return ZERO_SIZE_PTR;
	unsigned int index = kmalloc_index(size);
	struct kmem_cache *s = b ? (*b)[index] : kmalloc_caches[kmalloc_type(flags)][index];
	return slab_alloc_node(s, flags, node, size);
}

extern "C" void *__kmalloc_noprof(size_t size, gfp_t flags)
{
	return __do_kmalloc_node(size, nullptr, flags, NUMA_NO_NODE);
}

extern "C" void *kmalloc_noprof(size_t size, gfp_t flags)
{
	return __do_kmalloc_node(size, nullptr, flags, NUMA_NO_NODE);
}

extern "C" void *__kmalloc_node_noprof(size_t size, kmem_buckets *b, gfp_t flags, int node)
{
	return __do_kmalloc_node(size, b, flags, node);
}

extern "C" void kfree(const void *object)
{
	if (unlikely(ZERO_OR_NULL_PTR(object)))
		return;
	struct page *page = compound_head(virt_to_page(object));
	if (unlikely(!PageSlab(page))) {
		free_large_kmalloc(page, (void *)object);
		return;
	}
	struct slab *slab = page_slab(page);
	slab_free(slab->slab_cache, slab, (void *)object);
}

extern "C" size_t __ksize(const void *object)
{
	if (unlikely(object == ZERO_SIZE_PTR))
		return 0;
	struct page *page = compound_head(virt_to_page(object));
	if (unlikely(!PageSlab(page))) {
		if (!PageHead(page) || page_address(page) != object ||
		    (PAGE_SIZE << compound_order(page)) <= KMALLOC_MAX_CACHE_SIZE) {
			pr_warn("WARNING: ksize of a pointer that kmalloc did not return\n");
			return 0;
		}
		return PAGE_SIZE << compound_order(page);
	}
	struct kmem_cache *s = page_slab(page)->slab_cache;
	if (s->flags & (SLAB_RED_ZONE | SLAB_POISON))
		return s->object_size;
	if (s->flags & (SLAB_TYPESAFE_BY_RCU | SLAB_STORE_USER))
		return s->inuse;
	return s->size;
}

extern "C" size_t ksize(const void *objp)
{
	if (unlikely(ZERO_OR_NULL_PTR(objp)))
		return 0;
	return __ksize(objp);
}

extern "C" size_t kmalloc_size_roundup(size_t size)
{
	if (size && size <= KMALLOC_MAX_CACHE_SIZE) {
		struct kmem_cache *s = kmalloc_caches[KMALLOC_NORMAL][kmalloc_index(size)];
		return s ? s->object_size : 0;
	}
	if (!size || size > KMALLOC_MAX_SIZE)
		return size;
	return PAGE_SIZE << get_order(size);
}

extern "C" void *krealloc_noprof(const void *p, size_t new_size, gfp_t flags)
{
	if (unlikely(!new_size)) {
		kfree(p);
		return ZERO_SIZE_PTR;
	}
	size_t ks = ZERO_OR_NULL_PTR(p) ? 0 : ksize(p);
	if (ks >= new_size) {
		if (init_on_alloc || (flags & __GFP_ZERO))
			memset((char *)p + new_size, 0, ks - new_size);
		return (void *)p;
	}
	void *ret = __do_kmalloc_node(new_size, nullptr, flags, NUMA_NO_NODE);
	if (ret && ks) {
		memcpy(ret, p, ks);
		kfree(p);
	}
	return ret;
}

extern "C" void kfree_sensitive(const void *p)
{
	if (ZERO_OR_NULL_PTR(p))
		return;
	size_t ks = ksize(p);
	// A volatile store loop: the clearing must not be optimised away.
	volatile unsigned char *b = (volatile unsigned char *)p;
	for (size_t i = 0; i < ks; i++)
		b[i] = 0;
	kfree(p);
}

// ---------------------------------------------------------------------------
// Boot

static struct kmem_cache boot_kmem_cache;
static struct kmem_cache boot_kmem_cache_node;

static void create_boot_cache(struct kmem_cache *s, const char *name, unsigned int size,
			      slab_flags_t flags)
{
	struct kmem_cache_args kmem_args = {};
	unsigned int align = 8;
	// kmalloc classes are naturally aligned to the largest power of two dividing them.
	if (flags & SLAB_KMALLOC)
		align = kmax(align, 1u << __builtin_ctz(size));
	kmem_args.align = calculate_alignment(flags, align, size);
	kmem_args.usersize = (flags & SLAB_KMALLOC) ? size : 0;
	int err = do_kmem_cache_create(s, name, size, &kmem_args, flags);
	if (err)
		panic("Creation of kmalloc slab %s size=%u failed. Reason %d\n", name, size, err);
	s->refcount = -1;
}

// Move a static boot descriptor into an object of "kmem_cache".
static struct kmem_cache *bootstrap(struct kmem_cache *static_cache)
{
	struct kmem_cache *s =
		(struct kmem_cache *)kmem_cache_alloc_noprof(kmem_cache, GFP_NOWAIT | __GFP_ZERO);
	memcpy(s, static_cache, sizeof(struct kmem_cache));

	// Slabs made so far point at the static descriptor.
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		if (s->cpu_slab[cpu].slab)
			s->cpu_slab[cpu].slab->slab_cache = s;
	for (int nid = 0; nid < MM_ZONELIST_NODES; nid++) {
		struct kmem_cache_node *n = s->node[nid];
		if (!n)
			continue;
		for (struct list_head *l = n->partial.next; l != &n->partial; l = l->next)
			container_of(l, struct slab, slab_list)->slab_cache = s;
	}
	list_link(&s->list, &slab_caches, slab_caches.next);
	return s;
}

static void new_kmalloc_cache(int idx, enum kmalloc_cache_type type)
{
	static const slab_flags_t kind_flags[NR_KMALLOC_TYPES] = {
		SLAB_NO_MERGE, SLAB_RECLAIM_ACCOUNT, SLAB_CACHE_DMA, SLAB_ACCOUNT};
	if (kmalloc_caches[type][idx])
		return;
	auto *s = (struct kmem_cache *)kmem_cache_alloc_noprof(kmem_cache, GFP_NOWAIT | __GFP_ZERO);
	if (!s)
		panic("Out of memory when creating slab %s\n", kmalloc_info[idx].name[type]);
	create_boot_cache(s, kmalloc_info[idx].name[type], kmalloc_info[idx].size,
			  kind_flags[type] | SLAB_KMALLOC);
	list_link(&s->list, &slab_caches, slab_caches.next);
	s->refcount = 1;
	kmalloc_caches[type][idx] = s;
}

static void create_kmalloc_caches(void)
{
	for (int type = KMALLOC_NORMAL; type < NR_KMALLOC_TYPES; type++) {
		new_kmalloc_cache(1, (enum kmalloc_cache_type)type);
		new_kmalloc_cache(2, (enum kmalloc_cache_type)type);
		for (int i = 3; i <= KMALLOC_SHIFT_HIGH; i++)
			new_kmalloc_cache(i, (enum kmalloc_cache_type)type);
	}
	slab_state = UP;
}

extern "C" void kmem_cache_init(void)
{
	kmem_cache_node = &boot_kmem_cache_node;
	kmem_cache = &boot_kmem_cache;

	create_boot_cache(kmem_cache_node, "kmem_cache_node", sizeof(struct kmem_cache_node),
			  SLAB_HWCACHE_ALIGN | SLAB_NO_OBJ_EXT);
	slab_state = PARTIAL;
	create_boot_cache(kmem_cache, "kmem_cache", sizeof(struct kmem_cache),
			  SLAB_HWCACHE_ALIGN | SLAB_NO_OBJ_EXT);

	kmem_cache = bootstrap(&boot_kmem_cache);
	kmem_cache_node = bootstrap(&boot_kmem_cache_node);

	create_kmalloc_caches();

	int nr_nodes = 0, nid;
	for_each_node_state(nid, N_POSSIBLE)
		nr_nodes = nid + 1;
	pr_info("SLUB: HWalign=%d, Order=%u-%u, MinObjects=%u, CPUs=%u, Nodes=%u\n",
		SMP_CACHE_BYTES, slub_min_order, slub_max_order, slub_min_objects,
		(unsigned)NR_CPUS, (unsigned)nr_nodes);
}

extern "C" void kmem_cache_init_late(void)
{
	slab_state = FULL;
}

static int setup_slab_nomerge(char *str)
{
	slab_nomerge = true;
	return 1;
}
static int setup_slab_merge(char *str)
{
	slab_nomerge = false;
	return 1;
}
__setup_param("slab_nomerge", slab_nomerge_opt, setup_slab_nomerge, 0);
__setup_param("slub_nomerge", slub_nomerge_opt, setup_slab_nomerge, 0);
__setup_param("slab_merge", slab_merge_opt, setup_slab_merge, 0);
__setup_param("slub_merge", slub_merge_opt, setup_slab_merge, 0);
