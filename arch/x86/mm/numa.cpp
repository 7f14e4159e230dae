// Memory nodes.
#include <kavro/kernel.h>
#include <kavro/init.h>
#include <kavro/memblock.h>
#include <kavro/mm.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>

#include "mm_internal.h"

// Single node: every range belongs to node 0.
extern "C" void initmem_init(void)
{
	pr_info("No NUMA configuration found\n");
	pr_info("Faking a node at [mem %#018llx-%#018llx]\n", 0ULL,
		((unsigned long long)max_pfn << PAGE_SHIFT) - 1);
	memblock_set_node(0, ~(phys_addr_t)0, &memblock.memory, 0);
	memblock_set_node(0, ~(phys_addr_t)0, &memblock.reserved, 0);
	node_set_state(0, N_POSSIBLE);
	node_set_state(0, N_ONLINE);
}
