/*
 * The vector matrix: per-CPU bitmaps of interrupt vectors in use, with the
 * counts that choose a CPU and refuse over-commitment. Callers serialise
 * every call (the vector domain's lock); the matrix has no lock.
 */
#pragma once

#include <kavro/cpumask.h>
#include <kavro/types.h>

struct cpumap {
	unsigned int available;
	unsigned int allocated;
	unsigned int managed;
	unsigned int managed_allocated;
	bool initialized;
	bool online;
	unsigned long *managed_map;
	unsigned long alloc_map[];
};

struct irq_matrix {
	unsigned int matrix_bits;
	unsigned int alloc_start;
	unsigned int alloc_end;
	unsigned int alloc_size;
	unsigned int global_available;
	unsigned int global_reserved;
	unsigned int systembits_inalloc;
	unsigned int total_allocated;
	unsigned int online_maps;
	struct cpumap *maps;		/* per-CPU */
	unsigned long *system_map;
	unsigned long scratch_map[];
};

extern "C" {
struct irq_matrix *irq_alloc_matrix(unsigned int matrix_bits, unsigned int alloc_start,
				    unsigned int alloc_end);
void irq_matrix_online(struct irq_matrix *m);
void irq_matrix_offline(struct irq_matrix *m);
void irq_matrix_assign_system(struct irq_matrix *m, unsigned int bit, bool replace);
[[nodiscard]] int irq_matrix_reserve_managed(struct irq_matrix *m, const struct cpumask *msk);
void irq_matrix_remove_managed(struct irq_matrix *m, const struct cpumask *msk);
[[nodiscard]] int irq_matrix_alloc_managed(struct irq_matrix *m, const struct cpumask *msk,
					   unsigned int *mapped_cpu);
void irq_matrix_assign(struct irq_matrix *m, unsigned int bit);
void irq_matrix_reserve(struct irq_matrix *m);
void irq_matrix_remove_reserved(struct irq_matrix *m);
[[nodiscard]] int irq_matrix_alloc(struct irq_matrix *m, const struct cpumask *msk, bool reserved,
				   unsigned int *mapped_cpu);
void irq_matrix_free(struct irq_matrix *m, unsigned int cpu, unsigned int bit, bool managed);
unsigned int irq_matrix_available(struct irq_matrix *m, bool cpudown);
unsigned int irq_matrix_reserved(struct irq_matrix *m);
unsigned int irq_matrix_allocated(struct irq_matrix *m);
}
