// Per-CPU processor state that the start-up path needs.

#include <kavro/cpu.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/percpu-defs.h>
#include <kavro/irqflags.h>
#include <asm/cpuinfo.h>
#include <asm/cpufeature.h>
#include <asm/text-patching.h>
#include <asm/topology.h>
#include "cpu.h"
#include <kavro/bug.h>
#include <kavro/printk.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <asm/desc_defs.h>
#include <asm/processor-flags.h>
#include <asm/segment.h>
#include <asm/special_insns.h>
#include <asm/fpu.h>
#include <asm/preempt.h>
#include <asm/msr.h>
#include <kavro/topology.h>

// Every CPU's GDT: kernel and user code and data, flat.
DEFINE_PER_CPU_PAGE_ALIGNED(struct gdt_page, gdt_page) = {.gdt = {
	[0] = {},
	[GDT_ENTRY_KERNEL32_CS] = GDT_ENTRY_INIT(0xc09b, 0, 0xfffff),
	[GDT_ENTRY_KERNEL_CS] = GDT_ENTRY_INIT(0xa09b, 0, 0xfffff),
	[GDT_ENTRY_KERNEL_DS] = GDT_ENTRY_INIT(0xc093, 0, 0xfffff),
	[GDT_ENTRY_DEFAULT_USER32_CS] = GDT_ENTRY_INIT(0xc0fb, 0, 0xfffff),
	[GDT_ENTRY_DEFAULT_USER_DS] = GDT_ENTRY_INIT(0xc0f3, 0, 0xfffff),
	[GDT_ENTRY_DEFAULT_USER_CS] = GDT_ENTRY_INIT(0xa0fb, 0, 0xfffff),
}};

// The CPU's CR4, kept so that changing one bit never needs a read.
DEFINE_PER_CPU(unsigned long, cpu_cr4_shadow);

extern "C" u8 uaccess_uses_stac;

extern "C" void cr4_init_shadow(void)
{
	this_cpu_write(cpu_cr4_shadow, native_read_cr4());
}

extern "C" void cr4_set_bits(unsigned long mask)
{
	unsigned long flags;

	// The shadow and the register change together, or an interrupt that
	// writes CR4 in between would lose one of the two updates.
	local_irq_save(flags);
	unsigned long cr4 = this_cpu_read(cpu_cr4_shadow);
	if ((cr4 | mask) != cr4) {
		cr4 |= mask;
		this_cpu_write(cpu_cr4_shadow, cr4);
		native_write_cr4(cr4);
	}
	local_irq_restore(flags);
}

extern "C" {
struct cpuinfo_x86 boot_cpu_data;
void init_cpu_devs(void);
extern unsigned long loops_per_jiffy;
extern unsigned int __pgtable_l5_enabled;
}

extern "C" void __init early_cpu_init(void)
{
	struct cpuinfo_x86 *c = &boot_cpu_data;

	init_cpu_devs();
	topology_reset();

	memset(&c->x86_capability, 0, sizeof(c->x86_capability));
	c->extended_cpuid_level = 0;

	cpu_detect(c);
	get_cpu_vendor(c);
	get_cpu_cap(c);
	setup_force_cpu_cap(X86_FEATURE_CPUID);
	get_cpu_address_sizes(c);
	cpu_parse_early_param();
	cpu_init_topology(c);
	if (this_cpu->c_early_init)
		this_cpu->c_early_init(c);
	c->cpu_index = 0;
	filter_cpuid_features(c, false);
	if (this_cpu->c_bsp_init)
		this_cpu->c_bsp_init(c);
	setup_force_cpu_cap(X86_FEATURE_ALWAYS_SET);
	if (!__pgtable_l5_enabled)
		setup_clear_cpu_cap(X86_FEATURE_LA57);
	setup_force_cpu_cap(X86_FEATURE_NOPL);
}

// Full identification of one CPU, with its vendor's set-up.
static void identify_cpu(struct cpuinfo_x86 *c)
{
	c->loops_per_jiffy = loops_per_jiffy;
	c->x86_cache_size = 0;
	c->x86_vendor = X86_VENDOR_UNKNOWN;
	c->x86_model = c->x86_stepping = 0;
	c->x86_vendor_id[0] = '\0';
	c->x86_model_id[0] = '\0';
	c->x86_clflush_size = 64;
	c->x86_phys_bits = 36;
	c->x86_virt_bits = 48;
	c->x86_cache_alignment = c->x86_clflush_size;
	memset(&c->x86_capability, 0, sizeof(c->x86_capability));
	memset(&c->vmx_capability, 0, sizeof(c->vmx_capability));

	c->extended_cpuid_level = 0;
	cpu_detect(c);
	get_cpu_vendor(c);
	get_cpu_cap(c);
	get_cpu_address_sizes(c);
	get_model_name(c);

	cpu_parse_topology(c);
	if (this_cpu->c_identify)
		this_cpu->c_identify(c);
	apply_forced_caps(c);
	set_cpu_cap(c, X86_FEATURE_APIC_MSRS_FENCE);
	if (this_cpu->c_init)
		this_cpu->c_init(c);

	if (cpu_has(c, X86_FEATURE_SMEP))
		cr4_set_bits(X86_CR4_SMEP);
	if (cpu_has(c, X86_FEATURE_SMAP)) {
		cr4_set_bits(X86_CR4_SMAP);
		// The user-copy primitives open their access window from now on.
		uaccess_uses_stac = 1;
	}
	if (cpu_has(c, X86_FEATURE_FSGSBASE))
		cr4_set_bits(X86_CR4_FSGSBASE);

	filter_cpuid_features(c, true);
	if (!c->x86_model_id[0])
		snprintf(c->x86_model_id, sizeof(c->x86_model_id), "%02x/%02x", c->x86, c->x86_model);

	apply_forced_caps(c);

	if (c != &boot_cpu_data) {
		for (int i = 0; i < NCAPINTS; i++)
			boot_cpu_data.x86_capability[i] &= c->x86_capability[i];
		for (int i = NCAPINTS; i < NCAPINTS + NBUGINTS; i++)
			c->x86_capability[i] |= boot_cpu_data.x86_capability[i];
	}
}

extern "C" void __init identify_boot_cpu(void)
{
	identify_cpu(&boot_cpu_data);
}

extern "C" void identify_secondary_cpu(struct cpuinfo_x86 *c)
{
	BUG_ON(c == &boot_cpu_data);
	identify_cpu(c);
}

// The end of the boot CPU's set-up: its full identification, then the
// kernel text patched for what it found. Mitigation choice and the FPU come
// before the patching once they exist.
extern "C" void __init arch_cpu_finalize_init(void)
{
	identify_boot_cpu();
	arch_smt_update();
	fpu__init_system();
	pr_info("CPU: ");
	print_cpu_info(&boot_cpu_data);
	alternative_instructions();
}

// The preemption count of the running CPU (see <asm/preempt.h>).
DEFINE_PER_CPU(int, __preempt_count) = PREEMPT_DISABLED;

// The SYSCALL instruction's targets: LSTAR the 64-bit entry; STAR the
// kernel code selector for SYSCALL (0x10) and the base SYSRET derives the
// user selectors from (0x23: 0x33 code, 0x2b data); the flag mask clears
// CF PF AF ZF SF TF IF DF OF IOPL NT RF AC ID, so the entry starts with
// interrupts off, the direction flag clear and alignment checks off.
#define MSR_STAR 0xc0000081
#define MSR_LSTAR 0xc0000082
#define MSR_CSTAR 0xc0000083
#define MSR_SYSCALL_MASK 0xc0000084
#define MSR_IA32_SYSENTER_CS 0x174
#define MSR_IA32_SYSENTER_ESP 0x175
#define MSR_IA32_SYSENTER_EIP 0x176

extern "C" void entry_SYSCALL_64(void);
extern "C" void entry_SYSCALL32_ignore(void);

extern "C" void syscall_init(void)
{
	native_write_msr(MSR_STAR, (u64)0x00230010 << 32);
	native_write_msr(MSR_LSTAR, (unsigned long)entry_SYSCALL_64);
	// No 32-bit system-call layer: SYSENTER is off and a compatibility-
	// mode SYSCALL returns -ENOSYS.
	native_write_msr(MSR_IA32_SYSENTER_CS, 0);
	native_write_msr(MSR_IA32_SYSENTER_ESP, 0);
	native_write_msr(MSR_IA32_SYSENTER_EIP, 0);
	if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL)
		native_write_msr(MSR_CSTAR, (unsigned long)entry_SYSCALL32_ignore);
	native_write_msr(MSR_SYSCALL_MASK, 0x257fd5);
	native_write_msr(MSR_EFER, native_read_msr(MSR_EFER) | EFER_SCE);
}

#define MSR_TSC_AUX 0xc0000103

// The CPU and node numbers that user mode reads without a system call
// (the vDSO's getcpu): (node << 12) | cpu in the limit of the CPU's GDT
// entry 15, read with LSL, and in the TSC auxiliary register that RDPID
// and RDTSCP return.
extern "C" void setup_getcpu(int cpu)
{
	u32 cpudata = ((u32)cpu_to_node(cpu) << 12) | (u32)cpu;

	if (boot_cpu_has(X86_FEATURE_RDTSCP) || boot_cpu_has(X86_FEATURE_RDPID))
		wrmsrl_safe(MSR_TSC_AUX, cpudata);

	// A present, accessed, read-only data segment for user mode: byte
	// granular, so the limit is the value itself.
	struct desc_struct d = GDT_ENTRY_INIT(0x40f1, 0, 0);
	d.limit0 = (u16)cpudata;
	d.limit1 = (cpudata >> 16) & 0xf;
	__builtin_memcpy(&per_cpu_ptr(&gdt_page, cpu)->gdt[GDT_ENTRY_CPUNODE], &d, sizeof(d));
}
