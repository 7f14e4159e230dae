// Node descriptors: each node's pglist_data, taken from boot memory on the
// node itself where possible.
#include <kavro/kernel.h>
#include <kavro/cache.h>
#include <kavro/init.h>
#include <kavro/memblock.h>
#include <kavro/mmzone.h>
#include <kavro/numa.h>
#include <kavro/panic.h>
#include <kavro/printk.h>
#include <kavro/string.h>
#include <asm/page.h>

#include "internal.h"

extern "C" void alloc_node_data(int nid)
{
	const size_t nd_size = ALIGN(sizeof(pg_data_t), SMP_CACHE_BYTES);

	phys_addr_t nd_pa = memblock_phys_alloc_try_nid(nd_size, SMP_CACHE_BYTES, nid);
	if (!nd_pa)
		panic("Cannot allocate %zu bytes for node %d data\n", nd_size, nid);

	pr_info("NODE_DATA(%d) allocated [mem %#010Lx-%#010Lx]\n", nid, (unsigned long long)nd_pa,
		(unsigned long long)(nd_pa + nd_size - 1));
	int tnid = early_pfn_to_nid(PFN_DOWN(nd_pa));
	if (tnid != nid)
		pr_info("    NODE_DATA(%d) on node %d\n", nid, tnid);

	void *nd = __va(nd_pa);
	node_data[nid] = static_cast<pg_data_t *>(nd);
	memset(nd, 0, sizeof(pg_data_t));
}

extern "C" void alloc_offline_node_data(int nid)
{
	void *nd = memblock_alloc(sizeof(pg_data_t), SMP_CACHE_BYTES);
	if (!nd)
		panic("Cannot allocate %zuB for node %d.\n", sizeof(pg_data_t), nid);
	node_data[nid] = static_cast<pg_data_t *>(nd);
}
