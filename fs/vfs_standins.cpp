// Stand-ins for the virtual file system, until it exists: no dentry, inode
// or file caches, no sequential-file cache and no internal file systems.

#include <kavro/compiler.h>
#include "../init/boot_stages.h"

extern "C" {

__weak void vfs_caches_init_early(void) {}
__weak void vfs_caches_init(void) {}
__weak void seq_file_init(void) {}
__weak void nsfs_init(void) {}
__weak void pidfs_init(void) {}

} // extern "C"
