/*
 * Hardened user copy: before a copy of a length not known when the kernel
 * was built moves bytes between user memory and a kernel buffer, the
 * buffer must lie wholly inside one legitimate object (the live part of
 * this task's stack, one vmalloc area, one slab object's user-copy window,
 * one multi-page allocation) and touch no kernel text. Anything else is a
 * heap or stack overflow on its way out or in, and stops the kernel.
 */
#include <kavro/bug.h>
#include <kavro/init.h>
#include <kavro/jump_label.h>
#include <kavro/kstrtox.h>
#include <kavro/mm.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/uaccess.h>
#include <kavro/vmalloc.h>
#include <asm/page.h>
#include "slab.h"
#include "usercopy.h"

namespace {

DEFINE_STATIC_KEY_FALSE(bypass_usercopy_checks);
bool enable_checks = true;

enum stack_class {
	BAD_STACK = -1,
	NOT_STACK = 0,
	GOOD_FRAME = 1, // never produced: frames are not walked one by one
	GOOD_STACK = 2,
};

inline unsigned long stack_pointer(void)
{
	unsigned long sp;
	asm volatile("mov %%rsp, %0" : "=r"(sp));
	return sp;
}

bool violation(struct usercopy_violation *v, const char *name, const char *detail,
	       unsigned long offset, unsigned long len)
{
	*v = {name, detail, offset, len};
	return true;
}

bool overlaps(unsigned long ptr, unsigned long n, unsigned long low, unsigned long high)
{
	return !(ptr >= high || ptr + n <= low);
}

} // namespace

extern "C" {

int check_stack_object(const void *obj, unsigned long len)
{
	unsigned long base = (unsigned long)current->stack;
	unsigned long end = base + THREAD_SIZE;
	unsigned long p = (unsigned long)obj;

	if (p + len <= base || p >= end)
		return NOT_STACK;
	if (p < base || p + len > end)
		return BAD_STACK;
	// Below the stack pointer lie frames that have already returned.
	if (p < stack_pointer())
		return BAD_STACK;
	return GOOD_STACK;
}

bool usercopy_find_violation(unsigned long p, unsigned long n, struct usercopy_violation *v)
{
	const void *ptr = (const void *)p;

	if (!n)
		return false;
	if (p + (n - 1) < p)
		return violation(v, "wrapped address", nullptr, 0, p + n);
	// NULL, or the marker a zero-sized allocation returns.
	if (p <= 16)
		return violation(v, "null address", nullptr, p, n);

	switch (check_stack_object(ptr, n)) {
	case GOOD_FRAME:
	case GOOD_STACK:
		return false;
	case BAD_STACK:
		return violation(v, "process stack", nullptr, stack_pointer() - p, n);
	default:
		break;
	}

	if (is_vmalloc_addr(ptr) && !pagefault_disabled()) {
		struct vmap_area *area = find_vmap_area(p);
		if (!area)
			return violation(v, "vmalloc", "no area", 0, n);
		if (n > area->va_end - p)
			return violation(v, "vmalloc", nullptr, p - area->va_start, n);
	} else if (__virt_addr_valid(p)) {
		struct folio *folio = virt_to_folio(ptr);
		if (PageSlab(&folio->page)) {
			if (slab_usercopy_find_violation(p, n, (const struct slab *)folio, v))
				return true;
		} else if (folio_nr_pages(folio) > 1) {
			unsigned long offset = p - (unsigned long)folio_address(folio);
			if (n > folio_size(folio) - offset)
				return violation(v, "page alloc", nullptr, offset, n);
		}
	}

	unsigned long text = (unsigned long)_stext, etext = (unsigned long)_etext;
	if (overlaps(p, n, text, etext))
		return violation(v, "kernel text", nullptr, p - text, n);
	// The same text through the direct map.
	unsigned long alias = (unsigned long)__va(__pa_symbol(_stext));
	unsigned long alias_end = (unsigned long)__va(__pa_symbol((void *)(etext - 1))) + 1;
	if (alias != text && overlaps(p, n, alias, alias_end))
		return violation(v, "linear kernel text", nullptr, p - alias, n);
	return false;
}

[[noreturn]] void usercopy_abort(const char *name, const char *detail, bool to_user,
				 unsigned long offset, unsigned long len)
{
	pr_emerg("usercopy: Kernel memory %s attempt detected %s %s%s%s%s (offset %lu, size %lu)!\n",
		 to_user ? "exposure" : "overwrite", to_user ? "from" : "to", name ?: "unknown?!",
		 detail ? " '" : "", detail ?: "", detail ? "'" : "", offset, len);
	BUG();
}

void __check_heap_object(const void *ptr, unsigned long n, const struct slab *slab, bool to_user)
{
	struct usercopy_violation v;
	if (slab_usercopy_find_violation((unsigned long)ptr, n, slab, &v))
		usercopy_abort(v.name, v.detail, to_user, v.offset, v.len);
}

void __check_object_size(const void *ptr, unsigned long n, bool to_user)
{
	if (static_branch_unlikely(&bypass_usercopy_checks))
		return;
	struct usercopy_violation v;
	if (usercopy_find_violation((unsigned long)ptr, n, &v))
		usercopy_abort(v.name, v.detail, to_user, v.offset, v.len);
}

void __copy_overflow(int size, unsigned long count)
{
	WARN(1, "Buffer overflow detected (%d < %lu)!\n", size, count);
}

int __init parse_hardened_usercopy(char *str)
{
	if (kstrtobool(str, &enable_checks))
		pr_warn("usercopy: Invalid option string for hardened_usercopy: '%s'\n", str);
	return 1;
}

int __init set_hardened_usercopy(void)
{
	if (!enable_checks)
		static_branch_enable(&bypass_usercopy_checks);
	return 1;
}

} // extern "C"

__setup("hardened_usercopy=", parse_hardened_usercopy);
late_initcall(set_hardened_usercopy);
