// Cross-CPU function calls: call records (csds) pushed on each target
// CPU's lock-less call queue, with an interprocessor interrupt only when
// the queue was empty; the target drains the queue in its interrupt (or
// its idle loop) and releases each record. Also the boot-time start of the
// other CPUs and the options that limit them.

#include <kavro/bug.h>
#include <kavro/cmdline.h>
#include <kavro/completion.h>
#include <kavro/cpumask.h>
#include <kavro/hardirq.h>
#include <kavro/init.h>
#include <kavro/irqflags.h>
#include <kavro/kernel.h>
#include <kavro/kstrtox.h>
#include <kavro/llist.h>
#include <kavro/nodemask.h>
#include <kavro/percpu.h>
#include <kavro/preempt.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/smp.h>
#include <kavro/topology.h>
#include <kavro/workqueue.h>

extern "C" {
extern int oops_in_progress;

// The scheduler's side of the call queue.
bool call_function_single_prep_ipi(int cpu);
void sched_ttwu_pending(void *arg);
void wake_up_if_idle(int cpu);

// The architecture's interrupts for the queue.
void arch_send_call_function_single_ipi(int cpu);
void arch_send_call_function_ipi_mask(const struct cpumask *mask);
void arch_disable_smp_support(void);
void smp_cpus_done(unsigned int max_cpus);

// CPU hotplug's boot steps.
void idle_threads_init(void);
void cpuhp_threads_init(void);
void bringup_nonboot_cpus(unsigned int max_cpus);
}

struct call_function_data {
	call_single_data_t *csd;
	cpumask_var_t cpumask;
	cpumask_var_t cpumask_ipi;
};

static DEFINE_PER_CPU_ALIGNED(struct call_function_data, cfd_data);
static DEFINE_PER_CPU_SHARED_ALIGNED(struct llist_head, call_single_queue);
static DEFINE_PER_CPU_SHARED_ALIGNED(call_single_data_t, csd_data);

extern "C" {
unsigned int setup_max_cpus = NR_CPUS;
}

static inline unsigned int csd_flags(const call_single_data_t *csd)
{
	return __atomic_load_n(&csd->node.u_flags, __ATOMIC_ACQUIRE);
}

static inline void csd_lock_wait(call_single_data_t *csd)
{
	while (csd_flags(csd) & CSD_FLAG_LOCK)
		cpu_relax();
}

// The sender owns a record it may reuse: wait for the last use to end,
// then take it.
static inline void csd_lock(call_single_data_t *csd)
{
	csd_lock_wait(csd);
	csd->node.u_flags |= CSD_FLAG_LOCK;
	// The lock is seen before func and info change.
	smp_wmb();
}

static inline void csd_unlock(call_single_data_t *csd)
{
	WARN_ON(!(csd_flags(csd) & CSD_FLAG_LOCK));
	__atomic_store_n(&csd->node.u_flags, 0U, __ATOMIC_RELEASE);
}

static void send_call_function_single_ipi(int cpu)
{
	if (call_function_single_prep_ipi(cpu))
		arch_send_call_function_single_ipi(cpu);
}

extern "C" void __smp_call_single_queue(int cpu, struct llist_node *node)
{
	// Only the push that finds the queue empty has to tell the target;
	// the others ride on the interrupt that one sends.
	if (llist_add(node, &per_cpu(call_single_queue, cpu)))
		send_call_function_single_ipi(cpu);
}

static int generic_exec_single(int cpu, call_single_data_t *csd)
{
	if (cpu == smp_processor_id()) {
		smp_call_func_t func = csd->func;
		void *info = csd->info;
		unsigned long flags;

		csd_unlock(csd);
		local_irq_save(flags);
		func(info);
		local_irq_restore(flags);
		return 0;
	}
	if ((unsigned int)cpu >= nr_cpu_ids || !cpu_online(cpu)) {
		csd_unlock(csd);
		return -ENXIO;
	}
	__smp_call_single_queue(cpu, &csd->node.llist);
	return 0;
}

// Runs every entry queued on this CPU, oldest first. Synchronous calls
// are released after their function (the sender waits for that),
// asynchronous ones before it (the function may queue its record again).
static void __flush_smp_call_function_queue(bool warn_cpu_offline)
{
	struct llist_head *head = this_cpu_ptr(&call_single_queue);
	struct llist_node *entry = llist_del_all(head);
	struct llist_node *ttwu = nullptr, **ttwu_tail = &ttwu;

	WARN_ON_ONCE(!irqs_disabled());
	if (!entry)
		return;
	entry = llist_reverse_order(entry);

	static bool warned;
	if (unlikely(warn_cpu_offline && !cpu_online(smp_processor_id()) && !warned)) {
		warned = true;
		WARN(1, "IPI on offline CPU %d\n", smp_processor_id());
	}

	while (entry) {
		struct llist_node *next = entry->next;
		auto *node = container_of(entry, struct __call_single_node, llist);
		unsigned int type = node->u_flags & CSD_FLAG_TYPE_MASK;

		switch (type) {
		case CSD_TYPE_SYNC: {
			auto *csd = container_of(node, call_single_data_t, node);
			csd->func(csd->info);
			csd_unlock(csd);
			break;
		}
		case CSD_TYPE_ASYNC: {
			auto *csd = container_of(node, call_single_data_t, node);
			smp_call_func_t func = csd->func;
			void *info = csd->info;
			csd_unlock(csd);
			func(info);
			break;
		}
		case CSD_TYPE_IRQ_WORK:
			irq_work_single(container_of(node, struct irq_work, node));
			break;
		case CSD_TYPE_TTWU:
			// Wake-ups are activated together, under one runqueue lock.
			entry->next = nullptr;
			*ttwu_tail = entry;
			ttwu_tail = &entry->next;
			break;
		}
		entry = next;
	}
	if (ttwu)
		sched_ttwu_pending(ttwu);
}

extern "C" void generic_smp_call_function_single_interrupt(void)
{
	__flush_smp_call_function_queue(true);
}

// The idle loop drains the queue before it schedules: a polling idle CPU
// was told by its need-resched flag, not by an interrupt.
extern "C" void flush_smp_call_function_queue(void)
{
	unsigned long flags;

	if (llist_empty(this_cpu_ptr(&call_single_queue)))
		return;
	local_irq_save(flags);
	__flush_smp_call_function_queue(true);
	local_irq_restore(flags);
}

extern "C" int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait)
{
	call_single_data_t csd_stack = {.node = {.llist = {}, .u_flags = CSD_FLAG_LOCK | CSD_TYPE_SYNC},
					 .func = nullptr,
					 .info = nullptr};
	call_single_data_t *csd;
	int err;

	preempt_disable();
	int this_cpu = smp_processor_id();
	// A waiting sender with interrupts off could not drain its own queue.
	WARN_ON_ONCE(cpu_online(this_cpu) && irqs_disabled() && !oops_in_progress);
	WARN_ON_ONCE(!in_task());

	if (wait) {
		csd = &csd_stack;
	} else {
		csd = this_cpu_ptr(&csd_data);
		csd_lock(csd);
	}
	csd->func = func;
	csd->info = info;
	err = generic_exec_single(cpu, csd);
	if (wait)
		csd_lock_wait(csd);
	preempt_enable();
	return err;
}

extern "C" int smp_call_function_single_async(int cpu, call_single_data_t *csd)
{
	int err;

	preempt_disable();
	if (csd_flags(csd) & CSD_FLAG_LOCK) {
		err = -EBUSY;
	} else {
		__atomic_store_n(&csd->node.u_flags, (unsigned int)(CSD_FLAG_LOCK | CSD_TYPE_ASYNC),
				 __ATOMIC_RELAXED);
		smp_wmb();
		err = generic_exec_single(cpu, csd);
	}
	preempt_enable();
	return err;
}

extern "C" int smp_call_function_any(const struct cpumask *mask, smp_call_func_t func, void *info,
				     int wait)
{
	unsigned int cpu;

	preempt_disable();
	cpu = (unsigned int)smp_processor_id();
	if (!cpumask_test_cpu(cpu, mask)) {
		const struct cpumask *nodemask = cpumask_of_node(cpu_to_node((int)cpu));
		for (cpu = cpumask_first_and(nodemask, mask); cpu < nr_cpu_ids;
		     cpu = cpumask_next_and((int)cpu, nodemask, mask))
			if (cpu_online(cpu))
				break;
		if (cpu >= nr_cpu_ids)
			cpu = cpumask_any_and(mask, cpu_online_mask);
	}
	int ret = smp_call_function_single((int)cpu, func, info, wait);
	preempt_enable();
	return ret;
}

extern "C" void smp_call_function_many_cond(const struct cpumask *mask, smp_call_func_t func, void *info,
					    unsigned int scf_flags, smp_cond_func_t cond_func)
{
	int cpu, this_cpu = smp_processor_id();
	bool wait = scf_flags & SCF_WAIT;
	bool run_remote = false;
	bool run_local = false;
	int nr_cpus = 0, last_cpu = -1;

	WARN_ON_ONCE(!in_task() && !oops_in_progress && cpu_online(this_cpu));

	if ((scf_flags & SCF_RUN_LOCAL) && cpumask_test_cpu((unsigned int)this_cpu, mask))
		run_local = true;

	unsigned int c = cpumask_first_and(mask, cpu_online_mask);
	if (c == (unsigned int)this_cpu)
		c = cpumask_next_and((int)c, mask, cpu_online_mask);
	if (c < nr_cpu_ids)
		run_remote = true;

	if (run_remote) {
		struct call_function_data *cfd = this_cpu_ptr(&cfd_data);

		cpumask_and(cfd->cpumask, mask, cpu_online_mask);
		__cpumask_clear_cpu((unsigned int)this_cpu, cfd->cpumask);
		cpumask_clear(cfd->cpumask_ipi);
		unsigned int t;
		for_each_cpu(t, cfd->cpumask) {
			cpu = (int)t;
			if (cond_func && !cond_func(cpu, info)) {
				__cpumask_clear_cpu(t, cfd->cpumask);
				continue;
			}
			call_single_data_t *csd = per_cpu_ptr(cfd->csd, cpu);
			csd_lock(csd);
			if (wait)
				csd->node.u_flags |= CSD_TYPE_SYNC;
			csd->func = func;
			csd->info = info;
			if (llist_add(&csd->node.llist, &per_cpu(call_single_queue, cpu))) {
				__cpumask_set_cpu(t, cfd->cpumask_ipi);
				nr_cpus++;
				last_cpu = cpu;
			}
		}
		// One target: the single-CPU interrupt (or its polling
		// shortcut); several: one mask interrupt.
		if (nr_cpus == 1)
			send_call_function_single_ipi(last_cpu);
		else if (nr_cpus > 1)
			arch_send_call_function_ipi_mask(cfd->cpumask_ipi);
	}

	if (run_local && (!cond_func || cond_func(this_cpu, info))) {
		unsigned long flags;

		local_irq_save(flags);
		func(info);
		local_irq_restore(flags);
	}

	if (run_remote && wait) {
		struct call_function_data *cfd = this_cpu_ptr(&cfd_data);
		unsigned int t;

		for_each_cpu(t, cfd->cpumask)
			csd_lock_wait(per_cpu_ptr(cfd->csd, (int)t));
	}
}

extern "C" void smp_call_function_many(const struct cpumask *mask, smp_call_func_t func, void *info,
				       bool wait)
{
	smp_call_function_many_cond(mask, func, info, wait ? SCF_WAIT : 0, nullptr);
}

extern "C" void smp_call_function(smp_call_func_t func, void *info, int wait)
{
	preempt_disable();
	smp_call_function_many(cpu_online_mask, func, info, wait);
	preempt_enable();
}

extern "C" void on_each_cpu_cond_mask(smp_cond_func_t cond_func, smp_call_func_t func, void *info,
				      bool wait, const struct cpumask *mask)
{
	unsigned int scf_flags = SCF_RUN_LOCAL;

	if (wait)
		scf_flags |= SCF_WAIT;
	preempt_disable();
	smp_call_function_many_cond(mask, func, info, scf_flags, cond_func);
	preempt_enable();
}

extern "C" void on_each_cpu(smp_call_func_t func, void *info, int wait)
{
	on_each_cpu_cond_mask(nullptr, func, info, wait, cpu_online_mask);
}

extern "C" void on_each_cpu_mask(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait)
{
	on_each_cpu_cond_mask(nullptr, func, info, wait, mask);
}

extern "C" void on_each_cpu_cond(smp_cond_func_t cond_func, smp_call_func_t func, void *info, bool wait)
{
	on_each_cpu_cond_mask(cond_func, func, info, wait, cpu_online_mask);
}

struct smp_call_on_cpu_struct {
	struct work_struct work;
	struct completion done;
	int (*func)(void *);
	void *data;
	int ret;
	int cpu;
};

// No hypervisor support is built in, so there is no virtual CPU to pin:
// the function runs on the CPU whose worker it is.
static void smp_call_on_cpu_callback(struct work_struct *work)
{
	auto *sscs = container_of(work, struct smp_call_on_cpu_struct, work);

	sscs->ret = sscs->func(sscs->data);
	complete(&sscs->done);
}

extern "C" int smp_call_on_cpu(unsigned int cpu, int (*func)(void *), void *par, bool phys)
{
	struct smp_call_on_cpu_struct sscs = {};

	if (cpu >= nr_cpu_ids || !cpu_online(cpu))
		return -ENXIO;
	init_completion(&sscs.done);
	INIT_WORK(&sscs.work, smp_call_on_cpu_callback);
	sscs.func = func;
	sscs.data = par;
	sscs.cpu = phys ? (int)cpu : -1;
	queue_work_on((int)cpu, system_wq, &sscs.work);
	wait_for_completion(&sscs.done);
	return sscs.ret;
}

extern "C" void wake_up_all_idle_cpus(void)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		preempt_disable();
		if (cpu != (unsigned int)smp_processor_id() && cpu_online(cpu))
			wake_up_if_idle((int)cpu);
		preempt_enable();
	}
}

/* ---- Per-CPU records, with the CPU's life ---- */

extern "C" int smpcfd_prepare_cpu(unsigned int cpu)
{
	struct call_function_data *cfd = &per_cpu(cfd_data, cpu);
	int node = cpu_to_node((int)cpu);

	if (!zalloc_cpumask_var_node(&cfd->cpumask, GFP_KERNEL, node))
		return -ENOMEM;
	if (!zalloc_cpumask_var_node(&cfd->cpumask_ipi, GFP_KERNEL, node)) {
		free_cpumask_var(cfd->cpumask);
		return -ENOMEM;
	}
	cfd->csd = alloc_percpu(call_single_data_t);
	if (!cfd->csd) {
		free_cpumask_var(cfd->cpumask);
		free_cpumask_var(cfd->cpumask_ipi);
		return -ENOMEM;
	}
	return 0;
}

extern "C" int smpcfd_dead_cpu(unsigned int cpu)
{
	struct call_function_data *cfd = &per_cpu(cfd_data, cpu);

	free_cpumask_var(cfd->cpumask);
	free_cpumask_var(cfd->cpumask_ipi);
	free_percpu(cfd->csd);
	return 0;
}

// The outgoing CPU empties its queue itself: no interrupt reaches it any
// more.
extern "C" int smpcfd_dying_cpu(unsigned int cpu)
{
	__flush_smp_call_function_queue(false);
	irq_work_run();
	return 0;
}

extern "C" void __init call_function_init(void)
{
	unsigned int i;

	for_each_possible_cpu(i)
		init_llist_head(&per_cpu(call_single_queue, i));
	smpcfd_prepare_cpu((unsigned int)smp_processor_id());
}

/* ---- Boot ---- */

static int __init nosmp(char *str)
{
	setup_max_cpus = 0;
	arch_disable_smp_support();
	return 0;
}
early_param("nosmp", nosmp);

// The number of CPUs brought up at boot; 0 keeps the machine on one CPU.
static int __init maxcpus(char *str)
{
	int n;
	if (get_option(&str, &n) && n >= 0)
		setup_max_cpus = (unsigned int)n;
	if (setup_max_cpus == 0)
		arch_disable_smp_support();
	return 0;
}
early_param("maxcpus", maxcpus);

static int __init nrcpus(char *str)
{
	int nr_cpus;

	if (get_option(&str, &nr_cpus) && nr_cpus > 0 && (unsigned int)nr_cpus < nr_cpu_ids)
		nr_cpu_ids = (unsigned int)nr_cpus;
	return 0;
}
early_param("nr_cpus", nrcpus);

extern "C" void __init smp_init(void)
{
	idle_threads_init();
	cpuhp_threads_init();

	pr_info("smp: Bringing up secondary CPUs ...\n");
	bringup_nonboot_cpus(setup_max_cpus);

	int num_nodes = (int)num_online_nodes();
	int num_cpus = (int)num_online_cpus();
	pr_info("smp: Brought up %d node%s, %d CPU%s\n", num_nodes, num_nodes != 1 ? "s" : "", num_cpus,
		num_cpus != 1 ? "s" : "");

	smp_cpus_done(setup_max_cpus);
}
