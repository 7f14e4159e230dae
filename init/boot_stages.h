// The initialisers the start routine calls, in the order it calls them.
// Each belongs to its subsystem; those not built yet have an empty weak
// stand-in in the subsystem's own <subsystem>_standins.cpp, replaced when
// the subsystem lands.
#pragma once

#include <kavro/types.h>

struct task_struct;
struct screen_info;

enum system_states {
	SYSTEM_BOOTING,
	SYSTEM_SCHEDULING,
	SYSTEM_FREEING_INITMEM,
	SYSTEM_RUNNING,
	SYSTEM_HALT,
	SYSTEM_POWER_OFF,
	SYSTEM_RESTART,
	SYSTEM_SUSPEND,
};

extern "C" {
extern enum system_states system_state;
extern int initrd_below_start_ok;

extern "C" {
/* Fills the root file system from the built-in and the boot loader's archives. */
int populate_rootfs(void);
/* In pid 1 when the initramfs has nothing to run: mounts the real root. */
void prepare_namespace(void);
/* Returns once the unpacking is done. */
void wait_for_initramfs(void);
/* Unpacks one memory region of archives; null or the error text. */
char *unpack_to_rootfs(char *buf, unsigned long len);
}
extern void (*late_time_init)(void);

void set_task_stack_end_magic(struct task_struct *tsk);
void smp_setup_processor_id(void);
void init_kavrocore_build_id(void);
void cgroup_init_early(void);
void boot_cpu_init(void);
void setup_arch(char **cmdline_p);
void jump_label_init(void);
void static_call_init(void);
void early_security_init(void);
void setup_nr_cpu_ids(void);
void setup_per_cpu_areas(void);
void smp_prepare_boot_cpu(void);
extern unsigned int setup_max_cpus;
// Prepares the CPUs for bring-up; on the boot CPU it starts the local timer.
void smp_prepare_cpus(unsigned int max_cpus);
void early_numa_node_init(void);
void boot_cpu_hotplug_init(void);
void random_init_early(const char *command_line);
void setup_log_buf(int early);
void vfs_caches_init_early(void);
void sort_main_extable(void);
void trap_init(void);
void mm_core_init(void);
void poking_init(void);
void ftrace_init(void);
void early_trace_init(void);
void sched_init(void);
void radix_tree_init(void);
void maple_tree_init(void);
void housekeeping_init(void);
void workqueue_init_early(void);
void workqueue_init_topology(void);
void rcu_init(void);
void trace_init(void);
void early_irq_init(void);
void init_IRQ(void);
void tick_init(void);
void rcu_init_nohz(void);
void init_timers(void);
void srcu_init(void);
void hrtimers_init(void);
void softirq_init(void);
void timekeeping_init(void);
void time_init(void);
void random_init(void);
void kfence_init(void);
void boot_init_stack_canary(void);
void perf_event_init(void);
void profile_init(void);
void call_function_init(void);
void kmem_cache_init_late(void);
void console_init(void);
void setup_per_cpu_pageset(void);
void numa_policy_init(void);
void acpi_early_init(void);
void sched_clock_init(void);
void calibrate_delay(void);
void arch_cpu_finalize_init(void);
void pid_idr_init(void);
void mmap_init(void);
void anon_vma_init(void);
bool efi_runtime_enabled(void);
void efi_enter_virtual_mode(void);
void thread_stack_cache_init(void);
void cred_init(void);
void fork_init(void);
void proc_caches_init(void);
void uts_ns_init(void);
void key_init(void);
void security_init(void);
void net_ns_init(void);
void vfs_caches_init(void);
void pagecache_init(void);
void signals_init(void);
void seq_file_init(void);
void proc_root_init(void);
void nsfs_init(void);
void pidfs_init(void);
void cpuset_init(void);
void cgroup_init(void);
void taskstats_init_early(void);
void delayacct_init(void);
void acpi_subsystem_init(void);
void arch_post_acpi_subsys_init(void);
void driver_init(void);
void init_irq_proc(void);
}
