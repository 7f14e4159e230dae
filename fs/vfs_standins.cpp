// Stand-ins for the parts of the virtual file system not built yet: no
// namespace or pidfd file systems, no file owners for SIGIO.

#include <kavro/compiler.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include "../init/boot_stages.h"

extern "C" {

__weak void nsfs_init(void) {}
__weak void pidfs_init(void) {}

// A descriptor of a namespace needs the namespace file system: refused.
__weak int open_related_ns(struct ns_common *, struct ns_common *(*)(struct ns_common *))
{
	return -EOPNOTSUPP;
}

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
