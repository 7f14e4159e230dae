/* The node every entry of a CPU's call queue starts with: cross-CPU calls,
 * irq_work items and remote wake-ups share one queue, told apart by the
 * type bits of u_flags. */
#pragma once

#include <kavro/atomic.h>
#include <kavro/llist_types.h>
#include <kavro/types.h>

struct __call_single_node {
	struct llist_node llist;
	union {
		unsigned int u_flags;
		atomic_t a_flags;
	};
	u16 src, dst;
};

#define CSD_TYPE_ASYNC 0x00
#define CSD_TYPE_SYNC 0x10
#define CSD_TYPE_IRQ_WORK 0x20
#define CSD_TYPE_TTWU 0x30
