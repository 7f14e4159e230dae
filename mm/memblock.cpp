// Memblock: boot-time physical memory regions and the allocator over them.
//
// Boot-only and single-threaded: nothing here takes a lock.
#include <kavro/kernel.h>
#include <kavro/memblock.h>
#include <kavro/slab.h>
#include <kavro/cache.h>
#include <kavro/string.h>
#include <kavro/mm.h>

#include "internal.h"

// Slot 0 of an empty type carries "no node".
static struct memblock_region memblock_memory_init_regions[INIT_MEMBLOCK_MEMORY_REGIONS] __initdata = {
	{0, 0, MEMBLOCK_NONE, MAX_NUMNODES}};
static struct memblock_region memblock_reserved_init_regions[INIT_MEMBLOCK_RESERVED_REGIONS] __initdata = {
	{0, 0, MEMBLOCK_NONE, MAX_NUMNODES}};

extern "C" {

struct memblock memblock __initdata = {
	.bottom_up = false,
	.current_limit = MEMBLOCK_ALLOC_ANYWHERE,
	.memory = {
		.cnt = 0,
		.max = INIT_MEMBLOCK_MEMORY_REGIONS,
		.total_size = 0,
		.regions = memblock_memory_init_regions,
		.name = "memory",
	},
	.reserved = {
		.cnt = 0,
		.max = INIT_MEMBLOCK_RESERVED_REGIONS,
		.total_size = 0,
		.regions = memblock_reserved_init_regions,
		.name = "reserved",
	},
};

struct memblock_type *memblock_memory __initdata = &memblock.memory;
int memblock_debug __initdata;
bool system_has_some_mirror __initdata;
bool movable_node_enabled;
unsigned long max_low_pfn;
unsigned long min_low_pfn;
unsigned long max_pfn;
unsigned long long max_possible_pfn;

} // extern "C"

static int memblock_can_resize __initdata;
static int memblock_memory_in_slab __initdata;
static int memblock_reserved_in_slab __initdata;

static struct reserve_mem_table reserved_mem_table[RESERVE_MEM_MAX_ENTRIES];
static int reserved_mem_count;

namespace {

constexpr int kNoNode = MAX_NUMNODES;

// The empty-type marker: slot 0 sized 0 with no node.
void reset_first_slot(struct memblock_type *type)
{
	type->regions[0].base = 0;
	type->regions[0].size = 0;
	type->regions[0].flags = MEMBLOCK_NONE;
	type->regions[0].nid = kNoNode;
}

// No base + size ever wraps past the top of the address space.
inline phys_addr_t memblock_cap_size(phys_addr_t base, phys_addr_t *size)
{
	return *size = kmin(*size, ~(phys_addr_t)0 - base);
}

inline phys_addr_t region_end(const struct memblock_region *r)
{
	return r->base + r->size;
}

#define memblock_dbg(fmt, ...)                                                                 \
	do {                                                                                   \
		if (memblock_debug)                                                            \
			pr_info(fmt, ##__VA_ARGS__);                                           \
	} while (0)

} // namespace

extern "C" bool memblock_addrs_overlap(phys_addr_t base1, phys_addr_t size1, phys_addr_t base2,
				       phys_addr_t size2)
{
	return base1 < base2 + size2 && base2 < base1 + size1;
}

extern "C" bool memblock_overlaps_region(struct memblock_type *type, phys_addr_t base,
					 phys_addr_t size)
{
	memblock_cap_size(base, &size);
	for (unsigned long i = 0; i < type->cnt; i++)
		if (memblock_addrs_overlap(base, size, type->regions[i].base, type->regions[i].size))
			return true;
	return false;
}

// Region filter: applies only to the memory type and only until discard.
static bool should_skip_region(struct memblock_type *type, struct memblock_region *m, int nid,
			       int flags)
{
	if (type != memblock_memory)
		return false;
	if (numa_valid_node(nid) && nid != m->nid)
		return true;
	if (movable_node_enabled && memblock_is_hotpluggable(m) && !(flags & MEMBLOCK_HOTPLUG))
		return true;
	if ((flags & MEMBLOCK_MIRROR) && !memblock_is_mirror(m))
		return true;
	if (!(flags & MEMBLOCK_NOMAP) && memblock_is_nomap(m))
		return true;
	if (!(flags & MEMBLOCK_DRIVER_MANAGED) && memblock_is_driver_managed(m))
		return true;
	return false;
}

extern "C" void __next_mem_range(u64 *idx, int nid, enum memblock_flags flags,
				 struct memblock_type *type_a, struct memblock_type *type_b,
				 phys_addr_t *out_start, phys_addr_t *out_end, int *out_nid)
{
	int idx_a = *idx & 0xffffffff;
	int idx_b = *idx >> 32;

	for (; idx_a < (int)type_a->cnt; idx_a++) {
		struct memblock_region *m = &type_a->regions[idx_a];
		phys_addr_t m_start = m->base;
		phys_addr_t m_end = region_end(m);
		int m_nid = m->nid;

		if (should_skip_region(type_a, m, nid, flags))
			continue;

		if (!type_b) {
			if (out_start)
				*out_start = m_start;
			if (out_end)
				*out_end = m_end;
			if (out_nid)
				*out_nid = m_nid;
			idx_a++;
			*idx = (u32)idx_a | (u64)idx_b << 32;
			return;
		}

		// Walk the gaps of type_b; gap k lies between regions k-1 and k.
		for (; idx_b < (int)type_b->cnt + 1; idx_b++) {
			phys_addr_t r_start = idx_b ? region_end(&type_b->regions[idx_b - 1]) : 0;
			phys_addr_t r_end = idx_b < (int)type_b->cnt ? type_b->regions[idx_b].base
								     : ~(phys_addr_t)0;

			if (r_start >= m_end)
				break;
			if (m_start < r_end) {
				if (out_start)
					*out_start = kmax(m_start, r_start);
				if (out_end)
					*out_end = kmin(m_end, r_end);
				if (out_nid)
					*out_nid = m_nid;
				if (m_end <= r_end)
					idx_a++;
				else
					idx_b++;
				*idx = (u32)idx_a | (u64)idx_b << 32;
				return;
			}
		}
	}
	*idx = ~(u64)0;
}

extern "C" void __next_mem_range_rev(u64 *idx, int nid, enum memblock_flags flags,
				     struct memblock_type *type_a, struct memblock_type *type_b,
				     phys_addr_t *out_start, phys_addr_t *out_end, int *out_nid)
{
	int idx_a = *idx & 0xffffffff;
	int idx_b = *idx >> 32;

	if (*idx == ~(u64)0) {
		idx_a = (int)type_a->cnt - 1;
		idx_b = type_b ? (int)type_b->cnt : 0;
	}

	for (; idx_a >= 0; idx_a--) {
		struct memblock_region *m = &type_a->regions[idx_a];
		phys_addr_t m_start = m->base;
		phys_addr_t m_end = region_end(m);
		int m_nid = m->nid;

		if (should_skip_region(type_a, m, nid, flags))
			continue;

		if (!type_b) {
			if (out_start)
				*out_start = m_start;
			if (out_end)
				*out_end = m_end;
			if (out_nid)
				*out_nid = m_nid;
			idx_a--;
			*idx = (u32)idx_a | (u64)idx_b << 32;
			return;
		}

		for (; idx_b >= 0; idx_b--) {
			phys_addr_t r_start = idx_b ? region_end(&type_b->regions[idx_b - 1]) : 0;
			phys_addr_t r_end = idx_b < (int)type_b->cnt ? type_b->regions[idx_b].base
								     : ~(phys_addr_t)0;

			if (r_end <= m_start)
				break;
			if (m_end > r_start) {
				if (out_start)
					*out_start = kmax(m_start, r_start);
				if (out_end)
					*out_end = kmin(m_end, r_end);
				if (out_nid)
					*out_nid = m_nid;
				if (m_start >= r_start)
					idx_a--;
				else
					idx_b--;
				*idx = (u32)idx_a | (u64)idx_b << 32;
				return;
			}
		}
	}
	*idx = ~(u64)0;
}

extern "C" void __next_mem_pfn_range(int *idx, int nid, unsigned long *out_start_pfn,
				     unsigned long *out_end_pfn, int *out_nid)
{
	struct memblock_type *type = &memblock.memory;
	struct memblock_region *r = nullptr;

	while (++*idx < (int)type->cnt) {
		r = &type->regions[*idx];
		if (PFN_UP(r->base) >= PFN_DOWN(region_end(r)))
			continue;
		if (!numa_valid_node(nid) || nid == r->nid)
			break;
	}
	if (*idx >= (int)type->cnt) {
		*idx = -1;
		return;
	}
	if (out_start_pfn)
		*out_start_pfn = PFN_UP(r->base);
	if (out_end_pfn)
		*out_end_pfn = PFN_DOWN(region_end(r));
	if (out_nid)
		*out_nid = r->nid;
}

// Free memory of the zone's node as whole page frames, clipped to the
// zone's span; a range at or beyond the zone's end ends the walk.
extern "C" void __next_mem_pfn_range_in_zone(u64 *idx, struct zone *zone, unsigned long *out_spfn,
					     unsigned long *out_epfn)
{
	int zone_nid = zone_to_nid(zone);
	phys_addr_t spa, epa;

	__next_mem_range(idx, zone_nid, MEMBLOCK_NONE, &memblock.memory, &memblock.reserved, &spa,
			 &epa, nullptr);
	while (*idx != ~(u64)0) {
		unsigned long epfn = PFN_DOWN(epa);
		unsigned long spfn = PFN_UP(spa);

		if (zone->zone_start_pfn < epfn && spfn < epfn) {
			if (zone_end_pfn(zone) <= spfn) {
				*idx = ~(u64)0;
				break;
			}
			if (out_spfn)
				*out_spfn = kmax(zone->zone_start_pfn, spfn);
			if (out_epfn)
				*out_epfn = kmin(zone_end_pfn(zone), epfn);
			return;
		}
		__next_mem_range(idx, zone_nid, MEMBLOCK_NONE, &memblock.memory, &memblock.reserved,
				 &spa, &epa, nullptr);
	}
	if (out_spfn)
		*out_spfn = ULONG_MAX;
	if (out_epfn)
		*out_epfn = 0;
}

// ---------------------------------------------------------------------------
// Finding free space

static phys_addr_t __memblock_find_range_bottom_up(phys_addr_t start, phys_addr_t end,
						   phys_addr_t size, phys_addr_t align, int nid,
						   enum memblock_flags flags)
{
	phys_addr_t this_start, this_end;
	u64 i;

	for_each_free_mem_range(i, nid, flags, &this_start, &this_end, nullptr) {
		this_start = clamp(this_start, start, end);
		this_end = clamp(this_end, start, end);
		phys_addr_t cand = round_up(this_start, align);
		if (cand < this_end && this_end - cand >= size)
			return cand;
	}
	return 0;
}

static phys_addr_t __memblock_find_range_top_down(phys_addr_t start, phys_addr_t end,
						  phys_addr_t size, phys_addr_t align, int nid,
						  enum memblock_flags flags)
{
	phys_addr_t this_start, this_end;
	u64 i;

	for_each_free_mem_range_reverse(i, nid, flags, &this_start, &this_end, nullptr) {
		this_start = clamp(this_start, start, end);
		this_end = clamp(this_end, start, end);
		if (this_end < size)
			continue;
		phys_addr_t cand = round_down(this_end - size, align);
		if (cand >= this_start)
			return cand;
	}
	return 0;
}

extern "C" phys_addr_t memblock_find_in_range_node(phys_addr_t size, phys_addr_t align,
						   phys_addr_t start, phys_addr_t end, int nid,
						   enum memblock_flags flags)
{
	if (end == MEMBLOCK_ALLOC_ACCESSIBLE || end == MEMBLOCK_ALLOC_NOLEAKTRACE)
		end = memblock.current_limit;

	// Page 0 is never handed out: too many callers treat 0 as failure.
	start = kmax<phys_addr_t>(start, PAGE_SIZE);
	end = kmax(start, end);

	if (memblock_bottom_up())
		return __memblock_find_range_bottom_up(start, end, size, align, nid, flags);
	return __memblock_find_range_top_down(start, end, size, align, nid, flags);
}

static enum memblock_flags choose_memblock_flags(void)
{
	return system_has_some_mirror ? MEMBLOCK_MIRROR : MEMBLOCK_NONE;
}

// At most 10 messages in any 5 seconds; boot is short, so count only.
static bool mirror_warning_allowed(void)
{
	static int printed;
	return printed++ < 10;
}

static phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size,
					  phys_addr_t align)
{
	enum memblock_flags flags = choose_memblock_flags();
	for (;;) {
		phys_addr_t ret =
			memblock_find_in_range_node(size, align, start, end, NUMA_NO_NODE, flags);
		if (ret || !(flags & MEMBLOCK_MIRROR))
			return ret;
		flags = (enum memblock_flags)(flags & ~MEMBLOCK_MIRROR);
		if (mirror_warning_allowed())
			pr_warn("Could not allocate %pap bytes of mirrored memory\n", &size);
	}
}

// ---------------------------------------------------------------------------
// Region arrays

static int memblock_double_array(struct memblock_type *type, phys_addr_t new_area_start,
				 phys_addr_t new_area_size);

static void memblock_remove_region(struct memblock_type *type, unsigned long r)
{
	type->total_size -= type->regions[r].size;
	memmove(&type->regions[r], &type->regions[r + 1],
			  (type->cnt - (r + 1)) * sizeof(type->regions[r]));
	type->cnt--;

	if (type->cnt == 0) {
		MM_WARN_ON(type->total_size != 0);
		reset_first_slot(type);
	}
}

static void memblock_merge_regions(struct memblock_type *type, unsigned long start_rgn,
				   unsigned long end_rgn)
{
	unsigned long i = start_rgn ? start_rgn - 1 : 0;
	if (!type->cnt)
		return;
	end_rgn = kmin(end_rgn, type->cnt - 1);

	while (i < end_rgn) {
		struct memblock_region *this_rgn = &type->regions[i];
		struct memblock_region *next = &type->regions[i + 1];

		if (region_end(this_rgn) != next->base || this_rgn->nid != next->nid ||
		    this_rgn->flags != next->flags) {
			MM_BUG_ON(region_end(this_rgn) > next->base);
			i++;
			continue;
		}
		this_rgn->size += next->size;
		memmove(next, next + 1, (type->cnt - (i + 2)) * sizeof(*next));
		type->cnt--;
		end_rgn--;
	}
}

static void memblock_insert_region(struct memblock_type *type, unsigned long idx,
				   phys_addr_t base, phys_addr_t size, int nid,
				   enum memblock_flags flags)
{
	MM_BUG_ON(type->cnt >= type->max);
	struct memblock_region *rgn = &type->regions[idx];
	memmove(rgn + 1, rgn, (type->cnt - idx) * sizeof(*rgn));
	rgn->base = base;
	rgn->size = size;
	rgn->flags = flags;
	rgn->nid = nid;
	type->cnt++;
	type->total_size += size;
}

static int memblock_add_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size,
			      int nid, enum memblock_flags flags)
{
	bool insert = false;
	phys_addr_t obase = base;
	phys_addr_t end = base + memblock_cap_size(base, &size);
	unsigned long start_rgn = 0, end_rgn = 0;
	int idx, nr_new;

	if (!size)
		return 0;

	if (type->regions[0].size == 0) {
		MM_WARN_ON(type->cnt != 0 || type->total_size);
		type->regions[0].base = base;
		type->regions[0].size = size;
		type->regions[0].flags = flags;
		type->regions[0].nid = nid;
		type->total_size = size;
		type->cnt = 1;
		return 0;
	}

	// With room for the worst case the first pass inserts directly.
	if (type->cnt * 2 + 1 <= type->max)
		insert = true;

repeat:
	base = obase;
	nr_new = 0;

	for (idx = 0; idx < (int)type->cnt; idx++) {
		struct memblock_region *rgn = &type->regions[idx];
		phys_addr_t rbase = rgn->base;
		phys_addr_t rend = region_end(rgn);

		if (rbase >= end)
			break;
		if (rend <= base)
			continue;
		if (rbase > base) {
			MM_WARN_ON(nid != rgn->nid);
			MM_WARN_ON(flags != rgn->flags);
			nr_new++;
			if (insert) {
				if (start_rgn == 0)
					start_rgn = idx;
				end_rgn = idx + 1;
				memblock_insert_region(type, idx++, base, rbase - base, nid, flags);
			}
		}
		base = kmin(rend, end);
	}

	if (base < end) {
		nr_new++;
		if (insert) {
			if (start_rgn == 0)
				start_rgn = idx;
			end_rgn = idx + 1;
			memblock_insert_region(type, idx, base, end - base, nid, flags);
		}
	}

	if (!nr_new)
		return 0;

	if (!insert) {
		while (type->cnt + nr_new > type->max)
			if (memblock_double_array(type, obase, size) < 0)
				return -ENOMEM;
		insert = true;
		goto repeat;
	}
	memblock_merge_regions(type, start_rgn, end_rgn);
	return 0;
}

static int memblock_double_array(struct memblock_type *type, phys_addr_t new_area_start,
				 phys_addr_t new_area_size)
{
	struct memblock_region *new_array, *old_array = type->regions;
	phys_addr_t old_size, new_size, addr, new_end;
	int use_slab = slab_is_available();
	int *in_slab;

	if (!memblock_can_resize)
		panic("memblock: cannot resize %s array\n", type->name);

	old_size = type->max * sizeof(struct memblock_region);
	new_size = old_size << 1;
	// Memblock allocations come in whole pages so that they can be freed back.
	old_size = round_up(old_size, PAGE_SIZE);
	new_size = round_up(new_size, PAGE_SIZE);

	in_slab = type == &memblock.memory ? &memblock_memory_in_slab : &memblock_reserved_in_slab;

	if (use_slab) {
		new_array = (struct memblock_region *)kmalloc(new_size, GFP_KERNEL);
		addr = new_array ? __pa(new_array) : 0;
	} else {
		// Keep the new array clear of the range whose addition needs it.
		if (type != &memblock.reserved)
			new_area_start = new_area_size = 0;
		addr = memblock_find_in_range(new_area_start + new_area_size,
					      memblock.current_limit, new_size, PAGE_SIZE);
		if (!addr && new_area_size)
			addr = memblock_find_in_range(
				0, kmin(new_area_start, memblock.current_limit), new_size, PAGE_SIZE);
		new_array = addr ? (struct memblock_region *)__va(addr) : nullptr;
	}
	if (!addr) {
		pr_err("memblock: Failed to double %s array from %ld to %ld entries !\n",
		       type->name, (long)type->max, (long)type->max * 2);
		return -1;
	}

	new_end = addr + new_size - 1;
	memblock_dbg("memblock: %s is doubled to %ld at [%pa-%pa]", type->name,
		     (long)type->max * 2, &addr, &new_end);

	memcpy(new_array, type->regions, type->max * sizeof(struct memblock_region));
	memset(new_array + type->max, 0, type->max * sizeof(struct memblock_region));
	type->regions = new_array;
	type->max <<= 1;

	if (*in_slab)
		kfree(old_array);
	else if (old_array != memblock_memory_init_regions &&
		 old_array != memblock_reserved_init_regions)
		memblock_phys_free(__pa(old_array), old_size);

	// May recurse into adding on "reserved", which now has room.
	if (!use_slab)
		MM_BUG_ON(memblock_reserve(addr, new_size));

	*in_slab = use_slab;
	return 0;
}

static int memblock_isolate_range(struct memblock_type *type, phys_addr_t base,
				  phys_addr_t size, int *start_rgn, int *end_rgn)
{
	phys_addr_t end = base + memblock_cap_size(base, &size);
	int idx;

	*start_rgn = *end_rgn = 0;
	if (!size)
		return 0;

	while (type->cnt + 2 > type->max)
		if (memblock_double_array(type, base, size) < 0)
			return -ENOMEM;

	for (idx = 0; idx < (int)type->cnt; idx++) {
		struct memblock_region *rgn = &type->regions[idx];
		phys_addr_t rbase = rgn->base;
		phys_addr_t rend = region_end(rgn);

		if (rbase >= end)
			break;
		if (rend <= base)
			continue;

		if (rbase < base) {
			// Split at base; the upper piece is examined next.
			rgn->base = base;
			rgn->size -= base - rbase;
			type->total_size -= base - rbase;
			memblock_insert_region(type, idx, rbase, base - rbase, rgn->nid,
					       rgn->flags);
		} else if (rend > end) {
			// Split at end; the lower piece is examined next.
			rgn->base = end;
			rgn->size -= end - rbase;
			type->total_size -= end - rbase;
			memblock_insert_region(type, idx--, rbase, end - rbase, rgn->nid,
					       rgn->flags);
		} else {
			if (!*end_rgn)
				*start_rgn = idx;
			*end_rgn = idx + 1;
		}
	}
	return 0;
}

static int memblock_remove_range(struct memblock_type *type, phys_addr_t base, phys_addr_t size)
{
	int start_rgn, end_rgn;
	int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);
	if (ret)
		return ret;
	for (int i = end_rgn - 1; i >= start_rgn; i--)
		memblock_remove_region(type, i);
	return 0;
}

static int memblock_setclr_flag(struct memblock_type *type, phys_addr_t base, phys_addr_t size,
				int set, int flag)
{
	int start_rgn, end_rgn;
	int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);
	if (ret)
		return ret;
	for (int i = start_rgn; i < end_rgn; i++) {
		struct memblock_region *r = &type->regions[i];
		if (set)
			r->flags = (enum memblock_flags)(r->flags | flag);
		else
			r->flags = (enum memblock_flags)(r->flags & ~flag);
	}
	memblock_merge_regions(type, start_rgn, end_rgn);
	return 0;
}

// ---------------------------------------------------------------------------
// Region maintenance

extern "C" int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid,
				 enum memblock_flags flags)
{
	phys_addr_t end = base + size - 1;
	memblock_dbg("%s: [%pa-%pa] nid=%d flags=%x %pS\n", __func__, &base, &end, nid, flags,
		     __builtin_return_address(0));
	return memblock_add_range(&memblock.memory, base, size, nid, flags);
}

extern "C" int memblock_add(phys_addr_t base, phys_addr_t size)
{
	phys_addr_t end = base + size - 1;
	memblock_dbg("%s: [%pa-%pa] %pS\n", __func__, &base, &end, __builtin_return_address(0));
	return memblock_add_range(&memblock.memory, base, size, MAX_NUMNODES, MEMBLOCK_NONE);
}

extern "C" int memblock_reserve(phys_addr_t base, phys_addr_t size)
{
	phys_addr_t end = base + size - 1;
	memblock_dbg("%s: [%pa-%pa] %pS\n", __func__, &base, &end, __builtin_return_address(0));
	return memblock_add_range(&memblock.reserved, base, size, MAX_NUMNODES, MEMBLOCK_NONE);
}

extern "C" int memblock_remove(phys_addr_t base, phys_addr_t size)
{
	phys_addr_t end = base + size - 1;
	memblock_dbg("%s: [%pa-%pa] %pS\n", __func__, &base, &end, __builtin_return_address(0));
	return memblock_remove_range(&memblock.memory, base, size);
}

extern "C" int memblock_phys_free(phys_addr_t base, phys_addr_t size)
{
	phys_addr_t end = base + size - 1;
	memblock_dbg("%s: [%pa-%pa] %pS\n", __func__, &base, &end, __builtin_return_address(0));
	return memblock_remove_range(&memblock.reserved, base, size);
}

extern "C" void memblock_free(void *ptr, size_t size)
{
	if (ptr)
		memblock_phys_free(__pa(ptr), size);
}

extern "C" int memblock_mark_hotplug(phys_addr_t base, phys_addr_t size)
{
	return memblock_setclr_flag(&memblock.memory, base, size, 1, MEMBLOCK_HOTPLUG);
}

extern "C" int memblock_clear_hotplug(phys_addr_t base, phys_addr_t size)
{
	return memblock_setclr_flag(&memblock.memory, base, size, 0, MEMBLOCK_HOTPLUG);
}

extern "C" int memblock_mark_mirror(phys_addr_t base, phys_addr_t size)
{
	if (!mirrored_kernelcore)
		return 0;
	system_has_some_mirror = true;
	return memblock_setclr_flag(&memblock.memory, base, size, 1, MEMBLOCK_MIRROR);
}

extern "C" int memblock_mark_nomap(phys_addr_t base, phys_addr_t size)
{
	return memblock_setclr_flag(&memblock.memory, base, size, 1, MEMBLOCK_NOMAP);
}

extern "C" int memblock_clear_nomap(phys_addr_t base, phys_addr_t size)
{
	return memblock_setclr_flag(&memblock.memory, base, size, 0, MEMBLOCK_NOMAP);
}

extern "C" int memblock_reserved_mark_noinit(phys_addr_t base, phys_addr_t size)
{
	return memblock_setclr_flag(&memblock.reserved, base, size, 1, MEMBLOCK_RSRV_NOINIT);
}

extern "C" int memblock_set_node(phys_addr_t base, phys_addr_t size, struct memblock_type *type,
				 int nid)
{
	int start_rgn, end_rgn;
	int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);
	if (ret)
		return ret;
	for (int i = start_rgn; i < end_rgn; i++)
		type->regions[i].nid = nid;
	memblock_merge_regions(type, start_rgn, end_rgn);
	return 0;
}

extern "C" void memblock_trim_memory(phys_addr_t align)
{
	struct memblock_type *type = &memblock.memory;
	for (unsigned long i = 0; i < type->cnt; i++) {
		struct memblock_region *r = &type->regions[i];
		phys_addr_t orig_start = r->base;
		phys_addr_t orig_end = region_end(r);
		phys_addr_t start = round_up(orig_start, align);
		phys_addr_t end = round_down(orig_end, align);

		if (start == orig_start && end == orig_end)
			continue;
		if (start < end) {
			r->base = start;
			r->size = end - start;
			type->total_size -= (orig_end - orig_start) - r->size;
		} else {
			memblock_remove_region(type, i);
			i--;
		}
	}
}

static phys_addr_t __find_max_addr(phys_addr_t limit)
{
	phys_addr_t max_addr = ~(phys_addr_t)0;
	struct memblock_region *r;

	// The cut point is where the first `limit` bytes of memory end.
	for_each_mem_region(r) {
		if (limit <= r->size) {
			max_addr = r->base + limit;
			break;
		}
		limit -= r->size;
	}
	return max_addr;
}

extern "C" void memblock_enforce_memory_limit(phys_addr_t limit)
{
	if (!limit)
		return;
	phys_addr_t max_addr = __find_max_addr(limit);
	if (max_addr == ~(phys_addr_t)0)
		return;
	memblock_remove_range(&memblock.memory, max_addr, ~(phys_addr_t)0);
	memblock_remove_range(&memblock.reserved, max_addr, ~(phys_addr_t)0);
}

extern "C" void memblock_cap_memory_range(phys_addr_t base, phys_addr_t size)
{
	int start_rgn, end_rgn;

	if (!size)
		return;
	if (!memblock_memory->total_size) {
		pr_warn("%s: No memory registered yet\n", __func__);
		return;
	}
	if (memblock_isolate_range(&memblock.memory, base, size, &start_rgn, &end_rgn))
		return;

	for (int i = (int)memblock.memory.cnt - 1; i >= end_rgn; i--)
		if (!memblock_is_nomap(&memblock.memory.regions[i]))
			memblock_remove_region(&memblock.memory, i);
	for (int i = start_rgn - 1; i >= 0; i--)
		if (!memblock_is_nomap(&memblock.memory.regions[i]))
			memblock_remove_region(&memblock.memory, i);

	memblock_remove_range(&memblock.reserved, 0, base);
	memblock_remove_range(&memblock.reserved, base + size, ~(phys_addr_t)0);
}

extern "C" void memblock_mem_limit_remove_map(phys_addr_t limit)
{
	if (!limit)
		return;
	phys_addr_t max_addr = __find_max_addr(limit);
	if (max_addr == ~(phys_addr_t)0)
		return;
	memblock_cap_memory_range(0, max_addr);
}

extern "C" void memblock_allow_resize(void)
{
	memblock_can_resize = 1;
}

extern "C" void memblock_set_current_limit(phys_addr_t limit)
{
	memblock.current_limit = limit;
}

extern "C" phys_addr_t memblock_get_current_limit(void)
{
	return memblock.current_limit;
}

extern "C" void memblock_set_bottom_up(bool enable)
{
	memblock.bottom_up = enable;
}

extern "C" bool memblock_bottom_up(void)
{
	return memblock.bottom_up;
}

// ---------------------------------------------------------------------------
// Allocation

extern "C" phys_addr_t memblock_alloc_range_nid(phys_addr_t size, phys_addr_t align,
						phys_addr_t start, phys_addr_t end, int nid,
						bool exact_nid)
{
	enum memblock_flags flags = choose_memblock_flags();
	phys_addr_t found;

	if (slab_is_available()) {
		MM_WARN_ON_ONCE(true);
		void *p = kmalloc_node(size, GFP_NOWAIT | __GFP_ZERO, nid);
		return p ? __pa(p) : 0;
	}

	if (!align) {
		dump_stack();
		align = SMP_CACHE_BYTES;
	}

again:
	found = memblock_find_in_range_node(size, align, start, end, nid, flags);
	if (found && !memblock_reserve(found, size))
		return found;

	if (numa_valid_node(nid) && !exact_nid) {
		found = memblock_find_in_range_node(size, align, start, end, NUMA_NO_NODE, flags);
		if (found && !memblock_reserve(found, size))
			return found;
	}

	if (flags & MEMBLOCK_MIRROR) {
		flags = (enum memblock_flags)(flags & ~MEMBLOCK_MIRROR);
		if (mirror_warning_allowed())
			pr_warn("Could not allocate %pap bytes of mirrored memory\n", &size);
		goto again;
	}
	return 0;
}

extern "C" phys_addr_t memblock_phys_alloc_range(phys_addr_t size, phys_addr_t align,
						 phys_addr_t start, phys_addr_t end)
{
	memblock_dbg("%s: %llu bytes align=0x%llx from=%pa max_addr=%pa %pS\n", __func__,
		     (unsigned long long)size, (unsigned long long)align, &start, &end,
		     __builtin_return_address(0));
	return memblock_alloc_range_nid(size, align, start, end, NUMA_NO_NODE, false);
}

extern "C" phys_addr_t memblock_phys_alloc_try_nid(phys_addr_t size, phys_addr_t align, int nid)
{
	return memblock_alloc_range_nid(size, align, 0, MEMBLOCK_ALLOC_ACCESSIBLE, nid, false);
}

static void *memblock_alloc_internal(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
				     phys_addr_t max_addr, int nid, bool exact_nid)
{
	if (max_addr > memblock.current_limit)
		max_addr = memblock.current_limit;

	phys_addr_t alloc =
		memblock_alloc_range_nid(size, align, min_addr, max_addr, nid, exact_nid);
	// Retry without the lower bound before giving up.
	if (!alloc && min_addr)
		alloc = memblock_alloc_range_nid(size, align, 0, max_addr, nid, exact_nid);
	return alloc ? __va(alloc) : nullptr;
}

#define memblock_alloc_dbg(size, align, min_addr, max_addr, nid)                              \
	memblock_dbg("%s: %llu bytes align=0x%llx nid=%d from=%pa max_addr=%pa %pS\n",         \
		     __func__, (unsigned long long)(size), (unsigned long long)(align), nid,   \
		     &(min_addr), &(max_addr), __builtin_return_address(0))

extern "C" void *memblock_alloc_exact_nid_raw(phys_addr_t size, phys_addr_t align,
					      phys_addr_t min_addr, phys_addr_t max_addr, int nid)
{
	memblock_alloc_dbg(size, align, min_addr, max_addr, nid);
	return memblock_alloc_internal(size, align, min_addr, max_addr, nid, true);
}

extern "C" void *memblock_alloc_try_nid_raw(phys_addr_t size, phys_addr_t align,
					    phys_addr_t min_addr, phys_addr_t max_addr, int nid)
{
	memblock_alloc_dbg(size, align, min_addr, max_addr, nid);
	return memblock_alloc_internal(size, align, min_addr, max_addr, nid, false);
}

extern "C" void *memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align,
					phys_addr_t min_addr, phys_addr_t max_addr, int nid)
{
	memblock_alloc_dbg(size, align, min_addr, max_addr, nid);
	void *ptr = memblock_alloc_internal(size, align, min_addr, max_addr, nid, false);
	if (ptr)
		memset(ptr, 0, size);
	return ptr;
}

// ---------------------------------------------------------------------------
// Queries

extern "C" phys_addr_t memblock_phys_mem_size(void)
{
	return memblock.memory.total_size;
}

extern "C" phys_addr_t memblock_reserved_size(void)
{
	return memblock.reserved.total_size;
}

extern "C" unsigned long memblock_estimated_nr_free_pages(void)
{
	return PHYS_PFN(memblock_phys_mem_size() - memblock_reserved_size());
}

extern "C" phys_addr_t memblock_start_of_DRAM(void)
{
	return memblock.memory.regions[0].base;
}

extern "C" phys_addr_t memblock_end_of_DRAM(void)
{
	int idx = (int)memblock.memory.cnt - 1;
	return idx < 0 ? 0 : region_end(&memblock.memory.regions[idx]);
}

static int memblock_search(struct memblock_type *type, phys_addr_t addr)
{
	unsigned int left = 0, right = type->cnt;
	while (left < right) {
		unsigned int mid = (right + left) / 2;
		if (addr < type->regions[mid].base)
			right = mid;
		else if (addr >= region_end(&type->regions[mid]))
			left = mid + 1;
		else
			return mid;
	}
	return -1;
}

extern "C" bool memblock_is_reserved(phys_addr_t addr)
{
	return memblock_search(&memblock.reserved, addr) != -1;
}

extern "C" bool memblock_is_memory(phys_addr_t addr)
{
	return memblock_search(&memblock.memory, addr) != -1;
}

extern "C" bool memblock_is_map_memory(phys_addr_t addr)
{
	int i = memblock_search(&memblock.memory, addr);
	return i != -1 && !memblock_is_nomap(&memblock.memory.regions[i]);
}

extern "C" int memblock_search_pfn_nid(unsigned long pfn, unsigned long *start_pfn,
				       unsigned long *end_pfn)
{
	struct memblock_type *type = &memblock.memory;
	int mid = memblock_search(type, PFN_PHYS(pfn));
	if (mid == -1)
		return -1;
	*start_pfn = PFN_DOWN(type->regions[mid].base);
	*end_pfn = PFN_DOWN(region_end(&type->regions[mid]));
	return type->regions[mid].nid;
}

extern "C" bool memblock_is_region_memory(phys_addr_t base, phys_addr_t size)
{
	int idx = memblock_search(&memblock.memory, base);
	if (idx == -1)
		return false;
	phys_addr_t end = base + memblock_cap_size(base, &size);
	return region_end(&memblock.memory.regions[idx]) >= end;
}

extern "C" bool memblock_is_region_reserved(phys_addr_t base, phys_addr_t size)
{
	return memblock_overlaps_region(&memblock.reserved, base, size);
}

extern "C" bool memblock_has_mirror(void)
{
	return system_has_some_mirror;
}

extern "C" bool memblock_validate_numa_coverage(unsigned long threshold_bytes)
{
	unsigned long nr_pages = 0;
	unsigned long start_pfn, end_pfn;
	int i, nid;

	for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, &nid)
		if (!numa_valid_node(nid))
			nr_pages += end_pfn - start_pfn;

	if ((nr_pages << PAGE_SHIFT) > threshold_bytes) {
		unsigned long mb = (nr_pages << PAGE_SHIFT) >> 20;
		pr_err("NUMA: no nodes coverage for %luMB of %luMB RAM\n", mb,
		       (unsigned long)(memblock_phys_mem_size() >> 20));
		return false;
	}
	return true;
}

// ---------------------------------------------------------------------------
// Debug output and boot options

static void memblock_dump(struct memblock_type *type)
{
	pr_info(" %s.cnt  = 0x%lx\n", type->name, type->cnt);
	for (unsigned long idx = 0; idx < type->cnt; idx++) {
		struct memblock_region *rgn = &type->regions[idx];
		phys_addr_t base = rgn->base;
		phys_addr_t size = rgn->size;
		phys_addr_t end = base + size - 1;
		if (numa_valid_node(rgn->nid))
			pr_info(" %s[%#x]\t[%pa-%pa], %pa bytes on node %d flags: %#x\n", type->name,
				(unsigned)idx, &base, &end, &size, rgn->nid, (unsigned)rgn->flags);
		else
			pr_info(" %s[%#x]\t[%pa-%pa], %pa bytes flags: %#x\n", type->name,
				(unsigned)idx, &base, &end, &size, (unsigned)rgn->flags);
	}
}

extern "C" void memblock_dump_all(void)
{
	if (!memblock_debug)
		return;
	pr_info("MEMBLOCK configuration:\n");
	pr_info(" memory size = %pa reserved size = %pa\n", &memblock.memory.total_size,
		&memblock.reserved.total_size);
	memblock_dump(&memblock.memory);
	memblock_dump(&memblock.reserved);
}

extern "C" int early_memblock(char *p)
{
	if (p && strstr(p, "debug"))
		memblock_debug = 1;
	return 0;
}

static bool name_is_blank(const char *s)
{
	for (; *s; s++)
		if (*s != ' ' && (*s < '\t' || *s > '\r'))
			return false;
	return true;
}

// Size with an optional K/M/G/T/P/E suffix, as memparse reads it.
static unsigned long long parse_size(const char *p, const char **end)
{
	unsigned long long v = 0;
	int base = 10;
	const char *s = p;
	if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') &&
	    ((s[2] >= '0' && s[2] <= '9') || (s[2] >= 'a' && s[2] <= 'f') ||
	     (s[2] >= 'A' && s[2] <= 'F'))) {
		base = 16;
		s += 2;
	} else if (s[0] == '0') {
		base = 8;
	}
	for (;; s++) {
		int d;
		if (*s >= '0' && *s <= '9')
			d = *s - '0';
		else if (base == 16 && *s >= 'a' && *s <= 'f')
			d = *s - 'a' + 10;
		else if (base == 16 && *s >= 'A' && *s <= 'F')
			d = *s - 'A' + 10;
		else
			break;
		if (d >= base)
			break;
		v = v * base + d;
	}
	if (s == p) {
		*end = p;
		return 0;
	}
	switch (*s) {
	case 'E': case 'e': v <<= 10; fallthrough;
	case 'P': case 'p': v <<= 10; fallthrough;
	case 'T': case 't': v <<= 10; fallthrough;
	case 'G': case 'g': v <<= 10; fallthrough;
	case 'M': case 'm': v <<= 10; fallthrough;
	case 'K': case 'k': v <<= 10; s++; break;
	default: break;
	}
	*end = s;
	return v;
}

extern "C" int reserve_mem_find_by_name(const char *name, phys_addr_t *start, phys_addr_t *size)
{
	for (int i = 0; i < reserved_mem_count; i++) {
		struct reserve_mem_table *map = &reserved_mem_table[i];
		if (!map->size)
			continue;
		if (strcmp(name, map->name) == 0) {
			*start = map->start;
			*size = map->size;
			return 1;
		}
	}
	return 0;
}

extern "C" int reserve_mem(char *p)
{
	const char *oldp, *q;
	phys_addr_t start, size, align, tmp;

	if (!p)
		return -EINVAL;
	if (reserved_mem_count >= RESERVE_MEM_MAX_ENTRIES)
		return -EBUSY;

	oldp = p;
	size = parse_size(p, &q);
	if (!size || q == oldp)
		return -EINVAL;
	if (*q != ':')
		return -EINVAL;

	align = parse_size(q + 1, &q);
	if (*q != ':')
		return -EINVAL;
	align = kmax<phys_addr_t>(align, SMP_CACHE_BYTES);

	const char *name = q + 1;
	size_t len = strlen(name);
	if (len == 0 || len >= RESERVE_MEM_NAME_SIZE)
		return -EINVAL;
	if (name_is_blank(name))
		return -EINVAL;

	if (reserve_mem_find_by_name(name, &start, &tmp))
		return -EBUSY;

	start = memblock_phys_alloc_range(size, align, 0, MEMBLOCK_ALLOC_ACCESSIBLE);
	if (!start)
		return -ENOMEM;

	struct reserve_mem_table *map = &reserved_mem_table[reserved_mem_count];
	memcpy(map->name, name, len + 1);
	map->start = start;
	map->size = size;
	reserved_mem_count++;
	return 1;
}


// ---------------------------------------------------------------------------
// Hand-over to the page allocator

extern "C" void reset_all_zones_managed_pages(void)
{
	static bool reset_managed_pages_done __initdata;
	struct pglist_data *pgdat;

	if (reset_managed_pages_done)
		return;
	for_each_online_pgdat(pgdat)
		for (int z = 0; z < MAX_NR_ZONES; z++)
			atomic_long_set(&pgdat->node_zones[z].managed_pages, 0);
	reset_managed_pages_done = true;
}

static void memmap_init_reserved_pages(void)
{
	struct memblock_region *region;
	unsigned long max;

	memblock_clear_hotplug(0, ~(phys_addr_t)0);

	// Setting the node of reserved regions may grow their array: repeat.
	do {
		max = memblock.reserved.max;
		for_each_mem_region(region) {
			int nid = memblock_get_region_node(region);
			phys_addr_t start = region->base;
			phys_addr_t end = region_end(region);

			if (memblock_is_nomap(region))
				reserve_bootmem_region(start, end, nid);
			memblock_set_node(start, region->size, &memblock.reserved, nid);
		}
	} while (max != memblock.reserved.max);

	for_each_reserved_mem_region(region) {
		if (region->flags & MEMBLOCK_RSRV_NOINIT)
			continue;
		int nid = memblock_get_region_node(region);
		if (!numa_valid_node(nid))
			nid = early_pfn_to_nid(PFN_DOWN(region->base));
		reserve_bootmem_region(region->base, region_end(region), nid);
	}
}

static void __free_pages_memory(unsigned long start, unsigned long end)
{
	while (start < end) {
		// Largest naturally aligned block at `start` that stays inside the range.
		int order = start ? kmin(MAX_PAGE_ORDER, __builtin_ctzl(start)) : MAX_PAGE_ORDER;
		while (start + (1UL << order) > end)
			order--;
		memblock_free_pages(pfn_to_page(start), start, order);
		start += 1UL << order;
	}
}

static unsigned long __free_memory_core(phys_addr_t start, phys_addr_t end)
{
	unsigned long start_pfn = PFN_UP(start);
	unsigned long end_pfn = kmin<unsigned long>(PFN_DOWN(end), max_low_pfn);
	if (start_pfn >= end_pfn)
		return 0;
	__free_pages_memory(start_pfn, end_pfn);
	return end_pfn - start_pfn;
}

static unsigned long free_low_memory_core_early(void)
{
	unsigned long count = 0;
	phys_addr_t start, end;
	u64 i;

	memmap_init_reserved_pages();
	for_each_free_mem_range(i, NUMA_NO_NODE, MEMBLOCK_NONE, &start, &end, nullptr)
		count += __free_memory_core(start, end);
	return count;
}

extern "C" void memblock_free_all(void)
{
	reset_all_zones_managed_pages();
	unsigned long pages = free_low_memory_core_early();
	totalram_pages_add(pages);
}

extern "C" void memblock_free_late(phys_addr_t base, phys_addr_t size)
{
	phys_addr_t end = base + size - 1;
	memblock_dbg("%s: [%pa-%pa] %pS\n", __func__, &base, &end, __builtin_return_address(0));
	unsigned long cursor = PFN_UP(base);
	unsigned long last = PFN_DOWN(base + size);
	for (; cursor < last; cursor++) {
		memblock_free_pages(pfn_to_page(cursor), cursor, 0);
		totalram_pages_inc();
	}
}

extern "C" void memblock_discard(void)
{
	phys_addr_t addr, size;

	if (memblock.reserved.regions != memblock_reserved_init_regions) {
		addr = __pa(memblock.reserved.regions);
		size = PAGE_ALIGN(sizeof(struct memblock_region) * memblock.reserved.max);
		if (memblock_reserved_in_slab)
			kfree(memblock.reserved.regions);
		else
			memblock_free_late(addr, size);
	}
	if (memblock.memory.regions != memblock_memory_init_regions) {
		addr = __pa(memblock.memory.regions);
		size = PAGE_ALIGN(sizeof(struct memblock_region) * memblock.memory.max);
		if (memblock_memory_in_slab)
			kfree(memblock.memory.regions);
		else
			memblock_free_late(addr, size);
	}
	memblock_memory = nullptr;
}

early_param("memblock", early_memblock);
// An ordinary option, not an early one: it allocates, so it must run once
// the firmware's memory is in memblock, after the architecture set-up.
__setup("reserve_mem=", reserve_mem);
