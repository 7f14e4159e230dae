/* The MC146818-compatible CMOS real-time clock. */
#pragma once

#include <kavro/rtc.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>

#define RTC_SECONDS 0
#define RTC_MINUTES 2
#define RTC_HOURS 4
#define RTC_DAY_OF_WEEK 6
#define RTC_DAY_OF_MONTH 7
#define RTC_MONTH 8
#define RTC_YEAR 9
#define RTC_REG_A 10
#define RTC_REG_B 11
#define RTC_REG_C 12
#define RTC_REG_D 13
#define RTC_UIP 0x80	/* register A: update in progress */
#define RTC_SET 0x80	/* register B: updates stopped */
#define RTC_DM_BINARY 0x04
#define RTC_24H 0x02

extern "C" {
extern spinlock_t rtc_lock;
unsigned char rtc_cmos_read(unsigned char addr);
void rtc_cmos_write(unsigned char val, unsigned char addr);
int mc146818_get_time(struct rtc_time *time, int timeout_ms);
int mc146818_set_time(struct rtc_time *time);
/* Register access for the broken-down-time code; replaced by tests. */
extern unsigned char (*mc146818_read)(unsigned char addr);
extern void (*mc146818_write)(unsigned char val, unsigned char addr);
int rtc_valid_tm(struct rtc_time *tm);
s64 rtc_tm_to_time64(struct rtc_time *tm);
void rtc_time64_to_tm(s64 time, struct rtc_time *tm);
}
