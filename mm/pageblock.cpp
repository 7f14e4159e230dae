// The per-pageblock flag bits (migrate type and skip hint).
#include <kavro/kernel.h>
#include <kavro/mm.h>

#include "internal.h"

extern "C" {
unsigned long *pageblock_flags;
unsigned long pageblock_flags_nr;
}

static unsigned long *pfnblock_word(unsigned long pfn, unsigned int *shift)
{
	unsigned long block = pfn >> pageblock_order;
	*shift = (block % 16) * 4;
	return &pageblock_flags[block / 16];
}

extern "C" unsigned long get_pfnblock_flags_mask(const struct page *page, unsigned long pfn,
						 unsigned long mask)
{
	unsigned int shift;
	if (!pageblock_flags || (pfn >> pageblock_order) >= pageblock_flags_nr)
		return MIGRATE_UNMOVABLE;
	unsigned long word = READ_ONCE(*pfnblock_word(pfn, &shift));
	return (word >> shift) & mask;
}

extern "C" void set_pfnblock_flags_mask(struct page *page, unsigned long flags, unsigned long pfn,
				       unsigned long mask)
{
	unsigned int shift;
	if (!pageblock_flags || (pfn >> pageblock_order) >= pageblock_flags_nr)
		return;
	unsigned long *w = pfnblock_word(pfn, &shift);
	unsigned long old = READ_ONCE(*w);
	// Neighbouring pageblocks of other zones share the word.
	for (;;) {
		unsigned long nw = (old & ~(mask << shift)) | ((flags & mask) << shift);
		if (__atomic_compare_exchange_n(w, &old, nw, false, __ATOMIC_RELAXED,
						__ATOMIC_RELAXED))
			break;
	}
}
