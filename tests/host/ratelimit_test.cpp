#include <gtest/gtest.h>

#include <string>

#include "kavro_host.h"

#include <kavro/jiffies.h>
#include <kavro/printk.h>
#include <kavro/ratelimit.h>

namespace {

int allowed(struct ratelimit_state *rs, int calls)
{
	int n = 0;
	for (int i = 0; i < calls; i++)
		n += ___ratelimit(rs, "test_site") ? 1 : 0;
	return n;
}

// The report goes through the deferred path; the next direct message
// pushes it out to the console.
std::string log_now()
{
	printk(KERN_INFO "--\n");
	return hosted_take_log();
}

TEST(Ratelimit, BurstPerIntervalThenReport)
{
	DEFINE_RATELIMIT_STATE(rs, 1250, 10);
	jiffies = 100000;
	hosted_take_log();
	EXPECT_EQ(allowed(&rs, 11), 10);
	EXPECT_EQ(rs.missed, 1);
	jiffies = jiffies + 1250;
	EXPECT_EQ(allowed(&rs, 1), 0) << "the interval has not passed yet";
	jiffies = jiffies + 1;
	EXPECT_EQ(allowed(&rs, 1), 1);
	EXPECT_NE(log_now().find("test_site: 2 callbacks suppressed"), std::string::npos);
	EXPECT_EQ(rs.missed, 0);
}

TEST(Ratelimit, ZeroIntervalAllowsEverything)
{
	DEFINE_RATELIMIT_STATE(rs, 0, 0);
	EXPECT_EQ(allowed(&rs, 100), 100);
	EXPECT_EQ(rs.begin, 0u) << "state untouched";
}

TEST(Ratelimit, ZeroBurstSuppressesAndReportsEachInterval)
{
	DEFINE_RATELIMIT_STATE(rs, 10, 0);
	jiffies = 5000;
	hosted_take_log();
	EXPECT_EQ(allowed(&rs, 3), 0);
	jiffies = jiffies + 11;
	EXPECT_EQ(allowed(&rs, 1), 0);
	EXPECT_NE(log_now().find("test_site: 3 callbacks suppressed"), std::string::npos);
	jiffies = jiffies + 11;
	EXPECT_EQ(allowed(&rs, 1), 0);
	EXPECT_NE(log_now().find("test_site: 1 callbacks suppressed"), std::string::npos);
}

TEST(Ratelimit, ReportOnReleaseKeepsCounting)
{
	struct ratelimit_state rs;
	ratelimit_state_init(&rs, 10, 1);
	ratelimit_set_flags(&rs, RATELIMIT_MSG_ON_RELEASE);
	jiffies = 9000;
	hosted_take_log();
	EXPECT_EQ(allowed(&rs, 3), 1);
	jiffies = jiffies + 11;
	EXPECT_EQ(allowed(&rs, 3), 1);
	EXPECT_EQ(rs.missed, 4);
	EXPECT_EQ(log_now().find("suppressed"), std::string::npos);
}

TEST(Ratelimit, ContendedLockSuppressesWithoutCounting)
{
	DEFINE_RATELIMIT_STATE(rs, 1250, 10);
	jiffies = 20000;
	raw_spin_lock(&rs.lock);
	EXPECT_EQ(___ratelimit(&rs, "x"), 0);
	raw_spin_unlock(&rs.lock);
	EXPECT_EQ(rs.missed, 0);
	EXPECT_EQ(rs.printed, 0);
	EXPECT_EQ(___ratelimit(&rs, "x"), 1);
}

TEST(Ratelimit, JiffiesWrapAround)
{
	DEFINE_RATELIMIT_STATE(rs, 100, 1);
	jiffies = ~0UL - 10;
	EXPECT_EQ(allowed(&rs, 2), 1);
	jiffies = jiffies + 200; // wraps past zero
	EXPECT_EQ(allowed(&rs, 1), 1) << "a new interval across the wrap";
}

} // namespace
