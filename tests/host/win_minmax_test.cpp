// Windowed min/max filter (window expiry, sub-window refresh, wrapping
// time) and the small helpers: the oops bracket, the lock-debugging
// switch and pointer-array concatenation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavro_host.h"

#include <kavro/bust_spinlocks.h>
#include <kavro/debug_locks.h>
#include <kavro/memcat_p.h>
#include <kavro/slab.h>
#include <kavro/win_minmax.h>

namespace {

struct Feed {
	u32 t, meas, expect;
};

void run_feed(const char *name, u32 (*filter)(struct minmax *, u32, u32, u32), u32 win,
	      std::vector<Feed> feed)
{
	// Callers start a filter with a reset to the first measurement.
	struct minmax m;
	EXPECT_EQ(minmax_reset(&m, feed[0].t, feed[0].meas), feed[0].expect) << name;
	for (size_t i = 1; i < feed.size(); i++)
		EXPECT_EQ(filter(&m, win, feed[i].t, feed[i].meas), feed[i].expect)
			<< name << ": sample " << i << " (t " << feed[i].t << ", " << feed[i].meas << ")";
}

TEST(WinMinmax, running_max_window_cases)
{
	run_feed("old maximum leaves the window", minmax_running_max, 100,
		 {{0, 10, 10}, {50, 5, 10}, {120, 7, 7}});
	run_feed("a new maximum replaces everything at once", minmax_running_max, 100,
		 {{0, 10, 10}, {10, 20, 20}, {20, 15, 20}, {109, 1, 20}, {111, 2, 2}});
	run_feed("a long gap expires all three samples", minmax_running_max, 100,
		 {{0, 10, 10}, {30, 8, 10}, {60, 6, 10}, {500, 1, 1}});
	run_feed("second and third choices come from later sub-windows", minmax_running_max, 100,
		 {{0, 100, 100}, {30, 50, 100}, {60, 40, 100}, {101, 20, 50}, {131, 10, 40}, {162, 5, 20}});
	run_feed("time stamps wrap", minmax_running_max, 100,
		 {{0xffffffc0u, 10, 10}, {0xfffffff0u, 5, 10}, {0x30, 7, 7}});
	run_feed("equal values refresh the sample time", minmax_running_max, 100,
		 {{0, 10, 10}, {90, 10, 10}, {150, 3, 10}, {191, 2, 3}});
}

TEST(WinMinmax, running_min_mirrors_max)
{
	run_feed("old minimum leaves the window", minmax_running_min, 100,
		 {{0, 10, 10}, {50, 50, 10}, {120, 30, 30}});
	run_feed("a new minimum replaces everything, then expires", minmax_running_min, 100,
		 {{0, 10, 10}, {20, 3, 3}, {40, 5, 3}, {121, 9, 9}});

	struct minmax m;
	EXPECT_EQ(minmax_reset(&m, 7, 42), 42u);
	EXPECT_EQ(minmax_get(&m), 42u);
	for (auto &s : m.s)
		EXPECT_TRUE(s.t == 7 && s.v == 42);
}

TEST(SmallHelpers, bust_spinlocks_nests)
{
	int start = oops_in_progress;
	bust_spinlocks(1);
	bust_spinlocks(1);
	EXPECT_EQ(oops_in_progress, start + 2);
	bust_spinlocks(0);
	EXPECT_EQ(oops_in_progress, start + 1) << "still inside the outer report";
	bust_spinlocks(0);
	EXPECT_EQ(oops_in_progress, start);
}

TEST(SmallHelpers, debug_locks_off_reports_only_the_first_time)
{
	ASSERT_EQ(debug_locks, 1);
	EXPECT_EQ(debug_locks_off(), 1);
	EXPECT_EQ(debug_locks, 0);
	EXPECT_EQ(debug_locks_off(), 0);
	EXPECT_EQ(debug_locks_off(), 0);

	debug_locks = 1;
	debug_locks_silent = 1;
	EXPECT_EQ(debug_locks_off(), 0) << "silent: switched off without reporting";
	EXPECT_EQ(debug_locks, 0);
	debug_locks_silent = 0;
}

TEST(SmallHelpers, memcat_p_concatenates_pointer_arrays)
{
	int x, y, z;
	void *a[] = {&x, &y, nullptr};
	void *b[] = {&z, nullptr};
	void *none[] = {nullptr};

	void **r = __memcat_p(a, b);
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(std::vector<void *>(r, r + 4), (std::vector<void *>{&x, &y, &z, nullptr}));
	kfree(r);

	r = __memcat_p(none, none);
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(r[0], nullptr) << "two empty arrays give only the terminator";
	kfree(r);

	int *pa[] = {&x, nullptr};
	int **typed = memcat_p(pa, pa);
	ASSERT_NE(typed, nullptr);
	EXPECT_TRUE(typed[0] == &x && typed[1] == &x && typed[2] == nullptr);
	kfree(typed);

	hosted_fail_allocations_after(0);
	EXPECT_EQ(__memcat_p(a, b), nullptr);
	hosted_fail_allocations_after(-1);
}

} // namespace
