/* Scheduling-domain levels as the architecture describes them, and the
 * flags a level carries. */
#pragma once

#include <kavro/cpumask.h>

#define SD_BALANCE_NEWIDLE 0x0001
#define SD_BALANCE_EXEC 0x0002
#define SD_BALANCE_FORK 0x0004
#define SD_BALANCE_WAKE 0x0008
#define SD_WAKE_AFFINE 0x0010
#define SD_ASYM_CPUCAPACITY 0x0020
#define SD_ASYM_CPUCAPACITY_FULL 0x0040
#define SD_SHARE_CPUCAPACITY 0x0080
#define SD_CLUSTER 0x0100
#define SD_SHARE_LLC 0x0200
#define SD_SERIALIZE 0x0400
#define SD_ASYM_PACKING 0x0800
#define SD_PREFER_SIBLING 0x1000
#define SD_OVERLAP 0x2000
#define SD_NUMA 0x4000

typedef const struct cpumask *(*sched_domain_mask_f)(int cpu);
typedef int (*sched_domain_flags_f)(void);

struct sd_data {
	struct sched_domain **sd;
	struct sched_domain_shared **sds;
	struct sched_group **sg;
	struct sched_group_capacity **sgc;
};

struct sched_domain_topology_level {
	sched_domain_mask_f mask;
	sched_domain_flags_f sd_flags;
	int flags;
	int numa_level;
	struct sd_data data;
	const char *name;
};

extern "C" {
/* Installs the architecture's level list (ended by an all-zero entry). */
void set_sched_topology(struct sched_domain_topology_level *tl);
/* The architecture's answer to "did the topology change?" (and reset). */
int arch_update_cpu_topology(void);
}
