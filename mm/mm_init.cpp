// Node and zone sizing, and initialisation of the memory map.
#include <kavro/kernel.h>
#include <kavro/memblock.h>

#include "internal.h"

/* "kernelcore=mirror": keep kernel allocations in mirrored memory. */
bool mirrored_kernelcore __initdata;
