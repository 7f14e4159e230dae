/*
 * Bucket spinlock arrays: a hash table shares a small array of spinlocks
 * among its buckets, bucket i taking lock (i & mask). The array is sized
 * from the number of possible CPUs.
 */
#pragma once

#include <kavro/gfp_types.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>

struct lock_class_key;

extern "C" {
[[nodiscard]] int __alloc_bucket_spinlocks(spinlock_t **locks, unsigned int *lock_mask,
					   size_t max_size, unsigned int cpu_mult, gfp_t gfp,
					   const char *name, struct lock_class_key *key);
void free_bucket_spinlocks(spinlock_t *locks);
}

/* There is no lock validator yet, so no per-call-site lock class either. */
#define alloc_bucket_spinlocks(locks, lock_mask, max_size, cpu_mult, gfp)                      \
	__alloc_bucket_spinlocks(locks, lock_mask, max_size, cpu_mult, gfp, #locks "_lock", nullptr)
