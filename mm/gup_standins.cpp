// Stand-ins for getting and pinning user pages, until processes have
// address spaces: no user address is mapped, so every lookup fails the way
// a lookup of an unmapped address does.

#include <kavro/compiler.h>
#include <kavro/errno.h>
#include <kavro/mm.h>

extern "C" {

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

} // extern "C"
