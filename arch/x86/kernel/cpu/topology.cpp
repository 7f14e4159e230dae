// CPU topology: APIC IDs registered by the firmware parsers become CPU
// numbers, per-domain maps of the IDs seen, and the possible and present
// CPU masks; each CPU's own CPUID tells how its APIC ID splits into
// thread, core and package.

#define pr_fmt(fmt) "CPU topo: " fmt

#include <kavro/bitmap.h>
#include <kavro/bug.h>
#include <kavro/find.h>
#include <kavro/bitops.h>
#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>
#include <kavro/smp.h>
#include <kavro/string.h>
#include <asm/cpufeature.h>
#include <asm/cpuid.h>
#include <asm/topology.h>

#define BAD_APICID 0xffffu
#define MAX_LOCAL_APIC 32768

extern "C" {
extern u32 cpuid_to_apicid[NR_CPUS];
struct x86_topology_system x86_topo_system;
unsigned int __max_logical_packages = 1;
unsigned int __max_dies_per_package = 1;
unsigned int __max_threads_per_core = 1;
unsigned int __num_cores_per_package = 1;
unsigned int __num_threads_per_package = 1;
unsigned int total_cpus;
unsigned int max_possible_cpus = NR_CPUS;
unsigned long phys_cpu_present_map[BITS_TO_LONGS(MAX_LOCAL_APIC)];
extern unsigned int setup_max_cpus;
extern int disable_apic;
}

static unsigned long apic_maps[TOPO_MAX_DOMAIN][BITS_TO_LONGS(MAX_LOCAL_APIC)];

static struct {
	unsigned int nr_assigned_cpus;
	unsigned int nr_disabled_cpus;
	unsigned int nr_rejected_cpus;
	u32 boot_cpu_apic_id;
	u32 real_bsp_apic_id;
} topo_info = {1, 0, 0, BAD_APICID, BAD_APICID};

// The CPU-number limit; firmware and the command line may lower it.
static unsigned int cpu_limit = NR_CPUS;

static inline u32 topo_shift_apicid(u32 apicid, enum x86_topology_domains dom)
{
	if (dom == TOPO_SMT_DOMAIN)
		return apicid;
	return apicid >> x86_topo_system.dom_shifts[dom - 1];
}

// Clears the topology bookkeeping back to the start of boot.
extern "C" void topology_reset(void)
{
	memset(apic_maps, 0, sizeof(apic_maps));
	memset(phys_cpu_present_map, 0, sizeof(phys_cpu_present_map));
	topo_info = {1, 0, 0, BAD_APICID, BAD_APICID};
	cpu_limit = NR_CPUS;
	for (unsigned int i = 0; i < NR_CPUS; i++)
		cpuid_to_apicid[i] = BAD_APICID;
	memset(&x86_topo_system, 0, sizeof(x86_topo_system));
}

static bool apic_has_bsp_bit(void)
{
	// Only family 6 and later have the BSP flag in IA32_APICBASE.
	if (boot_cpu_data.x86 < 6)
		return false;
	return topology_read_apicbase() & (1u << 8);
}

static bool check_for_real_bsp(u32 apic_id)
{
	bool is_bsp = false, has_apic_base = boot_cpu_data.x86 >= 6;

	if (topo_info.real_bsp_apic_id != BAD_APICID)
		return false;

	is_bsp = apic_has_bsp_bit();
	if (apic_id == topo_info.boot_cpu_apic_id) {
		if (is_bsp || !has_apic_base) {
			topo_info.real_bsp_apic_id = apic_id;
			return false;
		}
		pr_warn("Enumerated BSP APIC %x is not marked in APICBASE MSR\n", apic_id);
		pr_warn("Assuming crash kernel. Limiting to one CPU to prevent machine INIT\n");
		cpu_limit = 1;
		goto fwbug;
	}

	pr_warn("Boot CPU APIC ID not the first enumerated APIC ID: %x != %x\n",
		topo_info.boot_cpu_apic_id, apic_id);
	if (is_bsp) {
		topo_info.real_bsp_apic_id = topo_info.boot_cpu_apic_id;
		goto fwbug;
	}
	pr_warn("Crash kernel detected. Disabling real BSP to prevent machine INIT\n");
	topo_info.real_bsp_apic_id = apic_id;
	return true;

fwbug:
	pr_warn("[Firmware Bug]: APIC enumeration order not specification compliant\n");
	return false;
}

static unsigned int topo_unit_count(u32 lvlid, enum x86_topology_domains at_level,
				    const unsigned long *map)
{
	unsigned int id, end, cnt = 0;

	end = lvlid + (1u << x86_topo_system.dom_shifts[at_level]);
	for (id = find_next_bit(map, end, lvlid); id < end; id = find_next_bit(map, end, ++id))
		cnt++;
	return cnt;
}

static int topo_lookup_cpuid(u32 apic_id)
{
	for (unsigned int i = 0; i < topo_info.nr_assigned_cpus && i < NR_CPUS; i++)
		if (cpuid_to_apicid[i] == apic_id)
			return (int)i;
	return -ENODEV;
}

static int topo_get_cpunr(u32 apic_id)
{
	int cpu = topo_lookup_cpuid(apic_id);
	if (cpu >= 0)
		return cpu;
	return (int)topo_info.nr_assigned_cpus++;
}

static void topo_set_cpuids(unsigned int cpu, u32 apic_id, u32 acpi_id)
{
	cpuid_to_apicid[cpu] = apic_id;
	set_cpu_present(cpu, true);
	(void)acpi_id;
}

static void topo_register_apic(u32 apic_id, u32 acpi_id, bool present)
{
	if (present) {
		set_bit(apic_id, phys_cpu_present_map);
		int cpu = apic_id == topo_info.boot_cpu_apic_id ? 0 : topo_get_cpunr(apic_id);
		topo_set_cpuids(cpu, apic_id, acpi_id);
	} else {
		u32 pkgid = topo_shift_apicid(apic_id, TOPO_PKG_DOMAIN);
		// Hot-pluggable CPUs in a package that is already there cannot
		// exist on real hardware.
		if (!boot_cpu_has(X86_FEATURE_HYPERVISOR) &&
		    topo_unit_count(pkgid, TOPO_PKG_DOMAIN, phys_cpu_present_map)) {
			pr_info_once("Ignoring hot-pluggable APIC ID %x in present package.\n", apic_id);
			topo_info.nr_rejected_cpus++;
			return;
		}
		topo_info.nr_disabled_cpus++;
	}

	for (int dom = TOPO_SMT_DOMAIN; dom < TOPO_MAX_DOMAIN; dom++)
		set_bit(topo_shift_apicid(apic_id, (enum x86_topology_domains)dom), apic_maps[dom]);
}

extern "C" void topology_register_apic(u32 apic_id, u32 acpi_id, bool present)
{
	if (apic_id >= MAX_LOCAL_APIC) {
		pr_err_once("APIC ID %x exceeds kernel limit of: %x\n", apic_id, MAX_LOCAL_APIC - 1);
		topo_info.nr_rejected_cpus++;
		return;
	}

	if (check_for_real_bsp(apic_id)) {
		topo_info.nr_rejected_cpus++;
		return;
	}

	if (apic_id != topo_info.boot_cpu_apic_id && topo_info.nr_assigned_cpus >= cpu_limit) {
		pr_warn_once("CPU limit of %d reached. Ignoring further CPUs\n", cpu_limit);
		topo_info.nr_rejected_cpus++;
		return;
	}

	topo_register_apic(apic_id, acpi_id, present);
}

extern "C" void topology_register_boot_apic(u32 apic_id)
{
	WARN_ON_ONCE(topo_info.boot_cpu_apic_id != BAD_APICID);
	topo_info.boot_cpu_apic_id = apic_id;
	topo_register_apic(apic_id, 0xffffffffu, true);
}

extern "C" int topology_get_logical_id(u32 apicid, enum x86_topology_domains at_level)
{
	u32 lvlid = topo_shift_apicid(apicid, at_level);
	if (lvlid >= MAX_LOCAL_APIC)
		return -E2BIG;
	if (!test_bit(lvlid, apic_maps[at_level]))
		return -ENODEV;
	return (int)bitmap_weight(apic_maps[at_level], lvlid);
}

extern "C" unsigned int topology_unit_count(u32 apicid, enum x86_topology_domains which,
					    enum x86_topology_domains at_level)
{
	u32 lvlid = topo_shift_apicid(apicid, at_level);
	if (lvlid >= MAX_LOCAL_APIC)
		return 0;
	if (!test_bit(lvlid, apic_maps[at_level]))
		return 0;
	if (which > at_level)
		return 0;
	if (which == at_level)
		return 1;
	return topo_unit_count(lvlid, at_level, apic_maps[which]);
}

extern "C" void __init topology_apply_cmdline_limits_early(void)
{
	unsigned int possible = cpu_limit;

	if (!setup_max_cpus || disable_apic)
		possible = 1;
	if (possible > max_possible_cpus)
		possible = max_possible_cpus;
	if (possible < cpu_limit) {
		pr_info("Limiting to %u possible CPUs\n", possible);
		cpu_limit = possible;
	}
}

static bool restrict_to_up(void)
{
	extern int smp_found_config;
	return !smp_found_config || disable_apic;
}

extern "C" void __init topology_init_possible_cpus(void)
{
	unsigned int assigned = topo_info.nr_assigned_cpus;
	unsigned int disabled = topo_info.nr_disabled_cpus;
	unsigned int cnta, cntb, cpu, allowed = 1;
	unsigned int total = assigned + disabled;
	u32 apicid, firstid;

	// Never leave the maps empty: the boot CPU is there whatever firmware said.
	if (topo_info.boot_cpu_apic_id == BAD_APICID)
		topology_register_boot_apic(0);

	if (!restrict_to_up()) {
		if (WARN_ON_ONCE(assigned > cpu_limit)) {
			disabled += assigned - cpu_limit;
			assigned = cpu_limit;
		}
		allowed = total < cpu_limit ? total : cpu_limit;
	}

	if (total > allowed)
		pr_warn("%u possible CPUs exceed the limit of %u\n", total, allowed);

	assigned = assigned < allowed ? assigned : allowed;
	disabled = allowed - assigned;

	topo_info.nr_assigned_cpus = assigned;
	topo_info.nr_disabled_cpus = disabled;
	total_cpus = allowed;
	cpu_limit = allowed;

	cnta = bitmap_weight(apic_maps[TOPO_PKG_DOMAIN], MAX_LOCAL_APIC);
	cntb = bitmap_weight(apic_maps[TOPO_DIE_DOMAIN], MAX_LOCAL_APIC);
	__max_logical_packages = cnta;
	__max_dies_per_package = 1u << (get_count_order(cntb) - get_count_order(cnta));
	pr_info("Max. logical packages: %3u\n", cnta);
	pr_info("Max. logical dies:     %3u\n", cntb);
	pr_info("Max. dies per package: %3u\n", __max_dies_per_package);

	cnta = bitmap_weight(apic_maps[TOPO_CORE_DOMAIN], MAX_LOCAL_APIC);
	cntb = bitmap_weight(apic_maps[TOPO_SMT_DOMAIN], MAX_LOCAL_APIC);
	__max_threads_per_core = cnta ? DIV_ROUND_UP(cntb, cnta) : 1;
	pr_info("Max. threads per core: %3u\n", __max_threads_per_core);

	firstid = find_first_bit(apic_maps[TOPO_SMT_DOMAIN], MAX_LOCAL_APIC);
	__num_cores_per_package = topology_unit_count(firstid, TOPO_CORE_DOMAIN, TOPO_PKG_DOMAIN);
	pr_info("Num. cores per package:   %3u\n", __num_cores_per_package);
	__num_threads_per_package = topology_unit_count(firstid, TOPO_SMT_DOMAIN, TOPO_PKG_DOMAIN);
	pr_info("Num. threads per package: %3u\n", __num_threads_per_package);

	pr_info("Allowing %u present CPUs plus %u hotplug CPUs\n", assigned, disabled);
	if (topo_info.nr_rejected_cpus)
		pr_info("Rejected CPUs %u\n", topo_info.nr_rejected_cpus);

	cpumask_copy(&__cpu_present_mask, cpumask_of(0));
	cpumask_copy(&__cpu_possible_mask, cpumask_of(0));

	// Hot-pluggable CPUs take the numbers after the present ones.
	for (apicid = 0; disabled; disabled--, apicid++) {
		apicid = find_next_andnot_bit(apic_maps[TOPO_SMT_DOMAIN], phys_cpu_present_map,
					      MAX_LOCAL_APIC, apicid);
		if (apicid >= MAX_LOCAL_APIC)
			break;
		cpuid_to_apicid[topo_info.nr_assigned_cpus++] = apicid;
	}

	for (cpu = 0; cpu < allowed && cpu < NR_CPUS; cpu++) {
		apicid = cpuid_to_apicid[cpu];
		set_cpu_possible(cpu, true);
		if (apicid == BAD_APICID)
			continue;
		set_cpu_present(cpu, test_bit(apicid, phys_cpu_present_map));
	}
}

// How the boot CPU's APIC ID splits into domains, from CPUID leaf 0xb
// when the CPU has it; one thread per core and one core per package
// otherwise.
static void parse_topology(struct cpuinfo_x86 *c, unsigned int shifts[TOPO_MAX_DOMAIN])
{
	u32 eax, ebx, ecx, edx;
	unsigned int smt = 0, core = 0;

	c->topo.initial_apicid = 0;
	if (c->cpuid_level >= 1)
		c->topo.initial_apicid = cpuid_ebx(1) >> 24;
	if (c->cpuid_level >= 0xb) {
		cpuid_count(0xb, 0, &eax, &ebx, &ecx, &edx);
		if (ebx & 0xffff) {
			set_cpu_cap(c, X86_FEATURE_XTOPOLOGY);
			c->topo.initial_apicid = edx;
			for (u32 sub = 0; sub < 8; sub++) {
				cpuid_count(0xb, sub, &eax, &ebx, &ecx, &edx);
				u32 type = (ecx >> 8) & 0xff;
				if (!type)
					break;
				if (type == 1)
					smt = eax & 0x1f;
				else if (type == 2)
					core = eax & 0x1f;
				else
					pr_err("Unknown leaf 0xb level type %u\n", type);
			}
		}
	}
	if (core < smt)
		core = smt;
	shifts[TOPO_SMT_DOMAIN] = smt;
	for (int d = TOPO_CORE_DOMAIN; d < TOPO_MAX_DOMAIN; d++)
		shifts[d] = core;
}

static void topo_set_ids(struct cpuinfo_x86 *c)
{
	u32 apicid = c->topo.apicid;
	c->topo.pkg_id = topo_shift_apicid(apicid, TOPO_PKG_DOMAIN);
	c->topo.die_id = topo_shift_apicid(apicid, TOPO_DIE_DOMAIN);
	c->topo.core_id = (apicid >> x86_topo_system.dom_shifts[TOPO_SMT_DOMAIN]) &
			  ((1u << (x86_topo_system.dom_shifts[TOPO_CORE_DOMAIN] -
				   x86_topo_system.dom_shifts[TOPO_SMT_DOMAIN])) - 1);
	int id = topology_get_logical_id(apicid, TOPO_PKG_DOMAIN);
	c->topo.logical_pkg_id = id < 0 ? 0 : id;
	id = topology_get_logical_id(apicid, TOPO_DIE_DOMAIN);
	c->topo.logical_die_id = id < 0 ? 0 : id;
}

extern "C" void cpu_init_topology(struct cpuinfo_x86 *c)
{
	unsigned int shifts[TOPO_MAX_DOMAIN];

	parse_topology(c, shifts);
	c->topo.apicid = c->topo.initial_apicid;
	for (int d = 0; d < TOPO_MAX_DOMAIN; d++) {
		x86_topo_system.dom_shifts[d] = shifts[d];
		unsigned int below = d ? shifts[d - 1] : 0;
		x86_topo_system.dom_size[d] = 1u << (shifts[d] - below);
	}
	x86_topo_system.dom_size[TOPO_SMT_DOMAIN] = 1u << shifts[TOPO_SMT_DOMAIN];
}

extern "C" void cpu_parse_topology(struct cpuinfo_x86 *c)
{
	unsigned int shifts[TOPO_MAX_DOMAIN];
	unsigned int cpu = c->cpu_index;

	parse_topology(c, shifts);
	c->topo.apicid = topology_read_apic_id(c->topo.initial_apicid);
	if (c->topo.initial_apicid != c->topo.apicid)
		pr_err("[Firmware Bug]: CPU%4u: APIC ID mismatch. CPUID: 0x%04x APIC: 0x%04x\n", cpu,
		       c->topo.initial_apicid, c->topo.apicid);
	if (cpu < NR_CPUS && cpuid_to_apicid[cpu] != BAD_APICID && c->topo.apicid != cpuid_to_apicid[cpu])
		pr_err("[Firmware Bug]: CPU%4u: APIC ID mismatch. Firmware: 0x%04x APIC: 0x%04x\n", cpu,
		       cpuid_to_apicid[cpu], c->topo.apicid);
	for (unsigned int d = 0; d < TOPO_MAX_DOMAIN; d++)
		if (shifts[d] != x86_topo_system.dom_shifts[d])
			pr_err("[Firmware Bug]: CPU%d: Topology domain %u shift %u != %u\n", cpu, d,
			       shifts[d], x86_topo_system.dom_shifts[d]);
	topo_set_ids(c);
}

// SMP turned off after all: only the boot CPU is possible, present and
// known by its APIC ID.
extern "C" void topology_reset_possible_cpus_up(void)
{
	cpumask_copy(&__cpu_present_mask, cpumask_of(0));
	cpumask_copy(&__cpu_possible_mask, cpumask_of(0));
	bitmap_zero(phys_cpu_present_map, MAX_LOCAL_APIC);
	if (topo_info.boot_cpu_apic_id != BAD_APICID)
		set_bit(topo_info.boot_cpu_apic_id, phys_cpu_present_map);
}
