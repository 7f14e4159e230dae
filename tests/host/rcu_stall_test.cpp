// RCU stall detection: timeouts and their clamping, the reports' exact
// texts for holdout CPUs and for a grace period whose quiescent states
// are all in, the reset after a long stop, and the panic setting.
#include <gtest/gtest.h>

#include <string>

#include "hosted_api.h"
#include "rcu_machine.h"

extern "C" {
extern int sysctl_panic_on_rcu_stall;
extern int sysctl_max_rcu_stall_to_panic;
extern int rcu_exp_cpu_stall_timeout;
}

namespace {

// A grace period that is in progress at every node, with the given leaf
// CPUs still owing a quiescent state, and a deadline already passed.
struct FakeStalledGp {
	unsigned long saved_seq;
	explicit FakeStalledGp(unsigned long holdouts)
	{
		struct rcu_node *rnp;
		saved_seq = rcu_state.gp_seq;
		rcu_state.gp_seq = saved_seq + 1;
		rcu_for_each_node_breadth_first(rnp)
			rnp->gp_seq = rcu_state.gp_seq;
		rcu_first_leaf_node()->qsmask = holdouts;
		rcu_state.gp_start = jiffies - 30 * HZ;
		rcu_state.jiffies_stall = jiffies - 10;
		rcu_state.nr_fqs_jiffies_stall = 0;
		rcu_state.gp_activity = jiffies;
	}
	~FakeStalledGp()
	{
		struct rcu_node *rnp;
		rcu_first_leaf_node()->qsmask = 0;
		rcu_state.gp_flags = 0;
		rcu_state.gp_seq = saved_seq;
		rcu_for_each_node_breadth_first(rnp)
			rnp->gp_seq = saved_seq;
	}
};

} // namespace

TEST(RcuStall, timeouts_are_clamped_where_they_are_used)
{
	rcu_test_boot();
	struct {
		int set;
		int stored;
	} cases[] = {{1, 3}, {21, 21}, {1000, 300}};
	for (auto &c : cases) {
		rcu_cpu_stall_timeout = c.set;
		EXPECT_EQ(rcu_jiffies_till_stall_check(), c.stored * HZ) << "timeout " << c.set;
		EXPECT_EQ(rcu_cpu_stall_timeout, c.stored) << "the clamped value is written back";
	}
	rcu_cpu_stall_timeout = 21;
	rcu_exp_cpu_stall_timeout = 0;
	EXPECT_EQ(rcu_exp_jiffies_till_stall_check(), 21 * HZ) << "0 means the normal timeout";
	rcu_exp_cpu_stall_timeout = 1;
	EXPECT_EQ(rcu_exp_jiffies_till_stall_check(), 2) << "at least two jiffies";
	EXPECT_EQ(rcu_exp_cpu_stall_timeout, 8) << "the parameter follows what is used";
	rcu_exp_cpu_stall_timeout = 0;
}

TEST(RcuStall, a_holdout_cpu_is_reported_by_another_cpu)
{
	rcu_test_boot();
	RcuCpu holdout;
	holdout.set_reporting(false);
	struct rcu_data *hrdp = rcu_data_of(holdout.cpu());
	ASSERT_EQ(hrdp->mynode, rcu_first_leaf_node());
	hosted_take_log();
	{
		FakeStalledGp gp(hrdp->grpmask);
		check_cpu_stall(this_rcu_data());
		std::string log = hosted_take_log();
		EXPECT_NE(log.find("rcu: INFO: rcu_preempt detected stalls on CPUs/tasks:"), std::string::npos)
			<< log;
		std::string line = "rcu: \t" + std::to_string(holdout.cpu()) + "-";
		EXPECT_NE(log.find(line), std::string::npos) << "no line for the holdout CPU:\n" << log;
		EXPECT_NE(log.find("(detected by " + std::to_string(smp_processor_id()) + ", t="),
			  std::string::npos)
			<< log;
		EXPECT_TRUE(time_after(rcu_state.jiffies_stall, jiffies + 60 * HZ))
			<< "the deadline was not pushed out by three timeouts";

		// The next tick does not report again.
		check_cpu_stall(this_rcu_data());
		EXPECT_EQ(hosted_take_log().find("detected stalls"), std::string::npos);
	}
}

TEST(RcuStall, a_stall_with_all_quiescent_states_in_names_the_thread)
{
	rcu_test_boot();
	hosted_take_log();
	{
		FakeStalledGp gp(0);
		rcu_state.gp_activity = jiffies - 5;
		check_cpu_stall(this_rcu_data());
		std::string log = hosted_take_log();
		EXPECT_NE(log.find("All QSes seen, last rcu_preempt kthread activity "), std::string::npos)
			<< log;
		EXPECT_NE(log.find("root ->qsmask 0x0"), std::string::npos) << log;
	}
}

TEST(RcuStall, a_reset_suppresses_reports_until_three_forcing_passes)
{
	rcu_test_boot();
	hosted_take_log();
	FakeStalledGp gp(rcu_data_of(smp_processor_id())->grpmask);
	rcu_cpu_stall_reset();
	check_cpu_stall(this_rcu_data());
	EXPECT_EQ(hosted_take_log().find("stall"), std::string::npos) << "reported after a reset";
	for (int i = 0; i < 3; i++)
		rcu_gp_fqs(true);
	EXPECT_EQ(rcu_state.nr_fqs_jiffies_stall, 0);
	EXPECT_TRUE(time_after(rcu_state.jiffies_stall, jiffies)) << "the third pass re-arms the deadline";
}

TEST(RcuStall, the_panic_setting_stops_the_machine_at_the_first_stall)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(
		{
			rcu_test_boot();
			sysctl_panic_on_rcu_stall = 1;
			FakeStalledGp gp(rcu_data_of(smp_processor_id())->grpmask);
			check_cpu_stall(this_rcu_data());
		},
		"RCU Stall");
}

TEST(RcuStall, state_dump_names_the_thread_state)
{
	rcu_test_boot();
	hosted_take_log();
	show_rcu_gp_kthreads();
	std::string log = hosted_take_log();
	EXPECT_NE(log.find("rcu_preempt: wait state: RCU_GP_"), std::string::npos) << log;
	EXPECT_NE(log.find("RCU callbacks invoked since boot: "), std::string::npos) << log;
}
