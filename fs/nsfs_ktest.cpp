// In-kernel tests of the registry of mount namespaces by id and of the
// namespace file system's one entry per namespace.

#include <kavro/ktest.h>
#include <kavro/cred.h>
#include <kavro/err.h>
#include <kavro/fs.h>
#include <kavro/namei.h>
#include <kavro/nsproxy.h>
#include <kavro/proc_ns.h>
#include <kavro/sched.h>
#include <kavro/sched/task.h>
#include <kavro/sched/signal.h>
#include <kavro/user_namespace.h>
#include "internal.h"

namespace {

struct mnt_namespace *copy_of_current(void)
{
	return copy_mnt_ns(CLONE_NEWNS, current_mnt_ns(), nullptr);
}

} // namespace

KTEST(nsfs, registry_finds_namespaces_by_id_while_they_live)
{
	struct mnt_namespace *ns = current_mnt_ns();
	struct mnt_namespace *found = lookup_mnt_ns(ns->seq);
	KEXPECT_TRUE(found == ns, "the boot's namespace is not found by its id");
	mnt_ns_release(found);
	KEXPECT_TRUE(!lookup_mnt_ns(0), "id 0 is an anonymous namespace's, never registered");
	KEXPECT_TRUE(!lookup_mnt_ns(~0ULL));

	struct mnt_namespace *a = copy_of_current(), *b = copy_of_current();
	KASSERT_TRUE(!IS_ERR(a) && !IS_ERR(b));
	KEXPECT_EQ(b->seq, a->seq + 1, "ids are handed out in order");
	KEXPECT_TRUE(a->ns.inum && a->ns.inum != b->ns.inum && a->ns.inum != ns->ns.inum);
	KEXPECT_TRUE(a->ns.ops == &mntns_operations && a->user_ns == &init_user_ns);

	// Stepping: from a to b, back from b to a; nothing before the first
	// namespace of the boot.
	struct mnt_namespace *next = __lookup_next_mnt_ns(a, false);
	KEXPECT_TRUE(next == b, "next after a");
	if (!IS_ERR(next))
		put_mnt_ns(next);
	struct mnt_namespace *prev = __lookup_next_mnt_ns(b, true);
	KEXPECT_TRUE(prev == a, "previous before b");
	if (!IS_ERR(prev))
		put_mnt_ns(prev);
	KEXPECT_EQ(PTR_ERR(__lookup_next_mnt_ns(&init_mnt_ns, true)), (long)-ENOENT);

	// A lookup keeps the record, not the namespace: after the last user
	// it is out of the registry, its id read still, and stepping skips
	// it.
	u64 id_a = a->seq;
	struct mnt_namespace *kept = lookup_mnt_ns(id_a);
	KEXPECT_TRUE(kept == a);
	put_mnt_ns(a);
	KEXPECT_TRUE(!lookup_mnt_ns(id_a), "a released namespace is still registered");
	KEXPECT_EQ(kept->seq, id_a);
	prev = __lookup_next_mnt_ns(b, true);
	KEXPECT_TRUE(prev != kept, "stepping reached a namespace without users");
	if (!IS_ERR(prev))
		put_mnt_ns(prev);
	mnt_ns_release(kept);
	put_mnt_ns(b);
}

KTEST(nsfs, one_entry_per_namespace_while_it_is_held)
{
	struct mnt_namespace *ns = copy_of_current();
	KASSERT_TRUE(!IS_ERR(ns));
	struct nsproxy proxy = {};
	proxy.mnt_ns = ns;
	struct nsproxy *saved = current->nsproxy;

	// Two paths of one namespace share their entry and inode; the inode
	// is numbered like the namespace and holds a reference on it.
	task_lock(current);
	current->nsproxy = &proxy;
	task_unlock(current);
	struct path p1, p2;
	int e1 = ns_get_path(&p1, current, &mntns_operations);
	int e2 = ns_get_path(&p2, current, &mntns_operations);
	task_lock(current);
	current->nsproxy = saved;
	task_unlock(current);
	KASSERT_EQ(e1, 0);
	KASSERT_EQ(e2, 0);
	KEXPECT_TRUE(p1.dentry == p2.dentry, "two entries for one namespace");
	KEXPECT_EQ(d_inode(p1.dentry)->i_ino, (unsigned long)ns->ns.inum);
	KEXPECT_TRUE(ns->ns.stashed == p1.dentry);
	KEXPECT_EQ(atomic_read(&ns->ns.count), 2, "the inode holds one reference, the extra went back");
	char name[32];
	KEXPECT_EQ(ns_get_name(name, sizeof(name), current, &mntns_operations) > 0, true);

	// The last holder gone, the entry leaves its slot and the namespace
	// gets its reference back.
	path_put(&p1);
	KEXPECT_TRUE(ns->ns.stashed == p2.dentry);
	path_put(&p2);
	KEXPECT_TRUE(!ns->ns.stashed, "a dead entry stayed in its slot");
	KEXPECT_EQ(atomic_read(&ns->ns.count), 1);

	// An anonymous namespace cannot be entered, nor can any from a task
	// whose root and working directory are shared.
	struct fs_struct fs = {};
	spin_lock_init(&fs.lock);
	fs.users = 1;
	struct nsset nsset = {CLONE_NEWNS, &proxy, &fs, current_cred()};
	proxy.mnt_ns = current_mnt_ns();
	struct mnt_namespace anon = {};
	anon.ns.ops = &mntns_operations;
	anon.user_ns = &init_user_ns;
	KEXPECT_EQ(mntns_operations.install(&nsset, &anon.ns), -EINVAL);
	fs.users = 2;
	KEXPECT_EQ(mntns_operations.install(&nsset, &ns->ns), -EINVAL);
	KEXPECT_TRUE(proxy.mnt_ns == current_mnt_ns(), "a refused install changed the set");
	put_mnt_ns(ns);
}
