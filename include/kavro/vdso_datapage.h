/*
 * The time data page that the kernel writes and the vDSO reads in user
 * mode: the layout is an ABI between the two halves, fixed here once.
 * Kept free of kernel-only headers so that the vDSO can include it.
 */
#pragma once

#include <uapi/kavro/types.h>

#define VDSO_BASES 12      /* one base time per clock id 0..11 */
#define VDSO_DATA_OFFSET 0x80 /* the records start here inside the page */
#define VDSO_RNG_OFFSET 0x280
#define VDSO_CLOCKMODE_TIMENS 0x7fffffff /* this is a time namespace's page */

/* The clocks each class of reader serves (bit = clock id). */
#define VDSO_HRES ((1u << 0) | (1u << 1) | (1u << 7) | (1u << 11))
#define VDSO_COARSE ((1u << 5) | (1u << 6))
#define VDSO_RAW (1u << 4)

/* Resolution of the coarse clocks: one tick at 250 Hz. */
#define VDSO_LOW_RES_NSEC 4000000

struct vdso_timestamp {
	__u64 sec;
	__u64 nsec; /* shifted left by `shift` for the high-resolution clocks */
};

struct timens_offset {
	__s64 sec;
	__u64 nsec;
};

/* Record 0 serves the high-resolution and coarse clocks, record 1 the raw one. */
struct vdso_data {
	__u32 seq; /* odd while the kernel updates */
	__s32 clock_mode;
	__u64 cycle_last;
	__u64 max_cycles;
	__u64 mask;
	__u32 mult;
	__u32 shift;
	union {
		struct vdso_timestamp basetime[VDSO_BASES];
		struct timens_offset offset[VDSO_BASES];
	};
	__s32 tz_minuteswest;
	__s32 tz_dsttime;
	__u32 hrtimer_res;
	__u32 __unused;
};

static_assert(sizeof(struct vdso_data) == 248, "a vdso_data record is 248 bytes");
static_assert(__builtin_offsetof(struct vdso_data, basetime) == 40, "base times follow the readout");
static_assert(__builtin_offsetof(struct vdso_data, tz_minuteswest) == 232, "time zone after the bases");

struct vdso_rng_data {
	__u64 generation;
	__u8 is_ready;
};

/* The whole data page as both sides see it. */
struct vdso_data_page {
	__u8 __pad0[VDSO_DATA_OFFSET];
	struct vdso_data data[2];
	__u8 __pad1[VDSO_RNG_OFFSET - VDSO_DATA_OFFSET - 2 * sizeof(struct vdso_data)];
	struct vdso_rng_data rng;
	__u8 __pad2[4096 - VDSO_RNG_OFFSET - 16];
};

static_assert(sizeof(struct vdso_data_page) == 4096, "the data page is one page");
static_assert(__builtin_offsetof(struct vdso_data_page, data[1]) == 0x178, "raw record at 0x178");
static_assert(__builtin_offsetof(struct vdso_data_page, rng) == VDSO_RNG_OFFSET, "rng data at 0x280");
