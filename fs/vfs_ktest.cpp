// In-kernel tests of the name space, open files and ramfs, on the booted
// root file system: everything here runs under /ktest-vfs, removed again
// at the end of each case.

#include <kavro/ktest.h>
#include <kavro/fs.h>
#include <kavro/namei.h>
#include <kavro/mount.h>
#include <kavro/string.h>
#include <kavro/slab.h>
#include <uapi/kavro/stat.h>
#include <kavro/sprintf.h>
#include "internal.h"

namespace {

// Writes data to a new file (creating or truncating it).
int put_file(const char *name, const char *data, umode_t mode = 0644)
{
	struct file *f = filp_open(name, O_WRONLY | O_CREAT | O_TRUNC, mode);
	if (IS_ERR(f))
		return PTR_ERR(f);
	loff_t pos = 0;
	ssize_t n = kernel_write(f, data, strlen(data), &pos);
	fput(f);
	return n < 0 ? (int)n : 0;
}

long rename_names(const char *from, const char *to, unsigned int flags)
{
	return do_renameat2(AT_FDCWD, getname_kernel(from), AT_FDCWD, getname_kernel(to), flags);
}

// Removes a tree made by a test: files, links and directories, deepest
// first, by the names the test used.
void remove_all(const char *const *names, int n)
{
	for (int i = n - 1; i >= 0; i--) {
		struct kstat st;
		if (init_stat(names[i], &st, AT_SYMLINK_NOFOLLOW))
			continue;
		if (S_ISDIR(st.mode))
			init_rmdir(names[i]);
		else
			init_unlink(names[i]);
	}
}

} // namespace

KTEST(vfs, write_read_seek_round_trip)
{
	KASSERT_EQ(init_mkdir("/ktest-vfs", 0755), 0);
	struct file *f = filp_open("/ktest-vfs/data", O_RDWR | O_CREAT | O_EXCL, 0600);
	KASSERT_TRUE(!IS_ERR(f), "create failed: %ld", PTR_ERR(f));
	static char big[3 * 4096 + 100];
	for (size_t i = 0; i < sizeof(big); i++)
		big[i] = (char)(i * 7 + 1);
	loff_t pos = 0;
	KEXPECT_EQ(kernel_write(f, big, sizeof(big), &pos), (ssize_t)sizeof(big));
	KEXPECT_EQ(file_inode(f)->i_size, (loff_t)sizeof(big));
	// A hole: writing past the end leaves zeroes between.
	pos = 5 * 4096;
	KEXPECT_EQ(kernel_write(f, "x", 1, &pos), 1);
	char buf[64];
	pos = 4096 - 10;
	KEXPECT_EQ(kernel_read(f, buf, 20, &pos), 20);
	KEXPECT_TRUE(memcmp(buf, big + 4096 - 10, 20) == 0, "data across a page boundary differ");
	pos = 4 * 4096;
	KEXPECT_EQ(kernel_read(f, buf, 8, &pos), 8);
	KEXPECT_TRUE(buf[0] == 0 && buf[7] == 0, "a hole does not read as zeroes");
	pos = 5 * 4096 + 1;
	KEXPECT_EQ(kernel_read(f, buf, 8, &pos), 0, "reading at the end returns data");
	// Seeking: each origin, and the errors.
	struct {
		loff_t off;
		int whence;
		loff_t want;
	} seeks[] = {
		{10, SEEK_SET, 10},	    {5, SEEK_CUR, 15},	       {-1, SEEK_END, 5 * 4096},
		{-1, SEEK_SET, -EINVAL},    {0, 99, -EINVAL},	       {0, SEEK_DATA, 0},
		// The root is tmpfs: the page never written is a hole.
		{6 * 4096, SEEK_DATA, -ENXIO}, {0, SEEK_HOLE, 4 * 4096},
	};
	f->f_pos = 0;
	for (auto &s : seeks)
		KEXPECT_EQ(vfs_llseek(f, s.off, s.whence), s.want, "seek %lld whence %d", s.off,
			   s.whence);
	fput(f);
	// Truncation shortens, and zeroes what was cut off when it grows again.
	struct path p;
	KASSERT_EQ(kern_path("/ktest-vfs/data", 0, &p), 0);
	KEXPECT_EQ(vfs_truncate(&p, 100), 0);
	KEXPECT_EQ(p.dentry->d_inode->i_size, 100);
	KEXPECT_EQ(vfs_truncate(&p, 200), 0);
	path_put(&p);
	f = filp_open("/ktest-vfs/data", O_RDONLY, 0);
	KASSERT_TRUE(!IS_ERR(f));
	pos = 96;
	KEXPECT_EQ(kernel_read(f, buf, 8, &pos), 8);
	KEXPECT_TRUE(buf[3] == big[99] && buf[4] == 0, "truncate kept data past the new end");
	fput(f);
	KEXPECT_EQ(init_unlink("/ktest-vfs/data"), 0);
	KEXPECT_EQ(init_rmdir("/ktest-vfs"), 0);
}

KTEST(vfs, open_flags)
{
	KASSERT_EQ(init_mkdir("/ktest-vfs", 0755), 0);
	KASSERT_EQ(put_file("/ktest-vfs/f", "hello"), 0);
	KASSERT_EQ(init_symlink("f", "/ktest-vfs/l"), 0);
	struct {
		const char *name;
		int flags;
		long want;
	} cases[] = {
		{"/ktest-vfs/f", O_RDONLY, 0},
		{"/ktest-vfs/f", O_CREAT | O_EXCL | O_WRONLY, -EEXIST},
		{"/ktest-vfs/l", O_CREAT | O_EXCL | O_WRONLY, -EEXIST},
		{"/ktest-vfs/f", O_RDONLY | O_DIRECTORY, -ENOTDIR},
		{"/ktest-vfs/l", O_RDONLY | O_NOFOLLOW, -ELOOP},
		{"/ktest-vfs/l", O_PATH | O_NOFOLLOW, 0},
		{"/ktest-vfs", O_WRONLY, -EISDIR},
		{"/ktest-vfs", O_RDONLY | O_DIRECTORY, 0},
		{"/ktest-vfs/", O_CREAT | O_WRONLY, -EISDIR},
		{"/ktest-vfs/f/", O_RDONLY, -ENOTDIR},
		{"/ktest-vfs/missing", O_RDONLY, -ENOENT},
		{"/ktest-vfs/missing/x", O_CREAT | O_WRONLY, -ENOENT},
		{"/ktest-vfs/f/x", O_RDONLY, -ENOTDIR},
		{"", O_RDONLY, -ENOENT},
	};
	for (auto &c : cases) {
		struct file *f = filp_open(c.name, c.flags, 0644);
		long got = IS_ERR(f) ? PTR_ERR(f) : 0;
		if (!IS_ERR(f))
			fput(f);
		KEXPECT_EQ(got, c.want, "open \"%s\" flags %#x", c.name, c.flags);
	}
	// O_TRUNC empties; O_APPEND writes at the end whatever the position.
	struct file *f = filp_open("/ktest-vfs/f", O_WRONLY | O_TRUNC, 0);
	KASSERT_TRUE(!IS_ERR(f));
	KEXPECT_EQ(file_inode(f)->i_size, 0);
	fput(f);
	KASSERT_EQ(put_file("/ktest-vfs/f", "abc"), 0);
	f = filp_open("/ktest-vfs/f", O_WRONLY | O_APPEND, 0);
	KASSERT_TRUE(!IS_ERR(f));
	loff_t pos = 0;
	KEXPECT_EQ(kernel_write(f, "de", 2, &pos), 2);
	fput(f);
	char buf[16];
	KEXPECT_EQ(ktest_read_file("/ktest-vfs/l", buf, sizeof(buf)), 5);
	KEXPECT_TRUE(strcmp(buf, "abcde") == 0, "append wrote \"%s\"", buf);
	// An unnamed file: writable, no link, gone with its last reference.
	f = filp_open("/ktest-vfs", O_TMPFILE | O_RDWR, 0600);
	KASSERT_TRUE(!IS_ERR(f), "O_TMPFILE failed: %ld", PTR_ERR(f));
	KEXPECT_EQ(file_inode(f)->i_nlink, 0u);
	pos = 0;
	KEXPECT_EQ(kernel_write(f, "tmp", 3, &pos), 3);
	fput(f);
	KEXPECT_EQ(PTR_ERR(filp_open("/ktest-vfs", O_TMPFILE | O_RDONLY, 0600)), -EINVAL);
	const char *names[] = {"/ktest-vfs", "/ktest-vfs/f", "/ktest-vfs/l"};
	remove_all(names, 3);
}

KTEST(vfs, path_walk_rules)
{
	KASSERT_EQ(init_mkdir("/ktest-vfs", 0755), 0);
	KASSERT_EQ(init_mkdir("/ktest-vfs/d", 0755), 0);
	KASSERT_EQ(put_file("/ktest-vfs/d/f", "x"), 0);
	KASSERT_EQ(init_symlink("/ktest-vfs/d", "/ktest-vfs/abs"), 0);
	KASSERT_EQ(init_symlink("d/f", "/ktest-vfs/rel"), 0);
	KASSERT_EQ(init_symlink("loop2", "/ktest-vfs/loop1"), 0);
	KASSERT_EQ(init_symlink("loop1", "/ktest-vfs/loop2"), 0);
	KASSERT_EQ(init_symlink("missing", "/ktest-vfs/dangling"), 0);
	static char longname[NAME_MAX + 20];
	memset(longname, 'a', sizeof(longname) - 1);
	longname[0] = '/';
	struct {
		const char *name;
		unsigned int flags;
		long want;
		const char *same_as; // resolves to the same entry as this name
	} cases[] = {
		{"/ktest-vfs/abs/f", LOOKUP_FOLLOW, 0, "/ktest-vfs/d/f"},
		{"/ktest-vfs/rel", LOOKUP_FOLLOW, 0, "/ktest-vfs/d/f"},
		{"/ktest-vfs/rel", 0, 0, nullptr},
		{"/../../ktest-vfs/./d/../d/f", 0, 0, "/ktest-vfs/d/f"},
		{"/..", 0, 0, "/"},
		{"//ktest-vfs///d//", 0, 0, "/ktest-vfs/d"},
		{"/ktest-vfs/loop1", LOOKUP_FOLLOW, -ELOOP, nullptr},
		{"/ktest-vfs/loop1/x", 0, -ELOOP, nullptr},
		{"/ktest-vfs/dangling", LOOKUP_FOLLOW, -ENOENT, nullptr},
		{"/ktest-vfs/dangling", 0, 0, nullptr},
		{"/ktest-vfs/d/f/", 0, -ENOTDIR, nullptr},
		{"/ktest-vfs/d/f/..", 0, -ENOTDIR, nullptr},
		{"/ktest-vfs/rel/", 0, -ENOTDIR, nullptr},
		{"/ktest-vfs/abs/", 0, 0, "/ktest-vfs/d"},
		{"/ktest-vfs/d/nope", 0, -ENOENT, nullptr},
		{longname, 0, -ENAMETOOLONG, nullptr},
		{"/ktest-vfs/d/f", LOOKUP_DIRECTORY, -ENOTDIR, nullptr},
	};
	for (auto &c : cases) {
		struct path p;
		long got = kern_path(c.name, c.flags, &p);
		KEXPECT_EQ(got, c.want, "lookup \"%.40s\"", c.name);
		if (got)
			continue;
		if (c.same_as) {
			struct path q;
			KEXPECT_EQ(kern_path(c.same_as, LOOKUP_FOLLOW, &q), 0);
			KEXPECT_TRUE(path_equal(&p, &q), "\"%s\" is not \"%s\"", c.name, c.same_as);
			path_put(&q);
		}
		path_put(&p);
	}
	// Forty links in a row is the limit.
	char name[32], target[32];
	for (int i = 0; i < 41; i++) {
		snprintf(name, sizeof(name), "/ktest-vfs/c%d", i);
		snprintf(target, sizeof(target), i ? "c%d" : "d", i - 1);
		KASSERT_EQ(init_symlink(target, name), 0);
	}
	struct path p;
	KEXPECT_EQ(kern_path("/ktest-vfs/c39", LOOKUP_FOLLOW, &p), 0, "39 links must resolve");
	path_put(&p);
	KEXPECT_EQ(kern_path("/ktest-vfs/c40", LOOKUP_FOLLOW, &p), -ELOOP, "41 links must not");
	for (int i = 0; i < 41; i++) {
		snprintf(name, sizeof(name), "/ktest-vfs/c%d", i);
		init_unlink(name);
	}
	const char *names[] = {"/ktest-vfs",	   "/ktest-vfs/d",	"/ktest-vfs/d/f",
			       "/ktest-vfs/abs",  "/ktest-vfs/rel",	"/ktest-vfs/loop1",
			       "/ktest-vfs/loop2", "/ktest-vfs/dangling"};
	remove_all(names, 8);
}

KTEST(vfs, directories_links_and_counts)
{
	struct super_block *root_sb = current_fs_struct()->root.mnt->mnt_sb;
	shrink_dcache_sb(root_sb);
	long dentries = dcache_nr_dentry();
	long inodes = nr_inodes_in_use();
	KASSERT_EQ(init_mkdir("/ktest-vfs", 0755), 0);
	struct kstat st;
	KASSERT_EQ(init_stat("/ktest-vfs", &st, 0), 0);
	KEXPECT_EQ(st.nlink, 2u, "a new directory has two links");
	KEXPECT_EQ(init_mkdir("/ktest-vfs/sub", 0700), 0);
	KEXPECT_EQ(init_stat("/ktest-vfs", &st, 0), 0);
	KEXPECT_EQ(st.nlink, 3u, "a subdirectory adds a link to its parent");
	KEXPECT_EQ(init_mkdir("/ktest-vfs/sub", 0700), -EEXIST);
	KEXPECT_EQ(put_file("/ktest-vfs/sub/f", "data"), 0);
	KEXPECT_EQ(init_rmdir("/ktest-vfs/sub"), -ENOTEMPTY);
	KEXPECT_EQ(init_rmdir("/ktest-vfs/sub/f"), -ENOTDIR);
	KEXPECT_EQ(init_unlink("/ktest-vfs/sub"), -EISDIR);
	KEXPECT_EQ(init_rmdir("/ktest-vfs/sub/."), -EINVAL);
	// Hard links share the inode and count.
	KEXPECT_EQ(init_link("/ktest-vfs/sub/f", "/ktest-vfs/hard"), 0);
	KEXPECT_EQ(init_stat("/ktest-vfs/hard", &st, 0), 0);
	KEXPECT_EQ(st.nlink, 2u);
	KEXPECT_EQ(init_link("/ktest-vfs/sub", "/ktest-vfs/dirlink"), -EPERM);
	// An open file outlives its last name.
	struct file *f = filp_open("/ktest-vfs/hard", O_RDONLY, 0);
	KASSERT_TRUE(!IS_ERR(f));
	KEXPECT_EQ(init_unlink("/ktest-vfs/hard"), 0);
	KEXPECT_EQ(init_unlink("/ktest-vfs/sub/f"), 0);
	KEXPECT_EQ(file_inode(f)->i_nlink, 0u);
	char buf[8] = {};
	loff_t pos = 0;
	KEXPECT_EQ(kernel_read(f, buf, 7, &pos), 4);
	KEXPECT_TRUE(strcmp(buf, "data") == 0, "an unlinked open file lost its data");
	fput(f);
	KEXPECT_EQ(init_rmdir("/ktest-vfs/sub"), 0);
	KEXPECT_EQ(init_stat("/ktest-vfs", &st, 0), 0);
	KEXPECT_EQ(st.nlink, 2u);
	// Device nodes and FIFOs keep their type and number.
	KEXPECT_EQ(init_mknod("/ktest-vfs/null", S_IFCHR | 0666, new_encode_dev(MKDEV(1, 3))), 0);
	KEXPECT_EQ(init_stat("/ktest-vfs/null", &st, 0), 0);
	KEXPECT_TRUE(S_ISCHR(st.mode) && st.rdev == MKDEV(1, 3), "char device lost type or number");
	KEXPECT_EQ(init_mknod("/ktest-vfs/fifo", S_IFIFO | 0600, 0), 0);
	KEXPECT_EQ(init_mknod("/ktest-vfs/bad", S_IFREG | 0600, 0), -EINVAL);
	KEXPECT_EQ(init_unlink("/ktest-vfs/null"), 0);
	KEXPECT_EQ(init_unlink("/ktest-vfs/fifo"), 0);
	KEXPECT_EQ(init_rmdir("/ktest-vfs"), 0);
	KEXPECT_EQ(init_rmdir("/ktest-vfs"), -ENOENT);
	shrink_dcache_sb(root_sb);
	KEXPECT_EQ(nr_inodes_in_use(), inodes, "inodes leaked");
	KEXPECT_EQ(dcache_nr_dentry(), dentries, "entries leaked");
}

KTEST(vfs, rename_rules)
{
	KASSERT_EQ(init_mkdir("/ktest-vfs", 0755), 0);
	KASSERT_EQ(init_mkdir("/ktest-vfs/a", 0755), 0);
	KASSERT_EQ(init_mkdir("/ktest-vfs/a/inner", 0755), 0);
	KASSERT_EQ(init_mkdir("/ktest-vfs/full", 0755), 0);
	KASSERT_EQ(put_file("/ktest-vfs/full/x", "1"), 0);
	KASSERT_EQ(put_file("/ktest-vfs/f1", "one"), 0);
	KASSERT_EQ(put_file("/ktest-vfs/f2", "two"), 0);
	struct {
		const char *from, *to;
		unsigned int flags;
		long want;
	} cases[] = {
		{"/ktest-vfs/a", "/ktest-vfs/a/inner/a", 0, -EINVAL},
		{"/ktest-vfs/a", "/ktest-vfs/full", 0, -ENOTEMPTY},
		{"/ktest-vfs/f1", "/ktest-vfs/a", 0, -EISDIR},
		{"/ktest-vfs/a", "/ktest-vfs/f1", 0, -ENOTDIR},
		{"/ktest-vfs/f1", "/ktest-vfs/f2", RENAME_NOREPLACE, -EEXIST},
		{"/ktest-vfs/f1", "/ktest-vfs/f2", RENAME_NOREPLACE | RENAME_EXCHANGE, -EINVAL},
		{"/ktest-vfs/f1", "/ktest-vfs/none", RENAME_EXCHANGE, -ENOENT},
		{"/ktest-vfs/none", "/ktest-vfs/f2", 0, -ENOENT},
		{"/ktest-vfs/f1/", "/ktest-vfs/g", 0, -ENOTDIR},
		{"/ktest-vfs/.", "/ktest-vfs/g", 0, -EBUSY},
		{"/ktest-vfs/f1", "/ktest-vfs/f2", RENAME_EXCHANGE, 0},
		{"/ktest-vfs/f1", "/ktest-vfs/f1", 0, 0},
		{"/ktest-vfs/f2", "/ktest-vfs/a/moved", 0, 0},
		{"/ktest-vfs/a/inner", "/ktest-vfs/inner2", 0, 0},
	};
	for (auto &c : cases)
		KEXPECT_EQ(rename_names(c.from, c.to, c.flags), c.want, "rename %s -> %s flags %u",
			   c.from, c.to, c.flags);
	char buf[8];
	KEXPECT_EQ(ktest_read_file("/ktest-vfs/f1", buf, sizeof(buf)), 3);
	KEXPECT_TRUE(strcmp(buf, "two") == 0, "exchange left \"%s\" in f1", buf);
	KEXPECT_EQ(ktest_read_file("/ktest-vfs/a/moved", buf, sizeof(buf)), 3);
	KEXPECT_TRUE(strcmp(buf, "one") == 0, "move left \"%s\"", buf);
	struct kstat st;
	KEXPECT_EQ(init_stat("/ktest-vfs/a", &st, 0), 0);
	KEXPECT_EQ(st.nlink, 2u, "moving a subdirectory out drops the parent's link");
	// Replacing a file drops the old one.
	KEXPECT_EQ(rename_names("/ktest-vfs/f1", "/ktest-vfs/a/moved", 0), 0);
	KEXPECT_EQ(ktest_read_file("/ktest-vfs/a/moved", buf, sizeof(buf)), 3);
	KEXPECT_TRUE(strcmp(buf, "two") == 0);
	KEXPECT_EQ(init_stat("/ktest-vfs/f1", &st, 0), -ENOENT);
	const char *names[] = {"/ktest-vfs",	     "/ktest-vfs/a",   "/ktest-vfs/a/moved",
			       "/ktest-vfs/inner2", "/ktest-vfs/full", "/ktest-vfs/full/x"};
	remove_all(names, 6);
}

KTEST(vfs, mount_and_umount_ramfs)
{
	long supers = nr_super_blocks();
	KASSERT_EQ(init_mkdir("/ktest-vfs", 0755), 0);
	KASSERT_EQ(put_file("/ktest-vfs/under", "hidden"), 0);
	KASSERT_EQ(ktest_mount("none", "/ktest-vfs", "ramfs", 0, "mode=1777,size=10k"), 0);
	KEXPECT_EQ(nr_super_blocks(), supers + 1);
	struct kstat st;
	KEXPECT_EQ(init_stat("/ktest-vfs", &st, 0), 0);
	KEXPECT_EQ(st.mode, (umode_t)(S_IFDIR | 01777), "the mode option did not reach the root");
	KEXPECT_EQ(init_stat("/ktest-vfs/under", &st, 0), -ENOENT, "the mount does not cover");
	KEXPECT_EQ(put_file("/ktest-vfs/over", "top"), 0);
	// ".." at the mount's root leaves the mount.
	struct path p, root;
	KEXPECT_EQ(kern_path("/ktest-vfs/..", 0, &p), 0);
	KEXPECT_EQ(kern_path("/", 0, &root), 0);
	KEXPECT_TRUE(path_equal(&p, &root), "\"..\" of a mount root is not the mountpoint's parent");
	path_put(&p);
	path_put(&root);
	KEXPECT_EQ(init_link("/ktest-vfs/over", "/cross"), -EXDEV);
	KEXPECT_EQ(rename_names("/ktest-vfs/over", "/cross", 0), -EXDEV);
	KEXPECT_EQ(init_mount("none", "/ktest-vfs", "nosuchfs", 0, nullptr), -ENODEV);
	// Busy while a file is open on it; a subdirectory is not a mount root.
	struct file *f = filp_open("/ktest-vfs/over", O_RDONLY, 0);
	KASSERT_TRUE(!IS_ERR(f));
	KEXPECT_EQ(init_umount("/ktest-vfs", 0), -EBUSY);
	KEXPECT_EQ(init_mkdir("/ktest-vfs/sub", 0755), 0);
	KEXPECT_EQ(init_umount("/ktest-vfs/sub", 0), -EINVAL);
	KEXPECT_EQ(init_rmdir("/ktest-vfs/sub"), 0);
	fput(f);
	KEXPECT_EQ(init_umount("/ktest-vfs", 0), 0);
	KEXPECT_EQ(nr_super_blocks(), supers, "the unmounted super block stayed");
	KEXPECT_EQ(init_umount("/", 0), -EINVAL, "the root is not unmountable");
	char buf[8];
	KEXPECT_EQ(ktest_read_file("/ktest-vfs/under", buf, sizeof(buf)), 6, "the covered file is back");
	// Move and bind.
	KEXPECT_EQ(init_mkdir("/ktest-vfs/m1", 0755), 0);
	KEXPECT_EQ(init_mkdir("/ktest-vfs/m2", 0755), 0);
	KEXPECT_EQ(init_mount("none", "/ktest-vfs/m1", "ramfs", 0, nullptr), 0);
	KEXPECT_EQ(put_file("/ktest-vfs/m1/f", "moved"), 0);
	KEXPECT_EQ(init_mount("/ktest-vfs/m1", "/ktest-vfs/m1", nullptr, MS_MOVE, nullptr), -EINVAL);
	KEXPECT_EQ(init_mount("/ktest-vfs/m1", "/ktest-vfs/m2", nullptr, MS_MOVE, nullptr), 0);
	KEXPECT_EQ(ktest_read_file("/ktest-vfs/m2/f", buf, sizeof(buf)), 5);
	KEXPECT_EQ(init_stat("/ktest-vfs/m1/f", &st, 0), -ENOENT);
	KEXPECT_EQ(init_mount("/ktest-vfs/m2", "/ktest-vfs/m1", nullptr, MS_BIND, nullptr), 0);
	KEXPECT_EQ(ktest_read_file("/ktest-vfs/m1/f", buf, sizeof(buf)), 5, "bind mount shows the tree");
	KEXPECT_EQ(init_umount("/ktest-vfs/m1", 0), 0);
	KEXPECT_EQ(init_umount("/ktest-vfs/m2", 0), 0);
	KEXPECT_EQ(nr_super_blocks(), supers);
	const char *names[] = {"/ktest-vfs", "/ktest-vfs/under", "/ktest-vfs/m1", "/ktest-vfs/m2"};
	remove_all(names, 4);
}

KTEST(vfs, attributes_and_listing)
{
	KASSERT_EQ(init_mkdir("/ktest-vfs", 0755), 0);
	KASSERT_EQ(put_file("/ktest-vfs/a", "12345"), 0);
	KASSERT_EQ(put_file("/ktest-vfs/b", ""), 0);
	KASSERT_EQ(init_symlink("a", "/ktest-vfs/c"), 0);
	// A change of owner drops the set-user-id bit; a mode set after stays.
	KEXPECT_EQ(init_chmod("/ktest-vfs/a", 04711), 0);
	KEXPECT_EQ(init_chown("/ktest-vfs/a", 5, 6, 0), 0);
	struct kstat before;
	KASSERT_EQ(init_stat("/ktest-vfs/a", &before, 0), 0);
	KEXPECT_EQ(before.mode, (umode_t)(S_IFREG | 0711), "chown kept the set-user-id bit");
	KEXPECT_EQ(init_chmod("/ktest-vfs/a", 04711), 0);
	struct timespec64 ts[2] = {{1000, 0}, {2000, 0}};
	KEXPECT_EQ(init_utimes((char *)"/ktest-vfs/a", ts), 0);
	struct kstat st;
	KASSERT_EQ(init_stat("/ktest-vfs/a", &st, 0), 0);
	KEXPECT_EQ(st.mode, (umode_t)(S_IFREG | 04711));
	KEXPECT_EQ(__kuid_val(st.uid), 5u);
	KEXPECT_EQ(__kgid_val(st.gid), 6u);
	KEXPECT_EQ(st.size, 5);
	KEXPECT_EQ(st.atime.tv_sec, 1000);
	KEXPECT_EQ(st.mtime.tv_sec, 2000);
	KASSERT_EQ(init_stat("/ktest-vfs/c", &st, AT_SYMLINK_NOFOLLOW), 0);
	KEXPECT_EQ(st.mode, (umode_t)(S_IFLNK | 0777));
	KEXPECT_EQ(st.size, 1, "a link's size is its text's length");
	// Listing: ".", "..", then every name once.
	struct file *dir = filp_open("/ktest-vfs", O_RDONLY | O_DIRECTORY, 0);
	KASSERT_TRUE(!IS_ERR(dir));
	struct lister {
		struct dir_context ctx;
		char seen[8][8];
		unsigned char types[8];
		int n;
	} l = {};
	l.ctx.actor = [](struct dir_context *ctx, const char *name, int len, loff_t, u64,
			 unsigned int type) -> bool {
		struct lister *l = container_of(ctx, struct lister, ctx);
		if (l->n >= 8 || len >= 8)
			return false;
		memcpy(l->seen[l->n], name, len);
		l->types[l->n++] = type;
		return true;
	};
	KEXPECT_EQ(iterate_dir(dir, &l.ctx), 0);
	KEXPECT_EQ(l.n, 5, "listing has the wrong number of names");
	int found = 0;
	for (int i = 0; i < l.n; i++) {
		if (!strcmp(l.seen[i], ".") || !strcmp(l.seen[i], ".."))
			found += l.types[i] == DT_DIR;
		else if (!strcmp(l.seen[i], "a") || !strcmp(l.seen[i], "b"))
			found += l.types[i] == DT_REG;
		else if (!strcmp(l.seen[i], "c"))
			found += l.types[i] == DT_LNK;
	}
	KEXPECT_EQ(found, 5, "a name is missing or has the wrong type");
	// A second pass from the end reports nothing new.
	l.n = 0;
	KEXPECT_EQ(iterate_dir(dir, &l.ctx), 0);
	KEXPECT_EQ(l.n, 0);
	fput(dir);
	const char *names[] = {"/ktest-vfs", "/ktest-vfs/a", "/ktest-vfs/b", "/ktest-vfs/c"};
	remove_all(names, 4);
}

KTEST(vfs, creating_open_follows_a_dangling_link)
{
	KASSERT_EQ(init_mkdir("/ktest-dl", 0755), 0);
	KASSERT_EQ(init_mkdir("/ktest-dl/sub", 0755), 0);
	KASSERT_EQ(init_symlink("sub/target", "/ktest-dl/rel"), 0);
	KASSERT_EQ(init_symlink("/ktest-dl/abs-target", "/ktest-dl/abs"), 0);
	KASSERT_EQ(init_symlink("rel", "/ktest-dl/chain"), 0);
	KASSERT_EQ(init_symlink("missing-dir/x", "/ktest-dl/deep"), 0);
	struct {
		const char *open, *made;
		int flags;
		int want;
	} cases[] = {
		{"/ktest-dl/chain", "/ktest-dl/sub/target", O_WRONLY | O_CREAT, 0},
		{"/ktest-dl/abs", "/ktest-dl/abs-target", O_WRONLY | O_CREAT, 0},
		{"/ktest-dl/rel", nullptr, O_WRONLY | O_CREAT | O_EXCL, -EEXIST},
		{"/ktest-dl/deep", nullptr, O_WRONLY | O_CREAT, -ENOENT},
	};
	for (auto &c : cases) {
		struct file *f = filp_open(c.open, c.flags, 0600);
		KEXPECT_EQ(IS_ERR(f) ? PTR_ERR(f) : 0L, (long)c.want, "open %s", c.open);
		if (!IS_ERR(f))
			fput(f);
		if (c.made) {
			struct path p;
			KEXPECT_EQ(kern_path(c.made, 0, &p), 0, "%s was not made", c.made);
			if (!c.want)
				path_put(&p);
		}
	}
	// Once it exists, the same open opens it.
	struct file *f = filp_open("/ktest-dl/rel", O_RDWR | O_CREAT, 0600);
	KEXPECT_FALSE(IS_ERR(f));
	if (!IS_ERR(f))
		fput(f);
}
