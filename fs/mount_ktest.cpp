// In-kernel tests of mount flags, remounts, propagation types, statfs
// flag words and fcntl on the booted root file system.

#include <kavro/ktest.h>
#include <kavro/fs.h>
#include <kavro/fs_syscalls.h>
#include <kavro/fdtable.h>
#include <kavro/namei.h>
#include <kavro/mount.h>
#include <kavro/string.h>
#include <kavro/err.h>
#include <uapi/kavro/fcntl.h>

namespace {

constexpr const char *MDIR = "/ktest-mnt";

int mount_at(const char *dir, unsigned long flags, const char *opts, const char *type = "tmpfs",
	     const char *dev = "tmpfs")
{
	static char data[4096];
	strscpy(data, opts ? opts : "", sizeof(data));
	return init_mount(dev, dir, type, flags, opts ? data : nullptr);
}

long flags_of(const char *name)
{
	struct kstatfs st;
	int err = ktest_statfs(name, &st);
	return err ? err : st.f_flags;
}

u64 blocks_of(const char *name)
{
	struct kstatfs st;
	return ktest_statfs(name, &st) ? ~0ULL : st.f_blocks;
}

int install(struct file *f)
{
	int fd = get_unused_fd_flags(0);
	if (fd >= 0)
		fd_install(fd, f);
	else
		fput(f);
	return fd;
}

} // namespace

KTEST(mount, flag_words_and_statfs_flags)
{
	KASSERT_EQ(init_mkdir(MDIR, 0755), 0);
	// Bits from 31 up are refused; the old magic in the top half is not.
	KEXPECT_EQ(mount_at(MDIR, 0x80000000UL, nullptr), -EINVAL);
	KEXPECT_EQ(mount_at(MDIR, 1UL << 40, nullptr), -EINVAL);
	KASSERT_EQ(mount_at(MDIR, 0xC0ED0000UL | MS_RDONLY, nullptr), 0);
	long fl = flags_of(MDIR);
	KEXPECT_TRUE(fl >= 0 && (fl & ST_VALID) && (fl & ST_RDONLY) && (fl & ST_RELATIME),
		     "flags %#lx", fl);
	KEXPECT_EQ(init_umount(MDIR, 0), 0);
	KASSERT_EQ(mount_at(MDIR, MS_NOEXEC | MS_NOSUID | MS_NOATIME, nullptr), 0);
	fl = flags_of(MDIR);
	KEXPECT_EQ(fl, (long)(ST_VALID | ST_NOEXEC | ST_NOSUID | ST_NOATIME));
	// A bind remount changes the mount's own flags only.
	KEXPECT_EQ(mount_at(MDIR, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
	fl = flags_of(MDIR);
	KEXPECT_TRUE(fl >= 0 && (fl & ST_RDONLY) && !(fl & ST_NOEXEC), "flags %#lx", fl);
	// A remount without access-time flags keeps the mount's.
	KEXPECT_EQ(mount_at(MDIR, MS_REMOUNT | MS_BIND, nullptr), 0);
	fl = flags_of(MDIR);
	KEXPECT_TRUE(fl >= 0 && (fl & ST_NOATIME) && !(fl & ST_RDONLY), "flags %#lx", fl);
	KEXPECT_EQ(init_umount(MDIR, 0), 0);
	// Unmount flags outside the four are refused.
	KEXPECT_EQ(init_umount(MDIR, 0x10), -EINVAL);
	KEXPECT_EQ(init_rmdir(MDIR), 0);
}

KTEST(mount, tmpfs_remount_checks_limits)
{
	KASSERT_EQ(init_mkdir(MDIR, 0755), 0);
	KASSERT_EQ(mount_at(MDIR, 0, "size=16k"), 0);
	static char data[8192];
	struct file *f = filp_open("/ktest-mnt/f", O_WRONLY | O_CREAT, 0600);
	KASSERT_TRUE(!IS_ERR(f));
	loff_t pos = 0;
	KEXPECT_EQ(kernel_write(f, data, sizeof(data), &pos), (ssize_t)sizeof(data));
	fput(f);
	struct {
		const char *opts;
		int want;
		u64 blocks_after;
	} cases[] = {
		{"size=4k", -EINVAL, 4},          // too small a size for current use
		{"nr_inodes=0", 0, 4},            // nothing to limit: accepted, unchanged
		{"size=32k", 0, 8},
		{"size=0", 0, 0},                 // removes the limit
		{"size=8k", -EINVAL, 0},          // cannot limit an unlimited mount again
		{"noswap", -EINVAL, 0},           // cannot disable swap on remount
	};
	for (auto &c : cases) {
		KEXPECT_EQ(mount_at(MDIR, MS_REMOUNT, c.opts), c.want, "remount \"%s\"", c.opts);
		KEXPECT_EQ(blocks_of(MDIR), c.blocks_after, "blocks after \"%s\"", c.opts);
	}
	KEXPECT_EQ(init_unlink("/ktest-mnt/f"), 0);
	KEXPECT_EQ(init_umount(MDIR, 0), 0);
	KEXPECT_EQ(init_rmdir(MDIR), 0);
}

KTEST(mount, propagation_types_and_unbindable)
{
	KASSERT_EQ(init_mkdir(MDIR, 0755), 0);
	KASSERT_EQ(init_mkdir("/ktest-mnt2", 0755), 0);
	KASSERT_EQ(mount_at(MDIR, 0, nullptr), 0);
	struct {
		unsigned long flags;
		int want;
	} cases[] = {
		{MS_SHARED | MS_PRIVATE, -EINVAL},
		{MS_SHARED | MS_NOSUID, -EINVAL},
		{MS_PRIVATE | MS_REC, 0},
		{MS_SLAVE, 0},
		{MS_SHARED, 0},
		{MS_UNBINDABLE, 0},
	};
	for (auto &c : cases)
		KEXPECT_EQ(mount_at(MDIR, c.flags, nullptr, nullptr, nullptr), c.want, "flags %#lx",
			   c.flags);
	// A type change below a mount's root is refused.
	KASSERT_EQ(init_mkdir("/ktest-mnt/sub", 0755), 0);
	KEXPECT_EQ(mount_at("/ktest-mnt/sub", MS_PRIVATE, nullptr, nullptr, nullptr), -EINVAL);
	// An unbindable mount cannot be bound elsewhere.
	KEXPECT_EQ(mount_at("/ktest-mnt2", MS_BIND, nullptr, nullptr, MDIR), -EINVAL);
	KEXPECT_EQ(mount_at(MDIR, MS_PRIVATE, nullptr, nullptr, nullptr), 0);
	KEXPECT_EQ(mount_at("/ktest-mnt2", MS_BIND, nullptr, nullptr, MDIR), 0);
	KEXPECT_EQ(init_umount("/ktest-mnt2", 0), 0);
	KEXPECT_EQ(init_rmdir("/ktest-mnt/sub"), 0);
	KEXPECT_EQ(init_umount(MDIR, 0), 0);
	KEXPECT_EQ(init_rmdir(MDIR), 0);
	KEXPECT_EQ(init_rmdir("/ktest-mnt2"), 0);
}

KTEST(fcntl, descriptor_and_status_flags)
{
	KASSERT_EQ(init_mkdir(MDIR, 0755), 0);
	struct file *f = filp_open("/ktest-mnt/f", O_RDWR | O_CREAT, 0600);
	KASSERT_TRUE(!IS_ERR(f));
	int fd = install(f);
	KASSERT_TRUE(fd >= 0);
	struct file *pf = filp_open("/ktest-mnt/f", O_PATH, 0);
	KASSERT_TRUE(!IS_ERR(pf));
	int pfd = install(pf);
	KASSERT_TRUE(pfd >= 0);

	long d = ksys_fcntl(fd, F_DUPFD, 20);
	KEXPECT_TRUE(d >= 20, "F_DUPFD gave %ld", d);
	KEXPECT_EQ(ksys_fcntl(d, F_GETFD, 0), 0L);
	long c = ksys_fcntl(fd, F_DUPFD_CLOEXEC, 0);
	KEXPECT_TRUE(c >= 0 && c != fd);
	KEXPECT_EQ(ksys_fcntl(c, F_GETFD, 0), (long)FD_CLOEXEC);
	KEXPECT_EQ(ksys_fcntl(c, F_SETFD, 0), 0L);
	KEXPECT_EQ(ksys_fcntl(c, F_GETFD, 0), 0L);
	KEXPECT_EQ(ksys_fcntl(fd, F_DUPFD_QUERY, d), 1L);
	KEXPECT_EQ(ksys_fcntl(fd, F_DUPFD_QUERY, pfd), 0L);
	KEXPECT_EQ(ksys_fcntl(fd, F_DUPFD_QUERY, 999), (long)-EBADF);
	KEXPECT_EQ(ksys_fcntl(fd, F_DUPFD, 1 << 30), (long)-EINVAL);

	// Only append, non-blocking, direct and no-atime change; the access
	// mode stays.
	KEXPECT_EQ(ksys_fcntl(fd, F_SETFL, O_APPEND | O_NONBLOCK | O_WRONLY | O_TRUNC), 0L);
	long fl = ksys_fcntl(fd, F_GETFL, 0);
	KEXPECT_TRUE((fl & O_ACCMODE) == O_RDWR && (fl & O_APPEND) && (fl & O_NONBLOCK) &&
			     !(fl & O_TRUNC),
		     "flags %#lx", fl);
	KEXPECT_EQ(ksys_fcntl(fd, F_SETFL, O_DIRECT), (long)-EINVAL);
	struct {
		unsigned int cmd;
		long want;
	} refused[] = {{12, -EINVAL}, {13, -EINVAL}, {14, -EINVAL}, {1029, -EINVAL}, {99999, -EINVAL}};
	for (auto &r : refused)
		KEXPECT_EQ(ksys_fcntl(fd, r.cmd, 0), r.want, "command %u", r.cmd);

	// A path-only descriptor answers the descriptor commands only.
	KEXPECT_TRUE(ksys_fcntl(pfd, F_GETFL, 0) & O_PATH);
	KEXPECT_EQ(ksys_fcntl(pfd, F_SETFL, O_NONBLOCK), (long)-EBADF);
	KEXPECT_EQ(ksys_fcntl(999, F_GETFD, 0), (long)-EBADF);

	close_fd(d);
	close_fd(c);
	close_fd(pfd);
	close_fd(fd);
	KEXPECT_EQ(init_unlink("/ktest-mnt/f"), 0);
	KEXPECT_EQ(init_rmdir(MDIR), 0);
}

KTEST(fcntl, sendfile_and_copy_file_range)
{
	KASSERT_EQ(init_mkdir(MDIR, 0755), 0);
	static char data[3 * 4096 + 17];
	for (size_t i = 0; i < sizeof(data); i++)
		data[i] = (char)(i * 13 + 7);
	struct file *f = filp_open("/ktest-mnt/src", O_RDWR | O_CREAT, 0600);
	KASSERT_TRUE(!IS_ERR(f));
	loff_t pos = 0;
	KASSERT_EQ(kernel_write(f, data, sizeof(data), &pos), (ssize_t)sizeof(data));
	int in = install(f);
	struct file *g = filp_open("/ktest-mnt/dst", O_RDWR | O_CREAT, 0600);
	KASSERT_TRUE(!IS_ERR(g));
	int out = install(g);
	struct file *r = filp_open("/ktest-mnt/src", O_RDONLY, 0);
	KASSERT_TRUE(!IS_ERR(r));
	int ro = install(r);
	KASSERT_TRUE(in >= 0 && out >= 0 && ro >= 0);

	// From an explicit offset: the input's own position stays.
	loff_t off = 100;
	f->f_pos = 5;
	KEXPECT_EQ(do_sendfile(out, in, &off, 5000, 0), 5000L);
	KEXPECT_EQ(off, 5100);
	KEXPECT_EQ(f->f_pos, 5);
	KEXPECT_EQ(g->f_pos, 5000);
	// From the input's position, running into its end.
	f->f_pos = sizeof(data) - 10;
	KEXPECT_EQ(do_sendfile(out, in, nullptr, 100, 0), 10L);
	KEXPECT_EQ(f->f_pos, (loff_t)sizeof(data));
	static char back[5010];
	pos = 0;
	KEXPECT_EQ(kernel_read(g, back, sizeof(back), &pos), 5010);
	KEXPECT_TRUE(!memcmp(back, data + 100, 5000) && !memcmp(back + 5000, data + sizeof(data) - 10, 10),
		     "sent bytes differ");
	// Errors: a descriptor that is not open for the direction, a bad one.
	KEXPECT_EQ(do_sendfile(ro, in, nullptr, 10, 0), (long)-EBADF);
	KEXPECT_EQ(do_sendfile(out, 999, nullptr, 10, 0), (long)-EBADF);
	off = -1;
	KEXPECT_EQ(do_sendfile(out, in, &off, 10, 0), (long)-EINVAL);

	// copy_file_range within one file system; overlapping ranges of one
	// file are refused, and a copy from past the end copies nothing.
	KEXPECT_EQ(vfs_copy_file_range(f, 0, g, 0, 4096, 0), 4096L);
	KEXPECT_EQ(vfs_copy_file_range(f, 0, f, 100, 200, 0), -EINVAL);
	KEXPECT_EQ(vfs_copy_file_range(f, 1 << 20, g, 0, 10, 0), 0L);
	KEXPECT_EQ(vfs_copy_file_range(f, 0, g, 0, 10, 2), -EINVAL);
	KEXPECT_EQ(vfs_copy_file_range(r, 0, r, 0, 10, 0), -EBADF);
	pos = 0;
	KEXPECT_EQ(kernel_read(g, back, 4096, &pos), 4096);
	KEXPECT_TRUE(!memcmp(back, data, 4096), "copied bytes differ");

	close_fd(ro);
	close_fd(out);
	close_fd(in);
	init_unlink("/ktest-mnt/src");
	init_unlink("/ktest-mnt/dst");
	KEXPECT_EQ(init_rmdir(MDIR), 0);
}

KTEST(fcntl, ioctl_generic_commands_and_attributes)
{
	KASSERT_EQ(init_mkdir(MDIR, 0755), 0);
	KASSERT_EQ(mount_at(MDIR, 0, nullptr), 0);
	struct file *f = filp_open("/ktest-mnt/f", O_RDWR | O_CREAT, 0600);
	KASSERT_TRUE(!IS_ERR(f));
	int fd = install(f);
	KASSERT_TRUE(fd >= 0);
	// Close-on-exec through ioctl, seen by fcntl.
	KEXPECT_EQ(ksys_ioctl(fd, 0x5451 /* FIOCLEX */, 0), 0L);
	KEXPECT_EQ(ksys_fcntl(fd, F_GETFD, 0), (long)FD_CLOEXEC);
	KEXPECT_EQ(ksys_ioctl(fd, 0x5450 /* FIONCLEX */, 0), 0L);
	KEXPECT_EQ(ksys_fcntl(fd, F_GETFD, 0), 0L);
	struct {
		unsigned int cmd;
		unsigned long arg;
		long want;
	} cases[] = {
		{0xC0045877U, 0, -EOPNOTSUPP}, // freeze: tmpfs has no freeze step
		{0xC0045878U, 0, -EINVAL},     // thaw of a file system never frozen
		{0x40049409U, 0, -EOPNOTSUPP}, // clone
		{0x12345678U, 0, -ENOTTY},     // unknown to the file and to the VFS
		{0x80111500U, 0, -ENOTTY},     // no file-system identifier
	};
	for (auto &c : cases)
		KEXPECT_EQ(ksys_ioctl(fd, c.cmd, c.arg), c.want, "command %#x", c.cmd);
	KEXPECT_EQ(ksys_ioctl(999, 0x5451, 0), (long)-EBADF);

	// tmpfs keeps four attribute flags; append-only shows in the inode.
	struct fileattr fa;
	fileattr_fill_flags(&fa, 0x20 | 0x80);
	KEXPECT_EQ(vfs_fileattr_set(&nop_mnt_idmap, f->f_path.dentry, &fa), 0);
	KEXPECT_TRUE(IS_APPEND(file_inode(f)));
	struct fileattr got;
	KEXPECT_EQ(vfs_fileattr_get(f->f_path.dentry, &got), 0);
	KEXPECT_EQ(got.flags, 0xa0U);
	KEXPECT_EQ(got.fsx_xflags, 0x50U, "extended view of append and no-atime");
	fileattr_fill_flags(&fa, 0x8); // synchronous is not kept
	KEXPECT_EQ(vfs_fileattr_set(&nop_mnt_idmap, f->f_path.dentry, &fa), -EOPNOTSUPP);
	fileattr_fill_xflags(&fa, 0);
	fa.fsx_projid = 5;
	KEXPECT_EQ(vfs_fileattr_set(&nop_mnt_idmap, f->f_path.dentry, &fa), -EOPNOTSUPP);
	fileattr_fill_flags(&fa, 0);
	KEXPECT_EQ(vfs_fileattr_set(&nop_mnt_idmap, f->f_path.dentry, &fa), 0);
	KEXPECT_FALSE(IS_APPEND(file_inode(f)));
	close_fd(fd);
	KEXPECT_EQ(init_unlink("/ktest-mnt/f"), 0);
	KEXPECT_EQ(init_umount(MDIR, 0), 0);
	KEXPECT_EQ(init_rmdir(MDIR), 0);
}
