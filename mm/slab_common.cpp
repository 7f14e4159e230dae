// State shared by the slab allocator's parts. Kept free of calls into
// the rest of the allocator so that boot code can ask about the stage.
#include <kavro/slab.h>

#include "slab.h"

enum slab_state slab_state;

extern "C" bool slab_is_available(void)
{
	return slab_state >= UP;
}
