// The hosted layer's scheduler: each host thread is one task and one CPU.
// A task that sleeps waits on its own condition variable until a wake-up
// sets it running again, which is exactly the contract set_current_state /
// schedule / wake_up_state give the kernel's sleeping locks.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "hosted_api.h"
#include <kavro/preempt.h>
#include <kavro/sched.h>
#include <kavro/smp.h>
#include <kavro/jiffies.h>

// Set by the thread's first get_current(), cleared when its task goes.
constinit thread_local struct task_struct *hosted_current_task = nullptr;

namespace {

struct HostTask {
	struct task_struct task;
	std::mutex m;
	std::condition_variable cv;
	std::atomic<bool> sigpending{false};
	std::atomic<bool> fatal{false};
};

HostTask *host_task_of(struct task_struct *t)
{
	return reinterpret_cast<HostTask *>(reinterpret_cast<char *>(t) - offsetof(HostTask, task));
}

std::atomic<int> next_pid{1};

// CPU numbers are handed out to threads on first use and recycled when a
// thread ends, so long test runs never exceed NR_CPUS.
std::mutex cpu_ids_lock;
std::vector<int> free_cpu_ids;
int next_cpu_id = 0;

struct ThreadIdentity {
	HostTask *task = nullptr;
	int cpu = -1;
	~ThreadIdentity()
	{
		if (cpu >= 0) {
			std::lock_guard<std::mutex> g(cpu_ids_lock);
			free_cpu_ids.push_back(cpu);
		}
		if (task) {
			hosted_current_task = nullptr;
			task->task.on_cpu = 0;
			put_task_struct(&task->task);
		}
	}
};

thread_local ThreadIdentity identity;

struct Graveyard {
	std::mutex lock;
	std::vector<HostTask *> tasks;
	~Graveyard()
	{
		for (HostTask *h : tasks)
			delete h;
	}
};
Graveyard graveyard;

HostTask *new_host_task()
{
	auto *h = new HostTask;
	struct task_struct *t = &h->task;
	std::memset(static_cast<void *>(t), 0, sizeof(*t));
	t->__state = TASK_RUNNING;
	t->on_cpu = 1;
	t->usage.counter = 1;
	t->prio = t->static_prio = t->normal_prio = DEFAULT_PRIO;
	t->pid = next_pid.fetch_add(1);
	std::snprintf(t->comm, sizeof(t->comm), "host%d", t->pid);
	t->rcu_node_entry.next = t->rcu_node_entry.prev = &t->rcu_node_entry;
	t->pi_waiters = RB_ROOT_CACHED;
	t->rcu_tasks_idle_cpu = -1;
	t->rcu_tasks_holdout_list.next = t->rcu_tasks_holdout_list.prev = &t->rcu_tasks_holdout_list;
	t->rcu_tasks_exit_list.next = t->rcu_tasks_exit_list.prev = &t->rcu_tasks_exit_list;
	t->trc_ipi_to_cpu = -1;
	t->trc_holdout_list.next = t->trc_holdout_list.prev = &t->trc_holdout_list;
	t->trc_blkd_node.next = t->trc_blkd_node.prev = &t->trc_blkd_node;
	return h;
}

// Tests that drive jiffies themselves hold the ticker still.
std::atomic<bool> ticker_held{false};

// The tick: jiffies advance at HZ while any test runs.
struct Ticker {
	std::thread th;
	std::atomic<bool> stop{false};
	Ticker()
	{
		// Derived from the clock, not counted, so a loaded host that wakes
		// the ticker late still sees time pass at the right rate.
		th = std::thread([this] {
			// Ticks are added, never stored, so a test may still set jiffies.
			auto start = std::chrono::steady_clock::now();
			unsigned long ticked = 0;
			while (!stop.load()) {
				std::this_thread::sleep_for(std::chrono::milliseconds(1000 / HZ));
				auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
						  std::chrono::steady_clock::now() - start)
						  .count();
				unsigned long due = (unsigned long)ms * HZ / 1000;
				if (!ticker_held.load())
					__atomic_fetch_add(const_cast<unsigned long *>(&jiffies),
							   due - ticked, __ATOMIC_RELAXED);
				ticked = due;
			}
		});
	}
	~Ticker()
	{
		stop.store(true);
		th.join();
	}
};

} // namespace

extern "C" {

// Stops (true) or restarts (false) the real-time advance of jiffies.
void hosted_hold_jiffies(bool hold)
{
	ticker_held.store(hold);
}

volatile unsigned long jiffies = (unsigned long)(unsigned int)(-300 * HZ);
// The timekeeping code's 64-bit name for the same counter.
extern volatile unsigned long long jiffies_64 __attribute__((alias("jiffies")));
unsigned int nr_cpu_ids = NR_CPUS;
// The test's main thread, which asks for its number first, stands for it.
int __boot_cpu_id;

int smp_processor_id(void)
{
	if (identity.cpu < 0) {
		std::lock_guard<std::mutex> g(cpu_ids_lock);
		if (!free_cpu_ids.empty()) {
			identity.cpu = free_cpu_ids.back();
			free_cpu_ids.pop_back();
		} else {
			if (next_cpu_id >= NR_CPUS) {
				std::fprintf(stderr, "hosted: more than NR_CPUS threads\n");
				std::abort();
			}
			identity.cpu = next_cpu_id++;
		}
	}
	return identity.cpu;
}

int __raw_smp_processor_id(void)
{
	return smp_processor_id();
}

struct task_struct *hosted_current_first(void)
{
	if (!identity.task)
		identity.task = new_host_task();
	hosted_current_task = &identity.task->task;
	return hosted_current_task;
}

// The kernel frees a task only after a grace period, so a spinner that
// read an owner pointer may still look at the owner's on-CPU flag. Here
// released tasks simply stay until the program ends.
void __put_task_struct(struct task_struct *t)
{
	std::lock_guard<std::mutex> g(graveyard.lock);
	graveyard.tasks.push_back(host_task_of(t));
}

void schedule(void)
{
	HostTask *h = host_task_of(get_current());
	std::unique_lock<std::mutex> g(h->m);
	if (__atomic_load_n(&h->task.__state, __ATOMIC_ACQUIRE) == TASK_RUNNING) {
		g.unlock();
		std::this_thread::yield();
		return;
	}
	h->task.on_cpu = 0;
	h->cv.wait(g, [h] {
		return __atomic_load_n(&h->task.__state, __ATOMIC_ACQUIRE) == TASK_RUNNING;
	});
	h->task.on_cpu = 1;
}

void schedule_preempt_disabled(void)
{
	(*preempt_count_ptr())--;
	schedule();
	(*preempt_count_ptr())++;
}

long schedule_timeout(long timeout)
{
	HostTask *h = host_task_of(get_current());
	if (timeout == MAX_SCHEDULE_TIMEOUT) {
		schedule();
		return timeout;
	}
	unsigned long expire = jiffies + (unsigned long)timeout;
	std::unique_lock<std::mutex> g(h->m);
	h->task.on_cpu = 0;
	while (__atomic_load_n(&h->task.__state, __ATOMIC_ACQUIRE) != TASK_RUNNING &&
	       time_before(jiffies, expire))
		h->cv.wait_for(g, std::chrono::milliseconds(1000 / HZ));
	h->task.on_cpu = 1;
	__atomic_store_n(&h->task.__state, (unsigned int)TASK_RUNNING, __ATOMIC_RELEASE);
	long left = (long)(expire - jiffies);
	return left < 0 ? 0 : left;
}

void preempt_schedule(void)
{
	std::this_thread::yield();
}

void preempt_schedule_notrace(void)
{
	std::this_thread::yield();
}

void (*preempt_schedule_call)(void) = preempt_schedule;
void (*preempt_schedule_notrace_call)(void) = preempt_schedule_notrace;

int wake_up_state(struct task_struct *p, unsigned int state)
{
	HostTask *h = host_task_of(p);
	std::lock_guard<std::mutex> g(h->m);
	if (!(__atomic_load_n(&p->__state, __ATOMIC_ACQUIRE) & state))
		return 0;
	__atomic_store_n(&p->__state, (unsigned int)TASK_RUNNING, __ATOMIC_RELEASE);
	h->cv.notify_one();
	return 1;
}

int wake_up_process(struct task_struct *p)
{
	return wake_up_state(p, TASK_NORMAL);
}

// Placement hints mean nothing to host threads.
int try_to_wake_up(struct task_struct *p, unsigned int state, int wake_flags)
{
	return wake_up_state(p, state);
}

bool need_resched(void)
{
	return false;
}

void might_resched(void) {}

int io_schedule_prepare(void)
{
	return 0;
}

void io_schedule_finish(int token) {}

void rt_mutex_setprio(struct task_struct *p, struct task_struct *pi_task)
{
	int prio = p->normal_prio;
	if (pi_task && pi_task->prio < prio)
		prio = pi_task->prio;
	p->pi_top_task = pi_task;
	__atomic_store_n(&p->prio, prio, __ATOMIC_RELAXED);
}

void rt_mutex_pre_schedule(void) {}
void rt_mutex_schedule(void)
{
	schedule();
}
void rt_mutex_post_schedule(void) {}

bool signal_pending(struct task_struct *p)
{
	return host_task_of(p)->sigpending.load();
}

bool fatal_signal_pending(struct task_struct *p)
{
	return host_task_of(p)->fatal.load();
}

// Bottom halves: nothing is deferred on the host, so re-enabling only
// gives back the count.
void __local_bh_enable_ip(unsigned long ip, unsigned int cnt)
{
	*preempt_count_ptr() -= (int)cnt;
}

} // extern "C"

void hosted_send_signal(struct task_struct *p, bool fatal)
{
	HostTask *h = host_task_of(p);
	h->sigpending.store(true);
	if (fatal)
		h->fatal.store(true);
	wake_up_state(p, fatal ? TASK_WAKEKILL | TASK_INTERRUPTIBLE : TASK_INTERRUPTIBLE);
}

void hosted_clear_signals(struct task_struct *p)
{
	HostTask *h = host_task_of(p);
	h->sigpending.store(false);
	h->fatal.store(false);
}

static Ticker ticker;
