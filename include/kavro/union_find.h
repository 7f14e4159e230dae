/*
 * Union-find: a disjoint-set forest over nodes embedded in the caller's
 * objects, with union by rank and path halving. No allocation, no
 * locking: the caller serialises.
 */
#pragma once

#include <kavro/types.h>

struct uf_node {
	struct uf_node *parent;
	unsigned int rank;
};

/* A node starts as the only member of its own set. */
#define UF_INIT_NODE(node) {.parent = &(node), .rank = 0}

static inline void uf_node_init(struct uf_node *node)
{
	node->parent = node;
	node->rank = 0;
}

extern "C" {
struct uf_node *uf_find(struct uf_node *node);
void uf_union(struct uf_node *node1, struct uf_node *node2);
}
