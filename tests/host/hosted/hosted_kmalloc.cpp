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

} // extern "C"
