// vmalloc, vmap and their release: address intervals from the vmalloc
// address space turned into memory by allocating pages (in bulk, or as
// 2 MiB pages where allowed) and mapping them contiguously, caller pages
// and raw frames mapped the same way, and the paths that take it all back.
#include <kavro/bitops.h>
#include <kavro/bug.h>
#include <kavro/err.h>
#include <kavro/gfp.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/llist.h>
#include <kavro/mm.h>
#include <kavro/percpu-defs.h>
#include <kavro/mmzone.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/smp.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>
#include <kavro/vmalloc.h>
#include <asm/vmap.h>

#include "vmalloc-internal.h"

extern "C" {
void cond_resched(void);
long schedule_timeout_uninterruptible(long timeout);
}

#define PMD_SHIFT_HUGE 21

extern "C" {
bool vmap_allow_huge = true;
unsigned int ioremap_max_page_shift = 63;
}

static atomic_long_t nr_vmalloc_pages;

static int __init set_nohugevmalloc(char *str)
{
	vmap_allow_huge = false;
	return 0;
}
early_param("nohugevmalloc", set_nohugevmalloc);

static int __init set_nohugeiomap(char *str)
{
	ioremap_max_page_shift = PAGE_SHIFT;
	return 0;
}
early_param("nohugeiomap", set_nohugeiomap);

static inline bool vmalloc_in_interrupt(void)
{
	return preempt_count() & (HARDIRQ_MASK | SOFTIRQ_MASK | NMI_MASK);
}

static inline bool vmalloc_in_nmi(void)
{
	return preempt_count() & NMI_MASK;
}

// ---------------------------------------------------------------------------
// Deferred frees from interrupt context

struct vfree_deferred {
	struct llist_head list;
	struct work_struct wq;
};

static DEFINE_PER_CPU(struct vfree_deferred, vfree_deferred);

static void delayed_vfree_work(struct work_struct *w)
{
	struct vfree_deferred *p = container_of(w, struct vfree_deferred, wq);
	struct llist_node *t = llist_del_all(&p->list);

	while (t) {
		struct llist_node *next = t->next;
		vfree(t);
		t = next;
	}
}

extern "C" void vfree_deferred_init(void)
{
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		struct vfree_deferred *p = &per_cpu(vfree_deferred, cpu);
		init_llist_head(&p->list);
		INIT_WORK(&p->wq, delayed_vfree_work);
	}
}

// ---------------------------------------------------------------------------
// Page-table mapping

static int vmap_range_noflush(unsigned long addr, unsigned long end, phys_addr_t phys_addr,
			      unsigned long prot, unsigned int max_page_shift)
{
	BUG_ON(addr >= end);
	return arch_vmap_range(addr, end, phys_addr, prot, max_page_shift);
}

extern "C" int vmap_page_range(unsigned long addr, unsigned long end, phys_addr_t phys_addr,
			       unsigned long prot)
{
	return vmap_range_noflush(addr, end, phys_addr, arch_vmap_prot_nx(prot),
				  ioremap_max_page_shift);
}

extern "C" int ioremap_page_range(unsigned long addr, unsigned long end, phys_addr_t phys_addr,
				  unsigned long prot)
{
	struct vm_struct *area = find_vm_area((void *)addr);

	if (!area || !(area->flags & VM_IOREMAP)) {
		WARN_ONCE(1, "vm_area at addr %lx is not marked as VM_IOREMAP\n", addr);
		return -EINVAL;
	}
	unsigned long area_start = (unsigned long)area->addr;
	unsigned long area_end = area_start + get_vm_area_size(area);
	if (addr != area_start || end != area_end) {
		WARN_ONCE(1, "ioremap request [%lx,%lx) doesn't match vm_area [%lx, %lx)\n", addr,
			  end, area_start, area_end);
		return -ERANGE;
	}
	return vmap_page_range(addr, end, phys_addr, prot);
}

// Small entries from a page array. Unlike the frame walker, a slot that is
// already mapped only fails the call: the caller handed in a bad range.
static int vmap_small_pages_range_noflush(unsigned long addr, unsigned long end,
					  unsigned long prot, struct page **pages)
{
	for (unsigned int i = 0; addr < end; i++, addr += PAGE_SIZE) {
		struct page *page = pages[i];

		if (WARN_ON(arch_vmalloc_to_pfn(addr) != -1UL))
			return -ENOMEM;
		if (WARN_ON(!page))
			return -ENOMEM;
		if (WARN_ON(!pfn_valid(page_to_pfn(page))))
			return -ENOMEM;
		if (arch_vmap_pages(addr, &page, 1, prot))
			return -ENOMEM;
	}
	return 0;
}

static int __vmap_pages_range_noflush(unsigned long addr, unsigned long end, unsigned long prot,
				      struct page **pages, unsigned int page_shift)
{
	unsigned int nr = (end - addr) >> PAGE_SHIFT;

	WARN_ON(page_shift < PAGE_SHIFT);
	if (page_shift == PAGE_SHIFT)
		return vmap_small_pages_range_noflush(addr, end, prot, pages);

	for (unsigned int i = 0; i < nr; i += 1U << (page_shift - PAGE_SHIFT)) {
		int err = vmap_range_noflush(addr, addr + (1UL << page_shift),
					     page_to_phys(pages[i]), prot, page_shift);
		if (err)
			return err;
		addr += 1UL << page_shift;
	}
	return 0;
}

extern "C" int vmap_pages_range_noflush(unsigned long addr, unsigned long end,
					unsigned long prot, struct page **pages,
					unsigned int page_shift)
{
	return __vmap_pages_range_noflush(addr, end, prot, pages, page_shift);
}

extern "C" void vunmap_range_noflush(unsigned long start, unsigned long end)
{
	BUG_ON(start >= end);
	arch_vunmap_range(start, end - start);
}

extern "C" void vunmap_range(unsigned long start, unsigned long end)
{
	vunmap_range_noflush(start, end);
	arch_flush_kernel_range(start, end);
}

static int check_sparse_vm_area(struct vm_struct *area, unsigned long start, unsigned long end)
{
	if (WARN_ON_ONCE(area->flags & VM_RESET_PERMS_ON_FREE))
		return -EINVAL;
	if (WARN_ON_ONCE(area->flags & VM_NO_GUARD_PAGE))
		return -EINVAL;
	if (WARN_ON_ONCE(!(area->flags & VM_SPARSE)))
		return -EINVAL;
	if ((end - start) >> PAGE_SHIFT > totalram_pages())
		return -E2BIG;
	unsigned long area_start = (unsigned long)area->addr;
	if (start < area_start || end > area_start + get_vm_area_size(area) || start > end)
		return -ERANGE;
	return 0;
}

extern "C" int vm_area_map_pages(struct vm_struct *area, unsigned long start, unsigned long end,
				 struct page **pages)
{
	int err = check_sparse_vm_area(area, start, end);
	if (err)
		return err;
	return vmap_small_pages_range_noflush(start, end, arch_vmalloc_prot(), pages);
}

extern "C" void vm_area_unmap_pages(struct vm_struct *area, unsigned long start,
				    unsigned long end)
{
	if (check_sparse_vm_area(area, start, end) || start == end)
		return;
	vunmap_range(start, end);
}

// ---------------------------------------------------------------------------
// Areas without pages

extern "C" struct vm_struct *__get_vm_area_node(unsigned long size, unsigned long align,
						unsigned long shift, unsigned long flags,
						unsigned long start, unsigned long end, int node,
						gfp_t gfp_mask, const void *caller)
{
	unsigned long requested_size = size;

	BUG_ON(vmalloc_in_interrupt());
	size = ALIGN(size, 1UL << shift);
	if (unlikely(!size))
		return nullptr;

	// I/O mappings get their size's alignment, for large leaves.
	if (flags & VM_IOREMAP)
		align = 1UL << clamp((unsigned long)fls64(size - 1), (unsigned long)PAGE_SHIFT,
				     30UL);

	auto *area = static_cast<struct vm_struct *>(
		kmalloc_node(sizeof(struct vm_struct), (gfp_mask & GFP_RECLAIM_MASK) | __GFP_ZERO,
			     node));
	if (unlikely(!area))
		return nullptr;

	if (!(flags & VM_NO_GUARD_PAGE))
		size += PAGE_SIZE;
	area->flags = flags;
	area->caller = caller;
	area->requested_size = requested_size;

	struct vmap_area *va = alloc_vmap_area(size, align, start, end, node, gfp_mask, 0, area);
	if (IS_ERR(va)) {
		kfree(area);
		return nullptr;
	}
	return area;
}

extern "C" struct vm_struct *__get_vm_area_caller(unsigned long size, unsigned long flags,
						  unsigned long start, unsigned long end,
						  const void *caller)
{
	return __get_vm_area_node(size, 1, PAGE_SHIFT, flags, start, end, NUMA_NO_NODE,
				  GFP_KERNEL, caller);
}

extern "C" struct vm_struct *get_vm_area(unsigned long size, unsigned long flags)
{
	return __get_vm_area_node(size, 1, PAGE_SHIFT, flags, VMALLOC_START, VMALLOC_END,
				  NUMA_NO_NODE, GFP_KERNEL, __builtin_return_address(0));
}

extern "C" struct vm_struct *get_vm_area_caller(unsigned long size, unsigned long flags,
						const void *caller)
{
	return __get_vm_area_node(size, 1, PAGE_SHIFT, flags, VMALLOC_START, VMALLOC_END,
				  NUMA_NO_NODE, GFP_KERNEL, caller);
}

extern "C" struct vm_struct *find_vm_area(const void *addr)
{
	struct vmap_area *va = find_vmap_area((unsigned long)addr);
	return va ? va->vm : nullptr;
}

extern "C" struct vm_struct *remove_vm_area(const void *addr)
{
	if (WARN(!IS_ALIGNED((unsigned long)addr, PAGE_SIZE), "Trying to vfree() bad address (%p)\n",
		 addr))
		return nullptr;

	// Areas without a vm_struct (vm_map_ram's) are not ours to remove.
	struct vmap_area *va = find_vmap_area((unsigned long)addr);
	if (!va || !va->vm)
		return nullptr;
	va = find_unlink_vmap_area((unsigned long)addr);
	if (!va)
		return nullptr;

	// The mapping goes now; the interval is flushed and reused lazily.
	struct vm_struct *vm = va->vm;
	vunmap_range_noflush(va->va_start, va->va_end);
	free_vmap_area_noflush(va);
	return vm;
}

extern "C" void free_vm_area(struct vm_struct *area)
{
	struct vm_struct *ret = remove_vm_area(area->addr);
	BUG_ON(ret != area);
	kfree(area);
}

// ---------------------------------------------------------------------------
// vmalloc

static unsigned int vm_area_alloc_pages(gfp_t gfp, int nid, unsigned int order,
					unsigned int nr_pages, struct page **pages)
{
	unsigned int nr_allocated = 0;

	// Small pages come in batches first; the bulk allocator does not
	// retry hard, so a short batch hands over to single allocations.
	if (!order) {
		while (nr_allocated < nr_pages) {
			int nr_request = kmin(nr_pages - nr_allocated, 100U);
			int nr = alloc_pages_bulk_noprof(gfp, nid, nullptr, nr_request, nullptr,
							 pages + nr_allocated);
			nr_allocated += nr;
			cond_resched();
			if (nr != nr_request)
				break;
		}
	}

	// A huge page may fail: the caller falls back to small ones.
	if (order)
		gfp &= ~__GFP_NOFAIL;
	bool nofail = gfp & __GFP_NOFAIL;

	while (nr_allocated < nr_pages) {
		if (!nofail && fatal_signal_pending(get_current()))
			break;
		struct page *page = alloc_pages_node(nid, gfp, order);
		if (unlikely(!page))
			break;
		// Every small page stands alone, so the free path treats them alike.
		if (order)
			split_page(page, order);
		for (unsigned int i = 0; i < (1U << order); i++)
			pages[nr_allocated + i] = page + i;
		cond_resched();
		nr_allocated += 1U << order;
	}
	return nr_allocated;
}

static void *__vmalloc_area_node(struct vm_struct *area, gfp_t gfp_mask, unsigned long prot,
				 unsigned int page_shift, int node)
{
	const gfp_t nested_gfp = (gfp_mask & GFP_RECLAIM_MASK) | __GFP_ZERO;
	bool nofail = gfp_mask & __GFP_NOFAIL;
	unsigned long addr = (unsigned long)area->addr;
	unsigned long size = get_vm_area_size(area);
	unsigned int nr_small_pages = size >> PAGE_SHIFT;
	unsigned int page_order = page_shift - PAGE_SHIFT;
	unsigned long array_size = (unsigned long)nr_small_pages * sizeof(struct page *);
	int ret;

	if (!(gfp_mask & (__GFP_DMA | __GFP_DMA32)))
		gfp_mask |= __GFP_HIGHMEM;

	if (array_size > PAGE_SIZE)
		area->pages = static_cast<struct page **>(
			__vmalloc_node_noprof(array_size, 1, nested_gfp, node, area->caller));
	else
		area->pages = static_cast<struct page **>(kmalloc_node(array_size, nested_gfp, node));
	if (!area->pages) {
		warn_alloc(gfp_mask, nullptr,
			   "vmalloc error: size %lu, failed to allocated page array size %lu",
			   (unsigned long)nr_small_pages * PAGE_SIZE, array_size);
		free_vm_area(area);
		return nullptr;
	}

	area->page_order = page_order;
	area->nr_pages = vm_area_alloc_pages(gfp_mask | __GFP_NOWARN, node, page_order,
					     nr_small_pages, area->pages);
	atomic_long_add(area->nr_pages, &nr_vmalloc_pages);

	if (area->nr_pages != nr_small_pages) {
		// A huge attempt falls back quietly; a killed task knows why.
		if (!fatal_signal_pending(get_current()) && page_order == 0)
			warn_alloc(gfp_mask, nullptr,
				   "vmalloc error: size %lu, failed to allocate pages",
				   (unsigned long)area->nr_pages * PAGE_SIZE);
		goto fail;
	}

	// The allocator's scope flags (no file-system or no I/O reclaim) would
	// wrap the mapping here; page tables come from GFP_KERNEL until then.
	do {
		ret = __vmap_pages_range_noflush(addr, addr + size, prot, area->pages, page_shift);
		if (nofail && ret < 0)
			schedule_timeout_uninterruptible(1);
	} while (nofail && ret < 0);

	if (ret < 0) {
		warn_alloc(gfp_mask, nullptr, "vmalloc error: size %lu, failed to map pages",
			   (unsigned long)area->nr_pages * PAGE_SIZE);
		goto fail;
	}
	return area->addr;

fail:
	if (vmalloc_in_interrupt())
		vfree_atomic(area->addr);
	else
		vfree(area->addr);
	return nullptr;
}

extern "C" void *__vmalloc_node_range_noprof(unsigned long size, unsigned long align,
					     unsigned long start, unsigned long end,
					     gfp_t gfp_mask, unsigned long prot,
					     unsigned long vm_flags, int node, const void *caller)
{
	const unsigned long real_size = size;
	const unsigned long real_align = align;
	unsigned int shift = PAGE_SHIFT;
	struct vm_struct *area;

	if (WARN_ON_ONCE(!size))
		return nullptr;
	if ((size >> PAGE_SHIFT) > totalram_pages()) {
		warn_alloc(gfp_mask, nullptr, "vmalloc error: size %lu, exceeds total pages",
			   real_size);
		return nullptr;
	}

	if (vmap_allow_huge && (vm_flags & VM_HUGE_OK)) {
		unsigned long size_per_node = size;
		if (node == NUMA_NO_NODE)
			size_per_node /= kmax(nr_online_nodes, 1);
		if (arch_vmap_pmd_supported() && size_per_node >= (1UL << PMD_SHIFT_HUGE))
			shift = PMD_SHIFT_HUGE;
		if (shift > PAGE_SHIFT)
			align = kmax(real_align, 1UL << shift);
	}

again:
	area = __get_vm_area_node(real_size, align, shift, VM_VMALLOC | VM_NOT_READY | vm_flags,
				  start, end, node, gfp_mask, caller);
	if (!area) {
		bool nofail = gfp_mask & __GFP_NOFAIL;
		warn_alloc(gfp_mask, nullptr, "vmalloc error: size %lu, vm_struct allocation failed%s",
			   real_size, nofail ? ". Retrying." : "");
		if (nofail) {
			schedule_timeout_uninterruptible(1);
			goto again;
		}
		goto fail;
	}

	if (!__vmalloc_area_node(area, gfp_mask, prot, shift, node))
		goto fail;

	// Readers that see the flag cleared must see the filled fields too.
	smp_wmb();
	area->flags &= ~VM_NOT_READY;
	return area->addr;

fail:
	if (shift > PAGE_SHIFT) {
		shift = PAGE_SHIFT;
		align = real_align;
		goto again;
	}
	return nullptr;
}

extern "C" void *__vmalloc_node_noprof(unsigned long size, unsigned long align, gfp_t gfp_mask,
				       int node, const void *caller)
{
	return __vmalloc_node_range_noprof(size, align, VMALLOC_START, VMALLOC_END, gfp_mask,
					   arch_vmalloc_prot(), 0, node, caller);
}

#define VMALLOC_ANY(size, gfp, align, flags)                                                   \
	__vmalloc_node_range_noprof(size, align, VMALLOC_START, VMALLOC_END, gfp,              \
				    arch_vmalloc_prot(), flags, NUMA_NO_NODE,                  \
				    __builtin_return_address(0))

extern "C" void *__vmalloc_noprof(unsigned long size, gfp_t gfp_mask)
{
	return VMALLOC_ANY(size, gfp_mask, 1, 0);
}

extern "C" void *vmalloc_noprof(unsigned long size)
{
	return VMALLOC_ANY(size, GFP_KERNEL, 1, 0);
}

extern "C" void *vzalloc_noprof(unsigned long size)
{
	return VMALLOC_ANY(size, GFP_KERNEL | __GFP_ZERO, 1, 0);
}

extern "C" void *vmalloc_user_noprof(unsigned long size)
{
	return VMALLOC_ANY(size, GFP_KERNEL | __GFP_ZERO, PAGE_SIZE, VM_USER);
}

extern "C" void *vmalloc_32_noprof(unsigned long size)
{
	return VMALLOC_ANY(size, GFP_KERNEL | __GFP_DMA32, 1, 0);
}

extern "C" void *vmalloc_32_user_noprof(unsigned long size)
{
	return VMALLOC_ANY(size, GFP_KERNEL | __GFP_ZERO | __GFP_DMA32, PAGE_SIZE, VM_USER);
}

extern "C" void *vmalloc_huge_noprof(unsigned long size, gfp_t gfp_mask)
{
	return VMALLOC_ANY(size, gfp_mask, 1, VM_HUGE_OK);
}

extern "C" void *vmalloc_node_noprof(unsigned long size, int node)
{
	return __vmalloc_node_noprof(size, 1, GFP_KERNEL, node, __builtin_return_address(0));
}

extern "C" void *vzalloc_node_noprof(unsigned long size, int node)
{
	return __vmalloc_node_noprof(size, 1, GFP_KERNEL | __GFP_ZERO, node,
				     __builtin_return_address(0));
}

// ---------------------------------------------------------------------------
// Release

// The direct-map aliases of the pages go before the pages are reused: the
// area asked for them to be flushed with it.
static void vm_reset_perms(struct vm_struct *area)
{
	// Marking the direct map invalid and restoring its permissions needs
	// the architecture's direct-map editing; until that exists only the
	// stale aliases are flushed.
	vm_unmap_aliases();
}

extern "C" void vfree(const void *addr)
{
	if (unlikely(vmalloc_in_interrupt())) {
		vfree_atomic(addr);
		return;
	}
	if (!addr)
		return;

	struct vm_struct *vm = remove_vm_area(addr);
	if (unlikely(!vm)) {
		WARN(1, KERN_ERR "Trying to vfree() nonexistent vm area (%p)\n", addr);
		return;
	}

	if (unlikely(vm->flags & VM_RESET_PERMS_ON_FREE))
		vm_reset_perms(vm);

	for (unsigned int i = 0; i < vm->nr_pages; i++) {
		struct page *page = vm->pages[i];
		BUG_ON(!page);
		__free_page(page);
		cond_resched();
	}
	// Pages handed over by vmap's caller were never counted as vmalloc's.
	if (!(vm->flags & VM_OWNS_PAGES))
		atomic_long_sub(vm->nr_pages, &nr_vmalloc_pages);
	kvfree(vm->pages);
	kfree(vm);
}

extern "C" void vfree_atomic(const void *addr)
{
	BUG_ON(vmalloc_in_nmi());
	if (!addr)
		return;

	// The freed memory itself carries the list link.
	struct vfree_deferred *p = raw_cpu_ptr(&vfree_deferred);
	if (llist_add((struct llist_node *)addr, &p->list))
		schedule_work(&p->wq);
}

extern "C" void vunmap(const void *addr)
{
	BUG_ON(vmalloc_in_interrupt());
	if (!addr)
		return;
	struct vm_struct *vm = remove_vm_area(addr);
	if (unlikely(!vm)) {
		WARN(1, KERN_ERR "Trying to vunmap() nonexistent vm area (%p)\n", addr);
		return;
	}
	kfree(vm);
}

extern "C" void *vrealloc_noprof(const void *p, size_t size, gfp_t flags)
{
	struct vm_struct *vm = nullptr;
	size_t alloced_size = 0;
	size_t old_size = 0;

	if (!size) {
		vfree(p);
		return nullptr;
	}

	if (p) {
		vm = find_vm_area(p);
		if (unlikely(!vm)) {
			WARN(1, "Trying to vrealloc() nonexistent vm area (%p)\n", p);
			return nullptr;
		}
		alloced_size = get_vm_area_size(vm);
		old_size = vm->requested_size;
		if (WARN(alloced_size < old_size,
			 "vrealloc() has mismatched area vs requested sizes (%p)\n", p))
			return nullptr;
	}

	if (size <= old_size) {
		// The tail may be handed out again by a later grow in place.
		if (init_on_free || init_on_alloc || (flags & __GFP_ZERO))
			memset((char *)p + size, 0, old_size - size);
		vm->requested_size = size;
		return (void *)p;
	}
	if (size <= alloced_size) {
		vm->requested_size = size;
		return (void *)p;
	}

	void *n = __vmalloc_node_range_noprof(size, 1, VMALLOC_START, VMALLOC_END, flags,
					      arch_vmalloc_prot(), 0, NUMA_NO_NODE,
					      __builtin_return_address(0));
	if (!n)
		return nullptr;
	if (p) {
		memcpy(n, p, old_size);
		vfree(p);
	}
	return n;
}

// ---------------------------------------------------------------------------
// Mapping caller pages and frames

extern "C" void *vmap(struct page **pages, unsigned int count, unsigned long flags,
		      unsigned long prot)
{
	if (WARN_ON_ONCE(flags & VM_RESET_PERMS_ON_FREE))
		return nullptr;
	if (WARN_ON_ONCE(flags & VM_NO_GUARD_PAGE))
		flags &= ~VM_NO_GUARD_PAGE;
	if (count > totalram_pages())
		return nullptr;

	unsigned long size = (unsigned long)count << PAGE_SHIFT;
	struct vm_struct *area = get_vm_area_caller(size, flags, __builtin_return_address(0));
	if (!area)
		return nullptr;

	unsigned long addr = (unsigned long)area->addr;
	if (__vmap_pages_range_noflush(addr, addr + size, arch_vmap_prot_nx(prot), pages,
				       PAGE_SHIFT) < 0) {
		vunmap(area->addr);
		return nullptr;
	}
	if (flags & VM_OWNS_PAGES) {
		area->pages = pages;
		area->nr_pages = count;
	}
	return area->addr;
}

extern "C" void *vmap_pfn(unsigned long *pfns, unsigned int count, unsigned long prot)
{
	struct vm_struct *area = get_vm_area_caller((unsigned long)count * PAGE_SIZE, VM_IOREMAP,
						    __builtin_return_address(0));
	if (!area)
		return nullptr;

	unsigned long addr = (unsigned long)area->addr;
	prot = arch_vmap_prot_nx(prot);
	for (unsigned int idx = 0; idx < count; idx++, addr += PAGE_SIZE) {
		// Frames with a page descriptor belong to vmap, not here.
		if (WARN_ON_ONCE(pfn_valid(pfns[idx])) ||
		    arch_vmap_range(addr, addr + PAGE_SIZE, (phys_addr_t)pfns[idx] << PAGE_SHIFT,
				    prot, PAGE_SHIFT)) {
			free_vm_area(area);
			return nullptr;
		}
	}
	return area->addr;
}

extern "C" unsigned long vmalloc_nr_pages(void)
{
	return atomic_long_read(&nr_vmalloc_pages);
}
