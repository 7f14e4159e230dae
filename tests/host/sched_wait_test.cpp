// Wait-queue wake-ups: every non-exclusive waiter is woken, exclusive ones
// only up to the count asked for, in queue order, and an entry that does
// not report a wake-up does not count.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kavro_host.h"
#include <kavro/sched.h>
#include <kavro/wait.h>

namespace {

struct Waiter {
	struct wait_queue_entry wq;
	char name;
	int result; // what the wake function reports
	std::string *log;
};

int record(struct wait_queue_entry *wq, unsigned int mode, int flags, void *key)
{
	Waiter *w = container_of(wq, Waiter, wq);
	*w->log += w->name;
	return w->result;
}

struct Fixture {
	struct wait_queue_head head;
	std::string log;
	std::vector<Waiter> waiters;

	Fixture(const char *spec)
	{
		init_waitqueue_head(&head);
		waiters.resize(__builtin_strlen(spec));
		// Upper case: exclusive; '!' after a letter: reports no wake-up.
		size_t n = 0;
		for (const char *p = spec; *p; p++) {
			if (*p == '!') {
				waiters[n - 1].result = 0;
				continue;
			}
			Waiter &w = waiters[n++];
			w.name = *p;
			w.result = 1;
			w.log = &log;
			init_waitqueue_func_entry(&w.wq, record);
		}
		waiters.resize(n);
		for (Waiter &w : waiters) {
			if (w.name >= 'A' && w.name <= 'Z')
				add_wait_queue_exclusive(&head, &w.wq);
			else
				add_wait_queue(&head, &w.wq);
		}
	}
};

} // namespace

TEST(SchedWait, exclusive_and_non_exclusive_wake_ups)
{
	struct Case {
		const char *queue;   // in the order added
		int nr_exclusive;    // 0: all
		const char *woken;   // expected order of wake function calls
	};
	const Case cases[] = {
		// Non-exclusive waiters go to the head, exclusive ones to the tail.
		{"abXY", 1, "baX"},
		{"abXY", 2, "baXY"},
		{"abXY", 0, "baXY"},
		{"XYZ", 1, "X"},
		{"X!YZ", 1, "XY"}, // X declined: it does not count
		{"ab", 1, "ba"},
	};
	for (const Case &c : cases) {
		Fixture f(c.queue);
		__wake_up(&f.head, TASK_NORMAL, c.nr_exclusive, nullptr);
		EXPECT_EQ(f.log, c.woken) << "queue " << c.queue << " nr " << c.nr_exclusive;
	}
}

TEST(SchedWait, wake_up_reports_the_exclusive_waiters_woken)
{
	Fixture f("aXYZ");
	EXPECT_EQ(__wake_up(&f.head, TASK_NORMAL, 2, nullptr), 2);
}
