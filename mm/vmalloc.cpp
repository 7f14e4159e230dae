// The vmalloc area: non-overlapping address intervals handed out lowest
// fit first, taken back lazily and merged, and the vmalloc/vmap family
// that maps pages into them.
#include <kavro/kernel.h>
#include <kavro/mm.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/spinlock.h>
#include <kavro/vmalloc.h>
#include <asm/vmap.h>

#include "internal.h"

#define VM_ALLOC_FLAGS(extra) (VM_VMALLOC | VM_NOT_READY | (extra))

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
inline struct vmap_area *va_of(struct list_head *l)
{
	return container_of(l, struct vmap_area, list);
}

} // namespace

/*
 * Free space and busy areas are address-ordered lists. The free list is
 * searched lowest fit first; its neighbours merge on every insertion.
 */
static struct list_head free_vmap_area_list = {&free_vmap_area_list, &free_vmap_area_list};
static DEFINE_SPINLOCK(free_vmap_area_lock);
static struct list_head busy_list = {&busy_list, &busy_list};
static DEFINE_SPINLOCK(busy_lock);
static struct list_head lazy_list = {&lazy_list, &lazy_list};
static DEFINE_SPINLOCK(lazy_lock);
static DEFINE_SPINLOCK(vmap_purge_lock);
static atomic_long_t vmap_lazy_nr;
static atomic_long_t nr_vmalloc_pages;
static struct kmem_cache *vmap_area_cachep;
static bool vmap_initialized;

static struct vmap_area *va_alloc(gfp_t gfp)
{
	if (vmap_area_cachep)
		return (struct vmap_area *)kmem_cache_zalloc(vmap_area_cachep, gfp);
	return (struct vmap_area *)kzalloc(sizeof(struct vmap_area), gfp);
}

static void va_free(struct vmap_area *va)
{
	if (vmap_area_cachep)
		kmem_cache_free(vmap_area_cachep, va);
	else
		kfree(va);
}

static inline unsigned long va_size(struct vmap_area *va)
{
	return va->va_end - va->va_start;
}

// Insert into an address-ordered list; false on overlap.
static bool insert_sorted(struct vmap_area *va, struct list_head *head)
{
	struct list_head *pos = head;
	for (struct list_head *l = head->next; l != head; l = l->next) {
		struct vmap_area *cur = va_of(l);
		if (cur->va_start >= va->va_end)
			break;
		if (cur->va_end > va->va_start) {
			pr_warn("vmalloc bug: 0x%lx-0x%lx overlaps with 0x%lx-0x%lx\n", va->va_start,
				va->va_end, cur->va_start, cur->va_end);
			dump_stack();
			return false;
		}
		pos = l;
	}
	list_link(&va->list, pos, pos->next);
	return true;
}

// Return an area to the free space, merging with touching neighbours.
// Called with free_vmap_area_lock held.
static void merge_or_add_vmap_area(struct vmap_area *va)
{
	if (!insert_sorted(va, &free_vmap_area_list)) {
		va_free(va);
		return;
	}
	struct list_head *next = va->list.next;
	if (next != &free_vmap_area_list && va_of(next)->va_start == va->va_end) {
		struct vmap_area *sibling = va_of(next);
		sibling->va_start = va->va_start;
		list_unlink(&va->list);
		va_free(va);
		va = sibling;
	}
	struct list_head *prev = va->list.prev;
	if (prev != &free_vmap_area_list && va_of(prev)->va_end == va->va_start) {
		struct vmap_area *sibling = va_of(prev);
		sibling->va_end = va->va_end;
		list_unlink(&va->list);
		va_free(va);
	}
}

// Lowest fit: returns the aligned start, or vend when nothing fits.
static unsigned long __alloc_vmap_area(unsigned long size, unsigned long align,
				       unsigned long vstart, unsigned long vend)
{
	for (struct list_head *l = free_vmap_area_list.next; l != &free_vmap_area_list;
	     l = l->next) {
		struct vmap_area *va = va_of(l);
		if (va->va_end <= vstart)
			continue;
		unsigned long nva_start = ALIGN(kmax(va->va_start, vstart), align);
		if (nva_start < vstart || nva_start + size < nva_start)
			continue;
		if (nva_start + size > va->va_end)
			continue;
		if (nva_start + size > vend)
			return vend;

		// Classify the fit and clip the free area.
		if (nva_start == va->va_start && nva_start + size == va->va_end) {
			list_unlink(&va->list);
			va_free(va);
		} else if (nva_start == va->va_start) {
			va->va_start += size;
		} else if (nva_start + size == va->va_end) {
			va->va_end = nva_start;
		} else {
			struct vmap_area *lva = va_alloc(GFP_NOWAIT);
			if (!lva) {
				static bool warned;
				if (!warned) {
					warned = true;
					pr_warn("WARNING: vmalloc: no descriptor for a split\n");
				}
				return vend;
			}
			lva->va_start = va->va_start;
			lva->va_end = nva_start;
			va->va_start = nva_start + size;
			list_link(&lva->list, va->list.prev, &va->list);
		}
		return nva_start;
	}
	return vend;
}

static unsigned long lazy_max_pages(void)
{
	return 8192;
}

static bool __purge_vmap_area_lazy(unsigned long start, unsigned long end)
{
	struct list_head purge;
	list_init(&purge);

	unsigned long flags;
	spin_lock_irqsave(&lazy_lock, flags);
	if (!list_is_empty(&lazy_list)) {
		purge.next = lazy_list.next;
		purge.prev = lazy_list.prev;
		purge.next->prev = &purge;
		purge.prev->next = &purge;
		list_init(&lazy_list);
	}
	spin_unlock_irqrestore(&lazy_lock, flags);

	if (list_is_empty(&purge))
		return false;

	start = kmin(start, va_of(purge.next)->va_start);
	end = kmax(end, va_of(purge.prev)->va_end);
	// One flush for the whole batch.
	arch_flush_kernel_range(start, end);

	long nr = 0;
	spin_lock_irqsave(&free_vmap_area_lock, flags);
	while (!list_is_empty(&purge)) {
		struct vmap_area *va = va_of(purge.next);
		list_unlink(&va->list);
		nr += va_size(va) >> PAGE_SHIFT;
		merge_or_add_vmap_area(va);
	}
	spin_unlock_irqrestore(&free_vmap_area_lock, flags);
	atomic_long_sub(nr, &vmap_lazy_nr);
	return true;
}

static void purge_vmap_area_lazy(void)
{
	spin_lock(&vmap_purge_lock);
	__purge_vmap_area_lazy(ULONG_MAX, 0);
	spin_unlock(&vmap_purge_lock);
}

extern "C" struct vmap_area *alloc_vmap_area(unsigned long size, unsigned long align,
					     unsigned long vstart, unsigned long vend, int node,
					     gfp_t gfp_mask, unsigned long va_flags,
					     struct vm_struct *vm)
{
	unsigned long addr, flags;
	bool purged = false;

	if (unlikely(!size || offset_in_page(size) || !align || (align & (align - 1))))
		return (struct vmap_area *)ERR_PTR(-EINVAL);
	if (unlikely(!vmap_initialized))
		return (struct vmap_area *)ERR_PTR(-EBUSY);

	struct vmap_area *va = va_alloc(gfp_mask & 0xbece0);
	if (unlikely(!va))
		return (struct vmap_area *)ERR_PTR(-ENOMEM);

	// An aligned block fits in any area of size + align - 1.
retry:
	spin_lock_irqsave(&free_vmap_area_lock, flags);
	addr = __alloc_vmap_area(size, align, vstart, vend);
	spin_unlock_irqrestore(&free_vmap_area_lock, flags);

	if (unlikely(addr == vend)) {
		if (!purged) {
			purge_vmap_area_lazy();
			purged = true;
			goto retry;
		}
		if (!(gfp_mask & __GFP_NOWARN))
			pr_warn("vmalloc_node_range for size %lu failed: Address range restricted to %#lx - %#lx\n",
				size, vstart, vend);
		va_free(va);
		return (struct vmap_area *)ERR_PTR(-EBUSY);
	}

	va->va_start = addr;
	va->va_end = addr + size;
	va->vm = nullptr;
	va->flags = va_flags;
	if (vm) {
		vm->addr = (void *)va->va_start;
		vm->size = va_size(va);
		va->vm = vm;
	}
	spin_lock_irqsave(&busy_lock, flags);
	insert_sorted(va, &busy_list);
	spin_unlock_irqrestore(&busy_lock, flags);
	MM_BUG_ON(!IS_ALIGNED(va->va_start, align) || va->va_start < vstart || va->va_end > vend);
	return va;
}

extern "C" void free_vmap_area_noflush(struct vmap_area *va)
{
	unsigned long nr_lazy_max = lazy_max_pages();
	unsigned long va_start = va->va_start;
	unsigned long flags;

	if (!list_is_empty(&va->list) && va->list.next) {
		static bool warned;
		if (!warned) {
			warned = true;
			pr_warn("WARNING: freeing a vmap area that is still linked\n");
		}
		return;
	}
	long nr_lazy = atomic_long_add_return(va_size(va) >> PAGE_SHIFT, &vmap_lazy_nr);
	spin_lock_irqsave(&lazy_lock, flags);
	insert_sorted(va, &lazy_list);
	spin_unlock_irqrestore(&lazy_lock, flags);
	(void)va_start;

	if (unlikely((unsigned long)nr_lazy > nr_lazy_max))
		purge_vmap_area_lazy();
}

static struct vmap_area *__find_vmap_area(unsigned long addr, bool unlink)
{
	unsigned long flags;
	struct vmap_area *found = nullptr;
	spin_lock_irqsave(&busy_lock, flags);
	for (struct list_head *l = busy_list.next; l != &busy_list; l = l->next) {
		struct vmap_area *va = va_of(l);
		if (va->va_start > addr)
			break;
		if (addr < va->va_end) {
			found = va;
			if (unlink)
				list_unlink(&va->list);
			break;
		}
	}
	spin_unlock_irqrestore(&busy_lock, flags);
	return found;
}

extern "C" struct vmap_area *find_vmap_area(unsigned long addr)
{
	return __find_vmap_area(addr, false);
}

extern "C" void vmalloc_init(void)
{
	vmap_area_cachep = kmem_cache_create("vmap_area", sizeof(struct vmap_area), 0, SLAB_PANIC,
					     nullptr);
	// The free space is everything from address 1 up; searches clip to their range.
	struct vmap_area *free = va_alloc(GFP_NOWAIT);
	if (!free)
		panic("vmalloc_init: no memory for the free space");
	free->va_start = 1;
	free->va_end = ULONG_MAX;
	list_init(&free->list);
	unsigned long flags;
	spin_lock_irqsave(&free_vmap_area_lock, flags);
	list_link(&free->list, &free_vmap_area_list, free_vmap_area_list.next);
	spin_unlock_irqrestore(&free_vmap_area_lock, flags);
	vmap_initialized = true;
}

extern "C" void vm_unmap_aliases(void)
{
	purge_vmap_area_lazy();
}

// ---------------------------------------------------------------------------
// vm_struct areas

static struct vm_struct *__get_vm_area_node(unsigned long size, unsigned long align,
					    unsigned long shift, unsigned long flags,
					    unsigned long start, unsigned long end, int node,
					    gfp_t gfp_mask, const void *caller)
{
	unsigned long requested_size = size;
	size = ALIGN(size, 1UL << shift);
	if (unlikely(!size))
		return nullptr;
	if (flags & VM_IOREMAP)
		align = 1UL << clamp(64 - __builtin_clzl(size - 1), PAGE_SHIFT, 30);

	auto *area = (struct vm_struct *)kzalloc(sizeof(struct vm_struct), gfp_mask & 0xbece0);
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

extern "C" struct vm_struct *find_vm_area(const void *addr)
{
	struct vmap_area *va = find_vmap_area((unsigned long)addr);
	return va ? va->vm : nullptr;
}

static inline unsigned long get_vm_area_size(const struct vm_struct *area)
{
	return (area->flags & VM_NO_GUARD_PAGE) ? area->size : area->size - PAGE_SIZE;
}

extern "C" struct vm_struct *remove_vm_area(const void *addr)
{
	struct vmap_area *va = __find_vmap_area((unsigned long)addr, true);
	if (!va || !va->vm)
		return nullptr;
	struct vm_struct *vm = va->vm;
	// The mapping goes now; the address range is flushed and reused lazily.
	arch_vunmap_range(va->va_start, va_size(va));
	va->vm = nullptr;
	free_vmap_area_noflush(va);
	return vm;
}

extern "C" void free_vm_area(struct vm_struct *area)
{
	struct vm_struct *ret = remove_vm_area(area->addr);
	MM_BUG_ON(ret != area);
	kfree(area);
}

// ---------------------------------------------------------------------------
// vmalloc, vmap, vfree

static void *__vmalloc_area_node(struct vm_struct *area, gfp_t gfp_mask, unsigned long prot,
				 int node)
{
	unsigned long size = get_vm_area_size(area);
	unsigned int nr_pages = size >> PAGE_SHIFT;
	unsigned long array_size = (unsigned long)nr_pages * sizeof(struct page *);
	gfp_t nested_gfp = (gfp_mask & 0xbece0) | __GFP_ZERO;

	area->pages = (struct page **)(array_size > PAGE_SIZE
					      ? __vmalloc_node_range_noprof(array_size, 1, VMALLOC_START,
								      VMALLOC_END, nested_gfp,
								      arch_vmalloc_prot(), 0, node,
								      area->caller)
					      : kmalloc_node(array_size, nested_gfp, node));
	if (!area->pages) {
		warn_alloc(gfp_mask, nullptr, "vmalloc error: size %lu, failed to allocated page array size %lu",
			   nr_pages * PAGE_SIZE, array_size);
		free_vm_area(area);
		return nullptr;
	}
	area->page_order = 0;
	area->nr_pages = 0;

	gfp_t page_gfp = gfp_mask | __GFP_NOWARN;
	for (unsigned int i = 0; i < nr_pages; i++) {
		struct page *page = alloc_pages_node(node, page_gfp & ~__GFP_COMP, 0);
		if (!page)
			break;
		area->pages[area->nr_pages++] = page;
	}
	atomic_long_add(area->nr_pages, &nr_vmalloc_pages);

	if (area->nr_pages != nr_pages) {
		warn_alloc(gfp_mask, nullptr, "vmalloc error: size %lu, failed to allocate pages",
			   nr_pages * PAGE_SIZE);
		goto fail;
	}
	if (arch_vmap_pages((unsigned long)area->addr, area->pages, nr_pages, prot) < 0) {
		warn_alloc(gfp_mask, nullptr, "vmalloc error: size %lu, failed to map pages",
			   nr_pages * PAGE_SIZE);
		goto fail;
	}
	return area->addr;

fail:
	vfree(area->addr);
	return nullptr;
}

extern "C" void *__vmalloc_node_range_noprof(unsigned long size, unsigned long align,
					     unsigned long start, unsigned long end,
					     gfp_t gfp_mask, unsigned long prot,
					     unsigned long vm_flags, int node, const void *caller)
{
	unsigned long real_size = size;
	if (!size || (size >> PAGE_SHIFT) > totalram_pages()) {
		warn_alloc(gfp_mask, nullptr, "vmalloc error: size %lu, exceeds total pages",
			   real_size);
		return nullptr;
	}
	struct vm_struct *area = __get_vm_area_node(real_size, align, PAGE_SHIFT,
						    VM_ALLOC_FLAGS(vm_flags), start, end, node,
						    gfp_mask, caller);
	if (!area) {
		warn_alloc(gfp_mask, nullptr,
			   "vmalloc error: size %lu, vm_struct allocation failed", real_size);
		return nullptr;
	}
	// Pages are zeroed on allocation when asked; the array and guard page are not mapped.
	void *ret = __vmalloc_area_node(area, gfp_mask, prot, node);
	if (!ret)
		return nullptr;
	area->flags &= ~VM_NOT_READY;
	return ret;
}

extern "C" void *__vmalloc_noprof(unsigned long size, gfp_t gfp_mask)
{
	return __vmalloc_node_range_noprof(size, 1, VMALLOC_START, VMALLOC_END, gfp_mask,
					   arch_vmalloc_prot(), 0, NUMA_NO_NODE,
					   __builtin_return_address(0));
}

extern "C" void *vmalloc_noprof(unsigned long size)
{
	return __vmalloc_noprof(size, GFP_KERNEL);
}

extern "C" void *vzalloc_noprof(unsigned long size)
{
	return __vmalloc_noprof(size, GFP_KERNEL | __GFP_ZERO);
}

extern "C" void *vmalloc_node_noprof(unsigned long size, int node)
{
	return __vmalloc_node_range_noprof(size, 1, VMALLOC_START, VMALLOC_END, GFP_KERNEL,
					   arch_vmalloc_prot(), 0, node,
					   __builtin_return_address(0));
}

extern "C" void *vmalloc_huge_noprof(unsigned long size, gfp_t gfp_mask)
{
	return __vmalloc_noprof(size, gfp_mask);
}

extern "C" void vfree(const void *addr)
{
	if (!addr)
		return;
	struct vm_struct *vm = remove_vm_area(addr);
	if (unlikely(!vm)) {
		pr_warn("WARNING: Trying to vfree() nonexistent vm area (%p)\n", addr);
		dump_stack();
		return;
	}
	if (vm->flags & VM_VMALLOC || vm->flags & VM_OWNS_PAGES) {
		for (unsigned int i = 0; i < vm->nr_pages; i++)
			__free_page(vm->pages[i]);
		if (vm->flags & VM_VMALLOC)
			atomic_long_sub(vm->nr_pages, &nr_vmalloc_pages);
		if (is_vmalloc_addr(vm->pages))
			vfree(vm->pages);
		else
			kfree(vm->pages);
	}
	kfree(vm);
}

extern "C" void vfree_atomic(const void *addr)
{
	vfree(addr);
}

extern "C" void *vmap(struct page **pages, unsigned int count, unsigned long flags,
		      unsigned long prot)
{
	if (count > totalram_pages())
		return nullptr;
	unsigned long size = (unsigned long)count << PAGE_SHIFT;
	struct vm_struct *area = __get_vm_area_caller(size, flags | VM_VMAP, VMALLOC_START,
						      VMALLOC_END, __builtin_return_address(0));
	if (!area)
		return nullptr;
	if (arch_vmap_pages((unsigned long)area->addr, pages, count, prot) < 0) {
		vunmap(area->addr);
		return nullptr;
	}
	if (flags & VM_OWNS_PAGES) {
		area->pages = pages;
		area->nr_pages = count;
	}
	return area->addr;
}

extern "C" void vunmap(const void *addr)
{
	if (!addr)
		return;
	struct vm_struct *vm = remove_vm_area(addr);
	if (unlikely(!vm)) {
		pr_warn("WARNING: Trying to vunmap() nonexistent vm area (%p)\n", addr);
		return;
	}
	kfree(vm);
}

extern "C" unsigned long vmalloc_nr_pages(void)
{
	return atomic_long_read(&nr_vmalloc_pages);
}
