// Wait-queue wake-ups: every non-exclusive waiter is woken, exclusive ones
// only up to the count asked for, in queue order, and an entry that does
// not report a wake-up does not count.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kavro_host.h"
#include "hosted_sched.h"
#include <kavro/sched.h>
#include <kavro/errno.h>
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

TEST(SchedWait, priority_entries_go_first_in_arrival_order_and_take_the_budget)
{
	Fixture f("");
	Waiter w[5] = {};
	const char names[] = "aPxQb";

	for (int i = 0; i < 5; i++) {
		w[i].name = names[i];
		w[i].result = 1;
		w[i].log = &f.log;
		init_waitqueue_func_entry(&w[i].wq, record);
	}
	add_wait_queue(&f.head, &w[0].wq);
	add_wait_queue_priority(&f.head, &w[1].wq);
	add_wait_queue_exclusive(&f.head, &w[2].wq);
	add_wait_queue_priority(&f.head, &w[3].wq);
	add_wait_queue(&f.head, &w[4].wq);

	EXPECT_EQ(__wake_up(&f.head, TASK_NORMAL, 0, nullptr), 3);
	EXPECT_EQ(f.log, "PQbax") << "priority entries first, in arrival order, then the ordinary ones";
	f.log.clear();
	EXPECT_EQ(__wake_up(&f.head, TASK_NORMAL, 1, nullptr), 1);
	EXPECT_EQ(f.log, "P") << "a priority entry that takes the wake-up spends the budget";
	EXPECT_TRUE(w[1].wq.flags & WQ_FLAG_EXCLUSIVE);
}

TEST(SchedWait, woken_flag_keeps_a_wake_up_that_came_before_the_sleep)
{
	struct wait_queue_head head;
	struct wait_queue_entry wait;

	init_waitqueue_head(&head);
	init_waitqueue_func_entry(&wait, woken_wake_function);
	wait.private_ = current;
	add_wait_queue(&head, &wait);
	// The waker runs before the sleeper reaches wait_woken.
	__wake_up(&head, TASK_NORMAL, 1, nullptr);
	EXPECT_TRUE(wait.flags & WQ_FLAG_WOKEN);
	// It returns at once with the whole timeout and the flag cleared.
	EXPECT_EQ(wait_woken(&wait, TASK_INTERRUPTIBLE, 1000), 1000);
	EXPECT_FALSE(wait.flags & WQ_FLAG_WOKEN);
	EXPECT_EQ(READ_ONCE(current->__state), (unsigned int)TASK_RUNNING);
	remove_wait_queue(&head, &wait);
}

TEST(SchedWait, prepare_to_wait_event_gives_up_on_a_signal_for_interruptible_sleeps)
{
	struct wait_queue_head head;
	struct wait_queue_entry wait;

	init_waitqueue_head(&head);
	init_wait_entry(&wait, 0);
	hosted_send_signal(current, false);
	EXPECT_EQ(prepare_to_wait_event(&head, &wait, TASK_INTERRUPTIBLE), -ERESTARTSYS);
	EXPECT_TRUE(list_empty(&wait.entry)) << "the entry is not left queued";
	EXPECT_EQ(READ_ONCE(current->__state), (unsigned int)TASK_RUNNING) << "the state is not changed";
	// An uninterruptible sleep does not look at signals.
	EXPECT_EQ(prepare_to_wait_event(&head, &wait, TASK_UNINTERRUPTIBLE), 0);
	EXPECT_FALSE(list_empty(&wait.entry));
	EXPECT_EQ(READ_ONCE(current->__state), (unsigned int)TASK_UNINTERRUPTIBLE);
	finish_wait(&head, &wait);
	hosted_clear_signals(current);
	EXPECT_TRUE(list_empty(&wait.entry));
	EXPECT_EQ(READ_ONCE(current->__state), (unsigned int)TASK_RUNNING);
	// An exclusive entry goes to the tail, behind an ordinary one.
	Fixture f("a");
	init_wait_entry(&wait, WQ_FLAG_EXCLUSIVE);
	EXPECT_EQ(prepare_to_wait_event(&f.head, &wait, TASK_UNINTERRUPTIBLE), 0);
	EXPECT_EQ(f.head.head.prev, &wait.entry);
	finish_wait(&f.head, &wait);
}
