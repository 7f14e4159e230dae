/* Calendar time: broken-down dates and the time-of-day state. */
#pragma once

#include <kavro/time64.h>

struct tm {
	int tm_sec;
	int tm_min;
	int tm_hour;
	int tm_mday;
	int tm_mon;
	long tm_year;
	int tm_wday;
	int tm_yday;
};

extern "C" {
extern struct timezone sys_tz;
void time64_to_tm(time64_t totalsecs, int offset, struct tm *result);
}
