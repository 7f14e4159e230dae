/* TSC, HPET, PIT and PM-timer interfaces shared by the x86 time code. */
#pragma once

#include <kavro/types.h>

struct timespec64;

extern "C" {
extern unsigned int tsc_khz;
extern unsigned int cpu_khz;
extern u32 tsc_early_khz;
extern int tsc_clocksource_reliable;
extern unsigned long lpj_fine;
extern u32 pmtmr_ioport;
extern unsigned long hpet_address;
extern bool boot_hpet_disable;
extern unsigned int lapic_timer_period;

unsigned long native_calibrate_tsc(void);
unsigned long native_calibrate_cpu_early(void);
unsigned long native_calibrate_cpu(void);
unsigned long pit_hpet_ptimer_calibrate_cpu(void);
unsigned long cpu_khz_from_msr(void);
bool determine_cpu_tsc_frequencies(bool early);
u64 tsc_read_refs(u64 *p, int hpet);
unsigned long calc_hpet_ref(u64 deltatsc, u64 hpet1, u64 hpet2);
unsigned long calc_pmtimer_ref(u64 deltatsc, u64 pm1, u64 pm2);
void mark_tsc_unstable(const char *reason);
int check_tsc_unstable(void);
int unsynchronized_tsc(void);
bool tsc_clocksource_watchdog_disabled(void);
u64 native_sched_clock(void);
void tsc_early_init(void);
void tsc_init(void);
unsigned long calibrate_delay_is_known(void);
void set_cyc2ns_scale(unsigned long khz, int cpu, unsigned long long tsc_now);

u32 acpi_pm_read_verified(void);
u32 hpet_readl(unsigned int a);
int hpet_enable(void);
int is_hpet_enabled(void);
bool pit_timer_init(void);
void clockevent_i8253_init(bool oneshot);
void clockevent_i8253_disable(void);
bool apic_needs_pit(void);
void lapic_update_tsc_freq(void);
/* The platform's legacy interrupt controller is present (not the null PIC). */
bool time_has_legacy_pic(void);
}

#define PIT_TICK_RATE 1193182ul
#define PMTMR_TICKS_PER_SEC 3579545
#define ACPI_PM_MASK 0xFFFFFF
