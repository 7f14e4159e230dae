// Stand-in for huge-page pools, until they exist: they add no pages to the
// commit limit.

#include <kavro/compiler.h>
#include <kavro/mm.h>

extern "C" {

__weak unsigned long hugetlb_total_pages(void)
{
	return 0;
}

} // extern "C"
