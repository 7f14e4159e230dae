// The clock functions of the vDSO: user-mode code, mapped into every
// process, that reads the time from the kernel's data page and the
// time-stamp counter without entering the kernel. Whatever it cannot
// answer itself goes to the system call with the caller's arguments.
//
// Built as part of the vDSO shared object (see the Makefile), never into
// the kernel image.

#include <kavro/vdso_datapage.h>
#include <asm/alternative.h>
#include <asm/cpufeatures.h>

#include "vdso_user.h"

namespace {

struct vdso_pvclock_info {
	u32 version;
	u32 pad0;
	u64 tsc_timestamp;
	u64 system_time;
	u32 tsc_to_system_mul;
	s8 tsc_shift;
	u8 flags;
	u8 pad[2];
};

struct vdso_hv_tsc_page {
	u32 tsc_sequence;
	u32 reserved1;
	u64 tsc_scale;
	s64 tsc_offset;
};

constexpr u64 NSEC_PER_SEC = 1000000000ULL;
constexpr u64 INVALID_CYCLES = ~0ULL;

__always_inline const struct vdso_data *real_data()
{
	return ((const struct vdso_data_page *)vvar_page)->data;
}

__always_inline const struct vdso_data *timens_real_data()
{
	return ((const struct vdso_data_page *)timens_page)->data;
}

// The ordered time-stamp counter: RDTSCP when the CPU has it (patched in
// at boot), else RDTSC.
__always_inline u64 rdtsc_ordered()
{
	u32 lo, hi;
	asm volatile(ALTERNATIVE_SAME_LEN("rdtsc; nop", "rdtscp", X86_FEATURE_RDTSCP)
		     : "=a"(lo), "=d"(hi)
		     :
		     : "ecx", "memory");
	return (((u64)hi << 32) | lo) & ~(1ULL << 63);
}

u64 pvclock_read()
{
	auto *pv = (const volatile struct vdso_pvclock_info *)pvclock_page;
	u32 version;
	u64 ret;

	do {
		version = pv->version & ~1u;
		barrier();
		if (!(pv->flags & 1))
			return INVALID_CYCLES;
		u64 delta = rdtsc_ordered() - pv->tsc_timestamp;
		s8 shift = pv->tsc_shift;
		if (shift < 0)
			delta >>= -shift;
		else
			delta <<= shift;
		ret = pv->system_time +
		      (u64)(((unsigned __int128)delta * pv->tsc_to_system_mul) >> 32);
		barrier();
	} while (pv->version != version);
	return ret & ~(1ULL << 63);
}

u64 hvclock_read()
{
	auto *hv = (const volatile struct vdso_hv_tsc_page *)hvclock_page;
	u32 sequence;
	u64 scale, tsc;
	s64 offset;

	do {
		sequence = hv->tsc_sequence;
		if (!sequence)
			return INVALID_CYCLES;
		barrier();
		scale = hv->tsc_scale;
		offset = hv->tsc_offset;
		tsc = rdtsc_ordered();
		barrier();
	} while (hv->tsc_sequence != sequence);
	return ((u64)(((unsigned __int128)tsc * scale) >> 64) + (u64)offset) & ~(1ULL << 63);
}

__always_inline u64 read_cycles(s32 mode)
{
	switch (mode) {
	case 1:
		return rdtsc_ordered();
	case 2:
		return pvclock_read();
	case 3:
		return hvclock_read();
	default:
		return INVALID_CYCLES;
	}
}

// Nanoseconds of the base plus the cycles since it. Past max_cycles the
// product no longer fits 64 bits; a delta with bit 62 set is a counter
// read a little behind cycle_last (another CPU's), counted as no time.
__always_inline u64 calc_ns(const struct vdso_data *vd, u64 cycles, u64 base)
{
	u64 delta = cycles - vd->cycle_last;

	if (__builtin_expect(delta > vd->max_cycles, 0)) {
		if (delta & (1ULL << 62))
			return base >> vd->shift;
		return (u64)(((unsigned __int128)delta * vd->mult + base) >> vd->shift);
	}
	return (delta * vd->mult + base) >> vd->shift;
}

// Adds whole seconds without a division: ns is at most a few seconds over.
__always_inline void store_ts(struct kernel_timespec *ts, u64 sec, u64 ns)
{
	while (__builtin_expect(ns >= NSEC_PER_SEC, 0)) {
		ns -= NSEC_PER_SEC;
		sec++;
	}
	ts->tv_sec = (s64)sec;
	ts->tv_nsec = (s64)ns;
}

// Runs read() until it saw the fields of one update: never while the
// kernel writes (odd count), and again when the count moved meanwhile.
// false when read() gave up.
template <typename Read> __always_inline bool seq_read(const struct vdso_data *vd, Read read)
{
	for (;;) {
		u32 seq = READ_ONCE(vd->seq);
		if (seq & 1) {
			cpu_relax();
			continue;
		}
		barrier();
		if (!read())
			return false;
		barrier();
		if (READ_ONCE(vd->seq) == seq)
			return true;
	}
}

// One consistent reading of a high-resolution clock from vd; false when
// the counter cannot be read from user mode.
__always_inline bool read_hres(const struct vdso_data *vd, int clk, u64 *sec, u64 *ns)
{
	return seq_read(vd, [&] {
		s32 mode = READ_ONCE(vd->clock_mode);
		if (mode == 0)
			return false;
		u64 cycles = read_cycles(mode);
		if (cycles == INVALID_CYCLES)
			return false;
		*ns = calc_ns(vd, cycles, vd->basetime[clk].nsec);
		*sec = vd->basetime[clk].sec;
		return true;
	});
}

// The page at slot 0 says whether this process sits in a time namespace:
// its sequence count stays odd and its mode marks it; the real data is
// then at the namespace slot and the namespace's offsets are added.
__always_inline bool in_timens(const struct vdso_data *vd)
{
	return READ_ONCE(vd->clock_mode) == VDSO_CLOCKMODE_TIMENS;
}

bool do_hres(const struct vdso_data *vd, int clk, struct kernel_timespec *ts)
{
	u64 sec, ns;

	if (in_timens(vd)) {
		const struct vdso_data *ns_vd = vd;
		vd = timens_real_data() + (clk == 4);
		if (!read_hres(vd, clk, &sec, &ns))
			return false;
		sec += (u64)ns_vd->offset[clk].sec;
		ns += ns_vd->offset[clk].nsec;
	} else if (!read_hres(vd, clk, &sec, &ns)) {
		return false;
	}
	store_ts(ts, sec, ns);
	return true;
}

void do_coarse(const struct vdso_data *vd, int clk, struct kernel_timespec *ts)
{
	const struct vdso_data *ns_vd = nullptr;
	u64 sec, ns;

	if (in_timens(vd)) {
		ns_vd = vd;
		vd = timens_real_data();
	}
	seq_read(vd, [&] {
		sec = vd->basetime[clk].sec;
		ns = vd->basetime[clk].nsec;
		return true;
	});
	if (ns_vd) {
		sec += (u64)ns_vd->offset[clk].sec;
		ns += ns_vd->offset[clk].nsec;
	}
	store_ts(ts, sec, ns);
}

bool clock_gettime_common(clockid_t clock, struct kernel_timespec *ts)
{
	const struct vdso_data *vd = real_data();

	if ((u32)clock >= 16)
		return false;
	u32 msk = 1u << clock;
	if (msk & VDSO_HRES)
		return do_hres(vd, clock, ts);
	if (msk & VDSO_COARSE) {
		do_coarse(vd, clock, ts);
		return true;
	}
	if (msk & VDSO_RAW)
		return do_hres(vd + 1, clock, ts);
	return false;
}

} // namespace

extern "C" {

int __vdso_clock_gettime(clockid_t clock, struct kernel_timespec *ts)
{
	if (clock_gettime_common(clock, ts))
		return 0;
	return (int)vdso_syscall2(NR_clock_gettime, clock, (long)ts);
}

int __vdso_gettimeofday(struct kernel_timeval *tv, struct kernel_timezone *tz)
{
	const struct vdso_data *vd = real_data();

	if (tv) {
		struct kernel_timespec ts;
		if (!do_hres(vd, 0, &ts))
			return (int)vdso_syscall2(NR_gettimeofday, (long)tv, (long)tz);
		tv->tv_sec = ts.tv_sec;
		tv->tv_usec = (u32)ts.tv_nsec / 1000;
	}
	if (tz) {
		if (in_timens(vd))
			vd = timens_real_data();
		tz->tz_minuteswest = vd->tz_minuteswest;
		tz->tz_dsttime = vd->tz_dsttime;
	}
	return 0;
}

long __vdso_time(long *t)
{
	const struct vdso_data *vd = real_data();

	if (in_timens(vd))
		vd = timens_real_data();
	long sec = (long)READ_ONCE(vd->basetime[0].sec);
	if (t)
		*t = sec;
	return sec;
}

int __vdso_clock_getres(clockid_t clock, struct kernel_timespec *res)
{
	const struct vdso_data *vd = real_data();
	u64 ns;

	if ((u32)clock >= 16)
		return (int)vdso_syscall2(NR_clock_getres, clock, (long)res);
	if (in_timens(vd))
		vd = timens_real_data();
	u32 msk = 1u << clock;
	if (msk & (VDSO_HRES | VDSO_RAW))
		ns = READ_ONCE(vd->hrtimer_res);
	else if (msk & VDSO_COARSE)
		ns = VDSO_LOW_RES_NSEC;
	else
		return (int)vdso_syscall2(NR_clock_getres, clock, (long)res);
	if (res) {
		res->tv_sec = 0;
		res->tv_nsec = (s64)ns;
	}
	return 0;
}

int clock_gettime(clockid_t, struct kernel_timespec *) __attribute__((weak, alias("__vdso_clock_gettime")));
int gettimeofday(struct kernel_timeval *, struct kernel_timezone *)
	__attribute__((weak, alias("__vdso_gettimeofday")));
long time(long *) __attribute__((weak, alias("__vdso_time")));
int clock_getres(clockid_t, struct kernel_timespec *) __attribute__((weak, alias("__vdso_clock_getres")));

} // extern "C"
