// What every slab cache shares: creating (or merging into an existing)
// cache, the list of caches, destruction, the kmalloc ladder of size
// classes with its large-request path, private bucket sets and the size
// queries and small helpers built on them.
#include <kavro/bitops.h>
#include <kavro/bug.h>
#include <kavro/dump_stack.h>
#include <kavro/errno.h>
#include <kavro/gfp.h>
#include <kavro/init.h>
#include <kavro/jump_label.h>
#include <kavro/kernel.h>
#include <kavro/mm.h>
#include <kavro/panic.h>
#include <kavro/printk.h>
#include <kavro/rcupdate.h>
#include <kavro/sprintf.h>
#include <kavro/stackdepot.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/vmstat.h>

#include "internal.h"
#include "slab.h"

LIST_HEAD(slab_caches);
DEFINE_MUTEX(slab_mutex);
bool slab_nomerge;
struct kmem_cache *kmem_cache;
struct kmem_cache *kmem_buckets_cache;

DEFINE_STATIC_KEY_FALSE(slub_debug_enabled);

extern "C" {
struct kmem_cache *kmalloc_caches[NR_KMALLOC_TYPES][KMALLOC_SHIFT_HIGH + 1];
}

// ---------------------------------------------------------------------------
// Alignment and merging

extern "C" unsigned int calculate_alignment(slab_flags_t flags, unsigned int align,
					    unsigned int size)
{
	// Small objects share a cache line rather than each taking a whole one.
	if (flags & SLAB_HWCACHE_ALIGN) {
		unsigned int ralign = cache_line_size();
		while (size <= ralign / 2)
			ralign /= 2;
		align = kmax(align, ralign);
	}
	align = kmax(align, 8u);
	return ALIGN(align, 8u);
}

static bool slab_unmergeable(struct kmem_cache *s)
{
	if (slab_nomerge || (s->flags & SLAB_NEVER_MERGE))
		return true;
	if (s->ctor)
		return true;
	// Boot caches may never be aliased.
	if (s->refcount < 0)
		return true;
	// A user-copy window is specific to its creator's object.
	if (s->usersize)
		return true;
	return false;
}

extern "C" struct kmem_cache *find_mergeable(unsigned int size, unsigned int align,
					     slab_flags_t flags, const char *name,
					     void (*ctor)(void *))
{
	if (slab_nomerge || ctor)
		return nullptr;
	flags = kmem_cache_flags(flags, name);
	if (flags & SLAB_NEVER_MERGE)
		return nullptr;

	size = ALIGN(size, 8u);
	align = calculate_alignment(flags, align, size);
	size = ALIGN(size, align);

	// Oldest first; the list holds the newest at its head.
	struct kmem_cache *s;
	list_for_each_entry_reverse(s, &slab_caches, list) {
		if (slab_unmergeable(s))
			continue;
		if (size > s->size)
			continue;
		if ((flags & SLAB_MERGE_SAME) != (s->flags & SLAB_MERGE_SAME))
			continue;
		if ((s->size & ~(align - 1)) != s->size)
			continue;
		if (s->size - size >= 8)
			continue;
		return s;
	}
	return nullptr;
}

extern "C" struct kmem_cache *__kmem_cache_alias(const char *name, unsigned int size,
						 unsigned int align, slab_flags_t flags,
						 void (*ctor)(void *))
{
	struct kmem_cache *s = find_mergeable(size, align, flags, name, ctor);
	if (!s)
		return nullptr;
	// The alias's sysfs link comes with the sysfs views; nothing can fail here yet.
	s->refcount++;
	// Zeroing allocations clear up to inuse, so it must cover the larger request.
	s->object_size = kmax(s->object_size, size);
	s->inuse = kmax(s->inuse, ALIGN(size, 8u));
	return s;
}

// ---------------------------------------------------------------------------
// Creation and destruction

extern "C" struct kmem_cache *__kmem_cache_create_args(const char *name,
						       unsigned int object_size,
						       struct kmem_cache_args *args,
						       slab_flags_t flags)
{
	struct kmem_cache *s = nullptr;
	const char *cache_name = nullptr;
	int err;

	if (flags & SLAB_DEBUG_FLAGS)
		static_branch_enable(&slub_debug_enabled);
	if (flags & SLAB_STORE_USER)
		(void)stack_depot_init();

	mutex_lock(&slab_mutex);

	err = -EINVAL;
	if (flags & ~CACHE_CREATE_MASK)
		goto out_unlock;
	flags &= CACHE_CREATE_MASK;

	if ((!args->usersize && args->useroffset) || args->usersize > object_size ||
	    object_size - args->usersize < args->useroffset) {
		WARN_ON(1);
		args->useroffset = args->usersize = 0;
	}

	if (!args->usersize) {
		s = __kmem_cache_alias(name, object_size, args->align, flags, args->ctor);
		if (s) {
			err = 0;
			goto out_unlock;
		}
	}

	err = -ENOMEM;
	cache_name = kstrdup_const(name, GFP_KERNEL);
	if (!cache_name)
		goto out_unlock;

	args->align = calculate_alignment(flags, args->align, object_size);

	if (WARN_ON(args->useroffset + args->usersize > object_size))
		args->useroffset = args->usersize = 0;

	err = -EINVAL;
	if (args->use_freeptr_offset &&
	    (args->freeptr_offset >= object_size || !(flags & SLAB_TYPESAFE_BY_RCU) ||
	     !IS_ALIGNED(args->freeptr_offset, 8u)))
		goto out_unlock;

	err = -ENOMEM;
	s = (struct kmem_cache *)kmem_cache_alloc_noprof(kmem_cache, GFP_KERNEL | __GFP_ZERO);
	if (!s)
		goto out_unlock;
	err = do_kmem_cache_create(s, cache_name, object_size, args, flags);
	if (err) {
		kmem_cache_free(kmem_cache, s);
		s = nullptr;
		goto out_unlock;
	}
	s->refcount = 1;
	list_add(&s->list, &slab_caches);
	err = 0;

out_unlock:
	mutex_unlock(&slab_mutex);
	if (err) {
		kfree_const(cache_name);
		if (flags & SLAB_PANIC)
			panic("%s: Failed to create slab '%s'. Error %d\n", "__kmem_cache_create_args",
			      name, err);
		pr_warn("%s(%s) failed with error %d\n", "__kmem_cache_create_args", name, err);
		dump_stack();
		return nullptr;
	}
	return s;
}

static void kmem_cache_release(struct kmem_cache *s)
{
	// Without sysfs views there is no kobject whose release would do this later.
	__kmem_cache_release(s);
	kfree_const(s->name);
	kmem_cache_free(kmem_cache, s);
}

extern "C" void kmem_cache_destroy(struct kmem_cache *s)
{
	int err;

	if (!s)
		return;

	// Frees still queued behind a grace period may target this cache.
	kvfree_rcu_barrier();

	cpus_read_lock();
	mutex_lock(&slab_mutex);

	if (--s->refcount) {
		mutex_unlock(&slab_mutex);
		cpus_read_unlock();
		return;
	}

	err = __kmem_cache_shutdown(s);
	if (err)
		WARN(1, "%s %s: Slab cache still has objects when called from %pS",
		     "kmem_cache_destroy", s->name, __builtin_return_address(0));

	list_del(&s->list);

	mutex_unlock(&slab_mutex);
	cpus_read_unlock();

	// The sysfs directory and debugfs files are removed here once they exist.

	// Objects that remain stay valid: the cache is leaked on purpose.
	if (err)
		return;

	// Slabs whose freeing waits for a grace period still name the cache.
	if (s->flags & SLAB_TYPESAFE_BY_RCU)
		rcu_barrier();

	kmem_cache_release(s);
}

extern "C" unsigned int kmem_cache_size(struct kmem_cache *s)
{
	return s->object_size;
}

extern "C" int kmem_cache_shrink(struct kmem_cache *s)
{
	return __kmem_cache_shrink(s);
}

// ---------------------------------------------------------------------------
// Boot caches and the kmalloc ladder

extern "C" void create_boot_cache(struct kmem_cache *s, const char *name, unsigned int size,
				  slab_flags_t flags, unsigned int useroffset,
				  unsigned int usersize)
{
	struct kmem_cache_args kmem_args = {};
	unsigned int align = 8;
	int err;

	// A kmalloc class keeps the natural alignment its size promises.
	if (flags & SLAB_KMALLOC)
		align = kmax(align, 1u << __builtin_ctz(size));
	kmem_args.align = calculate_alignment(flags, align, size);
	kmem_args.useroffset = useroffset;
	kmem_args.usersize = usersize;

	err = do_kmem_cache_create(s, name, size, &kmem_args, flags);
	if (err)
		panic("Creation of kmalloc slab %s size=%u failed. Reason %d\n", name, size, err);
	s->refcount = -1;
}

#define INIT_KMALLOC_INFO(__size, __short_size)                                                \
	{                                                                                      \
		{"kmalloc-" #__short_size, "kmalloc-rcl-" #__short_size,                       \
		 "dma-kmalloc-" #__short_size, "kmalloc-cg-" #__short_size},                   \
			__size                                                                 \
	}

const struct kmalloc_info_struct kmalloc_info[] = {
	INIT_KMALLOC_INFO(0, 0),	 INIT_KMALLOC_INFO(96, 96),
	INIT_KMALLOC_INFO(192, 192),	 INIT_KMALLOC_INFO(8, 8),
	INIT_KMALLOC_INFO(16, 16),	 INIT_KMALLOC_INFO(32, 32),
	INIT_KMALLOC_INFO(64, 64),	 INIT_KMALLOC_INFO(128, 128),
	INIT_KMALLOC_INFO(256, 256),	 INIT_KMALLOC_INFO(512, 512),
	INIT_KMALLOC_INFO(1024, 1k),	 INIT_KMALLOC_INFO(2048, 2k),
	INIT_KMALLOC_INFO(4096, 4k),	 INIT_KMALLOC_INFO(8192, 8k),
	INIT_KMALLOC_INFO(16384, 16k),	 INIT_KMALLOC_INFO(32768, 32k),
	INIT_KMALLOC_INFO(65536, 64k),	 INIT_KMALLOC_INFO(131072, 128k),
	INIT_KMALLOC_INFO(262144, 256k), INIT_KMALLOC_INFO(524288, 512k),
	INIT_KMALLOC_INFO(1048576, 1M),	 INIT_KMALLOC_INFO(2097152, 2M),
};
static_assert(sizeof(kmalloc_info) / sizeof(kmalloc_info[0]) == 22);

// Class index of sizes 1 to 192, by (size - 1) / 8.
static const u8 kmalloc_size_index[24] = {3, 4, 5, 5, 6, 6, 6, 6, 1, 1, 1, 1,
					  7, 7, 7, 7, 2, 2, 2, 2, 2, 2, 2, 2};

extern "C" unsigned int kmalloc_index(size_t size)
{
	if (size <= 192)
		return kmalloc_size_index[(size - 1) / 8];
	return (unsigned int)fls64(size - 1);
}

extern "C" enum kmalloc_cache_type kmalloc_type(gfp_t flags)
{
	if (likely(!(flags & (__GFP_DMA | __GFP_RECLAIMABLE | __GFP_ACCOUNT))))
		return KMALLOC_NORMAL;
	if (flags & __GFP_DMA)
		return KMALLOC_DMA;
	if (flags & __GFP_RECLAIMABLE)
		return KMALLOC_RECLAIM;
	return KMALLOC_CGROUP;
}

extern "C" struct kmem_cache *kmalloc_slab(size_t size, kmem_buckets *b, gfp_t flags)
{
	unsigned int index = kmalloc_index(size);
	if (b)
		return (*b)[index];
	return kmalloc_caches[kmalloc_type(flags)][index];
}

// Whether the memory cgroups charge kernel memory; they do not exist yet.
static bool memcg_kmem_online(void)
{
	return false;
}

static void new_kmalloc_cache(int idx, enum kmalloc_cache_type type)
{
	slab_flags_t flags = 0;

	switch (type) {
	case KMALLOC_NORMAL:
		flags = SLAB_NO_MERGE;
		break;
	case KMALLOC_RECLAIM:
		flags = SLAB_RECLAIM_ACCOUNT;
		break;
	case KMALLOC_DMA:
		flags = SLAB_CACHE_DMA;
		break;
	case KMALLOC_CGROUP:
		if (!memcg_kmem_online()) {
			kmalloc_caches[type][idx] = kmalloc_caches[KMALLOC_NORMAL][idx];
			return;
		}
		flags = SLAB_ACCOUNT;
		break;
	default:
		break;
	}

	if (kmalloc_caches[type][idx])
		return;
	auto *s = (struct kmem_cache *)kmem_cache_alloc_noprof(kmem_cache, GFP_NOWAIT | __GFP_ZERO);
	if (!s)
		panic("Out of memory when creating slab %s\n", kmalloc_info[idx].name[type]);
	create_boot_cache(s, kmalloc_info[idx].name[type], kmalloc_info[idx].size,
			  flags | SLAB_KMALLOC, 0, kmalloc_info[idx].size);
	list_add(&s->list, &slab_caches);
	s->refcount = 1;
	kmalloc_caches[type][idx] = s;
}

extern "C" void create_kmalloc_caches(void)
{
	for (int type = KMALLOC_NORMAL; type < NR_KMALLOC_TYPES; type++) {
		// 96 and 192 first: they are not powers of two and fill the small table's gaps.
		new_kmalloc_cache(1, (enum kmalloc_cache_type)type);
		new_kmalloc_cache(2, (enum kmalloc_cache_type)type);
		for (int i = 3; i <= KMALLOC_SHIFT_HIGH; i++)
			new_kmalloc_cache(i, (enum kmalloc_cache_type)type);
	}
	slab_state = UP;

	kmem_buckets_cache = kmem_cache_create("kmalloc_buckets", sizeof(kmem_buckets), 0,
					       SLAB_NO_MERGE, nullptr);
}

// ---------------------------------------------------------------------------
// Bucket sets: private kmalloc ladders

extern "C" kmem_buckets *kmem_buckets_create(const char *name, slab_flags_t flags,
					     unsigned int useroffset, unsigned int usersize,
					     void (*ctor)(void *))
{
	unsigned long mask = 0;
	kmem_buckets *b;

	if (WARN_ON(!kmem_buckets_cache))
		return nullptr;
	b = (kmem_buckets *)kmem_cache_alloc_noprof(kmem_buckets_cache, GFP_KERNEL | __GFP_ZERO);
	if (WARN_ON(!b))
		return nullptr;

	flags |= SLAB_NO_MERGE;

	for (unsigned int idx = 0; idx <= KMALLOC_SHIFT_HIGH; idx++) {
		struct kmem_cache *cache = kmalloc_caches[KMALLOC_NORMAL][idx];
		if (!cache || !cache->object_size)
			continue;

		const char *short_size = __builtin_strchr(cache->name, '-');
		if (WARN_ON(!short_size))
			goto fail;
		short_size++;

		unsigned int size = cache->object_size;
		unsigned int cache_useroffset = 0, cache_usersize = 0;
		if (useroffset < size) {
			cache_useroffset = useroffset;
			cache_usersize = kmin(size - cache_useroffset, usersize);
		}

		unsigned int aligned_idx = kmalloc_index(size);
		if (!(*b)[aligned_idx]) {
			char *cache_name = kasprintf(GFP_KERNEL, "%s-%s", name, short_size);
			if (WARN_ON(!cache_name))
				goto fail;
			(*b)[aligned_idx] = kmem_cache_create_usercopy(
				cache_name, size, 0, flags, cache_useroffset, cache_usersize, ctor);
			kfree(cache_name);
			if (WARN_ON(!(*b)[aligned_idx]))
				goto fail;
			mask |= 1UL << aligned_idx;
		}
		if (idx != aligned_idx)
			(*b)[idx] = (*b)[aligned_idx];
	}
	return b;

fail:
	for (unsigned int idx = 0; idx <= KMALLOC_SHIFT_HIGH; idx++)
		if (mask & (1UL << idx))
			kmem_cache_destroy((*b)[idx]);
	kmem_cache_free(kmem_buckets_cache, b);
	return nullptr;
}

// ---------------------------------------------------------------------------
// Large requests: straight from the page allocator

extern "C" gfp_t kmalloc_fix_flags(gfp_t flags)
{
	gfp_t invalid_mask = flags & GFP_SLAB_BUG_MASK;

	flags &= ~GFP_SLAB_BUG_MASK;
	pr_warn("Unexpected gfp: %#x (%pGg). Fixing up to gfp: %#x (%pGg). Fix your code!\n",
		invalid_mask, &invalid_mask, flags, &flags);
	dump_stack();
	return flags;
}

static void *___kmalloc_large_node(size_t size, gfp_t flags, int node)
{
	unsigned int order = get_order(size);
	struct page *page;
	void *ptr = nullptr;

	if (unlikely(flags & GFP_SLAB_BUG_MASK))
		flags = kmalloc_fix_flags(flags);

	flags |= __GFP_COMP;
	// With no memory policies yet, "no node" is the page allocator's local node.
	page = alloc_pages_node(node, flags, order);
	if (page) {
		ptr = page_address(page);
		unsigned long irqflags;
		local_irq_save(irqflags);
		mod_node_page_state(page_pgdat(page), NR_SLAB_UNRECLAIMABLE_B,
				    (long)(PAGE_SIZE << order));
		local_irq_restore(irqflags);
	}
	return ptr;
}

extern "C" void *__kmalloc_large_noprof(size_t size, gfp_t flags)
{
	return ___kmalloc_large_node(size, flags, NUMA_NO_NODE);
}

extern "C" void *__kmalloc_large_node_noprof(size_t size, gfp_t flags, int node)
{
	return ___kmalloc_large_node(size, flags, node);
}

extern "C" void free_large_kmalloc(struct folio *folio, void *object)
{
	unsigned int order = folio_order(folio);

	if (WARN_ON_ONCE(order == 0))
		pr_warn_once("object pointer: 0x%p\n", object);

	mod_node_page_state(page_pgdat(&folio->page), NR_SLAB_UNRECLAIMABLE_B,
			    -(long)(PAGE_SIZE << order));
	folio_put(folio);
}

// ---------------------------------------------------------------------------
// Size queries and helpers

extern "C" size_t kmalloc_size_roundup(size_t size)
{
	if (size && size <= KMALLOC_MAX_CACHE_SIZE) {
		struct kmem_cache *s = kmalloc_slab(size, nullptr, GFP_KERNEL);
		return s ? s->object_size : 0;
	}
	if (size && size <= KMALLOC_MAX_SIZE)
		return PAGE_SIZE << get_order(size);
	return size;
}

extern "C" size_t __ksize(const void *object)
{
	if (unlikely(object == ZERO_SIZE_PTR))
		return 0;

	struct folio *folio = virt_to_folio(object);
	if (unlikely(!PageSlab(&folio->page))) {
		if (WARN_ON(folio_size(folio) <= KMALLOC_MAX_CACHE_SIZE))
			return 0;
		if (WARN_ON(object != folio_address(folio)))
			return 0;
		return folio_size(folio);
	}

	struct kmem_cache *s = page_slab(&folio->page)->slab_cache;
	// The orig-size bookkeeping of the debugging layer is checked here once it exists.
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
	// Sampled guard objects report their own size once that allocator exists.
	return __ksize(objp);
}

extern "C" void *krealloc_noprof(const void *p, size_t new_size, gfp_t flags)
{
	size_t ks;
	void *ret;

	if (unlikely(!new_size)) {
		kfree(p);
		return ZERO_SIZE_PTR;
	}

	ks = ZERO_OR_NULL_PTR(p) ? 0 : ksize(p);
	if (ks >= new_size) {
		if (init_on_alloc || (flags & __GFP_ZERO))
			memset((char *)p + new_size, 0, ks - new_size);
		return (void *)p;
	}

	ret = __kmalloc_node_track_caller_noprof(new_size, nullptr, flags, NUMA_NO_NODE,
						 (unsigned long)__builtin_return_address(0));
	if (ret && p) {
		memcpy(ret, p, ks);
		if (ks)
			kfree(p);
	}
	return ret;
}

extern "C" void kfree_sensitive(const void *p)
{
	void *mem = (void *)p;
	size_t ks = ksize(mem);

	if (ks) {
		// Through a volatile pointer: the clearing must not be optimised away.
		volatile unsigned char *b = (volatile unsigned char *)mem;
		for (size_t i = 0; i < ks; i++)
			b[i] = 0;
	}
	kfree(mem);
}

// ---------------------------------------------------------------------------
// Diagnostics

static bool virt_addr_valid(const void *addr)
{
	unsigned long a = (unsigned long)addr;
	return a >= page_offset_base && pfn_valid(virt_to_pfn(addr));
}

extern "C" bool kmem_dump_obj(void *object)
{
	struct kmem_obj_info kp = {};

	// Small addresses are NULL-pointer offsets, not slab objects.
	if ((unsigned long)object < 4096 || !virt_addr_valid(object))
		return false;
	struct slab *slab = virt_to_slab(object);
	if (!slab)
		return false;

	// Sampled guard objects would be asked first once that allocator exists.
	__kmem_obj_info(&kp, object, slab);
	if (kp.kp_slab_cache)
		pr_cont(" slab%s %s", "", kp.kp_slab_cache->name);
	else
		pr_cont(" slab%s", "");
	if (kp.kp_objp)
		pr_cont(" start %px", kp.kp_objp);
	if (kp.kp_data_offset)
		pr_cont(" data offset %lu", kp.kp_data_offset);
	if (kp.kp_objp) {
		unsigned long ptroffset =
			(unsigned long)object - (unsigned long)kp.kp_objp - kp.kp_data_offset;
		pr_cont(" pointer offset %lu", ptroffset);
	}
	if (kp.kp_slab_cache && kp.kp_slab_cache->object_size)
		pr_cont(" size %u", kp.kp_slab_cache->object_size);
	if (kp.kp_ret)
		pr_cont(" allocated at %pS\n", kp.kp_ret);
	else
		pr_cont("\n");
	for (int i = 0; i < KS_ADDRS_COUNT; i++) {
		if (!kp.kp_stack[i])
			break;
		pr_info("    %pS\n", kp.kp_stack[i]);
	}
	if (kp.kp_free_stack[0])
		pr_cont(" Free path:\n");
	for (int i = 0; i < KS_ADDRS_COUNT; i++) {
		if (!kp.kp_free_stack[i])
			break;
		pr_info("    %pS\n", kp.kp_free_stack[i]);
	}
	return true;
}

extern "C" void dump_unreclaimable_slab(void)
{
	struct kmem_cache *s;

	if (!mutex_trylock(&slab_mutex)) {
		pr_warn("excessive unreclaimable slab but cannot dump stats\n");
		return;
	}

	pr_info("Unreclaimable slab info:\n");
	pr_info("Name                      Used          Total\n");

	list_for_each_entry(s, &slab_caches, list) {
		if (s->flags & SLAB_RECLAIM_ACCOUNT)
			continue;
		unsigned long active;
		unsigned long objects = slab_cache_objects(s, &active);
		if (objects)
			pr_info("%-17s %10luKB %10luKB\n", s->name, active * s->size / 1024,
				objects * s->size / 1024);
	}
	mutex_unlock(&slab_mutex);
}

// ---------------------------------------------------------------------------
// Boot options

static int __init setup_slab_nomerge(char *str)
{
	slab_nomerge = true;
	return 1;
}

static int __init setup_slab_merge(char *str)
{
	slab_nomerge = false;
	return 1;
}

__setup_param("slab_nomerge", slab_nomerge_opt, setup_slab_nomerge, 0);
__setup_param("slub_nomerge", slub_nomerge_opt, setup_slab_nomerge, 0);
__setup_param("slab_merge", slab_merge_opt, setup_slab_merge, 0);
__setup_param("slub_merge", slub_merge_opt, setup_slab_merge, 0);
