// The initial root file system.

#include <kavro/fs.h>
#include <kavro/init.h>
#include <kavro/printk.h>

// rootfs is ramfs: tmpfs, which would otherwise be chosen when neither
// "root=" nor "rootfstype=" asks for something else, is not built.
extern "C" void init_rootfs(void) {}
