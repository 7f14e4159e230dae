/* The reference-count type alone, for structures that embed one. */
#pragma once

#include <kavro/atomic.h>

typedef struct refcount_struct {
	atomic_t refs;
} refcount_t;

#define REFCOUNT_INIT(n) {.refs = ATOMIC_INIT(n)}
