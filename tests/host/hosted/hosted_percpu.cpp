// The hosted layer's per-CPU areas. Host threads stand for CPUs, one unit
// of host memory per possible CPU. The static per-CPU section (every
// DEFINE_PER_CPU the test links, bracketed by the linker) is copied into
// each unit before main, so static per-CPU variables work in every test
// from the start; the architecture's setup_per_cpu_areas, called by the
// kernel's own per-CPU allocator on the first allocation (no boot step runs
// before a test), then lays the allocator's first chunk over the same units,
// so alloc_percpu and the this_cpu operations need no further set-up.
// This file is linked into every host test, so the section always exists.
#include <sys/mman.h>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <kavro/memblock.h>
#include <kavro/percpu.h>
#include <kavro/smp.h>

extern "C" {
unsigned long __per_cpu_offset[NR_CPUS];
extern unsigned long page_offset_base;
// Bracket the static per-CPU section (the link defines them as aliases of
// the linker's own __start_/__stop_ symbols for it).
extern char __start_kavro_percpu[], __stop_kavro_percpu[];
}

// Keeps the section present in every test and its start page-aligned, as
// the per-CPU allocator requires of the static area.
DEFINE_PER_CPU_PAGE_ALIGNED(char[64], hosted_percpu_anchor);

namespace {

// Large enough that ordinary tests never need a second chunk.
constexpr size_t kDynamicSize = 256ul << 10;
constexpr size_t kReservedSize = 8ul << 10;
constexpr size_t kBootMemory = 1ul << 20;

size_t static_size;
size_t unit_size;
char *units;

void *map_or_die(size_t size)
{
	void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
		       -1, 0);
	if (p == MAP_FAILED)
		abort();
	return p;
}

// The allocator keeps its layout in boot memory. memblock is emptied, lent
// a host buffer as its only memory for the duration and then put back
// exactly as it was, so no test's own memblock state is disturbed.
// Tests that bring slab up must allocate per-CPU memory first: memblock
// hands out slab memory once slab is available.
struct MemblockLoan {
	struct memblock saved;
	struct memblock_region memory[INIT_MEMBLOCK_MEMORY_REGIONS];
	struct memblock_region reserved[INIT_MEMBLOCK_RESERVED_REGIONS];

	MemblockLoan(void *buf, size_t size)
	{
		saved = memblock;
		memcpy(memory, memblock.memory.regions, sizeof(memory));
		memcpy(reserved, memblock.reserved.regions, sizeof(reserved));
		memblock.bottom_up = false;
		memblock.current_limit = MEMBLOCK_ALLOC_ANYWHERE;
		memblock.memory.cnt = memblock.reserved.cnt = 0;
		memblock.memory.total_size = memblock.reserved.total_size = 0;
		// The direct map is the identity until a test simulates RAM.
		memblock_add((phys_addr_t)(unsigned long)buf - page_offset_base, size);
	}
	~MemblockLoan()
	{
		memcpy(memblock.memory.regions, memory, sizeof(memory));
		memcpy(memblock.reserved.regions, reserved, sizeof(reserved));
		memblock = saved;
	}
};

// Byte copy outside the sanitiser: the section holds many variables and
// the gaps between them.
__attribute__((no_sanitize("address"))) void copy_static_section(char *to)
{
	for (char *from = __start_kavro_percpu; from < __stop_kavro_percpu; from++, to++)
		*to = *from;
}

// Before any test code: every CPU's copy of the static section, at the same
// distance from its unit's start as the variable from the section's start.
__attribute__((constructor(101))) void set_up_static_copies()
{
	size_t section = __stop_kavro_percpu - __start_kavro_percpu;
	static_size = (section + 4095) & ~4095ul;
	unit_size = static_size + kReservedSize + kDynamicSize;
	units = static_cast<char *>(map_or_die(unit_size * NR_CPUS));
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		copy_static_section(units + cpu * unit_size);
		__per_cpu_offset[cpu] =
			(unsigned long)(units + cpu * unit_size) - (unsigned long)__start_kavro_percpu;
	}
}

std::mutex cmpxchg128_lock;

} // namespace

// Compared and replaced under one lock: the host gives no portable 16-byte
// compare-and-exchange without library help.
extern "C" bool __hosted_cpu_cmpxchg128(unsigned __int128 *p, unsigned __int128 *old,
					unsigned __int128 nval)
{
	std::lock_guard<std::mutex> g(cmpxchg128_lock);
	if (*p == *old) {
		*p = nval;
		return true;
	}
	*old = *p;
	return false;
}

extern "C" void setup_per_cpu_areas(void)
{
	unsigned int nr = nr_cpu_ids;
	void *boot = map_or_die(kBootMemory);
	MemblockLoan loan(boot, kBootMemory);

	struct pcpu_alloc_info *ai = pcpu_alloc_alloc_info(1, nr);
	if (!ai)
		abort();
	ai->static_size = static_size;
	ai->reserved_size = kReservedSize;
	ai->dyn_size = kDynamicSize;
	ai->unit_size = unit_size;
	ai->atom_size = 4096;
	ai->alloc_size = unit_size;
	ai->groups[0].nr_units = nr;
	ai->groups[0].base_offset = 0;
	for (unsigned int cpu = 0; cpu < nr; cpu++)
		ai->groups[0].cpu_map[cpu] = cpu;

	pcpu_setup_first_chunk(ai, units);
	// The units are where the static copies already are: offsets stay.
	for (unsigned int cpu = 0; cpu < nr; cpu++)
		if (__per_cpu_offset[cpu] != (unsigned long)units - (unsigned long)__per_cpu_start +
						     pcpu_unit_offsets[cpu])
			abort();
	__atomic_store_n(&pcpu_areas_ready, true, __ATOMIC_RELEASE);
}
