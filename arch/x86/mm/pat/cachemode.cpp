// Translation between cache modes and the PAT-slot bits of page-table
// entries. The memory-type code rewrites both tables when it programs the
// PAT register; until then they describe the power-on layout, in which only
// PWT and PCD mean anything.
#include <kavro/kernel.h>
#include <kavro/bug.h>
#include <asm/page_cache_mode.h>

extern "C" {
// Indexed by cache mode: WB, WC, UC-, UC, WT, WP, then two unused.
u16 __cachemode2pte_tbl[_PAGE_CACHE_MODE_NUM] = {
	0, _PAGE_PCD, _PAGE_PCD, _PAGE_PCD | _PAGE_PWT, _PAGE_PCD, _PAGE_PCD, 0, 0,
};

// Indexed by PAT slot: the power-on layout WB, WT, UC-, UC repeated, with
// WT read as UC- since nothing maps write-through before PAT is set up.
u8 __pte2cachemode_tbl[8] = {
	_PAGE_CACHE_MODE_WB,       _PAGE_CACHE_MODE_UC_MINUS, _PAGE_CACHE_MODE_UC_MINUS,
	_PAGE_CACHE_MODE_UC,       _PAGE_CACHE_MODE_WB,       _PAGE_CACHE_MODE_UC_MINUS,
	_PAGE_CACHE_MODE_UC_MINUS, _PAGE_CACHE_MODE_UC,
};
}

// PAT slot index i is encoded as PAT = i & 4, PCD = i & 2, PWT = i & 1.
static constexpr unsigned int pte_bits_to_slot(unsigned long bits)
{
	return ((bits & _PAGE_PAT) ? 4 : 0) | ((bits & _PAGE_PCD) ? 2 : 0) |
	       ((bits & _PAGE_PWT) ? 1 : 0);
}

static constexpr u16 slot_to_pte_bits(unsigned int slot)
{
	return ((slot & 4) ? _PAGE_PAT : 0) | ((slot & 2) ? _PAGE_PCD : 0) |
	       ((slot & 1) ? _PAGE_PWT : 0);
}

static_assert(pte_bits_to_slot(slot_to_pte_bits(5)) == 5);
static_assert(slot_to_pte_bits(5) == 0x88);

extern "C" unsigned long cachemode2protval(enum page_cache_mode pcm)
{
	// Slot 0 is write-back in every layout the kernel programs.
	if (likely(pcm == _PAGE_CACHE_MODE_WB))
		return 0;
	return __cachemode2pte_tbl[pcm];
}

extern "C" enum page_cache_mode pgprot2cachemode(pgprot_t pgprot)
{
	unsigned long masked = pgprot_val(pgprot) & _PAGE_CACHE_MASK;
	if (likely(masked == 0))
		return _PAGE_CACHE_MODE_WB;
	return (enum page_cache_mode)__pte2cachemode_tbl[pte_bits_to_slot(masked)];
}

extern "C" void update_cache_mode_entry(unsigned int entry, enum page_cache_mode cache)
{
	// Entries with all three bits clear are everywhere taken as write-back.
	BUG_ON(!entry && cache != _PAGE_CACHE_MODE_WB);
	__cachemode2pte_tbl[cache] = slot_to_pte_bits(entry);
	__pte2cachemode_tbl[entry] = cache;
}

extern "C" bool x86_has_pat_wp(void)
{
	// Without a real write-protect slot, WP requests fall back to another type.
	return __pte2cachemode_tbl[pte_bits_to_slot(__cachemode2pte_tbl[_PAGE_CACHE_MODE_WP])] ==
	       _PAGE_CACHE_MODE_WP;
}
