// What the time code needs from outside it on the host: the softirq raise
// of interrupt context (the hosted queue has one form), an empty CMOS
// clock and an entropy sink.
#include <cstddef>

extern "C" {
void raise_softirq(unsigned int nr);

void raise_softirq_irqoff(unsigned int nr)
{
	raise_softirq(nr);
}

// A CMOS clock that reads all zeros; tests put their own register access
// in place of it.
unsigned char rtc_cmos_read(unsigned char addr)
{
	return 0;
}

void rtc_cmos_write(unsigned char val, unsigned char addr) {}

void add_device_randomness(const void *buf, size_t len) {}

// The architecture's say on new clocksources: the host keeps them as given.
struct clocksource;
void clocksource_arch_init(struct clocksource *cs) {}

// Whether the caller may set the time; tests switch it off.
bool hosted_capable = true;
bool capable(int cap)
{
	return hosted_capable;
}

// Only 64-bit callers on the host.
bool in_x32_syscall(void)
{
	return false;
}

struct timespec64;
struct timezone;
int security_settime64(const struct timespec64 *ts, const struct timezone *tz)
{
	return hosted_capable ? 0 : -1;
}

// The hosted irq_work runs its items at once; the tick has nothing left.
void irq_work_tick(void) {}

// The time tests run no scheduler: its share of the tick does nothing.
struct task_struct;
void sched_tick(void) {}
void account_process_tick(struct task_struct *p, int user_tick) {}
// The hosted tick never interrupts user mode.
int tick_user_mode(void)
{
	return 0;
}
}

// The host's monotonic clock, for tests that do not link the timekeeping
// core (whose ktime_get takes precedence where it is linked).
#include <time.h>
extern "C" __attribute__((weak)) long long ktime_get(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// The lock-free clock readers and the 64-bit tick count, for tests that do
// not link the timekeeping core: the host's monotonic clock stands for each
// clock (none of these tests suspends), the hosted tick counter for jiffies.
extern "C" __attribute__((weak)) unsigned long long ktime_get_mono_fast_ns(void)
{
	return (unsigned long long)ktime_get();
}
extern "C" __attribute__((weak)) unsigned long long ktime_get_boot_fast_ns(void)
{
	return (unsigned long long)ktime_get();
}
extern "C" __attribute__((weak)) unsigned long long ktime_get_tai_fast_ns(void)
{
	return (unsigned long long)ktime_get();
}
extern "C" volatile unsigned long jiffies;
extern "C" __attribute__((weak)) unsigned long long get_jiffies_64(void)
{
	return jiffies;
}
