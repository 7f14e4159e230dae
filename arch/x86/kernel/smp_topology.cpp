// Which CPUs share what: each starting CPU links itself into the sibling,
// LLC, L2, die and package masks of the CPUs already linked, by comparing
// topology ids; a CPU going offline unlinks itself. From the masks the
// scheduler gets its x86 list of domain levels.

#include <kavro/bitops.h>
#include <kavro/bug.h>
#include <kavro/cpumask.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/percpu-defs.h>
#include <kavro/printk.h>
#include <kavro/sched/topology.h>
#include <kavro/smp.h>
#include <kavro/string.h>
#include <kavro/topology.h>
#include <asm/cpufeature.h>
#include <asm/cpuinfo.h>
#include <asm/smp.h>
#include <asm/topology.h>

extern "C" {
DEFINE_PER_CPU_READ_MOSTLY(cpumask_var_t, cpu_sibling_map);
DEFINE_PER_CPU_READ_MOSTLY(cpumask_var_t, cpu_core_map);
DEFINE_PER_CPU_READ_MOSTLY(cpumask_var_t, cpu_die_map);
DEFINE_PER_CPU_READ_MOSTLY(cpumask_var_t, cpu_llc_shared_map);
DEFINE_PER_CPU_READ_MOSTLY(cpumask_var_t, cpu_l2c_shared_map);
DECLARE_PER_CPU_READ_MOSTLY(struct cpuinfo_x86, cpu_info);

// The CPUs whose masks are linked.
struct cpumask cpu_sibling_setup_mask;
// Two CPUs of one package sit on different NUMA nodes.
bool x86_has_numa_in_package;
int __max_smt_threads = 1;
// The asymmetric-packing setting changed: the domains need rebuilding.
bool x86_topology_update;
unsigned int sysctl_sched_itmt_enabled;
unsigned int __amd_nodes_per_pkg = 1;
}

#define cpu_data(cpu) per_cpu(cpu_info, cpu)

static constexpr u32 BAD_CACHE_ID = 0xFFFF;
static constexpr u32 NO_CU_ID = 0xFF;

static bool topology_sane(const struct cpuinfo_x86 *c, const struct cpuinfo_x86 *o, const char *name)
{
	int cpu1 = c->cpu_index, cpu2 = o->cpu_index;
	static bool warned;

	if (cpu_to_node(cpu1) == cpu_to_node(cpu2))
		return true;
	if (!warned) {
		warned = true;
		WARN(1,
		     "sched: CPU #%d's %s-sibling CPU #%d is not on the same node! [node: %d != %d]. Ignoring dependency.\n",
		     cpu1, name, cpu2, cpu_to_node(cpu1), cpu_to_node(cpu2));
	}
	return false;
}

static bool match_pkg(const struct cpuinfo_x86 *c, const struct cpuinfo_x86 *o)
{
	return c->topo.pkg_id == o->topo.pkg_id;
}

static bool match_smt(const struct cpuinfo_x86 *c, const struct cpuinfo_x86 *o)
{
	if (boot_cpu_has(X86_FEATURE_TOPOEXT)) {
		if (c->topo.pkg_id == o->topo.pkg_id && c->topo.die_id == o->topo.die_id &&
		    c->topo.amd_node_id == o->topo.amd_node_id && c->topo.llc_id == o->topo.llc_id) {
			if (c->topo.core_id == o->topo.core_id)
				return topology_sane(c, o, "smt");
			if (c->topo.cu_id != NO_CU_ID && o->topo.cu_id != NO_CU_ID &&
			    c->topo.cu_id == o->topo.cu_id)
				return topology_sane(c, o, "smt");
		}
		return false;
	}
	if (c->topo.pkg_id == o->topo.pkg_id && c->topo.die_id == o->topo.die_id &&
	    c->topo.core_id == o->topo.core_id)
		return topology_sane(c, o, "smt");
	return false;
}

// Intel CPUs that may split a package into NUMA nodes (sub-NUMA
// clustering); the first match decides.
static bool intel_cod_cpu(void)
{
	const struct cpuinfo_x86 *b = &boot_cpu_data;

	if (b->x86_vendor != X86_VENDOR_INTEL)
		return false;
	if (b->x86 == 6 && (b->x86_model == 0x3F || b->x86_model == 0x4F))
		return false;
	return true;
}

static bool match_llc(const struct cpuinfo_x86 *c, const struct cpuinfo_x86 *o)
{
	if (c->topo.llc_id == BAD_CACHE_ID || c->topo.llc_id != o->topo.llc_id)
		return false;
	if (match_pkg(c, o) && cpu_to_node(c->cpu_index) != cpu_to_node(o->cpu_index) && intel_cod_cpu())
		return false;
	return topology_sane(c, o, "llc");
}

static bool match_l2c(const struct cpuinfo_x86 *c, const struct cpuinfo_x86 *o)
{
	if (c->topo.l2c_id == BAD_CACHE_ID)
		return match_smt(c, o);
	if (c->topo.l2c_id != o->topo.l2c_id)
		return false;
	return topology_sane(c, o, "l2c");
}

static bool match_die(const struct cpuinfo_x86 *c, const struct cpuinfo_x86 *o)
{
	if (c->topo.pkg_id != o->topo.pkg_id || c->topo.die_id != o->topo.die_id)
		return false;
	if (boot_cpu_has(X86_FEATURE_TOPOEXT) && __amd_nodes_per_pkg > 1)
		return c->topo.amd_node_id == o->topo.amd_node_id;
	return true;
}

#define link_mask(mfunc, c1, c2)                                               \
	do {                                                                   \
		cpumask_set_cpu((c1), mfunc(c2));                              \
		cpumask_set_cpu((c2), mfunc(c1));                              \
	} while (0)

static struct cpumask *sibling_mask(int cpu) { return per_cpu(cpu_sibling_map, cpu); }
static struct cpumask *llc_mask(int cpu) { return per_cpu(cpu_llc_shared_map, cpu); }
static struct cpumask *l2c_mask(int cpu) { return per_cpu(cpu_l2c_shared_map, cpu); }
static struct cpumask *die_mask(int cpu) { return per_cpu(cpu_die_map, cpu); }
static struct cpumask *core_mask(int cpu) { return per_cpu(cpu_core_map, cpu); }

extern "C" void set_cpu_sibling_map(int cpu)
{
	bool has_smt = __max_threads_per_core > 1;
	bool has_mp = has_smt || __num_cores_per_package > 1;
	struct cpuinfo_x86 *c = &cpu_data(cpu);
	unsigned int i;

	cpumask_set_cpu((unsigned int)cpu, &cpu_sibling_setup_mask);

	if (!has_mp) {
		cpumask_set_cpu((unsigned int)cpu, sibling_mask(cpu));
		cpumask_set_cpu((unsigned int)cpu, llc_mask(cpu));
		cpumask_set_cpu((unsigned int)cpu, l2c_mask(cpu));
		cpumask_set_cpu((unsigned int)cpu, core_mask(cpu));
		cpumask_set_cpu((unsigned int)cpu, die_mask(cpu));
		c->booted_cores = 1;
		return;
	}

	for_each_cpu(i, &cpu_sibling_setup_mask) {
		struct cpuinfo_x86 *o = &cpu_data(i);
		bool self = (int)i == cpu;

		if (match_pkg(c, o) && cpu_to_node(cpu) != cpu_to_node((int)i))
			x86_has_numa_in_package = true;
		if (self || (has_smt && match_smt(c, o)))
			link_mask(sibling_mask, (unsigned int)cpu, i);
		if (self || match_llc(c, o))
			link_mask(llc_mask, (unsigned int)cpu, i);
		if (self || match_l2c(c, o))
			link_mask(l2c_mask, (unsigned int)cpu, i);
		if (self || match_die(c, o))
			link_mask(die_mask, (unsigned int)cpu, i);
	}

	int threads = (int)cpumask_weight(sibling_mask(cpu));
	if (threads > __max_smt_threads)
		__max_smt_threads = threads;
	for_each_cpu(i, sibling_mask(cpu))
		cpu_data(i).smt_active = threads > 1;

	// Cores are counted once every sibling link exists.
	for_each_cpu(i, &cpu_sibling_setup_mask) {
		struct cpuinfo_x86 *o = &cpu_data(i);

		if ((int)i != cpu && !match_pkg(c, o))
			continue;
		link_mask(core_mask, (unsigned int)cpu, i);
		if (threads == 1) {
			// This CPU brings up a new core.
			if (cpumask_first(sibling_mask((int)i)) == i)
				c->booted_cores++;
			if ((int)i != cpu)
				o->booted_cores++;
		} else if ((int)i != cpu && !c->booted_cores) {
			c->booted_cores = o->booted_cores;
		}
	}
}

extern "C" void remove_siblinginfo(int cpu)
{
	struct cpuinfo_x86 *c = &cpu_data(cpu);
	unsigned int sibling;

	for_each_cpu(sibling, core_mask(cpu)) {
		cpumask_clear_cpu((unsigned int)cpu, core_mask((int)sibling));
		// The last thread of its core: the package has one core less up.
		if (cpumask_weight(sibling_mask(cpu)) == 1)
			cpu_data(sibling).booted_cores--;
	}
	for_each_cpu(sibling, die_mask(cpu))
		cpumask_clear_cpu((unsigned int)cpu, die_mask((int)sibling));
	for_each_cpu(sibling, sibling_mask(cpu)) {
		cpumask_clear_cpu((unsigned int)cpu, sibling_mask((int)sibling));
		if (cpumask_weight(sibling_mask((int)sibling)) == 1)
			cpu_data(sibling).smt_active = false;
	}
	for_each_cpu(sibling, llc_mask(cpu))
		cpumask_clear_cpu((unsigned int)cpu, llc_mask((int)sibling));
	for_each_cpu(sibling, l2c_mask(cpu))
		cpumask_clear_cpu((unsigned int)cpu, l2c_mask((int)sibling));
	cpumask_clear(llc_mask(cpu));
	cpumask_clear(l2c_mask(cpu));
	cpumask_clear(sibling_mask(cpu));
	cpumask_clear(core_mask(cpu));
	cpumask_clear(die_mask(cpu));
	c->topo.core_id = 0;
	c->booted_cores = 0;
	cpumask_clear_cpu((unsigned int)cpu, &cpu_sibling_setup_mask);

	int max_threads = 0;
	unsigned int i;
	for_each_online_cpu(i) {
		int t = (int)cpumask_weight(sibling_mask((int)i));
		if (t > max_threads)
			max_threads = t;
	}
	__max_smt_threads = max_threads;
}

/* ---- The scheduler's levels ---- */

extern "C" const struct cpumask *cpu_smt_mask(int cpu)
{
	return per_cpu(cpu_sibling_map, cpu);
}

extern "C" const struct cpumask *cpu_clustergroup_mask(int cpu)
{
	return per_cpu(cpu_l2c_shared_map, cpu);
}

extern "C" const struct cpumask *cpu_coregroup_mask(int cpu)
{
	return per_cpu(cpu_llc_shared_map, cpu);
}

extern "C" const struct cpumask *cpu_cpu_mask(int cpu)
{
	return cpumask_of_node(cpu_to_node(cpu));
}

static int x86_sched_itmt_flags(void)
{
	return sysctl_sched_itmt_enabled ? SD_ASYM_PACKING : 0;
}

static int x86_smt_flags(void)
{
	return SD_SHARE_CPUCAPACITY | SD_SHARE_LLC;
}

static int x86_cluster_flags(void)
{
	return SD_CLUSTER | SD_SHARE_LLC | x86_sched_itmt_flags();
}

static int x86_core_flags(void)
{
	return SD_SHARE_LLC | x86_sched_itmt_flags();
}

static struct sched_domain_topology_level x86_topology[6];

extern "C" void __init build_sched_topology(void)
{
	int i = 0;

	// Whatever follows the last level used is the all-zero end entry.
	memset(x86_topology, 0, sizeof(x86_topology));
	x86_topology[i++] = {cpu_smt_mask, x86_smt_flags, 0, 0, {}, "SMT"};
	x86_topology[i++] = {cpu_clustergroup_mask, x86_cluster_flags, 0, 0, {}, "CLS"};
	x86_topology[i++] = {cpu_coregroup_mask, x86_core_flags, 0, 0, {}, "MC"};
	// With NUMA inside a package the NUMA levels span the package instead.
	if (!x86_has_numa_in_package)
		x86_topology[i++] = {cpu_cpu_mask, x86_sched_itmt_flags, 0, 0, {}, "PKG"};
	BUG_ON(i >= (int)ARRAY_SIZE(x86_topology));
	set_sched_topology(x86_topology);
}

extern "C" int arch_update_cpu_topology(void)
{
	int retval = x86_topology_update;

	x86_topology_update = false;
	return retval;
}
