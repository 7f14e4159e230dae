// NUMA memory blocks: the node of every memory range as the firmware
// parsers report it, cleaned and installed into memblock, and the node
// distance table.
#include <kavro/kernel.h>
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/memblock.h>
#include <kavro/nodemask.h>
#include <kavro/numa_memblks.h>
#include <kavro/printk.h>
#include <kavro/sort.h>
#include <kavro/string.h>
#include <kavro/topology.h>

extern "C" {

nodemask_t numa_nodes_parsed;
struct numa_meminfo numa_meminfo;
struct numa_meminfo numa_reserved_meminfo;

u8 *numa_distance;
int numa_distance_cnt;

} // extern "C"

// The emulation layer is optional: without it the firmware layout stands.
#pragma weak numa_emulation

// Scratch for numa_fill_memblks: pointers into numa_meminfo.
static struct numa_memblk *numa_memblk_list[NR_NODE_MEMBLKS];

namespace {

// Nodes of the non-empty blocks of a table, every slot examined: the
// slots past nr_blks are empty after a cleaning.
void numa_nodemask_from_meminfo(nodemask_t *nodemask, const struct numa_meminfo *mi)
{
	for (const struct numa_memblk &mb : mi->blk)
		if (mb.start != mb.end && numa_valid_node(mb.nid))
			node_set(mb.nid, nodemask);
}

int numa_add_memblk_to(int nid, u64 start, u64 end, struct numa_meminfo *mi)
{
	if (start == end)
		return 0;

	if (start > end || !numa_valid_node(nid)) {
		pr_warn("Warning: invalid memblk node %d [mem %#010Lx-%#010Lx]\n", nid,
			(unsigned long long)start, (unsigned long long)(end - 1));
		return 0;
	}

	if (mi->nr_blks >= NR_NODE_MEMBLKS) {
		pr_err("too many memblk ranges\n");
		return -EINVAL;
	}

	mi->blk[mi->nr_blks].start = start;
	mi->blk[mi->nr_blks].end = end;
	mi->blk[mi->nr_blks].nid = nid;
	mi->nr_blks++;
	return 0;
}

// A trimming pass moves at most one block per block it examines, but the
// destination outlives the pass: keep it bounded rather than trust that.
void numa_move_tail_memblk(struct numa_meminfo *dst, int idx, struct numa_meminfo *src)
{
	if (dst->nr_blks < NR_NODE_MEMBLKS)
		dst->blk[dst->nr_blks++] = src->blk[idx];
	else
		pr_err("too many memblk ranges\n");
	numa_remove_memblk_from(idx, src);
}

int meminfo_to_nid(const struct numa_meminfo *mi, u64 start)
{
	for (int i = 0; i < mi->nr_blks; i++)
		if (mi->blk[i].start <= start && mi->blk[i].end > start)
			return mi->blk[i].nid;
	return NUMA_NO_NODE;
}

int cmp_memblk(const void *a, const void *b)
{
	const struct numa_memblk *ma = *static_cast<const struct numa_memblk *const *>(a);
	const struct numa_memblk *mb = *static_cast<const struct numa_memblk *const *>(b);

	if (ma->start != mb->start)
		return ma->start < mb->start ? -1 : 1;
	return 0;
}

int numa_alloc_distance(void)
{
	nodemask_t nodes_parsed = numa_nodes_parsed;
	numa_nodemask_from_meminfo(&nodes_parsed, &numa_meminfo);

	int cnt = last_node(&nodes_parsed) + 1;
	if (cnt < 1)
		cnt = 1;

	size_t size = (size_t)cnt * cnt;
	u8 *table = static_cast<u8 *>(memblock_alloc(size, PAGE_SIZE));
	if (!table) {
		pr_warn("Warning: can't allocate distance table!\n");
		// Do not retry until the table is reset.
		numa_distance = NUMA_DISTANCE_FAILED;
		return -ENOMEM;
	}

	numa_distance = table;
	numa_distance_cnt = cnt;
	for (int i = 0; i < cnt; i++)
		for (int j = 0; j < cnt; j++)
			table[i * cnt + j] = i == j ? LOCAL_DISTANCE : REMOTE_DISTANCE;

	pr_debug("NUMA: Initialized distance table, cnt=%d\n", cnt);
	return 0;
}

// Nodes that hold kernel memory can never be hot-removed: clear the
// hotplug flag on all their blocks.
void numa_clear_kernel_node_hotplug(const struct numa_meminfo *mi)
{
	nodemask_t reserved_nodemask;
	struct memblock_region *mb_region;

	nodes_clear(&reserved_nodemask);

	// Splits reservations at node boundaries, so each one lies on a
	// single node.
	for (int i = 0; i < mi->nr_blks; i++) {
		const struct numa_memblk *mb = &mi->blk[i];
		WARN_ON_ONCE(memblock_set_node(mb->start, mb->end - mb->start, &memblock.reserved,
					       mb->nid));
	}

	for_each_reserved_mem_region(mb_region) {
		int nid = memblock_get_region_node(mb_region);
		if (numa_valid_node(nid))
			node_set(nid, &reserved_nodemask);
	}

	for (int i = 0; i < mi->nr_blks; i++) {
		const struct numa_memblk *mb = &mi->blk[i];
		if (node_isset(mb->nid, &reserved_nodemask))
			memblock_clear_hotplug(mb->start, mb->end - mb->start);
	}
}

int numa_register_meminfo(struct numa_meminfo *mi)
{
	nodemask_t *possible = &node_states[N_POSSIBLE];

	*possible = numa_nodes_parsed;
	numa_nodemask_from_meminfo(possible, mi);
	if (WARN_ON(nodes_empty(possible)))
		return -EINVAL;

	for (int i = 0; i < mi->nr_blks; i++) {
		struct numa_memblk *mb = &mi->blk[i];
		memblock_set_node(mb->start, mb->end - mb->start, &memblock.memory, mb->nid);
	}

	numa_clear_kernel_node_hotplug(mi);
	return 0;
}

} // namespace

extern "C" int numa_add_memblk(int nid, u64 start, u64 end)
{
	return numa_add_memblk_to(nid, start, end, &numa_meminfo);
}

extern "C" void numa_remove_memblk_from(int idx, struct numa_meminfo *mi)
{
	mi->nr_blks--;
	memmove(&mi->blk[idx], &mi->blk[idx + 1], (mi->nr_blks - idx) * sizeof(mi->blk[0]));
}

extern "C" int numa_cleanup_meminfo(struct numa_meminfo *mi)
{
	const u64 low = memblock_start_of_DRAM();
	const u64 high = memblock_end_of_DRAM();
	int i, j, k;

	// Trim every block to RAM; what lies outside is kept for node lookups
	// of device memory.
	for (i = 0; i < mi->nr_blks; i++) {
		struct numa_memblk *bi = &mi->blk[i];

		if (bi->start >= bi->end ||
		    !memblock_overlaps_region(&memblock.memory, bi->start, bi->end - bi->start)) {
			numa_move_tail_memblk(&numa_reserved_meminfo, i--, mi);
			continue;
		}

		bi->start = kmax(bi->start, low);

		if (bi->end > high) {
			numa_add_memblk_to(bi->nid, high, bi->end, &numa_reserved_meminfo);
			bi->end = high;
		}

		if (bi->start >= bi->end)
			numa_remove_memblk_from(i--, mi);
	}

	// Join the blocks of one node where nothing of another node lies
	// between them; an overlap between nodes makes the table unusable.
	for (i = 0; i < mi->nr_blks; i++) {
		struct numa_memblk *bi = &mi->blk[i];

		for (j = i + 1; j < mi->nr_blks; j++) {
			struct numa_memblk *bj = &mi->blk[j];

			if (bi->end > bj->start && bi->start < bj->end) {
				if (bi->nid != bj->nid) {
					pr_err("node %d [mem %#010Lx-%#010Lx] overlaps with node %d [mem %#010Lx-%#010Lx]\n",
					       bi->nid, (unsigned long long)bi->start,
					       (unsigned long long)(bi->end - 1), bj->nid,
					       (unsigned long long)bj->start,
					       (unsigned long long)(bj->end - 1));
					return -EINVAL;
				}
				pr_warn("Warning: node %d [mem %#010Lx-%#010Lx] overlaps with itself [mem %#010Lx-%#010Lx]\n",
					bi->nid, (unsigned long long)bi->start,
					(unsigned long long)(bi->end - 1),
					(unsigned long long)bj->start,
					(unsigned long long)(bj->end - 1));
			}

			if (bi->nid != bj->nid)
				continue;

			u64 start = kmin(bi->start, bj->start);
			u64 end = kmax(bi->end, bj->end);
			for (k = 0; k < mi->nr_blks; k++) {
				struct numa_memblk *bk = &mi->blk[k];
				if (bi->nid == bk->nid)
					continue;
				if (start < bk->end && end > bk->start)
					break;
			}
			if (k < mi->nr_blks)
				continue;

			pr_info("NUMA: Node %d [mem %#010Lx-%#010Lx] + [mem %#010Lx-%#010Lx] -> [mem %#010Lx-%#010Lx]\n",
				bi->nid, (unsigned long long)bi->start, (unsigned long long)(bi->end - 1),
				(unsigned long long)bj->start, (unsigned long long)(bj->end - 1),
				(unsigned long long)start, (unsigned long long)(end - 1));
			bi->start = start;
			bi->end = end;
			numa_remove_memblk_from(j--, mi);
		}
	}

	for (i = mi->nr_blks; i < NR_NODE_MEMBLKS; i++) {
		mi->blk[i].start = mi->blk[i].end = 0;
		mi->blk[i].nid = NUMA_NO_NODE;
	}

	return 0;
}

extern "C" int numa_fill_memblks(u64 start, u64 end)
{
	int count = 0;

	for (int i = 0; i < numa_meminfo.nr_blks; i++) {
		struct numa_memblk *bi = &numa_meminfo.blk[i];
		if (memblock_addrs_overlap(start, end - start, bi->start, bi->end - bi->start))
			numa_memblk_list[count++] = bi;
	}
	if (!count)
		return NUMA_NO_MEMBLK;

	sort(numa_memblk_list, count, sizeof(numa_memblk_list[0]), cmp_memblk, nullptr);

	struct numa_memblk **blk = numa_memblk_list;
	if (blk[0]->start > start)
		blk[0]->start = start;
	if (blk[count - 1]->end < end)
		blk[count - 1]->end = end;

	u64 prev_end = blk[0]->end;
	for (int i = 1; i < count; i++) {
		struct numa_memblk *curr = blk[i];
		if (prev_end >= curr->start) {
			if (prev_end < curr->end)
				prev_end = curr->end;
		} else {
			curr->start = prev_end;
			prev_end = curr->end;
		}
	}
	return 0;
}

extern "C" void numa_reset_distance(void)
{
	if (numa_distance_cnt)
		memblock_free(numa_distance, (size_t)numa_distance_cnt * numa_distance_cnt);
	numa_distance_cnt = 0;
	numa_distance = nullptr;
}

extern "C" void numa_set_distance(int from, int to, int distance)
{
	if (numa_distance == NUMA_DISTANCE_FAILED)
		return;
	if (!numa_distance && numa_alloc_distance() < 0)
		return;

	if (from >= numa_distance_cnt || to >= numa_distance_cnt || from < 0 || to < 0) {
		pr_warn_once("Warning: node ids are out of bound, from=%d to=%d distance=%d\n", from,
			     to, distance);
		return;
	}

	if ((u8)distance != distance || (from == to && distance != LOCAL_DISTANCE)) {
		pr_warn_once("Warning: invalid distance parameter, from=%d to=%d distance=%d\n",
			     from, to, distance);
		return;
	}

	numa_distance[from * numa_distance_cnt + to] = (u8)distance;
}

extern "C" int __node_distance(int from, int to)
{
	// Unsigned: a negative node is out of range too.
	if ((unsigned)from >= (unsigned)numa_distance_cnt ||
	    (unsigned)to >= (unsigned)numa_distance_cnt)
		return from == to ? LOCAL_DISTANCE : REMOTE_DISTANCE;
	return numa_distance[from * numa_distance_cnt + to];
}

extern "C" int numa_memblks_init(int (*init_func)(void), bool memblock_force_top_down)
{
	int ret;

	nodes_clear(&numa_nodes_parsed);
	nodes_clear(&node_states[N_POSSIBLE]);
	nodes_clear(&node_states[N_ONLINE]);
	nr_online_nodes = 0;
	memset(&numa_meminfo, 0, sizeof(numa_meminfo));
	// Blocks a failed parser left here would name its nodes.
	memset(&numa_reserved_meminfo, 0, sizeof(numa_reserved_meminfo));

	WARN_ON(memblock_set_node(0, ULLONG_MAX, &memblock.memory, NUMA_NO_NODE));
	WARN_ON(memblock_set_node(0, ULLONG_MAX, &memblock.reserved, NUMA_NO_NODE));
	// Hotplug flags are set again by the parser from the firmware's tables.
	WARN_ON(memblock_clear_hotplug(0, ULLONG_MAX));

	numa_reset_distance();

	ret = init_func();
	if (ret < 0)
		return ret;

	// The firmware tables are parsed: allocations may go top-down again.
	if (memblock_force_top_down)
		memblock_set_bottom_up(false);

	ret = numa_cleanup_meminfo(&numa_meminfo);
	if (ret < 0)
		return ret;

	if (numa_emulation)
		numa_emulation(&numa_meminfo, numa_distance_cnt);

	return numa_register_meminfo(&numa_meminfo);
}

extern "C" int memory_add_physaddr_to_nid(u64 start)
{
	int nid = meminfo_to_nid(&numa_meminfo, start);

	if (nid == NUMA_NO_NODE)
		nid = numa_meminfo.blk[0].nid;
	return nid;
}

extern "C" int phys_to_target_node(u64 start)
{
	int nid = meminfo_to_nid(&numa_meminfo, start);

	// Device memory is not in the node table but may be in the
	// reserved one.
	if (nid != NUMA_NO_NODE)
		return nid;
	return meminfo_to_nid(&numa_reserved_meminfo, start);
}
