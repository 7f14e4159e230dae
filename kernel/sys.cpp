/*
 * Process attributes through system calls: identities, process groups and
 * sessions, resource limits, times, usage and system information.
 */
#include <kavro/posix-timers.h>
#include <kavro/compiler.h>
#include <kavro/fdtable.h>
#include <kavro/jiffies.h>
#include <kavro/vmstat.h>
#include <kavro/cred.h>
#include <kavro/kernel.h>
#include <kavro/lock_guard.h>
#include <kavro/mm.h>
#include <kavro/namei.h>
#include <kavro/process.h>
#include <kavro/rcupdate.h>
#include <kavro/sched.h>
#include <kavro/sched/cputime.h>
#include <kavro/tty.h>
#include <kavro/sched/signal.h>
#include <kavro/signal.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>
#include <kavro/syscalls.h>
#include <kavro/timekeeping.h>
#include <kavro/topology.h>
#include <kavro/uaccess.h>

/* ---- Identities ---- */

#define INVALID_ID ((uid_t)-1)

static inline kuid_t make_kuid(uid_t u) { return KUIDT_INIT(u); }
static inline kgid_t make_kgid(gid_t g) { return KGIDT_INIT(g); }

SYSCALL_DEFINE0(getpid)
{
	return task_tgid_vnr(current);
}

SYSCALL_DEFINE0(gettid)
{
	return task_pid_vnr(current);
}

SYSCALL_DEFINE0(getppid)
{
	ReadLockIrqSaveGuard g(&tasklist_lock);
	return task_tgid_vnr(current->real_parent);
}

SYSCALL_DEFINE0(getuid) { return current_uid().val; }
SYSCALL_DEFINE0(geteuid) { return current_euid().val; }
SYSCALL_DEFINE0(getgid) { return current_gid().val; }
SYSCALL_DEFINE0(getegid) { return current_egid().val; }

static long commit_or_abort(struct cred *nw, long ret)
{
	if (ret) {
		abort_creds(nw);
		return ret;
	}
	return commit_creds(nw);
}

SYSCALL_DEFINE1(setuid, uid_t, uid)
{
	if (uid == INVALID_ID)
		return -EINVAL;
	const struct cred *old = current_cred();
	struct cred *nw = prepare_creds();
	if (!nw)
		return -ENOMEM;
	kuid_t k = make_kuid(uid);
	if (capable(CAP_SETUID)) {
		nw->suid = nw->uid = k;
	} else if (!uid_eq(k, old->uid) && !uid_eq(k, old->suid)) {
		return commit_or_abort(nw, -EPERM);
	}
	nw->fsuid = nw->euid = k;
	return commit_or_abort(nw, security_task_fix_setuid(nw, old, LSM_SETID_ID));
}

SYSCALL_DEFINE1(setgid, gid_t, gid)
{
	if (gid == INVALID_ID)
		return -EINVAL;
	const struct cred *old = current_cred();
	struct cred *nw = prepare_creds();
	if (!nw)
		return -ENOMEM;
	kgid_t k = make_kgid(gid);
	if (capable(CAP_SETGID))
		nw->gid = nw->egid = nw->sgid = nw->fsgid = k;
	else if (gid_eq(k, old->gid) || gid_eq(k, old->sgid))
		nw->egid = nw->fsgid = k;
	else
		return commit_or_abort(nw, -EPERM);
	return commit_or_abort(nw, 0);
}

SYSCALL_DEFINE2(setreuid, uid_t, ruid, uid_t, euid)
{
	const struct cred *old = current_cred();
	struct cred *nw = prepare_creds();
	if (!nw)
		return -ENOMEM;
	bool priv = capable(CAP_SETUID);
	if (ruid != INVALID_ID) {
		kuid_t k = make_kuid(ruid);
		nw->uid = k;
		if (!uid_eq(old->uid, k) && !uid_eq(old->euid, k) && !priv)
			return commit_or_abort(nw, -EPERM);
	}
	if (euid != INVALID_ID) {
		kuid_t k = make_kuid(euid);
		nw->euid = k;
		if (!uid_eq(old->uid, k) && !uid_eq(old->euid, k) && !uid_eq(old->suid, k) && !priv)
			return commit_or_abort(nw, -EPERM);
	}
	if (ruid != INVALID_ID || (euid != INVALID_ID && !uid_eq(make_kuid(euid), old->uid)))
		nw->suid = nw->euid;
	nw->fsuid = nw->euid;
	return commit_or_abort(nw, security_task_fix_setuid(nw, old, LSM_SETID_RE));
}

SYSCALL_DEFINE2(setregid, gid_t, rgid, gid_t, egid)
{
	const struct cred *old = current_cred();
	struct cred *nw = prepare_creds();
	if (!nw)
		return -ENOMEM;
	bool priv = capable(CAP_SETGID);
	if (rgid != INVALID_ID) {
		kgid_t k = make_kgid(rgid);
		if (!gid_eq(old->gid, k) && !gid_eq(old->egid, k) && !priv)
			return commit_or_abort(nw, -EPERM);
		nw->gid = k;
	}
	if (egid != INVALID_ID) {
		kgid_t k = make_kgid(egid);
		if (!gid_eq(old->gid, k) && !gid_eq(old->egid, k) && !gid_eq(old->sgid, k) && !priv)
			return commit_or_abort(nw, -EPERM);
		nw->egid = k;
	}
	if (rgid != INVALID_ID || (egid != INVALID_ID && !gid_eq(make_kgid(egid), old->gid)))
		nw->sgid = nw->egid;
	nw->fsgid = nw->egid;
	return commit_or_abort(nw, 0);
}

static bool uid_in(kuid_t k, const struct cred *c)
{
	return uid_eq(k, c->uid) || uid_eq(k, c->euid) || uid_eq(k, c->suid);
}

static bool gid_in(kgid_t k, const struct cred *c)
{
	return gid_eq(k, c->gid) || gid_eq(k, c->egid) || gid_eq(k, c->sgid);
}

SYSCALL_DEFINE3(setresuid, uid_t, ruid, uid_t, euid, uid_t, suid)
{
	const struct cred *old = current_cred();
	bool r = ruid != INVALID_ID, e = euid != INVALID_ID, s = suid != INVALID_ID;

	if ((!r || uid_eq(make_kuid(ruid), old->uid)) &&
	    (!e || (uid_eq(make_kuid(euid), old->euid) && uid_eq(make_kuid(euid), old->fsuid))) &&
	    (!s || uid_eq(make_kuid(suid), old->suid)))
		return 0;
	if (!capable(CAP_SETUID) && ((r && !uid_in(make_kuid(ruid), old)) ||
				     (e && !uid_in(make_kuid(euid), old)) ||
				     (s && !uid_in(make_kuid(suid), old))))
		return -EPERM;
	struct cred *nw = prepare_creds();
	if (!nw)
		return -ENOMEM;
	if (r)
		nw->uid = make_kuid(ruid);
	if (e)
		nw->euid = make_kuid(euid);
	if (s)
		nw->suid = make_kuid(suid);
	nw->fsuid = nw->euid;
	return commit_or_abort(nw, security_task_fix_setuid(nw, old, LSM_SETID_RES));
}

SYSCALL_DEFINE3(setresgid, gid_t, rgid, gid_t, egid, gid_t, sgid)
{
	const struct cred *old = current_cred();
	bool r = rgid != INVALID_ID, e = egid != INVALID_ID, s = sgid != INVALID_ID;

	if ((!r || gid_eq(make_kgid(rgid), old->gid)) &&
	    (!e || (gid_eq(make_kgid(egid), old->egid) && gid_eq(make_kgid(egid), old->fsgid))) &&
	    (!s || gid_eq(make_kgid(sgid), old->sgid)))
		return 0;
	if (!capable(CAP_SETGID) && ((r && !gid_in(make_kgid(rgid), old)) ||
				     (e && !gid_in(make_kgid(egid), old)) ||
				     (s && !gid_in(make_kgid(sgid), old))))
		return -EPERM;
	struct cred *nw = prepare_creds();
	if (!nw)
		return -ENOMEM;
	if (r)
		nw->gid = make_kgid(rgid);
	if (e)
		nw->egid = make_kgid(egid);
	if (s)
		nw->sgid = make_kgid(sgid);
	nw->fsgid = nw->egid;
	return commit_or_abort(nw, 0);
}

SYSCALL_DEFINE3(getresuid, UserPtr<uid_t>, ruidp, UserPtr<uid_t>, euidp, UserPtr<uid_t>, suidp)
{
	const struct cred *c = current_cred();
	if (put_user(c->uid.val, ruidp) || put_user(c->euid.val, euidp) || put_user(c->suid.val, suidp))
		return -EFAULT;
	return 0;
}

SYSCALL_DEFINE3(getresgid, UserPtr<gid_t>, rgidp, UserPtr<gid_t>, egidp, UserPtr<gid_t>, sgidp)
{
	const struct cred *c = current_cred();
	if (put_user(c->gid.val, rgidp) || put_user(c->egid.val, egidp) || put_user(c->sgid.val, sgidp))
		return -EFAULT;
	return 0;
}

SYSCALL_DEFINE1(setfsuid, uid_t, uid)
{
	const struct cred *old = current_cred();
	uid_t old_fsuid = old->fsuid.val;
	if (uid == INVALID_ID)
		return old_fsuid;
	kuid_t k = make_kuid(uid);
	if (!(uid_in(k, old) || uid_eq(k, old->fsuid) || capable(CAP_SETUID)) || uid_eq(k, old->fsuid))
		return old_fsuid;
	struct cred *nw = prepare_creds();
	if (!nw)
		return old_fsuid;
	nw->fsuid = k;
	if (security_task_fix_setuid(nw, old, LSM_SETID_FS)) {
		abort_creds(nw);
		return old_fsuid;
	}
	commit_creds(nw);
	return old_fsuid;
}

SYSCALL_DEFINE1(setfsgid, gid_t, gid)
{
	const struct cred *old = current_cred();
	gid_t old_fsgid = old->fsgid.val;
	if (gid == INVALID_ID)
		return old_fsgid;
	kgid_t k = make_kgid(gid);
	if (!(gid_in(k, old) || gid_eq(k, old->fsgid) || capable(CAP_SETGID)) || gid_eq(k, old->fsgid))
		return old_fsgid;
	struct cred *nw = prepare_creds();
	if (!nw)
		return old_fsgid;
	nw->fsgid = k;
	commit_creds(nw);
	return old_fsgid;
}

#define NGROUPS_MAX 65536

SYSCALL_DEFINE2(getgroups, int, gidsetsize, UserPtr<gid_t>, grouplist)
{
	const struct group_info *gi = current_cred()->group_info;
	int n = gi ? gi->ngroups : 0;
	if (gidsetsize < 0)
		return -EINVAL;
	if (gidsetsize) {
		if (n > gidsetsize)
			return -EINVAL;
		for (int i = 0; i < n; i++)
			if (put_user(gi->gid[i].val, grouplist + i))
				return -EFAULT;
	}
	return n;
}

SYSCALL_DEFINE2(setgroups, int, gidsetsize, UserPtr<const gid_t>, grouplist)
{
	if (!capable(CAP_SETGID))
		return -EPERM;
	if ((unsigned)gidsetsize > NGROUPS_MAX)
		return -EINVAL;
	struct group_info *gi = groups_alloc(gidsetsize);
	if (!gi)
		return -ENOMEM;
	for (int i = 0; i < gidsetsize; i++) {
		gid_t g;
		if (get_user(g, grouplist + i)) {
			groups_free(gi);
			return -EFAULT;
		}
		gi->gid[i] = make_kgid(g);
	}
	groups_sort(gi);
	struct cred *nw = prepare_creds();
	if (!nw) {
		groups_free(gi);
		return -ENOMEM;
	}
	if (nw->group_info)
		put_group_info(nw->group_info);
	nw->group_info = gi;
	return commit_creds(nw);
}

/* ---- Process groups and sessions ---- */

SYSCALL_DEFINE2(setpgid, pid_t, pid, pid_t, pgid)
{
	struct task_struct *p, *group_leader = current->group_leader;
	struct pid *pgrp;

	if (!pid)
		pid = task_pid_vnr(group_leader);
	if (!pgid)
		pgid = pid;
	if (pgid < 0)
		return -EINVAL;

	WriteLockIrqGuard g(&tasklist_lock);
	p = find_task_by_vpid(pid);
	if (!p)
		return -ESRCH;
	if (!thread_group_leader(p))
		return -EINVAL;

	if (same_thread_group(p->real_parent, group_leader)) {
		if (task_session(p) != task_session(group_leader))
			return -EPERM;
		if (!(p->flags & PF_FORKNOEXEC))
			return -EACCES;
	} else if (p != group_leader) {
		return -ESRCH;
	}

	if (p->signal->leader)
		return -EPERM;

	pgrp = task_pid(p);
	if (pgid != pid) {
		pgrp = find_vpid(pgid);
		struct task_struct *g2 = pid_task(pgrp, PIDTYPE_PGID);
		if (!g2 || task_session(g2) != task_session(group_leader))
			return -EPERM;
	}
	if (task_pgrp(p) != pgrp)
		change_pid(p, PIDTYPE_PGID, pgrp);
	return 0;
}

static int do_getpgid(pid_t pid)
{
	ReadLockIrqSaveGuard g(&tasklist_lock);
	struct task_struct *p = pid ? find_task_by_vpid(pid) : current;
	if (!p)
		return -ESRCH;
	return pid_vnr(task_pgrp(p));
}

SYSCALL_DEFINE1(getpgid, pid_t, pid)
{
	return do_getpgid(pid);
}

SYSCALL_DEFINE0(getpgrp)
{
	return do_getpgid(0);
}

SYSCALL_DEFINE1(getsid, pid_t, pid)
{
	ReadLockIrqSaveGuard g(&tasklist_lock);
	struct task_struct *p = pid ? find_task_by_vpid(pid) : current;
	if (!p)
		return -ESRCH;
	return pid_vnr(task_session(p));
}

SYSCALL_DEFINE0(setsid)
{
	struct task_struct *group_leader = current->group_leader;
	struct pid *sid = task_pid(group_leader);
	pid_t session = pid_vnr(sid);

	WriteLockIrqGuard g(&tasklist_lock);
	// A process that leads a group already cannot start a session; nor
	// can one whose number another group uses.
	if (group_leader->signal->leader || pid_task(sid, PIDTYPE_PGID))
		return -EPERM;
	group_leader->signal->leader = 1;
	change_pid(group_leader, PIDTYPE_SID, sid);
	change_pid(group_leader, PIDTYPE_PGID, sid);
	proc_clear_tty(group_leader);
	return session;
}

/* ---- Resource limits ---- */

extern "C" {

unsigned long task_rlimit(const struct task_struct *task, unsigned int limit)
{
	return READ_ONCE(task->signal->rlim[limit].rlim_cur);
}

unsigned long task_rlimit_max(const struct task_struct *task, unsigned int limit)
{
	return READ_ONCE(task->signal->rlim[limit].rlim_max);
}

unsigned long rlimit(unsigned int limit)
{
	return task_rlimit(current, limit);
}

} // extern "C"

static int do_prlimit(struct task_struct *tsk, unsigned int resource, struct rlimit *new_rlim,
		      struct rlimit *old_rlim)
{
	if (resource >= RLIM_NLIMITS)
		return -EINVAL;
	if (new_rlim) {
		if (new_rlim->rlim_cur > new_rlim->rlim_max)
			return -EINVAL;
		if (resource == RLIMIT_NOFILE && new_rlim->rlim_max > NR_OPEN_MAX)
			return -EPERM;
	}
	struct rlimit *rlim = tsk->signal->rlim + resource;
	task_lock(tsk->group_leader);
	if (new_rlim && new_rlim->rlim_max > rlim->rlim_max && !capable(CAP_SYS_RESOURCE)) {
		task_unlock(tsk->group_leader);
		return -EPERM;
	}
	if (old_rlim)
		*old_rlim = *rlim;
	if (new_rlim)
		*rlim = *new_rlim;
	task_unlock(tsk->group_leader);
	// A CPU limit is watched by the process's CPU-time accounting.
	if (new_rlim && resource == RLIMIT_CPU && new_rlim->rlim_cur != RLIM_INFINITY)
		update_rlimit_cpu(tsk, new_rlim->rlim_cur);
	return 0;
}

SYSCALL_DEFINE2(getrlimit, unsigned int, resource, UserPtr<struct rlimit>, rlim)
{
	struct rlimit value;
	int ret = do_prlimit(current, resource, nullptr, &value);
	if (!ret && copy_to_user(rlim, &value, sizeof(value)))
		return -EFAULT;
	return ret;
}

SYSCALL_DEFINE2(setrlimit, unsigned int, resource, UserPtr<const struct rlimit>, rlim)
{
	struct rlimit new_rlim;
	if (copy_from_user(&new_rlim, rlim, sizeof(new_rlim)))
		return -EFAULT;
	return do_prlimit(current, resource, &new_rlim, nullptr);
}

SYSCALL_DEFINE4(prlimit64, pid_t, pid, unsigned int, resource, UserPtr<const struct rlimit64>, new_rlim,
		UserPtr<struct rlimit64>, old_rlim)
{
	struct rlimit64 old64, new64;
	struct rlimit old, nw;

	if (new_rlim) {
		if (copy_from_user(&new64, new_rlim, sizeof(new64)))
			return -EFAULT;
		nw.rlim_cur = new64.rlim_cur;
		nw.rlim_max = new64.rlim_max;
	}
	struct task_struct *tsk = pid ? find_get_task_by_vpid(pid) : current;
	if (!tsk)
		return -ESRCH;
	int ret = 0;
	if (tsk != current && !same_thread_group(tsk, current) && !capable(CAP_SYS_RESOURCE)) {
		const struct cred *c = current_cred(), *tc = tsk->real_cred;
		if (!(uid_eq(c->uid, tc->euid) && uid_eq(c->uid, tc->suid) && uid_eq(c->uid, tc->uid) &&
		      gid_eq(c->gid, tc->egid) && gid_eq(c->gid, tc->sgid) && gid_eq(c->gid, tc->gid)))
			ret = -EPERM;
	}
	if (!ret)
		ret = do_prlimit(tsk, resource, new_rlim ? &nw : nullptr, old_rlim ? &old : nullptr);
	if (!ret && old_rlim) {
		old64.rlim_cur = old.rlim_cur;
		old64.rlim_max = old.rlim_max;
		if (copy_to_user(old_rlim, &old64, sizeof(old64)))
			ret = -EFAULT;
	}
	if (tsk != current)
		put_task_struct(tsk);
	return ret;
}

/* ---- Nice values of processes, groups and users ---- */

#define PRIO_PROCESS 0
#define PRIO_PGRP 1
#define PRIO_USER 2

// Calls fn for every thread the (which, who) pair names, under the RCU
// read lock (and the task-list lock for a group).
template <typename Fn> static void for_each_prio_target(int which, int who, Fn fn)
{
	struct task_struct *p, *t;

	RcuReadGuard rcu;
	switch (which) {
	case PRIO_PROCESS:
		p = who ? find_task_by_vpid(who) : current;
		if (p)
			fn(p);
		break;
	case PRIO_PGRP: {
		ReadLockIrqSaveGuard g(&tasklist_lock);
		struct pid *pgrp = who ? find_vpid(who) : task_pgrp(current);
		if (!pgrp)
			break;
		hlist_for_each_entry(p, &pgrp->tasks[PIDTYPE_PGID], pid_links[PIDTYPE_PGID]) {
			for_each_thread(p, t)
				fn(t);
		}
		break;
	}
	case PRIO_USER: {
		kuid_t uid = who ? make_kuid((uid_t)who) : current_uid();
		for_each_process_thread(p, t) {
			if (uid_eq(rcu_dereference(t->real_cred)->uid, uid) && task_pid_vnr(t))
				fn(t);
		}
		break;
	}
	}
}

// One task of setpriority: the running result is -ESRCH until a task is
// found, and then the error of the last task that could not be changed.
static void set_one_prio(struct task_struct *p, int niceval, int *error)
{
	if (!check_same_owner(p) && !capable(CAP_SYS_NICE)) {
		*error = -EPERM;
		return;
	}
	if (niceval < task_nice(p) && !can_nice(p, niceval)) {
		*error = -EACCES;
		return;
	}
	if (*error == -ESRCH)
		*error = 0;
	set_user_nice(p, niceval);
}

SYSCALL_DEFINE3(setpriority, int, which, int, who, int, niceval)
{
	int error = -ESRCH;

	if (which > PRIO_USER || which < PRIO_PROCESS)
		return -EINVAL;
	niceval = clamp(niceval, MIN_NICE, MAX_NICE);
	for_each_prio_target(which, who, [&](struct task_struct *p) { set_one_prio(p, niceval, &error); });
	return error;
}

// 20 - nice of the highest-priority match: 1 to 40, never negative, so
// it cannot be taken for an error.
SYSCALL_DEFINE2(getpriority, int, which, int, who)
{
	long retval = -ESRCH;

	if (which > PRIO_USER || which < PRIO_PROCESS)
		return -EINVAL;
	for_each_prio_target(which, who, [&](struct task_struct *p) {
		long niceval = 20 - task_nice(p);
		if (niceval > retval)
			retval = niceval;
	});
	return retval;
}

/* ---- Times, usage, system information ---- */

struct tms_user {
	long tms_utime, tms_stime, tms_cutime, tms_cstime;
};

static inline long ns_to_clock_ticks(u64 ns)
{
	return (long)(ns / (1000000000ULL / 100));
}

SYSCALL_DEFINE1(times, UserPtr<struct tms_user>, tbuf)
{
	if (tbuf) {
		struct tms_user tmp;
		struct signal_struct *sig = current->signal;
		u64 utime, stime;

		thread_group_cputime_adjusted(current, &utime, &stime);
		tmp.tms_utime = ns_to_clock_ticks(utime);
		tmp.tms_stime = ns_to_clock_ticks(stime);
		tmp.tms_cutime = ns_to_clock_ticks(sig->cutime);
		tmp.tms_cstime = ns_to_clock_ticks(sig->cstime);
		if (copy_to_user(tbuf, &tmp, sizeof(tmp)))
			return -EFAULT;
	}
	return (long)jiffies_64_to_clock_t(get_jiffies_64() - INITIAL_JIFFIES);
}

static void fill_rusage(struct rusage_user *r, u64 utime, u64 stime, unsigned long nvcsw,
			unsigned long nivcsw)
{
	memset(r, 0, sizeof(*r));
	r->ru_utime_sec = utime / 1000000000ULL;
	r->ru_utime_usec = (utime % 1000000000ULL) / 1000;
	r->ru_stime_sec = stime / 1000000000ULL;
	r->ru_stime_usec = (stime % 1000000000ULL) / 1000;
	r->ru_nvcsw = nvcsw;
	r->ru_nivcsw = nivcsw;
}

#define RUSAGE_SELF 0
#define RUSAGE_CHILDREN (-1)
#define RUSAGE_THREAD 1

SYSCALL_DEFINE2(getrusage, int, who, UserPtr<struct rusage_user>, ru)
{
	struct rusage_user r;
	struct signal_struct *sig = current->signal;

	if (who == RUSAGE_SELF) {
		u64 utime, stime;
		unsigned long nvcsw = sig->nvcsw, nivcsw = sig->nivcsw;
		struct task_struct *t;

		thread_group_cputime_adjusted(current, &utime, &stime);
		for_each_thread(current, t) {
			nvcsw += t->nvcsw;
			nivcsw += t->nivcsw;
		}
		fill_rusage(&r, utime, stime, nvcsw, nivcsw);
	} else if (who == RUSAGE_CHILDREN) {
		fill_rusage(&r, sig->cutime, sig->cstime, sig->cnvcsw, sig->cnivcsw);
	} else if (who == RUSAGE_THREAD) {
		u64 utime, stime;

		task_cputime_adjusted(current, &utime, &stime);
		fill_rusage(&r, utime, stime, current->nvcsw, current->nivcsw);
	} else {
		return -EINVAL;
	}
	return copy_to_user(ru, &r, sizeof(r)) ? -EFAULT : 0;
}

struct sysinfo_user {
	long uptime;
	unsigned long loads[3];
	unsigned long totalram, freeram, sharedram, bufferram, totalswap, freeswap;
	unsigned short procs, pad;
	unsigned long totalhigh, freehigh;
	unsigned int mem_unit;
	char _f[0];
};

SYSCALL_DEFINE1(sysinfo, UserPtr<struct sysinfo_user>, info)
{
	struct sysinfo_user val;
	memset(&val, 0, sizeof(val));

	u64 ns = ktime_get_boottime_ns();
	val.uptime = (long)(ns / 1000000000ULL) + ((ns % 1000000000ULL) ? 1 : 0);
	int procs = 0;
	{
		ReadLockIrqSaveGuard g(&tasklist_lock);
		struct task_struct *p;
		for_each_process(p)
			procs++;
	}
	val.procs = (unsigned short)procs;
	val.totalram = totalram_pages();
	val.freeram = global_zone_page_state(NR_FREE_PAGES);
	val.mem_unit = PAGE_SIZE;
	return copy_to_user(info, &val, sizeof(val)) ? -EFAULT : 0;
}

SYSCALL_DEFINE1(umask, int, mask)
{
	return xchg_current_umask(mask & 0777);
}

SYSCALL_DEFINE1(personality, unsigned int, personality)
{
	unsigned int old = current->personality;
	if (personality != 0xffffffff)
		current->personality = personality;
	return old;
}

// The CPU and memory node the caller runs on; the answer may be stale as
// soon as it is returned. The third argument is a relic and ignored.
SYSCALL_DEFINE3(getcpu, UserPtr<unsigned int>, cpup, UserPtr<unsigned int>, nodep, UserPtr<void>, unused)
{
	int cpu = raw_smp_processor_id();

	if (cpup && put_user((unsigned int)cpu, cpup))
		return -EFAULT;
	if (nodep && put_user((unsigned int)cpu_to_node(cpu), nodep))
		return -EFAULT;
	return 0;
}
