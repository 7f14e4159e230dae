// In-kernel tests of the end of boot: the init sections and the image
// gaps are back in the page allocator, the kernel's text is read-only and
// executable, its read-only data (and the data made read-only after init)
// read-only and not executable, and its data writable and not executable,
// as the page tables and the memory map say and as a write to read-only
// data shows.
#include <kavro/kernel.h>
#include <kavro/ktest.h>
#include <kavro/mm.h>
#include <kavro/page-flags.h>
#include <kavro/pfn.h>
#include <kavro/printk.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/pgtable_64.h>
#include <asm/sections.h>

extern "C" char idt_table[];

namespace {

unsigned long level_size(unsigned int level)
{
	switch (level) {
	case PG_LEVEL_1G:
		return PUD_SIZE;
	case PG_LEVEL_2M:
		return PMD_SIZE;
	default:
		return PAGE_SIZE;
	}
}

struct mismatch {
	unsigned long addr; // 0: every page matched
	unsigned long entry;
};

// The first page of [start, end) whose entry is missing or whose writable
// and no-execute bits differ from the wanted ones.
mismatch first_mismatch(unsigned long start, unsigned long end, bool writable, bool nx)
{
	// Without no-execute support every mapping is executable.
	nx = nx && (__supported_pte_mask & _PAGE_NX);
	for (unsigned long va = start & PAGE_MASK; va < end;) {
		unsigned int level;
		pte_t *pte = lookup_address(va, &level);
		if (!pte || !pte_present(*pte))
			return {va, pte ? (unsigned long)pte_val(*pte) : 0};
		unsigned long v = pte_val(*pte);
		if (!!(v & _PAGE_RW) != writable || !!(v & _PAGE_NX) != nx)
			return {va, v};
		va = (va & ~(level_size(level) - 1)) + level_size(level);
	}
	return {0, 0};
}

// The first page of the image range [start, end) the page allocator did
// not get back, or 0.
unsigned long first_reserved_page(unsigned long start, unsigned long end)
{
	for (unsigned long va = start; va < end; va += PAGE_SIZE)
		if (PageReserved(pfn_to_page(__pa_symbol((void *)va) >> PAGE_SHIFT)))
			return va;
	return 0;
}

// A read-only object the fault test writes to.
const unsigned long read_only_word = 0x6b74657374UL;

} // namespace

// Freed image pages are ordinary memory from now on: given back to the
// page allocator and mapped writable and not executable in the image.
KTEST_LATE(end_of_boot, init_sections_go_back_to_the_page_allocator)
{
	unsigned long start = (unsigned long)__init_begin, end = (unsigned long)__init_end;
	KASSERT_LT(start, end, "no init sections");
	KEXPECT_EQ(first_reserved_page(start, end), 0ul, "init page still reserved");
	mismatch m = first_mismatch(start, end, true, true);
	KEXPECT_EQ(m.addr, 0ul, "freed init page with entry %#lx", m.entry);
}

KTEST_LATE(end_of_boot, image_gaps_go_back_to_the_page_allocator)
{
	struct {
		const char *name;
		unsigned long start, end;
	} gaps[] = {
		{"text/rodata", PFN_ALIGN(_etext), PFN_ALIGN(__start_rodata)},
		{"rodata/data", PFN_ALIGN(__end_rodata), (unsigned long)_sdata},
	};
	for (const auto &gap : gaps) {
		KEXPECT_EQ(first_reserved_page(gap.start, gap.end), 0ul, "%s gap page still reserved",
			   gap.name);
		mismatch m = first_mismatch(gap.start, gap.end, true, true);
		KEXPECT_EQ(m.addr, 0ul, "%s gap page with entry %#lx", gap.name, m.entry);
	}
}

KTEST_LATE(write_protect, text_is_read_only_and_executable)
{
	mismatch m = first_mismatch((unsigned long)_text, (unsigned long)_etext, false, false);
	KEXPECT_EQ(m.addr, 0ul, "text page with entry %#lx", m.entry);
}

KTEST_LATE(write_protect, read_only_data_is_read_only_and_not_executable)
{
	mismatch m = first_mismatch((unsigned long)__start_rodata, (unsigned long)__end_rodata,
				    false, true);
	KEXPECT_EQ(m.addr, 0ul, "read-only data page with entry %#lx", m.entry);
}

KTEST_LATE(write_protect, read_only_after_init_data_is_read_only_and_not_executable)
{
	KASSERT_LT((unsigned long)__start_ro_after_init, (unsigned long)__end_ro_after_init,
		   "no data is marked read-only after init");
	mismatch m = first_mismatch((unsigned long)__start_ro_after_init,
				    (unsigned long)__end_ro_after_init, false, true);
	KEXPECT_EQ(m.addr, 0ul, "read-only-after-init page with entry %#lx", m.entry);
}

KTEST_LATE(write_protect, data_and_bss_are_writable_and_not_executable)
{
	mismatch m = first_mismatch((unsigned long)_sdata, (unsigned long)_edata, true, true);
	KEXPECT_EQ(m.addr, 0ul, "data page with entry %#lx", m.entry);
	// The IDT's page becomes read-only once its gates are final, so that
	// a stray write cannot redirect an interrupt; the rest of BSS stays
	// writable.
	unsigned long idt = (unsigned long)idt_table;
	m = first_mismatch((unsigned long)__bss_start, idt, true, true);
	KEXPECT_EQ(m.addr, 0ul, "bss page with entry %#lx", m.entry);
	m = first_mismatch(idt + PAGE_SIZE, (unsigned long)__bss_stop, true, true);
	KEXPECT_EQ(m.addr, 0ul, "bss page with entry %#lx", m.entry);
	m = first_mismatch(idt, idt + PAGE_SIZE, false, true);
	KEXPECT_EQ(m.addr, 0ul, "IDT page with entry %#lx", m.entry);
}

// The direct map's view of the same RAM may not be a way around the
// protection.
KTEST_LATE(write_protect, direct_map_alias_of_read_only_data_is_read_only)
{
	unsigned long alias = (unsigned long)__va(__pa_symbol(&read_only_word));
	mismatch m = first_mismatch(alias, alias + sizeof(read_only_word), false, true);
	KEXPECT_EQ(m.addr, 0ul, "direct-map alias entry %#lx", m.entry);
}

// The write must fault; the fault report ends the run. Should the write
// go through, the case fails and the boot goes on to its usual end.
KTEST_FATAL(write_protect_fault, write_to_read_only_data_faults)
{
	volatile unsigned long *p = const_cast<volatile unsigned long *>(&read_only_word);
	pr_info("ktest: writing to read-only data at %px\n", (void *)p);
	*p = 0;
	KEXPECT_TRUE(false, "the write to read-only data at %px did not fault", (void *)p);
}
