// CPU identification: vendor, family, model and stepping, the capability
// words from CPUID, address widths, cache sizes, and the dependency rules
// that clearing a capability follows.

#include <kavro/bug.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/kstrtox.h>
#include <kavro/panic.h>
#include <kavro/printk.h>
#include <kavro/string.h>
#include <asm/cmdline.h>
#include <asm/cpufeature.h>
#include <asm/cpuid.h>
#include "cpu.h"

extern "C" {
u32 cpu_caps_cleared[NCAPINTS + NBUGINTS] __aligned(8);
u32 cpu_caps_set[NCAPINTS + NBUGINTS] __aligned(8);
const struct cpu_dev *this_cpu;
const struct cpu_dev *cpu_devs[X86_VENDOR_NUM];
}

// The vendors this kernel knows, in lookup order. Their set-up hooks come
// with the vendor-specific code; until then identification is generic.
static const struct cpu_dev intel_cpu_dev = {"Intel", {"GenuineIntel", nullptr}, nullptr, nullptr,
					     nullptr, nullptr, nullptr, X86_VENDOR_INTEL};
static const struct cpu_dev amd_cpu_dev = {"AMD", {"AuthenticAMD", nullptr}, nullptr, nullptr,
					   nullptr, nullptr, nullptr, X86_VENDOR_AMD};
static const struct cpu_dev hygon_cpu_dev = {"Hygon", {"HygonGenuine", nullptr}, nullptr, nullptr,
					     nullptr, nullptr, nullptr, X86_VENDOR_HYGON};
static const struct cpu_dev centaur_cpu_dev = {"Centaur", {"CentaurHauls", nullptr}, nullptr,
					       nullptr, nullptr, nullptr, nullptr, X86_VENDOR_CENTAUR};
static const struct cpu_dev zhaoxin_cpu_dev = {"zhaoxin", {"  Shanghai  ", nullptr}, nullptr,
					       nullptr, nullptr, nullptr, nullptr, X86_VENDOR_ZHAOXIN};

static void default_init(struct cpuinfo_x86 *c)
{
	cpu_detect_cache_sizes(c);
}

static const struct cpu_dev default_cpu = {"Unknown", {nullptr, nullptr}, nullptr, nullptr,
					   default_init, nullptr, nullptr, X86_VENDOR_UNKNOWN};

static const struct cpu_dev *const vendor_records[] = {
	&intel_cpu_dev, &amd_cpu_dev, &hygon_cpu_dev, &centaur_cpu_dev, &zhaoxin_cpu_dev,
};

extern "C" void init_cpu_devs(void)
{
	unsigned int n = 0;
	for (const struct cpu_dev *dev : vendor_records)
		if (n < X86_VENDOR_NUM)
			cpu_devs[n++] = dev;
}

extern "C" void cpu_detect(struct cpuinfo_x86 *c)
{
	u32 eax, ebx, ecx, edx;

	cpuid(0x00000000, &eax, &ebx, &ecx, &edx);
	c->cpuid_level = (int)eax;
	memcpy(&c->x86_vendor_id[0], &ebx, 4);
	memcpy(&c->x86_vendor_id[4], &edx, 4);
	memcpy(&c->x86_vendor_id[8], &ecx, 4);
	c->x86_vendor_id[12] = '\0';

	c->x86 = 4;
	if (c->cpuid_level >= 0x00000001) {
		u32 tfms, misc, junk, cap0;
		cpuid(0x00000001, &tfms, &misc, &junk, &cap0);
		u32 base_family = (tfms >> 8) & 0xf;
		c->x86 = base_family;
		if (base_family == 0xf)
			c->x86 += (tfms >> 20) & 0xff;
		c->x86_model = (tfms >> 4) & 0xf;
		if (base_family >= 0x6)
			c->x86_model += ((tfms >> 16) & 0xf) << 4;
		c->x86_stepping = tfms & 0xf;

		if (cap0 & (1u << 19)) {
			c->x86_clflush_size = ((misc >> 8) & 0xff) * 8;
			c->x86_cache_alignment = c->x86_clflush_size;
		}
	}
}

extern "C" void get_cpu_vendor(struct cpuinfo_x86 *c)
{
	const char *v = c->x86_vendor_id;

	for (int i = 0; i < X86_VENDOR_NUM; i++) {
		if (!cpu_devs[i])
			break;
		if (!strcmp(v, cpu_devs[i]->c_ident[0]) ||
		    (cpu_devs[i]->c_ident[1] && !strcmp(v, cpu_devs[i]->c_ident[1]))) {
			this_cpu = cpu_devs[i];
			c->x86_vendor = this_cpu->c_x86_vendor;
			return;
		}
	}
	pr_err_once("CPU: vendor_id '%s' unknown, using generic init.\n"
		    "CPU: Your system may be unstable.\n",
		    v);
	c->x86_vendor = X86_VENDOR_UNKNOWN;
	this_cpu = &default_cpu;
}

// Bits scattered over CPUID leaves that have no word of their own.
struct cpuid_bit {
	u16 feature;
	u8 reg;
	u8 bit;
	u32 level;
	u32 sub_leaf;
};
enum { CPUID_EAX, CPUID_EBX, CPUID_ECX, CPUID_EDX };

static const struct cpuid_bit cpuid_bits[] = {
	{X86_FEATURE_APERFMPERF, CPUID_ECX, 0, 0x00000006, 0},
	{X86_FEATURE_EPB, CPUID_ECX, 3, 0x00000006, 0},
	{X86_FEATURE_INTEL_PPIN, CPUID_EBX, 0, 0x00000007, 1},
	{X86_FEATURE_RRSBA_CTRL, CPUID_EDX, 2, 0x00000007, 2},
	{X86_FEATURE_BHI_CTRL, CPUID_EDX, 4, 0x00000007, 2},
	{X86_FEATURE_CQM_LLC, CPUID_EDX, 1, 0x0000000f, 0},
	{X86_FEATURE_CQM_OCCUP_LLC, CPUID_EDX, 0, 0x0000000f, 1},
	{X86_FEATURE_CQM_MBM_TOTAL, CPUID_EDX, 1, 0x0000000f, 1},
	{X86_FEATURE_CQM_MBM_LOCAL, CPUID_EDX, 2, 0x0000000f, 1},
	{X86_FEATURE_CAT_L3, CPUID_EBX, 1, 0x00000010, 0},
	{X86_FEATURE_CAT_L2, CPUID_EBX, 2, 0x00000010, 0},
	{X86_FEATURE_CDP_L3, CPUID_ECX, 2, 0x00000010, 1},
	{X86_FEATURE_CDP_L2, CPUID_ECX, 2, 0x00000010, 2},
	{X86_FEATURE_MBA, CPUID_EBX, 3, 0x00000010, 0},
	{X86_FEATURE_PER_THREAD_MBA, CPUID_ECX, 0, 0x00000010, 3},
	{X86_FEATURE_SGX1, CPUID_EAX, 0, 0x00000012, 0},
	{X86_FEATURE_SGX2, CPUID_EAX, 1, 0x00000012, 0},
	{X86_FEATURE_SGX_EDECCSSA, CPUID_EAX, 11, 0x00000012, 0},
	{X86_FEATURE_HW_PSTATE, CPUID_EDX, 7, 0x80000007, 0},
	{X86_FEATURE_CPB, CPUID_EDX, 9, 0x80000007, 0},
	{X86_FEATURE_PROC_FEEDBACK, CPUID_EDX, 11, 0x80000007, 0},
	{X86_FEATURE_FAST_CPPC, CPUID_EDX, 15, 0x80000007, 0},
	{X86_FEATURE_MBA, CPUID_EBX, 6, 0x80000008, 0},
	{X86_FEATURE_COHERENCY_SFW_NO, CPUID_EBX, 31, 0x8000001f, 0},
	{X86_FEATURE_SMBA, CPUID_EBX, 2, 0x80000020, 0},
	{X86_FEATURE_BMEC, CPUID_EBX, 3, 0x80000020, 0},
	{X86_FEATURE_TSA_SQ_NO, CPUID_ECX, 1, 0x80000021, 0},
	{X86_FEATURE_TSA_L1_NO, CPUID_ECX, 2, 0x80000021, 0},
	{X86_FEATURE_PERFMON_V2, CPUID_EAX, 0, 0x80000022, 0},
	{X86_FEATURE_AMD_LBR_V2, CPUID_EAX, 1, 0x80000022, 0},
	{X86_FEATURE_AMD_LBR_PMC_FREEZE, CPUID_EAX, 2, 0x80000022, 0},
};
static_assert(ARRAY_SIZE(cpuid_bits) == 31);

extern "C" void init_scattered_cpuid_features(struct cpuinfo_x86 *c)
{
	for (const struct cpuid_bit &cb : cpuid_bits) {
		u32 max_level = cpuid_eax(cb.level & 0xffff0000);
		if (max_level < cb.level || max_level > (cb.level | 0xffff))
			continue;
		u32 regs[4];
		cpuid_count(cb.level, cb.sub_leaf, &regs[CPUID_EAX], &regs[CPUID_EBX],
			    &regs[CPUID_ECX], &regs[CPUID_EDX]);
		if (regs[cb.reg] & (1u << cb.bit))
			set_cpu_cap(c, cb.feature);
	}
}

extern "C" void apply_forced_caps(struct cpuinfo_x86 *c)
{
	for (int i = 0; i < NCAPINTS + NBUGINTS; i++) {
		c->x86_capability[i] &= ~cpu_caps_cleared[i];
		c->x86_capability[i] |= cpu_caps_set[i];
	}
}

static void init_speculation_control(struct cpuinfo_x86 *c)
{
	if (cpu_has(c, X86_FEATURE_SPEC_CTRL)) {
		set_cpu_cap(c, X86_FEATURE_IBRS);
		set_cpu_cap(c, X86_FEATURE_IBPB);
		set_cpu_cap(c, X86_FEATURE_SPEC_CTRL_MSR_PRESENT);
	}
	if (cpu_has(c, X86_FEATURE_INTEL_STIBP))
		set_cpu_cap(c, X86_FEATURE_STIBP);
	if (cpu_has(c, X86_FEATURE_INTEL_SSBD) || cpu_has(c, X86_FEATURE_VIRT_SSBD))
		set_cpu_cap(c, X86_FEATURE_SSBD);
	if (cpu_has(c, X86_FEATURE_AMD_IBRS)) {
		set_cpu_cap(c, X86_FEATURE_IBRS);
		set_cpu_cap(c, X86_FEATURE_SPEC_CTRL_MSR_PRESENT);
	}
	if (cpu_has(c, X86_FEATURE_AMD_IBPB))
		set_cpu_cap(c, X86_FEATURE_IBPB);
	if (cpu_has(c, X86_FEATURE_AMD_STIBP)) {
		set_cpu_cap(c, X86_FEATURE_STIBP);
		set_cpu_cap(c, X86_FEATURE_SPEC_CTRL_MSR_PRESENT);
	}
	if (cpu_has(c, X86_FEATURE_AMD_SSBD)) {
		set_cpu_cap(c, X86_FEATURE_SSBD);
		set_cpu_cap(c, X86_FEATURE_SPEC_CTRL_MSR_PRESENT);
		clear_cpu_cap(c, X86_FEATURE_VIRT_SSBD);
	}
}

extern "C" void get_cpu_cap(struct cpuinfo_x86 *c)
{
	u32 eax, ebx, ecx, edx;

	if (c->cpuid_level >= 0x00000001) {
		cpuid(0x00000001, &eax, &ebx, &ecx, &edx);
		c->x86_capability[CPUID_1_ECX] = ecx;
		c->x86_capability[CPUID_1_EDX] = edx;
	}
	if (c->cpuid_level >= 0x00000006)
		c->x86_capability[CPUID_6_EAX] = cpuid_eax(0x00000006);
	if (c->cpuid_level >= 0x00000007) {
		cpuid_count(0x00000007, 0, &eax, &ebx, &ecx, &edx);
		c->x86_capability[CPUID_7_0_EBX] = ebx;
		c->x86_capability[CPUID_7_ECX] = ecx;
		c->x86_capability[CPUID_7_EDX] = edx;
		if (eax >= 1) {
			cpuid_count(0x00000007, 1, &eax, &ebx, &ecx, &edx);
			c->x86_capability[CPUID_7_1_EAX] = eax;
		}
	}
	if (c->cpuid_level >= 0x0000000d) {
		cpuid_count(0x0000000d, 1, &eax, &ebx, &ecx, &edx);
		c->x86_capability[CPUID_D_1_EAX] = eax;
	}

	eax = cpuid_eax(0x80000000);
	c->extended_cpuid_level = eax;
	if ((eax & 0xffff0000) == 0x80000000) {
		if (eax >= 0x80000001) {
			cpuid(0x80000001, &eax, &ebx, &ecx, &edx);
			c->x86_capability[CPUID_8000_0001_ECX] = ecx;
			c->x86_capability[CPUID_8000_0001_EDX] = edx;
		}
	} else {
		c->extended_cpuid_level = 0;
	}
	u32 ext = c->extended_cpuid_level;
	if (ext >= 0x80000007) {
		cpuid(0x80000007, &eax, &ebx, &ecx, &edx);
		c->x86_capability[CPUID_8000_0007_EBX] = ebx;
		c->x86_power = (int)edx;
	}
	if (ext >= 0x80000008) {
		cpuid(0x80000008, &eax, &ebx, &ecx, &edx);
		c->x86_capability[CPUID_8000_0008_EBX] = ebx;
	}
	if (ext >= 0x8000000a)
		c->x86_capability[CPUID_8000_000A_EDX] = cpuid_edx(0x8000000a);
	if (ext >= 0x8000001f)
		c->x86_capability[CPUID_8000_001F_EAX] = cpuid_eax(0x8000001f);
	if (ext >= 0x80000021)
		c->x86_capability[CPUID_8000_0021_EAX] = cpuid_eax(0x80000021);

	init_scattered_cpuid_features(c);
	init_speculation_control(c);
	apply_forced_caps(c);
}

extern "C" void get_cpu_address_sizes(struct cpuinfo_x86 *c)
{
	if (cpu_has(c, X86_FEATURE_CPUID) && c->extended_cpuid_level >= 0x80000008) {
		u32 eax = cpuid_eax(0x80000008);
		c->x86_virt_bits = (eax >> 8) & 0xff;
		c->x86_phys_bits = eax & 0xff;
		if (!c->x86_clflush_size)
			c->x86_clflush_size = 32;
	} else {
		c->x86_clflush_size = 64;
		c->x86_phys_bits = 36;
		c->x86_virt_bits = 48;
	}
	c->x86_cache_bits = c->x86_phys_bits;
	c->x86_cache_alignment = c->x86_clflush_size;
}

// Features that need a minimum CPUID level; a hypervisor may set the bit
// while hiding the leaf.
static const struct {
	unsigned int feature;
	u32 level;
} cpuid_dependent_features[] = {
	{X86_FEATURE_MONITOR, 0x00000005},
	{X86_FEATURE_DCA, 0x00000009},
	{X86_FEATURE_XSAVE, 0x0000000d},
};

extern "C" void filter_cpuid_features(struct cpuinfo_x86 *c, bool warn)
{
	for (const auto &df : cpuid_dependent_features) {
		if (!cpu_has(c, df.feature))
			continue;
		if (!((s32)df.level < 0 ? df.level > c->extended_cpuid_level
					: (s32)df.level > c->cpuid_level))
			continue;
		clear_cpu_cap(c, df.feature);
		if (!warn)
			continue;
		pr_warn("CPU: CPU feature %s disabled, no CPUID level 0x%x\n",
			x86_cap_flags[df.feature] ? x86_cap_flags[df.feature] : "?", df.level);
	}
}

extern "C" void cpu_detect_cache_sizes(struct cpuinfo_x86 *c)
{
	u32 eax, ebx, ecx, edx;
	u32 n = c->extended_cpuid_level;

	if (n >= 0x80000005) {
		cpuid(0x80000005, &eax, &ebx, &ecx, &edx);
		c->x86_cache_size = (ecx >> 24) + (edx >> 24);
		c->x86_tlbsize = 0;
	}
	if (n < 0x80000006)
		return;
	cpuid(0x80000006, &eax, &ebx, &ecx, &edx);
	c->x86_tlbsize += ((ebx >> 16) & 0xfff) + (ebx & 0xfff);
	c->x86_cache_size = ecx >> 16;
}

static bool is_blank(char ch)
{
	return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v';
}

extern "C" void get_model_name(struct cpuinfo_x86 *c)
{
	if (c->extended_cpuid_level < 0x80000004)
		return;

	u32 *v = reinterpret_cast<u32 *>(c->x86_model_id);
	cpuid(0x80000002, &v[0], &v[1], &v[2], &v[3]);
	cpuid(0x80000003, &v[4], &v[5], &v[6], &v[7]);
	cpuid(0x80000004, &v[8], &v[9], &v[10], &v[11]);
	c->x86_model_id[48] = 0;

	char *p = c->x86_model_id, *q = p;
	while (*p == ' ')
		p++;
	if (p != q)
		memmove(q, p, strlen(p) + 1);
	size_t len = strlen(q);
	while (len && is_blank(q[len - 1]))
		q[--len] = '\0';
}

// Pairs (feature, prerequisite): clearing the prerequisite clears the feature.
static const struct {
	unsigned int feature;
	unsigned int depends;
} cpuid_deps[] = {
	{X86_FEATURE_FXSR, X86_FEATURE_FPU},
	{X86_FEATURE_XSAVEOPT, X86_FEATURE_XSAVE},
	{X86_FEATURE_XSAVEC, X86_FEATURE_XSAVE},
	{X86_FEATURE_XSAVES, X86_FEATURE_XSAVE},
	{X86_FEATURE_AVX, X86_FEATURE_XSAVE},
	{X86_FEATURE_PKU, X86_FEATURE_XSAVE},
	{X86_FEATURE_MPX, X86_FEATURE_XSAVE},
	{X86_FEATURE_XGETBV1, X86_FEATURE_XSAVE},
	{X86_FEATURE_CMOV, X86_FEATURE_FXSR},
	{X86_FEATURE_MMX, X86_FEATURE_FXSR},
	{X86_FEATURE_MMXEXT, X86_FEATURE_MMX},
	{X86_FEATURE_FXSR_OPT, X86_FEATURE_FXSR},
	{X86_FEATURE_XSAVE, X86_FEATURE_FXSR},
	{X86_FEATURE_SSE, X86_FEATURE_FXSR},
	{X86_FEATURE_SSE2, X86_FEATURE_SSE},
	{X86_FEATURE_PNI, X86_FEATURE_SSE2},
	{X86_FEATURE_SSE4_1, X86_FEATURE_SSE2},
	{X86_FEATURE_SSE4_2, X86_FEATURE_SSE2},
	{X86_FEATURE_PCLMULQDQ, X86_FEATURE_SSE2},
	{X86_FEATURE_SSSE3, X86_FEATURE_SSE2},
	{X86_FEATURE_F16C, X86_FEATURE_SSE2},
	{X86_FEATURE_AES, X86_FEATURE_SSE2},
	{X86_FEATURE_SHA_NI, X86_FEATURE_SSE2},
	{X86_FEATURE_GFNI, X86_FEATURE_SSE2},
	{X86_FEATURE_PNI, X86_FEATURE_SSE2},
	{X86_FEATURE_FMA, X86_FEATURE_AVX},
	{X86_FEATURE_VAES, X86_FEATURE_AVX},
	{X86_FEATURE_VPCLMULQDQ, X86_FEATURE_AVX},
	{X86_FEATURE_AVX2, X86_FEATURE_AVX},
	{X86_FEATURE_AVX512F, X86_FEATURE_AVX},
	{X86_FEATURE_AVX512IFMA, X86_FEATURE_AVX512F},
	{X86_FEATURE_AVX512PF, X86_FEATURE_AVX512F},
	{X86_FEATURE_AVX512ER, X86_FEATURE_AVX512F},
	{X86_FEATURE_AVX512CD, X86_FEATURE_AVX512F},
	{X86_FEATURE_AVX512DQ, X86_FEATURE_AVX512F},
	{X86_FEATURE_AVX512BW, X86_FEATURE_AVX512F},
	{X86_FEATURE_AVX512VL, X86_FEATURE_AVX512F},
	{X86_FEATURE_AVX512VBMI, X86_FEATURE_AVX512F},
	{X86_FEATURE_AVX512_4VNNIW, X86_FEATURE_AVX512F},
	{X86_FEATURE_AVX512_4FMAPS, X86_FEATURE_AVX512F},
	{X86_FEATURE_AVX512_VPOPCNTDQ, X86_FEATURE_AVX512F},
	{X86_FEATURE_AVX512_VBMI2, X86_FEATURE_AVX512VL},
	{X86_FEATURE_AVX512_VNNI, X86_FEATURE_AVX512VL},
	{X86_FEATURE_AVX512_BITALG, X86_FEATURE_AVX512VL},
	{X86_FEATURE_AVX512_VP2INTERSECT, X86_FEATURE_AVX512VL},
	{X86_FEATURE_AVX512_BF16, X86_FEATURE_AVX512VL},
	{X86_FEATURE_AVX512_FP16, X86_FEATURE_AVX512BW},
	{X86_FEATURE_CQM_OCCUP_LLC, X86_FEATURE_CQM_LLC},
	{X86_FEATURE_CQM_MBM_TOTAL, X86_FEATURE_CQM_LLC},
	{X86_FEATURE_CQM_MBM_LOCAL, X86_FEATURE_CQM_LLC},
	{X86_FEATURE_BMEC, X86_FEATURE_CQM_MBM_TOTAL},
	{X86_FEATURE_BMEC, X86_FEATURE_CQM_MBM_LOCAL},
	{X86_FEATURE_PER_THREAD_MBA, X86_FEATURE_MBA},
	{X86_FEATURE_SGX_LC, X86_FEATURE_SGX},
	{X86_FEATURE_SGX1, X86_FEATURE_SGX},
	{X86_FEATURE_SGX2, X86_FEATURE_SGX1},
	{X86_FEATURE_SGX_EDECCSSA, X86_FEATURE_SGX1},
	{X86_FEATURE_ENQCMD, X86_FEATURE_XSAVES},
	{X86_FEATURE_XFD, X86_FEATURE_XSAVES},
	{X86_FEATURE_XFD, X86_FEATURE_XGETBV1},
	{X86_FEATURE_AMX_TILE, X86_FEATURE_XFD},
	{X86_FEATURE_SHSTK, X86_FEATURE_XSAVES},
	{X86_FEATURE_FRED, X86_FEATURE_LKGS},
};
static_assert(ARRAY_SIZE(cpuid_deps) == 63);

constexpr unsigned int MAX_FEATURE_BITS = (NCAPINTS + NBUGINTS) * 32;

static void clear_feature(struct cpuinfo_x86 *c, unsigned int feature)
{
	if (!c) {
		__cap_clear(boot_cpu_data.x86_capability, feature);
		__cap_set(cpu_caps_cleared, feature);
	} else {
		__cap_clear(c->x86_capability, feature);
	}
}

extern "C" void do_clear_cpu_cap(struct cpuinfo_x86 *c, unsigned int feature)
{
	if (WARN_ON(feature >= MAX_FEATURE_BITS))
		return;
	WARN_ON(boot_cpu_has(feature) && alternatives_patched);

	clear_feature(c, feature);

	u32 disabled[NCAPINTS + NBUGINTS] = {};
	__cap_set(disabled, feature);
	bool changed;
	do {
		changed = false;
		for (const auto &d : cpuid_deps) {
			if (!__cap_test(disabled, d.depends) || __cap_test(disabled, d.feature))
				continue;
			changed = true;
			__cap_set(disabled, d.feature);
			clear_feature(c, d.feature);
		}
	} while (changed);
}

extern "C" void clear_cpu_cap(struct cpuinfo_x86 *c, unsigned int feature)
{
	do_clear_cpu_cap(c, feature);
}

extern "C" void setup_clear_cpu_cap(unsigned int feature)
{
	do_clear_cpu_cap(nullptr, feature);
}

extern "C" void setup_force_cpu_cap(unsigned int bit)
{
	if (WARN_ON(bit >= MAX_FEATURE_BITS))
		return;
	WARN_ON(!boot_cpu_has(bit) && alternatives_patched);
	set_cpu_cap(&boot_cpu_data, bit);
	__cap_set(cpu_caps_set, bit);
}

// "clearcpuid=a,b,...": names or bit numbers to turn off on every CPU.
static void parse_clearcpuid(const char *cmdline)
{
	char arg[128];
	int len = cmdline_find_option(cmdline, "clearcpuid", arg, sizeof(arg));
	if (len <= 0)
		return;

	bool taint = false;
	pr_info("Clearing CPUID bits:");
	char *opt = arg;
	while (opt && *opt) {
		char *comma = strchr(opt, ',');
		if (comma)
			*comma = '\0';
		unsigned int bit;
		if (!kstrtouint(opt, 10, &bit)) {
			if (bit < NCAPINTS * 32) {
				if (x86_cap_flags[bit])
					pr_cont(" %s", x86_cap_flags[bit]);
				else
					pr_cont(" %d:%d", bit >> 5, bit & 31);
				setup_clear_cpu_cap(bit);
				taint = true;
			}
		} else {
			bool found = false;
			for (bit = 0; bit < NCAPINTS * 32; bit++) {
				if (!x86_cap_flags[bit] || strcmp(x86_cap_flags[bit], opt))
					continue;
				pr_cont(" %s", x86_cap_flags[bit]);
				setup_clear_cpu_cap(bit);
				taint = true;
				found = true;
				break;
			}
			if (!found)
				pr_cont(" (unknown: %s)", opt);
		}
		opt = comma ? comma + 1 : nullptr;
	}
	pr_cont("\n");
	if (taint)
		add_taint(TAINT_CPU_OUT_OF_SPEC, LOCKDEP_STILL_OK);
}

extern "C" void cpu_parse_early_param(void)
{
	const char *cmdline = boot_command_line;
	char arg[128];

	if (cmdline_find_option_bool(cmdline, "noxsave"))
		setup_clear_cpu_cap(X86_FEATURE_XSAVE);
	if (cmdline_find_option_bool(cmdline, "noxsaveopt"))
		setup_clear_cpu_cap(X86_FEATURE_XSAVEOPT);
	if (cmdline_find_option_bool(cmdline, "noxsaves"))
		setup_clear_cpu_cap(X86_FEATURE_XSAVES);
	if (cmdline_find_option_bool(cmdline, "nousershstk"))
		setup_clear_cpu_cap(X86_FEATURE_USER_SHSTK);

	// The flexible event delivery mode is off unless asked for.
	if (cmdline_find_option(cmdline, "fred", arg, sizeof(arg)) <= 0 || strcmp(arg, "on"))
		setup_clear_cpu_cap(X86_FEATURE_FRED);

	parse_clearcpuid(cmdline);
}

extern "C" void print_cpu_info(struct cpuinfo_x86 *c)
{
	const char *vendor = nullptr;

	if (c->x86_vendor < X86_VENDOR_NUM) {
		for (const struct cpu_dev *dev : vendor_records)
			if (dev->c_x86_vendor == c->x86_vendor)
				vendor = dev->c_vendor;
	} else if (c->cpuid_level >= 0) {
		vendor = c->x86_vendor_id;
	}

	if (vendor && !strstr(c->x86_model_id, vendor))
		pr_cont("%s ", vendor);
	if (c->x86_model_id[0])
		pr_cont("%s", c->x86_model_id);
	else
		pr_cont("%d86", c->x86);
	pr_cont(" (family: 0x%x, model: 0x%x", c->x86, c->x86_model);
	if (c->x86_stepping || c->cpuid_level >= 0)
		pr_cont(", stepping: 0x%x)\n", c->x86_stepping);
	else
		pr_cont(")\n");
}

extern "C" const struct x86_cpu_id *x86_match_cpu(const struct x86_cpu_id *match)
{
	const struct cpuinfo_x86 *c = &boot_cpu_data;

	for (const struct x86_cpu_id *m = match; m->flags & X86_CPU_ID_FLAG_ENTRY_VALID; m++) {
		if (m->vendor != X86_VENDOR_ANY && c->x86_vendor != m->vendor)
			continue;
		if (m->family != X86_FAMILY_ANY && c->x86 != m->family)
			continue;
		if (m->model != X86_MODEL_ANY && c->x86_model != m->model)
			continue;
		if (m->steppings != X86_STEPPING_ANY && !(m->steppings & (1u << c->x86_stepping)))
			continue;
		if (m->feature != X86_FEATURE_ANY && !cpu_has(c, m->feature))
			continue;
		return m;
	}
	return nullptr;
}

extern "C" bool x86_cpu_has_min_microcode_rev(const struct x86_cpu_desc *table)
{
	const struct cpuinfo_x86 *c = &boot_cpu_data;

	for (const struct x86_cpu_desc *m = table; m->x86_family | m->x86_model; m++) {
		if (c->x86_vendor != m->x86_vendor || c->x86 != m->x86_family ||
		    c->x86_model != m->x86_model || c->x86_stepping != m->x86_stepping)
			continue;
		return c->microcode >= m->x86_microcode_rev;
	}
	return false;
}
