// Even grouping of CPUs, node by node, for per-queue and per-vector affinity.
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/group_cpus.h>
#include <kavro/kernel.h>
#include <kavro/nodemask.h>
#include <kavro/slab.h>
#include <kavro/sort.h>
#include <kavro/topology.h>

namespace {

// Per node: first its CPU count, after apportioning its group count;
// UINT_MAX marks a node without CPUs in the mask being spread.
struct node_groups {
	unsigned int id;
	union {
		unsigned int ngroups;
		unsigned int ncpus;
	};
};

// Moves k CPUs from nmsk into the group, each followed by its siblings
// while room is left, so that threads of one core share a group.
void grp_spread_init_one(struct cpumask *grpmsk, struct cpumask *nmsk, unsigned int k)
{
	while (k > 0) {
		unsigned int cpu = cpumask_first(nmsk);
		if (cpu >= nr_cpu_ids)
			return;
		cpumask_clear_cpu(cpu, nmsk);
		cpumask_set_cpu(cpu, grpmsk);
		k--;

		const struct cpumask *siblmsk = topology_sibling_cpumask(cpu);
		for (int sibl = -1; k > 0;) {
			sibl = (int)cpumask_next(sibl, siblmsk);
			if ((unsigned int)sibl >= nr_cpu_ids)
				break;
			if (!cpumask_test_and_clear_cpu(sibl, nmsk))
				continue;
			cpumask_set_cpu(sibl, grpmsk);
			k--;
		}
	}
}

cpumask_var_t *alloc_node_to_cpumask(void)
{
	auto *masks = static_cast<cpumask_var_t *>(kcalloc(nr_node_ids, sizeof(cpumask_var_t),
							   GFP_KERNEL));
	if (!masks)
		return nullptr;
	for (unsigned int node = 0; node < nr_node_ids; node++) {
		if (!zalloc_cpumask_var(&masks[node], GFP_KERNEL)) {
			while (node--)
				free_cpumask_var(masks[node]);
			kfree(masks);
			return nullptr;
		}
	}
	return masks;
}

void free_node_to_cpumask(cpumask_var_t *masks)
{
	for (unsigned int node = 0; node < nr_node_ids; node++)
		free_cpumask_var(masks[node]);
	kfree(masks);
}

void build_node_to_cpumask(cpumask_var_t *masks)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		int node = cpu_to_node((int)cpu);
		// A node number outside the table would write past it.
		if (WARN_ON_ONCE(node < 0 || (unsigned int)node >= nr_node_ids))
			node = 0;
		cpumask_set_cpu(cpu, masks[node]);
	}
}

unsigned int get_nodes_in_cpumask(cpumask_var_t *node_to_cpumask, const struct cpumask *mask,
				  nodemask_t *nodemsk)
{
	unsigned int nodes = 0;

	for (unsigned int n = 0; n < nr_node_ids; n++) {
		if (cpumask_intersects(mask, node_to_cpumask[n])) {
			node_set((int)n, nodemsk);
			nodes++;
		}
	}
	return nodes;
}

// The difference as a signed 32-bit value: a marked node sorts first.
int ncpus_cmp_func(const void *l, const void *r)
{
	const struct node_groups *ln = static_cast<const struct node_groups *>(l);
	const struct node_groups *rn = static_cast<const struct node_groups *>(r);
	return (int)(ln->ncpus - rn->ncpus);
}

/*
 * Shares numgrps groups among the nodes in proportion to their CPUs in
 * cpu_mask, every node with CPUs getting at least one. Visiting the nodes
 * with the fewest CPUs first, each takes numgrps * ncpus / remaining_ncpus
 * of what is left, which never leaves a later node short.
 */
void alloc_nodes_groups(unsigned int numgrps, cpumask_var_t *node_to_cpumask,
			const struct cpumask *cpu_mask, const nodemask_t *nodemsk,
			struct cpumask *nmsk, struct node_groups *node_groups)
{
	unsigned int remaining_ncpus = 0;

	for (unsigned int n = 0; n < nr_node_ids; n++) {
		node_groups[n].id = n;
		node_groups[n].ncpus = UINT_MAX;
	}
	for (unsigned int n = 0; n < nr_node_ids; n++) {
		if (!node_isset((int)n, nodemsk))
			continue;
		cpumask_and(nmsk, cpu_mask, node_to_cpumask[n]);
		unsigned int ncpus = cpumask_weight(nmsk);
		if (!ncpus)
			continue;
		remaining_ncpus += ncpus;
		node_groups[n].ncpus = ncpus;
	}

	numgrps = kmin(remaining_ncpus, numgrps);

	sort(node_groups, nr_node_ids, sizeof(node_groups[0]), ncpus_cmp_func, nullptr);

	for (unsigned int n = 0; n < nr_node_ids; n++) {
		if (node_groups[n].ncpus == UINT_MAX)
			continue;
		WARN_ON_ONCE(numgrps == 0);
		unsigned int ncpus = node_groups[n].ncpus;
		unsigned int ngroups = kmax(1U, numgrps * ncpus / remaining_ncpus);
		WARN_ON_ONCE(ngroups > ncpus);
		node_groups[n].ngroups = ngroups;
		remaining_ncpus -= ncpus;
		numgrps -= ngroups;
	}
}

// Spreads cpu_mask over the groups from startgrp on, wrapping at numgrps;
// returns the number of groups filled or -ENOMEM.
int __group_cpus_evenly(unsigned int startgrp, unsigned int numgrps,
			cpumask_var_t *node_to_cpumask, const struct cpumask *cpu_mask,
			struct cpumask *nmsk, struct cpumask *masks)
{
	const unsigned int last_grp = numgrps;
	unsigned int curgrp = startgrp;
	unsigned int done = 0;
	nodemask_t nodemsk = {};

	if (cpumask_empty(cpu_mask))
		return 0;

	unsigned int nodes = get_nodes_in_cpumask(node_to_cpumask, cpu_mask, &nodemsk);

	// No more groups than nodes: whole nodes share groups.
	if (numgrps <= nodes) {
		for (unsigned int n = 0; n < nr_node_ids; n++) {
			if (!node_isset((int)n, &nodemsk))
				continue;
			cpumask_and(nmsk, cpu_mask, node_to_cpumask[n]);
			cpumask_or(&masks[curgrp], &masks[curgrp], nmsk);
			if (++curgrp == last_grp)
				curgrp = 0;
		}
		return (int)numgrps;
	}

	auto *node_groups = static_cast<struct node_groups *>(
		kcalloc(nr_node_ids, sizeof(struct node_groups), GFP_KERNEL));
	if (!node_groups)
		return -ENOMEM;

	alloc_nodes_groups(numgrps, node_to_cpumask, cpu_mask, &nodemsk, nmsk, node_groups);

	for (unsigned int i = 0; i < nr_node_ids; i++) {
		struct node_groups *nv = &node_groups[i];

		if (nv->ngroups == UINT_MAX)
			continue;
		cpumask_and(nmsk, cpu_mask, node_to_cpumask[nv->id]);
		unsigned int ncpus = cpumask_weight(nmsk);
		if (!ncpus)
			continue;
		WARN_ON_ONCE(nv->ngroups > ncpus);

		// The first `extra` groups of the node take one CPU more.
		unsigned int extra_grps = ncpus % nv->ngroups;
		for (unsigned int v = 0; v < nv->ngroups; v++, curgrp++) {
			unsigned int cpus_per_grp = ncpus / nv->ngroups;
			if (extra_grps) {
				cpus_per_grp++;
				--extra_grps;
			}
			if (curgrp >= last_grp)
				curgrp = 0;
			grp_spread_init_one(&masks[curgrp], nmsk, cpus_per_grp);
		}
		done += nv->ngroups;
	}
	kfree(node_groups);
	return (int)done;
}

} // namespace

extern "C" struct cpumask *group_cpus_evenly(unsigned int numgrps)
{
	cpumask_var_t *node_to_cpumask;
	cpumask_var_t nmsk, npresmsk;
	struct cpumask *masks = nullptr;
	unsigned int nr_present = 0, nr_others = 0;
	int ret = -ENOMEM;

	if (numgrps == 0)
		return nullptr;
	if (!zalloc_cpumask_var(&nmsk, GFP_KERNEL))
		return nullptr;
	if (!zalloc_cpumask_var(&npresmsk, GFP_KERNEL))
		goto fail_nmsk;
	node_to_cpumask = alloc_node_to_cpumask();
	if (!node_to_cpumask)
		goto fail_npresmsk;
	masks = static_cast<struct cpumask *>(kcalloc(numgrps, sizeof(*masks), GFP_KERNEL));
	if (!masks)
		goto fail_node_to_cpumask;

	build_node_to_cpumask(node_to_cpumask);

	/*
	 * One snapshot of the present CPUs, taken without the hot-plug lock,
	 * serves both stages: a CPU that comes or goes meanwhile lands in
	 * exactly one of them.
	 */
	cpumask_copy(npresmsk, cpu_present_mask);

	ret = __group_cpus_evenly(0, numgrps, node_to_cpumask, npresmsk, nmsk, masks);
	if (ret < 0)
		goto fail_build_affinity;
	nr_present = (unsigned int)ret;

	// CPUs that may be plugged in later fill the groups after the present ones.
	cpumask_andnot(npresmsk, cpu_possible_mask, npresmsk);
	ret = __group_cpus_evenly(nr_present < numgrps ? nr_present : 0, numgrps,
				  node_to_cpumask, npresmsk, nmsk, masks);
	if (ret >= 0)
		nr_others = (unsigned int)ret;

fail_build_affinity:
	if (ret >= 0)
		WARN_ON(nr_present + nr_others < numgrps);

fail_node_to_cpumask:
	free_node_to_cpumask(node_to_cpumask);

fail_npresmsk:
	free_cpumask_var(npresmsk);

fail_nmsk:
	free_cpumask_var(nmsk);
	if (ret < 0) {
		kfree(masks);
		return nullptr;
	}
	return masks;
}
