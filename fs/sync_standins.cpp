// Stand-ins for the emergency file-system actions, until the file systems
// can be walked for them: nothing is synced or remounted read-only.

#include <kavro/compiler.h>
#include <kavro/standin.h>

extern "C" {

__weak void emergency_sync(void)
{
	STANDIN_WARN_ONCE("file systems are not synced");
}

__weak void emergency_remount(void)
{
	STANDIN_WARN_ONCE("file systems stay writable");
}

} // extern "C"
