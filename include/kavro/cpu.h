/*
 * CPU devices: one per present CPU under /sys/devices/system/cpu, whose
 * "online" file brings the CPU up or takes it down through CPU hotplug.
 */
#pragma once

#include <kavro/device.h>

struct cpu {
	int node_id;
	int hotpluggable;
	struct device dev;
};

extern "C" {
extern const struct bus_type cpu_subsys;
int register_cpu(struct cpu *cpu, int num);
struct device *get_cpu_device(unsigned int cpu);
int arch_register_cpu(int cpu);
bool arch_cpu_is_hotpluggable(int cpu);
void cpu_dev_init(void);
// The hotplug core's entries for the device's online file.
int cpu_device_up(struct device *dev);
int cpu_device_down(struct device *dev);

// Hotplug control: a counted switch that refuses every CPU change, a
// one-way switch that refuses offlining, and the freeze of the other CPUs
// around suspend.
void cpu_hotplug_disable(void);
void cpu_hotplug_enable(void);
void cpu_hotplug_disable_offlining(void);
int freeze_secondary_cpus(int primary);
void thaw_secondary_cpus(void);
int bringup_hibernate_cpu(unsigned int sleep_cpu);

// Simultaneous multithreading: how many threads of each core may be up.
enum cpuhp_smt_control {
	CPU_SMT_ENABLED,
	CPU_SMT_DISABLED,
	CPU_SMT_FORCE_DISABLED,
	CPU_SMT_NOT_SUPPORTED,
	CPU_SMT_NOT_IMPLEMENTED,
};
extern enum cpuhp_smt_control cpu_smt_control;
extern unsigned int cpu_smt_num_threads;
void cpu_smt_set_num_threads(unsigned int num_threads, unsigned int max_threads);
void cpu_smt_disable(bool force);
bool cpu_smt_possible(void);
// What depends on the number of CPUs or SMT siblings follows a change.
void arch_smt_update(void);
void cpu_bugs_smt_update(void);
int cpuhp_smt_disable(enum cpuhp_smt_control ctrlval);
int cpuhp_smt_enable(void);
// The architecture's answer: the first thread of its core.
bool topology_is_primary_thread(unsigned int cpu);

// The mitigation mode the "mitigations=" option chose.
enum cpu_mitigations {
	CPU_MITIGATIONS_OFF,
	CPU_MITIGATIONS_AUTO,
	CPU_MITIGATIONS_AUTO_NOSMT,
};
bool cpu_mitigations_off(void);
bool cpu_mitigations_auto_nosmt(void);
}
