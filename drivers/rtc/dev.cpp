// The RTC character devices, /dev/rtc0 to /dev/rtc15: one open file per
// clock at a time, a blocking read of the interrupts the clock reported,
// and the ioctls that read and set its time, alarm, interrupt switches,
// periodic frequency and parameters.

#include <kavro/rtc_class.h>
#include <kavro/cdev.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/lock_guard.h>
#include <kavro/mc146818rtc.h>
#include <kavro/poll.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/string.h>
#include <kavro/timekeeping.h>
#include <kavro/uaccess.h>
#include <kavro/uio.h>
#include <kavro/init.h>

extern "C" bool capable(int cap);

#define CAP_SYS_RESOURCE 24
#define CAP_SYS_TIME 25
#define RTC_DEV_MAX 16

/* Commands; the type byte is 'p'. */
#define RTC_AIE_ON 0x7001
#define RTC_AIE_OFF 0x7002
#define RTC_UIE_ON 0x7003
#define RTC_UIE_OFF 0x7004
#define RTC_PIE_ON 0x7005
#define RTC_PIE_OFF 0x7006
#define RTC_ALM_SET 0x40247007
#define RTC_ALM_READ 0x80247008
#define RTC_RD_TIME 0x80247009
#define RTC_SET_TIME 0x4024700a
#define RTC_IRQP_READ 0x8008700b
#define RTC_IRQP_SET 0x4008700c
#define RTC_EPOCH_SET 0x4008700e
#define RTC_WKALM_SET 0x4028700f
#define RTC_WKALM_RD 0x80287010
#define RTC_PARAM_GET 0x40187013
#define RTC_PARAM_SET 0x40187014
#define RTC_IRQP_READ32 0x8004700b
#define RTC_IRQP_SET32 0x4004700c
#define RTC_EPOCH_SET32 0x4004700e

#define RTC_PARAM_FEATURES 0
#define RTC_PARAM_CORRECTION 1

struct rtc_param {
	u64 param;
	union {
		u64 uvalue;
		s64 svalue;
		u64 ptr;
	};
	u32 index;
	u32 __pad;
};
static_assert(sizeof(struct rtc_param) == 24);
static_assert(__builtin_offsetof(struct rtc_param, uvalue) == 8);
static_assert(__builtin_offsetof(struct rtc_param, index) == 16);
static_assert(sizeof(struct rtc_wkalrm) == 40);

static dev_t rtc_devt;

static int rtc_dev_open(struct inode *inode, struct file *file)
{
	struct rtc_device *rtc = container_of(inode->i_cdev, struct rtc_device, char_dev);
	if (test_and_set_bit_lock(RTC_DEV_BUSY, &rtc->flags))
		return -EBUSY;
	file->private_data = rtc;
	SpinLockIrqGuard g(&rtc->irq_lock);
	rtc->irq_data = 0;
	return 0;
}

// Takes the interrupt word and clears it.
static unsigned long rtc_take_irq_data(struct rtc_device *rtc)
{
	SpinLockIrqGuard g(&rtc->irq_lock);
	unsigned long data = rtc->irq_data;
	rtc->irq_data = 0;
	return data;
}

static ssize_t rtc_dev_read(struct kiocb *iocb, struct iov_iter *to)
{
	struct file *file = iocb->ki_filp;
	struct rtc_device *rtc = (struct rtc_device *)file->private_data;
	size_t count = iov_iter_count(to);
	if (count != sizeof(unsigned int) && count < sizeof(unsigned long))
		return -EINVAL;

	unsigned long data;
	struct wait_queue_entry entry;
	init_wait_entry(&entry, 0);
	for (;;) {
		prepare_to_wait(&rtc->irq_queue, &entry, TASK_INTERRUPTIBLE);
		data = rtc_take_irq_data(rtc);
		if (data)
			break;
		if (file->f_flags & O_NONBLOCK) {
			finish_wait(&rtc->irq_queue, &entry);
			return -EAGAIN;
		}
		if (signal_pending(current)) {
			finish_wait(&rtc->irq_queue, &entry);
			return -ERESTARTSYS;
		}
		schedule();
	}
	finish_wait(&rtc->irq_queue, &entry);

	// A fault while storing loses the word: it was cleared on taking.
	if (count == sizeof(unsigned int)) {
		unsigned int v = (unsigned int)data;
		return copy_to_iter(&v, sizeof(v), to) == sizeof(v) ? (ssize_t)sizeof(v) : -EFAULT;
	}
	return copy_to_iter(&data, sizeof(data), to) == sizeof(data) ? (ssize_t)sizeof(data)
								      : -EFAULT;
}

static unsigned int rtc_dev_poll(struct file *file, poll_table *wait)
{
	struct rtc_device *rtc = (struct rtc_device *)file->private_data;
	poll_wait(file, &rtc->irq_queue, wait);
	return READ_ONCE(rtc->irq_data) ? POLLIN | POLLRDNORM : 0;
}

// RTC_ALM_SET: an alarm time within the next 24 hours, stored disabled.
static int rtc_set_alarm_time(struct rtc_device *rtc, struct rtc_time *tm)
{
	struct rtc_wkalrm alarm = {};
	alarm.time = *tm;
	alarm.time.tm_wday = -1;
	alarm.time.tm_yday = -1;
	alarm.time.tm_isdst = -1;

	struct rtc_time now;
	int err = rtc_read_time(rtc, &now);
	if (err < 0)
		return err;
	alarm.time.tm_mday = now.tm_mday;
	alarm.time.tm_mon = now.tm_mon;
	alarm.time.tm_year = now.tm_year;
	err = rtc_valid_tm(&alarm.time);
	if (err < 0)
		return err;
	s64 then = rtc_tm_to_time64(&alarm.time);
	s64 now_secs = rtc_tm_to_time64(&now);
	if (then < now_secs) {
		struct rtc_time tomorrow;
		rtc_time64_to_tm(now_secs + 24 * 60 * 60, &tomorrow);
		alarm.time.tm_mday = tomorrow.tm_mday;
		alarm.time.tm_mon = tomorrow.tm_mon;
		alarm.time.tm_year = tomorrow.tm_year;
	}
	return rtc_set_alarm(rtc, &alarm);
}

// Parameter commands run with ops_lock held; the correction's calls take
// the lock themselves, so it is dropped around them.
static long rtc_param_get(struct rtc_device *rtc, UserPtr<struct rtc_param> uarg)
{
	struct rtc_param param;
	if (copy_from_user(&param, uarg, sizeof(param))) {
		mutex_unlock(&rtc->ops_lock);
		return -EFAULT;
	}
	long err = 0;
	switch (param.param) {
	case RTC_PARAM_FEATURES:
		if (param.index != 0)
			err = -EINVAL;
		else
			param.uvalue = rtc->features;
		break;
	case RTC_PARAM_CORRECTION: {
		mutex_unlock(&rtc->ops_lock);
		if (param.index != 0)
			return -EINVAL;
		long offset;
		err = rtc_read_offset(rtc, &offset);
		mutex_lock(&rtc->ops_lock);
		if (err == 0)
			param.svalue = offset;
		break;
	}
	default:
		err = rtc->ops->param_get ? rtc->ops->param_get(rtc->dev.parent, &param) : -EINVAL;
	}
	mutex_unlock(&rtc->ops_lock);
	if (err)
		return err;
	return copy_to_user(uarg, &param, sizeof(param)) ? -EFAULT : 0;
}

static long rtc_param_set(struct rtc_device *rtc, UserPtr<const struct rtc_param> uarg)
{
	struct rtc_param param;
	if (copy_from_user(&param, uarg, sizeof(param))) {
		mutex_unlock(&rtc->ops_lock);
		return -EFAULT;
	}
	long err;
	switch (param.param) {
	case RTC_PARAM_FEATURES:
		err = -EINVAL;
		break;
	case RTC_PARAM_CORRECTION:
		mutex_unlock(&rtc->ops_lock);
		if (param.index != 0)
			return -EINVAL;
		return rtc_set_offset(rtc, param.svalue);
	default:
		err = rtc->ops->param_set ? rtc->ops->param_set(rtc->dev.parent, &param) : -EINVAL;
	}
	mutex_unlock(&rtc->ops_lock);
	return err;
}

static long rtc_dev_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct rtc_device *rtc = (struct rtc_device *)file->private_data;
	UserPtr<void> uarg = UserPtr<void>::from_addr(arg);

	int err = mutex_lock_interruptible(&rtc->ops_lock);
	if (err)
		return err;

	// Permission checks come before anything is done.
	switch (cmd) {
	case RTC_EPOCH_SET:
	case RTC_SET_TIME:
	case RTC_PARAM_SET:
		if (!capable(CAP_SYS_TIME)) {
			mutex_unlock(&rtc->ops_lock);
			return -EACCES;
		}
		break;
	case RTC_IRQP_SET:
		if (arg > rtc->max_user_freq && !capable(CAP_SYS_RESOURCE)) {
			mutex_unlock(&rtc->ops_lock);
			return -EACCES;
		}
		break;
	case RTC_PIE_ON:
		if (rtc->irq_freq > rtc->max_user_freq && !capable(CAP_SYS_RESOURCE)) {
			mutex_unlock(&rtc->ops_lock);
			return -EACCES;
		}
		break;
	}

	struct rtc_time tm;
	struct rtc_wkalrm alarm;
	switch (cmd) {
	// These call class functions that take ops_lock themselves.
	case RTC_AIE_ON:
	case RTC_AIE_OFF:
		mutex_unlock(&rtc->ops_lock);
		return rtc_alarm_irq_enable(rtc, cmd == RTC_AIE_ON);
	case RTC_UIE_ON:
	case RTC_UIE_OFF:
		mutex_unlock(&rtc->ops_lock);
		return rtc_update_irq_enable(rtc, cmd == RTC_UIE_ON);
	case RTC_ALM_SET:
		mutex_unlock(&rtc->ops_lock);
		if (copy_from_user(&tm, uarg, sizeof(tm)))
			return -EFAULT;
		return rtc_set_alarm_time(rtc, &tm);
	case RTC_ALM_READ:
		mutex_unlock(&rtc->ops_lock);
		err = rtc_read_alarm(rtc, &alarm);
		if (err < 0)
			return err;
		return copy_to_user(uarg, &alarm.time, sizeof(alarm.time)) ? -EFAULT : 0;
	case RTC_RD_TIME:
		mutex_unlock(&rtc->ops_lock);
		err = rtc_read_time(rtc, &tm);
		if (err < 0)
			return err;
		return copy_to_user(uarg, &tm, sizeof(tm)) ? -EFAULT : 0;
	case RTC_SET_TIME:
		mutex_unlock(&rtc->ops_lock);
		if (copy_from_user(&tm, uarg, sizeof(tm)))
			return -EFAULT;
		return rtc_set_time(rtc, &tm);
	case RTC_WKALM_SET:
		mutex_unlock(&rtc->ops_lock);
		if (copy_from_user(&alarm, uarg, sizeof(alarm)))
			return -EFAULT;
		return rtc_set_alarm(rtc, &alarm);
	case RTC_WKALM_RD:
		mutex_unlock(&rtc->ops_lock);
		err = rtc_read_alarm(rtc, &alarm);
		if (err < 0)
			return err;
		return copy_to_user(uarg, &alarm, sizeof(alarm)) ? -EFAULT : 0;

	// These run with the lock held.
	case RTC_PIE_ON:
	case RTC_PIE_OFF:
		err = rtc_irq_set_state(rtc, cmd == RTC_PIE_ON);
		break;
	case RTC_IRQP_READ:
		err = put_user(rtc->irq_freq, user_ptr_cast<unsigned long>(uarg)) ? -EFAULT : 0;
		break;
	case RTC_IRQP_SET:
		err = rtc_irq_set_freq(rtc, (int)arg);
		break;
	case RTC_PARAM_GET:
		return rtc_param_get(rtc, user_ptr_cast<struct rtc_param>(uarg));
	case RTC_PARAM_SET:
		return rtc_param_set(rtc, user_ptr_cast<const struct rtc_param>(uarg));
	default:
		// RTC_EPOCH_SET and the driver's own commands.
		err = rtc->ops->ioctl ? rtc->ops->ioctl(rtc->dev.parent, cmd, arg) : -ENOIOCTLCMD;
		if (err == -ENOIOCTLCMD)
			err = -ENOTTY;
	}
	mutex_unlock(&rtc->ops_lock);
	return err;
}

// 32-bit callers: the frequency is a 32-bit value, the rest as 64-bit
// commands with a 32-bit address.
static long rtc_dev_compat_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct rtc_device *rtc = (struct rtc_device *)file->private_data;
	switch (cmd) {
	case RTC_IRQP_READ32:
		return put_user((u32)rtc->irq_freq, UserPtr<u32>::from_addr((u32)arg)) ? -EFAULT : 0;
	case RTC_IRQP_SET32:
		return rtc_dev_ioctl(file, RTC_IRQP_SET, arg);
	case RTC_EPOCH_SET32:
		return rtc_dev_ioctl(file, RTC_EPOCH_SET, arg);
	}
	return rtc_dev_ioctl(file, cmd, (unsigned long)(u32)arg);
}

static int rtc_dev_release(struct inode *inode, struct file *file)
{
	struct rtc_device *rtc = (struct rtc_device *)file->private_data;
	// An armed alarm stays armed; the update and periodic ticks stop.
	rtc_update_irq_enable(rtc, 0);
	rtc_irq_set_state(rtc, 0);
	clear_bit_unlock(RTC_DEV_BUSY, &rtc->flags);
	return 0;
}

static const struct file_operations rtc_dev_fops = {
	.read_iter = rtc_dev_read,
	.open = rtc_dev_open,
	.release = rtc_dev_release,
	.poll = rtc_dev_poll,
	.unlocked_ioctl = rtc_dev_ioctl,
	.compat_ioctl = rtc_dev_compat_ioctl,
};

extern "C" void rtc_dev_prepare(struct rtc_device *rtc)
{
	if (!rtc_devt)
		return;
	if (rtc->id >= RTC_DEV_MAX) {
		dev_dbg(&rtc->dev, "too many RTC devices\n");
		return;
	}
	rtc->dev.devt = MKDEV(MAJOR(rtc_devt), rtc->id);
	cdev_init(&rtc->char_dev, &rtc_dev_fops);
}

extern "C" void __init rtc_dev_init(void)
{
	if (alloc_chrdev_region(&rtc_devt, 0, RTC_DEV_MAX, "rtc") < 0) {
		pr_err("rtc_core: failed to allocate char dev region\n");
		rtc_devt = 0;
	}
}
