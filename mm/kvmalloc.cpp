// kvmalloc: physically contiguous memory when it comes easily, virtually
// contiguous when it does not, and the matching frees and copies.
#include <kavro/bug.h>
#include <kavro/kernel.h>
#include <kavro/mm.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/vmalloc.h>
#include <asm/vmap.h>

namespace {

// For blocks above a page a contiguous allocation is only an optimisation:
// vmalloc can serve them, so kmalloc gives up quickly and quietly, and the
// fallback, not kmalloc, provides __GFP_NOFAIL.
gfp_t kmalloc_gfp_adjust(gfp_t flags, size_t size)
{
	if (size > PAGE_SIZE) {
		flags |= __GFP_NOWARN;
		if (!(flags & __GFP_RETRY_MAYFAIL))
			flags |= __GFP_NORETRY;
		flags &= ~__GFP_NOFAIL;
	}
	return flags;
}

} // namespace

extern "C" void *__kvmalloc_node_noprof(size_t size, kmem_buckets *b, gfp_t flags, int node)
{
	void *ret = __kmalloc_node_noprof(size, b, kmalloc_gfp_adjust(flags, size), node);
	// Sub-page requests never fall back: kmalloc is the better allocator
	// for them whatever the outcome.
	if (ret || size <= PAGE_SIZE)
		return ret;

	// vmalloc may sleep.
	if (!gfpflags_allow_blocking(flags))
		return nullptr;

	// No kernel object is that large; the size is a miscomputation.
	if (unlikely(size > INT_MAX)) {
		WARN_ON(!(flags & __GFP_NOWARN));
		return nullptr;
	}

	return __vmalloc_node_range_noprof(size, 1, VMALLOC_START, VMALLOC_END, flags,
					   arch_vmalloc_prot(), VM_HUGE_OK, node,
					   __builtin_return_address(0));
}

extern "C" void *kvmalloc_node_noprof(size_t size, gfp_t flags, int node)
{
	return __kvmalloc_node_noprof(size, nullptr, flags, node);
}

extern "C" void kvfree(const void *addr)
{
	if (is_vmalloc_addr(addr))
		vfree(addr);
	else
		kfree(addr);
}

extern "C" void kvfree_sensitive(const void *addr, size_t len)
{
	if (likely(!ZERO_OR_NULL_PTR(addr))) {
		// Volatile stores: the compiler may not drop them as dead before the free.
		volatile unsigned char *b = (volatile unsigned char *)addr;
		for (size_t i = 0; i < len; i++)
			b[i] = 0;
		kvfree(addr);
	}
}

extern "C" void *kvmemdup(const void *src, size_t len, gfp_t gfp)
{
	void *p = kvmalloc_node_noprof(len, gfp, NUMA_NO_NODE);
	if (p)
		memcpy(p, src, len);
	return p;
}

extern "C" void *kvrealloc_noprof(const void *p, size_t size, gfp_t flags)
{
	if (is_vmalloc_addr(p))
		return vrealloc_noprof(p, size, flags);

	void *n = krealloc_noprof(p, size, kmalloc_gfp_adjust(flags, size));
	if (n)
		return n;

	// krealloc fails only when it has to grow the block, so everything the
	// old block can hold fits in the new one.
	n = kvmalloc_node_noprof(size, flags, NUMA_NO_NODE);
	if (!n)
		return nullptr;
	if (p) {
		memcpy(n, p, ksize(p));
		kfree(p);
	}
	return n;
}
