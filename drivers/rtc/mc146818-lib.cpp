// Reading and writing the MC146818 CMOS clock's date registers: the update
// window, BCD or binary mode, 12- or 24-hour mode and the century.

#include <kavro/mc146818rtc.h>
#include <kavro/bcd.h>
#include <kavro/time.h>
#include <kavro/delay.h>
#include <kavro/errno.h>
#include <kavro/kernel.h>

extern "C" {

DEFINE_SPINLOCK(rtc_lock);

static unsigned char cmos_read_default(unsigned char addr) { return rtc_cmos_read(addr); }
static void cmos_write_default(unsigned char val, unsigned char addr) { rtc_cmos_write(val, addr); }

unsigned char (*mc146818_read)(unsigned char addr) = cmos_read_default;
void (*mc146818_write)(unsigned char val, unsigned char addr) = cmos_write_default;

static const unsigned char rtc_days_in_month[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

static inline bool is_leap_year(unsigned int year)
{
	return (!(year % 4) && (year % 100)) || !(year % 400);
}

static int rtc_month_days(unsigned int month, unsigned int year)
{
	return rtc_days_in_month[month] + (is_leap_year(year) && month == 1);
}

int rtc_valid_tm(struct rtc_time *tm)
{
	if (tm->tm_year < 70 || tm->tm_year > (9999 - 1900) || ((unsigned)tm->tm_mon) >= 12 ||
	    tm->tm_mday < 1 || tm->tm_mday > rtc_month_days((unsigned)tm->tm_mon, (unsigned)tm->tm_year + 1900) ||
	    ((unsigned)tm->tm_hour) >= 24 || ((unsigned)tm->tm_min) >= 60 ||
	    ((unsigned)tm->tm_sec) >= 60)
		return -EINVAL;
	return 0;
}

s64 rtc_tm_to_time64(struct rtc_time *tm)
{
	return mktime64((unsigned)tm->tm_year + 1900, (unsigned)tm->tm_mon + 1, (unsigned)tm->tm_mday,
			(unsigned)tm->tm_hour, (unsigned)tm->tm_min, (unsigned)tm->tm_sec);
}

void rtc_time64_to_tm(s64 time, struct rtc_time *tm)
{
	struct tm t;

	time64_to_tm(time, 0, &t);
	tm->tm_sec = t.tm_sec;
	tm->tm_min = t.tm_min;
	tm->tm_hour = t.tm_hour;
	tm->tm_mday = t.tm_mday;
	tm->tm_mon = t.tm_mon;
	tm->tm_year = (int)t.tm_year;
	tm->tm_wday = t.tm_wday;
	tm->tm_yday = t.tm_yday;
	tm->tm_isdst = 0;
}

// One consistent snapshot: no update in progress before, and none having
// started by the time the registers were read.
static bool mc146818_try_read(struct rtc_time *time, unsigned char *ctrl)
{
	unsigned long flags;
	unsigned char seconds;

	spin_lock_irqsave(&rtc_lock, flags);
	if (mc146818_read(RTC_REG_A) & RTC_UIP) {
		spin_unlock_irqrestore(&rtc_lock, flags);
		return false;
	}
	seconds = mc146818_read(RTC_SECONDS);
	time->tm_sec = seconds;
	time->tm_min = mc146818_read(RTC_MINUTES);
	time->tm_hour = mc146818_read(RTC_HOURS);
	time->tm_mday = mc146818_read(RTC_DAY_OF_MONTH);
	time->tm_mon = mc146818_read(RTC_MONTH);
	time->tm_year = mc146818_read(RTC_YEAR);
	*ctrl = mc146818_read(RTC_REG_B);

	// An update that started meanwhile, or a second that ticked, spoils it.
	if ((mc146818_read(RTC_REG_A) & RTC_UIP) || seconds != mc146818_read(RTC_SECONDS)) {
		spin_unlock_irqrestore(&rtc_lock, flags);
		return false;
	}
	spin_unlock_irqrestore(&rtc_lock, flags);
	return true;
}

int mc146818_get_time(struct rtc_time *time, int timeout_ms)
{
	unsigned char ctrl;
	bool pm;
	int i;

	// An update lasts at most about 2 ms; poll every 100 µs.
	for (i = 0; i < timeout_ms * 10; i++) {
		if (mc146818_try_read(time, &ctrl))
			break;
		udelay(100);
	}
	if (i >= timeout_ms * 10)
		return -EIO;

	pm = false;
	if (!(ctrl & RTC_24H)) {
		pm = time->tm_hour & 0x80;
		time->tm_hour &= 0x7f;
	}

	if (!(ctrl & RTC_DM_BINARY)) {
		time->tm_sec = (int)bcd2bin(time->tm_sec);
		time->tm_min = (int)bcd2bin(time->tm_min);
		time->tm_hour = (int)bcd2bin(time->tm_hour);
		time->tm_mday = (int)bcd2bin(time->tm_mday);
		time->tm_mon = (int)bcd2bin(time->tm_mon);
		time->tm_year = (int)bcd2bin(time->tm_year);
	}

	if (!(ctrl & RTC_24H)) {
		// 12-hour mode: 12 AM is midnight, 12 PM is noon.
		if (time->tm_hour == 12)
			time->tm_hour = 0;
		if (pm)
			time->tm_hour += 12;
	}

	// Two-digit years: 70..99 are 1970..1999, the rest 2000..2069.
	if (time->tm_year <= 69)
		time->tm_year += 100;
	time->tm_mon--;
	return 0;
}

int mc146818_set_time(struct rtc_time *time)
{
	unsigned char mon, day, hrs, min, sec, save_control, save_freq_select;
	unsigned int yrs;
	unsigned long flags;

	yrs = (unsigned)time->tm_year;
	mon = (unsigned char)(time->tm_mon + 1);
	day = (unsigned char)time->tm_mday;
	hrs = (unsigned char)time->tm_hour;
	min = (unsigned char)time->tm_min;
	sec = (unsigned char)time->tm_sec;

	if (yrs > 255)
		return -EINVAL;
	if (yrs >= 100)
		yrs -= 100;

	spin_lock_irqsave(&rtc_lock, flags);
	save_control = mc146818_read(RTC_REG_B);
	if (!(save_control & RTC_DM_BINARY)) {
		sec = bin2bcd(sec);
		min = bin2bcd(min);
		hrs = bin2bcd(hrs);
		day = bin2bcd(day);
		mon = bin2bcd(mon);
		yrs = bin2bcd(yrs);
	}
	mc146818_write(save_control | RTC_SET, RTC_REG_B);
	save_freq_select = mc146818_read(RTC_REG_A);
	mc146818_write(save_freq_select, RTC_REG_A);
	mc146818_write((unsigned char)yrs, RTC_YEAR);
	mc146818_write(mon, RTC_MONTH);
	mc146818_write(day, RTC_DAY_OF_MONTH);
	mc146818_write(hrs, RTC_HOURS);
	mc146818_write(min, RTC_MINUTES);
	mc146818_write(sec, RTC_SECONDS);
	mc146818_write(save_control, RTC_REG_B);
	mc146818_write(save_freq_select, RTC_REG_A);
	spin_unlock_irqrestore(&rtc_lock, flags);
	return 0;
}

} // extern "C"
