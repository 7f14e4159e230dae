/*
 * The access rule for inspecting another task. There is no tracing yet,
 * so the rule is its credential part: a thread of the caller's own group
 * always passes; otherwise the caller's user and group ids (its file-system
 * ids or its real ones, as the mode says) must match all three of the
 * target's, or the caller needs CAP_SYS_PTRACE; and a target whose address
 * space is not dumpable by its user (a set-user-id program) also needs
 * CAP_SYS_PTRACE.
 */
#include <kavro/bug.h>
#include <kavro/cred.h>
#include <kavro/mm.h>
#include <kavro/ptrace.h>
#include <kavro/rcupdate.h>
#include <kavro/sched.h>
#include <kavro/sched/signal.h>

static bool ids_match(const struct cred *caller, const struct cred *target, bool fscreds)
{
	kuid_t uid = fscreds ? caller->fsuid : caller->uid;
	kgid_t gid = fscreds ? caller->fsgid : caller->gid;
	return uid_eq(uid, target->euid) && uid_eq(uid, target->suid) && uid_eq(uid, target->uid) &&
	       gid_eq(gid, target->egid) && gid_eq(gid, target->sgid) && gid_eq(gid, target->gid);
}

extern "C" bool ptrace_may_access(struct task_struct *task, unsigned int mode)
{
	if (!(mode & PTRACE_MODE_FSCREDS) == !(mode & PTRACE_MODE_REALCREDS)) {
		WARN(1, "ptrace_may_access: mode needs exactly one of FSCREDS and REALCREDS\n");
		return false;
	}
	if (same_thread_group(task, current))
		return true;
	const struct cred *caller = current_cred();
	const struct cred *target = get_task_cred(task);
	bool ok = ids_match(caller, target, mode & PTRACE_MODE_FSCREDS) || capable(CAP_SYS_PTRACE);
	put_cred(target);
	if (!ok)
		return false;
	task_lock(task);
	struct mm_struct *mm = task->mm;
	bool dumpable = !mm || get_dumpable(mm) == SUID_DUMP_USER;
	task_unlock(task);
	return dumpable || capable(CAP_SYS_PTRACE);
}
