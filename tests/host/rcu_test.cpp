// RCU callback lists, grace-period sequence arithmetic and the update-side
// switches.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kavro_host.h"
#include <kavro/rcu_segcblist.h>
#include <kavro/rcupdate.h>

#include "../../kernel/rcu/rcu.h"
#include "../../kernel/rcu/rcu_seq.h"

namespace {

// A list with callbacks placed in chosen segments, for checking moves.
struct SegList {
	struct rcu_segcblist l;
	std::vector<struct rcu_head> cbs = std::vector<struct rcu_head>(16);
	int used = 0;

	SegList() { rcu_segcblist_init(&l); }

	struct rcu_head *add()
	{
		struct rcu_head *h = &cbs[used++];
		rcu_segcblist_enqueue(&l, h);
		return h;
	}

	// Segment index of every linked callback, in list order.
	std::vector<int> layout()
	{
		std::vector<int> out;
		int seg = 0;
		struct rcu_head **link = &l.head;
		while (*link) {
			while (seg < RCU_CBLIST_NSEGS && l.tails[seg] == link)
				seg++;
			out.push_back(seg);
			link = &(*link)->next;
		}
		return out;
	}
};

} // namespace

TEST(RcuSeq, arithmetic_and_phase)
{
	unsigned long s = 0;
	rcu_seq_start(&s);
	EXPECT_EQ(rcu_seq_state(s), 1);
	EXPECT_EQ(rcu_seq_snap(&s), 8u) << "a grace period in progress does not count";
	rcu_seq_end(&s);
	EXPECT_EQ(s, 4u);
	EXPECT_EQ(rcu_seq_ctr(s), 1u);
	EXPECT_EQ(rcu_seq_snap(&s), 8u);
	EXPECT_TRUE(rcu_seq_done(&s, 4));
	EXPECT_FALSE(rcu_seq_done(&s, 8));
	EXPECT_TRUE(rcu_seq_completed_gp(0, 4));
	EXPECT_FALSE(rcu_seq_completed_gp(4, 5));
	EXPECT_TRUE(rcu_seq_new_gp(4, 5));
	EXPECT_FALSE(rcu_seq_new_gp(5, 5));
	unsigned long cur = 5;
	EXPECT_TRUE(rcu_seq_started(&cur, 8));
	cur = 4;
	EXPECT_FALSE(rcu_seq_started(&cur, 8));

	unsigned long before = rcu_seq_warnings;
	unsigned long idle = 8;
	rcu_seq_end(&idle);
	EXPECT_EQ(rcu_seq_warnings, before + 1) << "ending an idle sequence must warn";
}

TEST(RcuSeq, comparisons_survive_the_counter_wrap)
{
	unsigned long s = RCU_SEQ_GP_START;
	EXPECT_EQ(rcu_seq_state(s), 0);
	unsigned long cookie = rcu_seq_snap(&s);
	for (int i = 0; i < 400; i++) {
		rcu_seq_start(&s);
		rcu_seq_end(&s);
	}
	EXPECT_LT(s, 4096u) << "300 grace periods after start the counter has wrapped";
	EXPECT_TRUE(rcu_seq_done(&s, cookie));
	EXPECT_FALSE(rcu_seq_done(&s, rcu_seq_snap(&s)));

	// A cookie far in the past still reads as done with the exact form.
	unsigned long c = 1000;
	unsigned long behind10 = c - 10, behind11 = c - 11;
	EXPECT_FALSE(rcu_seq_done_exact(&behind10, c));
	EXPECT_TRUE(rcu_seq_done_exact(&behind11, c));
}

TEST(RcuSegcblist, accelerate_then_advance_moves_segments_by_grace_period)
{
	SegList s;
	EXPECT_FALSE(rcu_segcblist_accelerate(&s.l, 8)) << "nothing pending";
	s.add();
	s.add();
	EXPECT_TRUE(rcu_segcblist_accelerate(&s.l, 8));
	EXPECT_EQ(s.layout(), (std::vector<int>{1, 1}));
	EXPECT_EQ(s.l.gp_seq[RCU_WAIT_TAIL], 8u);
	EXPECT_EQ(s.l.gp_seq[RCU_NEXT_READY_TAIL], 8u);
	EXPECT_EQ(s.l.tails[RCU_NEXT_READY_TAIL], s.l.tails[RCU_NEXT_TAIL]);

	s.add();
	EXPECT_TRUE(rcu_segcblist_accelerate(&s.l, 12));
	EXPECT_EQ(s.layout(), (std::vector<int>{1, 1, 2}));
	s.add();
	EXPECT_FALSE(rcu_segcblist_accelerate(&s.l, 16))
		<< "segment 2 waits for an earlier grace period: no room";
	EXPECT_EQ(s.layout(), (std::vector<int>{1, 1, 2, 3}));

	rcu_segcblist_advance(&s.l, 7);
	EXPECT_EQ(s.layout(), (std::vector<int>{1, 1, 2, 3})) << "one short of gp_seq[1]";
	rcu_segcblist_advance(&s.l, 8);
	EXPECT_EQ(s.layout(), (std::vector<int>{0, 0, 1, 3})) << "segment 2 closes the gap";
	EXPECT_EQ(s.l.gp_seq[RCU_WAIT_TAIL], 12u);
	EXPECT_EQ(rcu_segcblist_get_seglen(&s.l, RCU_DONE_TAIL), 2);
	EXPECT_EQ(rcu_segcblist_get_seglen(&s.l, RCU_WAIT_TAIL), 1);
	EXPECT_TRUE(rcu_segcblist_ready_cbs(&s.l));
	unsigned long next;
	ASSERT_TRUE(rcu_segcblist_nextgp(&s.l, &next));
	EXPECT_EQ(next, 12u);

	struct rcu_cblist done;
	rcu_cblist_init(&done);
	rcu_segcblist_extract_done_cbs(&s.l, &done);
	EXPECT_EQ(done.len, 2);
	EXPECT_EQ(s.layout(), (std::vector<int>{1, 3}));
	EXPECT_EQ(rcu_segcblist_n_cbs(&s.l), 4) << "len drops only when the caller accounts";
	EXPECT_EQ(rcu_cblist_dequeue(&done), &s.cbs[0]);
	EXPECT_EQ(rcu_cblist_dequeue(&done), &s.cbs[1]);
	EXPECT_EQ(rcu_cblist_dequeue(&done), nullptr);
	EXPECT_EQ(done.tail, &done.head);
}

TEST(RcuSegcblist, advance_across_the_wrap)
{
	SegList s;
	s.add();
	unsigned long gp = 4; // just above zero, after the wrap
	ASSERT_TRUE(rcu_segcblist_accelerate(&s.l, gp));
	rcu_segcblist_advance(&s.l, (unsigned long)-4); // before the wrap
	EXPECT_EQ(s.layout(), (std::vector<int>{1})) << "-4 is before 4 in wrap order";
	rcu_segcblist_advance(&s.l, 4);
	EXPECT_EQ(s.layout(), (std::vector<int>{0}));
}

TEST(RcuSegcblist, entrain_joins_the_last_callback)
{
	SegList s;
	struct rcu_head barrier;
	EXPECT_FALSE(rcu_segcblist_entrain(&s.l, &barrier)) << "empty list: nothing to follow";
	EXPECT_EQ(rcu_segcblist_n_cbs(&s.l), 0);

	s.add();
	ASSERT_TRUE(rcu_segcblist_accelerate(&s.l, 8));
	rcu_segcblist_advance(&s.l, 8);
	EXPECT_EQ(s.layout(), (std::vector<int>{0}));
	EXPECT_TRUE(rcu_segcblist_entrain(&s.l, &barrier));
	EXPECT_EQ(s.layout(), (std::vector<int>{0, 0})) << "only ready callbacks: join the done segment";
	EXPECT_EQ(s.l.tails[RCU_DONE_TAIL], &barrier.next);
	EXPECT_EQ(s.l.tails[RCU_NEXT_TAIL], &barrier.next);

	SegList t;
	t.add();
	ASSERT_TRUE(rcu_segcblist_accelerate(&t.l, 8));
	t.add();
	struct rcu_head b2;
	EXPECT_TRUE(rcu_segcblist_entrain(&t.l, &b2));
	EXPECT_EQ(t.layout(), (std::vector<int>{1, 3, 3}));
	EXPECT_EQ(rcu_segcblist_n_segment_cbs(&t.l), rcu_segcblist_n_cbs(&t.l));
}

TEST(RcuSegcblist, merge_keeps_done_first_and_requeues_pending)
{
	SegList dst, src;
	dst.add();
	ASSERT_TRUE(rcu_segcblist_accelerate(&dst.l, 8));
	rcu_segcblist_advance(&dst.l, 8);
	dst.add();
	src.add();
	ASSERT_TRUE(rcu_segcblist_accelerate(&src.l, 8));
	rcu_segcblist_advance(&src.l, 8);
	src.add();
	ASSERT_TRUE(rcu_segcblist_accelerate(&src.l, 12));

	rcu_segcblist_merge(&dst.l, &src.l);
	EXPECT_EQ(rcu_segcblist_n_cbs(&dst.l), 4);
	EXPECT_EQ(dst.layout(), (std::vector<int>{0, 0, 3, 3}));
	EXPECT_EQ(dst.l.head, &src.cbs[0]) << "adopted done callbacks run first";
	EXPECT_TRUE(rcu_segcblist_empty(&src.l));
	EXPECT_TRUE(rcu_segcblist_is_enabled(&src.l));
	EXPECT_EQ(rcu_segcblist_n_cbs(&src.l), 0);

	SegList empty;
	rcu_segcblist_merge(&dst.l, &empty.l);
	EXPECT_EQ(dst.layout(), (std::vector<int>{0, 0, 3, 3}));
}

TEST(RcuCblist, flush_enqueue_moves_everything)
{
	struct rcu_cblist src, dst;
	struct rcu_head a, b, c;
	rcu_cblist_init(&src);
	a.next = b.next = nullptr;
	rcu_cblist_enqueue(&src, &a);
	rcu_cblist_enqueue(&src, &b);
	rcu_cblist_flush_enqueue(&dst, &src, &c);
	EXPECT_EQ(dst.len, 2);
	EXPECT_EQ(dst.head, &a);
	EXPECT_EQ(dst.tail, &b.next);
	EXPECT_EQ(src.len, 1);
	EXPECT_EQ(src.head, &c);
	rcu_cblist_flush_enqueue(&dst, &src, nullptr);
	EXPECT_EQ(dst.head, &c);
	EXPECT_EQ(src.head, nullptr);
	EXPECT_EQ(src.tail, &src.head);
}

TEST(RcuUpdate, modes_follow_boot_phases)
{
	ASSERT_TRUE(rcu_gp_is_expedited()) << "boot starts expedited";
	ASSERT_TRUE(rcu_async_should_hurry());
	rcu_normal_after_boot = 1;
	rcu_end_inkernel_boot();
	EXPECT_TRUE(rcu_inkernel_boot_has_ended());
	EXPECT_FALSE(rcu_gp_is_expedited());
	EXPECT_FALSE(rcu_async_should_hurry());
	EXPECT_EQ(rcu_normal, 1);
	rcu_scheduler_active = RCU_SCHEDULER_INIT;
	EXPECT_FALSE(rcu_gp_is_normal()) << "expedited waits stay expedited while the scheduler starts";
	rcu_set_runtime_mode();
	EXPECT_EQ(rcu_scheduler_active, RCU_SCHEDULER_RUNNING);
	EXPECT_TRUE(rcu_gp_is_normal());
	rcu_expedite_gp();
	EXPECT_TRUE(rcu_gp_is_expedited());
	rcu_unexpedite_gp();
	rcu_normal = 0;
	rcu_normal_after_boot = 0;
	rcu_scheduler_active = RCU_SCHEDULER_INACTIVE;
	EXPECT_EQ(get_completed_synchronize_rcu(), 1u);
}

namespace {
std::atomic<int> enqueued;
std::vector<std::thread> completers;

void fake_call_rcu(struct rcu_head *head, rcu_callback_t func)
{
	enqueued++;
	completers.emplace_back([head, func] {
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
		func(head);
	});
}
} // namespace

TEST(RcuUpdate, wait_rcu_gp_waits_once_per_distinct_flavour)
{
	call_rcu_func_t funcs[3] = {fake_call_rcu, fake_call_rcu, fake_call_rcu};
	struct rcu_synchronize rs[3];
	enqueued = 0;
	__wait_rcu_gp(false, TASK_UNINTERRUPTIBLE, 3, funcs, rs);
	EXPECT_EQ(enqueued.load(), 1);
	for (auto &t : completers)
		t.join();
	completers.clear();
}

TEST(RcuUpdate, boot_announcement_reports_clamped_multiplier)
{
	struct Case {
		int mult;
		const char *expect;
	} cases[] = {
		{0, "clamped to 1 (rcu_task_stall_info_mult)"},
		{25, "clamped to 10 (rcu_task_stall_info_mult)"},
		{3, nullptr},
	};
	for (const auto &c : cases) {
		hosted_take_log();
		rcu_task_stall_info_mult = c.mult;
		rcupdate_announce_bootup_oddness();
		std::string log = hosted_take_log();
		if (c.expect)
			EXPECT_NE(log.find(c.expect), std::string::npos) << c.mult << ": " << log;
		else
			EXPECT_EQ(log.find("clamped"), std::string::npos) << log;
		EXPECT_NE(log.find("Rude variant of Tasks RCU enabled."), std::string::npos);
	}
	rcu_task_stall_info_mult = 3;
}
