// The user/system split reported to user space: the exact run time
// divided in the ratio of the sampled times, all of it user time when no
// system time was sampled and all system time when no user time was; the
// reported parts never go down, always add up to the run time, and a run
// time not beyond what was reported changes nothing.
#include <gtest/gtest.h>

#include "kavro_host.h"
#include <kavro/sched/cputime.h>

namespace {

struct Case {
	const char *what;
	u64 rtime, stime, utime, prev_utime, prev_stime;
	bool changes;
	u64 want_ut, want_st;
};

const Case cases[] = {
	{"split in the sampled ratio", 1000, 1, 3, 0, 0, true, 750, 250},
	{"no system time sampled: all user", 1000, 0, 8, 0, 0, true, 1000, 0},
	{"no user time sampled: all system", 1000, 8, 0, 0, 0, true, 0, 1000},
	{"nothing sampled yet: all user", 1000, 0, 0, 0, 0, true, 1000, 0},
	{"system share held at its previous value", 1000, 1, 9, 100, 300, true, 700, 300},
	{"user share held at its previous value", 1000, 9, 1, 600, 100, true, 600, 400},
	{"run time not beyond the last report", 1000, 1, 1, 600, 400, false, 0, 0},
	{"run time below the last report", 900, 1, 1, 600, 400, false, 0, 0},
	{"sampled more than ran: limited to the run time", 1000, 5000, 1, 0, 0, true, 1, 999},
	{"large values keep the ratio (128-bit product)", 4000000000000000000ull, 3000000000000000000ull,
	 1000000000000000000ull, 0, 0, true, 1000000000000000000ull, 3000000000000000000ull},
};

TEST(SchedCputime, ScalingOverSampledAndReportedTimes)
{
	for (const Case &c : cases) {
		u64 ut = 0, st = 0;
		bool changed = cputime_scale(c.rtime, c.stime, c.utime, c.prev_utime, c.prev_stime, &ut, &st);

		EXPECT_EQ(changed, c.changes) << c.what;
		if (!changed)
			continue;
		EXPECT_EQ(ut, c.want_ut) << c.what;
		EXPECT_EQ(st, c.want_st) << c.what;
		EXPECT_EQ(ut + st, c.rtime) << c.what;
	}
}

// A run of reports with run time and samples growing unevenly: each report
// adds up to its run time and neither part ever goes down.
TEST(SchedCputime, SuccessiveReportsNeverGoBack)
{
	struct {
		u64 rtime, stime, utime;
	} steps[] = {{100, 0, 4}, {200, 4, 4}, {250, 40, 4}, {260, 40, 400}, {900, 40, 800}, {900, 80, 800},
		     {1500, 4000, 800}, {1600, 4000, 4000}};
	u64 pu = 0, ps = 0;

	for (const auto &s : steps) {
		u64 ut = pu, st = ps;

		if (cputime_scale(s.rtime, s.stime, s.utime, pu, ps, &ut, &st))
			EXPECT_EQ(ut + st, s.rtime) << "run time " << s.rtime;
		EXPECT_GE(ut, pu) << "user time went back at run time " << s.rtime;
		EXPECT_GE(st, ps) << "system time went back at run time " << s.rtime;
		pu = ut;
		ps = st;
	}
}

} // namespace
