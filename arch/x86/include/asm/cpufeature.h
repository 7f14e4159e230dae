/* Capability tests on a CPU's record, and the all-CPU force and clear. */
#pragma once

#include <kavro/types.h>
#include <asm/cpufeatures.h>
#include <asm/cpuinfo.h>

static inline bool __cap_test(const u32 *words, unsigned int bit)
{
	return (words[bit / 32] >> (bit % 32)) & 1;
}
static inline void __cap_set(u32 *words, unsigned int bit)
{
	__atomic_fetch_or(&words[bit / 32], 1u << (bit % 32), __ATOMIC_RELAXED);
}
static inline void __cap_clear(u32 *words, unsigned int bit)
{
	__atomic_fetch_and(&words[bit / 32], ~(1u << (bit % 32)), __ATOMIC_RELAXED);
}

#define cpu_has(c, bit) __cap_test((c)->x86_capability, (bit))
#define boot_cpu_has(bit) cpu_has(&boot_cpu_data, (bit))
#define cpu_feature_enabled(bit) boot_cpu_has(bit)
#define static_cpu_has(bit) boot_cpu_has(bit)
#define set_cpu_cap(c, bit) __cap_set((c)->x86_capability, (bit))
#define boot_cpu_has_bug(bit) boot_cpu_has(bit)
#define cpu_has_bug(c, bit) cpu_has((c), (bit))

extern "C" {
extern u32 cpu_caps_cleared[NCAPINTS + NBUGINTS];
extern u32 cpu_caps_set[NCAPINTS + NBUGINTS];
/* Printed names by capability number (bug names by bug number); NULL: none. */
extern const char *const *const x86_cap_flags;
extern const char *const *const x86_bug_flags;
/* Non-zero once boot-time code patching has run. */
extern int alternatives_patched;

void clear_cpu_cap(struct cpuinfo_x86 *c, unsigned int feature);
void setup_clear_cpu_cap(unsigned int feature);
void do_clear_cpu_cap(struct cpuinfo_x86 *c, unsigned int feature);
/* Sets the bit for every CPU, warning when code was already patched without it. */
void setup_force_cpu_cap(unsigned int bit);
}

#define setup_force_cpu_bug(bit) setup_force_cpu_cap(bit)
#define setup_clear_cpu_bug(bit) setup_clear_cpu_cap(bit)

/* One entry of a CPU match table; a table ends at an entry without X86_CPU_ID_FLAG_ENTRY_VALID. */
struct x86_cpu_id {
	u16 vendor;
	u16 family;
	u16 model;
	u16 steppings;
	u16 feature;
	u16 flags;
	unsigned long driver_data;
};
#define X86_VENDOR_ANY 0xffff
#define X86_FAMILY_ANY 0
#define X86_MODEL_ANY 0
#define X86_STEPPING_ANY 0
#define X86_FEATURE_ANY 0
#define X86_CPU_ID_FLAG_ENTRY_VALID 1

struct x86_cpu_desc {
	u8 x86_family;
	u8 x86_vendor;
	u8 x86_model;
	u8 x86_stepping;
	u32 x86_microcode_rev;
};

extern "C" {
const struct x86_cpu_id *x86_match_cpu(const struct x86_cpu_id *match);
bool x86_cpu_has_min_microcode_rev(const struct x86_cpu_desc *table);
}
