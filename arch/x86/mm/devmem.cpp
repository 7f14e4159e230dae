// The architecture's side of /dev/mem: the reach of physical addresses and
// the kernel's view of one physical page for a copy.

#include <asm/devmem.h>
#include <asm/cpuinfo.h>
#include <asm/page.h>
#include <kavro/compiler.h>
#include <kavro/iomap.h>
#include <kavro/ioport.h>
#include <kavro/memblock.h>
#include <kavro/mm.h>

extern "C" {

// Device memory needs a mapping of its own; until the memory code maps
// device ranges, such pages cannot be reached and the access fails.
void __iomem *ioremap_cache(resource_size_t offset, unsigned long size) __weak;
void iounmap(volatile void __iomem *addr) __weak;

bool valid_phys_addr_range(phys_addr_t addr, size_t size)
{
	return addr + size <= ((phys_addr_t)max_pfn << PAGE_SHIFT) && addr + size >= addr;
}

bool valid_mmap_phys_addr_range(unsigned long pfn, size_t size)
{
	phys_addr_t end = ((phys_addr_t)pfn << PAGE_SHIFT) + size - 1;
	return (end >> boot_cpu_data.x86_phys_bits) == 0;
}

// RAM and the first megabyte are in the direct map for good.
static bool in_direct_map(unsigned long pfn)
{
	return pfn < 256 || page_is_ram(pfn);
}

void *xlate_dev_mem_ptr(phys_addr_t phys)
{
	unsigned long offset = phys & ~PAGE_MASK;
	if (in_direct_map(PHYS_PFN(phys)))
		return __va(phys);
	if (!ioremap_cache)
		return nullptr;
	void __iomem *vaddr = ioremap_cache(phys & PAGE_MASK, PAGE_SIZE);
	return vaddr ? (char *)vaddr + offset : nullptr;
}

void unxlate_dev_mem_ptr(phys_addr_t phys, void *addr)
{
	if (in_direct_map(PHYS_PFN(phys)))
		return;
	iounmap((void __iomem *)((unsigned long)addr & PAGE_MASK));
}

// Memory-type tracking does not exist yet, so any caching asked for is
// accepted; the protection then says how device memory is cached.
bool phys_mem_access_prot_allowed(struct file *file, unsigned long pfn, unsigned long size,
				  pgprot_t *vma_prot)
{
	return true;
}

// RAM keeps the protection asked for; anything else is device memory,
// which is mapped uncached.
pgprot_t phys_mem_access_prot(struct file *file, unsigned long pfn, unsigned long size,
			      pgprot_t vma_prot)
{
	if (page_is_ram(pfn))
		return vma_prot;
	return __pgprot(pgprot_val(vma_prot) | _PAGE_PCD | _PAGE_PWT);
}

} // extern "C"
