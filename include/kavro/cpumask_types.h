/* The CPU mask type alone, for structures that embed one. */
#pragma once

/* Bits in a full struct cpumask: the largest CPU count any build supports. */
#define CPUMASK_MAX_BITS 8192

struct cpumask {
	unsigned long bits[CPUMASK_MAX_BITS / (8 * sizeof(unsigned long))];
};
static_assert(sizeof(struct cpumask) == 1024);
typedef struct cpumask cpumask_t;
