/* Queue nodes shared by the queued spinlock's native and paravirtual paths. */
#pragma once

#include <kavro/types.h>

struct mcs_spinlock {
	struct mcs_spinlock *next;
	int locked; /* 1 once the predecessor has handed over the queue head */
	int count;  /* entry 0 only: nodes of this CPU in use */
};

/*
 * One queue node per nesting context (task, softirq, hard interrupt,
 * NMI); the reserved room is where the paravirtual path keeps its fields.
 */
struct qnode {
	struct mcs_spinlock mcs;
	long reserved[2];
};

#define MAX_NODES 4

enum vcpu_state : u8 {
	vcpu_running = 0,
	vcpu_halted = 1,
	vcpu_hashed = 2,
};

struct pv_node {
	struct mcs_spinlock mcs;
	int cpu;
	u8 state;
};

static_assert(sizeof(struct pv_node) <= sizeof(struct qnode), "pv node must fit a queue node");

struct pv_hash_entry {
	struct qspinlock *lock;
	struct pv_node *node;
};
