// In-kernel tests of the scheduling domains built at the end of SMP
// start-up: every CPU's tree spans the machine at the top, each domain
// contains its CPU, and its groups cover the span exactly once.

#include <kavro/ktest.h>
#include <kavro/rcupdate.h>
#include "sched.h"

KTEST(smp, scheduling_domains_cover_their_spans_with_disjoint_groups)
{
	unsigned int cpu;

	rcu_read_lock();
	for_each_online_cpu(cpu) {
		struct sched_domain *sd = cpu_rq(cpu)->sd, *top = nullptr;

		// One CPU has nothing to balance with: no domain at all.
		if (num_online_cpus() == 1) {
			KEXPECT_TRUE(sd == nullptr);
			continue;
		}
		KASSERT_TRUE(sd != nullptr, "CPU %u has no domain", cpu);
		KEXPECT_TRUE(cpu_rq(cpu)->rd != &def_root_domain, "CPU %u", cpu);
		for (; sd; sd = sd->parent) {
			top = sd;
			KEXPECT_TRUE(cpumask_test_cpu(cpu, sched_domain_span(sd)), "CPU %u %s", cpu, sd->name);
			KEXPECT_EQ(sd->span_weight, cpumask_weight(sched_domain_span(sd)));
			KEXPECT_TRUE(cpumask_test_cpu(cpu, sched_group_span(sd->groups)),
				     "the first group is the CPU's own");
			struct cpumask covered;
			cpumask_clear(&covered);
			unsigned int weights = 0, groups = 0;
			struct sched_group *sg = sd->groups;
			do {
				KEXPECT_FALSE(cpumask_intersects(&covered, sched_group_span(sg)));
				cpumask_or(&covered, &covered, sched_group_span(sg));
				weights += sg->group_weight;
				groups++;
				sg = sg->next;
			} while (sg != sd->groups && groups <= nr_cpu_ids);
			KEXPECT_TRUE(cpumask_equal(&covered, sched_domain_span(sd)), "CPU %u %s", cpu, sd->name);
			KEXPECT_EQ(weights, sd->span_weight);
			KEXPECT_GT(groups, 1u, "a domain of one group is removed");
			if (sd->parent)
				KEXPECT_TRUE(cpumask_subset(sched_domain_span(sd), sched_domain_span(sd->parent)));
		}
		KEXPECT_TRUE(cpumask_equal(sched_domain_span(top), cpu_online_mask), "CPU %u", cpu);
		KEXPECT_TRUE(cpumask_test_cpu(cpu, cpu_rq(cpu)->rd->span));
		KEXPECT_TRUE(cpumask_test_cpu(cpu, cpu_rq(cpu)->rd->online));
	}
	rcu_read_unlock();
}
