// The RTC class: real-time clocks registered by their drivers as rtc0,
// rtc1 and so on, with their time read and set through the driver under
// the clock's lock, the sysfs files of each clock, and /proc/driver/rtc
// for the first one.

#include <kavro/rtc_class.h>
#include <kavro/bitops.h>
#include <kavro/bug.h>
#include <kavro/cdev.h>
#include <kavro/lock_guard.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/idr.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/mc146818rtc.h>
#include <kavro/printk.h>
#include <kavro/proc_fs.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/sysfs.h>
#include <kavro/string.h>

static DEFINE_IDA(rtc_ida);

static void rtc_device_release(struct device *dev)
{
	struct rtc_device *rtc = to_rtc_device(dev);
	ida_free(&rtc_ida, rtc->id);
	kfree(rtc);
}

extern "C" int rtc_read_time(struct rtc_device *rtc, struct rtc_time *tm)
{
	MutexGuard g(&rtc->ops_lock);
	if (!rtc->ops)
		return -ENODEV;
	if (!rtc->ops->read_time)
		return -EINVAL;
	memset(tm, 0, sizeof(struct rtc_time));
	int err = rtc->ops->read_time(rtc->dev.parent, tm);
	if (err < 0)
		return err;
	// A clock that reads an impossible date says nothing useful.
	return rtc_valid_tm(tm);
}

extern "C" int rtc_set_time(struct rtc_device *rtc, struct rtc_time *tm)
{
	int err = rtc_valid_tm(tm);
	if (err != 0)
		return err;
	s64 secs = rtc_tm_to_time64(tm);
	if (rtc->range_max && (secs < rtc->range_min || (timeu64_t)secs > rtc->range_max))
		return -ERANGE;
	MutexGuard g(&rtc->ops_lock);
	if (!rtc->ops)
		return -ENODEV;
	if (!rtc->ops->set_time)
		return -EINVAL;
	return rtc->ops->set_time(rtc->dev.parent, tm);
}

// ---- sysfs ----

extern "C" int rtc_read_offset(struct rtc_device *rtc, long *offset)
{
	if (!rtc->ops)
		return -ENODEV;
	if (!rtc->ops->read_offset)
		return -EINVAL;
	MutexGuard g(&rtc->ops_lock);
	return rtc->ops->read_offset(rtc->dev.parent, offset);
}

extern "C" int rtc_set_offset(struct rtc_device *rtc, long offset)
{
	if (!rtc->ops)
		return -ENODEV;
	if (!rtc->ops->set_offset)
		return -EINVAL;
	MutexGuard g(&rtc->ops_lock);
	return rtc->ops->set_offset(rtc->dev.parent, offset);
}

static ssize_t name_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%s %s\n", dev_bus_name(dev->parent), dev_name(dev->parent));
}
static DEVICE_ATTR_RO(name);

static ssize_t date_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct rtc_time tm;
	ssize_t retval = rtc_read_time(to_rtc_device(dev), &tm);
	if (retval)
		return retval;
	return sysfs_emit(buf, "%04d-%02d-%02d\n", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}
static DEVICE_ATTR_RO(date);

static ssize_t time_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct rtc_time tm;
	ssize_t retval = rtc_read_time(to_rtc_device(dev), &tm);
	if (retval)
		return retval;
	return sysfs_emit(buf, "%02d:%02d:%02d\n", tm.tm_hour, tm.tm_min, tm.tm_sec);
}
static DEVICE_ATTR_RO(time);

static ssize_t since_epoch_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct rtc_time tm;
	ssize_t retval = rtc_read_time(to_rtc_device(dev), &tm);
	if (retval)
		return retval;
	return sysfs_emit(buf, "%lld\n", (long long)rtc_tm_to_time64(&tm));
}
static DEVICE_ATTR_RO(since_epoch);

static ssize_t max_user_freq_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%lu\n", to_rtc_device(dev)->max_user_freq);
}
static DEVICE_ATTR_RO(max_user_freq);

static ssize_t hctosys_show(struct device *dev, struct device_attribute *, char *buf)
{
	// The boot took the wall clock from the CMOS clock, which is rtc0.
	return sysfs_emit(buf, "%d\n", to_rtc_device(dev)->id == 0 ? 1 : 0);
}
static DEVICE_ATTR_RO(hctosys);

static struct attribute *rtc_attrs[] = {
	&dev_attr_name.attr,        &dev_attr_date.attr,          &dev_attr_time.attr,
	&dev_attr_since_epoch.attr, &dev_attr_max_user_freq.attr, &dev_attr_hctosys.attr,
	nullptr,
};

static const struct attribute_group rtc_attr_group = {
	.attrs = rtc_attrs,
};

static const struct attribute_group *rtc_attr_groups[] = {&rtc_attr_group, nullptr};

extern "C" const struct class_ rtc_class = {
	.name = "rtc",
};

// ---- /proc/driver/rtc ----

static int rtc_proc_show(struct seq_file *seq, void *)
{
	auto *rtc = static_cast<struct rtc_device *>(seq->priv);
	struct rtc_time tm;
	if (rtc_read_time(rtc, &tm) == 0) {
		seq_printf(seq, "rtc_time\t: %02d:%02d:%02d\n", tm.tm_hour, tm.tm_min, tm.tm_sec);
		seq_printf(seq, "rtc_date\t: %04d-%02d-%02d\n", tm.tm_year + 1900, tm.tm_mon + 1,
			   tm.tm_mday);
	}
	seq_printf(seq, "24hr\t\t: yes\n");
	if (rtc->ops->proc)
		rtc->ops->proc(rtc->dev.parent, seq);
	return 0;
}

// ---- Allocation and registration ----

static void devm_rtc_release_device(void *res)
{
	put_device(&static_cast<struct rtc_device *>(res)->dev);
}

extern "C" struct rtc_device *devm_rtc_allocate_device(struct device *dev)
{
	int id = ida_alloc(&rtc_ida, GFP_KERNEL);
	if (id < 0)
		return static_cast<struct rtc_device *>(ERR_PTR(id));
	auto *rtc = static_cast<struct rtc_device *>(kzalloc(sizeof(struct rtc_device), GFP_KERNEL));
	if (!rtc) {
		ida_free(&rtc_ida, id);
		return static_cast<struct rtc_device *>(ERR_PTR(-ENOMEM));
	}
	device_initialize(&rtc->dev);
	rtc->id = id;
	rtc->irq_freq = 1;
	rtc->max_user_freq = 64;
	spin_lock_init(&rtc->irq_lock);
	init_waitqueue_head(&rtc->irq_queue);
	// Every clock may have an alarm and update interrupts until its
	// driver says otherwise.
	__set_bit(RTC_FEATURE_ALARM, &rtc->features);
	__set_bit(RTC_FEATURE_UPDATE_INTERRUPT, &rtc->features);
	rtc->dev.parent = dev;
	rtc->dev.class_ = &rtc_class;
	rtc->dev.groups = rtc_attr_groups;
	rtc->dev.release = rtc_device_release;
	mutex_init(&rtc->ops_lock);
	dev_set_name(&rtc->dev, "rtc%d", id);
	rtc_dev_prepare(rtc);

	int err = devm_add_action_or_reset(dev, devm_rtc_release_device, rtc);
	if (err)
		return static_cast<struct rtc_device *>(ERR_PTR(err));
	return rtc;
}

static void devm_rtc_unregister_device(void *data)
{
	auto *rtc = static_cast<struct rtc_device *>(data);
	if (rtc->id == 0)
		remove_proc_entry("driver/rtc", nullptr);
	if (rtc->dev.devt && !test_bit(RTC_NO_CDEV, &rtc->flags))
		cdev_del(&rtc->char_dev);
	device_del(&rtc->dev);
	MutexGuard g(&rtc->ops_lock);
	// Calls that come after this find no clock.
	rtc->ops = nullptr;
}

extern "C" int __devm_rtc_register_device(struct module *owner, struct rtc_device *rtc)
{
	if (!rtc->ops) {
		dev_dbg(&rtc->dev, "no ops set\n");
		return -EINVAL;
	}
	if (!rtc->ops->set_alarm)
		__clear_bit(RTC_FEATURE_ALARM, &rtc->features);
	if (rtc->ops->set_offset)
		__set_bit(RTC_FEATURE_CORRECTION, &rtc->features);
	rtc->owner = owner;

	// A clock whose character device cannot be added works without it.
	if (rtc->dev.devt && cdev_add(&rtc->char_dev, rtc->dev.devt, 1)) {
		set_bit(RTC_NO_CDEV, &rtc->flags);
		dev_warn(&rtc->dev, "failed to add char device %d:%d\n", MAJOR(rtc->dev.devt),
			 rtc->id);
	}
	int err = device_add(&rtc->dev);
	if (err) {
		if (rtc->dev.devt && !test_bit(RTC_NO_CDEV, &rtc->flags))
			cdev_del(&rtc->char_dev);
		return err;
	}
	rtc->registered = true;
	dev_info(rtc->dev.parent, "registered as %s\n", dev_name(&rtc->dev));
	if (rtc->id == 0)
		proc_create_single_data("driver/rtc", 0, nullptr, rtc_proc_show, rtc);
	return devm_add_action_or_reset(rtc->dev.parent, devm_rtc_unregister_device, rtc);
}

extern "C" int __init rtc_init(void)
{
	int err = class_register(&rtc_class);
	if (err)
		return err;
	rtc_dev_init();
	return 0;
}
subsys_initcall(rtc_init);
