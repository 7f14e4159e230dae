/*
 * Memory types by name (cache modes) and their encoding in page-table
 * entries. An entry selects one of the eight PAT register slots with its
 * PAT, PCD and PWT bits; which memory type sits in which slot is decided
 * once at boot, so both directions go through tables.
 */
#pragma once

#include <kavro/types.h>
#include <asm/pgtable_types.h>

enum page_cache_mode {
	_PAGE_CACHE_MODE_WB = 0,
	_PAGE_CACHE_MODE_WC = 1,
	_PAGE_CACHE_MODE_UC_MINUS = 2,
	_PAGE_CACHE_MODE_UC = 3,
	_PAGE_CACHE_MODE_WT = 4,
	_PAGE_CACHE_MODE_WP = 5,
	_PAGE_CACHE_MODE_NUM = 8
};

/* The bits of a 4 KiB entry that select the PAT slot. */
#define _PAGE_CACHE_MASK (_PAGE_PWT | _PAGE_PCD | _PAGE_PAT)

extern "C" {
extern u16 __cachemode2pte_tbl[_PAGE_CACHE_MODE_NUM];
extern u8 __pte2cachemode_tbl[8];

unsigned long cachemode2protval(enum page_cache_mode pcm);
enum page_cache_mode pgprot2cachemode(pgprot_t pgprot);
void update_cache_mode_entry(unsigned int entry, enum page_cache_mode cache);
bool x86_has_pat_wp(void);
}

static inline pgprot_t cachemode2pgprot(enum page_cache_mode pcm)
{
	return __pgprot(cachemode2protval(pcm));
}

/* Large entries keep the PAT bit at bit 12: bit 7 is the page-size bit there. */
static inline pgprotval_t protval_4k_2_large(pgprotval_t val)
{
	return (val & ~(pgprotval_t)_PAGE_PAT) |
	       ((val & _PAGE_PAT) << (_PAGE_BIT_PAT_LARGE - _PAGE_BIT_PAT));
}

static inline pgprotval_t protval_large_2_4k(pgprotval_t val)
{
	return (val & ~(pgprotval_t)_PAGE_PAT_LARGE) |
	       ((val & _PAGE_PAT_LARGE) >> (_PAGE_BIT_PAT_LARGE - _PAGE_BIT_PAT));
}
