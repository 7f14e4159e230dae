// Stand-ins for the resource tree, until it is built. Until it answers,
// every range counts as RAM and as claimed: the most restrictive answers
// for whoever asks.

#include <kavro/compiler.h>
#include <kavro/ioport.h>
#include <kavro/standin.h>

extern "C" {

// The caller believes its range is in the tree and will be refused to
// anyone else.
__weak int insert_resource(struct resource *parent, struct resource *new_res)
{
	STANDIN_WARN_ONCE("no resource tree, the range is not recorded");
	return 0;
}

__weak int region_intersects(resource_size_t start, size_t size, unsigned long flags,
			     unsigned long desc) { return REGION_INTERSECTS; }
__weak bool iomem_is_exclusive(u64 addr) { return true; }

} // extern "C"
