/*
 * A few pages of host memory behind a memory map of their own: with the
 * direct map at 0, a page's "physical" address is its host address, so
 * page_address() and virt_to_page() work on them. Include after
 * "kavro_host.h" and <kavro/mm.h>.
 *
 * The same memory doubles as user memory for the page-taking calls: the
 * definitions below replace the hosted layer's (which take nothing).
 */
#pragma once

#include <cstdlib>
#include <map>

#include <kavro/errno.h>
#include <kavro/mm.h>
#include <kavro/page-flags.h>

struct FakePages {
	static constexpr int N = 16;
	unsigned char *mem;
	struct page map[N];
	unsigned long saved_vmemmap, saved_offset;

	FakePages()
	{
		mem = static_cast<unsigned char *>(aligned_alloc(4096, N * 4096));
		__builtin_memset(map, 0, sizeof(map));
		for (auto &p : map)
			p.page_type = UINT32_MAX;
		saved_vmemmap = vmemmap_base;
		saved_offset = page_offset_base;
		page_offset_base = 0;
		vmemmap_base = (unsigned long)map - ((unsigned long)mem >> 12) * sizeof(struct page);
		for (int i = 0; i < N * 4096; i++)
			mem[i] = (unsigned char)(i * 7 + i / 4096);
	}
	~FakePages()
	{
		vmemmap_base = saved_vmemmap;
		page_offset_base = saved_offset;
		free(mem);
	}
	/* Pages first..first + 2^order - 1 as one compound page (a large folio). */
	void make_compound(int first = 2, unsigned int order = 1)
	{
		__SetPageHead(&map[first]);
		reinterpret_cast<struct folio *>(&map[first])->_flags_1 = order;
		for (int k = 1; k < (1 << order); k++)
			set_compound_head(&map[first + k], &map[first]);
	}
	struct folio *folio(int n) { return reinterpret_cast<struct folio *>(&map[n]); }
	unsigned char *addr(int n, size_t off = 0) { return mem + n * 4096 + off; }
	bool contains(unsigned long a) const
	{
		return a >= (unsigned long)mem && a < (unsigned long)mem + N * 4096;
	}
};

/* User memory for get/pin_user_pages_fast: the fake pages, and nothing else. */
inline FakePages *fake_user_pages;
inline unsigned long fake_user_fail_from = ~0UL; /* pages at or above fail */
inline std::map<struct page *, int> fake_pins;
inline unsigned int fake_last_gup_flags;

inline int fake_take_pages(unsigned long start, int nr, unsigned int flags, struct page **pages,
			   bool pin)
{
	fake_last_gup_flags = flags;
	int got = 0;
	for (; got < nr; got++) {
		unsigned long a = start + (unsigned long)got * 4096;
		if (!fake_user_pages || !fake_user_pages->contains(a) || a >= fake_user_fail_from)
			break;
		pages[got] = virt_to_page((void *)a);
		if (pin)
			fake_pins[pages[got]]++;
		else
			get_page(pages[got]);
	}
	return got ? got : -EFAULT;
}

extern "C" int get_user_pages_fast(unsigned long start, int nr, unsigned int flags,
				   struct page **pages)
{
	return fake_take_pages(start, nr, flags, pages, false);
}

extern "C" int pin_user_pages_fast(unsigned long start, int nr, unsigned int flags,
				   struct page **pages)
{
	return fake_take_pages(start, nr, flags, pages, true);
}

extern "C" void unpin_user_page(struct page *page)
{
	if (--fake_pins[page] == 0)
		fake_pins.erase(page);
}

inline int fake_pin_total()
{
	int n = 0;
	for (auto &p : fake_pins)
		n += p.second;
	return n;
}
