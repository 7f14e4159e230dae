// Stand-in for the boot memory test, until it exists: memory is used
// untested, as with the test switched off.

#include <kavro/compiler.h>
#include <kavro/memblock.h>

extern "C" {

__weak void early_memtest(phys_addr_t start, phys_addr_t end) {}

} // extern "C"
