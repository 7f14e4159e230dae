// Spinlock arrays shared among the buckets of a hash table.
#include <kavro/bucket_locks.h>
#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/slab.h>

namespace {

// Beyond this many CPUs more locks stop paying for their memory.
constexpr unsigned int BUCKET_LOCKS_MAX_CPUS = 64;

} // namespace

extern "C" {

int __alloc_bucket_spinlocks(spinlock_t **locks, unsigned int *locks_mask, size_t max_size,
			     unsigned int cpu_mult, gfp_t gfp, const char *name,
			     struct lock_class_key *key)
{
	spinlock_t *tlocks;
	size_t size;

	if (cpu_mult) {
		unsigned int nr_pcpus = min(num_possible_cpus(), BUCKET_LOCKS_MAX_CPUS);

		// Before the CPU masks are filled in, the boot CPU still runs.
		if (!nr_pcpus)
			nr_pcpus = 1;

		size = min_t(size_t, max_size, (size_t)nr_pcpus * cpu_mult);
	} else {
		size = max_size;
	}

	tlocks = (spinlock_t *)kvmalloc_array(size, sizeof(spinlock_t), gfp);
	if (!tlocks)
		return -ENOMEM;
	for (size_t i = 0; i < size; i++)
		spin_lock_init(&tlocks[i]);

	*locks = tlocks;
	*locks_mask = (unsigned int)(size - 1);
	return 0;
}

void free_bucket_spinlocks(spinlock_t *locks)
{
	kvfree(locks);
}

} // extern "C"
