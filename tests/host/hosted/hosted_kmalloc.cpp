// The hosted layer's kmalloc: the C library's malloc with a size header and
// failure injection. Linked into every test except those that exercise the
// kernel's own slab allocator (see CMakeLists.txt).
#include <atomic>
#include <cstdlib>
#include <cstring>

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
	void (*ctor)(void *);
	std::atomic<long> live;
};

void *__kmem_cache_create_args(const char *name, unsigned int object_size,
			       struct hosted_cache_args *args, unsigned int flags)
{
	auto *c = new hosted_cache;
	c->name = name;
	c->size = object_size;
	c->ctor = args ? args->ctor : nullptr;
	c->live = 0;
	return c;
}

void kmem_cache_destroy(void *cache)
{
	auto *c = static_cast<hosted_cache *>(cache);
	if (!c)
		return;
	if (c->live.load() != 0)
		std::abort();
	delete c;
}

long hosted_cache_live(void *cache)
{
	return static_cast<hosted_cache *>(cache)->live.load();
}

unsigned int kmem_cache_size(void *cache)
{
	return static_cast<hosted_cache *>(cache)->size;
}

void *kmem_cache_alloc_noprof(void *cache, unsigned int flags)
{
	auto *c = static_cast<hosted_cache *>(cache);
	void *p = kmalloc_noprof(c->size, flags & ~gfp_zero);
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
	if (!p)
		return;
	static_cast<hosted_cache *>(cache)->live.fetch_sub(1);
	kfree(p);
}

} // extern "C"
