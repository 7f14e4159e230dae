/* The timekeeper's state: shared by timekeeping, the vDSO update and tests. */
#pragma once

#include <kavro/clocksource.h>
#include <kavro/ktime.h>
#include <kavro/time64.h>

struct tk_read_base {
	struct clocksource *clock;
	u64 mask;
	u64 cycle_last;
	u32 mult;
	u32 shift;
	u64 xtime_nsec;
	ktime_t base;
	u64 base_real;
};

struct timekeeper {
	struct tk_read_base tkr_mono;
	struct tk_read_base tkr_raw;
	u64 xtime_sec;
	unsigned long ktime_sec;
	struct timespec64 wall_to_monotonic;
	ktime_t offs_real;
	ktime_t offs_boot;
	ktime_t offs_tai;
	s32 tai_offset;
	unsigned int clock_was_set_seq;
	u8 cs_was_changed_seq;
	ktime_t next_leap_ktime;
	u64 raw_sec;
	struct timespec64 monotonic_to_boot;
	u64 cycle_interval;
	u64 xtime_interval;
	s64 xtime_remainder;
	u64 raw_interval;
	u64 ntp_tick;
	s64 ntp_error;
	u32 ntp_error_shift;
	u32 ntp_err_mult;
	u32 skip_second_overflow;
};

enum timekeeping_adv_mode {
	TK_ADV_TICK = 0,
	TK_ADV_FREQ = 1,
};

#define TK_UPD_NTP_RESET 0x1
#define TK_UPD_SYNC_SHADOW 0x2
#define TK_UPD_CLOCK_SET 0x4

extern "C" {
void update_vsyscall(struct timekeeper *tk);
void update_vsyscall_tz(void);
bool timekeeping_advance(enum timekeeping_adv_mode mode);
/* The published timekeeper, for tests and the vDSO update. */
const struct timekeeper *timekeeper_published(void);
/* NTP state the timekeeper consults. */
void ntp_init(void);
void ntp_clear(void);
u64 ntp_tick_length(void);
ktime_t ntp_get_next_leap(void);
int second_overflow(time64_t secs);
}
