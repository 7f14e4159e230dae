// Tree RCU: the shape of the node tree, and grace periods driven by the
// grace-period thread over CPUs that are real threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "kavro_host.h"
#include <kavro/rcupdate.h>
#include <kavro/smp.h>

#include "../../kernel/rcu/rcu_seq.h"
#include "../../kernel/rcu/tree.h"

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

namespace {

std::atomic<long> invoked;

void count_cb(struct rcu_head *)
{
	invoked++;
}

bool eventually(const std::function<bool()> &cond)
{
	auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	while (!cond()) {
		if (std::chrono::steady_clock::now() > end)
			return false;
		std::this_thread::sleep_for(std::chrono::microseconds(200));
	}
	return true;
}

} // namespace

TEST(RcuTreeMachine, callbacks_wait_for_every_online_cpu)
{
	nr_cpu_ids = 8;
	rcu_init();
	rcu_scheduler_fully_active = 1;
	unsigned long start_seq = rcu_get_gp_seq();
	ASSERT_EQ(rcu_seq_state(start_seq), 0);

	std::thread gp([] { rcu_gp_kthread(nullptr); });
	ASSERT_TRUE(eventually([] { return READ_ONCE(rcu_state.gp_kthread) != nullptr; }));

	// A second CPU that reports quiescent states only when allowed.
	std::atomic<bool> cpu1_may_report{false}, stop{false}, online{false};
	std::thread cpu1([&] {
		unsigned int me = (unsigned int)smp_processor_id();
		rcutree_prepare_cpu(me);
		rcutree_report_cpu_starting(me);
		online = true;
		while (!stop.load()) {
			if (cpu1_may_report.load()) {
				rcu_qs();
				rcu_core();
			}
			std::this_thread::sleep_for(std::chrono::microseconds(100));
		}
	});
	ASSERT_TRUE(eventually([&] { return online.load(); }));

	static struct rcu_head heads[3];
	invoked = 0;
	for (auto &h : heads)
		__call_rcu_common(&h, count_cb, false);

	// This CPU keeps passing quiescent states, the other does not.
	auto drive = [] {
		rcu_qs();
		rcu_core();
	};
	for (int i = 0; i < 200; i++) {
		drive();
		std::this_thread::sleep_for(std::chrono::microseconds(100));
	}
	EXPECT_EQ(invoked.load(), 0) << "callbacks ran before the second CPU passed a quiescent state";
	EXPECT_TRUE(rcu_gp_in_progress());

	cpu1_may_report = true;
	ASSERT_TRUE(eventually([&] {
		drive();
		return invoked.load() == 3;
	})) << "callbacks never ran; gp_seq " << rcu_get_gp_seq();
	EXPECT_TRUE(ULONG_CMP_GE(rcu_get_gp_seq(), start_seq + 4))
		<< "callbacks ran without a completed grace period";

	stop = true;
	cpu1.join();
	rcu_gp_kthread_stop();
	gp.join();
}

TEST(RcuTreeMachine, synchronous_wait_before_the_scheduler_counts_a_grace_period)
{
	unsigned long before = rcu_get_gp_seq();
	ASSERT_FALSE(rcu_gp_in_progress());
	rcu_synchronize_before_scheduler();
	EXPECT_EQ(rcu_get_gp_seq(), before + 4);
	EXPECT_EQ(rcu_data_of(smp_processor_id())->mynode->gp_seq, before + 4);
}
