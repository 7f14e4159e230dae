// In-kernel tests of mount propagation between peers and slaves, copies
// of a mount namespace, and pivot_root, on tmpfs mounts of the booted
// tree.

#include <kavro/ktest.h>
#include <kavro/fs.h>
#include <kavro/namei.h>
#include <kavro/mount.h>
#include <kavro/string.h>
#include <kavro/err.h>
#include <kavro/sched/task.h>
#include <uapi/kavro/fcntl.h>
#include "internal.h"
#include "pnode.h"

namespace {

int mnt_at(const char *dir, unsigned long flags, const char *type = "tmpfs",
	   const char *dev = "tmpfs")
{
	return init_mount(dev, dir, type, flags, nullptr);
}

// The mount whose root a path names, with a reference; null if the path
// is not a mount's root.
struct mount *mount_of(const char *name)
{
	struct path p;
	if (kern_path(name, LOOKUP_FOLLOW, &p))
		return nullptr;
	struct mount *m = p.dentry == p.mnt->mnt_root ? real_mount(p.mnt) : nullptr;
	if (m)
		mntget(p.mnt);
	path_put(&p);
	return m;
}

bool same_file(const char *a, const char *b)
{
	struct path pa, pb;
	if (kern_path(a, LOOKUP_FOLLOW, &pa))
		return false;
	if (kern_path(b, LOOKUP_FOLLOW, &pb)) {
		path_put(&pa);
		return false;
	}
	bool same = pa.dentry->d_inode == pb.dentry->d_inode;
	path_put(&pa);
	path_put(&pb);
	return same;
}

bool is_mount_root(const char *name)
{
	struct mount *m = mount_of(name);
	if (m)
		mntput(&m->mnt);
	return m;
}

} // namespace

KTEST(mount_ns, peers_and_slaves_receive_mounts_and_unmounts)
{
	KASSERT_EQ(init_mkdir("/ktest-pa", 0755), 0);
	KASSERT_EQ(init_mkdir("/ktest-pb", 0755), 0);
	KASSERT_EQ(mnt_at("/ktest-pa", 0), 0);
	KASSERT_EQ(init_mkdir("/ktest-pa/a", 0755), 0);
	KASSERT_EQ(init_mkdir("/ktest-pa/b", 0755), 0);
	KASSERT_EQ(mnt_at("/ktest-pa", MS_SHARED, nullptr, nullptr), 0);
	// A bind mount of a shared mount is its peer.
	KASSERT_EQ(init_mount("/ktest-pa", "/ktest-pb", nullptr, MS_BIND, nullptr), 0);
	struct mount *a = mount_of("/ktest-pa"), *b = mount_of("/ktest-pb");
	KASSERT_TRUE(a && b);
	KEXPECT_TRUE(IS_MNT_SHARED(a) && IS_MNT_SHARED(b) && peers(a, b), "groups %d and %d",
		     a->mnt_group_id, b->mnt_group_id);

	// A mount under one peer appears under the other, on the same file
	// system, and is a peer of its copy.
	KASSERT_EQ(mnt_at("/ktest-pa/a", 0), 0);
	KEXPECT_TRUE(is_mount_root("/ktest-pb/a"), "no copy under the peer");
	KASSERT_EQ(init_mkdir("/ktest-pa/a/x", 0700), 0);
	KEXPECT_TRUE(same_file("/ktest-pa/a/x", "/ktest-pb/a/x"));
	struct mount *ca = mount_of("/ktest-pa/a"), *cb = mount_of("/ktest-pb/a");
	KASSERT_TRUE(ca && cb);
	KEXPECT_TRUE(ca != cb && peers(ca, cb), "the copies are not peers");

	// In use under the peer: busy; a plain unmount then takes both.
	struct file *f = filp_open("/ktest-pb/a/x", O_RDONLY | O_DIRECTORY, 0);
	KASSERT_TRUE(!IS_ERR(f));
	mntput(&ca->mnt);
	mntput(&cb->mnt);
	KEXPECT_EQ(init_umount("/ktest-pa/a", 0), -EBUSY, "a busy copy did not keep the mount");
	fput(f);
	KEXPECT_EQ(init_umount("/ktest-pa/a", 0), 0);
	KEXPECT_FALSE(is_mount_root("/ktest-pb/a"), "the copy under the peer stayed");

	// A slave receives from its master and sends nothing back.
	KASSERT_EQ(mnt_at("/ktest-pb", MS_SLAVE, nullptr, nullptr), 0);
	KEXPECT_TRUE(!IS_MNT_SHARED(b) && b->mnt_master == a, "not a slave of its former peer");
	KASSERT_EQ(mnt_at("/ktest-pa/b", 0), 0);
	KEXPECT_TRUE(is_mount_root("/ktest-pb/b"), "the slave received nothing");
	KASSERT_EQ(mnt_at("/ktest-pb/a", 0), 0);
	KEXPECT_FALSE(is_mount_root("/ktest-pa/a"), "a slave sent a mount to its master");
	struct mount *sb_copy = mount_of("/ktest-pb/b");
	KASSERT_TRUE(sb_copy);
	KEXPECT_TRUE(sb_copy->mnt_master != nullptr, "a copy on a slave is a slave");
	mntput(&sb_copy->mnt);
	KEXPECT_EQ(init_umount("/ktest-pb/a", 0), 0);
	KEXPECT_EQ(init_umount("/ktest-pa/b", 0), 0);
	KEXPECT_FALSE(is_mount_root("/ktest-pb/b"), "the unmount did not reach the slave");

	// A private mount ties to nothing; an unbindable one cannot be bound.
	KEXPECT_EQ(mnt_at("/ktest-pb", MS_PRIVATE, nullptr, nullptr), 0);
	KEXPECT_TRUE(!b->mnt_master && !b->mnt_group_id);
	KEXPECT_EQ(mnt_at("/ktest-pa", MS_UNBINDABLE, nullptr, nullptr), 0);
	KEXPECT_EQ(init_mount("/ktest-pa", "/ktest-pb/a", nullptr, MS_BIND, nullptr), -EINVAL);
	KEXPECT_TRUE(!IS_MNT_SHARED(a) && !a->mnt_group_id, "an unbindable mount kept its group");
	mntput(&a->mnt);
	mntput(&b->mnt);
	KEXPECT_EQ(init_umount("/ktest-pb", 0), 0);
	KEXPECT_EQ(init_umount("/ktest-pa", 0), 0);
	init_rmdir("/ktest-pa");
	init_rmdir("/ktest-pb");
}

KTEST(mount_ns, copied_namespace_has_its_own_tree)
{
	KASSERT_EQ(init_mkdir("/ktest-ns", 0755), 0);
	KASSERT_EQ(mnt_at("/ktest-ns", 0), 0);
	KASSERT_EQ(init_mkdir("/ktest-ns/sub", 0755), 0);
	KASSERT_EQ(mnt_at("/ktest-ns", MS_SHARED, nullptr, nullptr), 0);
	long before = nr_mounts();
	struct mnt_namespace *ns = current_mnt_ns();
	KEXPECT_EQ(ns->seq, 2ULL, "the boot's namespace is number 2");

	// Without CLONE_NEWNS the namespace is shared.
	struct mnt_namespace *same = copy_mnt_ns(0, ns, nullptr);
	KEXPECT_TRUE(same == ns);
	put_mnt_ns(same);

	struct fs_struct fs = {};
	spin_lock_init(&fs.lock);
	get_fs_root(current_fs_struct(), &fs.root);
	get_fs_pwd(current_fs_struct(), &fs.pwd);
	struct vfsmount *old_root = fs.root.mnt;
	struct mnt_namespace *copy = copy_mnt_ns(CLONE_NEWNS, ns, &fs);
	KASSERT_TRUE(!IS_ERR(copy));
	KEXPECT_GT(copy->seq, ns->seq, "namespace ids increase");
	KEXPECT_EQ(copy->nr_mounts, ns->nr_mounts, "every mount was copied");
	KEXPECT_EQ(nr_mounts(), before + (long)ns->nr_mounts);
	KEXPECT_TRUE(copy->root != ns->root && copy->root->mnt.mnt_root == ns->root->mnt.mnt_root);
	KEXPECT_TRUE(fs.root.mnt == &copy->root->mnt && fs.root.mnt != old_root,
		     "the new root is not on the copy");
	KEXPECT_TRUE(real_mount(fs.root.mnt)->mnt_ns == copy);

	// The copy of a shared mount stays its peer: a mount under the
	// original appears in the new namespace too.
	struct mount *orig = mount_of("/ktest-ns"), *twin = nullptr, *m;
	KASSERT_TRUE(orig);
	list_for_each_entry(m, &copy->list, mnt_list)
		if (peers(m, orig))
			twin = m;
	KASSERT_TRUE(twin, "no peer of the shared mount in the copy");
	KEXPECT_TRUE(list_empty(&twin->mnt_mounts));
	KASSERT_EQ(mnt_at("/ktest-ns/sub", 0), 0);
	KEXPECT_TRUE(list_is_singular(&twin->mnt_mounts), "the copy's twin received nothing");
	KEXPECT_EQ(copy->nr_mounts, ns->nr_mounts);
	mntput(&orig->mnt);

	// The last user of the copy takes its whole tree down.
	path_put(&fs.root);
	path_put(&fs.pwd);
	put_mnt_ns(copy);
	KEXPECT_EQ(nr_mounts(), before + 1, "the copy's mounts outlived it");
	KEXPECT_EQ(init_umount("/ktest-ns/sub", 0), 0);
	KEXPECT_EQ(init_umount("/ktest-ns", 0), 0);
	KEXPECT_EQ(nr_mounts(), before - 1);
	init_rmdir("/ktest-ns");
}

KTEST(mount_ns, pivot_root_swaps_the_root)
{
	KASSERT_EQ(init_mkdir("/ktest-pivot", 0755), 0);
	KASSERT_EQ(mnt_at("/ktest-pivot", 0), 0);
	KASSERT_EQ(init_mkdir("/ktest-pivot/new", 0755), 0);
	KASSERT_EQ(mnt_at("/ktest-pivot/new", 0), 0);
	KASSERT_EQ(init_mkdir("/ktest-pivot/new/old", 0755), 0);
	KASSERT_EQ(init_mkdir("/ktest-pivot/new/sub", 0755), 0);
	KASSERT_EQ(init_mkdir("/ktest-pivot/other", 0755), 0);
	KASSERT_EQ(mnt_at("/ktest-pivot/other", 0), 0);
	struct path orig_root, a_root, b_root;
	get_fs_root(current_fs_struct(), &orig_root);
	KASSERT_EQ(kern_path("/ktest-pivot", 0, &a_root), 0);
	KASSERT_EQ(kern_path("/ktest-pivot/new", 0, &b_root), 0);

	// The real root (rootfs) has no parent: it never pivots.
	struct path p_new, p_old;
	KASSERT_EQ(kern_path("/ktest-pivot/new", 0, &p_new), 0);
	KASSERT_EQ(kern_path("/ktest-pivot/new/old", 0, &p_old), 0);
	KEXPECT_EQ(path_pivot_root(&p_new, &p_old), -EINVAL);
	path_put(&p_new);
	path_put(&p_old);

	// Inside a root that is a mount of its own.
	set_fs_root(current_fs_struct(), &a_root);
	struct {
		const char *new_root, *put_old;
		int want;
	} cases[] = {
		{"/", "/new/old", -EBUSY},    // new_root is the current root
		{"/new", "/", -EBUSY},        // put_old on the root mount
		{"/new", "/other", -EINVAL},  // put_old outside new_root
		{"/new/sub", "/new/old", -EINVAL}, // new_root not a mount's root
	};
	for (auto &c : cases) {
		KASSERT_EQ(kern_path(c.new_root, 0, &p_new), 0);
		KASSERT_EQ(kern_path(c.put_old, 0, &p_old), 0);
		KEXPECT_EQ(path_pivot_root(&p_new, &p_old), c.want, "pivot_root(%s, %s)", c.new_root,
			   c.put_old);
		path_put(&p_new);
		path_put(&p_old);
	}
	KASSERT_EQ(kern_path("/new", 0, &p_new), 0);
	KASSERT_EQ(kern_path("/new/old", 0, &p_old), 0);
	KEXPECT_EQ(path_pivot_root(&p_new, &p_old), 0);
	path_put(&p_new);
	path_put(&p_old);
	struct path now;
	get_fs_root(current_fs_struct(), &now);
	KEXPECT_TRUE(path_equal(&now, &b_root), "the caller's root did not follow");
	path_put(&now);
	KEXPECT_TRUE(real_mount(b_root.mnt)->mnt_parent == real_mount(orig_root.mnt),
		     "new_root is not where the old root was");
	struct path old_there;
	KEXPECT_EQ(kern_path("/old", 0, &old_there), 0);
	KEXPECT_TRUE(path_equal(&old_there, &a_root), "the old root is not at put_old");
	path_put(&old_there);

	// Back to the real root; the pivoted pair goes with one lazy unmount.
	set_fs_root(current_fs_struct(), &orig_root);
	path_put(&a_root);
	path_put(&b_root);
	path_put(&orig_root);
	KEXPECT_EQ(init_umount("/ktest-pivot", MNT_DETACH), 0);
	KEXPECT_FALSE(is_mount_root("/ktest-pivot"));
	init_rmdir("/ktest-pivot");
}
