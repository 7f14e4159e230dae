// Stand-ins for the RTC alarm and the timer queue behind the alarm, update
// and periodic interrupts, until they exist. Reading and setting an alarm
// reach the clock's checks (no clock, no alarm) and then fail; switching
// an interrupt off is exact, as none can be on; switching one on fails.

#include <kavro/bitops.h>
#include <kavro/compiler.h>
#include <kavro/errno.h>
#include <kavro/rtc_class.h>
#include <kavro/standin.h>

static int rtc_alarm_standin(struct rtc_device *rtc)
{
	if (!rtc->ops)
		return -ENODEV;
	if (!test_bit(RTC_FEATURE_ALARM, &rtc->features))
		return -EINVAL;
	STANDIN_WARN_ONCE("no alarm timer queue, the alarm is not kept");
	return -EINVAL;
}

extern "C" {

__weak int rtc_read_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm)
{
	return rtc_alarm_standin(rtc);
}

__weak int rtc_set_alarm(struct rtc_device *rtc, struct rtc_wkalrm *alarm)
{
	return rtc_alarm_standin(rtc);
}

__weak int rtc_alarm_irq_enable(struct rtc_device *rtc, unsigned int enabled)
{
	return enabled ? rtc_alarm_standin(rtc) : 0;
}

__weak int rtc_update_irq_enable(struct rtc_device *rtc, unsigned int enabled)
{
	if (!enabled)
		return 0;
	STANDIN_WARN_ONCE("no update interrupts");
	return -EINVAL;
}

__weak int rtc_irq_set_state(struct rtc_device *rtc, int enabled)
{
	if (!enabled)
		return 0;
	STANDIN_WARN_ONCE("no periodic interrupts");
	return -EINVAL;
}

__weak int rtc_irq_set_freq(struct rtc_device *rtc, int freq)
{
	STANDIN_WARN_ONCE("no periodic interrupts, the frequency is not kept");
	return -EINVAL;
}

} // extern "C"
