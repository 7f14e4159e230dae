/* The slab allocator's internal declarations. */
#pragma once

#include <kavro/slab.h>
#include <kavro/kobject.h>
#include <kavro/list.h>
#include <kavro/lockdep.h>
#include <kavro/mm.h>
#include <kavro/mutex.h>
#include <kavro/nodemask.h>
#include <kavro/numa.h>
#include <kavro/reciprocal_div.h>
#include <kavro/spinlock.h>
#include <kavro/notifier.h>
#include <kavro/rcupdate.h>
#include <asm/cpuinfo.h>

/* How far the allocator has come up during boot. */
enum slab_state {
	DOWN,
	PARTIAL,
	UP,
	FULL,
};

extern enum slab_state slab_state;

/*
 * The slab descriptor overlays the page descriptor of a slab's first page.
 * freelist and counters sit 16-byte aligned so they change as one unit.
 */
struct slab {
	unsigned long __page_flags;
	struct kmem_cache *slab_cache;
	union {
		struct list_head slab_list;
		struct {
			struct slab *next;
			int slabs;
		};
		struct rcu_head callback_head;
	};
	union {
		struct {
			void *freelist;
			union {
				unsigned long counters;
				struct {
					unsigned inuse : 16;
					unsigned objects : 15;
					unsigned frozen : 1;
				};
			};
		};
		unsigned __int128 freelist_counter;
	};
	unsigned int __page_type;
	atomic_t __page_refcount;
	unsigned long obj_exts;
};
static_assert(sizeof(struct slab) == sizeof(struct page));
static_assert(__builtin_offsetof(struct slab, __page_type) == __builtin_offsetof(struct page, page_type));
static_assert(__builtin_offsetof(struct slab, __page_refcount) == __builtin_offsetof(struct page, _refcount));
static_assert(__builtin_offsetof(struct slab, freelist) % 16 == 0);

/* Each CPU's view of a cache. freelist and tid change together. */
struct kmem_cache_cpu {
	union {
		struct {
			void *freelist;
			unsigned long tid;
		};
		unsigned __int128 freelist_tid;
	};
	struct slab *slab;
	struct slab *partial;
	/*
	 * Taken with interrupts off. Besides excluding this CPU's interrupts
	 * it lets a CPU flush another's slabs while no CPU-bound work queue
	 * exists to run the flush there.
	 */
	spinlock_t lock;
} __attribute__((__aligned__(16)));

struct kmem_cache_node {
	spinlock_t list_lock;
	unsigned long nr_partial;
	struct list_head partial;
	atomic_long_t nr_slabs;
	atomic_long_t total_objects;
	struct list_head full;
};

/* Page order in the upper 16 bits, objects per slab in the lower 16. */
struct kmem_cache_order_objects {
	unsigned int x;
};

struct kmem_cache {
	struct kmem_cache_cpu *cpu_slab;
	slab_flags_t flags;
	unsigned long min_partial;
	unsigned int size;
	unsigned int object_size;
	struct reciprocal_value reciprocal_size;
	unsigned int offset;
	unsigned int cpu_partial;
	unsigned int cpu_partial_slabs;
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
	struct kobject kobj;
	unsigned long random;
	unsigned int remote_node_defrag_ratio;
	unsigned int *random_seq;
	unsigned int useroffset;
	unsigned int usersize;
	struct kmem_cache_node *node[MAX_NUMNODES];
};

/* What the allocator knows about one object, for diagnostics. */
#define KS_ADDRS_COUNT 16
struct kmem_obj_info {
	void *kp_ptr;
	struct slab *kp_slab;
	void *kp_objp;
	unsigned long kp_data_offset;
	struct kmem_cache *kp_slab_cache;
	void *kp_ret;
	void *kp_stack[KS_ADDRS_COUNT];
	void *kp_free_stack[KS_ADDRS_COUNT];
};

/* The kmalloc ladder's table: names for the four kinds and the size. */
struct kmalloc_info_struct {
	const char *name[NR_KMALLOC_TYPES];
	unsigned int size;
};
extern const struct kmalloc_info_struct kmalloc_info[];

#define SLAB_DEBUG_FLAGS                                                                       \
	(SLAB_CONSISTENCY_CHECKS | SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER | SLAB_TRACE)
#define SLAB_NEVER_MERGE                                                                       \
	(SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER | SLAB_TYPESAFE_BY_RCU | SLAB_TRACE |    \
	 SLAB_NOLEAKTRACE | SLAB_NO_MERGE)
#define SLAB_MERGE_SAME (SLAB_CACHE_DMA | SLAB_CACHE_DMA32 | SLAB_ACCOUNT | SLAB_RECLAIM_ACCOUNT)
/* Flags a caller may pass to creation: bits 0 to 14 and 16. */
#define CACHE_CREATE_MASK ((((slab_flags_t)1 << 15) - 1) | SLAB_RECLAIM_ACCOUNT)

/* Flags a slab allocation must never carry. */
#define GFP_SLAB_BUG_MASK (__GFP_DMA32 | __GFP_HIGHMEM | ~__GFP_BITS_MASK)
/* What of the caller's flags reaches the page allocator for a new slab. */
#define SLAB_NEW_SLAB_GFP_MASK                                                                 \
	(__GFP_HIGH | __GFP_IO | __GFP_FS | __GFP_RECLAIM | __GFP_NOWARN |                     \
	 __GFP_RETRY_MAYFAIL | __GFP_NOFAIL | __GFP_NORETRY | __GFP_MEMALLOC |                 \
	 __GFP_NOMEMALLOC | __GFP_HARDWALL | __GFP_THISNODE)

extern struct list_head slab_caches;
extern struct mutex slab_mutex;
extern bool slab_nomerge;
extern nodemask_t slab_nodes;
extern struct kmem_cache *kmem_cache;
extern struct kmem_cache *kmem_buckets_cache;
extern unsigned int slub_min_order;
extern unsigned int slub_max_order;
extern unsigned int slub_min_objects;

extern "C" {
void cpus_read_lock(void);
void cpus_read_unlock(void);
unsigned int calculate_alignment(slab_flags_t flags, unsigned int align, unsigned int size);
struct kmem_cache *find_mergeable(unsigned int size, unsigned int align, slab_flags_t flags,
				  const char *name, void (*ctor)(void *));
struct kmem_cache *__kmem_cache_alias(const char *name, unsigned int size, unsigned int align,
				      slab_flags_t flags, void (*ctor)(void *));
int do_kmem_cache_create(struct kmem_cache *s, const char *name, unsigned int size,
			 struct kmem_cache_args *args, slab_flags_t flags);
void __kmem_cache_release(struct kmem_cache *s);
int __kmem_cache_shutdown(struct kmem_cache *s);
int __kmem_cache_shrink(struct kmem_cache *s);
slab_flags_t kmem_cache_flags(slab_flags_t flags, const char *name);
void create_boot_cache(struct kmem_cache *s, const char *name, unsigned int size,
		       slab_flags_t flags, unsigned int useroffset, unsigned int usersize);
void create_kmalloc_caches(void);
unsigned int kmalloc_index(size_t size);
enum kmalloc_cache_type kmalloc_type(gfp_t flags);
struct kmem_cache *kmalloc_slab(size_t size, kmem_buckets *b, gfp_t flags);
gfp_t kmalloc_fix_flags(gfp_t flags);
void free_large_kmalloc(struct folio *folio, void *object);
void *__kmalloc_cache_noprof(struct kmem_cache *s, gfp_t flags, size_t size);
void *__kmalloc_node_track_caller_noprof(size_t size, kmem_buckets *b, gfp_t flags, int node,
					 unsigned long caller);
bool calculate_sizes(struct kmem_cache_args *args, struct kmem_cache *s);
int init_cache_random_seq(struct kmem_cache *s);
int cache_random_seq_create(struct kmem_cache *s, unsigned int count, gfp_t gfp);
void cache_random_seq_destroy(struct kmem_cache *s);
void flush_all_cpus_locked(struct kmem_cache *s);
int slub_cpu_dead(unsigned int cpu);
int slab_memory_callback(struct notifier_block *self, unsigned long action, void *arg);
void __kmem_obj_info(struct kmem_obj_info *kpp, void *object, struct slab *slab);
unsigned long slab_cache_objects(struct kmem_cache *s, unsigned long *active);
}

/*
 * What a memory hot-plug notification carries, and its actions; the
 * memory hot-plug code will own these once it exists.
 */
#define MEM_ONLINE (1 << 0)
#define MEM_GOING_OFFLINE (1 << 1)
#define MEM_OFFLINE (1 << 2)
#define MEM_GOING_ONLINE (1 << 3)
#define MEM_CANCEL_ONLINE (1 << 4)

struct memory_notify {
	unsigned long start_pfn;
	unsigned long nr_pages;
	int status_change_nid_normal;
	int status_change_nid;
};

/* Page bits the slab uses in its first page's flags. */
#define SLAB_PFMEMALLOC_BIT PG_active
#define SLAB_ON_PARTIAL_BIT PG_workingset

static inline struct slab *page_slab(struct page *page)
{
	return (struct slab *)page;
}
static inline struct page *slab_page(struct slab *slab)
{
	return (struct page *)slab;
}
static inline void *slab_address(const struct slab *slab)
{
	return page_address((struct page *)slab);
}
static inline struct slab *virt_to_slab(const void *addr)
{
	struct page *page = compound_head(virt_to_page(addr));
	return PageSlab(page) ? page_slab(page) : nullptr;
}
static inline int slab_nid(const struct slab *slab)
{
	return page_to_nid((struct page *)slab);
}
static inline unsigned int slab_order(const struct slab *slab)
{
	return compound_order((struct page *)slab);
}
static inline struct kmem_cache_node *get_node(struct kmem_cache *s, int node)
{
	return s->node[node];
}

/* A node's partial list and the slab flag that says a slab is on it. */
static inline bool slab_test_node_partial(const struct slab *slab)
{
	return READ_ONCE(slab->__page_flags) & (1UL << SLAB_ON_PARTIAL_BIT);
}
static inline void slab_set_node_partial(struct slab *slab)
{
	__atomic_fetch_or(&slab->__page_flags, 1UL << SLAB_ON_PARTIAL_BIT, __ATOMIC_RELAXED);
}
static inline void slab_clear_node_partial(struct slab *slab)
{
	__atomic_fetch_and(&slab->__page_flags, ~(1UL << SLAB_ON_PARTIAL_BIT), __ATOMIC_RELAXED);
}
static inline void add_partial(struct kmem_cache_node *n, struct slab *slab, bool tail)
{
	lockdep_assert_held(&n->list_lock);
	n->nr_partial++;
	if (tail)
		list_add_tail(&slab->slab_list, &n->partial);
	else
		list_add(&slab->slab_list, &n->partial);
	slab_set_node_partial(slab);
}
static inline void remove_partial(struct kmem_cache_node *n, struct slab *slab)
{
	lockdep_assert_held(&n->list_lock);
	list_del(&slab->slab_list);
	slab_clear_node_partial(slab);
	n->nr_partial--;
}
#define for_each_kmem_cache_node(__s, __node, __n)                                             \
	for (__node = 0; __node < (int)nr_node_ids; __node++)                                  \
		if ((__n = get_node(__s, __node)))

static inline bool is_kmalloc_cache(struct kmem_cache *s)
{
	return s->flags & SLAB_KMALLOC;
}
