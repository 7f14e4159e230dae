// The CMOS clock as the platform's wall clock: raw register access, the
// time read at boot and the time written back while synchronised.

#include <kavro/mc146818rtc.h>
#include <kavro/time64.h>
#include <kavro/timekeeping.h>
#include <kavro/printk.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/platform_device.h>
#include <asm/io.h>
#include <asm/x86_init.h>

extern "C" {

unsigned char rtc_cmos_read(unsigned char addr)
{
	outb(addr, 0x70);
	return inb(0x71);
}

void rtc_cmos_write(unsigned char val, unsigned char addr)
{
	outb(addr, 0x70);
	outb(val, 0x71);
}

void mach_get_cmos_time(struct timespec64 *now)
{
	struct rtc_time tm;

	if (mc146818_get_time(&tm, 1000)) {
		pr_err("Unable to read current time from RTC\n");
		now->tv_sec = now->tv_nsec = 0;
		return;
	}
	now->tv_sec = rtc_tm_to_time64(&tm);
	now->tv_nsec = 0;
}

int mach_set_cmos_time(const struct timespec64 *now)
{
	unsigned long long nowtime = (unsigned long long)now->tv_sec;
	struct rtc_time tm;
	int retval;

	rtc_time64_to_tm((s64)nowtime, &tm);
	if (rtc_valid_tm(&tm)) {
		pr_err("%s: Invalid RTC value: write of %llx to RTC failed\n", "mach_set_cmos_time",
		       nowtime);
		return -EINVAL;
	}
	retval = mc146818_set_time(&tm);
	if (retval)
		pr_err("%s: RTC write failed with error %d\n", "mach_set_cmos_time", retval);
	return retval;
}

void read_persistent_clock64(struct timespec64 *ts)
{
	x86_platform.get_wallclock(ts);
}

int update_persistent_clock64(struct timespec64 now)
{
	return x86_platform.set_wallclock(&now);
}

} // extern "C"

// The CMOS clock as a platform device for its driver: the two index and
// data ports and interrupt 8.
static struct resource rtc_resources[] = {
	{.start = 0x70, .end = 0x71, .name = nullptr, .flags = IORESOURCE_IO},
	{.start = 8, .end = 8, .name = nullptr, .flags = IORESOURCE_IRQ},
};

static struct platform_device rtc_device = {
	.name = "rtc_cmos",
	.id = -1,
	.num_resources = 2,
	.resource = rtc_resources,
};

extern "C" int __init add_rtc_cmos(void)
{
	int ret = platform_device_register(&rtc_device);
	if (ret)
		return ret;
	dev_info(&rtc_device.dev, "registered platform RTC device (no PNP device found)\n");
	return 0;
}
device_initcall(add_rtc_cmos);
