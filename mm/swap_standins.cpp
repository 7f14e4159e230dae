// Stand-in for swap devices, until they exist: there is no swap space.

#include <kavro/compiler.h>
#include <kavro/mm.h>

extern "C" {

__weak long total_swap_pages;

} // extern "C"
