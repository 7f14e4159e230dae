// Stand-ins for the parts of the virtual file system not built yet: no
// pidfd file system, no file owners for SIGIO.

#include <kavro/compiler.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include "../init/boot_stages.h"

extern "C" {

__weak void pidfs_init(void) {}

// Files have no owner to signal yet: setting one is refused, and no file
// has one.
__weak int f_setown(struct file *, int, int)
{
	return -EINVAL;
}

__weak int f_getown(struct file *)
{
	return 0;
}

} // extern "C"
