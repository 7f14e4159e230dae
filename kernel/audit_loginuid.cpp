// The login uid and session id of tasks. A task that no login has marked
// may mark itself once; changing a login uid already set needs the
// audit-control capability, so a login session cannot be left by its own
// processes.
#include <kavro/atomic.h>
#include <kavro/audit.h>
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/sched.h>

static atomic_t session_id = ATOMIC_INIT(0);

extern "C" int audit_set_loginuid(kuid_t loginuid)
{
	struct task_struct *task = current;

	if (uid_valid(task->loginuid) && !capable(CAP_AUDIT_CONTROL))
		return -EPERM;

	unsigned int sessionid = AUDIT_SID_UNSET;
	if (uid_valid(loginuid)) {
		sessionid = (unsigned int)atomic_inc_return(&session_id);
		if (sessionid == AUDIT_SID_UNSET)
			sessionid = (unsigned int)atomic_inc_return(&session_id);
	}
	task->sessionid = sessionid;
	task->loginuid = loginuid;
	return 0;
}
