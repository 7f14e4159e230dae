/*
 * The page descriptor and the structures that overlay it. Every physical
 * page frame has one 64-byte descriptor in the memory map; a folio is a
 * naturally aligned group of pages described by its first descriptor
 * (and, for the group's size, by the second).
 */
#pragma once

#include <kavro/types.h>
#include <kavro/compiler.h>

struct kmem_cache;

struct page {
	unsigned long flags;
	union {
		struct {
			/* Free lists, per-CPU lists and LRU lists link through here. */
			struct list_head lru;
			void *mapping;
			unsigned long index;
			/* Order of a free buddy block, or the owner's private word. */
			unsigned long private_;
		};
		struct {
			/* Tail pages: the head's address with bit 0 set. */
			unsigned long compound_head;
			unsigned long __tail_pad[4];
		};
	};
	union {
		/* -1 when untyped; a page type holds its tag in the top byte. */
		atomic_t _mapcount;
		unsigned int page_type;
	};
	atomic_t _refcount;
	unsigned long memcg_data;
};
static_assert(sizeof(struct page) == 64, "page descriptors are 64 bytes");
static_assert(__builtin_offsetof(struct page, compound_head) == 8);

/*
 * A folio is its first page; the second page's flags word holds the order
 * and its other words the mapping counts of the whole group.
 */
struct folio {
	union {
		struct {
			unsigned long flags;
			struct list_head lru;
			void *mapping;
			unsigned long index;
			void *private_;
			atomic_t _mapcount;
			atomic_t _refcount;
			unsigned long memcg_data;
		};
		struct page page;
	};
	union {
		struct {
			unsigned long _flags_1;
			unsigned long _head_1;
			atomic_t _large_mapcount;
			atomic_t _entire_mapcount;
			atomic_t _nr_pages_mapped;
			atomic_t _pincount;
			unsigned int _folio_nr_pages;
		};
		struct page __page_1;
	};
};
static_assert(__builtin_offsetof(struct folio, _flags_1) == sizeof(struct page));

#define page_folio(p) ((struct folio *)compound_head(p))
#define folio_page(folio, n) (&(folio)->page + (n))

static inline struct page *compound_head(const struct page *page)
{
	unsigned long head = READ_ONCE(page->compound_head);
	if (unlikely(head & 1))
		return (struct page *)(head - 1);
	return (struct page *)page;
}

static inline struct page *folio_page_ptr(struct folio *folio)
{
	return &folio->page;
}

#include <kavro/mm_types_vm.h>

