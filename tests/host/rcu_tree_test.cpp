// Tree RCU: the shape of the node tree, context tracking, preemptible
// readers, forcing quiescent states from idle CPUs, CPU hotplug, and grace
// periods driven by the grace-period thread over CPUs that are real
// threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "hosted_api.h"
#include "rcu_machine.h"
#include "hosted_workqueue.h"
#include <kavro/moduleparam.h>

namespace {

// The tree is built once per process, so each shape is checked in a child.
void expect_shape(unsigned int cpus, int fanout_leaf, int levels, std::vector<int> per_level,
		  int leaf0_hi, int last_leaf_lo)
{
	nr_cpu_ids = cpus;
	rcu_fanout_leaf = fanout_leaf;
	rcu_init();
	bool ok = rcu_num_lvls == levels;
	for (int i = 0; i < levels && ok; i++)
		ok = num_rcu_lvl[i] == per_level[i];
	struct rcu_node *leaf0 = rcu_first_leaf_node();
	struct rcu_node *last = &rcu_state.node[rcu_num_nodes - 1];
	ok = ok && leaf0->grplo == 0 && leaf0->grphi == leaf0_hi && last->grphi == (int)cpus - 1 &&
	     rcu_fanout_leaf == 16;
	if (last_leaf_lo >= 0)
		ok = ok && last->grplo == last_leaf_lo;
	for (unsigned int cpu = 0; ok && cpu < cpus; cpu++) {
		struct rcu_data *rdp = rcu_data_of((int)cpu);
		ok = rdp->mynode->grplo <= (int)cpu && (int)cpu <= rdp->mynode->grphi &&
		     rdp->grpmask == 1UL << (cpu - rdp->mynode->grplo);
	}
	std::exit(ok ? 0 : 1);
}

std::atomic<long> invoked;

void count_cb(struct rcu_head *)
{
	invoked++;
}

} // namespace

TEST(RcuTreeShape, small_machines_get_one_or_two_levels)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(expect_shape(4, 16, 1, {1}, 3, 0), ::testing::ExitedWithCode(0), "")
		<< "4 CPUs: the root is the only leaf";
	// Without rcu_fanout_exact the leaves are balanced: 0-8 and 9-16.
	EXPECT_EXIT(expect_shape(17, 16, 2, {1, 2}, 8, 9), ::testing::ExitedWithCode(0), "")
		<< "17 CPUs: a root and two balanced leaves";
	// An out-of-range leaf fan-out warns, becomes 16 and keeps the static
	// three-level shape.
	EXPECT_EXIT(expect_shape(17, 1, 3, {1, 8, 512}, 0, -1), ::testing::ExitedWithCode(0), "")
		<< "a leaf fan-out of 1 falls back to 16";
	EXPECT_EXIT(expect_shape(17, 65, 3, {1, 8, 512}, 0, -1), ::testing::ExitedWithCode(0), "")
		<< "a leaf fan-out of 65 falls back to 16";
}

TEST(RcuTreeParams, forcing_delays_are_capped_and_next_is_never_zero)
{
	rcu_test_boot();
	struct kernel_param kp = {};
	unsigned long value = 0;
	kp.arg = &value;
	struct {
		const char *text;
		bool next;
		unsigned long stored;
	} cases[] = {
		{"0", true, 1}, {"0", false, 0}, {"1000", true, 250}, {"1000", false, 250}, {"0x10", false, 16},
	};
	for (auto &c : cases) {
		int ret = c.next ? param_set_next_fqs_jiffies(c.text, &kp)
				 : param_set_first_fqs_jiffies(c.text, &kp);
		EXPECT_EQ(ret, 0);
		EXPECT_EQ(value, c.stored) << c.text << (c.next ? " (next)" : " (first)");
	}
	value = 7;
	EXPECT_NE(param_set_first_fqs_jiffies("bogus", &kp), 0);
	EXPECT_EQ(value, 7UL) << "a parse error stores nothing";
}

// Context tracking on the calling thread's CPU, interrupts off as the
// entry code would have them.
TEST(ContextTracking, idle_and_interrupt_transitions_move_the_watching_counter)
{
	rcu_test_boot();
	struct context_tracking *ct = ct_of(smp_processor_id());
	unsigned long flags;

	local_irq_save(flags);
	int base = atomic_read(&ct->state);
	ASSERT_EQ(base & 0x7, CT_RCU_WATCHING) << "kernel context, watched";
	ASSERT_EQ(ct->nesting, 1);

	ct_idle_enter();
	EXPECT_EQ(atomic_read(&ct->state), base + 5) << "idle: not watching, idle context";
	EXPECT_FALSE(rcu_is_watching());
	EXPECT_EQ(ct->nesting, 0);

	ct_irq_enter();
	EXPECT_EQ(ct->nmi_nesting, 1) << "an interrupt in idle makes RCU watch";
	EXPECT_TRUE(rcu_is_watching());
	EXPECT_TRUE(rcu_is_cpu_rrupt_from_idle());
	ct_irq_enter();
	EXPECT_EQ(ct->nmi_nesting, 3) << "a nested interrupt adds 2";
	ct_irq_exit();
	EXPECT_EQ(ct->nmi_nesting, 1);
	EXPECT_TRUE(rcu_is_watching());
	ct_irq_exit();
	EXPECT_EQ(ct->nmi_nesting, 0);
	EXPECT_FALSE(rcu_is_watching()) << "the last exit stops watching again";

	ct_idle_exit();
	// Idle entry and exit and the interrupt's entry and exit: four steps.
	EXPECT_EQ(atomic_read(&ct->state), base + 16) << "back in the kernel, watched";
	EXPECT_TRUE(rcu_is_watching());
	EXPECT_EQ(ct->nmi_nesting, CT_NESTING_IRQ_NONIDLE);

	// User entry from interrupt context does nothing; from task level with
	// full tracking it stops watching.
	ct_cpu_track_user(smp_processor_id());
	*preempt_count_ptr() += HARDIRQ_OFFSET;
	ct_user_enter(CT_STATE_USER);
	*preempt_count_ptr() -= HARDIRQ_OFFSET;
	EXPECT_EQ(atomic_read(&ct->state), base + 16) << "ct_user_enter from an interrupt is ignored";
	ct_user_enter(CT_STATE_USER);
	EXPECT_EQ(atomic_read(&ct->state) & CT_STATE_MASK, CT_STATE_USER);
	EXPECT_FALSE(rcu_is_watching());
	ct_user_exit(CT_STATE_USER);
	EXPECT_TRUE(rcu_is_watching());
	EXPECT_EQ(atomic_read(&ct->state) & CT_STATE_MASK, CT_STATE_KERNEL);
	ct->active = false;
	local_irq_restore(flags);
}

TEST(RcuTreeMachine, callbacks_wait_for_every_online_cpu)
{
	rcu_test_boot();
	GpThread gp;
	RcuCpu cpu1;
	cpu1.set_reporting(false);
	unsigned long start_seq = rcu_get_gp_seq();

	static struct rcu_head heads[3];
	invoked = 0;
	for (auto &h : heads)
		__call_rcu_common(&h, count_cb, false);

	for (int i = 0; i < 200; i++) {
		drive_this_cpu();
		std::this_thread::sleep_for(std::chrono::microseconds(100));
	}
	EXPECT_EQ(invoked.load(), 0) << "callbacks ran before the second CPU passed a quiescent state";
	EXPECT_TRUE(rcu_gp_in_progress());

	cpu1.set_reporting(true);
	ASSERT_TRUE(eventually([&] {
		drive_this_cpu();
		return invoked.load() == 3;
	})) << "callbacks never ran; gp_seq " << rcu_get_gp_seq();
	EXPECT_TRUE(ULONG_CMP_GE(rcu_get_gp_seq(), start_seq + 4))
		<< "callbacks ran without a completed grace period";
}

TEST(RcuTreeMachine, an_idle_cpu_is_forced_quiescent_without_reporting)
{
	rcu_test_boot();
	GpThread gp;
	RcuCpu idle;
	idle.set_reporting(false);
	idle.run_on([] {
		unsigned long flags;
		local_irq_save(flags);
		ct_idle_enter();
		local_irq_restore(flags);
	});

	static struct rcu_head head;
	invoked = 0;
	unsigned long fqs_before = READ_ONCE(rcu_state.n_force_qs);
	__call_rcu_common(&head, count_cb, false);
	EXPECT_TRUE(eventually([&] {
		drive_this_cpu();
		return invoked.load() == 1;
	})) << "the idle CPU kept the grace period open";
	EXPECT_GT(READ_ONCE(rcu_state.n_force_qs), fqs_before) << "no forcing pass saw the idle CPU";
	idle.run_on([] {
		unsigned long flags;
		local_irq_save(flags);
		ct_idle_exit();
		local_irq_restore(flags);
	});
}

TEST(RcuTreeMachine, a_silent_busy_cpu_is_asked_urgently_and_its_tick_reschedules)
{
	rcu_test_boot();
	GpThread gp;
	RcuCpu busy;
	busy.set_reporting(false);
	struct rcu_data *rdp = rcu_data_of(busy.cpu());

	static struct rcu_head head;
	invoked = 0;
	__call_rcu_common(&head, count_cb, false);
	ASSERT_TRUE(eventually([&] {
		drive_this_cpu();
		return READ_ONCE(rdp->rcu_urgent_qs);
	})) << "the forcing passes never raised the urgency of a silent CPU";
	EXPECT_EQ(invoked.load(), 0);

	bool resched = false;
	busy.run_on([&] {
		unsigned long flags;
		local_irq_save(flags);
		hosted_take_need_resched();
		rcu_sched_clock_irq(1);
		bool from_user = hosted_take_need_resched();
		local_irq_restore(flags);
		EXPECT_FALSE(from_user) << "a tick from user mode must not ask for a reschedule";
		__atomic_store_n(&rdp->rcu_urgent_qs, true, __ATOMIC_RELEASE);
		local_irq_save(flags);
		rcu_sched_clock_irq(0);
		resched = hosted_take_need_resched();
		local_irq_restore(flags);
	});
	EXPECT_TRUE(resched) << "a kernel-mode tick with an urgent request reschedules";
	busy.set_reporting(true);
	EXPECT_TRUE(eventually([&] {
		drive_this_cpu();
		return invoked.load() == 1;
	}));
}

TEST(RcuTreeMachine, a_preempted_reader_holds_the_grace_period_until_it_unlocks)
{
	rcu_test_boot();
	GpThread gp;
	RcuCpu other;
	struct task_struct *me = current;
	struct rcu_node *leaf = this_rcu_data()->mynode;
	unsigned long flags;

	// Preempted inside a reader: queued on the leaf; this CPU may then report.
	rcu_read_lock();
	local_irq_save(flags);
	rcu_note_context_switch(true);
	local_irq_restore(flags);
	EXPECT_TRUE(me->rcu_read_unlock_special.b.blocked);
	EXPECT_EQ(me->rcu_blocked_node, leaf);
	EXPECT_FALSE(list_empty(&me->rcu_node_entry));

	static struct rcu_head head;
	invoked = 0;
	unsigned long start = rcu_get_gp_seq();
	__call_rcu_common(&head, count_cb, false);
	// Let two grace periods' worth of time pass while the reader is queued.
	ASSERT_TRUE(eventually([&] {
		drive_this_cpu();
		return READ_ONCE(leaf->gp_tasks) == &me->rcu_node_entry;
	})) << "the grace period did not capture the queued reader";
	for (int i = 0; i < 300; i++) {
		drive_this_cpu();
		std::this_thread::sleep_for(std::chrono::microseconds(100));
	}
	EXPECT_EQ(invoked.load(), 0) << "the callback ran while a preempted reader held the grace period";
	EXPECT_EQ(rcu_get_gp_seq(), start + 1) << "the grace period ended under a reader";

	rcu_read_unlock();
	EXPECT_FALSE(me->rcu_read_unlock_special.b.blocked);
	EXPECT_TRUE(list_empty(&me->rcu_node_entry));
	EXPECT_EQ(READ_ONCE(leaf->gp_tasks), nullptr);
	EXPECT_TRUE(eventually([&] {
		drive_this_cpu();
		return invoked.load() == 1;
	})) << "the last blocker's unlock did not complete the grace period";
}

TEST(RcuTreeReaders, queue_position_follows_what_the_reader_blocks)
{
	rcu_test_boot();
	// Two readers preempted on one leaf while their CPUs owe the normal
	// grace period: the first goes to the tail and becomes gp_tasks, the
	// second goes right after it. A reader that blocks nothing goes to the head.
	RcuCpu a, b, c;
	struct rcu_node *leaf = rcu_data_of(a.cpu())->mynode;
	ASSERT_EQ(leaf, rcu_data_of(b.cpu())->mynode);
	ASSERT_EQ(leaf, rcu_data_of(c.cpu())->mynode);
	a.set_reporting(false);
	b.set_reporting(false);
	c.set_reporting(false);
	unsigned long flags;
	unsigned long saved_gp_seq;

	raw_spin_lock_irqsave(&leaf->lock, flags);
	saved_gp_seq = leaf->gp_seq;
	leaf->gp_seq = saved_gp_seq + 1; // a grace period in progress at this leaf
	leaf->qsmask = rcu_data_of(a.cpu())->grpmask | rcu_data_of(b.cpu())->grpmask;
	raw_spin_unlock_irqrestore(&leaf->lock, flags);

	struct task_struct *ta = nullptr, *tb = nullptr, *tc = nullptr;
	auto preempt_in_reader = [](struct task_struct **t) {
		unsigned long f;
		*t = current;
		rcu_read_lock();
		local_irq_save(f);
		rcu_note_context_switch(true);
		local_irq_restore(f);
	};
	a.run_on([&] { preempt_in_reader(&ta); });
	b.run_on([&] { preempt_in_reader(&tb); });
	c.run_on([&] { preempt_in_reader(&tc); });

	EXPECT_EQ(leaf->gp_tasks, &ta->rcu_node_entry) << "the first blocker becomes gp_tasks";
	EXPECT_EQ(ta->rcu_node_entry.next, &tb->rcu_node_entry) << "the second goes right after it";
	EXPECT_EQ(leaf->blkd_tasks.next, &tc->rcu_node_entry) << "a non-blocking reader goes to the head";

	// Unlocking moves gp_tasks along; the leaf still waits for its CPUs'
	// bits, so nothing is reported upwards.
	a.run_on([] { rcu_read_unlock(); });
	EXPECT_EQ(leaf->gp_tasks, &tb->rcu_node_entry);
	b.run_on([] { rcu_read_unlock(); });
	EXPECT_EQ(leaf->gp_tasks, nullptr);
	c.run_on([] { rcu_read_unlock(); });
	EXPECT_TRUE(list_empty(&leaf->blkd_tasks));

	raw_spin_lock_irqsave(&leaf->lock, flags);
	leaf->qsmask = 0;
	leaf->gp_seq = saved_gp_seq;
	raw_spin_unlock_irqrestore(&leaf->lock, flags);
}

TEST(RcuTreeReaders, unlock_with_interrupts_off_defers_the_report)
{
	rcu_test_boot();
	struct task_struct *t = current;
	unsigned long flags;

	rcu_read_lock();
	t->rcu_read_unlock_special.b.need_qs = true;
	local_irq_save(flags);
	hosted_take_need_resched();
	rcu_read_unlock();
	EXPECT_TRUE(hosted_take_need_resched()) << "the deferred report asks for a reschedule";
	EXPECT_TRUE(t->rcu_read_unlock_special.b.need_qs) << "nothing may be reported yet";
	local_irq_restore(flags);
	// The next context switch reports it.
	local_irq_save(flags);
	rcu_note_context_switch(false);
	local_irq_restore(flags);
	EXPECT_EQ(t->rcu_read_unlock_special.s, 0U);

	// In NMI context the unlock does nothing at all.
	rcu_read_lock();
	t->rcu_read_unlock_special.b.need_qs = true;
	*preempt_count_ptr() += NMI_OFFSET;
	rcu_read_unlock();
	*preempt_count_ptr() -= NMI_OFFSET;
	EXPECT_TRUE(t->rcu_read_unlock_special.b.need_qs);
	rcu_preempt_deferred_qs(t);
	EXPECT_EQ(t->rcu_read_unlock_special.s, 0U);
}

TEST(RcuTreeHotplug, a_dying_cpu_reports_and_its_callbacks_move)
{
	rcu_test_boot();
	GpThread gp;
	static struct rcu_head heads[4];
	invoked = 0;
	int dead_cpu;
	{
		RcuCpu dying;
		dying.manual_offline();
		dying.set_reporting(false);
		dead_cpu = dying.cpu();
		// Callbacks queued on the CPU that goes away.
		// Its core processing asks for the grace period; it then stays silent.
		dying.run_on([] {
			for (auto &h : heads)
				__call_rcu_common(&h, count_cb, false);
			rcu_core();
		});
		ASSERT_TRUE(eventually([&] {
			drive_this_cpu();
			return rcu_gp_in_progress();
		}));
		dying.run_on([] {
			unsigned long flags;
			local_irq_save(flags);
			rcutree_report_cpu_dead();
			local_irq_restore(flags);
		});
		EXPECT_FALSE(rcu_cpu_online(dead_cpu));
		EXPECT_EQ(invoked.load(), 0);
	}
	// The grace period no longer waits for the dead CPU.
	struct rcu_data *rdp = rcu_data_of(dead_cpu);
	EXPECT_EQ(rcu_segcblist_n_cbs(&rdp->cblist), 4);
	rcutree_migrate_callbacks(dead_cpu);
	EXPECT_FALSE(rcu_segcblist_is_enabled(&rdp->cblist)) << "the dead CPU's list is disabled";
	EXPECT_EQ(rcu_segcblist_n_cbs(&rdp->cblist), 0);
	rcutree_dead_cpu((unsigned int)dead_cpu);
	EXPECT_TRUE(eventually([&] {
		drive_this_cpu();
		return invoked.load() == 4;
	})) << "the adopted callbacks never ran";

	// A CPU that comes back gets its list enabled again.
	rcutree_prepare_cpu((unsigned int)dead_cpu);
	EXPECT_TRUE(rcu_segcblist_is_enabled(&rdp->cblist));
	rcutree_dead_cpu((unsigned int)dead_cpu);
}

TEST(RcuTreeMachine, barrier_and_polled_cookies)
{
	rcu_test_boot();
	GpThread gp;
	RcuCpu other;

	EXPECT_TRUE(poll_state_synchronize_rcu(RCU_GET_STATE_COMPLETED));
	struct rcu_gp_oldstate done;
	get_completed_synchronize_rcu_full(&done);
	EXPECT_TRUE(poll_state_synchronize_rcu_full(&done));

	unsigned long cookie = start_poll_synchronize_rcu();
	EXPECT_FALSE(poll_state_synchronize_rcu(cookie)) << "a fresh cookie is not yet done";
	ASSERT_TRUE(eventually([&] {
		drive_this_cpu();
		return poll_state_synchronize_rcu(cookie);
	})) << "the requested grace period never ended";

	// The barrier waits for callbacks on every CPU; this CPU keeps driving
	// from another thread since the barrier sleeps.
	static struct rcu_head heads[2];
	invoked = 0;
	__call_rcu_common(&heads[0], count_cb, false);
	other.run_on([] { __call_rcu_common(&heads[1], count_cb, false); });
	std::atomic<bool> stop{false};
	std::thread waiter([&] {
		__rcu_barrier();
		stop = true;
	});
	while (!stop.load())
		drive_this_cpu();
	waiter.join();
	EXPECT_EQ(invoked.load(), 2) << "the barrier returned before every callback ran";
}

TEST(RcuTreeMachine, direct_waiters_are_woken_by_the_grace_period_thread)
{
	rcu_test_boot();
	GpThread gp;
	RcuCpu other;
	rcu_normal_wake_from_gp = 1;
	std::atomic<int> returned{0};
	std::vector<std::thread> waiters;
	// More waiters than the thread wakes itself: the rest go to the work item.
	for (int i = 0; i < 2 * SR_MAX_USERS_WAKE_FROM_GP; i++)
		waiters.emplace_back([&] {
			synchronize_rcu_normal();
			returned++;
		});
	bool ok = eventually([&] {
		drive_this_cpu();
		hosted_run_work();
		return returned.load() == (int)waiters.size();
	});
	for (auto &t : waiters)
		t.join();
	rcu_normal_wake_from_gp = 0;
	EXPECT_TRUE(ok) << "direct waiters were never woken";
	EXPECT_EQ(rcu_state.srs_wait_tail, nullptr);
	int in_use = 0;
	for (auto &wn : rcu_state.srs_wait_nodes)
		in_use += atomic_read(&wn.inuse);
	EXPECT_LT(in_use, SR_NORMAL_GP_WAIT_HEAD_MAX) << "wait-heads are not given back";
}
