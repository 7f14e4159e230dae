/* Virtually contiguous kernel memory: the vmalloc area and its mappings. */
#pragma once

#include <kavro/types.h>
#include <kavro/gfp_types.h>
#include <kavro/rbtree_types.h>

struct page;
struct notifier_block;

#define VM_IOREMAP 0x00000001
#define VM_VMALLOC 0x00000002
#define VM_VMAP 0x00000004
#define VM_USER 0x00000008
#define VM_DMA_COHERENT 0x00000010
#define VM_NOT_READY 0x00000020
#define VM_NO_GUARD_PAGE 0x00000040
#define VM_RESET_PERMS_ON_FREE 0x00000100
#define VM_OWNS_PAGES 0x00000200
#define VM_HUGE_OK 0x00000400
#define VM_SPARSE 0x00001000

#define VMAP_AREA_RAM 0x1
#define VMAP_AREA_BLOCK 0x2
#define VMAP_AREA_TYPE_MASK 0x3

struct vm_struct {
	struct vm_struct *next;
	void *addr;
	unsigned long size;
	unsigned long flags;
	struct page **pages;
	unsigned int page_order;
	unsigned int nr_pages;
	phys_addr_t phys_addr;
	const void *caller;
	unsigned long requested_size;
};

struct vmap_area {
	unsigned long va_start;
	unsigned long va_end;
	struct rb_node rb_node;
	struct list_head list;
	union {
		/* in the free tree: the largest size in this subtree */
		unsigned long subtree_max_size;
		/* busy: the owning area, or NULL */
		struct vm_struct *vm;
	};
	unsigned long flags;
};

/* Early-registered areas, before vmalloc_init turns them into busy areas. */
extern struct vm_struct *vmlist;

extern "C" {
extern bool vmap_allow_huge;
extern unsigned int ioremap_max_page_shift;

void vmalloc_init(void);
struct vmap_area *alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart,
				  unsigned long vend, int node, gfp_t gfp_mask,
				  unsigned long va_flags, struct vm_struct *vm);
struct vmap_area *find_vmap_area(unsigned long addr);
struct vmap_area *find_unlink_vmap_area(unsigned long addr);
void free_vmap_area_noflush(struct vmap_area *va);
int register_vmap_purge_notifier(struct notifier_block *nb);
int unregister_vmap_purge_notifier(struct notifier_block *nb);
void vm_area_add_early(struct vm_struct *vm);
void vm_area_register_early(struct vm_struct *vm, size_t align);
struct vm_struct **pcpu_get_vm_areas(const unsigned long *offsets, const size_t *sizes,
				     int nr_vms, size_t align);
void pcpu_free_vm_areas(struct vm_struct **vms, int nr_vms);
void vm_unmap_aliases(void);

void *__vmalloc_node_range_noprof(unsigned long size, unsigned long align, unsigned long start,
				  unsigned long end, gfp_t gfp_mask, unsigned long prot,
				  unsigned long vm_flags, int node, const void *caller);
void *__vmalloc_node_noprof(unsigned long size, unsigned long align, gfp_t gfp_mask, int node,
			    const void *caller);
void *__vmalloc_noprof(unsigned long size, gfp_t gfp_mask);
void *vmalloc_noprof(unsigned long size);
void *vzalloc_noprof(unsigned long size);
void *vmalloc_user_noprof(unsigned long size);
void *vmalloc_32_noprof(unsigned long size);
void *vmalloc_32_user_noprof(unsigned long size);
void *vmalloc_node_noprof(unsigned long size, int node);
void *vzalloc_node_noprof(unsigned long size, int node);
void *vmalloc_huge_noprof(unsigned long size, gfp_t gfp_mask);
void *vrealloc_noprof(const void *p, size_t size, gfp_t flags);
void vfree(const void *addr);
void vfree_atomic(const void *addr);
void *vmap(struct page **pages, unsigned int count, unsigned long flags, unsigned long prot);
void vunmap(const void *addr);
void *vmap_pfn(unsigned long *pfns, unsigned int count, unsigned long prot);
int ioremap_page_range(unsigned long addr, unsigned long end, phys_addr_t phys_addr,
		       unsigned long prot);
int vmap_page_range(unsigned long addr, unsigned long end, phys_addr_t phys_addr,
		    unsigned long prot);
int vmap_pages_range_noflush(unsigned long addr, unsigned long end, unsigned long prot,
			     struct page **pages, unsigned int page_shift);
void vunmap_range_noflush(unsigned long start, unsigned long end);
void vunmap_range(unsigned long start, unsigned long end);
int vm_area_map_pages(struct vm_struct *area, unsigned long start, unsigned long end,
		      struct page **pages);
void vm_area_unmap_pages(struct vm_struct *area, unsigned long start, unsigned long end);
struct vm_struct *__get_vm_area_node(unsigned long size, unsigned long align,
				     unsigned long shift, unsigned long flags,
				     unsigned long start, unsigned long end, int node,
				     gfp_t gfp_mask, const void *caller);
struct vm_struct *get_vm_area(unsigned long size, unsigned long flags);
struct vm_struct *get_vm_area_caller(unsigned long size, unsigned long flags,
				     const void *caller);
struct vm_struct *__get_vm_area_caller(unsigned long size, unsigned long flags,
				       unsigned long start, unsigned long end, const void *caller);
void free_vm_area(struct vm_struct *area);
struct vm_struct *find_vm_area(const void *addr);
struct vm_struct *remove_vm_area(const void *addr);
struct page *vmalloc_to_page(const void *addr);
unsigned long vmalloc_to_pfn(const void *addr);
bool is_vmalloc_addr(const void *x);
bool is_vmalloc_or_module_addr(const void *x);
unsigned long vmalloc_nr_pages(void);
}

/* The usable size of an area: without its trailing guard page. */
static inline unsigned long get_vm_area_size(const struct vm_struct *area)
{
	return (area->flags & VM_NO_GUARD_PAGE) ? area->size : area->size - 4096;
}

#define vmalloc(size) vmalloc_noprof(size)
#define vzalloc(size) vzalloc_noprof(size)
#define vmalloc_user(size) vmalloc_user_noprof(size)
#define vmalloc_32(size) vmalloc_32_noprof(size)
#define vmalloc_32_user(size) vmalloc_32_user_noprof(size)
#define __vmalloc(size, gfp) __vmalloc_noprof(size, gfp)
#define __vmalloc_node(size, align, gfp, node, caller)                         \
	__vmalloc_node_noprof(size, align, gfp, node, caller)
#define __vmalloc_node_range(...) __vmalloc_node_range_noprof(__VA_ARGS__)
#define vmalloc_node(size, node) vmalloc_node_noprof(size, node)
#define vzalloc_node(size, node) vzalloc_node_noprof(size, node)
#define vmalloc_huge(size, gfp) vmalloc_huge_noprof(size, gfp)
#define vrealloc(p, size, flags) vrealloc_noprof(p, size, flags)
