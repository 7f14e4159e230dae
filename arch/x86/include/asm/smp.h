/* The x86 SMP operations: every machine-specific step of starting,
 * stopping and signalling CPUs goes through smp_ops. */
#pragma once

#include <kavro/types.h>

struct cpumask;
struct task_struct;

struct smp_ops {
	void (*smp_prepare_boot_cpu)(void);
	void (*smp_prepare_cpus)(unsigned int max_cpus);
	void (*smp_cpus_done)(unsigned int max_cpus);
	void (*stop_other_cpus)(int wait);
	void (*crash_stop_other_cpus)(void);
	void (*smp_send_reschedule)(int cpu);
	void (*cleanup_dead_cpu)(unsigned int cpu);
	void (*poll_sync_state)(void);
	int (*kick_ap_alive)(unsigned int cpu, struct task_struct *tidle);
	int (*cpu_disable)(void);
	void (*cpu_die)(unsigned int cpu);
	void (*play_dead)(void);
	void (*stop_this_cpu)(void);
	void (*send_call_func_ipi)(const struct cpumask *mask);
	void (*send_call_func_single_ipi)(int cpu);
};

#include <kavro/cpumask.h>
#include <kavro/percpu-defs.h>

extern "C" {
extern struct smp_ops smp_ops;
/* Per CPU: the CPUs on its die, and those sharing its last-level and L2 caches. */
DECLARE_PER_CPU_READ_MOSTLY(cpumask_var_t, cpu_die_map);
DECLARE_PER_CPU_READ_MOSTLY(cpumask_var_t, cpu_llc_shared_map);
DECLARE_PER_CPU_READ_MOSTLY(cpumask_var_t, cpu_l2c_shared_map);
extern u32 smpboot_control;
/* Bit 31 of smpboot_control: each AP finds its own number from its APIC ID. */
#define STARTUP_READ_APICID 0x80000000U
#define STARTUP_PARALLEL_MASK 0xFF000000U

void native_smp_prepare_boot_cpu(void);
void native_smp_prepare_cpus(unsigned int max_cpus);
void native_smp_cpus_done(unsigned int max_cpus);
int native_kick_ap(unsigned int cpu, struct task_struct *tidle);
void native_stop_other_cpus(int wait);
void native_smp_send_reschedule(int cpu);
void native_send_call_func_ipi(const struct cpumask *mask);
void native_send_call_func_single_ipi(int cpu);
int native_cpu_disable(void);
void native_play_dead(void);

void smp_store_cpu_info(int id);
void set_cpu_sibling_map(int cpu);
void remove_siblinginfo(int cpu);
void build_sched_topology(void);
int common_cpu_up(unsigned int cpu, struct task_struct *idle);

/* Stops this CPU for good (reboot, halt, panic). */
__noreturn void stop_this_cpu(void *dummy);
}
