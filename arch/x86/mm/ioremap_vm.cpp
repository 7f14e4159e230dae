// Device registers and firmware ranges mapped into the vmalloc area with a
// chosen cache mode: ioremap and its variants, and iounmap. RAM in use is
// never mapped a second time this way (its direct-map alias would disagree
// about the cache mode).
#include <kavro/bug.h>
#include <kavro/cc_platform.h>
#include <kavro/dump_stack.h>
#include <kavro/io.h>
#include <kavro/ioport.h>
#include <kavro/kernel.h>
#include <kavro/mm.h>
#include <kavro/page-flags.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/vmalloc.h>
#include <asm/cpuinfo.h>
#include <asm/page.h>
#include <asm/page_cache_mode.h>
#include <asm/pgtable.h>

// Until a confidential-computing layer is built in, nothing is encrypted.
extern "C" bool cc_platform_has(enum cc_attr attr) __weak;

namespace {

// What the busy memory resources under a range say about it.
constexpr unsigned int IORES_MAP_SYSTEM_RAM = 1u << 0;
constexpr unsigned int IORES_MAP_ENCRYPTED = 1u << 1;

struct ioremap_desc {
	unsigned int flags;
};

// Some whole frame of the resource is valid RAM that the kernel owns.
bool res_has_ram_in_use(struct resource *res)
{
	unsigned long flags = res->flags & (IORESOURCE_MEM | IORESOURCE_SYSTEM_RAM);

	if (flags != (IORESOURCE_MEM | IORESOURCE_SYSTEM_RAM))
		return false;
	unsigned long start = PFN_UP(res->start), stop = PFN_DOWN(res->end + 1);
	for (unsigned long pfn = start; pfn < stop; pfn++)
		if (pfn_valid(pfn) && !PageReserved(pfn_to_page(pfn)))
			return true;
	return false;
}

// Firmware-provided data in an encrypted guest was written encrypted.
bool res_must_map_encrypted(struct resource *res)
{
	if (!cc_platform_has || !cc_platform_has(CC_ATTR_GUEST_MEM_ENCRYPT))
		return false;
	return res->desc != IORES_DESC_NONE && res->desc != IORES_DESC_RESERVED;
}

int collect_one(struct resource *res, void *arg)
{
	auto *desc = static_cast<struct ioremap_desc *>(arg);

	if (!(desc->flags & IORES_MAP_SYSTEM_RAM) && res_has_ram_in_use(res))
		desc->flags |= IORES_MAP_SYSTEM_RAM;
	if (!(desc->flags & IORES_MAP_ENCRYPTED) && res_must_map_encrypted(res))
		desc->flags |= IORES_MAP_ENCRYPTED;
	// Both known: no need to look further.
	return (desc->flags & (IORES_MAP_SYSTEM_RAM | IORES_MAP_ENCRYPTED)) ==
	       (IORES_MAP_SYSTEM_RAM | IORES_MAP_ENCRYPTED);
}

void ioremap_collect_desc(resource_size_t start, resource_size_t last, struct ioremap_desc *desc)
{
	desc->flags = 0;
	walk_mem_res(start, last, desc, collect_one);
}

// The cache bits a mapping gets: the three weak modes as themselves,
// write-back none, everything else (write-protect included) uncached.
unsigned long ioremap_cache_bits(enum page_cache_mode pcm)
{
	switch (pcm) {
	case _PAGE_CACHE_MODE_UC_MINUS:
	case _PAGE_CACHE_MODE_WC:
	case _PAGE_CACHE_MODE_WT:
		return cachemode2protval(pcm);
	case _PAGE_CACHE_MODE_WB:
		return 0;
	default:
		return cachemode2protval(_PAGE_CACHE_MODE_UC);
	}
}

void __iomem *__ioremap_caller(resource_size_t phys_addr, unsigned long size,
			       enum page_cache_mode pcm, const void *caller, bool encrypted)
{
	resource_size_t last = phys_addr + size - 1;

	if (!size || last < phys_addr)
		return nullptr;

	unsigned int bits = boot_cpu_data.x86_phys_bits;
	if (bits < 64 && (phys_addr >> bits)) {
		pr_warn("ioremap: invalid physical address %llx\n", (unsigned long long)phys_addr);
		WARN_ON_ONCE(1);
		return nullptr;
	}

	struct ioremap_desc desc;
	ioremap_collect_desc(phys_addr, last, &desc);
	if (desc.flags & IORES_MAP_SYSTEM_RAM) {
		WARN_ONCE(1, "ioremap on RAM at %pa - %pa\n", &phys_addr, &last);
		return nullptr;
	}

	unsigned long offset = phys_addr & ~PAGE_MASK;
	resource_size_t phys = phys_addr & PAGE_MASK & PTE_PFN_MASK;
	unsigned long map_size = PAGE_ALIGN(last + 1) - phys;

	unsigned long prot = (__PAGE_KERNEL_BITS | _PAGE_NX) & __default_kernel_pte_mask;
	if ((desc.flags & IORES_MAP_ENCRYPTED) || encrypted)
		prot |= sme_me_mask;
	prot |= ioremap_cache_bits(pcm);

	struct vm_struct *area = get_vm_area_caller(map_size, VM_IOREMAP, caller);
	if (!area)
		return nullptr;
	area->phys_addr = phys;
	unsigned long vaddr = (unsigned long)area->addr;
	if (ioremap_page_range(vaddr, vaddr + map_size, phys, prot)) {
		free_vm_area(area);
		return nullptr;
	}

	void __iomem *ret = (void __iomem *)(vaddr + offset);
	if (iomem_map_sanity_check(phys_addr, size))
		pr_warn("caller %pS mapping multiple BARs\n", caller);
	return ret;
}

} // namespace

extern "C" {

void __iomem *ioremap(resource_size_t phys_addr, unsigned long size)
{
	return __ioremap_caller(phys_addr, size, _PAGE_CACHE_MODE_UC_MINUS,
				__builtin_return_address(0), false);
}

void __iomem *ioremap_uc(resource_size_t phys_addr, unsigned long size)
{
	return __ioremap_caller(phys_addr, size, _PAGE_CACHE_MODE_UC, __builtin_return_address(0),
				false);
}

void __iomem *ioremap_wc(resource_size_t phys_addr, unsigned long size)
{
	return __ioremap_caller(phys_addr, size, _PAGE_CACHE_MODE_WC, __builtin_return_address(0),
				false);
}

void __iomem *ioremap_wt(resource_size_t phys_addr, unsigned long size)
{
	return __ioremap_caller(phys_addr, size, _PAGE_CACHE_MODE_WT, __builtin_return_address(0),
				false);
}

void __iomem *ioremap_cache(resource_size_t phys_addr, unsigned long size)
{
	return __ioremap_caller(phys_addr, size, _PAGE_CACHE_MODE_WB, __builtin_return_address(0),
				false);
}

void __iomem *ioremap_encrypted(resource_size_t phys_addr, unsigned long size)
{
	return __ioremap_caller(phys_addr, size, _PAGE_CACHE_MODE_WB, __builtin_return_address(0),
				true);
}

void __iomem *ioremap_prot(resource_size_t phys_addr, size_t size, unsigned long prot)
{
	return __ioremap_caller(phys_addr, size, pgprot2cachemode(__pgprot(prot)),
				__builtin_return_address(0), false);
}

void iounmap(volatile void __iomem *addr)
{
	if (WARN_ON_ONCE(!is_vmalloc_addr((const void *)addr)))
		return;

	unsigned long a = (unsigned long)addr & PAGE_MASK;
	struct vm_struct *p = find_vm_area((const void *)a);
	if (!p) {
		pr_err("iounmap: bad address %p\n", (const void *)addr);
		dump_stack();
		return;
	}
	struct vm_struct *o = remove_vm_area((const void *)a);
	BUG_ON(p != o || !o);
	kfree(p);
}

} // extern "C"
