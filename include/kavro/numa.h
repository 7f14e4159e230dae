/* Node numbering. */
#pragma once

#define NODES_SHIFT 10
#define MAX_NUMNODES (1 << NODES_SHIFT)
#define NUMA_NO_NODE (-1)
#define NUMA_NO_MEMBLK (-1)

static inline bool numa_valid_node(int nid)
{
	return nid >= 0 && nid < MAX_NUMNODES;
}

/* Node descriptors (mm/numa.cpp). */
extern "C" {
void alloc_node_data(int nid);
void alloc_offline_node_data(int nid);
}
