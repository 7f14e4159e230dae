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

namespace {

thread_local unsigned long irq_flags = 0x200;

std::mutex log_mutex;
std::string captured_log;
bool echo_log = std::getenv("KAVRO_HOST_ECHO_LOG") != nullptr;

// Allocation failure injection: after `allow` more successes, every
// allocation fails until reset. -1 means never fail.
std::atomic<long> alloc_allow{-1};
std::atomic<long> alloc_live{0};

} // namespace

extern "C" {

unsigned long hosted_irq_flags(void)
{
	return irq_flags;
}

void hosted_set_irq_flags(unsigned long flags)
{
	irq_flags = flags;
}

void hosted_halt(void)
{
	std::fprintf(stderr, "hosted: halt\n");
	std::abort();
}

void hosted_log_append(const char *text, size_t len)
{
	std::lock_guard<std::mutex> g(log_mutex);
	captured_log.append(text, len);
	if (echo_log)
		std::fwrite(text, 1, len, stderr);
}

void hosted_fail_allocations_after(long n)
{
	alloc_allow.store(n);
}

long hosted_live_allocations(void)
{
	return alloc_live.load();
}

static bool allocation_may_succeed()
{
	long allow = alloc_allow.load();
	while (allow >= 0) {
		if (allow == 0)
			return false;
		if (alloc_allow.compare_exchange_weak(allow, allow - 1))
			return true;
	}
	return true;
}

// Sizes are kept in a header so ksize() and krealloc() work.
struct alloc_header {
	size_t size;
	size_t pad;
};

static constexpr unsigned int gfp_zero = 1u << 8;

void *kmalloc_noprof(size_t size, unsigned int flags)
{
	if (!allocation_may_succeed())
		return nullptr;
	auto *h = static_cast<alloc_header *>(std::malloc(sizeof(alloc_header) + (size ? size : 1)));
	if (!h)
		return nullptr;
	h->size = size;
	if (flags & gfp_zero)
		std::memset(h + 1, 0, size);
	alloc_live.fetch_add(1);
	return h + 1;
}

void kfree(const void *p)
{
	if (!p || p == reinterpret_cast<const void *>(16))
		return;
	alloc_live.fetch_sub(1);
	std::free(const_cast<alloc_header *>(static_cast<const alloc_header *>(p) - 1));
}

size_t ksize(const void *p)
{
	return p ? (static_cast<const alloc_header *>(p) - 1)->size : 0;
}

void *krealloc_noprof(const void *p, size_t new_size, unsigned int flags)
{
	if (!new_size) {
		kfree(p);
		return reinterpret_cast<void *>(16);
	}
	size_t old = ksize(p);
	if (p && new_size <= old)
		return const_cast<void *>(p);
	void *n = kmalloc_noprof(new_size, flags & ~gfp_zero);
	if (!n)
		return nullptr;
	if (p)
		std::memcpy(n, p, old);
	if (flags & gfp_zero)
		std::memset(static_cast<char *>(n) + old, 0, new_size - old);
	kfree(p);
	return n;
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
thread_local int hosted_preempt_count = 0;

extern "C" int *hosted_preempt_count_ptr(void)
{
	return &hosted_preempt_count;
}
