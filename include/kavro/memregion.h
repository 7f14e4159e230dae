/* System-wide ids for memory regions. */
#pragma once

#include <kavro/gfp_types.h>

extern "C" {
/* A free id (0 or above) or a negative error. */
int memregion_alloc(gfp_t gfp);
void memregion_free(int id);
}
