// Hosted layer for RCU.
//
// 1. A stand-in grace-period engine for tests of RCU users, in
//    hosted_rcu_gp.cpp.
//
// 2. The services tree RCU needs from the kernel around it, on real
//    threads: each host thread is a CPU. Cross-CPU calls, interrupt work
//    and the RCU softirq aimed at a CPU wait on that CPU's queue until its
//    thread takes its "interrupts" with hosted_cpu_poll(); kernel threads
//    are host threads that start sleeping and run once woken.
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "hosted_rcu.h"
#include <kavro/context_tracking.h>
#include <kavro/irqflags.h>
#include <kavro/preempt.h>
#include <kavro/sched.h>
#include <kavro/smp.h>

#include "../../../kernel/rcu/tree_services.h"

// Services.

namespace {

struct Ipi {
	smp_call_func_t func;
	void *info;
	std::atomic<bool> *done;
};

struct CpuQueues {
	std::mutex lock;
	std::deque<Ipi> ipis;
	std::deque<struct irq_work *> works;
	unsigned long softirq_pending = 0;
	std::atomic<unsigned int> rcu_softirqs{0};
	std::atomic<bool> online{false};
	std::atomic<bool> need_resched{false};
	std::atomic<bool> nohz_full{false};
};

CpuQueues cpu_queues[NR_CPUS];
void (*softirq_handlers[16])(void);
thread_local bool thread_need_resched;

std::mutex task_cpu_lock;
std::map<const struct task_struct *, int> task_cpus;

void note_task_cpu(void)
{
	std::lock_guard<std::mutex> g(task_cpu_lock);
	task_cpus[current] = smp_processor_id();
}

struct KThread {
	std::thread th;
	struct task_struct *task = nullptr;
	int (*fn)(void *) = nullptr;
	void *data = nullptr;
	char name[32] = {};
	std::atomic<bool> started{false};
	std::atomic<bool> stop{false};
	std::atomic<bool> park{false};
	std::atomic<bool> parked{false};
	std::atomic<bool> exited{false};
	int ret = 0;
};

thread_local KThread *self_kthread;
std::mutex kthreads_lock;
// Never destroyed: a thread that ended by itself stays recorded (and
// reachable) for a later kthread_stop, also past the program's static
// destructors.
std::map<struct task_struct *, KThread *> &kthreads = *new std::map<struct task_struct *, KThread *>;

KThread *kthread_of(struct task_struct *t)
{
	std::lock_guard<std::mutex> g(kthreads_lock);
	auto it = kthreads.find(t);
	return it == kthreads.end() ? nullptr : it->second;
}

} // namespace

typedef void (*softirq_handler_t)(void);

extern "C" {

bool irq_work_queue_on(struct irq_work *work, int cpu)
{
	if (__atomic_fetch_or(&work->node.a_flags.counter, IRQ_WORK_CLAIMED, __ATOMIC_SEQ_CST) &
	    IRQ_WORK_PENDING)
		return false;
	CpuQueues &q = cpu_queues[cpu];
	std::lock_guard<std::mutex> g(q.lock);
	q.works.push_back(work);
	return true;
}

bool irq_work_queue(struct irq_work *work)
{
	return irq_work_queue_on(work, smp_processor_id());
}

int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait)
{
	unsigned long flags;

	if (cpu == smp_processor_id()) {
		local_irq_save(flags);
		func(info);
		local_irq_restore(flags);
		return 0;
	}
	CpuQueues &q = cpu_queues[cpu];
	std::atomic<bool> *done = wait ? new std::atomic<bool>(false) : nullptr;
	{
		std::lock_guard<std::mutex> g(q.lock);
		if (!q.online.load())
			return -ENXIO;
		q.ipis.push_back({func, info, done});
	}
	if (done) {
		while (!done->load())
			std::this_thread::yield();
		delete done;
	}
	return 0;
}

struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
					   const char *namefmt, ...)
{
	auto *k = new KThread;
	va_list ap;

	va_start(ap, namefmt);
	std::vsnprintf(k->name, sizeof(k->name), namefmt, ap);
	va_end(ap);
	k->fn = threadfn;
	k->data = data;
	k->th = std::thread([k] {
		self_kthread = k;
		k->task = current;
		std::snprintf(k->task->comm, sizeof(k->task->comm), "%s", k->name);
		set_current_state(TASK_UNINTERRUPTIBLE);
		{
			std::lock_guard<std::mutex> g(kthreads_lock);
			kthreads[k->task] = k;
		}
		k->started.store(true);
		schedule();
		if (!k->stop.load())
			k->ret = k->fn(k->data);
		k->exited.store(true);
	});
	while (!k->started.load())
		std::this_thread::yield();
	return k->task;
}

bool kthread_should_stop(void)
{
	return self_kthread && self_kthread->stop.load();
}

int kthread_stop(struct task_struct *t)
{
	KThread *k = kthread_of(t);

	if (!k)
		return -EINVAL;
	k->stop.store(true);
	k->park.store(false);
	// Every wait loop of a kernel thread re-checks kthread_should_stop().
	while (!k->exited.load()) {
		wake_up_state(t, TASK_NORMAL | TASK_PARKED);
		std::this_thread::sleep_for(std::chrono::microseconds(200));
	}
	k->th.join();
	{
		std::lock_guard<std::mutex> g(kthreads_lock);
		kthreads.erase(t);
	}
	int ret = k->ret;
	delete k;
	return ret;
}

bool kthread_should_park(void)
{
	return self_kthread && self_kthread->park.load();
}

bool kthread_should_stop_or_park(void)
{
	return kthread_should_stop() || kthread_should_park();
}

void kthread_parkme(void)
{
	KThread *k = self_kthread;

	if (!k)
		return;
	for (;;) {
		set_current_state(TASK_PARKED);
		if (!k->park.load() || k->stop.load())
			break;
		k->parked.store(true);
		schedule();
	}
	k->parked.store(false);
	__set_current_state(TASK_RUNNING);
}

int kthread_park(struct task_struct *t)
{
	KThread *k = kthread_of(t);

	if (!k)
		return -EINVAL;
	k->park.store(true);
	wake_up_process(t);
	while (!k->parked.load()) {
		wake_up_process(t);
		std::this_thread::yield();
	}
	return 0;
}

void kthread_unpark(struct task_struct *t)
{
	KThread *k = kthread_of(t);

	if (!k)
		return;
	k->park.store(false);
	wake_up_state(t, TASK_PARKED | TASK_NORMAL);
}

void resched_cpu(int cpu)
{
	cpu_queues[cpu].need_resched.store(true);
}

void set_tsk_need_resched(struct task_struct *t)
{
	if (t == current)
		thread_need_resched = true;
}

void set_preempt_need_resched(void)
{
	thread_need_resched = true;
}

bool task_curr(const struct task_struct *p)
{
	return p == current || READ_ONCE(p->on_cpu);
}

int task_cpu(const struct task_struct *p)
{
	if (p == current)
		return smp_processor_id();
	std::lock_guard<std::mutex> g(task_cpu_lock);
	auto it = task_cpus.find(p);
	return it == task_cpus.end() ? -1 : it->second;
}

bool idle_cpu(int cpu)
{
	return false;
}

void cond_resched(void) {}

long schedule_timeout_idle(long timeout)
{
	set_current_state(TASK_IDLE);
	return schedule_timeout(timeout);
}

long schedule_timeout_uninterruptible(long timeout)
{
	set_current_state(TASK_UNINTERRUPTIBLE);
	return schedule_timeout(timeout);
}

void open_softirq(int nr, void (*action)(void))
{
	softirq_handlers[nr] = action;
}

// For tests that run a softirq by hand.
softirq_handler_t hosted_softirq_handler(int nr)
{
	return softirq_handlers[nr];
}

void raise_softirq(unsigned int nr)
{
	CpuQueues &q = cpu_queues[smp_processor_id()];
	std::lock_guard<std::mutex> g(q.lock);
	q.softirq_pending |= 1UL << nr;
}

unsigned int kstat_softirqs_cpu(unsigned int irq, int cpu)
{
	return irq == 9 ? cpu_queues[cpu].rcu_softirqs.load() : 0;
}

void tick_dep_set_cpu(int cpu, int bit) {}
void tick_dep_clear_cpu(int cpu, int bit) {}

bool tick_nohz_full_cpu(int cpu)
{
	return cpu_queues[cpu].nohz_full.load();
}

void sched_show_task(struct task_struct *p) {}
void dump_cpu_task(int cpu) {}
void cpus_read_lock(void) {}
void cpus_read_unlock(void) {}
void lockdep_assert_cpus_held(void) {}

} // extern "C"

void hosted_cpu_set_online(int cpu, bool online)
{
	cpu_queues[cpu].online.store(online);
}

int hosted_cpu_poll(void)
{
	int cpu = smp_processor_id();
	CpuQueues &q = cpu_queues[cpu];
	unsigned long flags;
	int ran = 0;

	note_task_cpu();
	for (;;) {
		Ipi ipi = {nullptr, nullptr, nullptr};
		struct irq_work *work = nullptr;
		unsigned long softirqs = 0;
		{
			std::lock_guard<std::mutex> g(q.lock);
			if (!q.ipis.empty()) {
				ipi = q.ipis.front();
				q.ipis.pop_front();
			} else if (!q.works.empty()) {
				work = q.works.front();
				q.works.pop_front();
			} else {
				softirqs = q.softirq_pending;
				q.softirq_pending = 0;
			}
		}
		if (!ipi.func && !work && !softirqs)
			return ran;
		ran++;
		if (ipi.func || work) {
			// Hard-interrupt context on this CPU.
			local_irq_save(flags);
			ct_irq_enter();
			*preempt_count_ptr() += 0x10000;
			if (ipi.func) {
				ipi.func(ipi.info);
				if (ipi.done)
					ipi.done->store(true);
			} else {
				__atomic_fetch_and(&work->node.a_flags.counter, ~IRQ_WORK_CLAIMED,
						   __ATOMIC_SEQ_CST);
				work->func(work);
			}
			*preempt_count_ptr() -= 0x10000;
			ct_irq_exit();
			local_irq_restore(flags);
			continue;
		}
		for (int nr = 0; nr < 16; nr++) {
			if (!(softirqs & (1UL << nr)) || !softirq_handlers[nr])
				continue;
			*preempt_count_ptr() += 0x100;
			if (nr == 9)
				q.rcu_softirqs++;
			softirq_handlers[nr]();
			*preempt_count_ptr() -= 0x100;
		}
	}
}

bool hosted_take_need_resched(void)
{
	bool was = thread_need_resched;
	thread_need_resched = false;
	return was;
}

bool hosted_cpu_take_resched(int cpu)
{
	return cpu_queues[cpu].need_resched.exchange(false);
}

void hosted_cpu_set_nohz_full(int cpu, bool on)
{
	cpu_queues[cpu].nohz_full.store(on);
}
