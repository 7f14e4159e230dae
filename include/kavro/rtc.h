/* Broken-down calendar time as real-time clocks hold it. */
#pragma once

/* Layout shared with user space: nine ints, year from 1900, month from 0. */
struct rtc_time {
	int tm_sec;
	int tm_min;
	int tm_hour;
	int tm_mday;
	int tm_mon;
	int tm_year;
	int tm_wday;
	int tm_yday;
	int tm_isdst;
};
static_assert(sizeof(struct rtc_time) == 36);
