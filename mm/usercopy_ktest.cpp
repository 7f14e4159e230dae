// In-kernel tests of the hardened user-copy check: which kernel ranges
// may take part in a user copy (the live stack, one vmalloc area, one
// slab object's window, one multi-page allocation, nothing of the kernel
// text) and how a refused one is reported.
#include <kavro/gfp.h>
#include <kavro/init.h>
#include <kavro/ktest.h>
#include <kavro/mm.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/vmalloc.h>
#include <asm/page.h>
#include "usercopy.h"

namespace {

struct want {
	const char *name; // nullptr: the copy is allowed
	const char *detail;
	unsigned long offset; // ~0: depends on where the check runs
	unsigned long len = 0; // 0: the copy's length
};

void check(struct ktest_result *__ktest, const char *what, const void *ptr, unsigned long n,
	   want w)
{
	struct usercopy_violation v = {};
	bool refused = usercopy_find_violation((unsigned long)ptr, n, &v);
	if (!w.name) {
		KEXPECT_FALSE(refused, "%s: refused as %s (offset %lu)", what, v.name, v.offset);
		return;
	}
	KASSERT_TRUE(refused, "%s: allowed", what);
	KEXPECT_EQ(strcmp(v.name, w.name), 0, "%s: reported as %s", what, v.name);
	KEXPECT_EQ(!v.detail, !w.detail, "%s: detail %s", what, v.detail ?: "(none)");
	if (v.detail && w.detail)
		KEXPECT_EQ(strcmp(v.detail, w.detail), 0, "%s: detail %s", what, v.detail);
	if (w.offset != ~0UL)
		KEXPECT_EQ(v.offset, w.offset, "%s", what);
	KEXPECT_EQ(v.len, w.len ?: n, "%s", what);
}

} // namespace

KTEST(usercopy, null_wrapped_and_empty_ranges)
{
	check(__ktest, "length 0 is never checked", nullptr, 0, {});
	check(__ktest, "length 0 at the text", _stext, 0, {});
	check(__ktest, "16: the zero-size marker", (const void *)16, 4, {"null address", nullptr, 16});
	check(__ktest, "17 is no longer null", (const void *)17, 4, {});
	check(__ktest, "wraps past the top", (const void *)-8UL, 16, {"wrapped address", nullptr, 0, 8});
}

KTEST(usercopy, only_the_live_part_of_the_stack)
{
	char buf[64];
	memset(buf, 0, sizeof(buf));
	check(__ktest, "a buffer of this frame", buf, sizeof(buf), {});

	unsigned long sp;
	asm volatile("mov %%rsp, %0" : "=r"(sp));
	check(__ktest, "below the stack pointer", (const void *)(sp - 256), 64,
	      {"process stack", nullptr, ~0UL});
	unsigned long end = (unsigned long)current->stack + THREAD_SIZE;
	struct usercopy_violation v;
	KEXPECT_TRUE(usercopy_find_violation(end - 8, 16, &v),
		     "a range past the stack's end");
	KEXPECT_EQ(strcmp(v.name, "process stack"), 0);
}

KTEST(usercopy, slab_objects_within_their_window)
{
	char *obj = static_cast<char *>(kmalloc(128, GFP_KERNEL));
	KASSERT_TRUE(obj);
	check(__ktest, "a whole kmalloc object", obj, 128, {});
	check(__ktest, "the tail of a kmalloc object", obj + 100, 28, {});
	check(__ktest, "one byte past a kmalloc object", obj + 100, 29, {"SLUB object", "kmalloc-128", 100});
	kfree(obj);

	struct kmem_cache *win = kmem_cache_create_usercopy("usercopy_window", 64, 0, 0, 16, 32, nullptr);
	struct kmem_cache *none = kmem_cache_create("usercopy_none", 64, 0, SLAB_NO_MERGE, nullptr);
	KASSERT_TRUE(win && none);
	char *w = static_cast<char *>(kmem_cache_alloc(win, GFP_KERNEL));
	char *x = static_cast<char *>(kmem_cache_alloc(none, GFP_KERNEL));
	if (w && x) {
		check(__ktest, "the whole window", w + 16, 32, {});
		check(__ktest, "before the window", w + 15, 8, {"SLUB object", "usercopy_window", 15});
		check(__ktest, "past the window", w + 40, 9, {"SLUB object", "usercopy_window", 40});
		check(__ktest, "an object without a window", x, 8, {"SLUB object", "usercopy_none", 0});
	}
	KEXPECT_TRUE(w && x);
	if (w)
		kmem_cache_free(win, w);
	if (x)
		kmem_cache_free(none, x);
	kmem_cache_destroy(win);
	kmem_cache_destroy(none);
}

KTEST(usercopy, vmalloc_areas_and_multi_page_allocations)
{
	char *v = static_cast<char *>(vmalloc(2 * PAGE_SIZE));
	KASSERT_TRUE(v);
	check(__ktest, "a whole vmalloc area", v, 2 * PAGE_SIZE, {});
	// The area's end includes its guard page.
	check(__ktest, "past the end of the area", v + 100, 3 * PAGE_SIZE,
	      {"vmalloc", nullptr, 100});
	vfree(v);
	check(__ktest, "an address no area holds", v, 8, {"vmalloc", "no area", 0});

	struct page *page = alloc_pages(GFP_KERNEL | __GFP_COMP, 2);
	KASSERT_TRUE(page);
	char *p = static_cast<char *>(page_address(page));
	check(__ktest, "a whole 4-page allocation", p, 4 * PAGE_SIZE, {});
	check(__ktest, "past a 4-page allocation", p + PAGE_SIZE, 3 * PAGE_SIZE + 1,
	      {"page alloc", nullptr, PAGE_SIZE});
	__free_pages(page, 2);
}

KTEST(usercopy, nothing_of_the_kernel_text)
{
	unsigned long text = (unsigned long)_stext;
	check(__ktest, "ending at the text start", (const void *)(text - 16), 16, {});
	check(__ktest, "one byte into the text", (const void *)(text - 16), 17,
	      {"kernel text", nullptr, -16UL});
	check(__ktest, "inside the text", _stext + 64, 8, {"kernel text", nullptr, 64});
	const char *alias = static_cast<const char *>(__va(__pa_symbol(_stext)));
	check(__ktest, "the text through the direct map", alias + 8, 8,
	      {"linear kernel text", nullptr, 8});
}
