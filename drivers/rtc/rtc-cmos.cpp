// The PC's CMOS real-time clock as an RTC device: the platform driver
// "rtc_cmos" binds to the clock's port range and registers rtc0, reading
// and setting the time through the MC146818 register code.

#include <kavro/rtc_class.h>
#include <kavro/mc146818rtc.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/platform_device.h>
#include <kavro/printk.h>
#include <kavro/seq_file.h>

static struct {
	struct rtc_device *rtc;
	struct device *dev;
	int irq;
} cmos_rtc;

static int cmos_read_time(struct device *, struct rtc_time *t)
{
	// A read during the once-a-second update would tear the fields.
	if (mc146818_get_time(t, 1000))
		return -EIO;
	return 0;
}

static int cmos_set_time(struct device *, struct rtc_time *t)
{
	return mc146818_set_time(t);
}

static int cmos_procfs(struct device *, struct seq_file *seq)
{
	unsigned char rtc_control;
	{
		SpinLockIrqSaveGuard g(&rtc_lock);
		rtc_control = rtc_cmos_read(RTC_REG_B);
	}
	seq_printf(seq, "DST_enable\t: %s\nBCD\t\t: %s\n24hr\t\t: %s\n",
		   (rtc_control & 0x01) ? "yes" : "no",
		   (rtc_control & RTC_DM_BINARY) ? "no" : "yes",
		   (rtc_control & RTC_24H) ? "yes" : "no");
	return 0;
}

static const struct rtc_class_ops cmos_rtc_ops = {
	.read_time = cmos_read_time,
	.set_time = cmos_set_time,
	.proc = cmos_procfs,
};

static int cmos_do_probe(struct device *dev, struct resource *ports, int rtc_irq)
{
	// One clock: a second device is refused.
	if (cmos_rtc.dev)
		return -EBUSY;
	if (!ports)
		return -ENODEV;
	cmos_rtc.irq = rtc_irq;
	cmos_rtc.rtc = devm_rtc_allocate_device(dev);
	if (IS_ERR(cmos_rtc.rtc))
		return PTR_ERR(cmos_rtc.rtc);
	cmos_rtc.rtc->ops = &cmos_rtc_ops;
	// Two-digit years with a century byte kept by the firmware.
	cmos_rtc.rtc->range_min = 0;
	cmos_rtc.rtc->range_max = 0;
	int retval = devm_rtc_register_device(cmos_rtc.rtc);
	if (retval)
		return retval;
	cmos_rtc.dev = dev;
	return 0;
}

static int cmos_platform_probe(struct platform_device *pdev)
{
	struct resource *resource = platform_get_resource(pdev, IORESOURCE_IO, 0);
	int irq = platform_get_irq_optional(pdev, 0);
	if (irq < 0)
		irq = -1;
	return cmos_do_probe(&pdev->dev, resource, irq);
}

static void cmos_platform_remove(struct platform_device *)
{
	cmos_rtc.dev = nullptr;
	cmos_rtc.rtc = nullptr;
}

static struct platform_driver cmos_platform_driver = {
	.remove = cmos_platform_remove,
	.driver = {.name = "rtc_cmos"},
};

extern "C" int __init cmos_init(void)
{
	if (cmos_rtc.dev)
		return 0;
	return platform_driver_probe(&cmos_platform_driver, cmos_platform_probe);
}
device_initcall(cmos_init);
