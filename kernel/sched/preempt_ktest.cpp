// The preemption models on the booted machine: only the full model takes
// the CPU from kernel code that never reaches a rescheduling point (on
// return from an interrupt); a rescheduling point that drops a lock does
// so for a pending reschedule in every model and for a waiting CPU only
// in the full one; preempt notifiers see the switches of their task; and
// I/O-wait marks nest.

#include <kavro/atomic.h>
#include <kavro/cpumask.h>
#include <kavro/err.h>
#include <kavro/init.h>
#include <kavro/jump_label.h>
#include <kavro/jiffies.h>
#include <kavro/kthread.h>
#include <kavro/ktest.h>
#include <kavro/preempt.h>
#include <kavro/sched.h>
#include <kavro/smp.h>
#include <kavro/spinlock.h>
#include <asm/processor.h>

namespace {

// Runs the body with the model switched, then puts the boot's model back.
struct ModelScope {
	int saved;
	explicit ModelScope(int mode) : saved(preempt_dynamic_mode) { sched_dynamic_update(mode); }
	~ModelScope() { sched_dynamic_update(saved); }
};

volatile int timer_woke_rt;

// Sleeps two ticks, so that the wake-up comes from the timer interrupt.
int rt_sleeper(void *)
{
	schedule_timeout_uninterruptible(2);
	timer_woke_rt = 1;
	while (!kthread_should_stop())
		schedule_timeout_uninterruptible(1);
	return 0;
}

} // namespace

KTEST(sched, preempt_mode_names_and_the_boot_model)
{
	const struct {
		const char *name;
		int mode;
	} names[] = {{"none", preempt_dynamic_none},
		     {"voluntary", preempt_dynamic_voluntary},
		     {"full", preempt_dynamic_full},
		     {"Full", -EINVAL},
		     {"", -EINVAL},
		     {"lazy", -EINVAL}};
	for (const auto &n : names)
		KEXPECT_EQ(sched_dynamic_mode(n.name), n.mode, "%s", n.name);

	KASSERT_TRUE(preempt_dynamic_mode >= preempt_dynamic_none && preempt_dynamic_mode <= preempt_dynamic_full,
		     "start-up left the model undefined");
	KEXPECT_EQ((int)preempt_model_none() + (int)preempt_model_voluntary() + (int)preempt_model_full(), 1);
}

KTEST(sched, only_the_full_model_preempts_kernel_code_on_interrupt_return)
{
	const struct {
		int mode;
		int rt_runs;
	} cases[] = {{preempt_dynamic_voluntary, 0}, {preempt_dynamic_full, 1}};

	for (const auto &c : cases) {
		ModelScope scope(c.mode);
		timer_woke_rt = 0;
		migrate_disable();
		struct task_struct *t = kthread_create(rt_sleeper, nullptr, "ktest-irqpreempt");
		if (IS_ERR(t)) {
			migrate_enable();
			KASSERT_FALSE(IS_ERR(t));
		}
		kthread_bind(t, (unsigned int)raw_smp_processor_id());
		sched_set_fifo(t);
		wake_up_process(t);
		// No rescheduling point in this loop: only a preemption on
		// the way out of an interrupt lets the real-time task run.
		unsigned long end = jiffies + msecs_to_jiffies(200);
		while (!timer_woke_rt && time_before(jiffies, end))
			cpu_relax();
		int seen = timer_woke_rt;
		migrate_enable();
		KEXPECT_EQ(seen, c.rt_runs, "model %d", c.mode);
		kthread_stop(t);
	}
}

namespace {

struct LockWaiter {
	spinlock_t lock;
	atomic_t took;
};

int take_lock_once(void *arg)
{
	auto *w = static_cast<LockWaiter *>(arg);

	spin_lock(&w->lock);
	atomic_inc(&w->took);
	spin_unlock(&w->lock);
	while (!kthread_should_stop())
		schedule_timeout_uninterruptible(1);
	return 0;
}

} // namespace

KTEST(sched, cond_resched_lock_drops_the_lock_for_a_reschedule_or_in_full_for_a_waiter)
{
	static LockWaiter w;
	spin_lock_init(&w.lock);

	// Nothing pending, no waiter: the lock stays held. With interrupts off
	// no tick can ask for a reschedule between the look and the call; one
	// asked for before (a busy machine) is served first.
	cond_resched();
	local_irq_disable();
	bool pending = need_resched();
	spin_lock(&w.lock);
	if (!pending)
		KEXPECT_EQ(__cond_resched_lock(&w.lock), 0);
	spin_unlock(&w.lock);
	local_irq_enable();
	spin_lock(&w.lock);
	// A pending reschedule is served with the lock dropped.
	set_tsk_need_resched(current);
	set_preempt_need_resched();
	KEXPECT_EQ(__cond_resched_lock(&w.lock), 1);
	KEXPECT_FALSE(need_resched(), "the reschedule was not served");
	spin_unlock(&w.lock);

	if (num_online_cpus() < 2)
		return;
	const struct {
		int mode;
		int dropped;
	} cases[] = {{preempt_dynamic_voluntary, 0}, {preempt_dynamic_full, 1}};
	for (const auto &c : cases) {
		ModelScope scope(c.mode);
		atomic_set(&w.took, 0);
		migrate_disable();
		unsigned int self = (unsigned int)raw_smp_processor_id();
		unsigned int other = cpumask_first(cpu_online_mask);
		if (other == self)
			other = cpumask_next((int)other, cpu_online_mask);
		struct task_struct *t = kthread_create(take_lock_once, &w, "ktest-lockwait");
		if (IS_ERR(t)) {
			migrate_enable();
			KASSERT_FALSE(IS_ERR(t));
		}
		kthread_bind(t, other);
		spin_lock(&w.lock);
		wake_up_process(t);
		unsigned long end = jiffies + msecs_to_jiffies(500);
		while (!spin_is_contended(&w.lock) && time_before(jiffies, end))
			cpu_relax();
		bool contended = spin_is_contended(&w.lock);
		int ret = __cond_resched_lock(&w.lock);
		// The queued waiter goes first when the lock is dropped.
		int took = atomic_read(&w.took);
		spin_unlock(&w.lock);
		migrate_enable();
		KEXPECT_TRUE(contended, "model %d: the other CPU never waited", c.mode);
		KEXPECT_EQ(ret, c.dropped, "model %d", c.mode);
		KEXPECT_EQ(took, c.dropped, "model %d", c.mode);
		kthread_stop(t);
	}
}

namespace {

struct NotifierLog {
	struct preempt_notifier notifier;
	struct task_struct *task;
	int outs, ins, bad_order, bad_cpu, bad_next, after_unregister;
	volatile int done;
	bool out; // switched out, no switch in yet
};

NotifierLog *log_of(struct preempt_notifier *n)
{
	return reinterpret_cast<NotifierLog *>(n);
}

void log_sched_in(struct preempt_notifier *n, int cpu)
{
	NotifierLog *l = log_of(n);

	l->ins++;
	if (!l->out)
		l->bad_order++;
	l->out = false;
	if (cpu != raw_smp_processor_id())
		l->bad_cpu++;
}

void log_sched_out(struct preempt_notifier *n, struct task_struct *next)
{
	NotifierLog *l = log_of(n);

	l->outs++;
	if (l->out)
		l->bad_order++;
	l->out = true;
	if (next == l->task)
		l->bad_next++;
}

struct preempt_ops log_ops = {log_sched_in, log_sched_out};

int notified_sleeper(void *arg)
{
	auto *l = static_cast<NotifierLog *>(arg);

	preempt_notifier_init(&l->notifier, &log_ops);
	preempt_notifier_register(&l->notifier);
	for (int i = 0; i < 3; i++)
		schedule_timeout_uninterruptible(1);
	preempt_notifier_unregister(&l->notifier);
	int outs = l->outs;
	schedule_timeout_uninterruptible(1);
	l->after_unregister = l->outs - outs;
	l->done = 1;
	while (!kthread_should_stop())
		schedule_timeout_uninterruptible(1);
	return 0;
}

} // namespace

KTEST(sched, preempt_notifiers_see_every_switch_of_their_task_until_unregistered)
{
	static_assert(offsetof(NotifierLog, notifier) == 0);
	static NotifierLog l;
	l = {};
	preempt_notifier_inc();
	struct task_struct *t = kthread_create(notified_sleeper, &l, "ktest-notifier");
	if (IS_ERR(t)) {
		preempt_notifier_dec();
		KASSERT_FALSE(IS_ERR(t));
	}
	l.task = t;
	get_task_struct(t);
	wake_up_process(t);
	for (int i = 0; i < 200 && !l.done; i++)
		schedule_timeout_uninterruptible(1);
	KEXPECT_TRUE(l.done, "the thread never finished its sleeps");
	kthread_stop(t);
	put_task_struct(t);
	preempt_notifier_dec();

	KEXPECT_TRUE(l.outs >= 3, "three sleeps, %d switches out", l.outs);
	KEXPECT_EQ(l.ins, l.outs, "every switch out is followed by a switch in");
	KEXPECT_EQ(l.bad_order, 0);
	KEXPECT_EQ(l.bad_cpu, 0, "sched_in names the CPU it runs on");
	KEXPECT_EQ(l.bad_next, 0, "sched_out names the next task");
	KEXPECT_EQ(l.after_unregister, 0, "a removed notifier still fired");
}

KTEST(sched, io_wait_marks_nest_and_io_schedule_timeout_returns_what_is_left)
{
	KASSERT_EQ((int)current->in_iowait, 0);
	int outer = io_schedule_prepare();
	int inner = io_schedule_prepare();
	KEXPECT_EQ(outer, 0);
	KEXPECT_EQ(inner, 1, "the nested token remembers the outer wait");
	io_schedule_finish(inner);
	KEXPECT_EQ((int)current->in_iowait, 1, "the inner finish ended the outer wait");
	io_schedule_finish(outer);
	KEXPECT_EQ((int)current->in_iowait, 0);

	__set_current_state(TASK_UNINTERRUPTIBLE);
	KEXPECT_EQ(io_schedule_timeout(2), 0L, "nothing woke the sleep");
	KEXPECT_EQ((int)current->in_iowait, 0);
	// A running task does not sleep: nearly all of the timeout comes back.
	__set_current_state(TASK_RUNNING);
	long left = io_schedule_timeout(1000);
	KEXPECT_TRUE(left > 900 && left <= 1000, "%ld left", left);
}

// The test image reports every smp_processor_id() caller that could be
// moved to another CPU before it uses the number.
static int __init enable_debug_preempt_checks(void)
{
	static_branch_enable(&debug_preempt_checks);
	return 0;
}
early_initcall(enable_debug_preempt_checks);
