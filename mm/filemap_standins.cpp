// Stand-in for the page cache, until files exist: no folio wait tables.

#include <kavro/compiler.h>
#include "../init/boot_stages.h"

extern "C" {

__weak void pagecache_init(void) {}

} // extern "C"
