/*
 * Per-CPU hotplug threads: one kernel thread per CPU that follows its CPU
 * through hotplug (parked while the CPU is down), running a common loop
 * that calls the owner's callbacks.
 */
#pragma once

#include <kavro/list.h>
#include <kavro/types.h>

struct task_struct;

struct smp_hotplug_thread {
	struct task_struct **store; /* per-CPU slot */
	struct list_head list;
	int (*thread_should_run)(unsigned int cpu);
	void (*thread_fn)(unsigned int cpu);
	void (*create)(unsigned int cpu);
	void (*setup)(unsigned int cpu);
	void (*cleanup)(unsigned int cpu, bool online);
	void (*park)(unsigned int cpu);
	void (*unpark)(unsigned int cpu);
	bool selfparking;
	const char *thread_comm;
};

extern "C" {
int smpboot_register_percpu_thread(struct smp_hotplug_thread *plug_thread);
void smpboot_unregister_percpu_thread(struct smp_hotplug_thread *plug_thread);
int smpboot_create_threads(unsigned int cpu);
int smpboot_unpark_threads(unsigned int cpu);
int smpboot_park_threads(unsigned int cpu);
struct task_struct *idle_thread_get(unsigned int cpu);
void idle_thread_set_boot_cpu(void);
void idle_threads_init(void);
}
