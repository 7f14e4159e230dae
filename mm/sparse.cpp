// The sparse memory model: section descriptors, their usage records, the
// boot-time set-up of the memory map and the adding and removing of
// (sub)sections for hot-plugged memory.
#include <kavro/kernel.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/memblock.h>
#include <kavro/memory_model.h>
#include <kavro/mm.h>
#include <kavro/rcupdate.h>
#include <kavro/slab.h>
#include <kavro/string.h>

#include "internal.h"

extern "C" {
struct mem_section **mem_section;
unsigned long __highest_present_section_nr;
void *sparsemap_buf;
void *sparsemap_buf_end;

extern int mminit_loglevel;
void *memmap_alloc(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr, int nid,
		   bool exact_nid);

// The VM statistics own these counters; until they do, count here.
__attribute__((weak)) atomic_long_t nr_memmap_pages;
__attribute__((weak)) atomic_long_t nr_memmap_boot_pages;
}

extern "C" __attribute__((weak)) void memmap_pages_add(long delta)
{
	atomic_long_add(delta, &nr_memmap_pages);
}

extern "C" __attribute__((weak)) void memmap_boot_pages_add(long delta)
{
	atomic_long_add(delta, &nr_memmap_boot_pages);
}

#define SECTION_MAP_SIZE (PAGES_PER_SECTION * sizeof(struct page))

extern "C" size_t mem_section_usage_size(void)
{
	return sizeof(struct mem_section_usage) + SECTION_BLOCKFLAGS_BITS / 8;
}
static_assert(sizeof(struct mem_section_usage) + SECTION_BLOCKFLAGS_BITS / 8 == 56);

static unsigned long memmap_pages_of(unsigned long nr_pages)
{
	return DIV_ROUND_UP(nr_pages * sizeof(struct page), PAGE_SIZE);
}

// ---------------------------------------------------------------------------
// Roots and presence

extern "C" struct mem_section *sparse_index_alloc(int nid)
{
	const unsigned long size = SECTIONS_PER_ROOT * sizeof(struct mem_section);
	struct mem_section *section;

	if (slab_is_available())
		return (struct mem_section *)kzalloc_node(size, GFP_KERNEL, nid);
	section = (struct mem_section *)memblock_alloc_try_nid(
		size, SMP_CACHE_BYTES, MEMBLOCK_LOW_LIMIT, MEMBLOCK_ALLOC_ACCESSIBLE, nid);
	if (!section)
		panic("%s: Failed to allocate %lu bytes nid=%d\n", __func__, size, nid);
	return section;
}

static int sparse_index_init(unsigned long section_nr, int nid)
{
	unsigned long root = SECTION_NR_TO_ROOT(section_nr);

	if (mem_section[root])
		return 0;
	struct mem_section *section = sparse_index_alloc(nid);
	if (!section)
		return -ENOMEM;
	WRITE_ONCE(mem_section[root], section);
	return 0;
}

static void __section_mark_present(struct mem_section *ms, unsigned long section_nr)
{
	if (section_nr > __highest_present_section_nr)
		__highest_present_section_nr = section_nr;
	ms->section_mem_map |= SECTION_MARKED_PRESENT;
}

static unsigned long next_present_section_nr(unsigned long section_nr)
{
	while (++section_nr <= __highest_present_section_nr)
		if (present_section_nr(section_nr))
			return section_nr;
	return -1UL;
}

#define for_each_present_section_nr(start, section_nr)                                        \
	for (section_nr = next_present_section_nr((start) - 1);                               \
	     section_nr != -1UL && section_nr <= __highest_present_section_nr;                \
	     section_nr = next_present_section_nr(section_nr))

static unsigned long first_present_section_nr(void)
{
	return next_present_section_nr(-1UL);
}

// Frames that cannot be described: beyond the end of the direct map.
static void mminit_validate_memmodel_limits(unsigned long *start_pfn, unsigned long *end_pfn)
{
	unsigned long max_sparsemem_pfn = 1UL << (max_physmem_bits() - PAGE_SHIFT);

	if (*start_pfn > max_sparsemem_pfn) {
		if (mminit_loglevel >= 1)
			pr_warn("mminit::pfnvalidation Start of range %lu -> %lu exceeds SPARSEMEM max %lu\n",
				*start_pfn, *end_pfn, max_sparsemem_pfn);
		MM_WARN_ON_ONCE(true);
		*start_pfn = max_sparsemem_pfn;
		*end_pfn = max_sparsemem_pfn;
	} else if (*end_pfn > max_sparsemem_pfn) {
		if (mminit_loglevel >= 1)
			pr_warn("mminit::pfnvalidation End of range %lu -> %lu exceeds SPARSEMEM max %lu\n",
				*start_pfn, *end_pfn, max_sparsemem_pfn);
		MM_WARN_ON_ONCE(true);
		*end_pfn = max_sparsemem_pfn;
	}
}

extern "C" void memory_present(int nid, unsigned long start, unsigned long end)
{
	start &= PAGE_SECTION_MASK;
	mminit_validate_memmodel_limits(&start, &end);
	for (unsigned long pfn = start; pfn < end; pfn += PAGES_PER_SECTION) {
		unsigned long section_nr = pfn_to_section_nr(pfn);

		sparse_index_init(section_nr, nid);
		struct mem_section *ms = __nr_to_section(section_nr);
		// A section shared with an earlier range keeps that range's node.
		if (!ms->section_mem_map) {
			ms->section_mem_map =
				((unsigned long)nid << SECTION_NID_SHIFT) | SECTION_IS_ONLINE;
			__section_mark_present(ms, section_nr);
		}
	}
}

extern "C" void memblocks_present(void)
{
	unsigned long start, end;
	int i, nid;

	if (!mem_section) {
		unsigned long size = sizeof(struct mem_section *) * nr_section_roots();
		unsigned long align = 1UL << 6;

		mem_section = (struct mem_section **)memblock_alloc(size, align);
		if (!mem_section)
			panic("%s: Failed to allocate %lu bytes align=0x%lx\n", __func__, size,
			      align);
	}
	for_each_mem_pfn_range(i, MAX_NUMNODES, &start, &end, &nid)
		memory_present(numa_valid_node(nid) ? nid : 0, start, end);
}

// ---------------------------------------------------------------------------
// The encoded memory-map word

static unsigned long sparse_encode_mem_map(struct page *mem_map, unsigned long pnum)
{
	unsigned long coded =
		(unsigned long)mem_map - section_nr_to_pfn(pnum) * sizeof(struct page);

	MM_BUG_ON(coded & ~SECTION_MAP_MASK);
	return coded;
}

extern "C" struct page *sparse_decode_mem_map(unsigned long coded_mem_map, unsigned long pnum)
{
	coded_mem_map &= SECTION_MAP_MASK;
	return (struct page *)(coded_mem_map + section_nr_to_pfn(pnum) * sizeof(struct page));
}

static void sparse_init_one_section(struct mem_section *ms, unsigned long pnum,
				    struct page *mem_map, struct mem_section_usage *usage,
				    unsigned long flags)
{
	ms->section_mem_map &= ~SECTION_MAP_MASK;
	ms->section_mem_map |= sparse_encode_mem_map(mem_map, pnum) | SECTION_HAS_MEM_MAP | flags;
	WRITE_ONCE(ms->usage, usage);
}

// ---------------------------------------------------------------------------
// pfn_valid

static bool pfn_section_valid(struct mem_section *ms, unsigned long pfn)
{
	struct mem_section_usage *usage = READ_ONCE(ms->usage);

	if (!usage)
		return false;
	unsigned long idx = subsection_map_index(pfn);
	return (usage->subsection_map[idx / 64] >> (idx % 64)) & 1;
}

extern "C" bool pfn_valid(unsigned long pfn)
{
	// A frame that does not survive the trip to a physical address and back.
	if (PHYS_PFN(PFN_PHYS(pfn)) != pfn)
		return false;
	if (pfn_to_section_nr(pfn) >= nr_mem_sections())
		return false;
	struct mem_section *ms = __pfn_to_section(pfn);
	if (!ms)
		return false;

	// Removal clears the map bit before it frees the usage record after a
	// grace period, so the record read here stays valid until the end.
	preempt_disable();
	bool ret;
	if (!valid_section(ms))
		ret = false;
	else
		ret = early_section(ms) || pfn_section_valid(ms, pfn);
	preempt_enable();
	return ret;
}

// ---------------------------------------------------------------------------
// Subsection maps

static void subsection_mask_set(unsigned long *map, unsigned long pfn, unsigned long nr_pages)
{
	if (!nr_pages)
		return;
	unsigned long idx = subsection_map_index(pfn);
	unsigned long end = subsection_map_index(pfn + nr_pages - 1);
	for (unsigned long i = idx; i <= end; i++)
		map[i / 64] |= 1UL << (i % 64);
}

extern "C" void subsection_map_init(unsigned long pfn, unsigned long nr_pages)
{
	if (!nr_pages)
		return;
	unsigned long end_sec = pfn_to_section_nr(pfn + nr_pages - 1);

	for (unsigned long nr = pfn_to_section_nr(pfn); nr <= end_sec; nr++) {
		unsigned long pfns =
			kmin(nr_pages, PAGES_PER_SECTION - (pfn & ~PAGE_SECTION_MASK));
		struct mem_section *ms = __nr_to_section(nr);

		// Sections dropped at boot (beyond the limit, or without a map) have no record.
		if (ms && ms->usage)
			subsection_mask_set(ms->usage->subsection_map, pfn, pfns);
		pr_debug("%s: sec: %lu pfns: %lu set(%d, %d)\n", __func__, nr, pfns,
			 (int)subsection_map_index(pfn), (int)subsection_map_index(pfn + pfns - 1));
		pfn += pfns;
		nr_pages -= pfns;
	}
}

// ---------------------------------------------------------------------------
// Boot: usage records and the per-node buffer for memory maps

static struct mem_section_usage *sparse_early_usemaps_alloc_pgdat_section(int nid,
									   unsigned long size)
{
	struct pglist_data *pgdat = NODE_DATA(nid);
	void *p = nullptr;

	// Near the node data, so that removing the section that holds the
	// records does not depend on removing another node's section first.
	if (pgdat) {
		phys_addr_t goal = __pa(pgdat) & (PAGE_SECTION_MASK << PAGE_SHIFT);
		phys_addr_t limit = goal + (1UL << SECTION_SIZE_BITS);
		if (goal < memblock_end_of_DRAM())
			p = memblock_alloc_try_nid(size, SMP_CACHE_BYTES, goal, limit,
						   early_pfn_to_nid(goal >> PAGE_SHIFT));
	}
	if (!p)
		p = memblock_alloc_try_nid(size, SMP_CACHE_BYTES, MEMBLOCK_LOW_LIMIT,
					   MEMBLOCK_ALLOC_ACCESSIBLE, nid);
	return (struct mem_section_usage *)p;
}

static void check_usemap_section_nr(int nid, struct mem_section_usage *usage)
{
	static unsigned long old_usemap_snr = -1UL, old_pgdat_snr = -1UL;
	struct pglist_data *pgdat = NODE_DATA(nid);

	if (!pgdat)
		return;
	unsigned long usemap_snr = pfn_to_section_nr(__pa(usage) >> PAGE_SHIFT);
	unsigned long pgdat_snr = pfn_to_section_nr(__pa(pgdat) >> PAGE_SHIFT);
	if (usemap_snr == pgdat_snr)
		return;
	if (old_usemap_snr == usemap_snr && old_pgdat_snr == pgdat_snr)
		return;
	// Node data outside described memory has no section to depend on.
	if (!present_section_nr(pgdat_snr))
		return;
	old_usemap_snr = usemap_snr;
	old_pgdat_snr = pgdat_snr;

	struct mem_section *ms = __nr_to_section(usemap_snr);
	if (ms && early_section_nid(ms) != nid) {
		pr_info("node %d must be removed before remove section %ld\n", nid,
			(long)usemap_snr);
		return;
	}
	pr_info("Section %ld and %ld (node %d) have a circular dependency on usemap and pgdat allocations\n",
		(long)usemap_snr, (long)pgdat_snr, nid);
}

static void sparse_buffer_free(unsigned long size)
{
	memblock_free(sparsemap_buf, size);
}

extern "C" void sparse_buffer_init(unsigned long size, int nid)
{
	MM_WARN_ON(sparsemap_buf);
	// 2 MiB aligned so that each section's map is one huge mapping.
	sparsemap_buf = memmap_alloc(size, SECTION_MAP_SIZE, 16UL << 20, nid, true);
	sparsemap_buf_end = sparsemap_buf ? (char *)sparsemap_buf + size : nullptr;
}

extern "C" void sparse_buffer_fini(void)
{
	unsigned long size = (char *)sparsemap_buf_end - (char *)sparsemap_buf;

	if (sparsemap_buf && size > 0)
		sparse_buffer_free(size);
	sparsemap_buf = nullptr;
	sparsemap_buf_end = nullptr;
}

extern "C" void *sparse_buffer_alloc(unsigned long size)
{
	if (!sparsemap_buf)
		return nullptr;
	unsigned long start = (unsigned long)sparsemap_buf;
	unsigned long ptr = (start + size - 1) / size * size;
	if (ptr + size > (unsigned long)sparsemap_buf_end)
		return nullptr;
	// The alignment gap goes back to memblock; nothing else will fit there.
	if (ptr > start)
		sparse_buffer_free(ptr - start);
	sparsemap_buf = (void *)(ptr + size);
	return (void *)ptr;
}

static void sparse_init_nid(int nid, unsigned long pnum_begin, unsigned long pnum_end,
			    unsigned long map_count)
{
	unsigned long pnum;
	struct mem_section_usage *usage =
		sparse_early_usemaps_alloc_pgdat_section(nid, mem_section_usage_size() * map_count);

	if (!usage) {
		pr_err("%s: node[%d] usemap allocation failed", __func__, nid);
		goto failed;
	}
	sparse_buffer_init(map_count * SECTION_MAP_SIZE, nid);
	for_each_present_section_nr(pnum_begin, pnum) {
		if (pnum >= pnum_end)
			break;
		unsigned long pfn = section_nr_to_pfn(pnum);
		struct page *map =
			__populate_section_memmap(pfn, PAGES_PER_SECTION, nid, nullptr, nullptr);
		if (!map) {
			pr_err("%s: node[%d] memory map backing failed. Some memory will not be available.",
			       __func__, nid);
			pnum_begin = pnum;
			sparse_buffer_fini();
			goto failed;
		}
		memmap_boot_pages_add(memmap_pages_of(PAGES_PER_SECTION));
		check_usemap_section_nr(nid, usage);
		sparse_init_one_section(__nr_to_section(pnum), pnum, map, usage, SECTION_IS_EARLY);
		usage = (struct mem_section_usage *)((char *)usage + mem_section_usage_size());
	}
	sparse_buffer_fini();
	return;

failed:
	// The node's remaining sections cannot be described: drop them.
	for_each_present_section_nr(pnum_begin, pnum) {
		if (pnum >= pnum_end)
			break;
		__nr_to_section(pnum)->section_mem_map = 0;
	}
}

extern "C" void sparse_init(void)
{
	unsigned long pnum_end, pnum_begin, map_count = 1;
	int nid_begin;

	memblocks_present();

	pnum_begin = first_present_section_nr();
	if (pnum_begin == -1UL)
		return;
	nid_begin = early_section_nid(__nr_to_section(pnum_begin));

	for_each_present_section_nr(pnum_begin + 1, pnum_end) {
		int nid = early_section_nid(__nr_to_section(pnum_end));

		if (nid == nid_begin) {
			map_count++;
			continue;
		}
		sparse_init_nid(nid_begin, pnum_begin, pnum_end, map_count);
		nid_begin = nid;
		pnum_begin = pnum_end;
		map_count = 1;
	}
	sparse_init_nid(nid_begin, pnum_begin, __highest_present_section_nr + 1, map_count);
	vmemmap_populate_print_last();
}

// ---------------------------------------------------------------------------
// Hot-plug: adding and removing (sub)sections

static int fill_subsection_map(unsigned long pfn, unsigned long nr_pages)
{
	struct mem_section *ms = __pfn_to_section(pfn);
	unsigned long map = 0;

	subsection_mask_set(&map, pfn, nr_pages);
	if (!map)
		return -EINVAL;
	unsigned long *subsection_map = &ms->usage->subsection_map[0];
	if (map & *subsection_map)
		return -EEXIST;
	*subsection_map |= map;
	return 0;
}

static int clear_subsection_map(unsigned long pfn, unsigned long nr_pages)
{
	struct mem_section *ms = __pfn_to_section(pfn);
	unsigned long map = 0;

	subsection_mask_set(&map, pfn, nr_pages);
	unsigned long *subsection_map = ms->usage ? &ms->usage->subsection_map[0] : nullptr;
	if (!subsection_map || (map & *subsection_map) != map) {
		pr_warn("section already deactivated (%#lx + %ld)\n", pfn, (long)nr_pages);
		dump_stack();
		return -EINVAL;
	}
	*subsection_map ^= map;
	return 0;
}

static void depopulate_section_memmap(unsigned long pfn, unsigned long nr_pages,
				      struct vmem_altmap *altmap)
{
	unsigned long start = (unsigned long)pfn_to_page(pfn);
	unsigned long end = start + nr_pages * sizeof(struct page);

	vmemmap_free(start, end, altmap);
}

static void section_deactivate(unsigned long pfn, unsigned long nr_pages,
			       struct vmem_altmap *altmap)
{
	struct mem_section *ms = __pfn_to_section(pfn);
	bool section_is_early = early_section(ms);
	struct page *memmap = nullptr;

	if (clear_subsection_map(pfn, nr_pages))
		return;
	bool empty = ms->usage->subsection_map[0] == 0;
	if (empty) {
		unsigned long section_nr = pfn_to_section_nr(pfn);

		// From here pfn_valid() is false and nobody dereferences the usage
		// record any more, once the readers already inside have left.
		ms->section_mem_map &= ~SECTION_HAS_MEM_MAP;
		// Boot records share their page with other sections' records: keep them.
		if (!PageReserved(virt_to_page(ms->usage))) {
			struct mem_section_usage *usage = ms->usage;
			WRITE_ONCE(ms->usage, nullptr);
			kfree_rcu(usage, rcu);
		}
		memmap = sparse_decode_mem_map(ms->section_mem_map, section_nr);
	}

	if (!section_is_early) {
		memmap_pages_add(-(long)memmap_pages_of(nr_pages));
		depopulate_section_memmap(pfn, nr_pages, altmap);
	} else if (memmap) {
		memmap_boot_pages_add(-(long)memmap_pages_of(nr_pages));
		vmemmap_free((unsigned long)memmap, (unsigned long)(memmap + PAGES_PER_SECTION),
			     nullptr);
	}
	if (empty)
		ms->section_mem_map = 0;
}

static struct page *section_activate(int nid, unsigned long pfn, unsigned long nr_pages,
				     struct vmem_altmap *altmap, struct dev_pagemap *pgmap)
{
	struct mem_section *ms = __pfn_to_section(pfn);
	struct mem_section_usage *usage = nullptr;

	if (!ms->usage) {
		usage = (struct mem_section_usage *)kzalloc(mem_section_usage_size(), GFP_KERNEL);
		if (!usage)
			return (struct page *)ERR_PTR(-ENOMEM);
		ms->usage = usage;
	}
	int rc = fill_subsection_map(pfn, nr_pages);
	if (rc) {
		if (usage)
			ms->usage = nullptr;
		kfree(usage);
		return (struct page *)ERR_PTR(rc);
	}

	// Boot sections have a map over their whole span already.
	if (nr_pages < PAGES_PER_SECTION && early_section(ms))
		return pfn_to_page(pfn);

	struct page *memmap = __populate_section_memmap(pfn, nr_pages, nid, altmap, pgmap);
	if (!memmap) {
		section_deactivate(pfn, nr_pages, altmap);
		return (struct page *)ERR_PTR(-ENOMEM);
	}
	memmap_pages_add(memmap_pages_of(nr_pages));
	return memmap;
}

extern "C" int sparse_add_section(int nid, unsigned long start_pfn, unsigned long nr_pages,
				  struct vmem_altmap *altmap, struct dev_pagemap *pgmap)
{
	unsigned long section_nr = pfn_to_section_nr(start_pfn);

	if (!mem_section || section_nr >= nr_mem_sections())
		return -EINVAL;
	int ret = sparse_index_init(section_nr, nid);
	if (ret < 0)
		return ret;

	struct page *memmap = section_activate(nid, start_pfn, nr_pages, altmap, pgmap);
	if (IS_ERR(memmap))
		return (int)PTR_ERR(memmap);

	struct mem_section *ms = __nr_to_section(section_nr);
	__section_mark_present(ms, section_nr);
	// The word encodes the map of the section's first frame.
	if (section_nr_to_pfn(section_nr) != start_pfn)
		memmap = pfn_to_page(section_nr_to_pfn(section_nr));
	sparse_init_one_section(ms, section_nr, memmap, ms->usage, 0);
	return 0;
}

extern "C" void sparse_remove_section(unsigned long pfn, unsigned long nr_pages,
				      struct vmem_altmap *altmap)
{
	struct mem_section *ms = __pfn_to_section(pfn);

	if (MM_WARN_ON_ONCE(!valid_section(ms)))
		return;
	section_deactivate(pfn, nr_pages, altmap);
}

extern "C" void online_mem_sections(unsigned long start_pfn, unsigned long end_pfn)
{
	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += PAGES_PER_SECTION) {
		struct mem_section *ms = __pfn_to_section(pfn);
		if (MM_WARN_ON(!valid_section(ms)))
			continue;
		ms->section_mem_map |= SECTION_IS_ONLINE;
	}
}

extern "C" void offline_mem_sections(unsigned long start_pfn, unsigned long end_pfn)
{
	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += PAGES_PER_SECTION) {
		struct mem_section *ms = __pfn_to_section(pfn);
		if (MM_WARN_ON(!valid_section(ms)))
			continue;
		ms->section_mem_map &= ~SECTION_IS_ONLINE;
	}
}
