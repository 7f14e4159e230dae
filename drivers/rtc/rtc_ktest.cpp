// In-kernel tests of the RTC class with the CMOS clock: rtc0 registered
// for the platform device, its time read through the class and shown in
// sysfs and /proc/driver/rtc, and impossible dates refused.

#include <kavro/ktest.h>
#include <kavro/rtc_class.h>
#include <kavro/fs.h>
#include <kavro/namei.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/timekeeping.h>
#include <kavro/mc146818rtc.h>

extern "C" {
int rtc_init(void);
int add_rtc_cmos(void);
int cmos_init(void);
int proc_stat_files_init(void);
}

namespace {

struct device *rtc0()
{
	// The start-up routines are initcalls, which this image may not run
	// yet: run them here then.
	if (!class_is_registered(&rtc_class)) {
		rtc_init();
		add_rtc_cmos();
		cmos_init();
	}
	return class_find_device(&rtc_class, nullptr, "rtc0", device_match_name);
}

} // namespace

KTEST(rtc, cmos_clock_is_rtc0_and_reads_the_wall_clock_time)
{
	struct device *dev = rtc0();
	KASSERT_TRUE(dev, "no rtc0");
	struct rtc_time tm;
	KASSERT_EQ(rtc_read_time(to_rtc_device(dev), &tm), 0);
	s64 diff = rtc_tm_to_time64(&tm) - ktime_get_real_seconds();
	KEXPECT_TRUE(diff > -60 && diff < 60, "rtc0 is %lld s off the wall clock", (long long)diff);

	init_mkdir("/ktest-rtc-sys", 0755);
	KASSERT_EQ(init_mount("sysfs", "/ktest-rtc-sys", "sysfs", 0, nullptr), 0);
	char buf[128];
	KASSERT_EQ(ktest_read_file("/ktest-rtc-sys/class/rtc/rtc0/date", buf, sizeof(buf)), 11);
	KEXPECT_TRUE(buf[4] == '-' && buf[7] == '-', "date %s", buf);
	KEXPECT_EQ(ktest_read_file("/ktest-rtc-sys/class/rtc/rtc0/time", buf, sizeof(buf)), 9);
	KASSERT_GT(ktest_read_file("/ktest-rtc-sys/class/rtc/rtc0/name", buf, sizeof(buf)), 0);
	KEXPECT_TRUE(!strcmp(buf, "platform rtc_cmos\n"), "name %s", buf);
	KEXPECT_EQ(ktest_read_file("/ktest-rtc-sys/class/rtc/rtc0/hctosys", buf, sizeof(buf)), 2);

	init_mkdir("/ktest-rtc-proc", 0755);
	KASSERT_EQ(init_mount("proc", "/ktest-rtc-proc", "proc", 0, nullptr), 0);
	KASSERT_GT(ktest_read_file("/ktest-rtc-proc/driver/rtc", buf, sizeof(buf)), 0);
	KEXPECT_TRUE(!strncmp(buf, "rtc_time\t: ", 11) && strstr(buf, "rtc_date\t: "), "proc: %s", buf);

	struct rtc_time bad = tm;
	bad.tm_mon = 13;
	KEXPECT_EQ(rtc_set_time(to_rtc_device(dev), &bad), -EINVAL, "an impossible date was set");
	put_device(dev);
}
