/*
 * The CPU properties the time code needs, read straight from CPUID until
 * the CPU capability words exist; the features the TSC calibration forces
 * on are kept here too.
 */
#pragma once

#include <kavro/types.h>
#include <asm/special_insns.h>

static inline void time_cpuid(u32 leaf, u32 sub, u32 *a, u32 *b, u32 *c, u32 *d)
{
	*a = leaf;
	*c = sub;
	native_cpuid(a, b, c, d);
}

extern "C" {
/* The features forced on by calibration (CPUID/MSR-derived frequencies). */
extern bool tsc_feature_known_freq;
extern bool tsc_feature_reliable;
/* Cleared when the TSC is found unusable; the APIC timer then keeps its own mode. */
extern bool tsc_feature_deadline_cleared;
}

enum time_cpu_vendor { TIME_VENDOR_OTHER, TIME_VENDOR_INTEL, TIME_VENDOR_AMD };

struct time_cpu_info {
	enum time_cpu_vendor vendor;
	u32 max_leaf;
	u32 family;
	u32 model;
	bool tsc;
	bool constant_tsc;
	bool nonstop_tsc;
	bool tsc_adjust;
	bool tsc_deadline;
	bool arat;
	bool hypervisor;
	bool mwait;
	bool apic;
};

static inline bool time_cpu_has_waitpkg(void)
{
	u32 a, b, c, d;
	time_cpuid(0, 0, &a, &b, &c, &d);
	if (a < 7)
		return false;
	time_cpuid(7, 0, &a, &b, &c, &d);
	return c & (1u << 5);
}

static inline struct time_cpu_info time_cpu_read(void)
{
	struct time_cpu_info ci = {};
	u32 a, b, c, d;

	time_cpuid(0, 0, &a, &b, &c, &d);
	ci.max_leaf = a;
	if (b == 0x756e6547 && d == 0x49656e69 && c == 0x6c65746e)
		ci.vendor = TIME_VENDOR_INTEL;
	else if (b == 0x68747541 && d == 0x69746e65 && c == 0x444d4163)
		ci.vendor = TIME_VENDOR_AMD;
	time_cpuid(1, 0, &a, &b, &c, &d);
	ci.family = (a >> 8) & 0xf;
	ci.model = (a >> 4) & 0xf;
	if (ci.family == 0xf)
		ci.family += (a >> 20) & 0xff;
	if (ci.family >= 6)
		ci.model += ((a >> 16) & 0xf) << 4;
	ci.tsc = d & (1u << 4);
	ci.apic = d & (1u << 9);
	ci.tsc_deadline = c & (1u << 24);
	ci.hypervisor = c & (1u << 31);
	ci.mwait = c & (1u << 3);
	if (ci.max_leaf >= 6) {
		time_cpuid(6, 0, &a, &b, &c, &d);
		ci.arat = a & (1u << 2);
	}
	if (ci.max_leaf >= 7) {
		time_cpuid(7, 0, &a, &b, &c, &d);
		ci.tsc_adjust = b & (1u << 1);
	}
	time_cpuid(0x80000000, 0, &a, &b, &c, &d);
	if (a >= 0x80000007) {
		time_cpuid(0x80000007, 0, &a, &b, &c, &d);
		// The invariant TSC runs at a constant rate through every state.
		ci.constant_tsc = ci.nonstop_tsc = d & (1u << 8);
	}
	// Intel family 6 from model 0x0e and family 15 from model 3 count at a
	// constant rate even without the invariant bit.
	if (ci.vendor == TIME_VENDOR_INTEL &&
	    ((ci.family == 6 && ci.model >= 0x0e) || (ci.family == 0xf && ci.model >= 3)))
		ci.constant_tsc = true;
	if (tsc_feature_deadline_cleared)
		ci.tsc_deadline = false;
	return ci;
}
