/* Free-running counters that the timekeeper reads, and their registry. */
#pragma once

#include <kavro/types.h>
#include <kavro/list.h>

struct clocksource;
struct module;

enum clocksource_ids {
	CSID_GENERIC = 0,
	CSID_ARM_ARCH_COUNTER,
	CSID_X86_TSC_EARLY,
	CSID_X86_TSC,
	CSID_X86_KVM_CLK,
	CSID_X86_ART,
	CSID_MAX,
};

enum vdso_clock_mode {
	VDSO_CLOCKMODE_NONE = 0,
	VDSO_CLOCKMODE_TSC = 1,
	VDSO_CLOCKMODE_PVCLOCK = 2,
	VDSO_CLOCKMODE_HVCLOCK = 3,
	VDSO_CLOCKMODE_MAX = 4,
};

struct clocksource_base {
	enum clocksource_ids id;
	u32 freq_khz;
	u64 offset;
	u32 numerator;
	u32 denominator;
};

struct clocksource {
	u64 (*read)(struct clocksource *cs);
	u64 mask;
	u32 mult;
	u32 shift;
	u64 max_idle_ns;
	u32 maxadj;
	u32 uncertainty_margin;
	u64 max_cycles;
	u64 max_raw_delta;
	const char *name;
	struct list_head list;
	u32 freq_khz;
	int rating;
	enum clocksource_ids id;
	enum vdso_clock_mode vdso_clock_mode;
	unsigned long flags;
	struct clocksource_base *base;
	int (*enable)(struct clocksource *cs);
	void (*disable)(struct clocksource *cs);
	void (*suspend)(struct clocksource *cs);
	void (*resume)(struct clocksource *cs);
	void (*mark_unstable)(struct clocksource *cs);
	void (*tick_stable)(struct clocksource *cs);
	struct list_head wd_list;
	u64 cs_last;
	u64 wd_last;
	struct module *owner;
};

#define CLOCK_SOURCE_IS_CONTINUOUS 0x01
#define CLOCK_SOURCE_MUST_VERIFY 0x02
#define CLOCK_SOURCE_WATCHDOG 0x10
#define CLOCK_SOURCE_VALID_FOR_HRES 0x20
#define CLOCK_SOURCE_UNSTABLE 0x40
#define CLOCK_SOURCE_SUSPEND_NONSTOP 0x80
#define CLOCK_SOURCE_RESELECT 0x100
#define CLOCK_SOURCE_VERIFY_PERCPU 0x200
/* The names the flag table uses. */
#define CS_FLAG_CONTINUOUS CLOCK_SOURCE_IS_CONTINUOUS
#define CS_FLAG_NEEDS_WATCHDOG CLOCK_SOURCE_MUST_VERIFY
#define CS_FLAG_WD_BASELINE CLOCK_SOURCE_WATCHDOG
#define CS_FLAG_HRES_OK CLOCK_SOURCE_VALID_FOR_HRES
#define CS_FLAG_UNSTABLE CLOCK_SOURCE_UNSTABLE
#define CS_FLAG_RUNS_IN_SUSPEND CLOCK_SOURCE_SUSPEND_NONSTOP
#define CS_FLAG_RESELECT CLOCK_SOURCE_RESELECT
#define CS_FLAG_CHECK_PER_CPU CLOCK_SOURCE_VERIFY_PERCPU

#define CLOCKSOURCE_MASK(bits) ((u64)(bits) < 64 ? (((u64)1 << (bits)) - 1) : ~(u64)0)

/* Smallest read uncertainty the watchdog allows, in ns. */
#define WATCHDOG_MAX_SKEW (125 * 1000)
#define WATCHDOG_MIN_UNCERTAINTY (2 * WATCHDOG_MAX_SKEW)
#define WATCHDOG_DEFAULT_UNCERTAINTY (31250000)

static inline s64 clocksource_cyc2ns(u64 cycles, u32 mult, u32 shift)
{
	return (s64)((cycles * mult) >> shift);
}

extern "C" {
int __clocksource_register_scale(struct clocksource *cs, u32 scale, u32 freq);
void __clocksource_update_freq_scale(struct clocksource *cs, u32 scale, u32 freq);
void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec);
u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask, u64 *max_cyc);
void clocksource_change_rating(struct clocksource *cs, int rating);
int clocksource_unregister(struct clocksource *cs);
void clocksource_mark_unstable(struct clocksource *cs);
void clocksource_suspend(void);
void clocksource_resume(void);
void clocksource_start_suspend_timing(struct clocksource *cs, u64 start_cycles);
u64 clocksource_stop_suspend_timing(struct clocksource *cs, u64 cycle_now);
u64 cycles_to_nsec_safe(struct clocksource *cs, u64 start, u64 end);
struct clocksource *clocksource_default_clock(void);
int clocksource_done_booting(void);
void clocksource_arch_init(struct clocksource *cs);
int register_refined_jiffies(long cycles_per_second);
/* The currently selected clocksource (under the registry's mutex). */
extern struct clocksource *curr_clocksource;
}

static inline int clocksource_register_hz(struct clocksource *cs, u32 hz)
{
	return __clocksource_register_scale(cs, 1, hz);
}
static inline int clocksource_register_khz(struct clocksource *cs, u32 khz)
{
	return __clocksource_register_scale(cs, 1000, khz);
}
static inline void __clocksource_update_freq_hz(struct clocksource *cs, u32 hz)
{
	__clocksource_update_freq_scale(cs, 1, hz);
}

/* Counter difference modulo the mask; a step backwards reads as zero. */
static inline u64 clocksource_delta(u64 now, u64 last, u64 mask, u64 max_delta)
{
	u64 ret = (now - last) & mask;
	return ret > max_delta ? 0 : ret;
}

/* Cycle counters that device drivers turn into nanosecond clocks. */
struct cyclecounter {
	u64 (*read)(const struct cyclecounter *cc);
	u64 mask;
	u32 mult;
	u32 shift;
};

struct timecounter {
	const struct cyclecounter *cc;
	u64 cycle_last;
	u64 nsec;
	u64 mask;
	u64 frac;
};

extern "C" {
void timecounter_init(struct timecounter *tc, const struct cyclecounter *cc, u64 start_tstamp);
u64 timecounter_read(struct timecounter *tc);
u64 timecounter_cyc2time(const struct timecounter *tc, u64 cycle_tstamp);
}
