// Spreading a multi-vector device's interrupts over the CPUs: the vectors
// a driver asks for are split into sets, each set spread evenly over all
// CPUs (node by node), with vectors at either end left at the default
// affinity; the spread ones are managed, following their CPUs through
// hotplug.

#include <kavro/bug.h>
#include <kavro/cpuhotplug.h>
#include <kavro/cpumask.h>
#include <kavro/group_cpus.h>
#include <kavro/interrupt.h>
#include <kavro/irq.h>
#include <kavro/slab.h>

extern "C" {

void default_calc_sets(struct irq_affinity *affd, unsigned int affvecs)
{
	affd->nr_sets = 1;
	affd->set_size[0] = affvecs;
}

struct irq_affinity_desc *irq_create_affinity_masks(unsigned int nvecs, struct irq_affinity *affd)
{
	unsigned int reserved = affd->pre_vectors + affd->post_vectors;
	unsigned int affvecs = nvecs > reserved ? nvecs - reserved : 0;

	if (!affd->calc_sets)
		affd->calc_sets = default_calc_sets;
	// Called also when nothing is spread, so that the driver can adapt.
	affd->calc_sets(affd, affvecs);
	if (WARN_ON_ONCE(affd->nr_sets > IRQ_AFFINITY_MAX_SETS))
		return nullptr;
	if (!affvecs)
		return nullptr;

	auto *masks = static_cast<struct irq_affinity_desc *>(kcalloc(nvecs, sizeof(struct irq_affinity_desc), GFP_KERNEL));
	if (!masks)
		return nullptr;

	unsigned int curvec;
	for (curvec = 0; curvec < affd->pre_vectors; curvec++)
		cpumask_copy(&masks[curvec].mask, irq_default_affinity);

	unsigned int usedvecs = 0;
	for (unsigned int i = 0; i < affd->nr_sets; i++) {
		unsigned int this_vecs = affd->set_size[i];
		struct cpumask *result = group_cpus_evenly(this_vecs);
		if (!result) {
			kfree(masks);
			return nullptr;
		}
		for (unsigned int j = 0; j < this_vecs; j++)
			cpumask_copy(&masks[curvec + j].mask, &result[j]);
		kfree(result);
		curvec += this_vecs;
		usedvecs += this_vecs;
	}

	// What the sets did not use, and the vectors after them, take the
	// default affinity.
	curvec = affd->pre_vectors + (usedvecs < affvecs ? usedvecs : affvecs);
	for (; curvec < nvecs; curvec++)
		cpumask_copy(&masks[curvec].mask, irq_default_affinity);

	for (unsigned int i = affd->pre_vectors; i < nvecs - affd->post_vectors; i++)
		masks[i].is_managed = 1;
	return masks;
}

unsigned int irq_calc_affinity_vectors(unsigned int minvec, unsigned int maxvec,
				       const struct irq_affinity *affd)
{
	unsigned int resv = affd->pre_vectors + affd->post_vectors;

	if (resv > minvec)
		return 0;
	// A driver with its own sets decides the split itself.
	if (affd->calc_sets)
		return maxvec;
	cpus_read_lock();
	unsigned int cpus = num_possible_cpus();
	cpus_read_unlock();
	return resv + (cpus < maxvec - resv ? cpus : maxvec - resv);
}

} // extern "C"
