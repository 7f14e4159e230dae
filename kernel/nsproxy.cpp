// The namespace sets of tasks: made at clone and unshare, shared while
// nothing changes, dropped at exit.
//
// Of the namespace kinds the mount and network namespaces can be new here;
// the other slots stay as the first task's (the callers refuse their flags).

#include <kavro/nsproxy.h>
#include <kavro/sched.h>
#include <kavro/sched/task.h>
#include <kavro/process.h>
#include <kavro/namei.h>
#include <kavro/slab.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/bug.h>
#include <kavro/sched/signal.h>
#include <kavro/cred.h>
#include <kavro/init.h>
#include <kavro/user_namespace.h>
#include <kavro/net_namespace.h>
#include "../fs/internal.h"

extern "C" {

struct nsproxy init_nsproxy = {
	.count = REFCOUNT_INIT(1),
	.uts_ns = nullptr,
	.ipc_ns = nullptr,
	.mnt_ns = nullptr, // filled in when the root file system is mounted
	.pid_ns_for_children = nullptr,
	.net_ns = &init_net,
	.time_ns = nullptr,
	.time_ns_for_children = nullptr,
	.cgroup_ns = nullptr,
};

static struct kmem_cache *nsproxy_cachep;

void __init nsproxy_cache_init(void)
{
	nsproxy_cachep = kmem_cache_create("nsproxy", sizeof(struct nsproxy), 0,
					   SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	init_task.nsproxy = &init_nsproxy;
}

static struct nsproxy *task_nsproxy(struct task_struct *tsk)
{
	return tsk->nsproxy ? tsk->nsproxy : &init_nsproxy;
}

// Every task sees a mount namespace; until the root is mounted, and for
// a task that has already given its set back, it is the first one.
struct mnt_namespace *current_mnt_ns(void)
{
	struct nsproxy *ns = current->nsproxy;
	return ns && ns->mnt_ns ? ns->mnt_ns : &init_mnt_ns;
}

struct net *current_net_ns(void)
{
	struct nsproxy *ns = current->nsproxy;
	return ns && ns->net_ns ? ns->net_ns : &init_net;
}

// A new set for tsk: new namespaces where flags ask for them, the ones
// of tsk's current set otherwise.
struct nsproxy *create_new_namespaces(unsigned long flags, struct task_struct *tsk,
				      struct fs_struct *new_fs)
{
	struct nsproxy *old = task_nsproxy(tsk);
	auto *ns = static_cast<struct nsproxy *>(kmem_cache_alloc(nsproxy_cachep, GFP_KERNEL));
	if (!ns)
		return static_cast<struct nsproxy *>(ERR_PTR(-ENOMEM));
	*ns = *old;
	refcount_set(&ns->count, 1);
	if (old->mnt_ns) {
		ns->mnt_ns = copy_mnt_ns(flags, old->mnt_ns, new_fs);
		if (IS_ERR(ns->mnt_ns)) {
			long err = PTR_ERR(ns->mnt_ns);
			kmem_cache_free(nsproxy_cachep, ns);
			return static_cast<struct nsproxy *>(ERR_PTR(err));
		}
	}
	if (old->net_ns) {
		ns->net_ns = copy_net_ns(flags, tsk->cred ? tsk->cred->user_ns : &init_user_ns, old->net_ns);
		if (IS_ERR(ns->net_ns)) {
			long err = PTR_ERR(ns->net_ns);
			if (ns->mnt_ns)
				put_mnt_ns(ns->mnt_ns);
			kmem_cache_free(nsproxy_cachep, ns);
			return static_cast<struct nsproxy *>(ERR_PTR(err));
		}
	}
	return ns;
}

int copy_namespaces(unsigned long flags, struct task_struct *tsk)
{
	struct nsproxy *old = task_nsproxy(current);
	if (!(flags & NS_PROXY_KINDS)) {
		get_nsproxy(old);
		tsk->nsproxy = old;
		return 0;
	}
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if ((flags & CLONE_NEWIPC) && (flags & CLONE_SYSVSEM))
		return -EINVAL;
	// The new task's set is made from its parent's.
	tsk->nsproxy = old;
	struct nsproxy *ns = create_new_namespaces(flags, tsk, tsk->fs);
	tsk->nsproxy = nullptr;
	if (IS_ERR(ns))
		return (int)PTR_ERR(ns);
	tsk->nsproxy = ns;
	return 0;
}

int unshare_nsproxy_namespaces(unsigned long unshare_flags, struct nsproxy **new_nsp,
			       struct fs_struct *new_fs)
{
	if (!(unshare_flags & NS_PROXY_KINDS))
		return 0;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	struct nsproxy *ns =
		create_new_namespaces(unshare_flags, current, new_fs ? new_fs : current_fs_struct());
	if (IS_ERR(ns))
		return (int)PTR_ERR(ns);
	*new_nsp = ns;
	return 0;
}

void free_nsproxy(struct nsproxy *ns)
{
	BUG_ON(ns == &init_nsproxy);
	if (ns->mnt_ns)
		put_mnt_ns(ns->mnt_ns);
	if (ns->net_ns)
		put_net(ns->net_ns);
	kmem_cache_free(nsproxy_cachep, ns);
}

void switch_task_namespaces(struct task_struct *tsk, struct nsproxy *new_nsp)
{
	task_lock(tsk);
	struct nsproxy *old = tsk->nsproxy;
	tsk->nsproxy = new_nsp;
	task_unlock(tsk);
	if (old)
		put_nsproxy(old);
}

void exit_task_namespaces(struct task_struct *tsk) { switch_task_namespaces(tsk, nullptr); }

} // extern "C"

/* ---- setns ---- */

#include <kavro/fdtable.h>
#include <kavro/fs.h>
#include <kavro/printk.h>
#include <kavro/net_namespace.h>
#include <kavro/pidfd.h>
#include <kavro/proc_ns.h>
#include <kavro/ptrace.h>
#include <kavro/syscalls.h>
#include <kavro/user_namespace.h>
#include <kavro/utsname.h>

namespace {

// Every kind a process descriptor can name, the user namespace included.
constexpr unsigned int CLONE_NS_ALL = NS_PROXY_KINDS | CLONE_NEWUSER;

void put_nsset(struct nsset *nsset)
{
	unsigned int flags = nsset->flags;
	if ((flags & CLONE_NEWUSER) && nsset->cred)
		put_cred(nsset->cred);
	// Only a private copy is the call's own to release.
	if (nsset->fs && (flags & CLONE_NEWNS) && (flags & ~CLONE_NEWNS))
		free_fs_struct(nsset->fs);
	if (nsset->nsproxy)
		free_nsproxy(nsset->nsproxy);
}

int prepare_nsset(unsigned int flags, struct nsset *nsset)
{
	struct task_struct *me = current;
	nsset->nsproxy = create_new_namespaces(0, me, current_fs_struct());
	if (IS_ERR(nsset->nsproxy)) {
		int err = (int)PTR_ERR(nsset->nsproxy);
		nsset->nsproxy = nullptr;
		return err;
	}
	nsset->flags = flags;
	if (flags & CLONE_NEWUSER)
		nsset->cred = prepare_creds();
	else
		nsset->cred = current_cred();
	if (!nsset->cred)
		goto nomem;
	// Entering only a mount namespace changes the caller's own root and
	// working directory in place; together with other kinds the change
	// waits in a copy until every kind has accepted.
	if (flags == CLONE_NEWNS) {
		nsset->fs = current_fs_struct();
	} else if (flags & CLONE_NEWNS) {
		nsset->fs = copy_fs_struct(current_fs_struct());
		if (!nsset->fs)
			goto nomem;
	}
	return 0;
nomem:
	put_nsset(nsset);
	return -ENOMEM;
}

// The namespace of one kind in a namespace set, or NULL for a kind that
// is not in the set.
struct ns_common *proxy_ns(struct nsproxy *nsp, unsigned int kind)
{
	switch (kind) {
	case CLONE_NEWNS:
		return nsp->mnt_ns ? &nsp->mnt_ns->ns : nullptr;
	case CLONE_NEWUTS:
		return nsp->uts_ns ? &nsp->uts_ns->ns : nullptr;
	case CLONE_NEWNET:
		return nsp->net_ns ? &nsp->net_ns->ns : nullptr;
	}
	return nullptr;
}

int validate_ns(struct nsset *nsset, struct ns_common *ns) { return ns->ops->install(nsset, ns); }

// Entering the namespaces of the task behind pid, all taken at one moment;
// the first kind that refuses ends it.
int validate_nsset(struct nsset *nsset, struct pid *pid)
{
	struct task_struct *tsk = get_pid_task(pid, PIDTYPE_PID);
	if (!tsk)
		return -ESRCH;
	int ret = 0;
	struct nsproxy *nsp = nullptr;
	struct user_namespace *user_ns = nullptr;
	if (!ptrace_may_access(tsk, PTRACE_MODE_READ_REALCREDS)) {
		ret = -EPERM;
		goto out;
	}
	task_lock(tsk);
	nsp = tsk->nsproxy;
	if (nsp)
		get_nsproxy(nsp);
	task_unlock(tsk);
	if (!nsp) {
		ret = -ESRCH; // it has exited
		goto out;
	}
	if (nsset->flags & CLONE_NEWUSER)
		user_ns = get_user_ns(task_user_ns(tsk));

	{
		static constexpr unsigned int order[] = {CLONE_NEWUSER, CLONE_NEWNS,     CLONE_NEWUTS,
							 CLONE_NEWIPC,  CLONE_NEWPID,    CLONE_NEWCGROUP,
							 CLONE_NEWNET,  CLONE_NEWTIME};
		for (unsigned int kind : order) {
			if (!(nsset->flags & kind))
				continue;
			struct ns_common *ns = kind == CLONE_NEWUSER ? &user_ns->ns : proxy_ns(nsp, kind);
			if (!ns || !ns->ops) {
				pr_warn_once("setns: namespace kind %#x cannot be entered: it is not built\n",
					     kind);
				ret = -EINVAL;
				break;
			}
			ret = validate_ns(nsset, ns);
			if (ret)
				break;
		}
	}
out:
	if (nsp)
		put_nsproxy(nsp);
	put_user_ns(user_ns);
	put_task_struct(tsk);
	return ret;
}

// Every kind accepted: the change reaches the caller, and cannot fail now.
void commit_nsset(struct nsset *nsset)
{
	unsigned int flags = nsset->flags;
	struct task_struct *me = current;
	if (flags & CLONE_NEWUSER) {
		commit_creds(const_cast<struct cred *>(nsset->cred));
		nsset->cred = nullptr;
	}
	if ((flags & CLONE_NEWNS) && (flags & ~CLONE_NEWNS)) {
		set_fs_root(me->fs, &nsset->fs->root);
		set_fs_pwd(me->fs, &nsset->fs->pwd);
	}
	switch_task_namespaces(me, nsset->nsproxy);
	nsset->nsproxy = nullptr;
}

} // namespace

SYSCALL_DEFINE2(setns, int, fd, int, flags)
{
	struct file *file = fget((unsigned int)fd);
	if (!file)
		return -EBADF;
	struct nsset nsset = {};
	struct ns_common *ns = nullptr;
	struct pid *pid = nullptr;
	unsigned int kinds = (unsigned int)flags;
	int err = 0;
	if (proc_ns_file(file)) {
		ns = get_proc_ns(file);
		if (kinds && (unsigned int)ns->ops->type != kinds)
			err = -EINVAL;
		kinds = (unsigned int)ns->ops->type;
	} else if (!IS_ERR(pidfd_pid(file))) {
		pid = pidfd_pid(file);
		if (!kinds || (kinds & ~CLONE_NS_ALL))
			err = -EINVAL;
	} else {
		err = -EINVAL;
	}
	if (!err)
		err = prepare_nsset(kinds, &nsset);
	if (!err) {
		err = pid ? validate_nsset(&nsset, pid) : validate_ns(&nsset, ns);
		if (!err)
			commit_nsset(&nsset);
		put_nsset(&nsset);
	}
	fput(file);
	return err;
}
