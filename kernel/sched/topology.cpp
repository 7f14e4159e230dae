// Scheduling domains and root domains: from the architecture's list of
// levels, each CPU gets a tree of domains (its siblings, its cache, its
// package), each domain a circle of groups, one per child span; levels
// that add nothing are removed, the tree is attached to the runqueue with
// its root domain, and the per-CPU shortcuts the fair class reads are
// refreshed. Old trees and root domains are freed after a grace period.

#include <kavro/init.h>
#include <kavro/kstrtox.h>
#include <kavro/rcupdate.h>
#include <kavro/sched/topology.h>
#include <kavro/slab.h>
#include <kavro/topology.h>
#include "sched.h"

extern "C" {
const struct cpumask *cpu_smt_mask(int cpu) __weak;
const struct cpumask *cpu_clustergroup_mask(int cpu) __weak;
const struct cpumask *cpu_coregroup_mask(int cpu) __weak;

struct root_domain def_root_domain;

DEFINE_PER_CPU(struct sched_domain *, sd_llc);
DEFINE_PER_CPU(int, sd_llc_size);
DEFINE_PER_CPU(int, sd_llc_id);
DEFINE_PER_CPU(int, sd_share_id);
DEFINE_PER_CPU(struct sched_domain_shared *, sd_llc_shared);
int sched_domain_level_max;
}

/* ---- Levels ---- */

static int cpu_smt_flags(void)
{
	return SD_SHARE_CPUCAPACITY | SD_SHARE_LLC;
}

static int cpu_cluster_flags(void)
{
	return SD_CLUSTER | SD_SHARE_LLC;
}

static int cpu_core_flags(void)
{
	return SD_SHARE_LLC;
}

static const struct cpumask *node_mask(int cpu)
{
	return cpumask_of_node(cpu_to_node(cpu));
}

static const struct cpumask *self_mask(int cpu)
{
	return cpumask_of(cpu);
}

// Without the architecture's masks: each CPU is its own thread, cluster
// and cache, the node is the package.
static const struct cpumask *smt_mask(int cpu)
{
	return cpu_smt_mask ? cpu_smt_mask(cpu) : self_mask(cpu);
}

static const struct cpumask *cluster_mask(int cpu)
{
	return cpu_clustergroup_mask ? cpu_clustergroup_mask(cpu) : self_mask(cpu);
}

static const struct cpumask *core_mask(int cpu)
{
	return cpu_coregroup_mask ? cpu_coregroup_mask(cpu) : self_mask(cpu);
}

static struct sched_domain_topology_level default_topology[] = {
	{smt_mask, cpu_smt_flags, 0, 0, {}, "SMT"},
	{cluster_mask, cpu_cluster_flags, 0, 0, {}, "CLS"},
	{core_mask, cpu_core_flags, 0, 0, {}, "MC"},
	{node_mask, nullptr, 0, 0, {}, "PKG"},
	{},
};

static struct sched_domain_topology_level *sched_domain_topology = default_topology;
static bool sched_smp_initialized;

#define for_each_sd_topology(tl) for (tl = sched_domain_topology; tl->mask; tl++)

extern "C" void set_sched_topology(struct sched_domain_topology_level *tl)
{
	if (WARN_ON_ONCE(sched_smp_initialized))
		return;
	sched_domain_topology = tl;
}

/* ---- Root domains ---- */

extern "C" int init_rootdomain(struct root_domain *rd)
{
	if (!zalloc_cpumask_var(&rd->span, GFP_KERNEL))
		return -ENOMEM;
	if (!zalloc_cpumask_var(&rd->online, GFP_KERNEL))
		goto free_span;
	if (!zalloc_cpumask_var(&rd->rto_mask, GFP_KERNEL))
		goto free_online;
	rd->rto_cpu = -1;
	raw_spin_lock_init(&rd->rto_lock);
	init_irq_work(&rd->rto_push_work, rto_push_irq_work_func);
	atomic_set(&rd->rto_push_work.node.a_flags, IRQ_WORK_HARD_IRQ);
	init_dl_bw(&rd->dl_bw);
	if (cpupri_init(&rd->cpupri) != 0)
		goto free_rto_mask;
	return 0;
free_rto_mask:
	free_cpumask_var(rd->rto_mask);
free_online:
	free_cpumask_var(rd->online);
free_span:
	free_cpumask_var(rd->span);
	return -ENOMEM;
}

extern "C" void init_defrootdomain(void)
{
	BUG_ON(init_rootdomain(&def_root_domain));
	atomic_set(&def_root_domain.refcount, 1);
}

static void free_rootdomain(struct callback_head *rcu)
{
	struct root_domain *rd = container_of(rcu, struct root_domain, rcu);

	cpupri_cleanup(&rd->cpupri);
	free_cpumask_var(rd->rto_mask);
	free_cpumask_var(rd->online);
	free_cpumask_var(rd->span);
	kfree(rd);
}

// The real-time push chain holds the root domain across its hops.
extern "C" void sched_get_rd(struct root_domain *rd)
{
	atomic_inc(&rd->refcount);
}

extern "C" void sched_put_rd(struct root_domain *rd)
{
	if (!atomic_dec_and_test(&rd->refcount))
		return;
	call_rcu(&rd->rcu, free_rootdomain);
}

extern "C" void rq_attach_root(struct rq *rq, struct root_domain *rd)
{
	struct root_domain *old_rd = nullptr;
	unsigned long flags;

	flags = _raw_spin_lock_irqsave(&rq->__lock);
	if (rq->rd) {
		old_rd = rq->rd;
		if (cpumask_test_cpu((unsigned int)rq->cpu, old_rd->online))
			set_rq_offline(rq);
		cpumask_clear_cpu((unsigned int)rq->cpu, old_rd->span);
		// Still referenced elsewhere: not ours to free.
		if (!atomic_dec_and_test(&old_rd->refcount))
			old_rd = nullptr;
	}
	atomic_inc(&rd->refcount);
	rq->rd = rd;
	cpumask_set_cpu((unsigned int)rq->cpu, rd->span);
	if (cpumask_test_cpu((unsigned int)rq->cpu, cpu_active_mask)) {
		rq->online = 0;
		set_rq_online(rq);
	}
	raw_spin_unlock_irqrestore(&rq->__lock, flags);

	if (old_rd)
		call_rcu(&old_rd->rcu, free_rootdomain);
}

/* ---- Building ---- */

// Everything one build allocates, per level and CPU, before the domains
// claim what they keep.
struct build_data {
	struct sched_domain **sd;		/* [level * nr_cpu_ids + cpu] */
	struct sched_domain_shared **sds;
	struct sched_group **sg;
	struct sched_group_capacity **sgc;
	struct sched_domain **lowest;		/* per CPU */
	struct root_domain *rd;
	int nr_levels;
};

static size_t slot(int level, int cpu)
{
	return (size_t)level * nr_cpu_ids + (size_t)cpu;
}

static void free_build(struct build_data *d)
{
	size_t n = (size_t)d->nr_levels * nr_cpu_ids;

	for (size_t i = 0; d->sd && i < n; i++) {
		// A claimed slot was cleared; what is left was never used.
		kfree(d->sd[i]);
		if (d->sds && d->sds[i])
			kfree(d->sds[i]);
		if (d->sg && d->sg[i])
			kfree(d->sg[i]);
		if (d->sgc && d->sgc[i])
			kfree(d->sgc[i]);
	}
	kfree(d->sd);
	kfree(d->sds);
	kfree(d->sg);
	kfree(d->sgc);
	kfree(d->lowest);
	if (d->rd && !atomic_read(&d->rd->refcount))
		free_rootdomain(&d->rd->rcu);
}

static int alloc_build(struct build_data *d, const struct cpumask *cpu_map)
{
	struct sched_domain_topology_level *tl;
	unsigned int cpu;

	memset(d, 0, sizeof(*d));
	for_each_sd_topology(tl)
		d->nr_levels++;
	size_t n = (size_t)d->nr_levels * nr_cpu_ids;
	d->sd = static_cast<struct sched_domain **>(kcalloc(n, sizeof(void *), GFP_KERNEL));
	d->sds = static_cast<struct sched_domain_shared **>(kcalloc(n, sizeof(void *), GFP_KERNEL));
	d->sg = static_cast<struct sched_group **>(kcalloc(n, sizeof(void *), GFP_KERNEL));
	d->sgc = static_cast<struct sched_group_capacity **>(kcalloc(n, sizeof(void *), GFP_KERNEL));
	d->lowest = static_cast<struct sched_domain **>(kcalloc(nr_cpu_ids, sizeof(void *), GFP_KERNEL));
	if (!d->sd || !d->sds || !d->sg || !d->sgc || !d->lowest)
		return -ENOMEM;

	for (int l = 0; l < d->nr_levels; l++) {
		for_each_cpu(cpu, cpu_map) {
			size_t i = slot(l, (int)cpu);
			d->sd[i] = static_cast<struct sched_domain *>(
				kzalloc(sizeof(struct sched_domain) + cpumask_size(), GFP_KERNEL));
			d->sds[i] = static_cast<struct sched_domain_shared *>(
				kzalloc(sizeof(struct sched_domain_shared), GFP_KERNEL));
			d->sg[i] = static_cast<struct sched_group *>(
				kzalloc(sizeof(struct sched_group) + cpumask_size(), GFP_KERNEL));
			d->sgc[i] = static_cast<struct sched_group_capacity *>(
				kzalloc(sizeof(struct sched_group_capacity) + cpumask_size(), GFP_KERNEL));
			if (!d->sd[i] || !d->sds[i] || !d->sg[i] || !d->sgc[i])
				return -ENOMEM;
			d->sg[i]->next = d->sg[i];
			d->sgc[i]->id = (int)cpu;
		}
	}
	d->rd = static_cast<struct root_domain *>(kzalloc(sizeof(struct root_domain), GFP_KERNEL));
	if (!d->rd)
		return -ENOMEM;
	if (init_rootdomain(d->rd)) {
		kfree(d->rd);
		d->rd = nullptr;
		return -ENOMEM;
	}
	return 0;
}

static int default_relax_domain_level = -1;

static int __init setup_relax_domain_level(char *str)
{
	int v;

	if (!kstrtoint(str, 0, &v))
		default_relax_domain_level = v;
	return 1;
}
__setup("relax_domain_level=", setup_relax_domain_level);

static struct sched_domain *sd_init(struct build_data *d, struct sched_domain_topology_level *tl, int level,
				    const struct cpumask *cpu_map, struct sched_domain *child, int cpu)
{
	struct sched_domain *sd = d->sd[slot(level, cpu)];
	unsigned int weight = cpumask_weight(tl->mask(cpu));
	int sd_flags = tl->sd_flags ? tl->sd_flags() : 0;
	static bool warned;

	if (sd_flags & ~0x4B80) {
		if (!warned) {
			warned = true;
			pr_warn("wrong sd_flags in topology description\n");
		}
		sd_flags &= 0x4B80;
	}
	sd->min_interval = weight;
	sd->max_interval = 2 * weight;
	sd->busy_factor = 16;
	sd->imbalance_pct = 117;
	sd->cache_nice_tries = 0;
	sd->flags = SD_BALANCE_NEWIDLE | SD_BALANCE_EXEC | SD_BALANCE_FORK | SD_WAKE_AFFINE |
		    SD_PREFER_SIBLING | sd_flags;
	sd->last_balance = jiffies;
	sd->balance_interval = weight;
	sd->max_newidle_lb_cost = 0;
	sd->last_decay_max_lb_cost = jiffies;
	sd->child = child;
	sd->name = tl->name;
	cpumask_and(sched_domain_span(sd), cpu_map, tl->mask(cpu));

	// All CPUs here have one capacity: no asymmetry flags.
	if (sd->flags & SD_SHARE_CPUCAPACITY) {
		sd->imbalance_pct = 110;
	} else if (sd->flags & SD_SHARE_LLC) {
		sd->imbalance_pct = 117;
		sd->cache_nice_tries = 1;
	} else if (sd->flags & SD_NUMA) {
		sd->cache_nice_tries = 2;
		sd->flags &= ~SD_PREFER_SIBLING;
		sd->flags |= SD_SERIALIZE;
	} else {
		sd->cache_nice_tries = 1;
	}

	if (sd->flags & SD_SHARE_LLC) {
		int id = (int)cpumask_first(sched_domain_span(sd));
		sd->shared = d->sds[slot(level, id)];
		atomic_inc(&sd->shared->ref);
		atomic_set(&sd->shared->nr_busy_cpus, (int)weight);
	}
	sd->private_ = d;
	return sd;
}

// The group of CPU cpu at this level: built once from the child's span
// (or the CPU alone), shared by every domain that covers it.
static struct sched_group *get_group(struct build_data *d, int level, int cpu)
{
	struct sched_domain *sd = d->sd[slot(level, cpu)];
	struct sched_domain *child = sd->child;

	if (child)
		cpu = (int)cpumask_first(sched_domain_span(child));
	struct sched_group *sg = d->sg[slot(level, cpu)];
	sg->sgc = d->sgc[slot(level, cpu)];

	bool already = atomic_inc_return(&sg->ref) > 1;
	WARN_ON(already != (atomic_inc_return(&sg->sgc->ref) > 1));
	if (already)
		return sg;

	if (child) {
		cpumask_copy(sched_group_span(sg), sched_domain_span(child));
		cpumask_copy(group_balance_mask(sg), sched_group_span(sg));
		sg->flags = child->flags;
	} else {
		cpumask_set_cpu((unsigned int)cpu, sched_group_span(sg));
		cpumask_set_cpu((unsigned int)cpu, group_balance_mask(sg));
	}
	sg->sgc->capacity = SCHED_CAPACITY_SCALE * cpumask_weight(sched_group_span(sg));
	sg->sgc->min_capacity = SCHED_CAPACITY_SCALE;
	sg->sgc->max_capacity = SCHED_CAPACITY_SCALE;
	return sg;
}

static void build_sched_groups(struct build_data *d, struct sched_domain *sd, int level, int cpu)
{
	struct sched_group *first = nullptr, *last = nullptr;
	const struct cpumask *span = sched_domain_span(sd);
	struct cpumask covered;
	unsigned int i;

	cpumask_clear(&covered);
	// From this CPU on, wrapping: the first group is this CPU's own.
	for (unsigned int n = 0, start = (unsigned int)cpu; n < nr_cpu_ids; n++) {
		i = (start + n) % nr_cpu_ids;
		if (!cpumask_test_cpu(i, span) || cpumask_test_cpu(i, &covered))
			continue;
		struct sched_group *sg = get_group(d, level, (int)i);
		cpumask_or(&covered, &covered, sched_group_span(sg));
		if (!first)
			first = sg;
		if (last)
			last->next = sg;
		last = sg;
	}
	last->next = first;
	sd->groups = first;
}

int group_balance_cpu(struct sched_group *sg)
{
	return (int)cpumask_first(group_balance_mask(sg));
}

static void init_sched_groups_capacity(int cpu, struct sched_domain *sd)
{
	struct sched_group *sg = sd->groups;

	do {
		unsigned int c, cores = 0;
		struct cpumask seen;

		sg->group_weight = cpumask_weight(sched_group_span(sg));
		cpumask_clear(&seen);
		for_each_cpu(c, sched_group_span(sg)) {
			if (cpumask_test_cpu(c, &seen))
				continue;
			cores++;
			cpumask_or(&seen, &seen, cpu_smt_mask ? cpu_smt_mask((int)c) : cpumask_of(c));
		}
		sg->cores = cores;
		sg = sg->next;
	} while (sg != sd->groups);
}

/* ---- Attaching ---- */

static constexpr int SD_DEGENERATE_GROUPS_MASK = 0x7FEF;

static void free_sched_groups(struct sched_group *sg, bool free_sgc)
{
	struct sched_group *first = sg;

	if (!sg)
		return;
	do {
		struct sched_group *next = sg->next;
		if (free_sgc && atomic_dec_and_test(&sg->sgc->ref))
			kfree(sg->sgc);
		if (atomic_dec_and_test(&sg->ref))
			kfree(sg);
		sg = next;
	} while (sg != first);
}

static void destroy_sched_domain(struct sched_domain *sd)
{
	// Groups are shared: only the last domain that uses one frees it.
	free_sched_groups(sd->groups, true);
	if (sd->shared && atomic_dec_and_test(&sd->shared->ref))
		kfree(sd->shared);
	kfree(sd);
}

static void destroy_sched_domains_rcu(struct callback_head *rcu)
{
	struct sched_domain *sd = container_of(rcu, struct sched_domain, rcu);

	while (sd) {
		struct sched_domain *parent = sd->parent;
		destroy_sched_domain(sd);
		sd = parent;
	}
}

static void destroy_sched_domains(struct sched_domain *sd)
{
	if (sd)
		call_rcu(&sd->rcu, destroy_sched_domains_rcu);
}

static bool sd_degenerate(struct sched_domain *sd)
{
	if (cpumask_weight(sched_domain_span(sd)) == 1)
		return true;
	if ((sd->flags & SD_DEGENERATE_GROUPS_MASK) && sd->groups != sd->groups->next)
		return false;
	if (sd->flags & SD_WAKE_AFFINE)
		return false;
	return true;
}

static bool sd_parent_degenerate(struct sched_domain *sd, struct sched_domain *parent)
{
	unsigned long cflags = (unsigned long)sd->flags, pflags = (unsigned long)parent->flags;

	if (sd_degenerate(parent))
		return true;
	if (!cpumask_equal(sched_domain_span(sd), sched_domain_span(parent)))
		return false;
	// Flags that need groups mean nothing for a parent of one group.
	if (parent->groups == parent->groups->next)
		pflags &= ~(unsigned long)SD_DEGENERATE_GROUPS_MASK;
	return !(~cflags & pflags);
}

static void update_top_cache_domain(int cpu)
{
	struct sched_domain *sd, *llc = nullptr, *cls = nullptr;
	int id = cpu, size = 1;

	for (sd = cpu_rq(cpu)->sd; sd && (sd->flags & SD_SHARE_LLC); sd = sd->parent)
		llc = sd;
	if (llc) {
		id = (int)cpumask_first(sched_domain_span(llc));
		size = (int)cpumask_weight(sched_domain_span(llc));
	}
	per_cpu(sd_llc, cpu) = llc;
	per_cpu(sd_llc_size, cpu) = size;
	per_cpu(sd_llc_id, cpu) = id;
	per_cpu(sd_llc_shared, cpu) = llc ? llc->shared : nullptr;

	for (sd = cpu_rq(cpu)->sd; sd; sd = sd->parent) {
		if (sd->flags & SD_CLUSTER) {
			cls = sd;
			break;
		}
	}
	per_cpu(sd_share_id, cpu) = cls ? (int)cpumask_first(sched_domain_span(cls)) : id;
}

extern "C" void cpu_attach_domain(struct sched_domain *sd, struct root_domain *rd, int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	struct sched_domain *tmp;

	// Parents that add nothing go.
	for (tmp = sd; tmp;) {
		struct sched_domain *parent = tmp->parent;
		if (!parent)
			break;
		if (sd_parent_degenerate(tmp, parent)) {
			tmp->parent = parent->parent;
			if (parent->parent) {
				parent->parent->child = tmp;
				parent->parent->groups->flags = tmp->flags;
			}
			if (parent->flags & SD_PREFER_SIBLING)
				tmp->flags |= SD_PREFER_SIBLING;
			destroy_sched_domain(parent);
		} else {
			tmp = tmp->parent;
		}
	}
	// So does a lowest domain that adds nothing.
	if (sd && sd_degenerate(sd)) {
		tmp = sd;
		sd = sd->parent;
		destroy_sched_domain(tmp);
		if (sd) {
			struct sched_group *sg = sd->groups;
			do {
				sg->flags = 0;
				sg = sg->next;
			} while (sg != sd->groups);
			sd->child = nullptr;
		}
	}

	rq_attach_root(rq, rd);
	tmp = rq->sd;
	__atomic_store_n(&rq->sd, sd, __ATOMIC_RELEASE);
	destroy_sched_domains(tmp);
	update_top_cache_domain(cpu);
}

extern "C" int build_sched_domains(const struct cpumask *cpu_map, struct sched_domain_attr *attr)
{
	struct sched_domain_topology_level *tl;
	struct build_data d;
	unsigned int i;
	int ret = -ENOMEM;

	if (WARN_ON(cpumask_empty(cpu_map)))
		return -ENOMEM;
	if (alloc_build(&d, cpu_map))
		goto out;

	for_each_cpu(i, cpu_map) {
		struct sched_domain *sd = nullptr, *child = nullptr;
		int level = 0;

		for_each_sd_topology(tl) {
			// A level's masks must be equal or disjoint between CPUs.
			unsigned int j;
			for_each_cpu(j, cpu_map) {
				if (j <= i)
					continue;
				if (!cpumask_equal(tl->mask((int)i), tl->mask((int)j)) &&
				    cpumask_intersects(tl->mask((int)i), tl->mask((int)j))) {
					pr_warn("Failed to find a sane topology for level %s\n", tl->name);
					goto out;
				}
			}
			sd = sd_init(&d, tl, level, cpu_map, child, (int)i);
			if (child) {
				sd->level = child->level + 1;
				if (sd->level > sched_domain_level_max)
					sched_domain_level_max = sd->level;
				child->parent = sd;
				if (!cpumask_subset(sched_domain_span(child), sched_domain_span(sd))) {
					pr_err("BUG: arch topology borken\n");
					pr_err("     the %s domain not a subset of the %s domain\n", child->name,
					       sd->name);
					cpumask_or(sched_domain_span(sd), sched_domain_span(sd),
						   sched_domain_span(child));
				}
			}
			int relax = attr && attr->relax_domain_level >= 0 ? attr->relax_domain_level
									  : default_relax_domain_level;
			if (relax >= 0 && sd->level >= relax)
				sd->flags &= ~(SD_BALANCE_WAKE | SD_BALANCE_NEWIDLE);
			if (!child)
				d.lowest[i] = sd;
			child = sd;
			level++;
			if (cpumask_equal(cpu_map, sched_domain_span(sd)))
				break;
		}
	}

	for_each_cpu(i, cpu_map) {
		int level = 0;
		for (struct sched_domain *sd = d.lowest[i]; sd; sd = sd->parent, level++) {
			sd->span_weight = cpumask_weight(sched_domain_span(sd));
			build_sched_groups(&d, sd, level, (int)i);
		}
	}

	// What the domains keep is no longer the build's to free.
	for_each_cpu(i, cpu_map) {
		int level = 0;
		for (struct sched_domain *sd = d.lowest[i]; sd; sd = sd->parent, level++) {
			size_t s = slot(level, (int)i);
			d.sd[s] = nullptr;
			if (d.sds[s] && atomic_read(&d.sds[s]->ref))
				d.sds[s] = nullptr;
			if (d.sg[s] && atomic_read(&d.sg[s]->ref))
				d.sg[s] = nullptr;
			if (d.sgc[s] && atomic_read(&d.sgc[s]->ref))
				d.sgc[s] = nullptr;
			init_sched_groups_capacity((int)i, sd);
		}
	}

	rcu_read_lock();
	for_each_cpu(i, cpu_map)
		cpu_attach_domain(d.lowest[i], d.rd, (int)i);
	rcu_read_unlock();
	ret = 0;
out:
	free_build(&d);
	return ret;
}

// At the end of SMP start-up: one partition over the active CPUs.
extern "C" void __init sched_init_domains(const struct cpumask *cpu_map)
{
	build_sched_domains(cpu_map, nullptr);
	sched_smp_initialized = true;
}
