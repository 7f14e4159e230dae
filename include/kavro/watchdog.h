// The lockup detectors' entry points for the rest of the kernel.
#pragma once

#include <kavro/types.h>

struct pt_regs;
struct nmi_counter;

extern "C" {
void touch_softlockup_watchdog_sched(void);
void touch_softlockup_watchdog(void);
void touch_all_softlockup_watchdogs(void);
void touch_softlockup_watchdog_sync(void);
void touch_nmi_watchdog(void);
void arch_touch_nmi_watchdog(void);
void watchdog_hardlockup_touch_cpu(unsigned int cpu);
void watchdog_hardlockup_check(unsigned int cpu, struct pt_regs *regs);
void watchdog_hardlockup_enable(unsigned int cpu);
void watchdog_hardlockup_disable(unsigned int cpu);
void watchdog_hardlockup_start(void);
void watchdog_hardlockup_stop(void);
void watchdog_update_hrtimer_threshold(u64 period);
void watchdog_overflow_callback(struct nmi_counter *event, void *data, struct pt_regs *regs);
int hardlockup_detector_event_create(void);
int lockup_detector_online_cpu(unsigned int cpu);
int lockup_detector_offline_cpu(unsigned int cpu);
void lockup_detector_init(void);
void lockup_detector_reconfigure(void);
void lockup_detector_soft_poweroff(void);
void hardlockup_detector_disable(void);
void reset_hung_task_detector(void);
}
