// Ids for memory regions, from one system-wide allocator that locks itself.
#include <kavro/memregion.h>
#include <kavro/idr.h>

namespace {
DEFINE_IDA(memregion_ids);
} // namespace

extern "C" {

int memregion_alloc(gfp_t gfp)
{
	return ida_alloc(&memregion_ids, gfp);
}

void memregion_free(int id)
{
	ida_free(&memregion_ids, id);
}

} // extern "C"
