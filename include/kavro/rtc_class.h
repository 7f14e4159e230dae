/* Real-time clock devices and the RTC class their drivers register with. */
#pragma once

#include <kavro/rtc.h>
#include <kavro/device.h>
#include <kavro/mutex.h>
#include <kavro/time64.h>
#include <kavro/types.h>

struct rtc_wkalrm {
	unsigned char enabled;
	unsigned char pending;
	struct rtc_time time;
};

struct seq_file;

struct rtc_class_ops {
	int (*ioctl)(struct device *, unsigned int, unsigned long);
	int (*read_time)(struct device *, struct rtc_time *);
	int (*set_time)(struct device *, struct rtc_time *);
	int (*read_alarm)(struct device *, struct rtc_wkalrm *);
	int (*set_alarm)(struct device *, struct rtc_wkalrm *);
	int (*proc)(struct device *, struct seq_file *);
	int (*alarm_irq_enable)(struct device *, unsigned int enabled);
	int (*read_offset)(struct device *, long *offset);
	int (*set_offset)(struct device *, long offset);
	int (*param_get)(struct device *, void *param);
	int (*param_set)(struct device *, void *param);
};

struct rtc_device {
	struct device dev;
	struct module *owner;
	int id;
	const struct rtc_class_ops *ops;
	struct mutex ops_lock;
	unsigned long irq_freq;
	unsigned long max_user_freq;
	time64_t range_min;
	timeu64_t range_max;
	time64_t start_secs;
	time64_t offset_secs;
	bool set_start_time;
	bool registered;
};

static inline struct rtc_device *to_rtc_device(struct device *d)
{
	return container_of(d, struct rtc_device, dev);
}

extern "C" {
extern const struct class_ rtc_class;
struct rtc_device *devm_rtc_allocate_device(struct device *dev);
int __devm_rtc_register_device(struct module *owner, struct rtc_device *rtc);
int rtc_read_time(struct rtc_device *rtc, struct rtc_time *tm);
int rtc_set_time(struct rtc_device *rtc, struct rtc_time *tm);
}

static inline int devm_rtc_register_device(struct rtc_device *rtc)
{
	return __devm_rtc_register_device(nullptr, rtc);
}
