// The direct map: which physical ranges are mapped, with which page sizes,
// and where the page-table pages come from while boot memory is in use.
#include <kavro/kernel.h>
#include <kavro/init.h>
#include <kavro/ioport.h>
#include <kavro/pfn.h>
#include <kavro/memblock.h>
#include <kavro/mm.h>
#include <kavro/string.h>
#include <asm/processor-flags.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <asm/cpuinfo.h>
#include <asm/setup.h>
#include <asm/special_insns.h>
#include <asm/vmap.h>
#include <asm/x86_init.h>
#include <kavro/execmem.h>

#include "mm_internal.h"

extern "C" {
unsigned int page_size_mask;
int direct_gbpages = 1;
unsigned long min_pfn_mapped;
unsigned long max_pfn_mapped;
unsigned long max_low_pfn_mapped;
int after_bootmem;
// Control-register-4 bits every CPU sets, and the start-up trampoline's copy.
unsigned long mmu_cr4_features;
u32 *trampoline_cr4_features;
// The top-level entry the real-mode trampoline uses for its low mapping.
pgd_t trampoline_pgd_entry;
}

static unsigned long pgt_buf_end;
static unsigned long pgt_buf_top;
static bool can_use_brk_pgt = true;

struct pfn_range {
	u64 start, end;
};
#define E820_MAX_ENTRIES_MAPPED 3200
static struct pfn_range pfn_mapped[E820_MAX_ENTRIES_MAPPED];
static int nr_pfn_mapped;

struct map_range {
	unsigned long start;
	unsigned long end;
	unsigned int page_size_mask;
};
#define NR_RANGE_MR 5

static void cpuid(u32 leaf, u32 *a, u32 *b, u32 *c, u32 *d)
{
	*a = leaf;
	*c = 0;
	native_cpuid(a, b, c, d);
}

extern "C" void *alloc_low_pages(unsigned int num)
{
	unsigned long pfn;

	if (after_bootmem) {
		unsigned int order = get_order((unsigned long)num << PAGE_SHIFT);
		return (void *)get_free_pages_noprof(GFP_ATOMIC | __GFP_ZERO, order);
	}

	if (pgt_buf_end + num > pgt_buf_top || !can_use_brk_pgt) {
		phys_addr_t ret = 0;
		// Only memory that is mapped already can be written at once.
		if (min_pfn_mapped < max_pfn_mapped)
			ret = memblock_phys_alloc_range(PAGE_SIZE * num, PAGE_SIZE,
							min_pfn_mapped << PAGE_SHIFT,
							max_pfn_mapped << PAGE_SHIFT);
		if (!ret && can_use_brk_pgt)
			ret = __pa_symbol(extend_brk(PAGE_SIZE * num, PAGE_SIZE));
		if (!ret)
			panic("alloc_low_pages: can not alloc memory");
		pfn = ret >> PAGE_SHIFT;
	} else {
		pfn = pgt_buf_end;
		pgt_buf_end += num;
	}

	for (unsigned int i = 0; i < num; i++)
		memset(__va((phys_addr_t)(pfn + i) << PAGE_SHIFT), 0, PAGE_SIZE);
	return __va((phys_addr_t)pfn << PAGE_SHIFT);
}

// Four tables for each of four levels: enough for the first steps of the
// direct map, before any of it can hold its own page tables.
#define INIT_PGT_BUF_SIZE (16 * PAGE_SIZE)

extern "C" void __init early_alloc_pgt_buf(void)
{
	phys_addr_t base = __pa_symbol(extend_brk(INIT_PGT_BUF_SIZE, PAGE_SIZE));

	pgt_buf_end = base >> PAGE_SHIFT;
	pgt_buf_top = pgt_buf_end + (INIT_PGT_BUF_SIZE >> PAGE_SHIFT);
}

// Sets bits in this CPU's control register 4 and in the set every CPU uses.
static void cr4_set_bits_and_update_boot(unsigned long mask)
{
	mmu_cr4_features |= mask;
	if (trampoline_cr4_features)
		*trampoline_cr4_features = (u32)mmu_cr4_features;
	cr4_set_bits(mask);
}

static void __init probe_page_size_mask(void)
{
	u32 a, b, c, d;
	cpuid(1, &a, &b, &c, &d);
	bool has_pse = d & (1u << 3);
	bool has_pge = d & (1u << 13);
	bool has_gbpages = false;
	cpuid(0x80000000, &a, &b, &c, &d);
	if (a >= 0x80000001) {
		cpuid(0x80000001, &a, &b, &c, &d);
		has_gbpages = d & (1u << 26);
	}

	if (has_pse)
		page_size_mask |= PG_LEVEL_2M_MASK;
	else
		direct_gbpages = 0;

	if (has_pse)
		cr4_set_bits_and_update_boot(X86_CR4_PSE);

	__supported_pte_mask &= ~_PAGE_GLOBAL;
	if (has_pge) {
		cr4_set_bits_and_update_boot(X86_CR4_PGE);
		__supported_pte_mask |= _PAGE_GLOBAL;
	}

	// Page-table isolation is not built: kernel mappings may all be global.
	__default_kernel_pte_mask = __supported_pte_mask;

	if (direct_gbpages && has_gbpages) {
		pr_info("Using GB pages for direct mapping\n");
		page_size_mask |= PG_LEVEL_1G_MASK;
	} else {
		direct_gbpages = 0;
	}
}

// Intel models whose INVLPG can miss global entries with PCIDs on, and the
// microcode revision from which that is fixed.
struct invlpg_miss_id {
	u8 model;
	u32 revision;
};
static const struct invlpg_miss_id invlpg_miss_ids[] = {
	{0x97, 0x2e}, {0x9a, 0x42c}, {0xbe, 0x11}, {0xb7, 0x118}, {0xba, 0x4117}, {0xbf, 0x2e},
};

#define MSR_IA32_UCODE_REV 0x0000008b

static bool __init boot_cpu_misses_global_flushes(void)
{
	u32 a, b, c, d;

	cpuid(0, &a, &b, &c, &d);
	// "GenuineIntel" in EBX, EDX, ECX.
	if (b != 0x756e6547 || d != 0x49656e69 || c != 0x6c65746e)
		return false;

	cpuid(1, &a, &b, &c, &d);
	unsigned int family = (a >> 8) & 0xf;
	unsigned int model = (a >> 4) & 0xf;
	if (family == 0xf)
		family += (a >> 20) & 0xff;
	if (family >= 6)
		model += ((a >> 16) & 0xf) << 4;
	if (family != 6)
		return false;

	for (const auto &id : invlpg_miss_ids) {
		if (id.model != model)
			continue;
		// The revision reads back after a zero write and a CPUID.
		native_write_msr(MSR_IA32_UCODE_REV, 0);
		cpuid(1, &a, &b, &c, &d);
		u32 revision = native_read_msr(MSR_IA32_UCODE_REV) >> 32;
		return revision < id.revision;
	}
	return false;
}

static void __init setup_pcid(void)
{
	u32 a, b, c, d;

	cpuid(1, &a, &b, &c, &d);
	if (!(c & (1u << 17)))
		return;

	if (boot_cpu_misses_global_flushes()) {
		pr_info("Incomplete global flushes, disabling PCID");
		return;
	}

	// Without global pages every address-space switch would flush the
	// kernel too, and the flush code assumes them: PCID stays off.
	if (__supported_pte_mask & _PAGE_GLOBAL)
		cr4_set_bits(X86_CR4_PCIDE);
}

static int save_mr(struct map_range *mr, int nr_range, unsigned long start_pfn,
		   unsigned long end_pfn, unsigned long page_size_mask_)
{
	if (start_pfn < end_pfn) {
		if (nr_range >= NR_RANGE_MR)
			panic("run out of range for init_memory_mapping\n");
		mr[nr_range].start = start_pfn << PAGE_SHIFT;
		mr[nr_range].end = end_pfn << PAGE_SHIFT;
		mr[nr_range].page_size_mask = page_size_mask_;
		nr_range++;
	}
	return nr_range;
}

// A partial head or tail still gets a large page when the whole large page is RAM.
static void adjust_range_page_size_mask(struct map_range *mr, int nr_range)
{
	for (int i = 0; i < nr_range; i++) {
		if ((page_size_mask & PG_LEVEL_2M_MASK) && !(mr[i].page_size_mask & PG_LEVEL_2M_MASK)) {
			unsigned long start = round_down(mr[i].start, PMD_SIZE);
			unsigned long end = round_up(mr[i].end, PMD_SIZE);
			if (memblock_is_region_memory(start, end - start))
				mr[i].page_size_mask |= PG_LEVEL_2M_MASK;
		}
		if ((page_size_mask & PG_LEVEL_1G_MASK) && !(mr[i].page_size_mask & PG_LEVEL_1G_MASK)) {
			unsigned long start = round_down(mr[i].start, PUD_SIZE);
			unsigned long end = round_up(mr[i].end, PUD_SIZE);
			if (memblock_is_region_memory(start, end - start))
				mr[i].page_size_mask |= PG_LEVEL_1G_MASK;
		}
	}
}

static int split_mem_range(struct map_range *mr, int nr_range, unsigned long start,
			   unsigned long end)
{
	unsigned long start_pfn, end_pfn, limit_pfn;
	unsigned long pfn;

	limit_pfn = PFN_DOWN(end);
	pfn = start_pfn = PFN_DOWN(start);
	end_pfn = round_up(pfn, PFN_DOWN(PMD_SIZE));
	if (end_pfn > limit_pfn)
		end_pfn = limit_pfn;
	if (start_pfn < end_pfn) {
		nr_range = save_mr(mr, nr_range, start_pfn, end_pfn, 0);
		pfn = end_pfn;
	}

	start_pfn = round_up(pfn, PFN_DOWN(PMD_SIZE));
	end_pfn = round_up(pfn, PFN_DOWN(PUD_SIZE));
	if (end_pfn > round_down(limit_pfn, PFN_DOWN(PMD_SIZE)))
		end_pfn = round_down(limit_pfn, PFN_DOWN(PMD_SIZE));
	if (start_pfn < end_pfn) {
		nr_range = save_mr(mr, nr_range, start_pfn, end_pfn,
				   page_size_mask & PG_LEVEL_2M_MASK);
		pfn = end_pfn;
	}

	start_pfn = round_up(pfn, PFN_DOWN(PUD_SIZE));
	end_pfn = round_down(limit_pfn, PFN_DOWN(PUD_SIZE));
	if (start_pfn < end_pfn) {
		nr_range = save_mr(mr, nr_range, start_pfn, end_pfn,
				   page_size_mask & (PG_LEVEL_2M_MASK | PG_LEVEL_1G_MASK));
		pfn = end_pfn;
	}

	start_pfn = round_up(pfn, PFN_DOWN(PMD_SIZE));
	end_pfn = round_down(limit_pfn, PFN_DOWN(PMD_SIZE));
	if (start_pfn < end_pfn) {
		nr_range = save_mr(mr, nr_range, start_pfn, end_pfn,
				   page_size_mask & PG_LEVEL_2M_MASK);
		pfn = end_pfn;
	}

	start_pfn = pfn;
	end_pfn = limit_pfn;
	nr_range = save_mr(mr, nr_range, start_pfn, end_pfn, 0);

	if (!after_bootmem)
		adjust_range_page_size_mask(mr, nr_range);

	for (int i = 0; nr_range > 1 && i < nr_range - 1; i++) {
		if (mr[i].end != mr[i + 1].start || mr[i].page_size_mask != mr[i + 1].page_size_mask)
			continue;
		unsigned long old_start = mr[i].start;
		memmove(&mr[i], &mr[i + 1], (nr_range - 1 - i) * sizeof(struct map_range));
		mr[i--].start = old_start;
		nr_range--;
	}

	for (int i = 0; i < nr_range; i++)
		pr_debug(" [mem %#010lx-%#010lx] page %s\n", mr[i].start, mr[i].end - 1,
			 (mr[i].page_size_mask & PG_LEVEL_1G_MASK)   ? "1G"
			 : (mr[i].page_size_mask & PG_LEVEL_2M_MASK) ? "2M"
								     : "4k");
	return nr_range;
}

static void add_pfn_range_mapped(unsigned long start_pfn, unsigned long end_pfn)
{
	// Merge into the sorted table, joining touching and overlapping records.
	int i;
	for (i = 0; i < nr_pfn_mapped; i++) {
		if (end_pfn < pfn_mapped[i].start)
			break;
		if (start_pfn <= pfn_mapped[i].end) {
			pfn_mapped[i].start = kmin<u64>(pfn_mapped[i].start, start_pfn);
			pfn_mapped[i].end = kmax<u64>(pfn_mapped[i].end, end_pfn);
			while (i + 1 < nr_pfn_mapped && pfn_mapped[i + 1].start <= pfn_mapped[i].end) {
				pfn_mapped[i].end = kmax(pfn_mapped[i].end, pfn_mapped[i + 1].end);
				memmove(&pfn_mapped[i + 1], &pfn_mapped[i + 2],
					(nr_pfn_mapped - i - 2) * sizeof(pfn_mapped[0]));
				nr_pfn_mapped--;
			}
			goto done;
		}
	}
	if (nr_pfn_mapped < E820_MAX_ENTRIES_MAPPED) {
		memmove(&pfn_mapped[i + 1], &pfn_mapped[i],
			(nr_pfn_mapped - i) * sizeof(pfn_mapped[0]));
		pfn_mapped[i].start = start_pfn;
		pfn_mapped[i].end = end_pfn;
		nr_pfn_mapped++;
	}
done:
	max_pfn_mapped = kmax(max_pfn_mapped, end_pfn);
	if (start_pfn < (1UL << (32 - PAGE_SHIFT)))
		max_low_pfn_mapped =
			kmax(max_low_pfn_mapped, kmin(end_pfn, 1UL << (32 - PAGE_SHIFT)));
}

extern "C" bool pfn_range_is_mapped(unsigned long start_pfn, unsigned long end_pfn)
{
	for (int i = 0; i < nr_pfn_mapped; i++)
		if (start_pfn >= pfn_mapped[i].start && end_pfn <= pfn_mapped[i].end)
			return true;
	return false;
}

extern "C" unsigned long init_memory_mapping(unsigned long start, unsigned long end,
					     pgprot_t prot)
{
	struct map_range mr[NR_RANGE_MR];
	unsigned long ret = 0;

	pr_debug("init_memory_mapping: [mem %#010lx-%#010lx]\n", start, end - 1);
	memset(mr, 0, sizeof(mr));
	int nr_range = split_mem_range(mr, 0, start, end);
	for (int i = 0; i < nr_range; i++) {
		ret = kernel_physical_mapping_init(mr[i].start, mr[i].end, mr[i].page_size_mask,
						   prot);
		// Out of page-table pages (after boot only): the frame returned
		// is where the mapping stops, short of the range's end.
		if (kernel_physical_mapping_failed())
			break;
	}
	if ((ret >> PAGE_SHIFT) > (start >> PAGE_SHIFT))
		add_pfn_range_mapped(start >> PAGE_SHIFT, ret >> PAGE_SHIFT);
	return ret >> PAGE_SHIFT;
}

static unsigned long init_range_memory_mapping(unsigned long r_start, unsigned long r_end)
{
	unsigned long start_pfn, end_pfn;
	unsigned long mapped_ram_size = 0;
	int i;

	for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, nullptr) {
		u64 start = clamp_t(u64, PFN_PHYS(start_pfn), r_start, r_end);
		u64 end = clamp_t(u64, PFN_PHYS(end_pfn), r_start, r_end);
		if (start >= end)
			continue;
		can_use_brk_pgt = kmax(start, (u64)pgt_buf_end << PAGE_SHIFT) >=
				  kmin(end, (u64)pgt_buf_top << PAGE_SHIFT);
		init_memory_mapping(start, end, PAGE_KERNEL);
		mapped_ram_size += end - start;
		can_use_brk_pgt = true;
	}
	return mapped_ram_size;
}

static unsigned long get_new_step_size(unsigned long step_size)
{
	return step_size << 8;
}

static void memory_map_top_down(unsigned long map_start, unsigned long map_end)
{
	unsigned long real_end, last_start;
	unsigned long step_size;
	phys_addr_t addr;
	unsigned long mapped_ram_size = 0;

	addr = memblock_phys_alloc_range(PMD_SIZE, PMD_SIZE, map_start, map_end);
	if (addr) {
		memblock_phys_free(addr, PMD_SIZE);
		real_end = addr + PMD_SIZE;
	} else {
		pr_warn("Failed to release memory for alloc_low_pages()");
		real_end = kmax(map_start, ALIGN_DOWN(map_end, PMD_SIZE));
	}

	step_size = PMD_SIZE;
	max_pfn_mapped = 0;
	min_pfn_mapped = real_end >> PAGE_SHIFT;
	last_start = real_end;

	while (last_start > map_start) {
		unsigned long start;
		if (last_start > step_size) {
			start = round_down(last_start - 1, step_size);
			if (start < map_start)
				start = map_start;
		} else {
			start = map_start;
		}
		mapped_ram_size += init_range_memory_mapping(start, last_start);
		last_start = start;
		min_pfn_mapped = last_start >> PAGE_SHIFT;
		if (mapped_ram_size >= step_size)
			step_size = get_new_step_size(step_size);
	}

	if (real_end < map_end)
		init_range_memory_mapping(real_end, map_end);
}

static void memory_map_bottom_up(unsigned long map_start, unsigned long map_end)
{
	unsigned long next, start;
	unsigned long mapped_ram_size = 0;
	unsigned long step_size = PMD_SIZE;

	start = map_start;
	min_pfn_mapped = start >> PAGE_SHIFT;
	while (start < map_end) {
		if (step_size && map_end - start > step_size) {
			next = round_up(start + 1, step_size);
			if (next > map_end)
				next = map_end;
		} else {
			next = map_end;
		}
		mapped_ram_size += init_range_memory_mapping(start, next);
		start = next;
		if (mapped_ram_size >= step_size)
			step_size = get_new_step_size(step_size);
	}
}

extern "C" {
extern char _end[];
}

static void __init init_trampoline(void)
{
	if (boot_params.hdr.loadflags & KASLR_FLAG) {
		init_trampoline_kaslr();
		return;
	}
	trampoline_pgd_entry = init_top_pgt[pgd_index(page_offset_base)];
}

extern "C" void __init init_mem_mapping(void)
{
	unsigned long end;

	pti_check_boottime_disable();
	probe_page_size_mask();
	setup_pcid();

	end = max_pfn << PAGE_SHIFT;

	// The first megabyte first: the real-mode trampoline and firmware
	// tables live there.
	init_memory_mapping(0, 0x100000, PAGE_KERNEL);

	init_trampoline();

	if (memblock_bottom_up()) {
		unsigned long kernel_end = __pa_symbol(_end);
		memory_map_bottom_up(kernel_end, end);
		memory_map_bottom_up(0x100000, kernel_end);
	} else {
		memory_map_top_down(0x100000, end);
	}

	if (max_pfn > max_low_pfn)
		max_low_pfn = max_pfn;

	// From here on only what is mapped can be touched: the early fault
	// handler stops mapping on demand once CR3 leaves its table.
	native_write_cr3(__pa_symbol(init_top_pgt) | sme_me_mask);
	__flush_tlb_all();

	x86_init.hyper.init_mem_mapping();

	early_memtest(0, max_pfn_mapped << PAGE_SHIFT);
}

// The kernel's random generator is not always linked in yet.
extern "C" u16 get_random_u16(void) __weak;

static struct execmem_info x86_execmem_info;

// Module text and data go to the module area, within relative-call reach
// of the kernel image; with address randomisation its start moves up by
// 1 to 1024 pages.
extern "C" struct execmem_info *execmem_arch_setup(void)
{
	unsigned long offset = 0;

	// Without a random source there is nothing to randomise with.
	if ((boot_params.hdr.loadflags & KASLR_FLAG) && get_random_u16)
		offset = ((unsigned long)(get_random_u16() >> 6) + 1) * PAGE_SIZE;

	x86_execmem_info = {};
	struct execmem_range &range = x86_execmem_info.ranges[EXECMEM_DEFAULT];
	range.start = MODULES_VADDR + offset;
	range.end = MODULES_END;
	range.pgprot = PAGE_KERNEL;
	range.alignment = PAGE_SIZE;
	range.flags = EXECMEM_KASAN_SHADOW;
	return &x86_execmem_info;
}

static int parse_direct_gbpages_on(char *arg)
{
	direct_gbpages = 1;
	return 0;
}
early_param("gbpages", parse_direct_gbpages_on);

static int parse_direct_gbpages_off(char *arg)
{
	direct_gbpages = 0;
	return 0;
}
early_param("nogbpages", parse_direct_gbpages_off);
