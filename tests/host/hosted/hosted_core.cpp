// The hosted layer: what the kernel library expects of the kernel around
// it, provided on the host C library so the same sources run in tests.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "hosted_api.h"

// This thread's interrupt flag (<asm/irqflags.h>): on until the thread
// turns it off.
constinit thread_local unsigned long hosted_irq_flag_word = 0x200;

namespace {

std::mutex log_mutex;
std::string captured_log;
bool echo_log = std::getenv("KAVRO_HOST_ECHO_LOG") != nullptr;
// Warnings of the kernel's lock-rule assertions not yet taken by a test.
std::atomic<long> lock_rule_breaks{0};

} // namespace

extern "C" {

void hosted_halt(void)
{
	std::fprintf(stderr, "hosted: halt\n");
	std::abort();
}

long hosted_take_lock_rule_breaks(void)
{
	return lock_rule_breaks.exchange(0);
}

void hosted_log_append(const char *text, size_t len)
{
	static const char lock_rule[] = "lock rule broken";
	if (memmem(text, len, lock_rule, sizeof(lock_rule) - 1))
		lock_rule_breaks.fetch_add(1);
	std::lock_guard<std::mutex> g(log_mutex);
	captured_log.append(text, len);
	if (echo_log)
		std::fwrite(text, 1, len, stderr);
}

[[noreturn]] void kavro_panic(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	std::fprintf(stderr, "Kernel panic - not syncing: ");
	std::vfprintf(stderr, fmt, ap);
	std::fprintf(stderr, "\n");
	va_end(ap);
	std::abort();
}

} // extern "C"

std::string hosted_take_log()
{
	std::lock_guard<std::mutex> g(log_mutex);
	std::string out;
	out.swap(captured_log);
	return out;
}


// The preemption count: host threads stand for CPUs, each with its own.
constinit thread_local int hosted_preempt_count = 0;
