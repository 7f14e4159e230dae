// Softirqs: ten per-CPU vectors of deferred work run on interrupt exit or
// when bottom halves are re-enabled, and tasklets on two of them.

#include <kavro/interrupt.h>
#include <kavro/hardirq.h>
#include <kavro/init.h>
#include <kavro/irqflags.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/percpu.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/smp.h>
#include <kavro/bug.h>
#include <kavro/context_tracking.h>
#include <kavro/rcutree.h>
#include <kavro/workqueue.h>
#include <kavro/smpboot.h>

extern "C" {

const char *const softirq_to_name[NR_SOFTIRQS] = {
	"HI", "TIMER", "NET_TX", "NET_RX", "BLOCK", "IRQ_POLL", "TASKLET", "SCHED", "HRTIMER", "RCU",
};

static struct softirq_action softirq_vec[NR_SOFTIRQS];
static DEFINE_PER_CPU(unsigned int, softirq_pending);
static DEFINE_PER_CPU(unsigned int[NR_SOFTIRQS], softirq_counts);
static DEFINE_PER_CPU(struct task_struct *, ksoftirqd);

struct tasklet_head {
	struct tasklet_struct *head;
	struct tasklet_struct **tail;
};
static DEFINE_PER_CPU(struct tasklet_head, tasklet_vec);
static DEFINE_PER_CPU(struct tasklet_head, tasklet_hi_vec);

static constexpr int MAX_SOFTIRQ_RESTART = 10;
static constexpr unsigned long MAX_SOFTIRQ_TIME = 1;	// jiffies (4 ms)

unsigned int local_softirq_pending(void)
{
	return *this_cpu_ptr(&softirq_pending);
}

static inline void set_softirq_pending(unsigned int x)
{
	*this_cpu_ptr(&softirq_pending) = x;
}

unsigned int kstat_softirqs_cpu(unsigned int irq, int cpu)
{
	return irq < NR_SOFTIRQS ? per_cpu(softirq_counts, cpu)[irq] : 0;
}

// Until the per-CPU softirq threads exist (early boot), work left after
// the restart limit waits for the next interrupt exit or bottom-half
// enable.
static void wakeup_softirqd(void)
{
	struct task_struct *tsk = *this_cpu_ptr(&ksoftirqd);

	if (tsk)
		wake_up_process(tsk);
}

void __raise_softirq_irqoff(unsigned int nr)
{
	set_softirq_pending(local_softirq_pending() | (1U << nr));
}

void raise_softirq_irqoff(unsigned int nr)
{
	__raise_softirq_irqoff(nr);
	// Outside interrupt context nothing else will run it soon.
	if (!in_interrupt() && *this_cpu_ptr(&ksoftirqd))
		wakeup_softirqd();
}

void raise_softirq(unsigned int nr)
{
	unsigned long flags;

	local_irq_save(flags);
	raise_softirq_irqoff(nr);
	local_irq_restore(flags);
}

void open_softirq(int nr, void (*action)(void))
{
	softirq_vec[nr].action = action;
}

int ksoftirqd_should_run(unsigned int cpu)
{
	return per_cpu(softirq_pending, cpu) != 0;
}

static void handle_softirqs(bool ksirqd)
{
	unsigned long end = jiffies + MAX_SOFTIRQ_TIME;
	int max_restart = MAX_SOFTIRQ_RESTART;
	unsigned int pending;

	pending = local_softirq_pending();
	*preempt_count_ptr() += SOFTIRQ_OFFSET;
	barrier();

restart:
	set_softirq_pending(0);
	local_irq_enable();

	for (unsigned int nr = 0; pending; nr++, pending >>= 1) {
		if (!(pending & 1))
			continue;
		struct softirq_action *h = &softirq_vec[nr];
		int prev_count = preempt_count();

		(*this_cpu_ptr(&softirq_counts))[nr]++;
		if (h->action)
			h->action();
		if (unlikely(prev_count != preempt_count())) {
			pr_err("softirq: huh, entered softirq %u %s %p with preempt_count %08x, exited with %08x?\n",
			       nr, softirq_to_name[nr], (void *)h->action, prev_count, preempt_count());
			preempt_count_set(prev_count);
		}
	}

	if (ksirqd)
		rcu_softirq_qs();

	local_irq_disable();

	pending = local_softirq_pending();
	if (pending) {
		if (time_before(jiffies, end) && !need_resched() && --max_restart)
			goto restart;
		wakeup_softirqd();
	}

	barrier();
	*preempt_count_ptr() -= SOFTIRQ_OFFSET;
}

void __do_softirq(void)
{
	handle_softirqs(false);
}

void do_softirq(void)
{
	unsigned long flags;

	if (in_interrupt())
		return;

	local_irq_save(flags);
	if (local_softirq_pending())
		handle_softirqs(false);
	local_irq_restore(flags);
}

void __local_bh_enable_ip(unsigned long ip, unsigned int cnt)
{
	WARN_ON_ONCE(in_hardirq());

	// Keep preemption off by one while the pending work runs.
	*preempt_count_ptr() -= (int)cnt - 1;

	if (unlikely(!in_interrupt() && local_softirq_pending()))
		do_softirq();

	*preempt_count_ptr() -= 1;
}

void _local_bh_enable(void)
{
	WARN_ON_ONCE(in_hardirq());
	*preempt_count_ptr() -= SOFTIRQ_DISABLE_OFFSET;
}

void tick_irq_enter(void);
void tick_nohz_irq_exit(void);

void irq_enter_rcu(void)
{
	*preempt_count_ptr() += HARDIRQ_OFFSET;
	if (is_idle_task(current) && hardirq_count() == HARDIRQ_OFFSET && !softirq_count() &&
	    !in_nmi())
		tick_irq_enter();
}

void irq_enter(void)
{
	ct_irq_enter();
	irq_enter_rcu();
}

static inline void __irq_exit_rcu(void)
{
	*preempt_count_ptr() -= HARDIRQ_OFFSET;
	if (!in_interrupt() && local_softirq_pending())
		handle_softirqs(false);
	if (!in_hardirq() && is_idle_task(current) && !need_resched())
		tick_nohz_irq_exit();
}

void irq_exit_rcu(void)
{
	__irq_exit_rcu();
}

void irq_exit(void)
{
	__irq_exit_rcu();
	ct_irq_exit();
}

// --- Tasklets -----------------------------------------------------------

static void __tasklet_schedule_common(struct tasklet_struct *t, struct tasklet_head *head,
				      unsigned int softirq_nr)
{
	unsigned long flags;

	local_irq_save(flags);
	t->next = nullptr;
	*head->tail = t;
	head->tail = &t->next;
	raise_softirq_irqoff(softirq_nr);
	local_irq_restore(flags);
}

void __tasklet_schedule(struct tasklet_struct *t)
{
	__tasklet_schedule_common(t, this_cpu_ptr(&tasklet_vec), TASKLET_SOFTIRQ);
}

void __tasklet_hi_schedule(struct tasklet_struct *t)
{
	__tasklet_schedule_common(t, this_cpu_ptr(&tasklet_hi_vec), HI_SOFTIRQ);
}

bool tasklet_clear_sched(struct tasklet_struct *t)
{
	if (test_and_clear_bit(TASKLET_STATE_SCHED, &t->state))
		return true;
	WARN_ONCE(1, "tasklet SCHED state not set: %s %pS\n",
		  t->use_callback ? "callback" : "func",
		  t->use_callback ? (void *)t->callback : (void *)t->func);
	return false;
}

void tasklet_unlock(struct tasklet_struct *t)
{
	smp_mb__before_atomic();
	clear_bit(TASKLET_STATE_RUN, &t->state);
	smp_mb__after_atomic();
}

void tasklet_unlock_spin_wait(struct tasklet_struct *t)
{
	while (test_bit(TASKLET_STATE_RUN, &t->state))
		cpu_relax();
}

static void tasklet_action_common(struct tasklet_head *tl_head, unsigned int softirq_nr)
{
	struct tasklet_struct *list;

	local_irq_disable();
	list = tl_head->head;
	tl_head->head = nullptr;
	tl_head->tail = &tl_head->head;
	local_irq_enable();

	while (list) {
		struct tasklet_struct *t = list;

		list = list->next;

		if (!test_and_set_bit(TASKLET_STATE_RUN, &t->state)) {
			if (!atomic_read(&t->count)) {
				if (tasklet_clear_sched(t)) {
					if (t->use_callback)
						t->callback(t);
					else
						t->func(t->data);
				}
				tasklet_unlock(t);
				continue;
			}
			tasklet_unlock(t);
		}

		// Running elsewhere or disabled: requeue for a later pass.
		local_irq_disable();
		t->next = nullptr;
		*tl_head->tail = t;
		tl_head->tail = &t->next;
		__raise_softirq_irqoff(softirq_nr);
		local_irq_enable();
	}
}

// The BH workqueues run from the two tasklet softirqs.
static void tasklet_action(void)
{
	workqueue_softirq_action(false);
	tasklet_action_common(this_cpu_ptr(&tasklet_vec), TASKLET_SOFTIRQ);
}

static void tasklet_hi_action(void)
{
	workqueue_softirq_action(true);
	tasklet_action_common(this_cpu_ptr(&tasklet_hi_vec), HI_SOFTIRQ);
}

void tasklet_setup(struct tasklet_struct *t, void (*callback)(struct tasklet_struct *))
{
	t->next = nullptr;
	t->state = 0;
	atomic_set(&t->count, 0);
	t->callback = callback;
	t->use_callback = true;
	t->data = 0;
}

void tasklet_init(struct tasklet_struct *t, void (*func)(unsigned long), unsigned long data)
{
	t->next = nullptr;
	t->state = 0;
	atomic_set(&t->count, 0);
	t->func = func;
	t->use_callback = false;
	t->data = data;
}

// Without sleeping waits (no scheduler yet) the waits spin.
void tasklet_kill(struct tasklet_struct *t)
{
	if (in_interrupt())
		pr_notice("softirq: Attempt to kill tasklet from interrupt\n");

	while (test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
		while (test_bit(TASKLET_STATE_SCHED, &t->state))
			cpu_relax();

	tasklet_unlock_spin_wait(t);
	tasklet_clear_sched(t);
}

// The ksoftirqd thread of each CPU: runs what interrupt exits left.
static void run_ksoftirqd(unsigned int cpu)
{
	local_irq_disable();
	if (local_softirq_pending()) {
		handle_softirqs(true);
		local_irq_enable();
		cond_resched();
		return;
	}
	local_irq_enable();
}

static struct smp_hotplug_thread softirq_threads = {
	.store = &ksoftirqd,
	.list = LIST_HEAD_INIT(softirq_threads.list),
	.thread_should_run = ksoftirqd_should_run,
	.thread_fn = run_ksoftirqd,
	.create = nullptr,
	.setup = nullptr,
	.cleanup = nullptr,
	.park = nullptr,
	.unpark = nullptr,
	.selfparking = false,
	.thread_comm = "ksoftirqd/%u",
};

static int __init spawn_ksoftirqd(void)
{
	BUG_ON(smpboot_register_percpu_thread(&softirq_threads));
	return 0;
}
early_initcall(spawn_ksoftirqd);

void __init softirq_init(void)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		per_cpu(tasklet_vec, cpu).tail = &per_cpu(tasklet_vec, cpu).head;
		per_cpu(tasklet_hi_vec, cpu).tail = &per_cpu(tasklet_hi_vec, cpu).head;
	}
	open_softirq(TASKLET_SOFTIRQ, tasklet_action);
	open_softirq(HI_SOFTIRQ, tasklet_hi_action);
}

} // extern "C"
