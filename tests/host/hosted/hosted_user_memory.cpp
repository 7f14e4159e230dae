// Hosted stand-ins for the architecture's user-copy primitives. Host
// memory plays user memory; a test marks a byte range as faulting, and
// every primitive stops at the first byte of that range exactly as the
// kernel's exception-table fixup would, reporting what it did not move.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/uio.h>
#include <unistd.h>

namespace {

thread_local uintptr_t fault_start, fault_end;

bool faults(const void *p)
{
	uintptr_t a = reinterpret_cast<uintptr_t>(p);
	return a >= fault_start && a < fault_end;
}

constexpr unsigned long user_limit = (1UL << 47) - 4096;

unsigned long copy_bytes(void *to, const void *from, unsigned long len)
{
	auto *d = static_cast<unsigned char *>(to);
	auto *s = static_cast<const unsigned char *>(from);
	for (unsigned long i = 0; i < len; i++) {
		if (faults(d + i) || faults(s + i) || (uintptr_t)(s + i) >= user_limit + 4096)
			return len - i;
		d[i] = s[i];
	}
	return 0;
}

} // namespace

extern "C" {

// Every access to [start, start + len) faults from now on; len 0 clears.
void hosted_user_fault_range(const void *start, size_t len)
{
	fault_start = reinterpret_cast<uintptr_t>(start);
	fault_end = fault_start + len;
}

unsigned long copy_user_generic(void *to, const void *from, unsigned long len)
{
	return copy_bytes(to, from, len);
}

unsigned long __clear_user(void *mem, unsigned long len)
{
	auto *d = static_cast<unsigned char *>(mem);
	for (unsigned long i = 0; i < len; i++) {
		if (faults(d + i))
			return len - i;
		d[i] = 0;
	}
	return 0;
}

unsigned long copy_mc_to_user(void *dst, const void *src, unsigned int len)
{
	return copy_bytes(dst, src, len);
}

// A faulting range doubles as poisoned memory for the machine-check copies.
unsigned long copy_mc_to_kernel(void *dst, const void *src, unsigned int len)
{
	return copy_bytes(dst, src, len);
}

long __copy_user_nocache(void *dst, const void *src, unsigned int size)
{
	return (long)copy_bytes(dst, src, size);
}

long __copy_user_flushcache(void *dst, const void *src, unsigned int size)
{
	return (long)copy_bytes(dst, src, size);
}

// Weak: the tests of the real flushing copy link the architecture's.
__attribute__((weak)) void __memcpy_flushcache(void *dst, const void *src, size_t cnt)
{
	std::memcpy(dst, src, cnt);
}

long copy_to_user_nofault(void *dst, const void *src, size_t size)
{
	uintptr_t a = reinterpret_cast<uintptr_t>(dst);
	if (a + size < a || a + size > user_limit)
		return -EFAULT;
	for (size_t i = 0; i < size; i++)
		if (faults(static_cast<char *>(dst) + i) || faults(static_cast<const char *>(src) + i))
			return -EFAULT;
	std::memcpy(dst, src, size);
	return 0;
}

static size_t fault_in(const char *uaddr, size_t size)
{
	for (size_t i = 0; i < size; i++)
		if (faults(uaddr + i))
			return size - i;
	return 0;
}

size_t fault_in_readable(const char *uaddr, size_t size)
{
	return fault_in(uaddr, size);
}

size_t fault_in_safe_writeable(const char *uaddr, size_t size)
{
	return fault_in(uaddr, size);
}

}

// Taking user pages: host memory has no page descriptors of its own, so by
// default no user address can be taken. A test that sets up a simulated
// memory map defines these itself and its definitions win.
extern "C" {
__attribute__((weak)) int get_user_pages_fast(unsigned long, int, unsigned int, void **)
{
	return -EFAULT;
}
__attribute__((weak)) int pin_user_pages_fast(unsigned long, int, unsigned int, void **)
{
	return -EFAULT;
}
__attribute__((weak)) void unpin_user_page(void *)
{
}
}

// The page-fault-disable count is per task: per thread here.
namespace {
thread_local int pagefault_count;
}
extern "C" {
void pagefault_disable(void)
{
	pagefault_count++;
}
void pagefault_enable(void)
{
	pagefault_count--;
}
bool pagefault_disabled(void)
{
	return pagefault_count != 0;
}
}

// Kernel-memory reads that survive a fault: host memory is read through the
// process's own memory interface, which reports an unmapped page instead of
// raising a signal.
extern "C" long copy_from_kernel_nofault(void *dst, const void *src, size_t size)
{
	struct iovec local = { dst, size };
	struct iovec remote = { const_cast<void *>(src), size };
	ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
	return n == (ssize_t)size ? 0 : -EFAULT;
}

// The hardened user-copy check has no kernel layout to prove a host
// buffer against; an overflow the compiler saw still fails loudly.
extern "C" void __check_object_size(const void *, unsigned long, bool) {}
extern "C" void __copy_overflow(int size, unsigned long count)
{
	fprintf(stderr, "Buffer overflow detected (%d < %lu)!\n", size, count);
	abort();
}
