// CPU identification from captured CPUID tables: vendor, family, model,
// the capability words, address widths, the brand string, dependency
// clearing, the clearcpuid= option and the CPU match tables.
#include <gtest/gtest.h>
#include <cstdint>
#include <string>
#include <vector>

#include "kavro_host.h"
#include <asm/cpufeature.h>
#include <asm/cpuinfo.h>
#include <asm/topology.h>
#include <kavro/panic.h>
#include <kavro/smp.h>
#include <kavro/string.h>

extern "C" {
void init_cpu_devs(void);
extern char boot_command_line[];
unsigned long taint_flags_seen;
void add_taint(unsigned int flag, enum lockdep_ok lockdep_ok)
{
	taint_flags_seen |= 1ul << flag;
}
u32 cpuid_to_apicid[NR_CPUS];
u64 topology_read_apicbase(void)
{
	return 1u << 8;
}
u32 topology_read_apic_id(u32 initial_apicid)
{
	return initial_apicid;
}
int smp_found_config = 1;
}

namespace {

struct leaf {
	u32 leaf, sub, a, b, c, d;
};

// Captured from QEMU's "max" CPU model (TCG).
const std::vector<leaf> qemu_max = {
	{0x00000000, 0, 0x0000000d, 0x68747541, 0x444d4163, 0x69746e65},
	{0x00000001, 0, 0x00060fb1, 0x00000800, 0xf6d8320b, 0x0fcbfbfd},
	{0x00000006, 0, 0x00000004, 0x00000000, 0x00000000, 0x00000000},
	{0x00000007, 0, 0x00000000, 0x01d843a9, 0x8001020c, 0x00000000},
	{0x00000007, 1, 0x00000000, 0x00000000, 0x00000000, 0x00000000},
	{0x0000000b, 0, 0x00000000, 0x00000001, 0x00000100, 0x00000000},
	{0x0000000b, 1, 0x00000000, 0x00000001, 0x00000201, 0x00000000},
	{0x0000000d, 1, 0x00000005, 0x000003c8, 0x00000000, 0x00000000},
	{0x80000000, 0, 0x8000000a, 0x68747541, 0x444d4163, 0x69746e65},
	{0x80000001, 0, 0x00060fb1, 0x00000000, 0x00000075, 0xedd3fbfd},
	{0x80000002, 0, 0x554d4551, 0x47435420, 0x55504320, 0x72657620},
	{0x80000003, 0, 0x6e6f6973, 0x352e3220, 0x0000002b, 0x00000000},
	{0x80000004, 0, 0x00000000, 0x00000000, 0x00000000, 0x00000000},
	{0x80000005, 0, 0x01ff01ff, 0x01ff01ff, 0x40020140, 0x40020140},
	{0x80000006, 0, 0x00000000, 0x42004200, 0x02008140, 0x00808140},
	{0x80000007, 0, 0x00000000, 0x00000000, 0x00000000, 0x00000000},
	{0x80000008, 0, 0x00003928, 0x00000000, 0x00000000, 0x00000000},
	{0x8000000a, 0, 0x00000001, 0x00000010, 0x00000000, 0x10010001},
};

// Captured from QEMU's "qemu64" CPU model.
const std::vector<leaf> qemu64 = {
	{0x00000000, 0, 0x0000000d, 0x68747541, 0x444d4163, 0x69746e65},
	{0x00000001, 0, 0x00060fb1, 0x00000800, 0x80002001, 0x078bfbfd},
	{0x0000000b, 0, 0x00000000, 0x00000001, 0x00000100, 0x00000000},
	{0x0000000b, 1, 0x00000000, 0x00000001, 0x00000201, 0x00000000},
	{0x80000000, 0, 0x8000000a, 0x68747541, 0x444d4163, 0x69746e65},
	{0x80000001, 0, 0x00060fb1, 0x00000000, 0x00000005, 0x2193fbfd},
	{0x80000002, 0, 0x554d4551, 0x72695620, 0x6c617574, 0x55504320},
	{0x80000003, 0, 0x72657620, 0x6e6f6973, 0x352e3220, 0x0000002b},
	{0x80000005, 0, 0x01ff01ff, 0x01ff01ff, 0x40020140, 0x40020140},
	{0x80000006, 0, 0x00000000, 0x42004200, 0x02008140, 0x00808140},
	{0x80000008, 0, 0x00003028, 0x00000000, 0x00000000, 0x00000000},
	{0x8000000a, 0, 0x00000001, 0x00000010, 0x00000000, 0x00000000},
};

// A hand-written Intel CPU: family 6 model 0x55 stepping 7, with a brand
// string padded by blanks on both sides.
const std::vector<leaf> intel_skx = {
	{0x00000000, 0, 0x00000016, 0x756e6547, 0x6c65746e, 0x49656e69},
	{0x00000001, 0, 0x00050657, 0x00100800, 0x7ffefbff, 0xbfebfbff},
	{0x00000007, 0, 0x00000000, 0xd39ffffb, 0x00000818, 0xbc002e00},
	{0x80000000, 0, 0x80000008, 0, 0, 0},
	// "  Intel(R) Xeon(R)    " split over the three brand leaves.
	{0x80000002, 0, 0x6e492020, 0x286c6574, 0x58202952, 0x286e6f65},
	{0x80000003, 0, 0x20202952, 0x00002020, 0x00000000, 0x00000000},
	{0x80000004, 0, 0x00000000, 0x00000000, 0x00000000, 0x00000000},
	{0x80000008, 0, 0x0000302e, 0, 0, 0},
};

void load(const std::vector<leaf> &t)
{
	hosted_cpuid_clear();
	for (const auto &l : t)
		hosted_cpuid_set(l.leaf, l.sub, l.a, l.b, l.c, l.d);
}

class CpuIdentify : public ::testing::Test {
protected:
	void SetUp() override
	{
		memset(&c, 0, sizeof(c));
		memset(cpu_caps_set, 0, sizeof(u32) * (NCAPINTS + NBUGINTS));
		memset(cpu_caps_cleared, 0, sizeof(u32) * (NCAPINTS + NBUGINTS));
		saved_boot = boot_cpu_data;
		boot_command_line[0] = '\0';
		taint_flags_seen = 0;
		hosted_take_log();
	}
	void TearDown() override
	{
		boot_cpu_data = saved_boot;
		memset(cpu_caps_set, 0, sizeof(u32) * (NCAPINTS + NBUGINTS));
		memset(cpu_caps_cleared, 0, sizeof(u32) * (NCAPINTS + NBUGINTS));
		boot_command_line[0] = '\0';
	}
	// The generic identification steps, as a CPU's full pass runs them.
	void identify(const std::vector<leaf> &t)
	{
		load(t);
		init_cpu_devs();
		cpu_detect(&c);
		get_cpu_vendor(&c);
		get_cpu_cap(&c);
		set_cpu_cap(&c, X86_FEATURE_CPUID);
		get_cpu_address_sizes(&c);
		get_model_name(&c);
	}
	struct cpuinfo_x86 c;
	struct cpuinfo_x86 saved_boot;
};


TEST_F(CpuIdentify, captured_models_decode)
{
	struct {
		const char *name;
		const std::vector<leaf> *table;
		u8 vendor, family, model, stepping, phys, virt;
		const char *model_id;
		std::vector<unsigned int> has, lacks;
	} cases[] = {
		{"qemu max", &qemu_max, X86_VENDOR_AMD, 0xf, 0x6b, 1, 40, 57, "QEMU TCG CPU version 2.5+",
		 {X86_FEATURE_APIC, X86_FEATURE_NX, X86_FEATURE_LM, X86_FEATURE_SMEP, X86_FEATURE_SMAP,
		  X86_FEATURE_ERMS, X86_FEATURE_FSGSBASE, X86_FEATURE_LA57, X86_FEATURE_ARAT,
		  X86_FEATURE_XSAVEOPT, X86_FEATURE_SVM, X86_FEATURE_NPT, X86_FEATURE_RDTSCP,
		  X86_FEATURE_AVX, X86_FEATURE_HYPERVISOR, X86_FEATURE_RDRAND},
		 {X86_FEATURE_TSC_DEADLINE_TIMER, X86_FEATURE_X2APIC, X86_FEATURE_PCID}},
		{"qemu64", &qemu64, X86_VENDOR_AMD, 0xf, 0x6b, 1, 40, 48, "QEMU Virtual CPU version 2.5+",
		 {X86_FEATURE_APIC, X86_FEATURE_PNI, X86_FEATURE_CX16, X86_FEATURE_NX, X86_FEATURE_LM,
		  X86_FEATURE_SYSCALL, X86_FEATURE_HYPERVISOR},
		 {X86_FEATURE_X2APIC, X86_FEATURE_SMEP, X86_FEATURE_ERMS, X86_FEATURE_XSAVE,
		  X86_FEATURE_RDTSCP, X86_FEATURE_PCID, X86_FEATURE_NPT}},
		{"intel skylake-sp", &intel_skx, X86_VENDOR_INTEL, 6, 0x55, 7, 46, 48, "Intel(R) Xeon(R)",
		 {X86_FEATURE_X2APIC, X86_FEATURE_TSC_DEADLINE_TIMER, X86_FEATURE_AVX512F,
		  X86_FEATURE_MD_CLEAR, X86_FEATURE_SPEC_CTRL, X86_FEATURE_IBRS, X86_FEATURE_IBPB,
		  X86_FEATURE_SPEC_CTRL_MSR_PRESENT, X86_FEATURE_STIBP, X86_FEATURE_SSBD},
		 {X86_FEATURE_NX}},
	};
	for (auto &t : cases) {
		SCOPED_TRACE(t.name);
		memset(&c, 0, sizeof(c));
		identify(*t.table);
		EXPECT_EQ(c.x86_vendor, t.vendor);
		EXPECT_EQ(c.x86, t.family);
		EXPECT_EQ(c.x86_model, t.model);
		EXPECT_EQ(c.x86_stepping, t.stepping);
		EXPECT_EQ(c.x86_phys_bits, t.phys);
		EXPECT_EQ(c.x86_virt_bits, t.virt);
		EXPECT_EQ(c.x86_clflush_size, 64);
		EXPECT_STREQ(c.x86_model_id, t.model_id) << "leading and trailing blanks are removed";
		for (unsigned int bit : t.has)
			EXPECT_TRUE(cpu_has(&c, bit)) << "missing " << (x86_cap_flags[bit] ? x86_cap_flags[bit] : "?") << " (" << bit << ")";
		for (unsigned int bit : t.lacks)
			EXPECT_FALSE(cpu_has(&c, bit)) << "unexpected " << (x86_cap_flags[bit] ? x86_cap_flags[bit] : "?") << " (" << bit << ")";
	}
}

TEST_F(CpuIdentify, extended_level_needs_the_8000_prefix)
{
	std::vector<leaf> t = {{0, 0, 1, 0x68747541, 0x444d4163, 0x69746e65},
			       {1, 0, 0x600, 0, 0, 0},
			       {0x80000000, 0, 0x80000000, 0, 0, 0},
			       {0x80000001, 0, 0, 0, 0xffffffff, 0xffffffff}};
	identify(t);
	EXPECT_EQ(c.extended_cpuid_level, 0x80000000u);
	EXPECT_EQ(c.x86_capability[CPUID_8000_0001_EDX], 0u) << "0x80000001 is above the level";
	EXPECT_EQ(c.x86_phys_bits, 36) << "no 0x80000008: the defaults";

	memset(&c, 0, sizeof(c));
	t[2].a = 0x12345678;
	identify(t);
	EXPECT_EQ(c.extended_cpuid_level, 0u) << "a level without 0x8000 in the upper half is no level";
}

TEST_F(CpuIdentify, unknown_vendor_falls_back_to_generic)
{
	std::vector<leaf> t = {{0, 0, 1, 0x64636261, 0x6c6b6a69, 0x68676665}, {1, 0, 0x500, 0, 0, 0}};
	identify(t);
	EXPECT_EQ(c.x86_vendor, X86_VENDOR_UNKNOWN);
	EXPECT_STREQ(c.x86_vendor_id, "abcdefghijkl");
	std::string log = hosted_take_log();
	EXPECT_NE(log.find("CPU: vendor_id 'abcdefghijkl' unknown, using generic init."),
		  std::string::npos) << log;
}

TEST_F(CpuIdentify, missing_cpuid_level_clears_dependent_features)
{
	// A hypervisor that reports level 4 but the MONITOR bit.
	std::vector<leaf> t = {{0, 0, 4, 0x756e6547, 0x6c65746e, 0x49656e69}, {1, 0, 0x306a9, 0, 1u << 3, 0}};
	identify(t);
	ASSERT_TRUE(cpu_has(&c, X86_FEATURE_MONITOR));
	filter_cpuid_features(&c, false);
	EXPECT_FALSE(cpu_has(&c, X86_FEATURE_MONITOR));
	EXPECT_EQ(hosted_take_log().find("disabled"), std::string::npos) << "silent in the early pass";

	set_cpu_cap(&c, X86_FEATURE_MONITOR);
	filter_cpuid_features(&c, true);
	EXPECT_NE(hosted_take_log().find("CPU: CPU feature monitor disabled, no CPUID level 0x5"),
		  std::string::npos);
}

TEST_F(CpuIdentify, clearing_follows_dependencies)
{
	identify(qemu_max);
	set_cpu_cap(&c, X86_FEATURE_AVX512F);
	set_cpu_cap(&c, X86_FEATURE_AVX512VL);
	set_cpu_cap(&c, X86_FEATURE_AVX512_VNNI);
	set_cpu_cap(&c, X86_FEATURE_XSAVES);
	set_cpu_cap(&c, X86_FEATURE_SHSTK);
	clear_cpu_cap(&c, X86_FEATURE_XSAVE);
	for (unsigned int bit : {X86_FEATURE_XSAVE, X86_FEATURE_AVX, X86_FEATURE_AVX2, X86_FEATURE_AVX512F,
				 X86_FEATURE_AVX512VL, X86_FEATURE_AVX512_VNNI, X86_FEATURE_XSAVEOPT,
				 X86_FEATURE_XSAVEC, X86_FEATURE_XSAVES, X86_FEATURE_XGETBV1, X86_FEATURE_PKU,
				 X86_FEATURE_SHSTK, X86_FEATURE_VAES, X86_FEATURE_VPCLMULQDQ, X86_FEATURE_FMA})
		EXPECT_FALSE(cpu_has(&c, bit)) << x86_cap_flags[bit] << " (" << bit << ") survived";
	EXPECT_TRUE(cpu_has(&c, X86_FEATURE_SSE2)) << "prerequisites of xsave stay";
	EXPECT_EQ(cpu_caps_cleared[CPUID_1_ECX], 0u) << "a one-record clear is not forced on all CPUs";
}

TEST_F(CpuIdentify, clearcpuid_option_names_numbers_and_unknowns)
{
	identify(qemu_max);
	boot_cpu_data = c;
	strcpy(boot_command_line, "quiet clearcpuid=sse,999,10,foo nox2apic");
	cpu_parse_early_param();
	std::string log = hosted_take_log();
	EXPECT_NE(log.find("Clearing CPUID bits: sse 0:10 (unknown: foo)\n"), std::string::npos) << log;
	EXPECT_FALSE(boot_cpu_has(X86_FEATURE_SSE));
	EXPECT_FALSE(boot_cpu_has(X86_FEATURE_SSE2)) << "dependants go too";
	EXPECT_FALSE(boot_cpu_has(X86_FEATURE_PNI)) << "pni needs sse2";
	EXPECT_TRUE(boot_cpu_has(X86_FEATURE_AVX)) << "avx depends on xsave, not on sse";
	EXPECT_TRUE(cpu_caps_cleared[0] & (1u << 10)) << "bit 0:10 is cleared for every CPU";
	EXPECT_TRUE(taint_flags_seen & (1ul << TAINT_CPU_OUT_OF_SPEC));

	// Forced clears survive a fresh identification.
	struct cpuinfo_x86 again = {};
	load(qemu_max);
	cpu_detect(&again);
	get_cpu_cap(&again);
	EXPECT_FALSE(cpu_has(&again, X86_FEATURE_SSE2));
}

TEST_F(CpuIdentify, fred_stays_off_unless_asked)
{
	struct {
		const char *cmdline;
		bool cleared;
	} cases[] = {{"", true}, {"fred", true}, {"fred=off", true}, {"fred=on", false}};
	for (auto &t : cases) {
		memset(cpu_caps_cleared, 0, sizeof(u32) * (NCAPINTS + NBUGINTS));
		strcpy(boot_command_line, t.cmdline);
		cpu_parse_early_param();
		EXPECT_EQ(bool(cpu_caps_cleared[X86_FEATURE_FRED / 32] & (1u << (X86_FEATURE_FRED % 32))),
			  t.cleared)
			<< "cmdline '" << t.cmdline << "'";
	}
}

TEST_F(CpuIdentify, print_cpu_info_line)
{
	identify(intel_skx);
	hosted_take_log();
	print_cpu_info(&c);
	EXPECT_NE(hosted_take_log().find("Intel(R) Xeon(R) (family: 0x6, model: 0x55, stepping: 0x7)\n"),
		  std::string::npos)
		<< "the vendor is not repeated when the brand string has it";

	c.x86_model_id[0] = 0;
	print_cpu_info(&c);
	EXPECT_NE(hosted_take_log().find("Intel 686 (family: 0x6"), std::string::npos);
}

TEST_F(CpuIdentify, match_tables_pick_the_first_fit)
{
	identify(intel_skx);
	boot_cpu_data = c;
	const struct x86_cpu_id table[] = {
		{X86_VENDOR_INTEL, 6, 0x55, 0x3f, 0, X86_CPU_ID_FLAG_ENTRY_VALID, 1},
		{X86_VENDOR_INTEL, 6, 0x55, 0, 0, X86_CPU_ID_FLAG_ENTRY_VALID, 2},
		{},
	};
	const struct x86_cpu_id *m = x86_match_cpu(table);
	ASSERT_NE(m, nullptr);
	EXPECT_EQ(m->driver_data, 2u) << "stepping 7 is outside mask 0x3f";
	boot_cpu_data.x86_stepping = 3;
	EXPECT_EQ(x86_match_cpu(table)->driver_data, 1u);

	const struct x86_cpu_id by_feature[] = {
		{X86_VENDOR_ANY, 0, 0, 0, X86_FEATURE_LA57, X86_CPU_ID_FLAG_ENTRY_VALID, 3}, {}};
	EXPECT_EQ(x86_match_cpu(by_feature), nullptr) << "the CPU lacks la57";
}

TEST_F(CpuIdentify, cache_sizes_from_amd_leaves)
{
	identify(qemu64);
	cpu_detect_cache_sizes(&c);
	EXPECT_EQ(c.x86_cache_size, 512u) << "the L2 size of leaf 0x80000006";
	EXPECT_EQ(c.x86_tlbsize, 0x200 + 0x200);
}

// Topology from the boot CPU's leaf 0xb and the APIC IDs firmware lists.
class Topology : public ::testing::Test {
protected:
	void SetUp() override
	{
		topology_reset();
		hosted_take_log();
	}
};

TEST_F(Topology, registration_numbers_cpus_and_rejects_bad_ids)
{
	struct cpuinfo_x86 bsp = {};
	// Two threads per core, four cores per package.
	hosted_cpuid_clear();
	hosted_cpuid_set(0, 0, 0xb, 0, 0, 0);
	hosted_cpuid_set(1, 0, 0, 0, 0, 0);
	hosted_cpuid_set(0xb, 0, 1, 2, 0x100, 0);
	hosted_cpuid_set(0xb, 1, 3, 8, 0x201, 0);
	bsp.cpuid_level = 0xb;
	cpu_init_topology(&bsp);
	EXPECT_EQ(x86_topo_system.dom_shifts[TOPO_SMT_DOMAIN], 1u);
	EXPECT_EQ(x86_topo_system.dom_shifts[TOPO_CORE_DOMAIN], 3u);

	topology_register_boot_apic(0);
	for (u32 id : {0u, 1u, 2u, 3u, 8u, 9u})
		topology_register_apic(id, id, true);
	topology_register_apic(0x8000, 0, true);
	EXPECT_NE(hosted_take_log().find("CPU topo: APIC ID 8000 exceeds kernel limit of: 7fff"),
		  std::string::npos);

	topology_init_possible_cpus();
	std::string log = hosted_take_log();
	EXPECT_NE(log.find("Max. logical packages:   2"), std::string::npos) << log;
	EXPECT_NE(log.find("Max. threads per core:   2"), std::string::npos) << log;
	EXPECT_NE(log.find("Allowing 6 present CPUs plus 0 hotplug CPUs"), std::string::npos) << log;
	EXPECT_NE(log.find("Rejected CPUs 1"), std::string::npos) << log;
	EXPECT_EQ(cpuid_to_apicid[0], 0u) << "CPU 0 is the boot CPU";
	EXPECT_EQ(cpuid_to_apicid[4], 8u);
	EXPECT_EQ(topology_get_logical_id(9, TOPO_PKG_DOMAIN), 1) << "APIC 9 is in the second package";
	EXPECT_EQ(topology_unit_count(0, TOPO_SMT_DOMAIN, TOPO_PKG_DOMAIN), 4u);
}

TEST_F(Topology, crash_kernel_on_a_secondary_cpu_never_registers_the_real_bsp)
{
	struct cpuinfo_x86 bsp = {};
	hosted_cpuid_clear();
	bsp.cpuid_level = 1;
	cpu_init_topology(&bsp);
	// Booted on APIC 2 without the BSP flag: firmware lists APIC 0 first.
	u8 saved_family = boot_cpu_data.x86;
	boot_cpu_data.x86 = 5; // no APICBASE BSP flag on older CPUs
	topology_register_boot_apic(2);
	boot_cpu_data.x86 = 6;
	topology_register_apic(0, 0, true);
	boot_cpu_data.x86 = saved_family;
	std::string log = hosted_take_log();
	EXPECT_NE(log.find("Boot CPU APIC ID not the first enumerated APIC ID: 2 != 0"), std::string::npos)
		<< log;
	EXPECT_NE(log.find("[Firmware Bug]: APIC enumeration order not specification compliant"),
		  std::string::npos)
		<< "the APICBASE MSR says this CPU is the BSP, so the order is only a firmware bug";
}

} // namespace
