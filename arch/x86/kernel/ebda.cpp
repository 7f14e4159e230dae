// The BIOS's own memory below 1 MiB: the extended BIOS data area and
// everything above the base memory size stay out of the allocators.

#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/memblock.h>
#include <asm/early_ioremap.h>
#include <asm/x86_init.h>

#define BIOS_RAM_SIZE_KB_PTR 0x413
#define BIOS_EBDA_SEGMENT 0x40e
#define BIOS_START_MIN 0x20000U
#define BIOS_START_MAX 0x9f000U
#define BIOS_END 0x100000U

static u16 __init read_bios_word(unsigned long phys)
{
	auto *p = static_cast<const u16 *>(early_memremap(phys, sizeof(u16)));
	u16 v = *p;
	early_memunmap(const_cast<u16 *>(p), sizeof(u16));
	return v;
}

static unsigned int __init get_bios_ebda(void)
{
	return (unsigned int)read_bios_word(BIOS_EBDA_SEGMENT) << 4;
}

extern "C" void __init reserve_bios_regions(void)
{
	if (!x86_platform.legacy.reserve_bios_regions)
		return;

	// Firmware that reports nonsense gets the conventional 636 KiB.
	unsigned int bios_start = (unsigned int)read_bios_word(BIOS_RAM_SIZE_KB_PTR) << 10;
	if (bios_start < BIOS_START_MIN || bios_start > BIOS_START_MAX)
		bios_start = BIOS_START_MAX;

	unsigned int ebda_start = get_bios_ebda();
	if (ebda_start >= BIOS_START_MIN && ebda_start < bios_start)
		bios_start = ebda_start;

	memblock_reserve(bios_start, BIOS_END - bios_start);
}
