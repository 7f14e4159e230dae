/* Virtually contiguous kernel memory: the vmalloc area and its mappings. */
#pragma once

#include <kavro/types.h>
#include <kavro/gfp_types.h>

struct page;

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
	struct list_head list;
	union {
		unsigned long subtree_max_size;
		struct vm_struct *vm;
	};
	unsigned long flags;
};

extern "C" {
void vmalloc_init(void);
struct vmap_area *alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart,
				  unsigned long vend, int node, gfp_t gfp_mask,
				  unsigned long va_flags, struct vm_struct *vm);
struct vmap_area *find_vmap_area(unsigned long addr);
void free_vmap_area_noflush(struct vmap_area *va);

void *__vmalloc_node_range_noprof(unsigned long size, unsigned long align, unsigned long start,
				  unsigned long end, gfp_t gfp_mask, unsigned long prot,
				  unsigned long vm_flags, int node, const void *caller);
void *__vmalloc_noprof(unsigned long size, gfp_t gfp_mask);
void *vmalloc_noprof(unsigned long size);
void *vzalloc_noprof(unsigned long size);
void *vmalloc_node_noprof(unsigned long size, int node);
void *vmalloc_huge_noprof(unsigned long size, gfp_t gfp_mask);
void vfree(const void *addr);
void vfree_atomic(const void *addr);
void *vmap(struct page **pages, unsigned int count, unsigned long flags, unsigned long prot);
void vunmap(const void *addr);
struct vm_struct *get_vm_area(unsigned long size, unsigned long flags);
struct vm_struct *__get_vm_area_caller(unsigned long size, unsigned long flags,
				       unsigned long start, unsigned long end, const void *caller);
void free_vm_area(struct vm_struct *area);
struct vm_struct *find_vm_area(const void *addr);
struct vm_struct *remove_vm_area(const void *addr);
struct page *vmalloc_to_page(const void *addr);
unsigned long vmalloc_to_pfn(const void *addr);
bool is_vmalloc_addr(const void *x);
bool is_vmalloc_or_module_addr(const void *x);
void vm_unmap_aliases(void);
unsigned long vmalloc_nr_pages(void);
}

#define vmalloc(size) vmalloc_noprof(size)
#define vzalloc(size) vzalloc_noprof(size)
#define __vmalloc(size, gfp) __vmalloc_noprof(size, gfp)
#define vmalloc_node(size, node) vmalloc_node_noprof(size, node)
#define vmalloc_huge(size, gfp) vmalloc_huge_noprof(size, gfp)
