// The C half of the 64-bit start: repair the built-in page tables for the
// address the image was loaded at, serve early page faults by building
// direct-map tables on demand, and hand over to start_kernel.

#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/string.h>
#include <kavro/start_kernel.h>
#include <asm/desc_defs.h>
#include <asm/page.h>
#include <asm/processor-flags.h>
#include <asm/segment.h>
#include <asm/setup.h>
#include <asm/sections.h>
#include <asm/special_insns.h>
#include <asm/traps.h>
#include <asm/coco.h>
#include <asm/cpuinfo.h>
#include <asm/arch_init.h>

#define __head __section(".head.text") noinline

// Code that runs before the kernel's own mapping is live must not use
// absolute addresses: this forms a symbol's address from %rip, which is
// its physical address while the image runs identity mapped.
template <typename T> static __always_inline T *rip_rel_ptr(T *p)
{
	__asm__("leaq %c1(%%rip), %0" : "=r"(p) : "i"(p));
	return p;
}
#define RIP_REL_REF(var) (*rip_rel_ptr(&(var)))

#define EARLY_DYNAMIC_PAGE_TABLES 64
#define PTE_PFN_MASK 0x000ffffffffff000UL

extern "C" {
extern u64 early_top_pgt[];
extern u64 init_top_pgt[];
extern u64 level4_kernel_pgt[];
extern u64 level3_kernel_pgt[];
extern u64 level2_kernel_pgt[];
extern u64 level2_fixmap_pgt[];
extern u64 early_dynamic_pgts[EARLY_DYNAMIC_PAGE_TABLES][512];
extern u64 early_pmd_flags;
extern const char early_idt_handler_array[NUM_EXCEPTION_VECTORS][EARLY_IDT_HANDLER_SIZE];
extern char __per_cpu_load[], __per_cpu_start[];
extern struct gdt_page gdt_page;
void vc_no_ghcb(void);
void vc_boot_ghcb(void);

// Written before the BSS is cleared, so none of these may live there.
__section(".data") unsigned int next_early_pgt;
__section(".data") unsigned int __pgtable_l5_enabled;
__section(".data") unsigned int pgdir_shift = 39;
__section(".data") unsigned int ptrs_per_p4d = 1;
__section(".data") unsigned long page_offset_base = __PAGE_OFFSET_BASE_L4;
__section(".data") unsigned long vmalloc_base = __VMALLOC_BASE_L4;
__section(".data") unsigned long vmemmap_base = __VMEMMAP_BASE_L4;
__section(".data") u64 __supported_pte_mask = ~0ULL;
__section(".data") u64 __default_kernel_pte_mask = ~0ULL;

// Bit 31: each starting CPU finds its number from its APIC ID.
__section(".data") u32 smpboot_control;
__section(".data") u32 *trampoline_lock;
}

static gate_desc bringup_idt_table[NUM_EXCEPTION_VECTORS] __section(".data") __aligned(16);

static bool __head check_la57_support(void)
{
	if (!(native_read_cr4() & X86_CR4_LA57))
		return false;
	RIP_REL_REF(__pgtable_l5_enabled) = 1;
	RIP_REL_REF(pgdir_shift) = 48;
	RIP_REL_REF(ptrs_per_p4d) = 512;
	RIP_REL_REF(page_offset_base) = __PAGE_OFFSET_BASE_L5;
	RIP_REL_REF(vmalloc_base) = __VMALLOC_BASE_L5;
	RIP_REL_REF(vmemmap_base) = __VMEMMAP_BASE_L5;
	return true;
}

extern "C" unsigned long __head __startup_64(unsigned long physaddr, struct boot_params *bp)
{
	bool la57 = check_la57_support();
	unsigned int max_bits = la57 ? MAX_PHYSMEM_BITS_L5 : MAX_PHYSMEM_BITS_L4;
	unsigned int pgd_shift = la57 ? 48 : 39;
	u64 me_mask = RIP_REL_REF(sme_me_mask);

	// Nothing can report yet: an image that cannot run here just stops.
	unsigned long load_delta = physaddr - (unsigned long)(_text - __START_KERNEL_map);
	if (physaddr >> max_bits)
		for (;;)
			;
	if (load_delta & ~PMD_MASK)
		for (;;)
			;
	RIP_REL_REF(phys_base) = load_delta;
	load_delta += me_mask;

	u64 *pgd = rip_rel_ptr(early_top_pgt);
	pgd[511] += load_delta;
	if (la57) {
		u64 *p4d = rip_rel_ptr(level4_kernel_pgt);
		p4d[511] += load_delta;
		pgd[511] = (u64)p4d + me_mask + _PAGE_TABLE_NOENC;
	}
	u64 *pud_k = rip_rel_ptr(level3_kernel_pgt);
	pud_k[510] += load_delta;
	pud_k[511] += load_delta;
	u64 *fixmap = rip_rel_ptr(level2_fixmap_pgt);
	fixmap[506] += load_delta;
	fixmap[507] += load_delta;

	// An identity map of the image for the moment CR3 switches over.
	auto *pgts = rip_rel_ptr(early_dynamic_pgts);
	unsigned int next = 0;
	u64 *p4d = la57 ? pgts[2] : nullptr;
	u64 *pud = pgts[0];
	u64 *pmd = pgts[1];
	next = la57 ? 3 : 2;
	RIP_REL_REF(next_early_pgt) = next;

	u64 table_flags = _KERNPG_TABLE_NOENC + me_mask;
	unsigned long i = (physaddr >> pgd_shift) % 512;
	if (la57) {
		pgd[i + 0] = (u64)p4d + table_flags;
		pgd[i + 1] = (u64)p4d + table_flags;
		i = physaddr >> 39;
		p4d[(i + 0) % 512] = (u64)pud + table_flags;
		p4d[(i + 1) % 512] = (u64)pud + table_flags;
	} else {
		pgd[i + 0] = (u64)pud + table_flags;
		pgd[i + 1] = (u64)pud + table_flags;
	}
	i = physaddr >> PUD_SHIFT;
	pud[(i + 0) % 512] = (u64)pmd + table_flags;
	pud[(i + 1) % 512] = (u64)pmd + table_flags;

	u64 pmd_entry = (RIP_REL_REF(__supported_pte_mask) & EARLY_PMD_FLAGS) + me_mask + physaddr;
	unsigned long npmds = DIV_ROUND_UP((unsigned long)(_end - _text), PMD_SIZE);
	for (i = 0; i < npmds; i++) {
		unsigned long idx = i + (physaddr >> PMD_SHIFT);
		pmd[idx % 512] = pmd_entry + i * PMD_SIZE;
	}

	// The image mapping: only [_text, _end] stays present, shifted.
	u64 *pmd_k = rip_rel_ptr(level2_kernel_pgt);
	unsigned long first = ((unsigned long)_text >> PMD_SHIFT) % 512;
	unsigned long last = ((unsigned long)_end >> PMD_SHIFT) % 512;
	for (i = 0; i < first; i++)
		pmd_k[i] &= ~(u64)_PAGE_PRESENT;
	for (; i <= last; i++)
		if (pmd_k[i] & _PAGE_PRESENT)
			pmd_k[i] += load_delta;
	for (; i < 512; i++)
		pmd_k[i] &= ~(u64)_PAGE_PRESENT;

	sme_encrypt_kernel(bp);
	return me_mask;
}

extern "C" void __head startup_64_load_idt(void (*handler)(void))
{
	gate_desc *idt = rip_rel_ptr(bringup_idt_table);
	if (handler)
		init_idt_gate(&idt[29], (unsigned long)handler, __KERNEL_CS, GATE_INTERRUPT, 0, 0);
	struct desc_ptr desc = {sizeof(bringup_idt_table) - 1, (unsigned long)idt};
	native_load_idt(&desc);
}

extern "C" void __head startup_64_setup_gdt_idt(void)
{
	// The boot CPU's GDT page inside the per-CPU load area.
	// gdt_page is an offset in the per-CPU section, which is linked at 0;
	// the immediate is position-independent, unlike a RIP-relative address.
	unsigned long gdt_offset;
	__asm__("movl $gdt_page, %k0" : "=r"(gdt_offset));
	struct desc_ptr gdt = {GDT_ENTRIES * 8 - 1,
			       (unsigned long)rip_rel_ptr(__per_cpu_load) + gdt_offset};
	native_load_gdt(&gdt);
	__asm__ __volatile__("movl %%eax, %%ds\n\t"
			     "movl %%eax, %%ss\n\t"
			     "movl %%eax, %%es\n\t" ::"a"(__KERNEL_DS)
			     : "memory");
	startup_64_load_idt(rip_rel_ptr(vc_no_ghcb));
}

extern "C" void early_setup_idt(void)
{
	setup_ghcb();
	startup_64_load_idt(vc_boot_ghcb);
}

extern "C" void __init reset_early_page_tables(void)
{
	memset(early_top_pgt, 0, sizeof(u64) * 511);
	next_early_pgt = 0;
	native_write_cr3(__pa_symbol(early_top_pgt) + sme_me_mask);
}

extern "C" bool __init __early_make_pgtable(unsigned long address, u64 pmd)
{
	unsigned long physaddr = address - page_offset_base;
	unsigned long maxmem = pgtable_l5_enabled() ? (1UL << MAX_PHYSMEM_BITS_L5)
						    : (1UL << MAX_PHYSMEM_BITS_L4);

	// Below the direct map the subtraction wraps and fails this test too.
	if (physaddr >= maxmem ||
	    ((__native_read_cr3() & PTE_PFN_MASK & ~sme_me_mask) != __pa_symbol(early_top_pgt)))
		return false;

	// Lower tables are reached through the image mapping: going through
	// the direct map would fault again and loop.
	auto table_of = [](u64 entry) {
		return reinterpret_cast<u64 *>((entry & PTE_PFN_MASK & ~sme_me_mask) +
					       __START_KERNEL_map - phys_base);
	};
	// Returns the next-level table under *entry, taking one from the pool
	// if there is none; null when the pool was reset and the walk must
	// start again.
	auto next_table = [&table_of](u64 *entry) -> u64 * {
		if (*entry)
			return table_of(*entry);
		if (next_early_pgt >= EARLY_DYNAMIC_PAGE_TABLES) {
			reset_early_page_tables();
			return nullptr;
		}
		u64 *t = early_dynamic_pgts[next_early_pgt++];
		memset(t, 0, PAGE_SIZE);
		*entry = __pa_symbol(t) + _KERNPG_TABLE_NOENC + sme_me_mask;
		return t;
	};

	for (;;) {
		unsigned int shift = pgtable_l5_enabled() ? 48 : 39;
		u64 *entry = &early_top_pgt[(address >> shift) & 511];
		if (pgtable_l5_enabled()) {
			u64 *p4d = next_table(entry);
			if (!p4d)
				continue;
			entry = &p4d[(address >> 39) & 511];
		}
		u64 *pud = next_table(entry);
		if (!pud)
			continue;
		u64 *pmd_p = next_table(&pud[(address >> PUD_SHIFT) & 511]);
		if (!pmd_p)
			continue;
		pmd_p[(address >> PMD_SHIFT) & 511] = pmd;
		return true;
	}
}

static bool __init early_make_pgtable(unsigned long address)
{
	unsigned long physaddr = address - page_offset_base;
	u64 pmd = (physaddr & PMD_MASK) + early_pmd_flags;
	return __early_make_pgtable(address, pmd);
}

// Page-fault error code: a reserved bit was set in a paging entry.
constexpr unsigned long EARLY_PF_RSVD = 1UL << 3;

// Vectors the processor never raises as exceptions: only an interrupt
// arrives there (coprocessor segment overrun, and the reserved ones).
constexpr u32 EARLY_NEVER_EXCEPTION_MASK = (1U << 9) | (1U << 15) | (0x3fU << 22) | (1U << 31);

// An interrupt while the early stubs are installed: the code that turned
// interrupts on ran too soon, since nothing here can serve one. It is not
// acknowledged, so the controller holds back this one and those below it
// until the interrupt code sets the controller up for real.
static void __init early_interrupt(struct pt_regs *regs, int vector)
{
	static bool reported;

	if (!reported) {
		reported = true;
		early_printk("WARNING: interrupt on vector 0x%02x at %lx before interrupts are set up; ignored\n",
			     vector, regs->ip);
	}
}

extern "C" void __init do_early_exception(struct pt_regs *regs, int trapnr)
{
	// The common entry marks an interrupt on a vector whose exceptions
	// push an error code by a negative code (the frame has none).
	if ((long)regs->orig_ax < 0 || (EARLY_NEVER_EXCEPTION_MASK >> trapnr) & 1) {
		early_interrupt(regs, trapnr);
		return;
	}
	// A reserved bit is a broken entry, not a missing one: mapping the
	// address again would fault again for ever.
	if (trapnr == X86_TRAP_PF && !(regs->orig_ax & EARLY_PF_RSVD) &&
	    early_make_pgtable(native_read_cr2()))
		return;
	if (trapnr == X86_TRAP_VC && handle_vc_boot_ghcb(regs))
		return;
	if (trapnr == X86_TRAP_VE && tdx_early_handle_ve(regs))
		return;
	early_fixup_exception(regs, trapnr);
}

extern "C" void __init clear_bss(void)
{
	memset(__bss_start, 0, (unsigned long)__bss_stop - (unsigned long)__bss_start);
	memset(__brk_base, 0, (unsigned long)__brk_limit - (unsigned long)__brk_base);
}

static unsigned long get_cmd_line_ptr(void)
{
	return boot_params.hdr.cmd_line_ptr | ((u64)boot_params.ext_cmd_line_ptr << 32);
}

extern "C" void __init copy_bootdata(char *real_mode_data)
{
	sme_map_bootdata(real_mode_data);

	memcpy(&boot_params, real_mode_data, sizeof(boot_params));
	sanitize_boot_params(&boot_params);

	unsigned long cmd_line_ptr = get_cmd_line_ptr();
	if (cmd_line_ptr) {
		const char *command_line = static_cast<const char *>(__va(cmd_line_ptr));
		memcpy(boot_command_line, command_line, COMMAND_LINE_SIZE);
		// A loader line without a terminator is cut at the last byte.
		boot_command_line[COMMAND_LINE_SIZE - 1] = '\0';
	}

	sme_unmap_bootdata(real_mode_data);
}

extern "C" void __init x86_64_start_reservations(char *real_mode_data)
{
	// Entries that skip x86_64_start_kernel have not copied the page yet.
	if (!boot_params.hdr.version)
		copy_bootdata(static_cast<char *>(__va((unsigned long)real_mode_data)));

	x86_early_init_platform_quirks();
	start_kernel();
}

extern "C" __noreturn void __init x86_64_start_kernel(char *real_mode_data)
{
	cr4_init_shadow();

	// Drops the identity mapping __startup_64 made.
	reset_early_page_tables();

	clear_bss();
	memset(init_top_pgt, 0, PAGE_SIZE);

	sme_early_init();

	// Toggling PGE flushes global translations.
	unsigned long cr4 = native_read_cr4();
	native_write_cr4(cr4 ^ X86_CR4_PGE);
	native_write_cr4(cr4);

	idt_setup_early_handler();
	tdx_early_init();

	copy_bootdata(static_cast<char *>(__va((unsigned long)real_mode_data)));

	load_ucode_bsp();

	init_top_pgt[511] = early_top_pgt[511];

	x86_64_start_reservations(real_mode_data);
	__builtin_unreachable();
}
