// Callback offloading: the "rcu_nocbs=" option, the grouping of CPUs under
// grace-period threads, and the offloading threads at work on real
// threads: callbacks of an offloaded CPU run on its "rcuop" thread, lazy
// ones wait for the lazy flush, and an offline CPU moves in and out of
// offloaded mode through the group thread's hand-shake.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hosted_api.h"
#include "rcu_machine.h"
#include <kavro/sprintf.h>
#include <kavro/string.h>

extern "C" {
extern unsigned long rcu_nocb_mask[];
int rcu_nocb_setup(char *str);
unsigned long lazy_rcu_shrink_scan(unsigned long nr_to_scan);
}

namespace {

std::atomic<long> invoked;
std::atomic<bool> ran_on_rcuo;

void offloaded_cb(struct rcu_head *)
{
	ran_on_rcuo = strncmp(current->comm, "rcuop/", 6) == 0;
	invoked++;
}

std::string parse(const char *arg)
{
	char buf[64];
	snprintf(buf, sizeof(buf), "%s", arg);
	bitmap_zero(rcu_nocb_mask, NR_CPUS);
	rcu_nocb_setup(buf);
	std::string bits;
	for (int cpu = 0; cpu < 8; cpu++)
		bits += test_bit(cpu, rcu_nocb_mask) ? '1' : '0';
	return bits;
}

void organize_sixteen(void)
{
	nr_cpu_ids = 16;
	char all[] = "=0-15";
	rcu_nocb_setup(all);
	rcu_init();
	rcu_init_nohz();
	bool ok = true;
	for (int cpu = 0; cpu < 16; cpu++)
		ok = ok && rcu_data_of(cpu)->nocb_gp_rdp == rcu_data_of(cpu / 4 * 4) &&
		     rcu_segcblist_is_offloaded(&rcu_data_of(cpu)->cblist);
	std::exit(ok ? 0 : 1);
}

} // namespace

TEST(RcuNocbSetup, cpu_lists_parse_and_a_bad_one_offloads_everything)
{
	struct {
		const char *arg;
		const char *bits;
	} cases[] = {
		{"", "00000000"},	  {"=0-3", "11110000"}, {"=1,5-6", "01000110"},
		{"=7", "00000001"},	  {"=3-1", "11111111"}, {"=x", "11111111"},
		{"=0-3,", "11110000"},
	};
	for (auto &c : cases) {
		hosted_take_log();
		EXPECT_EQ(parse(c.arg), c.bits) << "rcu_nocbs" << c.arg;
		bool bad = std::string(c.bits) == "11111111";
		EXPECT_EQ(hosted_take_log().find("rcu: rcu_nocbs= bad CPU range, all CPUs set") !=
				  std::string::npos,
			  bad)
			<< "rcu_nocbs" << c.arg;
	}
	EXPECT_EQ(rcu_state.nocb_is_setup, 1);
	bitmap_zero(rcu_nocb_mask, NR_CPUS);
}

TEST(RcuNocbSetup, sixteen_cpus_form_four_groups)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(organize_sixteen(), ::testing::ExitedWithCode(0), "")
		<< "groups of four led by CPUs 0, 4, 8 and 12";
}

class NocbMachine : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		// This CPU (the test's main thread) is offloaded from boot.
		int me = smp_processor_id();
		char arg[16];
		snprintf(arg, sizeof(arg), "=%d", me);
		rcu_nocb_setup(arg);
		rcu_test_boot();
		hosted_take_log();
		rcu_init_nohz();
		EXPECT_NE(hosted_take_log().find("Offload RCU callbacks from CPUs: "), std::string::npos);
		rcu_scheduler_active = RCU_SCHEDULER_RUNNING;
		rcu_end_inkernel_boot();
		rcu_spawn_cpu_nocb_kthread(me);
	}
	// The offloading threads stop before the process tears down.
	static void TearDownTestSuite()
	{
		for (int cpu = 0; cpu < (int)nr_cpu_ids; cpu++) {
			struct rcu_data *rdp = rcu_data_of(cpu);
			if (rdp->nocb_cb_kthread)
				kthread_stop(rdp->nocb_cb_kthread);
			rdp->nocb_cb_kthread = nullptr;
		}
		for (int cpu = 0; cpu < (int)nr_cpu_ids; cpu++) {
			struct rcu_data *rdp = rcu_data_of(cpu);
			if (rdp->nocb_gp_rdp == rdp && rdp->nocb_gp_kthread)
				kthread_stop(rdp->nocb_gp_kthread);
		}
	}
};

TEST_F(NocbMachine, callbacks_of_an_offloaded_cpu_run_on_its_rcuo_thread)
{
	struct rcu_data *rdp = this_rcu_data();
	ASSERT_TRUE(rcu_segcblist_is_offloaded(&rdp->cblist));
	ASSERT_NE(rdp->nocb_cb_kthread, nullptr);
	GpThread gp;
	static struct rcu_head heads[3];
	invoked = 0;
	for (auto &h : heads)
		__call_rcu_common(&h, offloaded_cb, false);
	EXPECT_TRUE(eventually([] {
		drive_this_cpu();
		return invoked.load() == 3;
	})) << "offloaded callbacks never ran";
	EXPECT_TRUE(ran_on_rcuo.load()) << "callbacks ran outside the rcuop thread";
	EXPECT_EQ(rcu_needs_cpu(), 0) << "an offloaded CPU never needs the tick for RCU";
}

TEST_F(NocbMachine, a_lazy_callback_waits_for_the_lazy_flush)
{
	GpThread gp;
	rcu_set_jiffies_lazy_flush(HZ / 2);
	static struct rcu_head lazy;
	invoked = 0;
	unsigned long queued = jiffies;
	__call_rcu_common(&lazy, offloaded_cb, true);
	struct rcu_data *rdp = this_rcu_data();
	EXPECT_EQ(READ_ONCE(rdp->lazy_len), 1) << "the lazy callback goes to the bypass list";
	EXPECT_TRUE(eventually([] {
		drive_this_cpu();
		return invoked.load() == 1;
	})) << "the lazy callback was never invoked";
	EXPECT_TRUE(time_after_eq(jiffies, queued + HZ / 2 - 2))
		<< "the lazy callback did not wait for the flush delay";

	// A shrinker scan with nothing lazy says stop.
	EXPECT_EQ(lazy_rcu_shrink_scan(100), ~0UL);
	rcu_set_jiffies_lazy_flush(10 * HZ);
}

TEST_F(NocbMachine, offline_cpus_toggle_through_the_group_thread)
{
	int cpu = (int)nr_cpu_ids - 1;
	struct rcu_data *rdp = rcu_data_of(cpu);
	rcu_spawn_cpu_nocb_kthread(cpu);
	ASSERT_NE(rdp->nocb_gp_rdp->nocb_gp_kthread, nullptr) << "no group thread for the CPU";
	ASSERT_FALSE(rcu_segcblist_is_offloaded(&rdp->cblist));
	ASSERT_FALSE(rcu_cpu_online(cpu));
	if (!rcu_segcblist_is_enabled(&rdp->cblist))
		rcu_segcblist_init(&rdp->cblist);

	hosted_take_log();
	EXPECT_EQ(rcu_nocb_cpu_offload(cpu), 0);
	EXPECT_TRUE(rcu_segcblist_is_offloaded(&rdp->cblist));
	EXPECT_TRUE(test_bit(cpu, rcu_nocb_mask));
	EXPECT_EQ(rcu_nocb_cpu_offload(cpu), 0) << "offloading twice changes nothing";
	EXPECT_EQ(rcu_nocb_cpu_deoffload(cpu), 0);
	EXPECT_FALSE(rcu_segcblist_is_offloaded(&rdp->cblist));
	EXPECT_FALSE(test_bit(cpu, rcu_nocb_mask));
	std::string log = hosted_take_log();
	EXPECT_NE(log.find("rcu: Offloading " + std::to_string(cpu)), std::string::npos) << log;
	EXPECT_NE(log.find("rcu: De-offloading " + std::to_string(cpu)), std::string::npos) << log;

	int me = smp_processor_id();
	EXPECT_EQ(rcu_nocb_cpu_deoffload(me), -EINVAL) << "an online CPU cannot be de-offloaded";
	EXPECT_NE(hosted_take_log().find("rcu: NOCB: Cannot CB-deoffload online CPU " +
					  std::to_string(me)),
		  std::string::npos);
}
