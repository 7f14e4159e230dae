// The hosted layer's per-CPU areas: the architecture's setup_per_cpu_areas.
// The kernel's own per-CPU allocator calls it on the first allocation (no
// boot step runs before a test) and gets a first chunk whose units are host
// memory, one unit per possible CPU (host threads stand for CPUs), so
// alloc_percpu and the this_cpu operations work in every test without
// further set-up.
#include <sys/mman.h>
#include <cstdlib>
#include <cstring>

#include <kavro/memblock.h>
#include <kavro/percpu.h>
#include <kavro/smp.h>

extern "C" {
unsigned long __per_cpu_offset[NR_CPUS];
extern unsigned long page_offset_base;
}

// A one-page static per-CPU section: host code defines no static per-CPU
// variables, but the allocator lays units out after one.
asm(".pushsection .data\n"
    ".balign 4096\n"
    ".globl __per_cpu_start\n"
    ".globl __per_cpu_load\n"
    "__per_cpu_start:\n"
    "__per_cpu_load:\n"
    ".zero 4096\n"
    ".globl __per_cpu_end\n"
    "__per_cpu_end:\n"
    ".popsection\n");

namespace {

// Large enough that ordinary tests never need a second chunk.
constexpr size_t kUnitSize = 256ul << 10;
constexpr size_t kStaticSize = 4096;
constexpr size_t kReservedSize = 8ul << 10;
constexpr size_t kBootMemory = 1ul << 20;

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

} // namespace

extern "C" void setup_per_cpu_areas(void)
{
	unsigned int nr = nr_cpu_ids;
	void *boot = map_or_die(kBootMemory);
	char *units = static_cast<char *>(map_or_die(kUnitSize * nr));
	MemblockLoan loan(boot, kBootMemory);

	struct pcpu_alloc_info *ai = pcpu_alloc_alloc_info(1, nr);
	if (!ai)
		abort();
	ai->static_size = kStaticSize;
	ai->reserved_size = kReservedSize;
	ai->dyn_size = kUnitSize - kStaticSize - kReservedSize;
	ai->unit_size = kUnitSize;
	ai->atom_size = 4096;
	ai->alloc_size = kUnitSize;
	ai->groups[0].nr_units = nr;
	ai->groups[0].base_offset = 0;
	for (unsigned int cpu = 0; cpu < nr; cpu++)
		ai->groups[0].cpu_map[cpu] = cpu;

	pcpu_setup_first_chunk(ai, units);
	for (unsigned int cpu = 0; cpu < nr; cpu++)
		__per_cpu_offset[cpu] = (unsigned long)units - (unsigned long)__per_cpu_start +
					pcpu_unit_offsets[cpu];
	__atomic_store_n(&pcpu_areas_ready, true, __ATOMIC_RELEASE);
}
