// In-kernel tests of device mappings in the vmalloc area: refused ranges,
// the offset of an unaligned start, and the register block read through
// the mapping.
#include <kavro/io.h>
#include <kavro/ktest.h>
#include <kavro/vmalloc.h>
#include <asm/io.h>
#include <asm/page.h>

extern "C" {
extern unsigned long hpet_address;
int is_hpet_enabled(void);
u32 hpet_readl(unsigned int a);
}

KTEST(ioremap, empty_and_wrapping_ranges_are_refused)
{
	KEXPECT_TRUE(ioremap(0x1000, 0) == nullptr, "a zero-length mapping was made");
	KEXPECT_TRUE(ioremap(~0ULL - 0xfff, 0x2000) == nullptr, "a range wrapping past 2^64 was mapped");
}

// The HPET block (whose own driver mapped it at boot) mapped a second time
// at an unaligned start: the pointer keeps the offset and reads the same
// register as the driver's mapping; unmapping removes the area.
KTEST(ioremap, unaligned_start_keeps_its_offset_and_reads_the_device)
{
	if (!is_hpet_enabled())
		return;
	auto *p = static_cast<volatile u32 *>(ioremap(hpet_address + 4, 4));
	KASSERT_TRUE(p != nullptr, "the HPET block could not be mapped");
	KEXPECT_EQ((unsigned long)p & ~PAGE_MASK, 4UL);
	KEXPECT_EQ(readl(p), hpet_readl(4), "the period register reads differently");
	const void *page = (const void *)((unsigned long)p & PAGE_MASK);
	KEXPECT_TRUE(find_vm_area(page) != nullptr);
	iounmap(p);
	KEXPECT_TRUE(find_vm_area(page) == nullptr, "the area stays after iounmap");
}
