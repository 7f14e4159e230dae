/* Clock discipline requests (adjtimex): the user layout and its bits. */
#pragma once

#include <kavro/types.h>
#include <kavro/time64.h>

struct __kernel_timex_timeval {
	s64 tv_sec;
	s64 tv_usec;
};

struct __kernel_timex {
	u32 modes;
	s32 :32;
	s64 offset;
	s64 freq;
	s64 maxerror;
	s64 esterror;
	s32 status;
	s32 :32;
	s64 constant;
	s64 precision;
	s64 tolerance;
	struct __kernel_timex_timeval time;
	s64 tick;
	s64 ppsfreq;
	s64 jitter;
	s32 shift;
	s32 :32;
	s64 stabil;
	s64 jitcnt;
	s64 calcnt;
	s64 errcnt;
	s64 stbcnt;
	s32 tai;
	s32 :32; s32 :32; s32 :32; s32 :32;
	s32 :32; s32 :32; s32 :32; s32 :32;
	s32 :32; s32 :32; s32 :32;
};

static_assert(sizeof(struct __kernel_timex) == 208);
static_assert(__builtin_offsetof(struct __kernel_timex, status) == 40);
static_assert(__builtin_offsetof(struct __kernel_timex, time) == 72);
static_assert(__builtin_offsetof(struct __kernel_timex, shift) == 112);
static_assert(__builtin_offsetof(struct __kernel_timex, tai) == 160);

#define TX_MODE_OFFSET 0x0001
#define TX_MODE_FREQUENCY 0x0002
#define TX_MODE_MAXERROR 0x0004
#define TX_MODE_ESTERROR 0x0008
#define TX_MODE_STATUS 0x0010
#define TX_MODE_TIMECONST 0x0020
#define TX_MODE_TAI 0x0080
#define TX_MODE_SETOFFSET 0x0100
#define TX_MODE_MICRO 0x1000
#define TX_MODE_NANO 0x2000
#define TX_MODE_TICK 0x4000
#define TX_MODE_OLD_ADJTIME 0x8000
#define TX_MODE_OLD_ADJTIME_READONLY 0x2000

#define TX_ST_PLL 0x0001
#define TX_ST_PPSFREQ 0x0002
#define TX_ST_PPSTIME 0x0004
#define TX_ST_FLL 0x0008
#define TX_ST_INS 0x0010
#define TX_ST_DEL 0x0020
#define TX_ST_UNSYNC 0x0040
#define TX_ST_FREQHOLD 0x0080
#define TX_ST_CLOCKERR 0x1000
#define TX_ST_NANO 0x2000
#define TX_ST_MODE 0x4000
#define TX_ST_RONLY 0xff00

#define NTP_LEAP_NONE 0
#define NTP_LEAP_INSERT 1
#define NTP_LEAP_DELETE 2
#define NTP_LEAP_IN_PROGRESS 3
#define NTP_LEAP_WAIT 4
#define NTP_CLOCK_ERROR 5

/* The set-system-time capability. */
#define CAP_SYS_TIME 25

extern "C" {
int do_adjtimex(struct __kernel_timex *txc);
int __do_adjtimex(struct __kernel_timex *txc, const struct timespec64 *ts, s32 *time_tai);
bool capable(int cap);
}
