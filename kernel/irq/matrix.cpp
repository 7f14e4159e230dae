// The vector matrix: which vectors each CPU has handed out, reserved for
// managed interrupts or given to the system, and the counts the vector
// domain uses to pick the least loaded CPU.

#include <kavro/bitmap.h>
#include <kavro/bitops.h>
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/find.h>
#include <kavro/gfp_types.h>
#include <kavro/irq_matrix.h>
#include <kavro/kernel.h>
#include <kavro/percpu.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/smp.h>

extern "C" {

struct irq_matrix *irq_alloc_matrix(unsigned int matrix_bits, unsigned int alloc_start,
				    unsigned int alloc_end)
{
	unsigned int words = BITS_TO_LONGS(matrix_bits);
	auto *m = static_cast<struct irq_matrix *>(
		kzalloc(sizeof(struct irq_matrix) + 2 * words * sizeof(unsigned long), GFP_KERNEL));
	if (!m)
		return nullptr;
	m->system_map = &m->scratch_map[words];
	m->matrix_bits = matrix_bits;
	m->alloc_start = alloc_start;
	m->alloc_end = alloc_end;
	m->alloc_size = alloc_end - alloc_start;
	m->maps = static_cast<struct cpumap *>(__alloc_percpu(
		sizeof(struct cpumap) + 2 * words * sizeof(unsigned long), __alignof__(struct cpumap)));
	if (!m->maps) {
		kfree(m);
		return nullptr;
	}
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct cpumap *cm = per_cpu_ptr(m->maps, cpu);
		cm->managed_map = &cm->alloc_map[words];
	}
	return m;
}

void irq_matrix_online(struct irq_matrix *m)
{
	struct cpumap *cm = this_cpu_ptr(m->maps);
	if (WARN_ON(cm->online))
		return;
	if (!cm->initialized) {
		cm->available = m->alloc_size - (cm->managed + m->systembits_inalloc);
		cm->initialized = true;
	}
	m->global_available += cm->available;
	cm->online = true;
	m->online_maps++;
}

void irq_matrix_offline(struct irq_matrix *m)
{
	struct cpumap *cm = this_cpu_ptr(m->maps);
	m->global_available -= cm->available;
	cm->online = false;
	m->online_maps--;
}

// The first vector free of allocations, managed reservations and system
// use, marked taken in the map the caller asks for; alloc_end when none.
static unsigned int matrix_alloc_area(struct irq_matrix *m, struct cpumap *cm, bool managed)
{
	unsigned int end = m->alloc_end;
	bitmap_or(m->scratch_map, cm->managed_map, m->system_map, end);
	bitmap_or(m->scratch_map, m->scratch_map, cm->alloc_map, end);
	unsigned int area = find_next_zero_bit(m->scratch_map, end, m->alloc_start);
	if (area >= end)
		return area;
	set_bit(area, managed ? cm->managed_map : cm->alloc_map);
	return area;
}

// The online CPU of the mask with the most vectors left; the lowest one
// on a tie. UINT_MAX when none has any.
static unsigned int matrix_find_best_cpu(struct irq_matrix *m, const struct cpumask *msk)
{
	unsigned int cpu, best_cpu = UINT_MAX, maxavl = 0;
	for_each_cpu(cpu, msk) {
		struct cpumap *cm = per_cpu_ptr(m->maps, cpu);
		if (!cm->online || cm->available <= maxavl)
			continue;
		best_cpu = cpu;
		maxavl = cm->available;
	}
	return best_cpu;
}

// The online CPU of the mask with the fewest managed allocations; the
// highest one on a tie.
static unsigned int matrix_find_best_cpu_managed(struct irq_matrix *m, const struct cpumask *msk)
{
	unsigned int cpu, best_cpu = UINT_MAX, allocated = UINT_MAX;
	for_each_cpu(cpu, msk) {
		struct cpumap *cm = per_cpu_ptr(m->maps, cpu);
		if (!cm->online || cm->managed_allocated > allocated)
			continue;
		best_cpu = cpu;
		allocated = cm->managed_allocated;
	}
	return best_cpu;
}

void irq_matrix_assign_system(struct irq_matrix *m, unsigned int bit, bool replace)
{
	struct cpumap *cm = this_cpu_ptr(m->maps);
	BUG_ON(bit > m->matrix_bits);
	BUG_ON(m->online_maps > 1 || (m->online_maps && !replace));

	set_bit(bit, m->system_map);
	if (replace) {
		BUG_ON(!test_and_clear_bit(bit, cm->alloc_map));
		cm->allocated--;
		m->total_allocated--;
	}
	if (bit >= m->alloc_start && bit < m->alloc_end)
		m->systembits_inalloc++;
}

int irq_matrix_reserve_managed(struct irq_matrix *m, const struct cpumask *msk)
{
	unsigned int cpu, failed_cpu;
	for_each_cpu(cpu, msk) {
		struct cpumap *cm = per_cpu_ptr(m->maps, cpu);
		unsigned int bit = matrix_alloc_area(m, cm, true);
		if (bit >= m->alloc_end) {
			failed_cpu = cpu;
			goto cleanup;
		}
		cm->managed++;
		if (cm->online) {
			cm->available--;
			m->global_available--;
		}
	}
	return 0;

cleanup:
	for_each_cpu(cpu, msk) {
		if (cpu == failed_cpu)
			break;
		irq_matrix_remove_managed(m, cpumask_of(cpu));
	}
	return -ENOSPC;
}

void irq_matrix_remove_managed(struct irq_matrix *m, const struct cpumask *msk)
{
	unsigned int cpu;
	for_each_cpu(cpu, msk) {
		struct cpumap *cm = per_cpu_ptr(m->maps, cpu);
		if (WARN_ON_ONCE(!cm->managed))
			continue;
		// A reservation that is not allocated: the first one will do.
		unsigned int bit = find_next_andnot_bit(cm->managed_map, cm->alloc_map, m->alloc_end, 0);
		if (WARN_ON_ONCE(bit >= m->alloc_end))
			continue;
		clear_bit(bit, cm->managed_map);
		cm->managed--;
		if (cm->online) {
			cm->available++;
			m->global_available++;
		}
	}
}

int irq_matrix_alloc_managed(struct irq_matrix *m, const struct cpumask *msk, unsigned int *mapped_cpu)
{
	if (cpumask_empty(msk))
		return -EINVAL;
	unsigned int cpu = matrix_find_best_cpu_managed(m, msk);
	if (cpu == UINT_MAX)
		return -ENOSPC;
	struct cpumap *cm = per_cpu_ptr(m->maps, cpu);
	unsigned int bit = find_next_andnot_bit(cm->managed_map, cm->alloc_map, m->alloc_end, 0);
	if (bit >= m->alloc_end)
		return -ENOSPC;
	set_bit(bit, cm->alloc_map);
	cm->allocated++;
	cm->managed_allocated++;
	m->total_allocated++;
	*mapped_cpu = cpu;
	return bit;
}

void irq_matrix_assign(struct irq_matrix *m, unsigned int bit)
{
	struct cpumap *cm = this_cpu_ptr(m->maps);
	if (WARN_ON_ONCE(bit < m->alloc_start || bit >= m->alloc_end))
		return;
	if (WARN_ON_ONCE(test_and_set_bit(bit, cm->alloc_map)))
		return;
	cm->allocated++;
	m->total_allocated++;
	cm->available--;
	m->global_available--;
}

void irq_matrix_reserve(struct irq_matrix *m)
{
	if (m->global_reserved == m->global_available)
		pr_warn("Interrupt reservation exceeds available resources\n");
	m->global_reserved++;
}

void irq_matrix_remove_reserved(struct irq_matrix *m)
{
	m->global_reserved--;
}

int irq_matrix_alloc(struct irq_matrix *m, const struct cpumask *msk, bool reserved,
		     unsigned int *mapped_cpu)
{
	if (cpumask_empty(msk))
		return -EINVAL;
	unsigned int cpu = matrix_find_best_cpu(m, msk);
	if (cpu == UINT_MAX)
		return -ENOSPC;
	struct cpumap *cm = per_cpu_ptr(m->maps, cpu);
	unsigned int bit = matrix_alloc_area(m, cm, false);
	if (bit >= m->alloc_end)
		return -ENOSPC;
	cm->allocated++;
	cm->available--;
	m->total_allocated++;
	m->global_available--;
	if (reserved)
		m->global_reserved--;
	*mapped_cpu = cpu;
	return bit;
}

void irq_matrix_free(struct irq_matrix *m, unsigned int cpu, unsigned int bit, bool managed)
{
	struct cpumap *cm = per_cpu_ptr(m->maps, cpu);
	if (WARN_ON_ONCE(bit < m->alloc_start || bit >= m->alloc_end))
		return;
	if (WARN_ON_ONCE(!test_and_clear_bit(bit, cm->alloc_map)))
		return;
	cm->allocated--;
	if (managed)
		cm->managed_allocated--;	// the reservation stays
	if (cm->online)
		m->total_allocated--;
	if (!managed) {
		cm->available++;
		if (cm->online)
			m->global_available++;
	}
}

unsigned int irq_matrix_available(struct irq_matrix *m, bool cpudown)
{
	struct cpumap *cm = this_cpu_ptr(m->maps);
	if (!cpudown)
		return m->global_available;
	return m->global_available - cm->available;
}

unsigned int irq_matrix_reserved(struct irq_matrix *m)
{
	return m->global_reserved;
}

unsigned int irq_matrix_allocated(struct irq_matrix *m)
{
	struct cpumap *cm = this_cpu_ptr(m->maps);
	return cm->allocated - cm->managed_allocated;
}

} // extern "C"
