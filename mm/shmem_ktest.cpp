// In-kernel tests of tmpfs: mounts with size, inode and mode options,
// running out of space without harm to what is stored, sparse files,
// symlinks and the accounting that unlink and truncation give back.

#include <kavro/ktest.h>
#include <kavro/shmem_fs.h>
#include <kavro/fs.h>
#include <kavro/namei.h>
#include <kavro/mount.h>
#include <kavro/string.h>
#include <kavro/err.h>
#include <kavro/mm.h>

namespace {

constexpr const char *DIR = "/ktest-tmpfs";

int mount_tmpfs(const char *opts)
{
	init_mkdir(DIR, 0755);
	return ktest_mount("tmpfs", DIR, "tmpfs", 0, opts);
}

void unmount_tmpfs()
{
	init_umount(DIR, 0);
	init_rmdir(DIR);
}

int statfs_of(const char *name, struct kstatfs *st)
{
	struct path p;
	int err = kern_path(name, LOOKUP_FOLLOW, &p);
	if (err)
		return err;
	memset(st, 0, sizeof(*st));
	err = vfs_statfs(&p, st);
	path_put(&p);
	return err;
}

ssize_t write_at(const char *name, const void *buf, size_t len, loff_t pos, int flags = 0)
{
	struct file *f = filp_open(name, O_WRONLY | O_CREAT | flags, 0644);
	if (IS_ERR(f))
		return PTR_ERR(f);
	ssize_t n = kernel_write(f, buf, len, &pos);
	fput(f);
	return n;
}

} // namespace

KTEST(shmem, size_and_mode_options_and_statfs)
{
	KASSERT_EQ(mount_tmpfs("size=8k,nr_inodes=5,mode=0700"), 0);
	struct kstat st;
	KEXPECT_EQ(init_stat(DIR, &st, 0), 0);
	KEXPECT_EQ(st.mode, (umode_t)(S_IFDIR | 0700));
	struct kstatfs sf;
	KASSERT_EQ(statfs_of(DIR, &sf), 0);
	KEXPECT_EQ(sf.f_type, (long)TMPFS_MAGIC);
	KEXPECT_EQ(sf.f_bsize, 4096L);
	KEXPECT_EQ(sf.f_namelen, 255L);
	KEXPECT_EQ(sf.f_blocks, 2ULL);
	KEXPECT_EQ(sf.f_bfree, 2ULL);
	KEXPECT_EQ(sf.f_files, 5ULL);
	KEXPECT_EQ(sf.f_ffree, 4ULL, "the root takes one inode");
	unmount_tmpfs();

	// A default mount: half of RAM, reported as a limit.
	KASSERT_EQ(mount_tmpfs(""), 0);
	KASSERT_EQ(statfs_of(DIR, &sf), 0);
	KEXPECT_EQ(sf.f_blocks, (u64)(totalram_pages() / 2));
	KEXPECT_EQ(init_stat(DIR, &st, 0), 0);
	KEXPECT_EQ(st.mode, (umode_t)(S_IFDIR | 01777));
	unmount_tmpfs();
	// A percentage of RAM and an explicit zero (no limit).
	KASSERT_EQ(mount_tmpfs("size=25%"), 0);
	KASSERT_EQ(statfs_of(DIR, &sf), 0);
	KEXPECT_EQ(sf.f_blocks, (u64)((25ULL * 4096 * totalram_pages() / 100 + 4095) / 4096));
	unmount_tmpfs();
	KASSERT_EQ(mount_tmpfs("nr_blocks=0,nr_inodes=0"), 0);
	KASSERT_EQ(statfs_of(DIR, &sf), 0);
	KEXPECT_EQ(sf.f_blocks, 0ULL);
	KEXPECT_EQ(sf.f_files, 0ULL);
	unmount_tmpfs();
}

KTEST(shmem, bad_options_refuse_the_mount)
{
	init_mkdir(DIR, 0755);
	struct {
		const char *opts;
		int want;
	} cases[] = {
		{"size=12q", -EINVAL},
		{"nr_blocks=1x", -EINVAL},
		{"nr_inodes=18014398509481984", -EINVAL}, // 2^54
		{"nr_inodes=18014398509481983", 0},       // 2^54 - 1
		{"huge=sometimes", -EINVAL},
		{"mode=0999", -EINVAL},
		{"no_such_option", -EINVAL},
		{"inode32,uid=5,gid=6", 0},
	};
	for (auto &c : cases) {
		int err = ktest_mount("tmpfs", DIR, "tmpfs", 0, c.opts);
		KEXPECT_EQ(err, c.want, "options \"%s\"", c.opts);
		if (!err)
			init_umount(DIR, 0);
	}
	init_rmdir(DIR);
}

KTEST(shmem, full_mount_fails_with_enospc_and_keeps_data)
{
	KASSERT_EQ(mount_tmpfs("size=8k"), 0);
	static char page[4096 * 3];
	memset(page, 'a', sizeof(page));
	// Two pages fit; the third is refused. The write reports what it did.
	KEXPECT_EQ(write_at("/ktest-tmpfs/f", page, sizeof(page), 0), 8192);
	KEXPECT_EQ(write_at("/ktest-tmpfs/f", page, 1, 8192), -ENOSPC);
	KEXPECT_EQ(write_at("/ktest-tmpfs/g", page, 1, 0), -ENOSPC);
	struct kstatfs sf;
	KASSERT_EQ(statfs_of(DIR, &sf), 0);
	KEXPECT_EQ(sf.f_bfree, 0ULL);
	// Rewriting pages already there needs no new space.
	memset(page, 'b', 4096);
	KEXPECT_EQ(write_at("/ktest-tmpfs/f", page, 4096, 4096), 4096);
	struct kstat st;
	KEXPECT_EQ(init_stat("/ktest-tmpfs/f", &st, 0), 0);
	KEXPECT_EQ(st.size, 8192);
	KEXPECT_EQ(st.blocks, 16ULL);
	struct file *f = filp_open("/ktest-tmpfs/f", O_RDONLY, 0);
	KASSERT_TRUE(!IS_ERR(f));
	char buf[2];
	loff_t pos = 4095;
	KEXPECT_EQ(kernel_read(f, buf, 2, &pos), 2);
	KEXPECT_TRUE(buf[0] == 'a' && buf[1] == 'b', "data next to the failure changed");

	// Unlinking the open file keeps its data until the last close, then
	// gives the space back.
	KEXPECT_EQ(init_unlink("/ktest-tmpfs/f"), 0);
	pos = 0;
	KEXPECT_EQ(kernel_read(f, buf, 1, &pos), 1);
	KEXPECT_EQ(buf[0], 'a');
	KASSERT_EQ(statfs_of(DIR, &sf), 0);
	KEXPECT_EQ(sf.f_bfree, 0ULL);
	fput(f);
	KASSERT_EQ(statfs_of(DIR, &sf), 0);
	KEXPECT_EQ(sf.f_bfree, 2ULL);

	// Truncation gives back space too.
	KEXPECT_EQ(write_at("/ktest-tmpfs/h", page, 8192, 0), 8192);
	struct path p;
	KASSERT_EQ(kern_path("/ktest-tmpfs/h", 0, &p), 0);
	KEXPECT_EQ(vfs_truncate(&p, 100), 0);
	path_put(&p);
	KASSERT_EQ(statfs_of(DIR, &sf), 0);
	KEXPECT_EQ(sf.f_bfree, 1ULL);
	init_unlink("/ktest-tmpfs/h");
	unmount_tmpfs();
}

KTEST(shmem, inode_limit_counts_names)
{
	KASSERT_EQ(mount_tmpfs("nr_inodes=2"), 0);
	// The root and one file fill it; neither a file nor a second name for
	// the existing one fits.
	KEXPECT_EQ(write_at("/ktest-tmpfs/a", "x", 1, 0), 1);
	KEXPECT_EQ(write_at("/ktest-tmpfs/b", "x", 1, 0), -ENOSPC);
	KEXPECT_EQ(init_link("/ktest-tmpfs/a", "/ktest-tmpfs/c"), -ENOSPC);
	KEXPECT_EQ(init_mkdir("/ktest-tmpfs/d", 0755), -ENOSPC);
	KEXPECT_EQ(init_symlink("a", "/ktest-tmpfs/e"), -ENOSPC);
	KEXPECT_EQ(init_unlink("/ktest-tmpfs/a"), 0);
	KEXPECT_EQ(write_at("/ktest-tmpfs/b", "x", 1, 0), 1);
	init_unlink("/ktest-tmpfs/b");
	unmount_tmpfs();
}

KTEST(shmem, sparse_files_seek_and_directory_size)
{
	KASSERT_EQ(mount_tmpfs(""), 0);
	KEXPECT_EQ(write_at("/ktest-tmpfs/s", "end", 3, 3 * 4096), 3);
	struct kstat st;
	KEXPECT_EQ(init_stat("/ktest-tmpfs/s", &st, 0), 0);
	KEXPECT_EQ(st.size, 3 * 4096 + 3);
	KEXPECT_EQ(st.blocks, 8ULL, "holes were allocated");
	struct file *f = filp_open("/ktest-tmpfs/s", O_RDONLY, 0);
	KASSERT_TRUE(!IS_ERR(f));
	static char buf[3 * 4096 + 10];
	memset(buf, 0x55, sizeof(buf));
	loff_t pos = 0;
	KEXPECT_EQ(kernel_read(f, buf, sizeof(buf), &pos), 3 * 4096 + 3);
	bool zero = true;
	for (int i = 0; i < 3 * 4096; i++)
		zero &= buf[i] == 0;
	KEXPECT_TRUE(zero, "a hole does not read as zeroes");
	KEXPECT_TRUE(!memcmp(buf + 3 * 4096, "end", 3));
	struct {
		loff_t off;
		int whence;
		loff_t want;
	} seeks[] = {
		{0, SEEK_DATA, 3 * 4096}, {0, SEEK_HOLE, 0}, {3 * 4096 + 1, SEEK_HOLE, 3 * 4096 + 3},
		{-1, SEEK_DATA, -ENXIO},  {3 * 4096 + 3, SEEK_DATA, -ENXIO}, {5, SEEK_END, 3 * 4096 + 8},
	};
	for (auto &s : seeks)
		KEXPECT_EQ(vfs_llseek(f, s.off, s.whence), s.want, "seek %lld whence %d", s.off,
			   s.whence);
	fput(f);
	// A directory is 40 bytes plus 20 per entry.
	KEXPECT_EQ(init_stat(DIR, &st, 0), 0);
	KEXPECT_EQ(st.size, 60);
	KEXPECT_EQ(init_mkdir("/ktest-tmpfs/d", 0755), 0);
	KEXPECT_EQ(init_stat(DIR, &st, 0), 0);
	KEXPECT_EQ(st.size, 80);
	KEXPECT_EQ(init_rmdir("/ktest-tmpfs/d"), 0);
	KEXPECT_EQ(init_unlink("/ktest-tmpfs/s"), 0);
	KEXPECT_EQ(init_stat(DIR, &st, 0), 0);
	KEXPECT_EQ(st.size, 40);
	unmount_tmpfs();
}

KTEST(shmem, symlinks_short_long_and_too_long)
{
	KASSERT_EQ(mount_tmpfs(""), 0);
	static char target[4097];
	struct {
		size_t len;
		int want;
	} cases[] = {{127, 0}, {128, 0}, {4095, 0}, {4096, -ENAMETOOLONG}};
	for (auto &c : cases) {
		memset(target, 't', c.len);
		target[c.len] = 0;
		KEXPECT_EQ(init_symlink(target, "/ktest-tmpfs/l"), c.want, "target of %zu", c.len);
		if (c.want)
			continue;
		struct path p;
		KASSERT_EQ(kern_path("/ktest-tmpfs/l", 0, &p), 0);
		static char back[4100];
		int n = vfs_readlink(p.dentry, back, sizeof(back));
		path_put(&p);
		KEXPECT_EQ(n, (int)c.len);
		KEXPECT_TRUE(n == (int)c.len && !memcmp(back, target, c.len), "target read back differs");
		KEXPECT_EQ(init_unlink("/ktest-tmpfs/l"), 0);
	}
	unmount_tmpfs();
}
