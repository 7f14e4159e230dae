/* Sets of nodes and the node states. */
#pragma once

#include <kavro/numa.h>

typedef struct {
	unsigned long bits[(MAX_NUMNODES + 63) / 64];
} nodemask_t;

static inline bool node_isset(int nid, const nodemask_t *mask)
{
	return (mask->bits[nid / 64] >> (nid % 64)) & 1;
}
static inline void node_set(int nid, nodemask_t *mask)
{
	mask->bits[nid / 64] |= 1UL << (nid % 64);
}
static inline void node_clear(int nid, nodemask_t *mask)
{
	mask->bits[nid / 64] &= ~(1UL << (nid % 64));
}

enum node_states {
	N_POSSIBLE,
	N_ONLINE,
	N_NORMAL_MEMORY,
	N_HIGH_MEMORY = N_NORMAL_MEMORY,
	N_MEMORY,
	N_CPU,
	N_GENERIC_INITIATOR,
	NR_NODE_STATES
};

extern "C" {
extern nodemask_t node_states[NR_NODE_STATES];
}

static inline bool node_state(int nid, enum node_states state)
{
	return node_isset(nid, &node_states[state]);
}
static inline void node_set_state(int nid, enum node_states state)
{
	node_set(nid, &node_states[state]);
}
static inline void node_clear_state(int nid, enum node_states state)
{
	node_clear(nid, &node_states[state]);
}
static inline int next_node_in_state(int nid, enum node_states state)
{
	for (nid++; nid < MAX_NUMNODES; nid++)
		if (node_state(nid, state))
			return nid;
	return MAX_NUMNODES;
}
static inline bool node_online(int nid)
{
	return node_state(nid, N_ONLINE);
}
static inline int first_online_node_id(void)
{
	return next_node_in_state(-1, N_ONLINE);
}
static inline int next_online_node(int nid)
{
	return next_node_in_state(nid, N_ONLINE);
}
static inline unsigned int num_node_state(enum node_states state)
{
	unsigned int n = 0;
	for (unsigned i = 0; i < (MAX_NUMNODES + 63) / 64; i++)
		n += __builtin_popcountl(node_states[state].bits[i]);
	return n;
}
#define for_each_node_state(nid, state)                                                        \
	for (nid = next_node_in_state(-1, state); nid < MAX_NUMNODES;                           \
	     nid = next_node_in_state(nid, state))
#define for_each_node_with_memory(nid) for_each_node_state(nid, N_MEMORY)

/* Whole-mask operations. */
static inline void nodes_clear(nodemask_t *mask)
{
	for (unsigned i = 0; i < (MAX_NUMNODES + 63) / 64; i++)
		mask->bits[i] = 0;
}
static inline bool nodes_empty(const nodemask_t *mask)
{
	for (unsigned i = 0; i < (MAX_NUMNODES + 63) / 64; i++)
		if (mask->bits[i])
			return false;
	return true;
}
static inline void nodes_or(nodemask_t *dst, const nodemask_t *a, const nodemask_t *b)
{
	for (unsigned i = 0; i < (MAX_NUMNODES + 63) / 64; i++)
		dst->bits[i] = a->bits[i] | b->bits[i];
}
static inline unsigned int nodes_weight(const nodemask_t *mask)
{
	unsigned int n = 0;
	for (unsigned i = 0; i < (MAX_NUMNODES + 63) / 64; i++)
		n += __builtin_popcountl(mask->bits[i]);
	return n;
}
/* The next member after nid, or MAX_NUMNODES when there is none. */
static inline int next_node(int nid, const nodemask_t *mask)
{
	for (nid++; nid < MAX_NUMNODES; nid++)
		if (node_isset(nid, mask))
			return nid;
	return MAX_NUMNODES;
}
static inline int first_node(const nodemask_t *mask)
{
	return next_node(-1, mask);
}
/* The highest member, or -1 for an empty mask. */
static inline int last_node(const nodemask_t *mask)
{
	for (int i = (MAX_NUMNODES + 63) / 64 - 1; i >= 0; i--)
		if (mask->bits[i])
			return i * 64 + 63 - __builtin_clzl(mask->bits[i]);
	return -1;
}
#define for_each_node_mask(nid, mask)                                                          \
	for (nid = first_node(mask); nid < MAX_NUMNODES; nid = next_node(nid, mask))

static inline bool node_possible(int nid)
{
	return node_state(nid, N_POSSIBLE);
}
#define for_each_node(nid) for_each_node_state(nid, N_POSSIBLE)

/*
 * Online state keeps its count in step: allocator fast paths read the
 * count rather than the mask.
 */
extern "C" {
extern int nr_online_nodes;
}
static inline void node_set_online(int nid)
{
	if (!node_state(nid, N_ONLINE)) {
		node_set_state(nid, N_ONLINE);
		nr_online_nodes = (int)num_node_state(N_ONLINE);
	}
}
static inline void node_set_offline(int nid)
{
	if (node_state(nid, N_ONLINE)) {
		node_clear_state(nid, N_ONLINE);
		nr_online_nodes = (int)num_node_state(N_ONLINE);
	}
}
static inline unsigned int num_online_nodes(void)
{
	return num_node_state(N_ONLINE);
}
