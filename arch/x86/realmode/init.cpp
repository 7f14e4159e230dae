// The real-mode trampoline: memory below 1 MiB reserved while only boot
// memory exists, then the blob copied there, relocated to its address and
// given what a starting CPU needs from the kernel (the 64-bit entry, EFER,
// CR4 and a page table that maps both the copy and the kernel).

#include <kavro/bug.h>
#include <kavro/cc_platform.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/memblock.h>
#include <kavro/mm.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <asm/arch_init.h>
#include <asm/cpufeature.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/processor-flags.h>
#include <asm/realmode.h>
#include <asm/set_memory.h>
#include <asm/special_insns.h>
#include <asm/tlbflush.h>
#include <asm/x86_init.h>

static_assert(sizeof(struct real_mode_header) == 44);
static_assert(sizeof(struct trampoline_header) == 32);

extern "C" {
extern const unsigned char real_mode_blob[], real_mode_blob_end[];
extern const u32 real_mode_relocs[];
extern u32 *trampoline_cr4_features;
extern pgd_t trampoline_pgd_entry;
extern pgd_t init_top_pgt[];
void secondary_startup_64(void);
void secondary_startup_64_no_verify(void);

struct real_mode_header *real_mode_header;
}

// No confidential-computing layer is built in yet: until one is, no
// memory or CPU state is encrypted.
extern "C" bool cc_platform_has(enum cc_attr attr) __weak;

static bool cc_has(enum cc_attr attr)
{
	return cc_platform_has && cc_platform_has(attr);
}

// Long mode active: set by the processor, never loaded.
static constexpr u64 EFER_LMA = 1ULL << 10;

static size_t real_mode_size(void)
{
	return PAGE_ALIGN((size_t)(real_mode_blob_end - real_mode_blob));
}

extern "C" void __init reserve_real_mode(void)
{
	if (real_mode_header)
		return;
	size_t size = real_mode_size();
	if (!size)
		return;
	WARN_ON(slab_is_available());

	phys_addr_t mem = memblock_phys_alloc_range(size, PAGE_SIZE, 0, SZ_1M);
	if (!mem)
		pr_info("No sub-1M memory is available for the trampoline\n");
	else
		real_mode_header = static_cast<struct real_mode_header *>(__va(mem));
	// Firmware keeps its tables and vectors there: nothing else takes it.
	memblock_reserve(0, SZ_1M);
}

// The relocation list after the blob: 16-bit segment words, then 32-bit
// linear addresses, each a count followed by that many blob offsets.
static void __init relocate_blob(unsigned char *base, u32 phys)
{
	const u32 *rel = real_mode_relocs;
	u32 count = *rel++;

	for (u32 i = 0; i < count; i++, rel++) {
		u16 *seg = reinterpret_cast<u16 *>(base + *rel);
		*seg = (u16)(phys >> 4);
	}
	count = *rel++;
	for (u32 i = 0; i < count; i++, rel++) {
		u32 *lin = reinterpret_cast<u32 *>(base + *rel);
		*lin += phys;
	}
}

static void __init setup_real_mode(void)
{
	unsigned char *base = reinterpret_cast<unsigned char *>(real_mode_header);
	size_t size = (size_t)(real_mode_blob_end - real_mode_blob);
	u32 phys = (u32)__pa(base);

	memcpy(base, real_mode_blob, size);
	relocate_blob(base, phys);

	auto *hdr = static_cast<struct trampoline_header *>(__va(real_mode_header->trampoline_header));
	hdr->start = (u64)secondary_startup_64;
	hdr->efer = native_read_msr(MSR_EFER) & ~(u64)EFER_LMA;
	hdr->cr4 = (u32)mmu_cr4_features;
	trampoline_cr4_features = &hdr->cr4;
	hdr->flags = 0;
	hdr->lock = 0;
	trampoline_lock = &hdr->lock;

	// Entry 0 maps the copy at its physical address; the upper half is
	// the kernel's own, so the 64-bit entry runs on this table too.
	auto *pgd = static_cast<u64 *>(__va(real_mode_header->trampoline_pgd));
	pgd[0] = pgd_val(trampoline_pgd_entry);
	for (unsigned int i = pgd_index(page_offset_base); i < PTRS_PER_PGD; i++)
		pgd[i] = pgd_val(init_top_pgt[i]);

	if (cc_has(CC_ATTR_HOST_MEM_ENCRYPT))
		hdr->flags |= TH_FLAGS_SME_ACTIVE;
	// An encrypted-state guest's CPUs cannot run the CPU check (CPUID
	// traps to a handler they do not have yet).
	if (cc_has(CC_ATTR_GUEST_STATE_ENCRYPT))
		hdr->start = (u64)secondary_startup_64_no_verify;
}

// Data everywhere, code only in the text part, read-only up to its end.
static void __init set_real_mode_permissions(void)
{
	unsigned long base = (unsigned long)real_mode_header;
	unsigned long text = (unsigned long)__va(real_mode_header->text_start);
	unsigned long ro_end = PAGE_ALIGN((unsigned long)__va(real_mode_header->ro_end));
	int all = (int)(real_mode_size() >> PAGE_SHIFT);

	WARN_ON(set_memory_nx(base, all));
	WARN_ON(set_memory_ro(base, (int)((ro_end - base) >> PAGE_SHIFT)));
	WARN_ON(set_memory_x(text, (int)((ro_end - text) >> PAGE_SHIFT)));
}

extern "C" void __init init_real_mode(void)
{
	if (!real_mode_header)
		panic("Real mode trampoline was not allocated");
	setup_real_mode();
	set_real_mode_permissions();
}

static int __init do_init_real_mode(void)
{
	x86_platform.realmode_init();
	return 0;
}
early_initcall(do_init_real_mode);

// Before leaving long mode (the BIOS reboot method): run on a table that
// maps the trampoline where its real-mode code expects it.
extern "C" void load_trampoline_pgtable(void)
{
	if (boot_cpu_has(X86_FEATURE_PCID)) {
		unsigned long flags;
		local_irq_save(flags);
		native_write_cr4(native_read_cr4() & ~X86_CR4_PCIDE);
		local_irq_restore(flags);
	}
	native_write_cr3(real_mode_header->trampoline_pgd);
	__flush_tlb_all();
}
