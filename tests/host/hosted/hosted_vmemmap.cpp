// The memory map on the host. The kernel's population code builds its page
// tables (rooted at init_top_pgt, tables in simulated RAM) exactly as in
// the kernel; this layer stands for the MMU: after each population it maps
// the simulated-RAM memory file at the host addresses those tables map, so
// descriptors at vmemmap_base + 64 x pfn are ordinary host memory.
#include <sys/mman.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" {
extern uint64_t init_top_pgt[512];
// When set, the memory map is built from 4 KiB pages only, as on a
// processor without 2 MiB pages.
bool hosted_vmemmap_no_pse;

extern unsigned long page_offset_base;
extern unsigned long vmemmap_base;
extern int hosted_ram_fd;

struct vmem_altmap;
int vmemmap_populate_basepages(unsigned long start, unsigned long end, int node,
			       struct vmem_altmap *altmap);
int vmemmap_populate_hugepages(unsigned long start, unsigned long end, int node,
			       struct vmem_altmap *altmap);
struct page;
void __free_pages(struct page *page, unsigned int order);
void free_reserved_page(struct page *page);
}

namespace {

constexpr uint64_t kPresent = 0x1, kPse = 0x80, kPfnMask = 0x000ffffffffff000ULL;
constexpr unsigned long kPmdSize = 1UL << 21, kPage = 4096;
// Room for the descriptors of 1 TiB of simulated physical memory.
constexpr unsigned long kVmemmapSize = (1UL << 40) / kPage * 64;

unsigned long vmemmap_area;

uint64_t *table_of(uint64_t entry)
{
	return reinterpret_cast<uint64_t *>((entry & kPfnMask) + page_offset_base);
}

// The leaf entry that maps addr, with the size it maps; null when unmapped.
uint64_t *leaf_of(unsigned long addr, unsigned long *size)
{
	uint64_t *pgd = &init_top_pgt[(addr >> 39) & 511];
	if (!(*pgd & kPresent))
		return nullptr;
	uint64_t *pud = table_of(*pgd) + ((addr >> 30) & 511);
	if (!(*pud & kPresent))
		return nullptr;
	uint64_t *pmd = table_of(*pud) + ((addr >> 21) & 511);
	if (!(*pmd & (kPresent | kPse)))
		return nullptr;
	if (*pmd & kPse) {
		*size = kPmdSize;
		return pmd;
	}
	uint64_t *pte = table_of(*pmd) + ((addr >> 12) & 511);
	if (!(*pte & kPresent))
		return nullptr;
	*size = kPage;
	return pte;
}

void host_map(unsigned long addr, unsigned long size, uint64_t phys)
{
	if (mmap(reinterpret_cast<void *>(addr), size, PROT_READ | PROT_WRITE,
		 MAP_SHARED | MAP_FIXED, hosted_ram_fd, static_cast<off_t>(phys)) == MAP_FAILED)
		abort();
}

void host_unmap(unsigned long addr, unsigned long size)
{
	if (mmap(reinterpret_cast<void *>(addr), size, PROT_NONE,
		 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0) == MAP_FAILED)
		abort();
}

void mirror(unsigned long start, unsigned long end)
{
	for (unsigned long addr = start & ~(kPage - 1); addr < end;) {
		unsigned long size = kPage;
		uint64_t *e = leaf_of(addr, &size);
		unsigned long base = addr & ~(size - 1);
		if (e)
			host_map(base, size, *e & kPfnMask);
		addr = base + size;
	}
}

void free_backing(uint64_t phys, unsigned int order)
{
	auto *page = reinterpret_cast<struct page *>(vmemmap_base + (phys >> 12) * 64);
	// Boot memory carries the reserved flag (bit 13 of the flags word).
	if (*reinterpret_cast<unsigned long *>(page) & (1UL << 13)) {
		for (unsigned long i = 0; i < (1UL << order); i++)
			free_reserved_page(reinterpret_cast<struct page *>(
				reinterpret_cast<char *>(page) + i * 64));
	} else {
		__free_pages(page, order);
	}
}

} // namespace

extern "C" void hosted_vmemmap_reset(void)
{
	if (!vmemmap_area) {
		const unsigned long align = 1UL << 30;
		void *p = mmap(nullptr, kVmemmapSize + align, PROT_NONE,
			       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
		if (p == MAP_FAILED)
			abort();
		vmemmap_area = (reinterpret_cast<unsigned long>(p) + align - 1) & ~(align - 1);
	}
	host_unmap(vmemmap_area, kVmemmapSize);
	memset(init_top_pgt, 0, sizeof(init_top_pgt));
	vmemmap_base = vmemmap_area;
	hosted_vmemmap_no_pse = false;
}

extern "C" int vmemmap_populate(unsigned long start, unsigned long end, int node,
				struct vmem_altmap *altmap)
{
	int err;
	if (end - start < kPmdSize || hosted_vmemmap_no_pse)
		err = vmemmap_populate_basepages(start, end, node, nullptr);
	else
		err = vmemmap_populate_hugepages(start, end, node, altmap);
	if (!err)
		mirror(start, end);
	return err;
}

extern "C" void vmemmap_set_pmd(void *pmd, void *p, int node, unsigned long addr,
				unsigned long next)
{
	*static_cast<uint64_t *>(pmd) = (reinterpret_cast<unsigned long>(p) - page_offset_base) |
					0x1e3;
}

extern "C" int vmemmap_check_pmd(void *pmd, int node, unsigned long addr, unsigned long next)
{
	return (*static_cast<uint64_t *>(pmd) & kPse) ? 1 : 0;
}

extern "C" void vmemmap_populate_print_last(void)
{
}

// Unmaps what [start, end) maps: whole 4 KiB pages and 2 MiB blocks the
// range covers entirely; a 2 MiB block still shared with a neighbour stays.
extern "C" void vmemmap_free(unsigned long start, unsigned long end, struct vmem_altmap *altmap)
{
	for (unsigned long addr = start & ~(kPage - 1); addr < end;) {
		unsigned long size = kPage;
		uint64_t *e = leaf_of(addr, &size);
		unsigned long base = addr & ~(size - 1);
		if (e && base >= start && base + size <= end) {
			if (!altmap)
				free_backing(*e & kPfnMask, size == kPmdSize ? 9 : 0);
			*e = 0;
			host_unmap(base, size);
		}
		addr = base + size;
	}
}
