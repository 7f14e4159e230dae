// The hard-lockup detector's counter side on the booted machine: without
// an NMI-capable counter no CPU has one and "nmi_watchdog" reads 0; the
// overflow callback never lets the counter be throttled, ignores NMIs that
// come closer together than the threshold nine times in a row and checks
// the tenth, and checks at once after a long quiet.

#include <kavro/fs.h>
#include <kavro/init.h>
#include <kavro/irqflags.h>
#include <kavro/ktest.h>
#include <kavro/percpu.h>
#include <kavro/smp.h>
#include <kavro/string.h>
#include <kavro/timekeeping.h>
#include <kavro/watchdog.h>
#include <asm/nmi_counter.h>

extern "C" {
DECLARE_PER_CPU(bool, watchdog_hardlockup_touched);
DECLARE_PER_CPU(u64, last_timestamp);
DECLARE_PER_CPU(int, nmi_rearmed);
}

KTEST_LATE(watchdog, no_counter_no_hard_detector)
{
	KEXPECT_FALSE(nmi_counter_available());
	init_mkdir("/ktest-watchdog", 0755);
	KASSERT_EQ(ktest_mount("proc", "/ktest-watchdog", "proc", 0, nullptr), 0);
	char buf[16] = {};
	KEXPECT_GT(ktest_read_file("/ktest-watchdog/sys/kernel/nmi_watchdog", buf, sizeof(buf)), 0);
	KEXPECT_EQ(strcmp(buf, "0\n"), 0, "nmi_watchdog reads \"%s\"", buf);
	memset(buf, 0, sizeof(buf));
	KEXPECT_GT(ktest_read_file("/ktest-watchdog/sys/kernel/soft_watchdog", buf, sizeof(buf)), 0);
	KEXPECT_EQ(strcmp(buf, "1\n"), 0, "soft_watchdog reads \"%s\"", buf);
}

KTEST_LATE(watchdog, early_counter_nmis_are_checked_every_tenth)
{
	struct nmi_counter ev = {};
	unsigned long flags;

	// With interrupts off nothing else on this CPU touches the state. A
	// check that runs only consumes the touch set before it, so none can
	// report a lockup.
	local_irq_save(flags);
	bool saved_touched = __this_cpu_read(watchdog_hardlockup_touched);
	u64 saved_ts = __this_cpu_read(last_timestamp);
	int saved_rearmed = __this_cpu_read(nmi_rearmed);

	u64 start = ktime_get_mono_fast_ns();
	__this_cpu_write(last_timestamp, start);
	__this_cpu_write(nmi_rearmed, 0);
	__this_cpu_write(watchdog_hardlockup_touched, true);
	for (int i = 1; i <= 9; i++) {
		ev.interrupts = 5;
		watchdog_overflow_callback(&ev, nullptr, nullptr);
		KEXPECT_EQ(ev.interrupts, 0u, "NMI %d: the counter may be throttled", i);
		KEXPECT_EQ(__this_cpu_read(nmi_rearmed), i);
		KEXPECT_TRUE(__this_cpu_read(watchdog_hardlockup_touched), "early NMI %d was checked", i);
		KEXPECT_EQ(__this_cpu_read(last_timestamp), start);
	}
	watchdog_overflow_callback(&ev, nullptr, nullptr);
	KEXPECT_EQ(__this_cpu_read(nmi_rearmed), 0);
	KEXPECT_FALSE(__this_cpu_read(watchdog_hardlockup_touched), "the tenth early NMI was not checked");
	KEXPECT_GE(__this_cpu_read(last_timestamp), start);

	// After a quiet longer than the threshold (twice 4 s at the default
	// threshold of 10 s) the first NMI is checked.
	__this_cpu_write(last_timestamp, ktime_get_mono_fast_ns() - 20ULL * NSEC_PER_SEC);
	__this_cpu_write(nmi_rearmed, 3);
	__this_cpu_write(watchdog_hardlockup_touched, true);
	watchdog_overflow_callback(&ev, nullptr, nullptr);
	KEXPECT_EQ(__this_cpu_read(nmi_rearmed), 0);
	KEXPECT_FALSE(__this_cpu_read(watchdog_hardlockup_touched), "an NMI after a long quiet was not checked");

	__this_cpu_write(watchdog_hardlockup_touched, saved_touched);
	__this_cpu_write(last_timestamp, saved_ts);
	__this_cpu_write(nmi_rearmed, saved_rearmed);
	local_irq_restore(flags);
}
