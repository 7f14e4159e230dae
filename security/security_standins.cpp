// Stand-ins for the security-module registry, until it exists: no module
// is loaded, so every hook allows what the ordinary checks allow.

#include <kavro/compiler.h>
#include <kavro/errno.h>
#include <kavro/security.h>
#include "../init/boot_stages.h"

struct cred;
struct timespec64;
struct timezone;

extern "C" {

__weak void early_security_init(void) {}
__weak void security_init(void) {}

// Without modules the ordinary check decides: setting the time needs the
// set-system-time capability.
bool capable(int cap);
__weak int security_settime64(const struct timespec64 *ts, const struct timezone *tz)
{
	return capable(25) ? 0 : -EPERM;
}

// Without the lockdown module the kernel is never locked down.
__weak int security_locked_down(enum lockdown_reason what)
{
	return 0;
}

// With no module stacked on it, the capability rules are the whole check.
int cap_task_fix_setuid(struct cred *nw, const struct cred *old, int flags);
__weak int security_task_fix_setuid(struct cred *nw, const struct cred *old, int flags)
{
	return cap_task_fix_setuid(nw, old, flags);
}

// With no module loaded none has process attributes: the registry's answer
// when no module serves the hook.
__weak int security_getprocattr(struct task_struct *p, int lsmid, const char *name, char **value)
{
	return -EINVAL;
}

__weak int security_setprocattr(int lsmid, const char *name, void *value, size_t size)
{
	return -EINVAL;
}

} // extern "C"
