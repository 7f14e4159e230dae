// kvmalloc: physically contiguous memory when it comes easily, virtually
// contiguous when it does not, and the matching frees and copies.
#include <kavro/kernel.h>
#include <kavro/mm.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/vmalloc.h>
#include <asm/vmap.h>

// Physically contiguous if it comes easily, else virtually contiguous.
extern "C" void *__kvmalloc_node_noprof(size_t size, kmem_buckets *b, gfp_t flags, int node)
{
	gfp_t kmalloc_flags = flags;
	if (size > PAGE_SIZE) {
		kmalloc_flags |= __GFP_NOWARN;
		if (!(kmalloc_flags & __GFP_RETRY_MAYFAIL))
			kmalloc_flags |= __GFP_NORETRY;
		kmalloc_flags &= ~__GFP_NOFAIL;
	}
	void *ret = __kmalloc_node_noprof(size, b, kmalloc_flags, node);
	if (ret || size <= PAGE_SIZE)
		return ret;
	// vmalloc cannot honour the reclaim restrictions of atomic callers.
	if (!gfpflags_allow_blocking(flags))
		return nullptr;
	if (size > INT_MAX)
		return nullptr;
	return __vmalloc_node_range_noprof(size, 1, VMALLOC_START, VMALLOC_END, flags,
					   arch_vmalloc_prot(), 0, node,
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
	if (!p)
		return kvmalloc_node_noprof(size, flags, NUMA_NO_NODE);
	size_t old = 0;
	if (is_vmalloc_addr(p)) {
		struct vm_struct *vm = find_vm_area(p);
		old = vm ? vm->requested_size : 0;
	} else {
		old = ksize(p);
		// A slab block that is big enough is kept as it is.
		if (old >= size) {
			if (flags & __GFP_ZERO)
				memset((char *)p + size, 0, old - size);
			return (void *)p;
		}
	}
	void *n = kvmalloc_node_noprof(size, flags, NUMA_NO_NODE);
	if (!n)
		return nullptr;
	memcpy(n, p, kmin(old, size));
	kvfree(p);
	return n;
}
