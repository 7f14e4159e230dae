/* What is known about a CPU. */
#pragma once

#include <kavro/types.h>
#include <kavro/compiler.h>

/* APIC and topology identifiers of a CPU. */
struct cpuinfo_topology {
	u32 apicid;
	u32 initial_apicid;
	u32 pkg_id;
	u32 die_id;
	u32 cu_id;
	u32 core_id;
	u32 logical_pkg_id;
	u32 logical_die_id;
	u32 amd_node_id;
	u32 llc_id;
	u32 l2c_id;
};

#define X86_NR_CAPS 24

/* What is known about one CPU; boot_cpu_data holds what all CPUs share. */
struct cpuinfo_x86 {
	union {
		struct {
			u8 x86_model;
			u8 x86;
			u8 x86_vendor;
			u8 x86_reserved;
		};
		u32 x86_vfm;
	};
	u8 x86_stepping;
	int x86_tlbsize;
	u32 vmx_capability[5];
	u8 x86_virt_bits;
	u8 x86_phys_bits;
	u32 extended_cpuid_level;
	int cpuid_level;
	union {
		u32 x86_capability[X86_NR_CAPS];
		unsigned long x86_capability_alignment;
	};
	char x86_vendor_id[16];
	char x86_model_id[64];
	struct cpuinfo_topology topo;
	unsigned int x86_cache_size;
	int x86_cache_alignment;
	int x86_cache_max_rmid;
	int x86_cache_occ_scale;
	int x86_cache_mbm_width_offset;
	int x86_power;
	unsigned long loops_per_jiffy;
	u64 ppin;
	u16 x86_clflush_size;
	u16 booted_cores;
	u16 cpu_index;
	bool smt_active;
	u32 microcode;
	u8 x86_cache_bits;
	unsigned initialized : 1;
};

enum {
	X86_VENDOR_INTEL = 0,
	X86_VENDOR_CYRIX = 1,
	X86_VENDOR_AMD = 2,
	X86_VENDOR_UMC = 3,
	X86_VENDOR_CENTAUR = 5,
	X86_VENDOR_TRANSMETA = 7,
	X86_VENDOR_NSC = 8,
	X86_VENDOR_HYGON = 9,
	X86_VENDOR_ZHAOXIN = 10,
	X86_VENDOR_VORTEX = 11,
	X86_VENDOR_NUM = 12,
	X86_VENDOR_UNKNOWN = 0xff,
};

/* A vendor's identification strings and set-up hooks. */
struct cpu_dev {
	const char *c_vendor;
	const char *c_ident[2];
	void (*c_early_init)(struct cpuinfo_x86 *);
	void (*c_bsp_init)(struct cpuinfo_x86 *);
	void (*c_init)(struct cpuinfo_x86 *);
	void (*c_identify)(struct cpuinfo_x86 *);
	void (*c_detect_tlb)(struct cpuinfo_x86 *);
	int c_x86_vendor;
};

extern "C" {
extern struct cpuinfo_x86 boot_cpu_data;
void cr4_init_shadow(void);
/* Sets bits in this CPU's control register 4 through its shadow copy. */
void cr4_set_bits(unsigned long mask);

void early_cpu_init(void);
void cpu_detect(struct cpuinfo_x86 *c);
void get_cpu_vendor(struct cpuinfo_x86 *c);
void get_cpu_cap(struct cpuinfo_x86 *c);
void get_cpu_address_sizes(struct cpuinfo_x86 *c);
void filter_cpuid_features(struct cpuinfo_x86 *c, bool warn);
void cpu_detect_cache_sizes(struct cpuinfo_x86 *c);
void init_scattered_cpuid_features(struct cpuinfo_x86 *c);
void get_model_name(struct cpuinfo_x86 *c);
void apply_forced_caps(struct cpuinfo_x86 *c);
void print_cpu_info(struct cpuinfo_x86 *c);
void identify_boot_cpu(void);
void identify_secondary_cpu(struct cpuinfo_x86 *c);
/* The early CPU options of the raw command line: clearcpuid=, noxsave and the like. */
void cpu_parse_early_param(void);
}

/*
 * The boot CPU's cache-line size as CLFLUSH reports it (CPUID leaf 1,
 * EBX bits 15:8, in 8-byte units); 64 when the processor leaves it out.
 */
static inline unsigned int cache_line_size(void)
{
	unsigned int eax = 1, ebx, ecx = 0, edx;
	__asm__ __volatile__("cpuid" : "+a"(eax), "=b"(ebx), "+c"(ecx), "=d"(edx));
	unsigned int line = ((ebx >> 8) & 0xff) * 8;
	return line ? line : 64;
}
