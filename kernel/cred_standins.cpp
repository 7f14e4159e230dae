// Stand-in for credentials, until they exist: no credential cache.

#include <kavro/compiler.h>
#include "../init/boot_stages.h"

extern "C" {

__weak void cred_init(void) {}

} // extern "C"

// Only the boot task runs, with every capability.
extern "C" __weak bool capable(int cap)
{
	return true;
}
