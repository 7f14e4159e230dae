/* Page flag bits, page types and the tests on them. */
#pragma once

#include <kavro/mm_types.h>

enum pageflags {
	PG_locked,
	PG_writeback,
	PG_referenced,
	PG_uptodate,
	PG_dirty,
	PG_lru,
	PG_head,
	PG_waiters,
	PG_active,
	PG_workingset,
	PG_owner_priv_1,
	PG_owner_2,
	PG_arch_1,
	PG_reserved,
	PG_private,
	PG_private_2,
	PG_reclaim,
	PG_swapbacked,
	PG_unevictable,
	PG_mlocked,
	PG_hwpoison,
	PG_young,
	PG_idle,
	PG_arch_2,
	__NR_PAGEFLAGS,
	/* A free block that free page reporting has already reported. */
	PG_reported = PG_uptodate,
};

/* Bits 0-23 are page flags; a new or freed page must have none of these. */
#define PAGE_FLAGS_CHECK_AT_FREE                                                               \
	((1UL << PG_lru) | (1UL << PG_locked) | (1UL << PG_private) | (1UL << PG_private_2) |   \
	 (1UL << PG_writeback) | (1UL << PG_reserved) | (1UL << PG_active) |                    \
	 (1UL << PG_unevictable) | (1UL << PG_mlocked) | (1UL << PG_hwpoison))
#define PAGE_FLAGS_CHECK_AT_PREP ((1UL << __NR_PAGEFLAGS) - 1)

#define __PAGEFLAG(uname, lname)                                                               \
	static inline bool Page##uname(const struct page *page)                                \
	{                                                                                      \
		return READ_ONCE(page->flags) & (1UL << PG_##lname);                           \
	}                                                                                      \
	static inline void __SetPage##uname(struct page *page)                                 \
	{                                                                                      \
		page->flags |= 1UL << PG_##lname;                                              \
	}                                                                                      \
	static inline void __ClearPage##uname(struct page *page)                               \
	{                                                                                      \
		page->flags &= ~(1UL << PG_##lname);                                           \
	}                                                                                      \
	static inline void SetPage##uname(struct page *page)                                   \
	{                                                                                      \
		__atomic_fetch_or(&page->flags, 1UL << PG_##lname, __ATOMIC_RELAXED);          \
	}                                                                                      \
	static inline void ClearPage##uname(struct page *page)                                 \
	{                                                                                      \
		__atomic_fetch_and(&page->flags, ~(1UL << PG_##lname), __ATOMIC_RELAXED);      \
	}

__PAGEFLAG(Reserved, reserved)
__PAGEFLAG(Head, head)
__PAGEFLAG(Reported, reported)
__PAGEFLAG(Locked, locked)
__PAGEFLAG(Dirty, dirty)
__PAGEFLAG(Lru, lru)
__PAGEFLAG(Uptodate, uptodate)
__PAGEFLAG(Private, private)
__PAGEFLAG(Writeback, writeback)
__PAGEFLAG(Workingset, workingset)
__PAGEFLAG(Active, active)

static inline bool PageTail(const struct page *page)
{
	return READ_ONCE(page->compound_head) & 1;
}

static inline bool PageCompound(const struct page *page)
{
	return PageHead(page) || PageTail(page);
}

/* Page types live in the top byte of page_type; -1 means none. */
enum pagetype {
	PGTY_buddy = 0xf0,
	PGTY_offline = 0xf1,
	PGTY_table = 0xf2,
	PGTY_guard = 0xf3,
	PGTY_hugetlb = 0xf4,
	PGTY_slab = 0xf5,
	PGTY_zsmalloc = 0xf6,
	PGTY_unaccepted = 0xf7,
	PGTY_mapcount_underflow = 0xff,
};

static inline bool page_type_has_type(unsigned int page_type)
{
	return page_type < ((unsigned int)PGTY_mapcount_underflow << 24);
}

#define PAGE_TYPE_OPS(uname, lname)                                                            \
	static inline bool Page##uname(const struct page *page)                                \
	{                                                                                      \
		return (READ_ONCE(page->page_type) >> 24) == PGTY_##lname;                     \
	}                                                                                      \
	static inline void __SetPage##uname(struct page *page)                                 \
	{                                                                                      \
		page->page_type = (unsigned int)PGTY_##lname << 24;                            \
	}                                                                                      \
	static inline void __ClearPage##uname(struct page *page)                               \
	{                                                                                      \
		page->page_type = UINT32_MAX;                                                  \
	}

PAGE_TYPE_OPS(Buddy, buddy)
PAGE_TYPE_OPS(Offline, offline)
PAGE_TYPE_OPS(Table, table)
PAGE_TYPE_OPS(Guard, guard)
PAGE_TYPE_OPS(Slab, slab)
PAGE_TYPE_OPS(Unaccepted, unaccepted)
