/* Real-time clock devices and the RTC class their drivers register with. */
#pragma once

#include <kavro/rtc.h>
#include <kavro/cdev.h>
#include <kavro/device.h>
#include <kavro/spinlock.h>
#include <kavro/wait.h>
#include <kavro/mutex.h>
#include <kavro/time64.h>
#include <kavro/types.h>

struct rtc_wkalrm {
	unsigned char enabled;
	unsigned char pending;
	struct rtc_time time;
};

struct seq_file;
struct fasync_struct;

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
	/* Bit 0: the character device is open; bit 1: it could not be added. */
	unsigned long flags;
	/* Interrupts reported to the character device, under irq_lock. */
	unsigned long irq_data;
	spinlock_t irq_lock;
	wait_queue_head_t irq_queue;
	struct fasync_struct *async_queue;
	/* RTC_FEATURE_* bits. */
	unsigned long features;
	int pie_enabled;
	struct cdev char_dev;
};

#define RTC_DEV_BUSY 0
#define RTC_NO_CDEV 1

#define RTC_FEATURE_ALARM 0
#define RTC_FEATURE_ALARM_RES_MINUTE 1
#define RTC_FEATURE_UPDATE_INTERRUPT 4
#define RTC_FEATURE_CORRECTION 5

/* The interrupt word read from the character device. */
#define RTC_IRQF 0x80
#define RTC_PF 0x40
#define RTC_AF 0x20
#define RTC_UF 0x10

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
int rtc_read_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm);
int rtc_set_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm);
int rtc_read_offset(struct rtc_device *rtc, long *offset);
int rtc_set_offset(struct rtc_device *rtc, long offset);
int rtc_alarm_irq_enable(struct rtc_device *rtc, unsigned int enabled);
int rtc_update_irq_enable(struct rtc_device *rtc, unsigned int enabled);
int rtc_irq_set_state(struct rtc_device *rtc, int enabled);
int rtc_irq_set_freq(struct rtc_device *rtc, int freq);

/* The character devices (dev.cpp). */
void rtc_dev_init(void);
void rtc_dev_prepare(struct rtc_device *rtc);
}

static inline int devm_rtc_register_device(struct rtc_device *rtc)
{
	return __devm_rtc_register_device(nullptr, rtc);
}
