// Stand-in for the unmapping of file ranges from user address spaces,
// until files can be mapped: no mapping of a file exists, so there is
// nothing to take down.

#include <kavro/compiler.h>
#include <kavro/types.h>

struct address_space;

extern "C" {

__weak void unmap_mapping_range(struct address_space *, loff_t, loff_t, int) {}

} // extern "C"
