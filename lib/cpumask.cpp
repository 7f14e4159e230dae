// CPU masks: allocation of off-stack masks and the selection routines.
#include <kavro/bug.h>
#include <kavro/cpumask.h>
#include <kavro/kernel.h>
#include <kavro/percpu-defs.h>
#include <kavro/memblock.h>
#include <kavro/cache.h>
#include <kavro/slab.h>
#include <kavro/topology.h>

extern "C" {

/*
 * The global masks and topology tables are maintained by CPU management,
 * NUMA set-up and SMP bring-up. They are defined weak here so that the
 * library links on its own; the owners' definitions take precedence.
 */
__weak struct cpumask __cpu_possible_mask;
__weak struct cpumask __cpu_online_mask;
__weak struct cpumask __cpu_present_mask;
__weak struct cpumask __cpu_active_mask;
__weak atomic_t __num_online_cpus;

__weak DEFINE_PER_CPU(int, numa_node);
__weak cpumask_var_t node_to_cpumask_map[MAX_NUMNODES];
__weak DEFINE_PER_CPU_READ_MOSTLY(cpumask_var_t, cpu_sibling_map);
__weak DEFINE_PER_CPU_READ_MOSTLY(cpumask_var_t, cpu_core_map);

#define CPU_BIT_ROW(x) {1UL << (x)}
#define CPU_BIT_ROW4(x) CPU_BIT_ROW(x), CPU_BIT_ROW(x + 1), CPU_BIT_ROW(x + 2), CPU_BIT_ROW(x + 3)
#define CPU_BIT_ROW16(x) CPU_BIT_ROW4(x), CPU_BIT_ROW4(x + 4), CPU_BIT_ROW4(x + 8), CPU_BIT_ROW4(x + 12)

/* Row 0 is all zero; row 1 + b has bit b in its first word. */
const unsigned long cpu_bit_bitmap[BITS_PER_LONG + 1][BITS_TO_LONGS(NR_CPUS)] = {
	{0}, CPU_BIT_ROW16(0), CPU_BIT_ROW16(16), CPU_BIT_ROW16(32), CPU_BIT_ROW16(48),
};

/* The count changes only when the bit does, so repeated calls count once. */
__weak void set_cpu_online(unsigned int cpu, bool online)
{
	if (online) {
		if (!cpumask_test_and_set_cpu(cpu, &__cpu_online_mask))
			atomic_inc(&__num_online_cpus);
	} else {
		if (cpumask_test_and_clear_cpu(cpu, &__cpu_online_mask))
			atomic_dec(&__num_online_cpus);
	}
}

/*
 * Without the scheduler's distance tables the node's own CPUs come first
 * and all others follow in CPU order, which is exact for up to two nodes.
 */
__weak unsigned int sched_numa_find_nth_cpu(const struct cpumask *cpus, int cpu, int node)
{
	if (node == NUMA_NO_NODE)
		return cpumask_nth_and(cpu, cpus, cpu_online_mask);
	const struct cpumask *local = cpumask_of_node(node);
	unsigned int near = cpumask_weight_and(cpus, local);
	if ((unsigned int)cpu < near)
		return cpumask_nth_and(cpu, cpus, local);
	return cpumask_nth_andnot(cpu - near, cpus, local);
}

/* The node is a placement hint only: one general allocator serves all nodes. */
bool alloc_cpumask_var_node(cpumask_var_t *mask, gfp_t flags, int node)
{
	*mask = static_cast<cpumask_var_t>(kmalloc(cpumask_size(), flags));
	return *mask != nullptr;
}

void free_cpumask_var(cpumask_var_t mask)
{
	kfree(mask);
}

void alloc_bootmem_cpumask_var(cpumask_var_t *mask)
{
	*mask = static_cast<cpumask_var_t>(memblock_alloc(cpumask_size(), SMP_CACHE_BYTES));
	if (!*mask)
		panic("%s: Failed to allocate %u bytes\n", __func__, cpumask_size());
}

void free_bootmem_cpumask_var(cpumask_var_t mask)
{
	memblock_free(mask, cpumask_size());
}

unsigned int cpumask_next_wrap(int n, const struct cpumask *mask, int start, bool wrap)
{
	bool wrapped_here = false;

	for (;;) {
		unsigned int next = cpumask_next(n, mask);

		if (wrap && n < start && next >= (unsigned int)start)
			return nr_cpumask_bits;
		if (next < nr_cpumask_bits)
			return next;
		/*
		 * The end was reached. A second time means start lies beyond
		 * every member (an invalid start): stop instead of circling.
		 */
		if (wrapped_here)
			return nr_cpumask_bits;
		wrapped_here = true;
		wrap = true;
		n = -1;
	}
}

unsigned int cpumask_local_spread(unsigned int i, int node)
{
	unsigned int online = num_online_cpus();
	unsigned int cpu = nr_cpumask_bits;

	if (online) {
		i %= online;
		if (node == NUMA_NO_NODE)
			cpu = cpumask_nth(i, cpu_online_mask);
		else
			cpu = sched_numa_find_nth_cpu(cpu_online_mask, (int)i, node);
	}
	WARN_ON(cpu >= nr_cpumask_bits);
	return cpu;
}

} // extern "C"

namespace {

/*
 * Per CPU: the last CPU the distribute pickers returned there. Read and
 * written without a lock; a preemption in between only makes the spread
 * less even, the result is always a member.
 */
DEFINE_PER_CPU(unsigned int, distribute_cpu_mask_prev);

unsigned int &this_cpu_prev()
{
	return *raw_cpu_ptr(&distribute_cpu_mask_prev);
}

/*
 * Where the search starts: after the previous pick, but never past
 * nr_cpu_ids, so that the wrapped search below it stays within the words
 * an allocated mask has.
 */
unsigned int wrap_start(const unsigned int &prev)
{
	return kmin(READ_ONCE(prev) + 1, nr_cpumask_bits);
}

} // namespace

extern "C" {

unsigned int cpumask_any_and_distribute(const struct cpumask *src1p, const struct cpumask *src2p)
{
	unsigned int &prev = this_cpu_prev();
	unsigned int next = find_next_and_bit_wrap(cpumask_bits(src1p), cpumask_bits(src2p),
						   nr_cpumask_bits, wrap_start(prev));
	if (next < nr_cpumask_bits)
		WRITE_ONCE(prev, next);
	return next;
}

unsigned int cpumask_any_distribute(const struct cpumask *srcp)
{
	unsigned int &prev = this_cpu_prev();
	unsigned int next = find_next_bit_wrap(cpumask_bits(srcp), nr_cpumask_bits, wrap_start(prev));
	if (next < nr_cpumask_bits)
		WRITE_ONCE(prev, next);
	return next;
}

} // extern "C"
