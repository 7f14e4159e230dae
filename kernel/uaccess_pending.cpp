// User-memory services before processes have address spaces. They are
// weak, so the real definitions replace them without a change here; delete
// this file when they land.
//
// Until then no user address is mapped, so every page lookup fails the way
// a lookup of an unmapped address does; and the boot task is the only task,
// so its page-fault-disable count is a single counter.

#include <kavro/compiler.h>
#include <kavro/errno.h>
#include <kavro/mm.h>

extern "C" {

int boot_pagefault_disabled;

__weak void pagefault_disable(void)
{
	boot_pagefault_disabled++;
	barrier();
}

__weak void pagefault_enable(void)
{
	barrier();
	boot_pagefault_disabled--;
}

__weak bool pagefault_disabled(void)
{
	return boot_pagefault_disabled != 0;
}

__weak int get_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags,
			       struct page **pages)
{
	return -EFAULT;
}

__weak int pin_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags,
			       struct page **pages)
{
	return -EFAULT;
}

__weak void unpin_user_page(struct page *page)
{
	put_page(page);
}
}
