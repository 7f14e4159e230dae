/*
 * Credentials records: preparation, commit, override and release.
 *
 * Keyrings, per-user records, user namespaces, ucounts and security-module
 * blobs do not exist yet: their fields stay null and are carried through
 * untouched, so a record's life is its reference count alone.
 */
#include <kavro/bug.h>
#include <kavro/compiler.h>
#include <kavro/cred.h>
#include <kavro/user_namespace.h>
#include <kavro/fs.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/panic.h>
#include <kavro/rcupdate.h>
#include <kavro/sched.h>
#include <kavro/sched/signal.h>
#include <kavro/slab.h>
#include <kavro/string.h>

#include "../init/boot_stages.h"

extern "C" {

struct group_info init_groups = {.usage = ATOMIC_INIT(2), .ngroups = 0};

struct cred init_cred = {
	.usage = ATOMIC_LONG_INIT(4),
	.uid = GLOBAL_ROOT_UID,
	.gid = GLOBAL_ROOT_GID,
	.suid = GLOBAL_ROOT_UID,
	.sgid = GLOBAL_ROOT_GID,
	.euid = GLOBAL_ROOT_UID,
	.egid = GLOBAL_ROOT_GID,
	.fsuid = GLOBAL_ROOT_UID,
	.fsgid = GLOBAL_ROOT_GID,
	.securebits = 0,
	.cap_inheritable = CAP_EMPTY_SET,
	.cap_permitted = CAP_FULL_SET,
	.cap_effective = CAP_FULL_SET,
	.cap_bset = CAP_FULL_SET,
	.cap_ambient = CAP_EMPTY_SET,
	.jit_keyring = 0,
	.session_keyring = nullptr,
	.process_keyring = nullptr,
	.thread_keyring = nullptr,
	.request_key_auth = nullptr,
	.security = nullptr,
	.user = nullptr,
	.user_ns = &init_user_ns,
	.ucounts = nullptr,
	.group_info = &init_groups,
	.non_rcu = 0,
};

static struct kmem_cache *cred_jar;

void __init cred_init(void)
{
	cred_jar = kmem_cache_create("cred", sizeof(struct cred), 64, SLAB_PANIC, nullptr);
}

static struct cred *cred_alloc(void)
{
	if (!cred_jar)
		return (struct cred *)kzalloc(sizeof(struct cred), GFP_KERNEL);
	return (struct cred *)kmem_cache_zalloc(cred_jar, GFP_KERNEL);
}

static void put_cred_rcu(struct callback_head *rcu)
{
	struct cred *cred = container_of(rcu, struct cred, rcu);

	if (atomic_long_read(&cred->usage) != 0)
		panic("CRED: put_cred_rcu() sees %p with usage %ld\n", cred,
		      (long)atomic_long_read(&cred->usage));
	if (cred->group_info)
		put_group_info(cred->group_info);
	if (cred_jar)
		kmem_cache_free(cred_jar, cred);
	else
		kfree(cred);
}

void __put_cred(struct cred *cred)
{
	BUG_ON(atomic_long_read(&cred->usage) != 0);
	BUG_ON(cred == current->cred || cred == current->real_cred);
	// Nobody can have seen a never-published record under RCU.
	if (cred->non_rcu)
		put_cred_rcu(&cred->rcu);
	else
		call_rcu(&cred->rcu, put_cred_rcu);
}

void exit_creds(struct task_struct *tsk)
{
	const struct cred *real = tsk->real_cred, *cred = tsk->cred;

	tsk->real_cred = nullptr;
	tsk->cred = nullptr;
	if (real == cred) {
		put_cred_many(cred, 2);
	} else {
		put_cred(real);
		put_cred(cred);
	}
}

const struct cred *get_task_cred(struct task_struct *task)
{
	const struct cred *cred;

	rcu_read_lock();
	do {
		cred = READ_ONCE(task->real_cred);
		BUG_ON(!cred);
	} while (!atomic_long_inc_not_zero(&const_cast<struct cred *>(cred)->usage));
	const_cast<struct cred *>(cred)->non_rcu = 0;
	rcu_read_unlock();
	return cred;
}

struct cred *cred_alloc_blank(void)
{
	struct cred *c = cred_alloc();
	if (!c)
		return nullptr;
	atomic_long_set(&c->usage, 1);
	return c;
}

struct cred *prepare_creds(void)
{
	const struct cred *old = current->cred;
	struct cred *c = cred_alloc();

	if (!c)
		return nullptr;
	*c = *old;
	c->non_rcu = 0;
	atomic_long_set(&c->usage, 1);
	if (c->group_info)
		get_group_info(c->group_info);
	c->security = nullptr;
	return c;
}

int commit_creds(struct cred *new_cred)
{
	struct task_struct *task = current;
	const struct cred *old = task->real_cred;

	BUG_ON(task->cred != old);
	BUG_ON(atomic_long_read(&new_cred->usage) < 1);

	get_cred(new_cred);
	// A change of identity makes the image's dumpability follow the
	// system setting; the store is ordered before the pointers change.
	if (!uid_eq(old->euid, new_cred->euid) || !gid_eq(old->egid, new_cred->egid) ||
	    !uid_eq(old->fsuid, new_cred->fsuid) || !gid_eq(old->fsgid, new_cred->fsgid) ||
	    (new_cred->cap_permitted.val & ~old->cap_permitted.val)) {
		if (task->mm)
			set_dumpable(task->mm, suid_dumpable);
		task->pdeath_signal = 0;
		__atomic_thread_fence(__ATOMIC_RELEASE);
	}
	rcu_assign_pointer(task->real_cred, new_cred);
	rcu_assign_pointer(task->cred, new_cred);
	put_cred_many(old, 2);
	return 0;
}

void abort_creds(struct cred *new_cred)
{
	BUG_ON(atomic_long_read(&new_cred->usage) < 1);
	put_cred(new_cred);
}

const struct cred *override_creds(const struct cred *new_cred)
{
	const struct cred *old = current->cred;

	rcu_assign_pointer(current->cred, get_new_cred(const_cast<struct cred *>(new_cred)));
	return old;
}

void revert_creds(const struct cred *old)
{
	const struct cred *override = current->cred;

	rcu_assign_pointer(current->cred, old);
	put_cred(override);
}

int copy_creds(struct task_struct *p, unsigned long clone_flags)
{
#define CLONE_THREAD_FLAG 0x00010000UL
	if (clone_flags & CLONE_THREAD_FLAG) {
		p->real_cred = get_cred(p->cred);
		get_cred(p->cred);
		return 0;
	}
	struct cred *c = prepare_creds();
	if (!c)
		return -ENOMEM;
	p->cred = p->real_cred = get_cred(c);
	return 0;
}

struct cred *prepare_exec_creds(void)
{
	struct cred *c = prepare_creds();
	if (!c)
		return nullptr;
	c->suid = c->fsuid = c->euid;
	c->sgid = c->fsgid = c->egid;
	return c;
}

struct cred *prepare_kernel_cred(struct task_struct *daemon)
{
	if (WARN_ON_ONCE(!daemon))
		return nullptr;
	struct cred *c = cred_alloc();
	if (!c)
		return nullptr;
	const struct cred *old = get_task_cred(daemon);
	*c = *old;
	c->non_rcu = 0;
	atomic_long_set(&c->usage, 1);
	if (c->group_info)
		get_group_info(c->group_info);
	c->session_keyring = c->process_keyring = c->thread_keyring = c->request_key_auth = nullptr;
	c->jit_keyring = 1;
	c->security = nullptr;
	put_cred(old);
	return c;
}

int set_create_files_as(struct cred *new_cred, struct inode *inode)
{
	kuid_t uid = inode->i_uid;
	kgid_t gid = inode->i_gid;

	if (!uid_valid(uid) || !gid_valid(gid))
		return -EINVAL;
	new_cred->fsuid = uid;
	new_cred->fsgid = gid;
	return 0;
}

int cred_fscmp(const struct cred *a, const struct cred *b)
{
	if (a == b)
		return 0;
	if (a->fsuid.val != b->fsuid.val)
		return a->fsuid.val < b->fsuid.val ? -1 : 1;
	if (a->fsgid.val != b->fsgid.val)
		return a->fsgid.val < b->fsgid.val ? -1 : 1;
	const struct group_info *ga = a->group_info, *gb = b->group_info;
	if (ga == gb)
		return 0;
	if (!ga)
		return -1;
	if (!gb)
		return 1;
	if (ga->ngroups != gb->ngroups)
		return ga->ngroups < gb->ngroups ? -1 : 1;
	for (int i = 0; i < ga->ngroups; i++)
		if (ga->gid[i].val != gb->gid[i].val)
			return ga->gid[i].val < gb->gid[i].val ? -1 : 1;
	return 0;
}

/* ---- The running task's identity ---- */

const struct cred *current_cred(void)
{
	return current->cred;
}

kuid_t current_uid(void) { return current->cred->uid; }
kgid_t current_gid(void) { return current->cred->gid; }
kuid_t current_euid(void) { return current->cred->euid; }
kgid_t current_egid(void) { return current->cred->egid; }
kuid_t current_fsuid(void) { return current->cred->fsuid; }
kgid_t current_fsgid(void) { return current->cred->fsgid; }

struct group_info *groups_alloc(int gidsetsize)
{
	struct group_info *gi =
		(struct group_info *)kmalloc(sizeof(*gi) + gidsetsize * sizeof(kgid_t), GFP_KERNEL);
	if (!gi)
		return nullptr;
	atomic_set(&gi->usage, 1);
	gi->ngroups = gidsetsize;
	return gi;
}

void groups_free(struct group_info *gi)
{
	kfree(gi);
}

void groups_sort(struct group_info *gi)
{
	for (int i = 1; i < gi->ngroups; i++) {
		kgid_t v = gi->gid[i];
		int j = i;
		for (; j > 0 && gi->gid[j - 1].val > v.val; j--)
			gi->gid[j] = gi->gid[j - 1];
		gi->gid[j] = v;
	}
}

bool groups_search(const struct group_info *gi, kgid_t grp)
{
	if (!gi)
		return false;
	int lo = 0, hi = gi->ngroups;
	while (lo < hi) {
		int mid = lo + (hi - lo) / 2;
		if (grp.val > gi->gid[mid].val)
			lo = mid + 1;
		else if (grp.val < gi->gid[mid].val)
			hi = mid;
		else
			return true;
	}
	return false;
}

bool in_group_p(kgid_t grp)
{
	const struct cred *c = current_cred();
	return gid_eq(grp, c->fsgid) || groups_search(c->group_info, grp);
}

bool in_egroup_p(kgid_t grp)
{
	const struct cred *c = current_cred();
	return gid_eq(grp, c->egid) || groups_search(c->group_info, grp);
}

// Without security modules the effective set decides.
bool capable(int cap)
{
	return ns_capable(&init_user_ns, cap);
}

// The caller's capability over objects of namespace ns: its effective set
// counts in its own namespace and below; the owner of a namespace that
// is a child of the caller's holds every capability in it.
static bool cred_has_ns_capability(const struct cred *cred, struct user_namespace *ns, int cap)
{
	for (;;) {
		if (ns == cred->user_ns)
			return cap_raised(cred->cap_effective, cap);
		if (!ns || ns->level <= cred->user_ns->level)
			return false;
		if (ns->parent == cred->user_ns && uid_eq(ns->owner, cred->euid))
			return true;
		ns = ns->parent;
	}
}

bool ns_capable(struct user_namespace *ns, int cap)
{
	return cred_has_ns_capability(current_cred(), ns, cap);
}

// No audit records are written yet, so both forms are the same check.
bool ns_capable_noaudit(struct user_namespace *ns, int cap) { return ns_capable(ns, cap); }

} // extern "C"
