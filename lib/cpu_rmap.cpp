// CPU reverse maps, and their upkeep from interrupt affinity notifications.
#include <kavro/cpu_rmap.h>
#include <kavro/errno.h>
#include <kavro/interrupt.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/topology.h>

extern "C" {

struct cpu_rmap *alloc_cpu_rmap(unsigned int size, gfp_t flags)
{
	// Slot numbers are 16 bits; a map without slots would divide by zero below.
	if (size == 0 || size > 0xffff)
		return nullptr;

	const size_t near_size = sizeof(((struct cpu_rmap *)nullptr)->near[0]);
	size_t obj_offset = ALIGN(sizeof(struct cpu_rmap) + nr_cpu_ids * near_size, sizeof(void *));
	auto *rmap = static_cast<struct cpu_rmap *>(
		kzalloc(obj_offset + size * sizeof(void *), flags));
	if (!rmap)
		return nullptr;

	kref_init(&rmap->refcount);
	rmap->obj = reinterpret_cast<void **>(reinterpret_cast<char *>(rmap) + obj_offset);

	// Round-robin start with infinite distance: any known distance wins.
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		rmap->near[cpu].index = (u16)(cpu % size);
		rmap->near[cpu].dist = CPU_RMAP_DIST_INF;
	}
	rmap->size = (u16)size;
	return rmap;
}

} // extern "C"

namespace {

void cpu_rmap_release(struct kref *ref)
{
	kfree(container_of(ref, struct cpu_rmap, refcount));
}

// Takes the nearest object of the lowest CPU in mask that is within dist,
// if that is nearer than what cpu has.
bool cpu_rmap_copy_neigh(struct cpu_rmap *rmap, unsigned int cpu, const struct cpumask *mask,
			 u16 dist)
{
	if (rmap->near[cpu].dist <= dist)
		return false;
	unsigned int neigh;
	for_each_cpu(neigh, mask) {
		if (rmap->near[neigh].dist <= dist) {
			WRITE_ONCE(rmap->near[cpu].index, rmap->near[neigh].index);
			rmap->near[cpu].dist = dist;
			return true;
		}
	}
	return false;
}

} // namespace

extern "C" {

int cpu_rmap_put(struct cpu_rmap *rmap)
{
	return kref_put(&rmap->refcount, cpu_rmap_release);
}

int cpu_rmap_add(struct cpu_rmap *rmap, void *obj)
{
	for (u16 index = 0; index < rmap->size; index++) {
		if (!rmap->obj[index]) {
			WRITE_ONCE(rmap->obj[index], obj);
			return index;
		}
	}
	return -ENOSPC;
}

int cpu_rmap_update(struct cpu_rmap *rmap, u16 index, const struct cpumask *affinity)
{
	cpumask_var_t update_mask;
	unsigned int cpu;

	if (!zalloc_cpumask_var(&update_mask, GFP_KERNEL))
		return -ENOMEM;

	// The object may have moved away from CPUs that pointed at it.
	for_each_online_cpu(cpu) {
		if (rmap->near[cpu].index == index) {
			rmap->near[cpu].dist = CPU_RMAP_DIST_INF;
			cpumask_set_cpu(cpu, update_mask);
		}
	}

	for_each_cpu(cpu, affinity) {
		WRITE_ONCE(rmap->near[cpu].index, index);
		rmap->near[cpu].dist = 0;
		cpumask_or(update_mask, update_mask, cpumask_of_node(cpu_to_node((int)cpu)));
	}

	/*
	 * In increasing CPU order, so a CPU may copy from one that this pass
	 * already changed. Nothing beyond the node is computed.
	 */
	for_each_cpu(cpu, update_mask) {
		if (cpu_rmap_copy_neigh(rmap, cpu, topology_sibling_cpumask(cpu), 1))
			continue;
		if (cpu_rmap_copy_neigh(rmap, cpu, topology_core_cpumask(cpu), 2))
			continue;
		cpu_rmap_copy_neigh(rmap, cpu, cpumask_of_node(cpu_to_node((int)cpu)), 3);
	}

	free_cpumask_var(update_mask);
	return 0;
}

} // extern "C"

namespace {

// One per interrupt attached; the glue itself is the object in its slot.
struct irq_glue {
	struct irq_affinity_notify notify;
	struct cpu_rmap *rmap;
	u16 index;
};

void irq_cpu_rmap_notify(struct irq_affinity_notify *notify, const cpumask_t *mask)
{
	struct irq_glue *glue = container_of(notify, struct irq_glue, notify);

	int rc = cpu_rmap_update(glue->rmap, glue->index, mask);
	if (rc)
		pr_warn("irq_cpu_rmap_notify: update failed: %d\n", rc);
}

// The notifier's last reference is gone: free the slot and the glue's map reference.
void irq_cpu_rmap_release(struct kref *ref)
{
	struct irq_glue *glue = container_of(ref, struct irq_glue, notify.kref);

	WRITE_ONCE(glue->rmap->obj[glue->index], nullptr);
	cpu_rmap_put(glue->rmap);
	kfree(glue);
}

} // namespace

extern "C" {

void free_irq_cpu_rmap(struct cpu_rmap *rmap)
{
	if (!rmap)
		return;
	// Each removal releases its glue, which clears the slot and drops a reference.
	for (u16 index = 0; index < rmap->size; index++) {
		auto *glue = static_cast<struct irq_glue *>(rmap->obj[index]);
		if (glue)
			irq_set_affinity_notifier(glue->notify.irq, nullptr);
	}
	cpu_rmap_put(rmap);
}

int irq_cpu_rmap_add(struct cpu_rmap *rmap, int irq)
{
	auto *glue = static_cast<struct irq_glue *>(kzalloc(sizeof(struct irq_glue), GFP_KERNEL));
	int rc;

	if (!glue)
		return -ENOMEM;
	glue->notify.notify = irq_cpu_rmap_notify;
	glue->notify.release = irq_cpu_rmap_release;
	glue->rmap = rmap;
	cpu_rmap_get(rmap);
	rc = cpu_rmap_add(rmap, glue);
	if (rc < 0)
		goto err_add;

	glue->index = (u16)rc;
	rc = irq_set_affinity_notifier((unsigned int)irq, &glue->notify);
	if (rc)
		goto err_set;
	return 0;

err_set:
	WRITE_ONCE(rmap->obj[glue->index], nullptr);
err_add:
	cpu_rmap_put(glue->rmap);
	kfree(glue);
	return rc;
}

int irq_cpu_rmap_remove(struct cpu_rmap *rmap, int irq)
{
	return irq_set_affinity_notifier((unsigned int)irq, nullptr);
}

} // extern "C"
