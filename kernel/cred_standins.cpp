// Stand-in for credentials, until they exist: no credential cache.

#include <kavro/compiler.h>
#include "../init/boot_stages.h"

extern "C" {

__weak void cred_init(void) {}

} // extern "C"

// Until credentials exist everything runs as the boot's own identity:
// root, with every capability, in every group it asks about, and with
// no file-creation mask.
#include <kavro/uidgid.h>
extern "C" {
__weak kuid_t current_fsuid(void) { return GLOBAL_ROOT_UID; }
__weak kgid_t current_fsgid(void) { return GLOBAL_ROOT_GID; }
__weak bool in_group_p(kgid_t grp) { return __kgid_val(grp) == 0; }
__weak bool capable(int) { return true; }
__weak unsigned short current_umask(void) { return 0; }
}
