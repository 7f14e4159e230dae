// Error sequence cookies (sample, check, advance, set) and run-once
// blocks that run exactly once however many CPUs race to them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kavro_host.h"
#include "hosted_workqueue.h"

#include <kavro/errno.h>
#include <kavro/errseq.h>
#include <kavro/once.h>

namespace {

TEST(Errseq, sample_set_check_and_advance)
{
	hosted_take_log();
	errseq_t word = 0;
	// One opener samples before the error, one after it has been seen.
	errseq_t early = errseq_sample(&word);
	EXPECT_EQ(early, 0u);
	EXPECT_EQ(errseq_check(&word, early), 0) << "nothing happened yet";

	EXPECT_EQ(errseq_set(&word, -EIO), 0u) << "returns the previous word";
	EXPECT_EQ(word, 5u);
	EXPECT_EQ(errseq_sample(&word), 0u) << "an unseen error is reported to new samplers too";
	EXPECT_EQ(errseq_check(&word, early), -EIO);

	errseq_t cookie = early;
	EXPECT_EQ(errseq_check_and_advance(&word, &cookie), -EIO);
	EXPECT_EQ(word, 0x1005u) << "marked seen";
	EXPECT_EQ(cookie, 0x1005u) << "caller's cookie advanced";
	EXPECT_EQ(errseq_check_and_advance(&word, &cookie), 0) << "reported once only";
	EXPECT_EQ(errseq_check(&word, early), -EIO) << "other cookies still see it";

	errseq_t late = errseq_sample(&word);
	EXPECT_EQ(late, 0x1005u);
	EXPECT_EQ(errseq_check(&word, late), 0);

	// The same error again after it was seen is a new event for everyone.
	EXPECT_EQ(errseq_set(&word, -EIO), 0x1005u);
	EXPECT_EQ(word, 0x2005u) << "counter +1, seen cleared";
	EXPECT_EQ(errseq_check(&word, late), -EIO);
	EXPECT_EQ(errseq_check(&word, cookie), -EIO);

	// Again before anyone saw it: no new event, word unchanged.
	EXPECT_EQ(errseq_set(&word, -EIO), 0x2005u);
	EXPECT_EQ(word, 0x2005u);
	// A different unseen error replaces it without counting.
	errseq_set(&word, -ENOSPC);
	EXPECT_EQ(word, 0x2000u | ENOSPC);
	EXPECT_EQ(errseq_check_and_advance(&word, &late), -ENOSPC);
	EXPECT_EQ(hosted_take_log().find("WARNING"), std::string::npos);
}

TEST(Errseq, invalid_errors_warn_and_change_nothing)
{
	struct {
		int err;
		const char *text;
	} cases[] = {{0, "err = 0"}, {-4096, "err = -4096"}, {5, "err = 5"}, {INT_MIN, "err = -2147483648"}};
	for (auto &c : cases) {
		hosted_take_log();
		errseq_t word = 0x3007;
		EXPECT_EQ(errseq_set(&word, c.err), 0x3007u) << c.err;
		EXPECT_EQ(word, 0x3007u) << c.err;
		EXPECT_NE(hosted_take_log().find(c.text), std::string::npos) << c.err;
	}
	errseq_t word = 0;
	errseq_set(&word, -4095);
	EXPECT_EQ(word, 4095u) << "the largest error number is valid";
}

// Each opener hears of errors while they keep coming, and a new error
// after the last one it saw is never missed.
TEST(Errseq, racing_setters_and_checkers)
{
	errseq_t word = 0;
	constexpr int kCheckers = 3;
	std::atomic<bool> stop{false};
	std::atomic<int> started{0};
	std::vector<std::atomic<long>> reported(kCheckers);
	std::vector<errseq_t> cookies(kCheckers);
	std::vector<std::thread> checkers;
	for (int i = 0; i < kCheckers; i++)
		checkers.emplace_back([&, i] {
			errseq_t since = errseq_sample(&word);
			started++;
			while (!stop)
				if (errseq_check_and_advance(&word, &since))
					reported[i]++;
			cookies[i] = since;
		});
	while (started < kCheckers)
		std::this_thread::yield();
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
	auto all_heard = [&] {
		for (auto &r : reported)
			if (r.load() < 100)
				return false;
		return true;
	};
	for (int i = 0; !all_heard() && std::chrono::steady_clock::now() < deadline; i++)
		errseq_set(&word, i & 1 ? -EIO : -ENOSPC);
	stop = true;
	for (auto &c : checkers)
		c.join();
	for (int i = 0; i < kCheckers; i++) {
		EXPECT_GE(reported[i].load(), 100) << "checker " << i;
		// Quiet now: at most the last error is still news, then nothing.
		(void)errseq_check_and_advance(&word, &cookies[i]);
		EXPECT_EQ(errseq_check_and_advance(&word, &cookies[i]), 0);
	}
	errseq_set(&word, -EIO);
	for (int i = 0; i < kCheckers; i++)
		EXPECT_EQ(errseq_check(&word, cookies[i]), -EIO) << "an error after the last seen one";
}

std::atomic<int> once_runs{0};
std::atomic<bool> once_running{false};

void slow_block(int delay_ms)
{
	once_running = true;
	std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
	once_runs++;
	once_running = false;
}

bool run_site()
{
	return DO_ONCE(slow_block, 30);
}

bool run_sleepable_site()
{
	return DO_ONCE_SLEEPABLE(slow_block, 30);
}

template <bool (*Site)()> void race_one_site()
{
	once_runs = 0;
	std::atomic<int> ran_here{0};
	std::atomic<int> returned_early{0};
	std::vector<std::thread> cpus;
	for (int i = 0; i < 6; i++)
		cpus.emplace_back([&] {
			if (Site())
				ran_here++;
			if (once_runs.load() != 1)
				returned_early++;
		});
	for (auto &t : cpus)
		t.join();
	EXPECT_EQ(once_runs.load(), 1) << "the block ran more or less than once";
	EXPECT_EQ(ran_here.load(), 1);
	EXPECT_EQ(returned_early.load(), 0) << "a CPU returned before the block had finished";

	// The site's key is switched off from a work item; later calls skip it.
	EXPECT_GE(hosted_run_work(), 1);
	EXPECT_FALSE(Site());
	EXPECT_EQ(once_runs.load(), 1);
	EXPECT_EQ(hosted_pending_work(), 0) << "nothing more to switch off";
}

TEST(Once, racing_cpus_run_the_block_once)
{
	race_one_site<run_site>();
}

TEST(Once, racing_tasks_run_the_sleepable_block_once)
{
	race_one_site<run_sleepable_site>();
}

TEST(Once, without_memory_the_key_stays_on_but_the_block_does_not_run_again)
{
	static int calls;
	calls = 0;
	auto site = [] { return DO_ONCE([] { calls++; }); };
	hosted_fail_allocations_after(0);
	EXPECT_TRUE(site());
	hosted_fail_allocations_after(-1);
	EXPECT_EQ(hosted_pending_work(), 0);
	EXPECT_FALSE(site()) << "the done flag holds the block off";
	EXPECT_EQ(calls, 1);
}

} // namespace
