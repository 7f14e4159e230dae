// What the vDSO's user-mode functions share: their argument types, the
// data pages the linker script places below the code, and the system-call
// fallback. Nothing here may need the kernel's run time.
#pragma once

#include <kavro/types.h>
#include <kavro/compiler.h>

typedef int clockid_t;

struct kernel_timespec {
	s64 tv_sec;
	s64 tv_nsec;
};

struct kernel_timeval {
	long tv_sec;
	long tv_usec;
};

struct kernel_timezone {
	int tz_minuteswest;
	int tz_dsttime;
};

// The "[vvar]" pages, at fixed negative offsets from the code (vdso.lds.S).
extern "C" {
extern const char vvar_page[] __attribute__((visibility("hidden")));
extern const char pvclock_page[] __attribute__((visibility("hidden")));
extern const char hvclock_page[] __attribute__((visibility("hidden")));
extern const char timens_page[] __attribute__((visibility("hidden")));
}

// The 64-bit system-call numbers of the fallbacks.
constexpr long NR_gettimeofday = 96;
constexpr long NR_clock_gettime = 228;
constexpr long NR_clock_getres = 229;

static inline long vdso_syscall2(long nr, long a, long b)
{
	long ret;
	asm volatile("syscall" : "=a"(ret) : "0"(nr), "D"(a), "S"(b) : "rcx", "r11", "memory");
	return ret;
}

static __always_inline void cpu_relax()
{
	asm volatile("pause" ::: "memory");
}
