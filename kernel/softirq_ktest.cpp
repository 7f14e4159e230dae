// In-kernel tests of softirqs, tasklets and irq_work on the boot CPU: a
// raised softirq runs when bottom halves are enabled again, tasklets run
// in their queueing order with the high-priority ones first, and an
// irq_work item queued twice runs once.
#include <kavro/hardirq.h>
#include <kavro/interrupt.h>
#include <kavro/irq_work.h>
#include <kavro/irqflags.h>
#include <kavro/jiffies.h>
#include <kavro/ktest.h>
#include <kavro/preempt.h>

namespace {

// Running softirqs enables interrupts while the handlers run, as it must;
// an interrupt that arrives after the run (the tick) would run what is
// left pending before the case looks. These cases keep interrupts off
// outside the runs, so only the runs they start do the work.
struct InterruptsOffOutsideRuns {
	unsigned long flags;
	InterruptsOffOutsideRuns() { local_irq_save(flags); }
	~InterruptsOffOutsideRuns() { local_irq_restore(flags); }
};

int block_runs;
void block_softirq(void)
{
	block_runs++;
}

int tasklet_order[4];
int tasklet_count;
void record_tasklet(unsigned long id)
{
	if (tasklet_count < 4)
		tasklet_order[tasklet_count] = (int)id;
	tasklet_count++;
}

int irq_work_runs;
void count_irq_work(struct irq_work *)
{
	irq_work_runs++;
}

// A vector no subsystem uses yet: the network receive vector has its
// real handler once the device layer starts, and a case must not replace it.
int rx_runs;
bool rx_keep_raising;
void rx_softirq(void)
{
	rx_runs++;
	if (rx_keep_raising)
		raise_softirq_irqoff(NET_TX_SOFTIRQ);
}

int leaky_runs;
void leaky_softirq(void)
{
	leaky_runs++;
	preempt_disable();	// returns with one level too many
}

} // namespace

KTEST(softirq, raising_itself_stops_after_ten_passes)
{
	InterruptsOffOutsideRuns quiet;
	open_softirq(NET_TX_SOFTIRQ, rx_softirq);
	rx_runs = 0;
	rx_keep_raising = true;
	// The loop also ends when its time (one tick) is up, and the tick runs
	// while the handlers do: ten passes, or fewer with the time used up.
	unsigned long start = jiffies;
	local_bh_disable();
	raise_softirq(NET_TX_SOFTIRQ);
	local_bh_enable();
	int passes = rx_runs;
	bool time_up = jiffies != start;
	KEXPECT_TRUE(passes == 10 || (passes < 10 && time_up),
		     "the loop made %d passes, %s its time was up", passes, time_up ? "after" : "before");
	KEXPECT_TRUE(local_softirq_pending() & (1u << NET_TX_SOFTIRQ), "the rest is left pending");

	rx_keep_raising = false;
	local_bh_disable();
	local_bh_enable();
	KEXPECT_EQ(rx_runs, passes + 1, "the pending rest ran at the next chance");
	open_softirq(NET_TX_SOFTIRQ, nullptr);
}

KTEST(softirq, unbalanced_handler_count_is_repaired)
{
	InterruptsOffOutsideRuns quiet;
	int before = preempt_count();
	open_softirq(BLOCK_SOFTIRQ, leaky_softirq);
	leaky_runs = 0;
	local_bh_disable();
	raise_softirq(BLOCK_SOFTIRQ);
	local_bh_enable();
	KEXPECT_EQ(leaky_runs, 1);
	KEXPECT_EQ(preempt_count(), before, "the handler's extra level was taken back");
	open_softirq(BLOCK_SOFTIRQ, nullptr);
}

KTEST(softirq, raised_softirq_runs_when_bottom_halves_are_enabled)
{
	InterruptsOffOutsideRuns quiet;
	open_softirq(BLOCK_SOFTIRQ, block_softirq);
	block_runs = 0;

	local_bh_disable();
	raise_softirq(BLOCK_SOFTIRQ);
	KEXPECT_EQ(block_runs, 0, "ran while bottom halves were disabled");
	KEXPECT_TRUE(local_softirq_pending() & (1u << BLOCK_SOFTIRQ), "not pending");
	local_bh_enable();
	KEXPECT_EQ(block_runs, 1, "did not run when bottom halves were enabled");
	KEXPECT_EQ(local_softirq_pending() & (1u << BLOCK_SOFTIRQ), 0u);
	KEXPECT_EQ(in_interrupt(), 0, "the count is balanced afterwards");
	open_softirq(BLOCK_SOFTIRQ, nullptr);
}

KTEST(softirq, tasklets_run_in_order_high_priority_first)
{
	InterruptsOffOutsideRuns quiet;
	struct tasklet_struct a, b, hi;

	tasklet_init(&a, record_tasklet, 1);
	tasklet_init(&b, record_tasklet, 2);
	tasklet_init(&hi, record_tasklet, 3);
	tasklet_count = 0;

	local_bh_disable();
	tasklet_schedule(&a);
	tasklet_schedule(&b);
	tasklet_schedule(&a);	// already queued: no second run
	tasklet_hi_schedule(&hi);
	local_bh_enable();

	KEXPECT_EQ(tasklet_count, 3);
	KEXPECT_EQ(tasklet_order[0], 3, "the high-priority tasklet runs first");
	KEXPECT_EQ(tasklet_order[1], 1);
	KEXPECT_EQ(tasklet_order[2], 2);
	tasklet_kill(&a);
	KEXPECT_EQ(a.state, 0ul, "a killed tasklet is idle");
}

KTEST(softirq, irq_work_queued_twice_runs_once)
{
	struct irq_work w;
	unsigned long flags;

	init_irq_work(&w, count_irq_work);
	irq_work_runs = 0;
	// With interrupts off the self-interrupt that would run it waits.
	local_irq_save(flags);
	KEXPECT_TRUE(irq_work_queue(&w));
	KEXPECT_FALSE(irq_work_queue(&w), "a pending item is not queued again");
	irq_work_run();
	local_irq_restore(flags);
	KEXPECT_EQ(irq_work_runs, 1);
	KEXPECT_FALSE(irq_work_is_busy(&w), "the item is free after its run");
}
