/*
 * NUMA memory blocks: the ranges of memory each node owns as the firmware
 * parsers report them, cleaned and installed into memblock at boot, and the
 * node distance table.
 */
#pragma once

#include <kavro/types.h>
#include <kavro/numa.h>
#include <kavro/nodemask.h>

/* Twice the node limit: a node may own more than one range. */
#define NR_NODE_MEMBLKS (MAX_NUMNODES * 2)

struct numa_memblk {
	u64 start;
	u64 end; /* exclusive; start == end is an empty block */
	int nid;
};

struct numa_meminfo {
	int nr_blks;
	struct numa_memblk blk[NR_NODE_MEMBLKS];
};

extern "C" {
/* Nodes the firmware parser reported, including nodes with CPUs only. */
extern nodemask_t numa_nodes_parsed;
/* Memory of the parsed nodes. */
extern struct numa_meminfo numa_meminfo;
/* Ranges that are not RAM (holes, above the end of RAM) with their node. */
extern struct numa_meminfo numa_reserved_meminfo;

/* cnt x cnt bytes, row = from node; NUMA_DISTANCE_FAILED after a failed allocation. */
extern u8 *numa_distance;
extern int numa_distance_cnt;

int numa_add_memblk(int nid, u64 start, u64 end);
int numa_fill_memblks(u64 start, u64 end);
void numa_set_distance(int from, int to, int distance);
int __node_distance(int from, int to);
void numa_reset_distance(void);
int numa_memblks_init(int (*init_func)(void), bool memblock_force_top_down);
int numa_cleanup_meminfo(struct numa_meminfo *mi);
void numa_remove_memblk_from(int idx, struct numa_meminfo *mi);
int memory_add_physaddr_to_nid(u64 start);
int phys_to_target_node(u64 start);

/* NUMA emulation: may replace the cleaned table and the distances. */
void numa_emulation(struct numa_meminfo *numa_meminfo, int numa_dist_cnt);
int numa_emu_cmdline(char *str);
}

#define NUMA_DISTANCE_FAILED ((u8 *)1)
