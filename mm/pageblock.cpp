// The per-pageblock flag bits (migrate type and compaction skip hint),
// kept in the usage record of each memory section.
#include <kavro/bitops.h>
#include <kavro/kernel.h>
#include <kavro/memory_model.h>
#include <kavro/mm.h>

#include "internal.h"

#define NR_PAGEBLOCK_BITS 4

static_assert(SECTION_BLOCKFLAGS_BITS == (PAGES_PER_SECTION >> pageblock_order) * NR_PAGEBLOCK_BITS);

// The word holding the pageblock's bits, or null for a frame without a
// usage record (a section that is absent or being removed).
static unsigned long *pfnblock_word(unsigned long pfn, unsigned int *shift)
{
	struct mem_section *ms = __pfn_to_section(pfn);
	if (!ms)
		return nullptr;
	struct mem_section_usage *usage = section_to_usage(ms);
	if (!usage)
		return nullptr;
	unsigned long bitidx = ((pfn & ~PAGE_SECTION_MASK) >> pageblock_order) * NR_PAGEBLOCK_BITS;
	*shift = bitidx % BITS_PER_LONG;
	return &usage->pageblock_flags[bitidx / BITS_PER_LONG];
}

extern "C" unsigned long get_pfnblock_flags_mask(const struct page *page, unsigned long pfn,
						 unsigned long mask)
{
	unsigned int shift;
	unsigned long *w = pfnblock_word(pfn, &shift);
	if (!w)
		return MIGRATE_UNMOVABLE;
	return (READ_ONCE(*w) >> shift) & mask;
}

extern "C" void set_pfnblock_flags_mask(struct page *page, unsigned long flags, unsigned long pfn,
				       unsigned long mask)
{
	unsigned int shift;
	unsigned long *w = pfnblock_word(pfn, &shift);
	if (!w)
		return;
	unsigned long old = READ_ONCE(*w);
	// Neighbouring pageblocks, possibly of other zones, share the word.
	for (;;) {
		unsigned long nw = (old & ~(mask << shift)) | ((flags & mask) << shift);
		if (__atomic_compare_exchange_n(w, &old, nw, false, __ATOMIC_RELAXED,
						__ATOMIC_RELAXED))
			break;
	}
}
