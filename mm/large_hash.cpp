// Large boot-time hash tables, sized in proportion to memory: one bucket
// per 2^scale bytes of kernel memory, at least a page of buckets, at most
// a sixteenth of memory, from boot memory early and from pages or vmalloc
// later.

#include <kavro/bitops.h>
#include <kavro/gfp.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/kstrtox.h>
#include <kavro/memblock.h>
#include <kavro/mm.h>
#include <kavro/mmzone.h>
#include <kavro/nodemask.h>
#include <kavro/numa.h>
#include <kavro/vmalloc.h>
#include <asm/page.h>

extern "C" {
// Spread large tables over the nodes through vmalloc.
int hashdist = 1;
}

// With memory on one node only there is nothing to spread over.
extern "C" void __init fixup_hashdist(void)
{
	if (num_node_state(N_MEMORY) == 1)
		hashdist = 0;
}

static int __init set_hashdist(char *str)
{
	if (!str)
		return 0;
	unsigned long v;
	if (kstrtoul(str, 0, &v) == 0)
		hashdist = (int)v;
	return 1;
}
__setup("hashdist=", set_hashdist);

static inline unsigned int floor_log2(unsigned long n)
{
	return BITS_PER_LONG - 1 - __builtin_clzl(n);
}

static inline unsigned long round_up_pow2(unsigned long n)
{
	return n <= 1 ? 1 : 1UL << (floor_log2(n - 1) + 1);
}

extern "C" void *__init alloc_large_system_hash(const char *tablename, unsigned long bucketsize,
						unsigned long numentries, int scale, int flags,
						unsigned int *_hash_shift,
						unsigned int *_hash_mask, unsigned long low_limit,
						unsigned long high_limit)
{
	unsigned long long max = high_limit;
	unsigned long log2qty, size;
	void *table = nullptr;
	gfp_t gfp_flags;
	bool virt = false;
	bool huge = false;

	if (!numentries) {
		// Round up to whole megabytes of memory.
		numentries = round_up(nr_kernel_pages, (1UL << 20) / PAGE_SIZE);

		// Large machines need not have proportionally large tables.
		if (!high_limit) {
			unsigned long adapt;
			for (adapt = 1UL << (30 - PAGE_SHIFT + 6); adapt < numentries; adapt <<= 2)
				scale++;
		}

		if (scale > PAGE_SHIFT)
			numentries >>= (scale - PAGE_SHIFT);
		else
			numentries <<= (PAGE_SHIFT - scale);

		if (unlikely((numentries * bucketsize) < PAGE_SIZE))
			numentries = PAGE_SIZE / bucketsize;
	}
	numentries = round_up_pow2(numentries);

	if (max == 0) {
		max = ((unsigned long long)nr_all_pages << PAGE_SHIFT) >> 4;
		max /= bucketsize;
	}
	max = kmin(max, 0x80000000ULL);

	if (numentries < low_limit)
		numentries = low_limit;
	if (numentries > max)
		numentries = max;

	log2qty = floor_log2(numentries);

	gfp_flags = (flags & HASH_ZERO) ? GFP_ATOMIC | __GFP_ZERO : GFP_ATOMIC;
	do {
		virt = false;
		size = bucketsize << log2qty;
		if (flags & HASH_EARLY) {
			if (flags & HASH_ZERO)
				table = memblock_alloc_try_nid(size, SMP_CACHE_BYTES, MEMBLOCK_LOW_LIMIT,
							       MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE);
			else
				table = memblock_alloc_try_nid_raw(size, SMP_CACHE_BYTES,
								   MEMBLOCK_LOW_LIMIT,
								   MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE);
		} else if (get_order(size) > MAX_PAGE_ORDER || hashdist) {
			table = vmalloc_huge(size, gfp_flags);
			virt = true;
			if (table) {
				struct vm_struct *area = find_vm_area(table);
				huge = area && area->page_order != 0;
			}
		} else {
			// Only whole pages of the exact size are taken.
			table = alloc_pages_exact(size, gfp_flags);
		}
	} while (!table && size > PAGE_SIZE && --log2qty);

	if (!table)
		panic("Failed to allocate %s hash table\n", tablename);

	pr_info("%s hash table entries: %ld (order: %d, %lu bytes, %s)\n", tablename,
		1UL << log2qty, (int)floor_log2(size) - PAGE_SHIFT, size,
		virt ? (huge ? "vmalloc hugepage" : "vmalloc") : "linear");

	if (_hash_shift)
		*_hash_shift = log2qty;
	if (_hash_mask)
		*_hash_mask = (1 << log2qty) - 1;

	return table;
}
