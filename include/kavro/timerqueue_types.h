/* The timer-queue records, for headers that embed a queue without using it. */
#pragma once

#include <kavro/rbtree_types.h>
#include <kavro/types.h>

struct timerqueue_node {
	struct rb_node node;
	ktime_t expires;
};

struct timerqueue_head {
	struct rb_root_cached rb_root;
};
