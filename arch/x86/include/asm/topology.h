/* How APIC IDs split into threads, cores, dies and packages. */
#pragma once

#include <kavro/types.h>

enum x86_topology_domains {
	TOPO_SMT_DOMAIN,
	TOPO_CORE_DOMAIN,
	TOPO_MODULE_DOMAIN,
	TOPO_TILE_DOMAIN,
	TOPO_DIE_DOMAIN,
	TOPO_DIEGRP_DOMAIN,
	TOPO_PKG_DOMAIN,
	TOPO_MAX_DOMAIN,
};

struct x86_topology_system {
	unsigned int dom_shifts[TOPO_MAX_DOMAIN];
	unsigned int dom_size[TOPO_MAX_DOMAIN];
};

struct cpuinfo_x86;

extern "C" {
extern struct x86_topology_system x86_topo_system;
extern unsigned int __max_logical_packages;
extern unsigned int __max_threads_per_core;
extern unsigned int __num_cores_per_package;
extern unsigned int __num_threads_per_package;
extern unsigned int total_cpus;
extern unsigned long phys_cpu_present_map[];

void topology_register_apic(u32 apic_id, u32 acpi_id, bool present);
void topology_register_boot_apic(u32 apic_id);
int topology_get_logical_id(u32 apicid, enum x86_topology_domains at_level);
unsigned int topology_unit_count(u32 apicid, enum x86_topology_domains which,
				 enum x86_topology_domains at_level);
void topology_apply_cmdline_limits_early(void);
void topology_init_possible_cpus(void);
void cpu_init_topology(struct cpuinfo_x86 *c);
void cpu_parse_topology(struct cpuinfo_x86 *c);
void topology_reset(void);

/* IA32_APICBASE of this CPU (its BSP flag is bit 8). */
u64 topology_read_apicbase(void);
/* This CPU's APIC ID as its local APIC reports it (initial_apicid without one). */
u32 topology_read_apic_id(u32 initial_apicid);
}
