// In-kernel tests of write access on mounts (every write taken is given
// back, read-only switches refused while it is held) and of freezing a
// file system (holders, nesting, writers waiting for the thaw).

#include <kavro/ktest.h>
#include <kavro/fs.h>
#include <kavro/fs_syscalls.h>
#include <kavro/namei.h>
#include <kavro/mount.h>
#include <kavro/string.h>
#include <kavro/err.h>
#include <kavro/completion.h>
#include <kavro/kthread.h>
#include <kavro/jiffies.h>
#include <kavro/delay.h>
#include <uapi/kavro/fcntl.h>

namespace {

constexpr const char *WDIR = "/ktest-wa";

struct super_block *sb_at(const char *name)
{
	struct path p;
	if (kern_path(name, LOOKUP_FOLLOW, &p))
		return nullptr;
	struct super_block *sb = p.mnt->mnt_sb;
	path_put(&p);
	return sb;
}

int create_file(const char *name)
{
	struct file *f = filp_open(name, O_WRONLY | O_CREAT, 0644);
	if (IS_ERR(f))
		return (int)PTR_ERR(f);
	fput(f);
	return 0;
}

int writecount_of(const char *name)
{
	struct path p;
	if (kern_path(name, 0, &p))
		return -1000;
	int n = atomic_read(&p.dentry->d_inode->i_writecount);
	path_put(&p);
	return n;
}

} // namespace

KTEST(mount, write_access_is_counted_and_given_back)
{
	KASSERT_EQ(init_mkdir(WDIR, 0755), 0);
	KASSERT_EQ(ktest_mount("tmpfs", WDIR, "tmpfs", 0, nullptr), 0);

	// Every name operation takes write access and must give it back: after
	// these the mount can still become read-only.
	KEXPECT_EQ(init_mkdir("/ktest-wa/d", 0755), 0);
	KASSERT_EQ(create_file("/ktest-wa/d/f"), 0);
	KEXPECT_EQ(init_link("/ktest-wa/d/f", "/ktest-wa/d/g"), 0);
	KEXPECT_EQ(init_symlink("f", "/ktest-wa/d/l"), 0);
	KEXPECT_EQ(ktest_write_file("/ktest-wa/d/f", "data"), 4);
	struct file *t = filp_open("/ktest-wa/d/f", O_WRONLY | O_TRUNC, 0);
	KASSERT_FALSE(IS_ERR(t));
	fput(t);
	KEXPECT_EQ(create_file("/ktest-wa/new"), 0);
	struct filename *from = getname_kernel("/ktest-wa/d/g");
	struct filename *to = getname_kernel("/ktest-wa/h");
	KEXPECT_EQ(do_renameat2(AT_FDCWD, from, AT_FDCWD, to, 0), 0L);
	KEXPECT_EQ(init_unlink("/ktest-wa/d/l"), 0);
	KEXPECT_EQ(init_unlink("/ktest-wa/h"), 0);
	KEXPECT_EQ(init_chmod("/ktest-wa/d/f", 0600), 0);
	KEXPECT_EQ(ktest_mount(nullptr, WDIR, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
		   0);
	KEXPECT_EQ(ktest_mount(nullptr, WDIR, nullptr, MS_REMOUNT | MS_BIND, nullptr), 0);

	// An open writer holds it: neither the mount nor its super block can
	// become read-only, and a refused switch leaves the mount writable.
	struct file *w = filp_open("/ktest-wa/d/f", O_WRONLY, 0);
	KASSERT_FALSE(IS_ERR(w));
	KEXPECT_EQ(ktest_mount(nullptr, WDIR, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
		   -EBUSY);
	KEXPECT_EQ(ktest_mount(nullptr, WDIR, nullptr, MS_REMOUNT | MS_RDONLY, nullptr), -EBUSY);
	KEXPECT_EQ(init_mkdir("/ktest-wa/still-writable", 0755), 0);
	KEXPECT_EQ(init_rmdir("/ktest-wa/still-writable"), 0);
	fput(w);

	// Read-only now: a refused open for writing leaves the inode's writer
	// count as it was.
	KEXPECT_EQ(ktest_mount(nullptr, WDIR, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
		   0);
	KEXPECT_EQ(writecount_of("/ktest-wa/d/f"), 0);
	struct file *ro = filp_open("/ktest-wa/d/f", O_RDWR, 0);
	KEXPECT_EQ(PTR_ERR_OR_ZERO(ro), (long)-EROFS);
	KEXPECT_EQ(writecount_of("/ktest-wa/d/f"), 0);
	KEXPECT_EQ(init_mkdir("/ktest-wa/x", 0755), -EROFS);
	KEXPECT_EQ(ktest_mount(nullptr, WDIR, nullptr, MS_REMOUNT | MS_BIND, nullptr), 0);

	// The super block itself: read-only, then writable again.
	KEXPECT_EQ(ktest_mount(nullptr, WDIR, nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
	KEXPECT_EQ(init_mkdir("/ktest-wa/x", 0755), -EROFS);
	KEXPECT_EQ(ktest_mount(nullptr, WDIR, nullptr, MS_REMOUNT, nullptr), 0);
	KEXPECT_EQ(init_mkdir("/ktest-wa/x", 0755), 0);

	KEXPECT_EQ(init_umount(WDIR, MNT_DETACH), 0);
	KEXPECT_EQ(init_rmdir(WDIR), 0);
}

namespace {

struct FrozenWriter {
	struct file *file;
	struct completion done;
	ssize_t result;
};

int frozen_writer(void *arg)
{
	auto *fw = static_cast<FrozenWriter *>(arg);
	loff_t pos = 0;
	fw->result = kernel_write(fw->file, "late", 4, &pos);
	complete(&fw->done);
	return 0;
}

} // namespace

KTEST(mount, freeze_holders_and_waiting_writers)
{
	KASSERT_EQ(init_mkdir(WDIR, 0755), 0);
	KASSERT_EQ(ktest_mount("tmpfs", WDIR, "tmpfs", 0, nullptr), 0);
	struct super_block *sb = sb_at(WDIR);
	KASSERT_TRUE(sb != nullptr);

	KEXPECT_EQ(thaw_super(sb, FREEZE_HOLDER_USERSPACE), -EINVAL);

	// A user-space and a kernel freeze; the user thaw leaves it frozen.
	KEXPECT_EQ(freeze_super(sb, FREEZE_HOLDER_USERSPACE), 0);
	KEXPECT_EQ((int)sb->s_writers.frozen, SB_FREEZE_COMPLETE);
	KEXPECT_FALSE(sb_start_write_trylock(sb));
	KEXPECT_EQ(freeze_super(sb, FREEZE_HOLDER_USERSPACE), -EBUSY);
	KEXPECT_EQ(freeze_super(sb, FREEZE_HOLDER_KERNEL), 0);
	// A frozen file system cannot be reconfigured.
	KEXPECT_EQ(ktest_mount(nullptr, WDIR, nullptr, MS_REMOUNT, "size=1m"), -EBUSY);
	KEXPECT_EQ(thaw_super(sb, FREEZE_HOLDER_USERSPACE), -EINVAL);
	KEXPECT_EQ((int)sb->s_writers.frozen, SB_FREEZE_COMPLETE);
	KEXPECT_EQ(thaw_super(sb, FREEZE_HOLDER_KERNEL), 0);
	KEXPECT_EQ((int)sb->s_writers.frozen, SB_UNFROZEN);
	bool got = sb_start_write_trylock(sb);
	KEXPECT_TRUE(got);
	if (got)
		sb_end_write(sb);

	// Nested user-space freezes need as many thaws.
	const auto nest = static_cast<enum freeze_holder>(FREEZE_HOLDER_USERSPACE | FREEZE_MAY_NEST);
	KEXPECT_EQ(freeze_super(sb, nest), 0);
	KEXPECT_EQ(freeze_super(sb, nest), 0);
	KEXPECT_EQ(thaw_super(sb, nest), -EINVAL);
	KEXPECT_EQ(thaw_super(sb, nest), 0);
	KEXPECT_EQ((int)sb->s_writers.frozen, SB_UNFROZEN);

	// A writer of a frozen file system waits for the thaw, then writes.
	KASSERT_EQ(create_file("/ktest-wa/f"), 0);
	struct file *f = filp_open("/ktest-wa/f", O_WRONLY, 0);
	KASSERT_FALSE(IS_ERR(f));
	KASSERT_EQ(freeze_super(sb, FREEZE_HOLDER_KERNEL), 0);
	static FrozenWriter fw;
	fw.file = f;
	fw.result = -1;
	init_completion(&fw.done);
	struct task_struct *t = kthread_run(frozen_writer, &fw, "ktest-frozen");
	KASSERT_FALSE(IS_ERR(t));
	KEXPECT_EQ(wait_for_completion_timeout(&fw.done, HZ / 5), 0UL);
	KEXPECT_EQ(thaw_super(sb, FREEZE_HOLDER_KERNEL), 0);
	KEXPECT_NE(wait_for_completion_timeout(&fw.done, 10 * HZ), 0UL);
	KEXPECT_EQ(fw.result, (ssize_t)4);
	fput(f);
	char buf[8] = {};
	KEXPECT_EQ(ktest_read_file("/ktest-wa/f", buf, sizeof(buf)), (ssize_t)4);
	KEXPECT_EQ(strcmp(buf, "late"), 0, "read \"%s\"", buf);

	// A read-only file system freezes and thaws without its writers' locks.
	KEXPECT_EQ(ktest_mount(nullptr, WDIR, nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
	KEXPECT_EQ(freeze_super(sb, FREEZE_HOLDER_USERSPACE), 0);
	got = sb_start_write_trylock(sb);
	KEXPECT_TRUE(got);
	if (got)
		sb_end_write(sb);
	KEXPECT_EQ(thaw_super(sb, FREEZE_HOLDER_USERSPACE), 0);

	KEXPECT_EQ(init_umount(WDIR, MNT_DETACH), 0);
	KEXPECT_EQ(init_rmdir(WDIR), 0);
}
