// In-kernel tests of the path walk without references: the sequence
// counts it trusts move when a name, a parent or the mount tree changes,
// and walks racing renames and unmounts still find only what was there.
// Everything here runs under /ktest-lw.

#include <kavro/ktest.h>
#include <kavro/fs.h>
#include <kavro/namei.h>
#include <kavro/mount.h>
#include <kavro/string.h>
#include <kavro/kthread.h>
#include <kavro/completion.h>
#include <kavro/jiffies.h>
#include <kavro/sched.h>
#include <kavro/rcupdate.h>
#include <uapi/kavro/stat.h>
#include "internal.h"

namespace {

#define LW "/ktest-lw"

long rename_names(const char *from, const char *to, unsigned int flags)
{
	return do_renameat2(AT_FDCWD, getname_kernel(from), AT_FDCWD, getname_kernel(to), flags);
}

int make_file(const char *name)
{
	struct file *f = filp_open(name, O_WRONLY | O_CREAT | O_EXCL, 0644);
	if (IS_ERR(f))
		return PTR_ERR(f);
	fput(f);
	return 0;
}

struct inode *inode_at(const char *name)
{
	struct path p;
	if (kern_path(name, LOOKUP_FOLLOW, &p))
		return nullptr;
	struct inode *inode = p.dentry->d_inode;
	path_put(&p);
	return inode;
}

} // namespace

// What the lazy walk relies on, one change at a time: an entry's d_seq
// moves with a rename, the mount tree's sequence with a mount and an
// unmount, and a mount reference is refused against a stale sample.
KTEST(vfs, lazy_walk_sequences_move_with_changes)
{
	KASSERT_EQ(init_mkdir(LW, 0755), 0);
	KASSERT_EQ(init_mkdir(LW "/a", 0755), 0);
	struct path dir;
	KASSERT_EQ(kern_path(LW, LOOKUP_FOLLOW, &dir), 0);

	struct qstr a = QSTR_INIT("a", 1);
	a.hash = full_name_hash(dir.dentry, "a", 1);
	struct dentry *held = d_lookup(dir.dentry, &a); // keeps the entry for the check below
	KASSERT_TRUE(held != nullptr);
	unsigned seq = 1;
	rcu_read_lock();
	struct dentry *found = __d_lookup_rcu(dir.dentry, &a, &seq);
	rcu_read_unlock();
	KEXPECT_TRUE(found == held);
	KEXPECT_EQ(seq & 1, 0u, "a sample is never odd");
	KEXPECT_FALSE(read_seqcount_retry(&held->d_seq, seq), "nothing changed yet");
	KEXPECT_EQ(rename_names(LW "/a", LW "/b", 0), 0L);
	KEXPECT_TRUE(read_seqcount_retry(&held->d_seq, seq), "a rename leaves d_seq where it was");
	rcu_read_lock();
	KEXPECT_TRUE(__d_lookup_rcu(dir.dentry, &a, &seq) == nullptr, "the old name still found");
	rcu_read_unlock();
	dput(held);

	// Mount changes move the tree's sequence; a reference is refused
	// against a sample taken before, given against one taken after.
	unsigned m = mount_seq_begin();
	KEXPECT_EQ(ktest_mount("none", LW "/b", "tmpfs", 0, nullptr), 0);
	KEXPECT_TRUE(mount_seq_retry(m));
	struct path top;
	KASSERT_EQ(kern_path(LW "/b", LOOKUP_FOLLOW, &top), 0);
	KEXPECT_TRUE(top.mnt != dir.mnt, "the walk did not cross onto the mount");
	KEXPECT_FALSE(legitimize_mnt(top.mnt, m));
	unsigned now = mount_seq_begin();
	KEXPECT_TRUE(legitimize_mnt(top.mnt, now));
	mntput(top.mnt);
	path_put(&top);
	m = mount_seq_begin();
	KEXPECT_EQ(init_umount(LW "/b", 0), 0);
	KEXPECT_TRUE(mount_seq_retry(m));

	path_put(&dir);
	KEXPECT_EQ(init_rmdir(LW "/b"), 0);
	KEXPECT_EQ(init_rmdir(LW), 0);
}

namespace {

struct Churn {
	volatile bool stop;
	long renames, mounts, errors;
	struct completion done;
};

// Swaps two directories and mounts and unmounts a tmpfs over a third,
// as fast as it can, until told to stop.
int churn(void *arg)
{
	auto *c = static_cast<Churn *>(arg);
	while (!READ_ONCE(c->stop)) {
		if (rename_names(LW "/x", LW "/y", RENAME_EXCHANGE))
			c->errors++;
		else
			c->renames++;
		if (ktest_mount("none", LW "/m", "tmpfs", 0, nullptr) == 0) {
			c->mounts++;
			if (init_umount(LW "/m", MNT_DETACH))
				c->errors++;
		} else {
			c->errors++;
		}
		cond_resched();
	}
	complete(&c->done);
	return 0;
}

} // namespace

// Walks through names that are being swapped and through a mount point
// that comes and goes: every walk ends on one of the two files (never on
// nothing, never on a freed entry), ".." out of the mount lands back in
// the directory, and afterwards nothing is left referenced (the tree can
// be removed and every mount went away).
KTEST(vfs, lazy_walks_race_renames_and_unmounts)
{
	KASSERT_EQ(init_mkdir(LW, 0755), 0);
	KASSERT_EQ(init_mkdir(LW "/x", 0755), 0);
	KASSERT_EQ(init_mkdir(LW "/y", 0755), 0);
	KASSERT_EQ(init_mkdir(LW "/m", 0755), 0);
	KASSERT_EQ(make_file(LW "/x/f"), 0);
	KASSERT_EQ(make_file(LW "/y/f"), 0);
	struct inode *fx = inode_at(LW "/x/f"), *fy = inode_at(LW "/y/f");
	KASSERT_TRUE(fx && fy && fx != fy);
	struct inode *top = inode_at(LW);

	static Churn c;
	c = {};
	init_completion(&c.done);
	struct task_struct *t = kthread_run(churn, &c, "ktest-churn");
	KASSERT_FALSE(IS_ERR(t));

	static const char *const names[] = {LW "/x/f", LW "/y/./f", LW "/m/../x/f",
					    LW "/x/../y/f", LW "/m/../m/../y//f"};
	long walks = 0, wrong = 0;
	int first_err = 0;
	unsigned long end = jiffies + HZ / 2;
	while (time_before(jiffies, end)) {
		for (const char *name : names) {
			struct path p;
			int err = kern_path(name, LOOKUP_FOLLOW, &p);
			walks++;
			if (err) {
				wrong++;
				if (!first_err)
					first_err = err;
				continue;
			}
			if (p.dentry->d_inode != fx && p.dentry->d_inode != fy)
				wrong++;
			path_put(&p);
		}
		struct path up;
		if (kern_path(LW "/m/..", LOOKUP_FOLLOW, &up) == 0) {
			if (up.dentry->d_inode != top)
				wrong++;
			path_put(&up);
		} else {
			wrong++;
		}
		// Without full preemption the churn thread gets this CPU only here.
		cond_resched();
	}
	WRITE_ONCE(c.stop, true);
	KEXPECT_NE(wait_for_completion_timeout(&c.done, 10 * HZ), 0UL);
	KEXPECT_EQ(wrong, 0L, "%ld of %ld walks went wrong, first error %d", wrong, walks, first_err);
	KEXPECT_EQ(c.errors, 0L);
	KEXPECT_TRUE(c.renames > 0 && c.mounts > 0, "renames %ld, mounts %ld", c.renames, c.mounts);

	// Nothing held: the mount point is bare and the tree goes.
	struct path m;
	KASSERT_EQ(kern_path(LW "/m", LOOKUP_FOLLOW, &m), 0);
	KEXPECT_FALSE(d_mountpoint(m.dentry));
	path_put(&m);
	KEXPECT_EQ(init_unlink(LW "/x/f"), 0);
	KEXPECT_EQ(init_unlink(LW "/y/f"), 0);
	KEXPECT_EQ(init_rmdir(LW "/x"), 0);
	KEXPECT_EQ(init_rmdir(LW "/y"), 0);
	KEXPECT_EQ(init_rmdir(LW "/m"), 0);
	KEXPECT_EQ(init_rmdir(LW), 0);
}
