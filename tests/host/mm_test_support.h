// Shared by the memory-management host tests: a simulated physical memory
// (the direct map points into an mmap'ed host buffer) and log stand-ins
// for use until the kernel log is built for the host.
#pragma once

#include <sys/mman.h>
#include <unistd.h>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "hosted_api.h"

// Everything here uses the C library directly, so the renaming header
// comes last.
extern "C" {
extern unsigned long page_offset_base;
extern unsigned long vmemmap_base;
extern unsigned long vmalloc_base;
extern int hosted_ram_fd;
// Empties the kernel page tables and the host range standing for the
// memory map at vmemmap_base (see hosted/hosted_vmemmap.cpp).
void hosted_vmemmap_reset(void);
extern bool hosted_vmemmap_no_pse;

__attribute__((weak)) int _printk(const char *fmt, ...)
{
	char buf[1024];
	va_list ap;
	va_start(ap, fmt);
	int n = ::vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	const char *text = buf;
	// Drop the level marker: tests compare message text.
	if (text[0] == '\001' && text[1])
		text += 2;
	hosted_log_append(text, std::char_traits<char>::length(text));
	return n;
}

__attribute__((weak)) int vprintk(const char *fmt, va_list ap)
{
	char buf[1024];
	int n = ::vsnprintf(buf, sizeof(buf), fmt, ap);
	hosted_log_append(buf, std::char_traits<char>::length(buf));
	return n;
}

// Host threads stand for CPUs; each gets its own number on first use.
__attribute__((weak)) int smp_processor_id(void)
{
	static std::atomic<int> next{0};
	thread_local int id = next.fetch_add(1) % 64;
	return id;
}

__attribute__((weak)) void dump_stack(void)
{
	hosted_log_append("<stack dump>\n", 13);
}
}

// Reserves `bytes` of host address space standing for physical [0, bytes);
// pages are only backed when touched.
class SimulatedPhysicalMemory {
public:
	explicit SimulatedPhysicalMemory(unsigned long bytes) : bytes_(bytes)
	{
		// A memory file, so that vmalloc can map its pages a second time.
		fd_ = ::memfd_create("simulated-ram", 0);
		if (fd_ < 0 || ::ftruncate(fd_, bytes) != 0)
			std::abort();
		// Aligned like the kernel's direct map, so block alignment shows in addresses.
		const unsigned long align = 1ul << 30;
		void *window = ::mmap(nullptr, bytes + align, PROT_NONE,
				      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
		if (window == MAP_FAILED)
			std::abort();
		unsigned long aligned = (reinterpret_cast<unsigned long>(window) + align - 1) & ~(align - 1);
		base_ = ::mmap(reinterpret_cast<void *>(aligned), bytes, PROT_READ | PROT_WRITE,
			       MAP_SHARED | MAP_FIXED | MAP_NORESERVE, fd_, 0);
		if (base_ == MAP_FAILED)
			std::abort();
		page_offset_base = reinterpret_cast<unsigned long>(base_);
		hosted_ram_fd = fd_;
		// The memory map is mapped afresh from this memory by sparse_init().
		hosted_vmemmap_reset();
	}
	~SimulatedPhysicalMemory()
	{
		::munmap(base_, bytes_);
		::close(fd_);
	}
	SimulatedPhysicalMemory(const SimulatedPhysicalMemory &) = delete;
	SimulatedPhysicalMemory &operator=(const SimulatedPhysicalMemory &) = delete;

private:
	void *base_;
	unsigned long bytes_;
	int fd_;
};

// Reserves host address space for the vmalloc area (see <asm/vmap.h>).
inline void reserve_simulated_vmalloc_area()
{
	void *p = ::mmap(nullptr, 64ul << 30, PROT_NONE,
			 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	if (p == MAP_FAILED)
		std::abort();
	vmalloc_base = reinterpret_cast<unsigned long>(p);
}

#include "kavro_host.h"

#include <kavro/memblock.h>
#include <kavro/mm.h>

extern "C" int deferred_init_memmap(void *pgdat);

// Back to an empty memblock on its static arrays, as start-up finds it.
inline void reset_memblock()
{
	static struct memblock pristine;
	static bool saved;
	if (!saved) {
		pristine = memblock;
		saved = true;
	}
	__builtin_memset(pristine.memory.regions, 0,
			 sizeof(memblock_region) * INIT_MEMBLOCK_MEMORY_REGIONS);
	__builtin_memset(pristine.reserved.regions, 0,
			 sizeof(memblock_region) * INIT_MEMBLOCK_RESERVED_REGIONS);
	memblock = pristine;
	memblock.memory.regions[0].nid = MAX_NUMNODES;
	memblock.reserved.regions[0].nid = MAX_NUMNODES;
}

// Brings up the page allocator on simulated RAM [1 MiB, bytes): memblock,
// the memory map, zones (DMA below 16 MiB, DMA32 below 4 GiB, Normal
// above), zonelists, the boot hand-over and the watermarks.
inline void boot_simulated_page_allocator(unsigned long bytes)
{
	memblock_add(1ul << 20, bytes - (1ul << 20));
	memblock_reserve(16ul << 20, 4ul << 20);
	memblock_set_node(0, ~0ull, &memblock.memory, 0);
	max_pfn = max_low_pfn = PFN_DOWN(memblock_end_of_DRAM());
	sparse_init();
	unsigned long max_zone_pfns[MAX_NR_ZONES] = {(16ul << 20) >> PAGE_SHIFT,
						     (4ul << 30) >> PAGE_SHIFT, max_pfn, 0, 0};
	free_area_init(max_zone_pfns);
	build_all_zonelists(nullptr);
	memblock_free_all();
	// Late boot's part: the memory map of the highest zone that waited.
	deferred_init_memmap(NODE_DATA(0));
	init_per_zone_wmark_min();
}
