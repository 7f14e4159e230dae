// The namespace sets of tasks: made at clone and unshare, shared while
// nothing changes, dropped at exit.
//
// Of the namespace kinds only the mount namespace can be new here; the
// other slots stay as the first task's (the callers refuse their flags).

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
#include "../fs/internal.h"

extern "C" {

struct nsproxy init_nsproxy = {
	.count = REFCOUNT_INIT(1),
	.uts_ns = nullptr,
	.ipc_ns = nullptr,
	.mnt_ns = nullptr, // filled in when the root file system is mounted
	.pid_ns_for_children = nullptr,
	.net_ns = nullptr,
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
