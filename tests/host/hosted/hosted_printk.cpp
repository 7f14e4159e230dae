// The hosted layer's part of the kernel log: the clock that stamps
// records, busy delays, and a console that hands every printed line to
// hosted_log_append() so tests see what the kernel logged.
#include <atomic>
#include <chrono>
#include <thread>

#include "hosted_api.h"
#include "hosted_printk.h"
#include <kavro/atomic.h>
#include <kavro/console.h>
#include <kavro/printk.h>

namespace {

std::atomic<unsigned long long> clock_ns{0};
std::atomic<void (*)(void)> clock_hook{nullptr};

void hosted_console_write(struct console *, const char *s, unsigned int count)
{
	hosted_log_append(s, count);
}

} // namespace

extern "C" {

// Weak: the kernel's own definitions win when a test links them.
__attribute__((weak)) atomic_t panic_cpu = ATOMIC_INIT(-1);
__attribute__((weak)) bool panic_triggering_all_cpu_backtrace;

__attribute__((weak)) u64 local_clock(void)
{
	void (*hook)(void) = clock_hook.load();

	if (hook)
		hook();
	return clock_ns.load();
}

__attribute__((weak)) void udelay(unsigned long usecs)
{
	std::this_thread::sleep_for(std::chrono::microseconds(usecs));
}

__attribute__((weak)) void mdelay(unsigned long msecs)
{
	std::this_thread::sleep_for(std::chrono::milliseconds(msecs));
}

void hosted_set_local_clock(unsigned long long ns)
{
	clock_ns.store(ns);
}

void hosted_set_local_clock_hook(void (*hook)(void))
{
	clock_hook.store(hook);
}

struct console hosted_console = {
	.name = "hosted",
	.write = hosted_console_write,
	.flags = CON_PRINTBUFFER,
	.index = -1,
};

} // extern "C"

extern "C" bool __printk_percpu_data_ready;

// The hosted kernel is "booted" before main(): per-CPU state is ready and
// the console is in place, as after the kernel's own log set-up (which
// would also enlarge the buffer for the many hosted CPUs).
__attribute__((constructor)) static void hosted_printk_init()
{
	__printk_percpu_data_ready = true;
	register_console(&hosted_console);
	hosted_take_log();
}
