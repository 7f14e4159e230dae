// In-kernel checks of what the initramfs reader made of the archives the
// guest tests boot with (tests/guest/checks_initramfs.py builds them):
// each suite runs only in the boot that carries its archive.

#include <kavro/ktest.h>
#include <kavro/fs.h>
#include <kavro/namei.h>
#include <kavro/string.h>
#include <uapi/kavro/stat.h>
#include <kavro/sprintf.h>

namespace {

// Compares a file's whole content with want.
void expect_content(struct ktest_result *__ktest, const char *name, const char *want)
{
	struct file *f = filp_open(name, O_RDONLY, 0);
	KASSERT_TRUE(!IS_ERR(f), "%s: open failed with %ld", name, PTR_ERR(f));
	char buf[128] = {};
	loff_t pos = 0;
	ssize_t n = kernel_read(f, buf, sizeof(buf) - 1, &pos);
	fput(f);
	KEXPECT_EQ(n, (ssize_t)strlen(want), "%s: wrong size", name);
	KEXPECT_TRUE(n >= 0 && strcmp(buf, want) == 0, "%s: content \"%s\"", name, buf);
}

struct expected_entry {
	const char *name;
	umode_t mode;
	long long mtime; // -1: not checked
	const char *content;
};

void expect_entries(struct ktest_result *__ktest, const expected_entry *e, int n)
{
	for (int i = 0; i < n; i++) {
		struct kstat st;
		int err = init_stat(e[i].name, &st, AT_SYMLINK_NOFOLLOW);
		KEXPECT_EQ(err, 0, "%s is missing", e[i].name);
		if (err)
			continue;
		KEXPECT_EQ(st.mode, e[i].mode, "%s has the wrong type or mode", e[i].name);
		if (e[i].mtime >= 0)
			KEXPECT_EQ(st.mtime.tv_sec, e[i].mtime, "%s has the wrong time", e[i].name);
		if (e[i].content)
			expect_content(__ktest, e[i].name, e[i].content);
	}
}

} // namespace

KTEST_ON_REQUEST(initramfs, builtin_archive_entries)
{
	const expected_entry e[] = {
		{"/dev", S_IFDIR | 0755, -1, nullptr},
		{"/dev/console", S_IFCHR | 0600, -1, nullptr},
		{"/root", S_IFDIR | 0700, -1, nullptr},
	};
	expect_entries(__ktest, e, 3);
	struct kstat st;
	KASSERT_EQ(init_stat("/dev/console", &st, 0), 0);
	KEXPECT_EQ(st.rdev, MKDEV(5, 1));
}

KTEST_ON_REQUEST(initramfs, every_type_with_modes_and_times)
{
	const expected_entry e[] = {
		{"/ia", S_IFDIR | 0750, 1000000, nullptr},
		{"/ia/sub", S_IFDIR | 0711, 3000000, nullptr},
		{"/ia/sub/inner", S_IFREG | 0600, 3500000, "inner\n"},
		{"/ia/plain", S_IFREG | 0644, 2000000, "plain\n"},
		{"/ia/exec", S_IFREG | 04755, -1, "#!\n"},
		{"/ia/empty", S_IFREG | 0644, -1, ""},
		{"/ia/sym", S_IFLNK | 0777, 2500000, nullptr},
		{"/ia/cdev", S_IFCHR | 0620, -1, nullptr},
		{"/ia/bdev", S_IFBLK | 0660, -1, nullptr},
		{"/ia/fifo", S_IFIFO | 0640, -1, nullptr},
		{"/ia/h1", S_IFREG | 0644, -1, "linked\n"},
		{"/ia/h2", S_IFREG | 0644, -1, "linked\n"},
		{"/ia/replaced", S_IFREG | 0644, -1, "second\n"},
	};
	expect_entries(__ktest, e, sizeof(e) / sizeof(e[0]));
	struct kstat a, b;
	KASSERT_EQ(init_stat("/ia/h1", &a, 0), 0);
	KASSERT_EQ(init_stat("/ia/h2", &b, 0), 0);
	KEXPECT_EQ(a.ino, b.ino, "hard links became separate files");
	KEXPECT_EQ(a.nlink, 2u);
	KASSERT_EQ(init_stat("/ia/cdev", &a, 0), 0);
	KEXPECT_EQ(a.rdev, MKDEV(4, 64));
	KASSERT_EQ(init_stat("/ia/bdev", &a, 0), 0);
	KEXPECT_EQ(a.rdev, MKDEV(259, 0x12345), "a large minor lost bits");
	KEXPECT_EQ(__kuid_val(a.uid), 12u);
	KEXPECT_EQ(__kgid_val(a.gid), 34u);
	char target[32] = {};
	struct path p;
	KASSERT_EQ(kern_path("/ia/sym", 0, &p), 0);
	KEXPECT_EQ(vfs_readlink(p.dentry, target, sizeof(target) - 1), 5);
	path_put(&p);
	KEXPECT_TRUE(strcmp(target, "plain") == 0, "link text \"%s\"", target);
	expect_content(__ktest, "/ia/sym", "plain\n");
}

KTEST_ON_REQUEST(initramfs, compressed_and_concatenated_members)
{
	static const char *const formats[] = {"gzip", "bzip2", "lzma", "xz", "lzo", "lz4", "zstd"};
	for (const char *fmt : formats) {
		char name[32], want[32];
		snprintf(name, sizeof(name), "/ia/%s", fmt);
		snprintf(want, sizeof(want), "%s member\n", fmt);
		expect_content(__ktest, name, want);
	}
	expect_content(__ktest, "/ia/checked", "with checksum\n");
	expect_content(__ktest, "/ia/after-padding", "after zeroes\n");
}

// The boot with hostile archives: what came before each fault is kept,
// nothing lands outside the root, and the fault stops that archive.
KTEST_ON_REQUEST(initramfs_hostile, valid_entries_before_the_fault_are_kept)
{
	expect_content(__ktest, "/hostile/first", "kept\n");
	// ".." and absolute names stay inside the root: at the root, ".."
	// is the root itself.
	expect_content(__ktest, "/escaped", "dotdot\n");
	expect_content(__ktest, "/hostile/absolute", "absolute\n");
	struct kstat st;
	expect_content(__ktest, "/hostile/after-long-name", "found\n");
	KEXPECT_EQ(init_stat("/hostile/after-bad-magic", &st, 0), -ENOENT,
		   "an entry after the bad magic was unpacked");
}

KTEST_ON_REQUEST(initramfs_truncated, members_before_a_cut_stream_are_kept)
{
	expect_content(__ktest, "/trunc/first", "whole\n");
}
