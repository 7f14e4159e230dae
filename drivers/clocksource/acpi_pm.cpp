// The ACPI power-management timer: a 24-bit counter at 3.579545 MHz in
// I/O space, as clocksource "acpi_pm" and as the TSC calibration's
// reference.

#include <kavro/clocksource.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/kstrtox.h>
#include <kavro/printk.h>
#include <kavro/delay.h>
#include <kavro/errno.h>
#include <asm/io.h>
#include <asm/tsc_time.h>

extern "C" {

u32 pmtmr_ioport;
static int acpi_pm_good;
static void (*suspend_resume_callback)(void *data, bool suspend);
static void *suspend_resume_cb_data;

static inline u32 read_pmtmr(void)
{
	return inl((u16)pmtmr_ioport) & ACPI_PM_MASK;
}

// Some chipsets latch the counter badly: take the middle of three reads
// that are in a plausible order.
u32 acpi_pm_read_verified(void)
{
	u32 v1, v2, v3;

	do {
		v1 = read_pmtmr();
		v2 = read_pmtmr();
		v3 = read_pmtmr();
	} while (unlikely((v1 > v2 && v1 < v3) || (v2 > v3 && v2 < v1) || (v3 > v1 && v3 < v2)));
	return v2;
}

static u64 acpi_pm_read(struct clocksource *cs)
{
	return (u64)read_pmtmr();
}

static u64 acpi_pm_read_slow(struct clocksource *cs)
{
	return (u64)acpi_pm_read_verified();
}

static void acpi_pm_suspend(struct clocksource *cs)
{
	if (suspend_resume_callback)
		suspend_resume_callback(suspend_resume_cb_data, true);
}

static void acpi_pm_resume(struct clocksource *cs)
{
	if (suspend_resume_callback)
		suspend_resume_callback(suspend_resume_cb_data, false);
}

void acpi_pmtmr_register_suspend_resume_callback(void (*cb)(void *data, bool suspend), void *data)
{
	suspend_resume_callback = cb;
	suspend_resume_cb_data = data;
}

void acpi_pmtmr_unregister_suspend_resume_callback(void)
{
	suspend_resume_callback = nullptr;
	suspend_resume_cb_data = nullptr;
}

static struct clocksource clocksource_acpi_pm = [] {
	struct clocksource cs = {};
	cs.name = "acpi_pm";
	cs.rating = 200;
	cs.read = acpi_pm_read;
	cs.mask = (u64)ACPI_PM_MASK;
	cs.flags = CLOCK_SOURCE_IS_CONTINUOUS;
	cs.suspend = acpi_pm_suspend;
	cs.resume = acpi_pm_resume;
	return cs;
}();

static void acpi_pm_need_workaround(void)
{
	clocksource_acpi_pm.read = acpi_pm_read_slow;
	clocksource_acpi_pm.rating = 120;
}

// The chipset checks, from early PCI fixups once the bus is enumerated.
void acpi_pm_check_blacklist(unsigned int revision)
{
	if (acpi_pm_good)
		return;
	if (revision < 3) {
		pr_warn("* Found PM-Timer Bug on the chipset. Due to workarounds for a bug,\n"
			"* this clock source is slow. Consider trying other clock sources\n");
		acpi_pm_need_workaround();
	}
}

void acpi_pm_check_graylist(void)
{
	if (acpi_pm_good)
		return;
	pr_warn("* The chipset may have PM-Timer Bug. Due to workarounds for a bug,\n"
		"* this clock source is slow. If you are sure your timer does not have\n"
		"* this bug, please use \"acpi_pm_good\" to disable the workaround\n");
	acpi_pm_need_workaround();
}

static int __init init_acpi_pm_clocksource(void)
{
	u64 value1, value2;
	unsigned int i, j = 0;

	if (!pmtmr_ioport)
		return -ENODEV;

	// The counter must count, and only forward (or wrap).
	for (j = 0; j < 10; j++) {
		udelay(100 * j);
		value1 = clocksource_acpi_pm.read(&clocksource_acpi_pm);
		for (i = 0; i < 10000; i++) {
			value2 = clocksource_acpi_pm.read(&clocksource_acpi_pm);
			if (value2 == value1)
				continue;
			if (value2 > value1)
				break;
			if ((value2 < value1) && ((value2) < 0xFFF))
				break;
			pr_info("PM-Timer had inconsistent results: %#llx, %#llx - aborting.\n",
				value1, value2);
			pmtmr_ioport = 0;
			return -EINVAL;
		}
		if (i == 10000) {
			pr_info("PM-Timer failed consistency check  (%#llx) - aborting.\n", value1);
			pmtmr_ioport = 0;
			return -ENODEV;
		}
	}

	if (tsc_clocksource_watchdog_disabled())
		clocksource_acpi_pm.flags |= CLOCK_SOURCE_MUST_VERIFY;

	return clocksource_register_hz(&clocksource_acpi_pm, PMTMR_TICKS_PER_SEC);
}
fs_initcall(init_acpi_pm_clocksource);

static int __init acpi_pm_good_setup(char *__str)
{
	acpi_pm_good = 1;
	return 1;
}
__setup("acpi_pm_good", acpi_pm_good_setup);

static int __init parse_pmtmr(char *arg)
{
	unsigned int base;
	int ret;

	ret = kstrtouint(arg, 16, &base);
	if (ret) {
		pr_warn("PMTMR: invalid 'pmtmr=' value: '%s'\n", arg);
		return 1;
	}
	pr_info("PMTMR IOPort override: 0x%04x -> 0x%04x\n", pmtmr_ioport, base);
	pmtmr_ioport = base;
	return 1;
}
__setup("pmtmr=", parse_pmtmr);

} // extern "C"
