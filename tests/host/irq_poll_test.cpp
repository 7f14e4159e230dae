// Interrupt polling: scheduling, the softirq's weight, budget and
// rotation, disabling against a running poll, and moving the instances
// of a dead CPU.
#include <atomic>
#include <string>
#include <thread>
#include <vector>
#include <gtest/gtest.h>

#include "kavro_host.h"

#include <kavro/bitops.h>
#include <kavro/irq_poll.h>
#include <kavro/smp.h>

namespace {

struct Poller {
	struct irq_poll iop;
	const char *name;
	int pending = 0; // completions waiting
	int calls = 0;
	std::vector<std::string> *trace = nullptr;
};

int poll_fn(struct irq_poll *iop, int budget)
{
	Poller *p = container_of(iop, Poller, iop);
	p->calls++;
	if (p->trace)
		p->trace->push_back(p->name);
	int done = p->pending < budget ? p->pending : budget;
	p->pending -= done;
	if (done < budget)
		irq_poll_complete(iop);
	return done;
}

bool scheduled(const Poller &p)
{
	return test_bit(IRQ_POLL_F_SCHED, &p.iop.state);
}

class IrqPoll : public ::testing::Test {
protected:
	void SetUp() override { irq_poll_setup(); }
	void TearDown() override { irq_poll_budget = 256; }
};

TEST_F(IrqPoll, scheduling_twice_changes_nothing)
{
	Poller a;
	a.name = "a";
	irq_poll_init(&a.iop, 8, poll_fn);
	a.pending = 3;
	irq_poll_sched(&a.iop);
	irq_poll_sched(&a.iop);
	EXPECT_TRUE(scheduled(a));
	irq_poll_softirq();
	EXPECT_EQ(a.calls, 1) << "listed once";
	EXPECT_EQ(a.pending, 0);
	EXPECT_FALSE(scheduled(a)) << "the poll function completed it";
	irq_poll_softirq();
	EXPECT_EQ(a.calls, 1);
}

TEST_F(IrqPoll, full_weight_polls_rotate_until_the_budget_is_spent)
{
	// A run also yields when a tick passes; the hosted tick runs in real
	// time, so a run cut short by it is tried again.
	const std::vector<std::string> first = {"a", "b", "a", "b", "a"};
	for (int attempt = 0; attempt < 5; attempt++) {
		std::vector<std::string> trace;
		Poller a, b;
		a.name = "a";
		b.name = "b";
		a.trace = b.trace = &trace;
		irq_poll_init(&a.iop, 64, poll_fn);
		irq_poll_init(&b.iop, 64, poll_fn);
		a.pending = 1000;
		b.pending = 100;
		irq_poll_sched(&a.iop);
		irq_poll_sched(&b.iop);

		irq_poll_softirq();
		bool cut_short = trace.size() < first.size();
		if (!cut_short) {
			// 256 per run: a 64, b 64, a 64, b 36 (b completes,
			// 228 used), a 64, and the budget is spent.
			EXPECT_EQ(trace, first);
			EXPECT_EQ(b.pending, 0);
			EXPECT_FALSE(scheduled(b));
			EXPECT_TRUE(scheduled(a)) << "still owed work: stays for the next run";
			EXPECT_EQ(a.pending, 1000 - 3 * 64);
		}
		while (scheduled(a) || scheduled(b))
			irq_poll_softirq();
		EXPECT_EQ(a.pending, 0);
		EXPECT_EQ(b.pending, 0);
		if (!cut_short)
			return;
	}
	ADD_FAILURE() << "every run was cut short";
}

TEST_F(IrqPoll, disabled_instances_are_not_scheduled_and_enable_releases)
{
	Poller a;
	a.name = "a";
	irq_poll_init(&a.iop, 4, poll_fn);
	irq_poll_disable(&a.iop);
	EXPECT_TRUE(scheduled(a)) << "the disabler owns it";
	EXPECT_FALSE(test_bit(IRQ_POLL_F_DISABLE, &a.iop.state));
	a.pending = 2;
	irq_poll_sched(&a.iop);
	irq_poll_softirq();
	EXPECT_EQ(a.calls, 0);
	irq_poll_enable(&a.iop);
	EXPECT_FALSE(scheduled(a));
	irq_poll_sched(&a.iop);
	irq_poll_softirq();
	EXPECT_EQ(a.calls, 1);
}

TEST_F(IrqPoll, disable_waits_for_a_poll_in_progress)
{
	Poller a;
	a.name = "a";
	irq_poll_init(&a.iop, 4, poll_fn);
	a.pending = 1000000;
	irq_poll_sched(&a.iop);
	std::atomic<bool> disabled{false};
	std::thread t([&] {
		irq_poll_disable(&a.iop);
		disabled = true;
	});
	// While the instance keeps using its full weight, the softirq keeps
	// it; once the disable bit is seen it completes it at the end of a
	// full-weight poll.
	for (int i = 0; i < 10000 && !disabled; i++) {
		irq_poll_softirq();
		std::this_thread::yield();
	}
	t.join();
	EXPECT_TRUE(disabled);
	EXPECT_TRUE(scheduled(a)) << "owned by the disabler now";
	int calls = a.calls;
	irq_poll_softirq();
	EXPECT_EQ(a.calls, calls) << "no longer polled";
	irq_poll_enable(&a.iop);
}

TEST_F(IrqPoll, enabling_an_instance_that_is_not_owned_is_fatal)
{
	EXPECT_DEATH(
		{
			Poller a;
			irq_poll_init(&a.iop, 4, poll_fn);
			irq_poll_enable(&a.iop);
		},
		"");
}

TEST_F(IrqPoll, instances_of_a_dead_cpu_move_to_this_one)
{
	Poller a;
	a.name = "a";
	irq_poll_init(&a.iop, 4, poll_fn);
	a.pending = 2;
	int other_cpu = -1;
	std::thread t([&] {
		other_cpu = smp_processor_id();
		irq_poll_sched(&a.iop);
	});
	t.join();
	ASSERT_NE(other_cpu, smp_processor_id()) << "threads stand for CPUs";
	irq_poll_softirq();
	EXPECT_EQ(a.calls, 0) << "scheduled on the other CPU";
	EXPECT_EQ(irq_poll_cpu_dead(other_cpu), 0);
	irq_poll_softirq();
	EXPECT_EQ(a.calls, 1);
	EXPECT_FALSE(scheduled(a));
}

} // namespace
