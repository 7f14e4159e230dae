// Early temporary mappings: short-lived windows onto physical ranges for
// boot code that runs before ioremap and the final page tables exist
// (firmware tables, boot-loader data, device registers). Eight windows of
// 64 pages each live in the fixmap area; a window is free again once it is
// unmapped with the size it was mapped with. Boot only, one CPU, no locks.
#include <kavro/kernel.h>
#include <kavro/init.h>
#include <kavro/mm.h>
#include <kavro/string.h>
#include <kavro/early_ioremap.h>
#include <asm/fixmap.h>

#include "../init/boot_stages.h"

static int early_ioremap_debug __initdata;
// 0 while entries are written straight into the boot window table, 1 once
// the final page tables are in use.
static int after_paging_init __initdata;

static void *prev_map[FIX_BTMAPS_SLOTS] __initdata;
static unsigned long prev_size[FIX_BTMAPS_SLOTS] __initdata;
static unsigned long slot_virt[FIX_BTMAPS_SLOTS] __initdata;

static int __init early_ioremap_debug_setup(char *str)
{
	early_ioremap_debug = 1;
	return 0;
}
early_param("early_ioremap_debug", early_ioremap_debug_setup);

// Window i starts at fixmap index FIX_BTMAP_BEGIN - 64 * i and runs
// upwards in address through the 64 indexes below it.
static constexpr unsigned int slot_first_idx(int slot)
{
	return FIX_BTMAP_BEGIN - NR_FIX_BTMAPS * slot;
}

extern "C" void __init early_ioremap_setup(void)
{
	for (int i = 0; i < FIX_BTMAPS_SLOTS; i++) {
		if (WARN_ON_ONCE(prev_map[i]))
			break;
		slot_virt[i] = __fix_to_virt(slot_first_idx(i));
	}
}

extern "C" void __init early_ioremap_reset(void)
{
	after_paging_init = 1;
}

extern "C" int __init check_early_ioremap_leak(void)
{
	int count = 0;

	for (void *map : prev_map)
		if (map)
			count++;

	if (WARN(count, KERN_WARNING "Debug warning: early ioremap leak of %d areas detected.\n"
				     "please boot with early_ioremap_debug and report the dmesg.\n",
		 count))
		return 1;
	return 0;
}
late_initcall(check_early_ioremap_leak);

static void *__init __early_ioremap(resource_size_t phys_addr, unsigned long size, pgprot_t prot)
{
	WARN_ON(system_state >= SYSTEM_RUNNING);

	int slot = -1;
	for (int i = 0; i < FIX_BTMAPS_SLOTS; i++) {
		if (!prev_map[i]) {
			slot = i;
			break;
		}
	}
	if (WARN(slot < 0, "%s(%pa, %08lx) not found slot\n", "__early_ioremap", &phys_addr, size))
		return nullptr;

	// No empty range, and none that wraps past the top.
	resource_size_t last_addr = phys_addr + size - 1;
	if (WARN_ON(!size || last_addr < phys_addr))
		return nullptr;

	prev_size[slot] = size;
	unsigned long offset = offset_in_page(phys_addr);
	resource_size_t start = phys_addr & PAGE_MASK;
	unsigned long mapped = PAGE_ALIGN(last_addr + 1) - start;
	unsigned int nrpages = mapped >> PAGE_SHIFT;
	if (WARN_ON(nrpages > NR_FIX_BTMAPS))
		return nullptr;

	unsigned int idx = slot_first_idx(slot);
	for (unsigned int k = 0; k < nrpages; k++, idx--) {
		resource_size_t page = start + ((resource_size_t)k << PAGE_SHIFT);
		if (after_paging_init)
			__late_set_fixmap((enum fixed_addresses)idx, page, prot);
		else
			__early_set_fixmap((enum fixed_addresses)idx, page, prot);
	}

	WARN(early_ioremap_debug, "%s(%pa, %08lx) [%d] => %08lx + %08lx\n", "__early_ioremap",
	     &start, mapped, slot, offset, slot_virt[slot]);

	prev_map[slot] = (void *)(offset + slot_virt[slot]);
	return prev_map[slot];
}

extern "C" void __init early_iounmap(void *addr, unsigned long size)
{
	int slot = -1;
	for (int i = 0; i < FIX_BTMAPS_SLOTS; i++) {
		if (prev_map[i] == addr) {
			slot = i;
			break;
		}
	}

	if (WARN(slot < 0, "%s(%p, %08lx) not found slot\n", "early_iounmap", addr, size))
		return;

	// The window stays mapped and busy: the leak check will report it.
	if (WARN(prev_size[slot] != size, "%s(%p, %08lx) [%d] size not consistent %08lx\n",
		 "early_iounmap", addr, size, slot, prev_size[slot]))
		return;

	WARN(early_ioremap_debug, "%s(%p, %08lx) [%d]\n", "early_iounmap", addr, size, slot);

	unsigned long virt_addr = (unsigned long)addr;
	if (WARN_ON(virt_addr < fix_to_virt(FIX_BTMAP_BEGIN)))
		return;

	unsigned long offset = offset_in_page(virt_addr);
	unsigned int nrpages = PAGE_ALIGN(offset + size) >> PAGE_SHIFT;
	unsigned int idx = slot_first_idx(slot);
	for (; nrpages > 0; nrpages--, idx--) {
		if (after_paging_init)
			__late_clear_fixmap((enum fixed_addresses)idx);
		else
			__early_set_fixmap((enum fixed_addresses)idx, 0, FIXMAP_PAGE_CLEAR);
	}
	prev_map[slot] = nullptr;
}

extern "C" void __init early_memunmap(void *addr, unsigned long size)
{
	early_iounmap(addr, size);
}

extern "C" void *__init early_ioremap(resource_size_t phys_addr, unsigned long size)
{
	return __early_ioremap(phys_addr, size, FIXMAP_PAGE_IO);
}

extern "C" void *__init early_memremap(resource_size_t phys_addr, unsigned long size)
{
	pgprot_t prot = early_memremap_pgprot_adjust(phys_addr, size, FIXMAP_PAGE_NORMAL);
	return __early_ioremap(phys_addr, size, prot);
}

extern "C" void *__init early_memremap_ro(resource_size_t phys_addr, unsigned long size)
{
	pgprot_t prot = early_memremap_pgprot_adjust(phys_addr, size, FIXMAP_PAGE_RO);
	return __early_ioremap(phys_addr, size, prot);
}

extern "C" void *__init early_memremap_prot(resource_size_t phys_addr, unsigned long size,
					     unsigned long prot_val)
{
	return __early_ioremap(phys_addr, size, __pgprot(prot_val));
}

#define MAX_MAP_CHUNK (NR_FIX_BTMAPS << PAGE_SHIFT)

extern "C" void __init copy_from_early_mem(void *dest, phys_addr_t src, unsigned long size)
{
	auto *to = static_cast<char *>(dest);

	while (size) {
		unsigned long slop = offset_in_page(src);
		unsigned long clen = size;
		if (clen > MAX_MAP_CHUNK - slop)
			clen = MAX_MAP_CHUNK - slop;

		auto *p = static_cast<char *>(early_memremap(src & PAGE_MASK, clen + slop));
		// Going on would hand the caller a buffer that was never filled.
		if (!p)
			panic("copy_from_early_mem: cannot map [mem %#010llx-%#010llx]\n",
			      (unsigned long long)src, (unsigned long long)(src + clen - 1));
		memcpy(to, p + slop, clen);
		early_memunmap(p, clen + slop);

		to += clen;
		src += clen;
		size -= clen;
	}
}
