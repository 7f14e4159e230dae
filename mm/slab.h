/* The slab allocator's internal declarations. */
#pragma once

#include <kavro/slab.h>

/* How far the allocator has come up during boot. */
enum slab_state {
	DOWN,
	PARTIAL,
	UP,
	FULL,
};

extern enum slab_state slab_state;
