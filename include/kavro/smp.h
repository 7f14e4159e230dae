/* Which CPU is running, and running functions on other CPUs. */
#pragma once

#include <kavro/compiler.h>
#include <kavro/irq_work.h>
#include <kavro/types.h>

struct static_key_false;

extern "C" {
/*
 * Number of the CPU running the caller; stable while preemption is off.
 * While debug_preempt_checks is on (the test image turns it on), a caller
 * that could be moved to another CPU right after the call is reported.
 */
int smp_processor_id(void);
/* The same without the check, for callers to whom a stale number is harmless. */
int __raw_smp_processor_id(void);
extern struct static_key_false debug_preempt_checks;
/* One more than the highest possible CPU number. */
extern unsigned int nr_cpu_ids;
/* How many CPUs start at boot ("nosmp", "maxcpus=" lower it). */
extern unsigned int setup_max_cpus;
}

#define raw_smp_processor_id() __raw_smp_processor_id()

/* Most CPUs the kernel is built for; sizes the few fixed per-CPU arrays. */
#ifndef NR_CPUS
#define NR_CPUS 512
#endif

struct cpumask;

typedef void (*smp_call_func_t)(void *info);
typedef bool (*smp_cond_func_t)(int cpu, void *info);

/*
 * A cross-CPU call record (csd): queued on the target CPU's call queue,
 * locked from the moment its sender fills it until the target releases it.
 */
struct __call_single_data {
	struct __call_single_node node;
	smp_call_func_t func;
	void *info;
};
static_assert(sizeof(struct __call_single_data) == 32);

/* One csd never straddles a cache line. */
typedef struct __call_single_data call_single_data_t __aligned(sizeof(struct __call_single_data));

#define CSD_FLAG_LOCK 0x01
#define CSD_FLAG_TYPE_MASK 0x30

#define CSD_INIT(_func, _info) {.node = {}, .func = (_func), .info = (_info)}

/* Flags of smp_call_function_many_cond. */
#define SCF_WAIT (1U << 0)
#define SCF_RUN_LOCAL (1U << 1)

extern "C" {
void smp_call_function_many_cond(const struct cpumask *mask, smp_call_func_t func, void *info,
				 unsigned int scf_flags, smp_cond_func_t cond_func);
void smp_call_function_many(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait);
void smp_call_function(smp_call_func_t func, void *info, int wait);
void on_each_cpu_cond_mask(smp_cond_func_t cond_func, smp_call_func_t func, void *info, bool wait,
			   const struct cpumask *mask);
int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait);
int smp_call_function_any(const struct cpumask *mask, smp_call_func_t func, void *info, int wait);
int smp_call_function_single_async(int cpu, call_single_data_t *csd);
int smp_call_on_cpu(unsigned int cpu, int (*func)(void *), void *par, bool phys);
void wake_up_all_idle_cpus(void);
/* Every online CPU (or those of mask) runs func, this one included. */
void on_each_cpu(smp_call_func_t func, void *info, int wait);
void on_each_cpu_mask(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait);
void on_each_cpu_cond(smp_cond_func_t cond_func, smp_call_func_t func, void *info, bool wait);

/* The receiving side: this CPU's queued calls, run in order. */
void generic_smp_call_function_single_interrupt(void);
void flush_smp_call_function_queue(void);
/* Queues a call-queue node (a csd, an irq_work, a wake-up) on a CPU. */
void __smp_call_single_queue(int cpu, struct llist_node *node);

int smpcfd_prepare_cpu(unsigned int cpu);
int smpcfd_dead_cpu(unsigned int cpu);
int smpcfd_dying_cpu(unsigned int cpu);

void smp_init(void);
void smp_send_reschedule(int cpu);
void smp_send_stop(void);
}

