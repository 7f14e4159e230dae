// Hosted layer: the vmalloc mappings that take frame numbers instead of
// pages, built from single-page maps of the simulated RAM file (a huge
// leaf is simply 512 small ones here), and the early per-CPU area's table
// set-up, which the host's mappings do not need.
#include <cerrno>

struct page;

extern "C" {
extern unsigned long vmemmap_base;
int arch_vmap_pages(unsigned long addr, struct page **pages, unsigned int nr, unsigned long prot);
unsigned long arch_vmalloc_to_pfn(unsigned long addr);

int arch_vmap_range(unsigned long addr, unsigned long end, unsigned long long phys,
		    unsigned long prot, unsigned int max_page_shift)
{
	for (; addr < end; addr += 4096, phys += 4096) {
		if (arch_vmalloc_to_pfn(addr) != -1UL)
			__builtin_trap();
		// Page descriptors are 64 bytes from vmemmap_base, one per frame.
		struct page *pg = reinterpret_cast<struct page *>(vmemmap_base + (phys >> 12) * 64);
		if (arch_vmap_pages(addr, &pg, 1, prot))
			return -ENOMEM;
	}
	return 0;
}

bool arch_vmap_pmd_supported(void)
{
	return true;
}

unsigned long arch_vmap_prot_nx(unsigned long prot)
{
	return prot;
}

__attribute__((weak)) void pcpu_populate_pte(unsigned long addr)
{
}
}
