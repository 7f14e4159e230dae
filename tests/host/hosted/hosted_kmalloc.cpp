// The hosted layer's kmalloc: the C library's malloc with a size header and
// failure injection. Linked into every test except those that exercise the
// kernel's own slab allocator (see CMakeLists.txt).
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define HOSTED_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define HOSTED_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define HOSTED_POISON(p, n) ((void)(p), (void)(n))
#define HOSTED_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

#include "hosted_api.h"

namespace {

// Allocation failure injection: after `allow` more successes, every
// allocation fails until reset. -1 means never fail.
std::atomic<long> alloc_allow{-1};
std::atomic<long> alloc_live{0};

} // namespace

extern "C" {

void hosted_fail_allocations_after(long n)
{
	alloc_allow.store(n);
}

long hosted_live_allocations(void)
{
	return alloc_live.load();
}

static bool allocation_may_succeed()
{
	long allow = alloc_allow.load();
	while (allow >= 0) {
		if (allow == 0)
			return false;
		if (alloc_allow.compare_exchange_weak(allow, allow - 1))
			return true;
	}
	return true;
}

// Sizes are kept in a header so ksize() and krealloc() work.
struct alloc_header {
	size_t size;
	size_t pad;
};

static constexpr unsigned int gfp_zero = 1u << 8;

void *kmalloc_noprof(size_t size, unsigned int flags)
{
	if (!allocation_may_succeed())
		return nullptr;
	auto *h = static_cast<alloc_header *>(std::malloc(sizeof(alloc_header) + (size ? size : 1)));
	if (!h)
		return nullptr;
	h->size = size;
	if (flags & gfp_zero)
		std::memset(h + 1, 0, size);
	alloc_live.fetch_add(1);
	return h + 1;
}

void kfree(const void *p)
{
	if (!p || p == reinterpret_cast<const void *>(16))
		return;
	alloc_live.fetch_sub(1);
	std::free(const_cast<alloc_header *>(static_cast<const alloc_header *>(p) - 1));
}

size_t ksize(const void *p)
{
	return p ? (static_cast<const alloc_header *>(p) - 1)->size : 0;
}

// Wipes the whole block before it goes back, as the kernel's does.
void kfree_sensitive(const void *p)
{
	if (!p || p == reinterpret_cast<const void *>(16))
		return;
	volatile unsigned char *b = (volatile unsigned char *)const_cast<void *>(p);
	for (size_t i = 0, n = ksize(p); i < n; i++)
		b[i] = 0;
	kfree(p);
}

void *krealloc_noprof(const void *p, size_t new_size, unsigned int flags)
{
	if (!new_size) {
		kfree(p);
		return reinterpret_cast<void *>(16);
	}
	size_t old = ksize(p);
	if (p && new_size <= old)
		return const_cast<void *>(p);
	void *n = kmalloc_noprof(new_size, flags & ~gfp_zero);
	if (!n)
		return nullptr;
	if (p)
		std::memcpy(n, p, old);
	if (flags & gfp_zero)
		std::memset(static_cast<char *>(n) + old, 0, new_size - old);
	kfree(p);
	return n;
}

__attribute__((weak)) void *__kmalloc_node_noprof(size_t size, void *, unsigned int flags, int)
{
	return kmalloc_noprof(size, flags);
}

// kvmalloc on the same allocator: nothing here is virtually mapped. Weak,
// so a test that brings its own keeps it.
__attribute__((weak)) void *__kvmalloc_node_noprof(size_t size, void *, unsigned int flags, int)
{
	return kmalloc_noprof(size, flags);
}

__attribute__((weak)) void *kvmalloc_node_noprof(size_t size, unsigned int flags, int)
{
	return kmalloc_noprof(size, flags);
}

__attribute__((weak)) void kvfree(const void *p)
{
	kfree(p);
}

__attribute__((weak)) void kvfree_sensitive(const void *p, size_t len)
{
	if (p && p != reinterpret_cast<const void *>(16)) {
		volatile unsigned char *b = (volatile unsigned char *)p;
		for (size_t i = 0; i < len; i++)
			b[i] = 0;
	}
	kfree(p);
}

__attribute__((weak)) void *kvmemdup(const void *src, size_t len, unsigned int flags)
{
	void *p = kmalloc_noprof(len, flags);
	if (p)
		std::memcpy(p, src, len);
	return p;
}

__attribute__((weak)) void *kvrealloc_noprof(const void *p, size_t size, unsigned int flags)
{
	if (!p)
		return kmalloc_noprof(size, flags);
	return krealloc_noprof(p, size, flags);
}

// Slab caches on the same allocator, so that library code with a cache of
// its own links against the hosted kmalloc rather than the kernel's slab.
// An object is constructed each time it is handed out fresh; a freed one
// goes back to the C library, so the sanitizers see every stale use.
//
// A cache aligned beyond the C library's 16 bytes (the maple tree's nodes
// carry their kind in the low byte of every pointer to them) has slabs of
// its own, cut into aligned objects, and a free list: as in the kernel,
// taking and giving back an object is a list operation, not a search of
// the C library's heap for an aligned block. Objects on the free list are
// poisoned, so the address sanitizer still reports a stale use.
struct hosted_cache_args {
	unsigned int align;
	unsigned int useroffset;
	unsigned int usersize;
	unsigned int freeptr_offset;
	bool use_freeptr_offset;
	void (*ctor)(void *);
};

struct hosted_cache {
	const char *name;
	unsigned int size;
	unsigned int align; // above 16: objects come from the cache's own slabs
	unsigned int stride;
	void (*ctor)(void *);
	std::atomic<long> live;
	std::mutex lock;
	void *free_list;          // linked through each free object's first word
	std::vector<void *> slabs;
};

static constexpr size_t hosted_slab_bytes = 64 * 1024;

void *__kmem_cache_create_args(const char *name, unsigned int object_size,
			       struct hosted_cache_args *args, unsigned int flags)
{
	auto *c = new hosted_cache;
	c->name = name;
	c->size = object_size;
	c->align = args && args->align > sizeof(alloc_header) ? args->align : 0;
	c->stride = c->align ? (object_size + c->align - 1) & ~(c->align - 1) : object_size;
	c->ctor = args ? args->ctor : nullptr;
	c->live = 0;
	c->free_list = nullptr;
	return c;
}

void kmem_cache_destroy(void *cache)
{
	auto *c = static_cast<hosted_cache *>(cache);
	if (!c)
		return;
	if (c->live.load() != 0)
		std::abort();
	for (void *slab : c->slabs)
		std::free(slab);
	delete c;
}

long hosted_cache_live(void *cache)
{
	return static_cast<hosted_cache *>(cache)->live.load();
}

// Takes n objects of an aligned cache (all or none), with the lock held.
static bool aligned_take(hosted_cache *c, size_t n, void **p)
{
	for (size_t i = 0; i < n; i++) {
		if (!c->free_list) {
			auto *slab = static_cast<char *>(std::aligned_alloc(c->align, hosted_slab_bytes));
			if (!slab) {
				while (i--) {
					*(void **)p[i] = c->free_list;
					c->free_list = p[i];
				}
				return false;
			}
			c->slabs.push_back(slab);
			for (size_t off = 0; off + c->stride <= hosted_slab_bytes; off += c->stride) {
				*(void **)(slab + off) = c->free_list;
				c->free_list = slab + off;
			}
			HOSTED_POISON(slab, hosted_slab_bytes);
		}
		p[i] = c->free_list;
		HOSTED_UNPOISON(p[i], sizeof(void *));
		c->free_list = *(void **)p[i];
	}
	return true;
}

// Gives objects back with the lock held. A free object stays poisoned but
// for its first word, the free list's link (a stale use of that word alone
// goes unreported).
static void aligned_give(hosted_cache *c, size_t n, void **p)
{
	for (size_t i = 0; i < n; i++) {
		*(void **)p[i] = c->free_list;
		c->free_list = p[i];
		HOSTED_POISON(p[i], c->size);
		HOSTED_UNPOISON(p[i], sizeof(void *));
	}
}

static int cache_alloc_bulk(hosted_cache *c, unsigned int flags, size_t n, void **p)
{
	for (size_t i = 0; i < n; i++)
		if (!allocation_may_succeed())
			return 0;
	{
		std::lock_guard<std::mutex> g(c->lock);
		if (!aligned_take(c, n, p))
			return 0;
	}
	for (size_t i = 0; i < n; i++) {
		HOSTED_UNPOISON(p[i], c->size);
		if (c->ctor)
			c->ctor(p[i]);
		if (flags & gfp_zero)
			std::memset(p[i], 0, c->size);
	}
	c->live.fetch_add((long)n, std::memory_order_relaxed);
	alloc_live.fetch_add((long)n, std::memory_order_relaxed);
	return (int)n;
}

static void cache_free_bulk(hosted_cache *c, size_t n, void **p)
{
	c->live.fetch_sub((long)n, std::memory_order_relaxed);
	alloc_live.fetch_sub((long)n, std::memory_order_relaxed);
	std::lock_guard<std::mutex> g(c->lock);
	aligned_give(c, n, p);
}

unsigned int kmem_cache_size(void *cache)
{
	return static_cast<hosted_cache *>(cache)->size;
}

void *kmem_cache_alloc_noprof(void *cache, unsigned int flags)
{
	auto *c = static_cast<hosted_cache *>(cache);
	void *p;

	if (c->align)
		return cache_alloc_bulk(c, flags, 1, &p) ? p : nullptr;
	p = kmalloc_noprof(c->size, flags & ~gfp_zero);
	if (!p)
		return nullptr;
	c->live.fetch_add(1);
	if (c->ctor)
		c->ctor(p);
	if (flags & gfp_zero)
		std::memset(p, 0, c->size);
	return p;
}

void kmem_cache_free(void *cache, void *p)
{
	auto *c = static_cast<hosted_cache *>(cache);

	if (!p)
		return;
	if (c->align) {
		cache_free_bulk(c, 1, &p);
		return;
	}
	c->live.fetch_sub(1);
	kfree(p);
}

// All or nothing, as the kernel's.
int kmem_cache_alloc_bulk_noprof(void *cache, unsigned int flags, size_t size, void **p)
{
	auto *c = static_cast<hosted_cache *>(cache);

	if (c->align)
		return cache_alloc_bulk(c, flags, size, p);
	for (size_t i = 0; i < size; i++) {
		p[i] = kmem_cache_alloc_noprof(cache, flags);
		if (!p[i]) {
			while (i--)
				kmem_cache_free(cache, p[i]);
			return 0;
		}
	}
	return (int)size;
}

void kmem_cache_free_bulk(void *cache, size_t size, void **p)
{
	auto *c = static_cast<hosted_cache *>(cache);

	// Without a cache the objects are kmalloc's (the deferred frees of
	// kvfree_rcu).
	if (!c) {
		for (size_t i = 0; i < size; i++)
			kfree(p[i]);
		return;
	}
	if (c->align) {
		cache_free_bulk(c, size, p);
		return;
	}
	for (size_t i = 0; i < size; i++)
		kmem_cache_free(cache, p[i]);
}

} // extern "C"
