// Stand-in for the shared address space of I/O memory, until the pseudo
// file systems give the memory device its inode: /dev/mem files keep their
// own mapping. Nothing can be mapped through them yet (frames are not
// mapped into user space), so there is nothing a claim would have to revoke.

#include <kavro/compiler.h>

struct address_space;

extern "C" {

__weak struct address_space *iomem_get_mapping(void)
{
	return nullptr;
}

} // extern "C"
