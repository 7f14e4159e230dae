// How far the slab allocator has come up. Kept apart from the allocator
// so that boot code can ask about the stage without linking it in.
#include <kavro/slab.h>

#include "slab.h"

enum slab_state slab_state;

extern "C" bool slab_is_available(void)
{
	return slab_state >= UP;
}
