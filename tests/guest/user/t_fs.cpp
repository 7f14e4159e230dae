/*
 * File-system conformance: files, names, links, directories, descriptors,
 * pipes, splice and mounts of tmpfs, each error case with its exact error
 * number. Everything happens on a tmpfs mounted for the run at /fs-test
 * (and a size-limited one below it), so nothing else is touched.
 */
#include "rt/rt.h"
#include <uapi/kavro/stat.h>

#define T "/fs-test"
#define CLONE_NEWNS 0x00020000UL

static long open_(const char *path, int flags, int mode = 0)
{
	return sys(__NR_open, path, flags, mode);
}

static long put(const char *path, const char *text)
{
	long fd = open_(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		return fd;
	long n = sys(__NR_write, fd, text, strlen(text));
	sys(__NR_close, fd);
	return n;
}

static long size_of(const char *path)
{
	struct stat st;
	long r = sys(__NR_stat, path, &st);
	return r < 0 ? r : st.st_size;
}

static bool exists(const char *path)
{
	struct stat st;
	return sys(__NR_lstat, path, &st) == 0;
}

static void files_and_open_flags(void)
{
	long fd = open_(T "/f", O_RDWR | O_CREAT | O_EXCL, 0640);
	CHECK(fd >= 0, "create: %ld", fd);
	CHECK_RET(open_(T "/f", O_RDWR | O_CREAT | O_EXCL, 0640), -EEXIST);
	CHECK_RET(sys(__NR_write, fd, "hello world", 11), 11);
	CHECK_RET(sys(__NR_lseek, fd, 0, SEEK_CUR), 11);
	CHECK_RET(sys(__NR_lseek, fd, 6, SEEK_SET), 6);
	char buf[64] = {};
	CHECK_RET(sys(__NR_read, fd, buf, sizeof(buf)), 5);
	CHECK(memcmp(buf, "world", 5) == 0, "read back");
	CHECK_RET(sys(__NR_read, fd, buf, sizeof(buf)), 0);
	CHECK_RET(sys(__NR_lseek, fd, -1, SEEK_SET), -EINVAL);
	CHECK_RET(sys(__NR_lseek, fd, 0, 7), -EINVAL);
	CHECK_RET(sys(__NR_lseek, fd, 100, SEEK_END), 111);
	// A write past the end leaves a hole that reads as zeros.
	CHECK_RET(sys(__NR_write, fd, "!", 1), 1);
	CHECK_RET(size_of(T "/f"), 112);
	CHECK_RET(sys(__NR_pread64, fd, buf, 4, 50), 4);
	CHECK(buf[0] == 0 && buf[3] == 0, "hole not zero");
	CHECK_RET(sys(__NR_pwrite64, fd, "HE", 2, 0), 2);
	CHECK_RET(sys(__NR_pread64, fd, buf, 5, 0), 5);
	CHECK(memcmp(buf, "HEllo", 5) == 0, "pwrite");
	CHECK_RET(sys(__NR_pread64, fd, buf, 1, -1), -EINVAL);
	// Truncation both ways.
	CHECK_RET(sys(__NR_ftruncate, fd, 5), 0);
	CHECK_RET(size_of(T "/f"), 5);
	CHECK_RET(sys(__NR_ftruncate, fd, 8192), 0);
	CHECK_RET(sys(__NR_pread64, fd, buf, 4, 5), 4);
	CHECK(buf[0] == 0, "extended part not zero");
	CHECK_RET(sys(__NR_ftruncate, fd, -1), -EINVAL);
	sys(__NR_close, fd);

	// O_TRUNC, O_APPEND, access modes.
	fd = open_(T "/f", O_WRONLY | O_TRUNC);
	CHECK_RET(size_of(T "/f"), 0);
	CHECK_RET(sys(__NR_read, fd, buf, 1), -EBADF);
	sys(__NR_close, fd);
	fd = open_(T "/f", O_RDONLY);
	CHECK_RET(sys(__NR_write, fd, "x", 1), -EBADF);
	CHECK_RET(sys(__NR_ftruncate, fd, 0), -EINVAL);
	sys(__NR_close, fd);
	put(T "/f", "abc");
	fd = open_(T "/f", O_WRONLY | O_APPEND);
	sys(__NR_lseek, fd, 0, SEEK_SET);
	CHECK_RET(sys(__NR_write, fd, "def", 3), 3);
	sys(__NR_close, fd);
	CHECK_RET(size_of(T "/f"), 6);

	// O_DIRECTORY, O_NOFOLLOW, O_PATH, O_TMPFILE.
	CHECK_RET(open_(T "/f", O_RDONLY | O_DIRECTORY), -ENOTDIR);
	CHECK_RET(open_(T "/missing", O_RDONLY), -ENOENT);
	CHECK_RET(open_(T "/missing/x", O_RDONLY | O_CREAT, 0644), -ENOENT);
	CHECK_RET(open_(T "/f/x", O_RDONLY), -ENOTDIR);
	CHECK_RET(open_(T, O_WRONLY), -EISDIR);
	CHECK_RET(sys(__NR_symlink, "f", T "/lf"), 0);
	CHECK_RET(open_(T "/lf", O_RDONLY | O_NOFOLLOW), -ELOOP);
	fd = open_(T "/lf", O_PATH | O_NOFOLLOW);
	CHECK(fd >= 0, "O_PATH on a link: %ld", fd);
	CHECK_RET(sys(__NR_read, fd, buf, 1), -EBADF);
	struct stat st;
	CHECK_RET(sys(__NR_fstat, fd, &st), 0);
	CHECK(S_ISLNK(st.st_mode), "O_PATH|O_NOFOLLOW names the link itself");
	sys(__NR_close, fd);
	fd = open_(T, O_TMPFILE | O_RDWR, 0600);
	CHECK(fd >= 0, "O_TMPFILE: %ld", fd);
	if (fd >= 0) {
		CHECK_RET(sys(__NR_write, fd, "tmp", 3), 3);
		CHECK_RET(sys(__NR_fstat, fd, &st), 0);
		CHECK(st.st_nlink == 0 && st.st_size == 3, "an unnamed file");
		sys(__NR_close, fd);
	}
	CHECK_RET(open_(T, O_TMPFILE | O_RDONLY, 0600), -EINVAL);
	CHECK_RET(open_(T "/f", O_TMPFILE | O_RDWR, 0600), -ENOTDIR);
	// creat truncates.
	fd = sys(__NR_creat, T "/f", 0600);
	CHECK(fd >= 0, "creat");
	sys(__NR_close, fd);
	CHECK_RET(size_of(T "/f"), 0);
}

static void names_links_and_symlinks(void)
{
	put(T "/a", "data");
	// Hard links share the inode and count.
	CHECK_RET(sys(__NR_link, T "/a", T "/b"), 0);
	CHECK_RET(sys(__NR_link, T "/a", T "/b"), -EEXIST);
	CHECK_RET(sys(__NR_link, T, T "/dirlink"), -EPERM);
	CHECK_RET(sys(__NR_link, T "/none", T "/c"), -ENOENT);
	struct stat sa, sb;
	sys(__NR_stat, T "/a", &sa);
	sys(__NR_stat, T "/b", &sb);
	CHECK(sa.st_ino == sb.st_ino && sa.st_nlink == 2, "nlink %lu", (unsigned long)sa.st_nlink);
	// An unlinked open file stays readable.
	long fd = open_(T "/a", O_RDONLY);
	CHECK_RET(sys(__NR_unlink, T "/a"), 0);
	CHECK_RET(sys(__NR_unlink, T "/a"), -ENOENT);
	char buf[16] = {};
	CHECK_RET(sys(__NR_read, fd, buf, sizeof(buf)), 4);
	CHECK(memcmp(buf, "data", 4) == 0, "unlinked data");
	sys(__NR_fstat, fd, &sa);
	CHECK(sa.st_nlink == 1, "nlink after unlink %lu", (unsigned long)sa.st_nlink);
	sys(__NR_close, fd);
	CHECK_RET(sys(__NR_unlink, T), -EISDIR);

	// Symbolic links: text, resolution, loops.
	CHECK_RET(sys(__NR_symlink, "b", T "/sb"), 0);
	CHECK_RET(sys(__NR_symlink, "x", T "/sb"), -EEXIST);
	CHECK_RET(sys(__NR_readlink, T "/sb", buf, sizeof(buf)), 1);
	CHECK(buf[0] == 'b', "link text");
	CHECK_RET(sys(__NR_readlink, T "/b", buf, sizeof(buf)), -EINVAL);
	CHECK_RET(sys(__NR_readlink, T "/sb", buf, 0), -EINVAL);
	CHECK_RET(size_of(T "/sb"), 4);
	struct stat sl;
	CHECK_RET(sys(__NR_lstat, T "/sb", &sl), 0);
	CHECK(S_ISLNK(sl.st_mode) && sl.st_size == 1, "lstat of a link");
	CHECK_RET(sys(__NR_symlink, "loop2", T "/loop1"), 0);
	CHECK_RET(sys(__NR_symlink, "loop1", T "/loop2"), 0);
	CHECK_RET(open_(T "/loop1", O_RDONLY), -ELOOP);
	CHECK_RET(sys(__NR_symlink, "dangling", T "/dl"), 0);
	CHECK_RET(open_(T "/dl", O_RDONLY), -ENOENT);
	// A creating open through a dangling link creates its target.
	long cfd = open_(T "/dl", O_WRONLY | O_CREAT, 0600);
	CHECK(cfd >= 0, "create through a dangling link: %ld", cfd);
	sys(__NR_close, cfd);
	CHECK(exists(T "/dangling"), "the target was not created");
	CHECK_RET(open_(T "/dl", O_WRONLY | O_CREAT | O_EXCL, 0600), -EEXIST);
	// A chain of 40 links resolves; 41 is too many.
	char from[64], to[64];
	CHECK_RET(sys(__NR_symlink, "b", T "/chain0"), 0);
	for (int i = 1; i <= 41; i++) {
		snprintf(from, sizeof(from), "chain%d", i - 1);
		snprintf(to, sizeof(to), T "/chain%d", i);
		sys(__NR_symlink, from, to);
	}
	long c40 = open_(T "/chain39", O_RDONLY);
	CHECK(c40 >= 0, "40 links: %ld", c40);
	sys(__NR_close, c40);
	CHECK_RET(open_(T "/chain41", O_RDONLY), -ELOOP);
	// Names too long.
	char longname[300];
	const size_t prefix = sizeof(T "/") - 1;
	memset(longname, 'n', sizeof(longname));
	memcpy(longname, T "/", prefix);
	longname[prefix + 256] = 0;
	CHECK_RET(open_(longname, O_RDONLY | O_CREAT, 0600), -ENAMETOOLONG);
	longname[prefix + 255] = 0;
	long lfd = open_(longname, O_RDONLY | O_CREAT, 0600);
	CHECK(lfd >= 0, "a 255-byte name: %ld", lfd);
	sys(__NR_close, lfd);
	sys(__NR_unlink, longname);
}

static void directories_and_listing(void)
{
	CHECK_RET(sys(__NR_mkdir, T "/d", 0755), 0);
	CHECK_RET(sys(__NR_mkdir, T "/d", 0755), -EEXIST);
	CHECK_RET(sys(__NR_mkdir, T "/none/d", 0755), -ENOENT);
	put(T "/d/one", "1");
	put(T "/d/two", "22");
	CHECK_RET(sys(__NR_mkdir, T "/d/sub", 0700), 0);
	CHECK_RET(sys(__NR_rmdir, T "/d"), -ENOTEMPTY);
	CHECK_RET(sys(__NR_rmdir, T "/d/one"), -ENOTDIR);
	CHECK_RET(sys(__NR_rmdir, T "/d/sub/."), -EINVAL);
	struct stat st;
	sys(__NR_stat, T "/d", &st);
	CHECK(st.st_nlink == 3, "a directory with one subdirectory has 3 links, not %lu",
	      (unsigned long)st.st_nlink);

	// getdents64 lists ".", "..", and every name once.
	long fd = open_(T "/d", O_RDONLY | O_DIRECTORY);
	static char buf[4096];
	int seen = 0, dots = 0;
	for (;;) {
		long n = sys(__NR_getdents64, fd, buf, sizeof(buf));
		CHECK(n >= 0, "getdents64: %ld", n);
		if (n <= 0)
			break;
		for (long off = 0; off < n;) {
			struct dirent64 *d = (struct dirent64 *)(buf + off);
			off += d->d_reclen;
			if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, ".."))
				dots++;
			else if (!strcmp(d->d_name, "one") || !strcmp(d->d_name, "two"))
				seen += d->d_type == 8 ? 1 : 100;
			else if (!strcmp(d->d_name, "sub"))
				seen += d->d_type == 4 ? 1 : 100;
			else
				seen += 1000;
		}
	}
	CHECK(seen == 3 && dots == 2, "listing: seen %d dots %d", seen, dots);
	CHECK_RET(sys(__NR_getdents64, fd, buf, 10), 0);
	sys(__NR_lseek, fd, 0, SEEK_SET);
	CHECK_RET(sys(__NR_getdents64, fd, buf, 10), -EINVAL);

	// getdents: the name at 18, the type in the record's last byte, each
	// record a multiple of 8 long; a one-character name takes 24 bytes.
	sys(__NR_lseek, fd, 0, SEEK_SET);
	CHECK_RET(sys(__NR_getdents, fd, buf, 23), -EINVAL);
	CHECK_RET(sys(__NR_getdents, fd, buf, 24), 24);
	CHECK(!strcmp(buf + 18, ".") && *(unsigned short *)(buf + 16) == 24 && buf[23] == 4,
	      "first getdents record: \"%s\" length %u type %d", buf + 18,
	      *(unsigned short *)(buf + 16), buf[23]);
	sys(__NR_lseek, fd, 0, SEEK_SET);
	seen = dots = 0;
	for (;;) {
		long n = sys(__NR_getdents, fd, buf, sizeof(buf));
		CHECK(n >= 0, "getdents: %ld", n);
		if (n <= 0)
			break;
		for (long off = 0; off < n;) {
			unsigned short reclen = *(unsigned short *)(buf + off + 16);
			const char *name = buf + off + 18;
			char type = buf[off + reclen - 1];
			CHECK(reclen % 8 == 0, "getdents record length %u", reclen);
			if (!strcmp(name, ".") || !strcmp(name, ".."))
				dots++;
			else if (!strcmp(name, "one") || !strcmp(name, "two"))
				seen += type == 8 ? 1 : 100;
			else if (!strcmp(name, "sub"))
				seen += type == 4 ? 1 : 100;
			else
				seen += 1000;
			off += reclen;
		}
	}
	CHECK(seen == 3 && dots == 2, "getdents listing: seen %d dots %d", seen, dots);
	sys(__NR_close, fd);
	long ffd = open_(T "/d/one", O_RDONLY);
	CHECK_RET(sys(__NR_getdents64, ffd, buf, sizeof(buf)), -ENOTDIR);
	sys(__NR_close, ffd);

	// Working directory, "..", and "..": at the root stays at the root.
	char cwd[128];
	CHECK_RET(sys(__NR_chdir, T "/d/sub"), 0);
	CHECK_RET(sys(__NR_getcwd, cwd, sizeof(cwd)), (long)sizeof(T "/d/sub"));
	CHECK(!strcmp(cwd, T "/d/sub"), "cwd %s", cwd);
	CHECK_RET(sys(__NR_getcwd, cwd, 3), -ERANGE);
	CHECK_RET(size_of("../two"), 2);
	CHECK_RET(sys(__NR_chdir, "/"), 0);
	CHECK_RET(size_of("/../../" "fs-test/d/two"), 2);
	CHECK_RET(sys(__NR_chdir, T "/d/one"), -ENOTDIR);
	// ".." at the root of a mount goes to the mount point's parent.
	CHECK_RET(size_of(T "/../fs-test/d/two"), 2);

	// Removing a directory in use is allowed; it then has no entries.
	CHECK_RET(sys(__NR_mkdir, T "/gone", 0755), 0);
	CHECK_RET(sys(__NR_chdir, T "/gone"), 0);
	CHECK_RET(sys(__NR_rmdir, T "/gone"), 0);
	CHECK_RET(open_("x", O_RDWR | O_CREAT, 0600), -ENOENT);
	sys(__NR_chdir, "/");
}

// Reads one batch of tmpfs directory records into names (indices of
// "fN"), returning the record count; d_offs gets each record's d_off.
static int read_names(long fd, char *buf, long size, int *idx, long long *d_offs, int max)
{
	long n = sys(__NR_getdents64, fd, buf, size);
	CHECK(n >= 0, "getdents64: %ld", n);
	int k = 0;
	for (long off = 0; off < n && k < max;) {
		struct dirent64 *d = (struct dirent64 *)(buf + off);
		off += d->d_reclen;
		idx[k] = d->d_name[0] == 'f' ? d->d_name[1] - '0' : d->d_name[0] == 'n' ? 100 : -1;
		d_offs[k++] = d->d_off;
	}
	return k;
}

// A tmpfs listing resumes where it stopped whatever comes and goes around
// it: each entry keeps a position of its own, and d_off is where reading
// resumes after a record.
static void listing_positions(void)
{
	const char *const names[] = {T "/pos/f0", T "/pos/f1", T "/pos/f2", T "/pos/f3",
				     T "/pos/f4", T "/pos/f5"};
	CHECK_RET(sys(__NR_mkdir, T "/pos", 0755), 0);
	for (const char *n : names)
		put(n, "x");
	long fd = open_(T "/pos", O_RDONLY | O_DIRECTORY);
	static char buf[1024];
	int idx[16];
	long long offs[16];
	// ".", ".." and three names: 24 bytes a record.
	CHECK_RET(read_names(fd, buf, 5 * 24, idx, offs, 16), 5);
	int x = idx[2], y = idx[3], z = idx[4];
	CHECK(x >= 0 && y >= 0 && z >= 0 && x != y && y != z && x != z, "names %d %d %d", x, y, z);
	long long after_x = offs[2], after_y = offs[3];
	// The d_off of the first name leads to the second.
	CHECK_RET(sys(__NR_lseek, fd, after_x, SEEK_SET), after_x);
	CHECK_RET(read_names(fd, buf, 24, idx, offs, 16), 1);
	CHECK(idx[0] == y, "resumed at f%d, not f%d", idx[0], y);
	// Back to where z was listed; z goes and a new name comes.
	CHECK_RET(sys(__NR_lseek, fd, after_y, SEEK_SET), after_y);
	CHECK_RET(sys(__NR_unlink, names[z]), 0);
	put(T "/pos/n6", "x");
	int seen[6] = {}, extra = 0;
	for (;;) {
		int k = read_names(fd, buf, sizeof(buf), idx, offs, 16);
		if (!k)
			break;
		for (int i = 0; i < k; i++) {
			if (idx[i] >= 0 && idx[i] < 6)
				seen[idx[i]]++;
			else
				extra++;
		}
	}
	for (int i = 0; i < 6; i++) {
		int want = (i == x || i == y || i == z) ? 0 : 1;
		CHECK(seen[i] == want, "f%d listed %d times after the resume, want %d", i, seen[i], want);
	}
	CHECK(extra == 0, "%d names listed that were added before the resume point", extra);
	CHECK_RET(sys(__NR_lseek, fd, 0, SEEK_CUR), 0x7fffffffL);
	CHECK_RET(sys(__NR_getdents64, fd, buf, sizeof(buf)), 0);
	CHECK_RET(sys(__NR_lseek, fd, -1, SEEK_SET), -EINVAL);
	sys(__NR_close, fd);
	for (int i = 0; i < 6; i++)
		if (i != z)
			CHECK_RET(sys(__NR_unlink, names[i]), 0);
	CHECK_RET(sys(__NR_unlink, T "/pos/n6"), 0);
	CHECK_RET(sys(__NR_rmdir, T "/pos"), 0);
}

static void renames(void)
{
	put(T "/r1", "one");
	put(T "/r2", "two");
	CHECK_RET(sys(__NR_rename, T "/r1", T "/r3"), 0);
	CHECK(!exists(T "/r1") && size_of(T "/r3") == 3, "plain rename");
	CHECK_RET(sys(__NR_rename, T "/r3", T "/r2"), 0);
	CHECK_RET(size_of(T "/r2"), 3);
	CHECK_RET(sys(__NR_rename, T "/nothing", T "/r9"), -ENOENT);
	// Directories: over a non-empty one, onto a file, into themselves.
	sys(__NR_mkdir, T "/rd1", 0755);
	sys(__NR_mkdir, T "/rd2", 0755);
	put(T "/rd2/x", "x");
	CHECK_RET(sys(__NR_rename, T "/rd1", T "/rd2"), -ENOTEMPTY);
	CHECK_RET(sys(__NR_rename, T "/rd1", T "/r2"), -ENOTDIR);
	CHECK_RET(sys(__NR_rename, T "/r2", T "/rd1"), -EISDIR);
	CHECK_RET(sys(__NR_rename, T "/rd2", T "/rd2/inside"), -EINVAL);
	sys(__NR_mkdir, T "/rd3", 0755);
	CHECK_RET(sys(__NR_rename, T "/rd3", T "/rd1"), 0);
	// Flags of renameat2.
	put(T "/n1", "11");
	put(T "/n2", "2");
	CHECK_RET(sys(__NR_renameat2, AT_FDCWD, T "/n1", AT_FDCWD, T "/n2", RENAME_NOREPLACE), -EEXIST);
	CHECK_RET(sys(__NR_renameat2, AT_FDCWD, T "/n1", AT_FDCWD, T "/n2", RENAME_EXCHANGE), 0);
	CHECK(size_of(T "/n1") == 1 && size_of(T "/n2") == 2, "exchange");
	CHECK_RET(sys(__NR_renameat2, AT_FDCWD, T "/n1", AT_FDCWD, T "/n3", RENAME_EXCHANGE), -ENOENT);
	CHECK_RET(sys(__NR_renameat2, AT_FDCWD, T "/n1", AT_FDCWD, T "/n2",
		      RENAME_NOREPLACE | RENAME_EXCHANGE), -EINVAL);
	CHECK_RET(sys(__NR_renameat2, AT_FDCWD, T "/n1", AT_FDCWD, T "/n4", 0x80), -EINVAL);
	// Renaming onto a hard link of itself does nothing.
	sys(__NR_link, T "/n1", T "/n1b");
	CHECK_RET(sys(__NR_rename, T "/n1", T "/n1b"), 0);
	CHECK(exists(T "/n1") && exists(T "/n1b"), "rename between links of one file removed one");
}

static void descriptors_and_fcntl(void)
{
	put(T "/fd", "0123456789");
	long fd = open_(T "/fd", O_RDONLY);
	long d = sys(__NR_dup, fd);
	CHECK(d > fd, "dup: %ld", d);
	sys(__NR_lseek, fd, 4, SEEK_SET);
	CHECK_RET(sys(__NR_lseek, d, 0, SEEK_CUR), 4);
	CHECK_RET(sys(__NR_dup2, fd, 50), 50);
	CHECK_RET(sys(__NR_dup2, fd, fd), fd);
	CHECK_RET(sys(__NR_dup3, fd, fd, 0), -EINVAL);
	CHECK_RET(sys(__NR_dup3, fd, 51, O_CLOEXEC), 51);
	CHECK_RET(sys(__NR_fcntl, 51, F_GETFD), FD_CLOEXEC);
	CHECK_RET(sys(__NR_fcntl, 50, F_GETFD), 0);
	CHECK_RET(sys(__NR_fcntl, 50, F_SETFD, FD_CLOEXEC), 0);
	CHECK_RET(sys(__NR_fcntl, 50, F_GETFD), FD_CLOEXEC);
	CHECK_RET(sys(__NR_fcntl, fd, F_DUPFD, 60), 60);
	CHECK_RET(sys(__NR_fcntl, fd, F_DUPFD_CLOEXEC, 60), 61);
	CHECK_RET(sys(__NR_fcntl, 61, F_GETFD), FD_CLOEXEC);
	CHECK_RET(sys(__NR_fcntl, fd, F_GETFL), O_RDONLY | O_LARGEFILE);
	CHECK_RET(sys(__NR_fcntl, fd, F_SETFL, O_NONBLOCK | O_APPEND), 0);
	CHECK_RET(sys(__NR_fcntl, fd, F_GETFL), O_RDONLY | O_LARGEFILE | O_NONBLOCK | O_APPEND);
	CHECK_RET(sys(__NR_fcntl, fd, 9999), -EINVAL);
	CHECK_RET(sys(__NR_fcntl, 999, F_GETFD), -EBADF);
	CHECK_RET(sys(__NR_dup, 999), -EBADF);
	CHECK_RET(sys(__NR_close, 999), -EBADF);
	long fds[] = {d, 50, 51, 60, 61, fd};
	for (long x : fds)
		CHECK_RET(sys(__NR_close, x), 0);
	CHECK_RET(sys(__NR_close, fd), -EBADF);

	// Descriptor-relative names.
	sys(__NR_mkdir, T "/at", 0755);
	long dfd = open_(T "/at", O_RDONLY | O_DIRECTORY);
	long f = sys(__NR_openat, dfd, "file", O_WRONLY | O_CREAT, 0600);
	CHECK(f >= 0, "openat: %ld", f);
	sys(__NR_close, f);
	CHECK(exists(T "/at/file"), "openat created elsewhere");
	CHECK_RET(sys(__NR_mkdirat, dfd, "sub", 0755), 0);
	CHECK_RET(sys(__NR_symlinkat, "file", dfd, "link"), 0);
	CHECK_RET(sys(__NR_linkat, dfd, "file", dfd, "hard", 0), 0);
	CHECK_RET(sys(__NR_renameat, dfd, "hard", dfd, "sub/hard"), 0);
	struct stat st;
	CHECK_RET(sys(__NR_newfstatat, dfd, "link", &st, AT_SYMLINK_NOFOLLOW), 0);
	CHECK(S_ISLNK(st.st_mode), "fstatat without following");
	CHECK_RET(sys(__NR_newfstatat, dfd, "", &st, AT_EMPTY_PATH), 0);
	CHECK(S_ISDIR(st.st_mode), "fstatat of the descriptor itself");
	CHECK_RET(sys(__NR_newfstatat, dfd, "link", &st, 0x1), -EINVAL);
	CHECK_RET(sys(__NR_unlinkat, dfd, "sub", 0), -EISDIR);
	CHECK_RET(sys(__NR_unlinkat, dfd, "file", AT_REMOVEDIR), -ENOTDIR);
	CHECK_RET(sys(__NR_unlinkat, dfd, "sub/hard", 0), 0);
	CHECK_RET(sys(__NR_unlinkat, dfd, "sub", AT_REMOVEDIR), 0);
	CHECK_RET(sys(__NR_unlinkat, dfd, "file", 0x1), -EINVAL);
	// An absolute name ignores the descriptor; a file descriptor as dfd
	// with a relative name does not work.
	long r = sys(__NR_openat, 999, T "/at/file", O_RDONLY);
	CHECK(r >= 0, "absolute openat with a bad dfd: %ld", r);
	sys(__NR_close, r);
	CHECK_RET(sys(__NR_openat, 999, "file", O_RDONLY), -EBADF);
	long plain = open_(T "/at/file", O_RDONLY);
	CHECK_RET(sys(__NR_openat, plain, "x", O_RDONLY), -ENOTDIR);
	sys(__NR_close, plain);
	sys(__NR_close, dfd);
}

static void stat_and_statx(void)
{
	put(T "/st", "12345");
	struct stat st;
	CHECK_RET(sys(__NR_stat, T "/st", &st), 0);
	CHECK(S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0644 && st.st_size == 5 && st.st_nlink == 1,
	      "stat mode %o size %ld", st.st_mode, (long)st.st_size);
	struct statx sx;
	memset(&sx, 0xff, sizeof(sx));
	CHECK_RET(sys(__NR_statx, AT_FDCWD, T "/st", 0, STATX_BASIC_STATS, &sx), 0);
	CHECK((sx.stx_mask & STATX_BASIC_STATS) == STATX_BASIC_STATS, "mask %#x", sx.stx_mask);
	CHECK(sx.stx_size == 5 && sx.stx_ino == st.st_ino && sx.stx_mode == st.st_mode, "statx fields");
	CHECK_RET(sys(__NR_statx, AT_FDCWD, T "/st", 0, STATX__RESERVED, &sx), -EINVAL);
	CHECK_RET(sys(__NR_statx, AT_FDCWD, T "/st", 0x80000000, STATX_BASIC_STATS, &sx), -EINVAL);
	CHECK_RET(sys(__NR_statx, AT_FDCWD, T "/none", 0, STATX_BASIC_STATS, &sx), -ENOENT);
	CHECK_RET(sys(__NR_stat, T "/st", (void *)16), -EFAULT);
	CHECK_RET(sys(__NR_stat, "", &st), -ENOENT);
}

static void pipes_and_splice(void)
{
	int p[2];
	CHECK_RET(sys(__NR_pipe2, p, O_NONBLOCK), 0);
	char buf[4096];
	CHECK_RET(sys(__NR_read, p[0], buf, 1), -EAGAIN);
	// Capacity: 16 pages; a write up to PIPE_BUF is all or nothing.
	memset(buf, 'p', sizeof(buf));
	long total = 0;
	for (;;) {
		long n = sys(__NR_write, p[1], buf, sizeof(buf));
		if (n < 0) {
			CHECK_RET(n, -EAGAIN);
			break;
		}
		total += n;
	}
	CHECK(total == 65536, "capacity %ld", total);
	CHECK_RET(sys(__NR_read, p[0], buf, 100), 100);
	CHECK_RET(sys(__NR_write, p[1], buf, 200), -EAGAIN);
	CHECK_RET(sys(__NR_fcntl, p[0], 1032), 65536);
	CHECK_RET(sys(__NR_pipe2, p, 0x1), -EINVAL);
	// EPIPE and SIGPIPE (ignored here) once the readers are gone.
	rt_sigaction(SIGPIPE, (void (*)(int, void *, void *))1, 0);
	sys(__NR_close, p[0]);
	CHECK_RET(sys(__NR_write, p[1], "x", 1), -EPIPE);
	sys(__NR_close, p[1]);

	// File -> pipe -> file with splice; tee; sendfile.
	char text[] = "spliced through a pipe";
	put(T "/sp-in", text);
	long in = open_(T "/sp-in", O_RDONLY);
	long out = open_(T "/sp-out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
	int q[2], r[2];
	sys(__NR_pipe, q);
	sys(__NR_pipe, r);
	long long off = 3;
	CHECK_RET(sys(__NR_splice, in, &off, q[1], 0, 100, 0), (long)sizeof(text) - 1 - 3);
	CHECK(off == (long long)sizeof(text) - 1, "offset %lld", off);
	CHECK_RET(sys(__NR_lseek, in, 0, SEEK_CUR), 0);
	CHECK_RET(sys(__NR_tee, q[0], r[1], 5, 0), 5);
	CHECK_RET(sys(__NR_read, r[0], buf, sizeof(buf)), 5);
	CHECK(!memcmp(buf, "iced ", 5), "tee data");
	CHECK_RET(sys(__NR_splice, q[0], 0, out, 0, 100, 0), (long)sizeof(text) - 1 - 3);
	CHECK_RET(size_of(T "/sp-out"), (long)sizeof(text) - 1 - 3);
	CHECK_RET(sys(__NR_splice, q[0], 0, q[1], 0, 1, 0), -EINVAL);
	CHECK_RET(sys(__NR_splice, q[0], &off, out, 0, 1, 0), -ESPIPE);
	CHECK_RET(sys(__NR_splice, in, 0, out, 0, 1, 0), -EINVAL);
	CHECK_RET(sys(__NR_splice, 999, 0, 998, 0, 0, 0), 0);
	CHECK_RET(sys(__NR_tee, q[0], r[1], 0, 0x10), -EINVAL);
	long app = open_(T "/sp-out", O_WRONLY | O_APPEND);
	sys(__NR_write, q[1], "z", 1);
	CHECK_RET(sys(__NR_splice, q[0], 0, app, 0, 1, 0), -EINVAL);
	sys(__NR_close, app);
	// sendfile from the file's position, then with an offset.
	sys(__NR_lseek, out, 0, SEEK_SET);
	CHECK_RET(sys(__NR_sendfile, r[1], in, 0, 6), 6);
	CHECK_RET(sys(__NR_lseek, in, 0, SEEK_CUR), 6);
	long long soff = 8;
	CHECK_RET(sys(__NR_sendfile, r[1], in, &soff, 4), 4);
	CHECK(soff == 12, "sendfile offset %lld", soff);
	CHECK_RET(sys(__NR_read, r[0], buf, sizeof(buf)), 10);
	CHECK(!memcmp(buf, "splice", 6) && !memcmp(buf + 6, "thro", 4), "sendfile data");
	int fds[] = {(int)in, (int)out, q[0], q[1], r[0], r[1]};
	for (int x : fds)
		sys(__NR_close, x);
}

static void mounts_and_full_tmpfs(void)
{
	CHECK_RET(sys(__NR_mkdir, T "/small", 0755), 0);
	CHECK_RET(sys(__NR_mount, "none", T "/small", "tmpfs", 0, "size=64k,mode=0711"), 0);
	struct stat st;
	CHECK_RET(sys(__NR_stat, T "/small", &st), 0);
	CHECK((st.st_mode & 07777) == 0711, "root mode %o", st.st_mode & 07777);
	struct statfs sf;
	CHECK_RET(sys(__NR_statfs, T "/small", &sf), 0);
	CHECK(sf.f_blocks == 16 && sf.f_bsize == 4096, "blocks %lu", sf.f_blocks);
	CHECK_RET(sys(__NR_mount, "none", T "/small", "nosuchfs", 0, 0), -ENODEV);
	CHECK_RET(sys(__NR_mount, "none", T "/small", "tmpfs", 0, "size=1x"), -EINVAL);
	CHECK_RET(sys(__NR_mount, "none", T "/none", "tmpfs", 0, 0), -ENOENT);

	// Fill it: ENOSPC, and what was written before stays intact.
	put(T "/small/keep", "kept data");
	long fd = open_(T "/small/fill", O_WRONLY | O_CREAT, 0600);
	static char block[4096];
	memset(block, 'f', sizeof(block));
	long written = 0, err = 0;
	for (int i = 0; i < 64; i++) {
		long n = sys(__NR_write, fd, block, sizeof(block));
		if (n < 0) {
			err = n;
			break;
		}
		written += n;
	}
	CHECK_RET(err, -ENOSPC);
	CHECK(written > 0 && written < 65536, "wrote %ld", written);
	sys(__NR_close, fd);
	CHECK_RET(size_of(T "/small/fill"), written);
	char buf[16] = {};
	long k = open_(T "/small/keep", O_RDONLY);
	CHECK_RET(sys(__NR_read, k, buf, sizeof(buf)), 9);
	CHECK(!memcmp(buf, "kept data", 9), "data corrupted by a full file system");
	sys(__NR_close, k);
	// Freeing space makes room again.
	CHECK_RET(sys(__NR_unlink, T "/small/fill"), 0);
	CHECK_RET(put(T "/small/again", "ok"), 2);

	// Busy while a file is open on it; then unmounted.
	k = open_(T "/small/keep", O_RDONLY);
	CHECK_RET(sys(__NR_umount, T "/small", 0), -EBUSY);
	sys(__NR_close, k);
	CHECK_RET(sys(__NR_umount, T "/small", 0x10), -EINVAL);
	CHECK_RET(sys(__NR_umount, T "/small", 0), 0);
	CHECK(!exists(T "/small/keep"), "the mount's files are still visible");
	CHECK_RET(sys(__NR_umount, T "/small", 0), -EINVAL);
	CHECK_RET(sys(__NR_rmdir, T "/small"), 0);
}

// A child that unshares its mount namespace mounts on its own copy of the
// tree: the parent sees nothing of it, and the child's mounts go with its
// namespace when it exits.
static int ns_child(void *)
{
	if (sys(__NR_unshare, CLONE_NEWNS) != 0)
		return 1;
	if (sys(__NR_mount, "none", T "/ns", "tmpfs", 0, 0) != 0)
		return 2;
	if (put(T "/ns/inside", "x") != 1)
		return 3;
	// The copy of the test's own mount can go here without touching the
	// parent's.
	if (sys(__NR_umount, T "/ns", 0) != 0)
		return 4;
	if (sys(__NR_mount, "none", T "/ns", "tmpfs", 0, 0) != 0)
		return 5;
	return exists(T "/ns/inside") ? 6 : 0;
}

static void mount_namespaces_and_write_access(void)
{
	// Flags outside the unshare set, and namespace kinds not built.
	CHECK_RET(sys(__NR_unshare, 0x1UL), -EINVAL);
	CHECK_RET(sys(__NR_unshare, 0x80000000UL), -EINVAL);
	CHECK_RET(sys(__NR_unshare, 0), 0);
	CHECK_RET(sys(__NR_unshare, CLONE_FS | CLONE_FILES), 0);
	CHECK_RET(sys(__NR_mkdir, T "/ns", 0755), 0);
	int st = run_child(ns_child, nullptr);
	CHECK(wifexited(st) && wexitstatus(st) == 0, "child status %#x", st);
	CHECK(!exists(T "/ns/inside"), "the child's mount shows in the parent's tree");
	// Nothing is mounted on it in any tree any more.
	CHECK_RET(sys(__NR_rmdir, T "/ns"), 0);

	// A file open for writing keeps its mount writable.
	CHECK_RET(sys(__NR_mkdir, T "/rw", 0755), 0);
	CHECK_RET(sys(__NR_mount, "none", T "/rw", "tmpfs", 0, 0), 0);
	long fd = open_(T "/rw/f", O_WRONLY | O_CREAT, 0644);
	CHECK(fd >= 0, "create: %ld", fd);
	CHECK_RET(sys(__NR_mount, 0, T "/rw", 0, MS_REMOUNT | MS_RDONLY, 0), -EBUSY);
	CHECK_RET(sys(__NR_mount, 0, T "/rw", 0, MS_REMOUNT | MS_BIND | MS_RDONLY, 0), -EBUSY);
	CHECK_RET(sys(__NR_write, fd, "w", 1), 1);
	sys(__NR_close, fd);
	CHECK_RET(sys(__NR_mount, 0, T "/rw", 0, MS_REMOUNT | MS_BIND | MS_RDONLY, 0), 0);
	CHECK_RET(open_(T "/rw/f", O_WRONLY), -EROFS);
	CHECK_RET(sys(__NR_mkdir, T "/rw/d", 0755), -EROFS);
	CHECK_RET(sys(__NR_umount, T "/rw", 0), 0);
	CHECK_RET(sys(__NR_rmdir, T "/rw"), 0);
}

// The line of the mount listing whose mount point is path, or "" (proc is
// mounted for the test at T "/proc").
static const char *mountinfo_line(const char *path)
{
	static char text[8192], line[512];
	line[0] = 0;
	long fd = open_(T "/proc/self/mountinfo", O_RDONLY);
	CHECK(fd >= 0, "open mountinfo: %ld", fd);
	long n = 0, r;
	while (fd >= 0 && (r = sys(__NR_read, fd, text + n, sizeof(text) - 1 - n)) > 0)
		n += r;
	sys(__NR_close, fd);
	text[n] = 0;
	char want[128];
	snprintf(want, sizeof(want), " %s ", path);
	size_t wl = strlen(want);
	for (char *l = text; *l;) {
		char *end = l;
		while (*end && *end != '\n')
			end++;
		// The mount point is the fifth field.
		char *f = l;
		for (int i = 0; i < 4 && f < end; i++) {
			while (f < end && *f != ' ')
				f++;
			if (i < 3)
				f++;
		}
		if ((size_t)(end - f) >= wl && !strncmp(f, want, wl)) {
			size_t len = (size_t)(end - l) < sizeof(line) - 1 ? (size_t)(end - l) : sizeof(line) - 1;
			memcpy(line, l, len);
			line[len] = 0;
			break;
		}
		l = *end ? end + 1 : end;
	}
	return line;
}

static bool has_word(const char *line, const char *word)
{
	size_t wl = strlen(word);
	for (const char *p = line; *p; p++)
		if (!strncmp(p, word, wl))
			return true;
	return false;
}

struct mattr {
	unsigned long long set, clr, prop, userns, extra;
};

static mattr M(unsigned long long set = 0, unsigned long long clr = 0, unsigned long long prop = 0,
	       unsigned long long userns = 0, unsigned long long extra = 0)
{
	return mattr{set, clr, prop, userns, extra};
}

#define MATTR_RDONLY 0x1ULL
#define MATTR_NOSUID 0x2ULL
#define MATTR_NOATIME 0x10ULL
#define MATTR_ATIME 0x70ULL
#define MATTR_IDMAP 0x100000ULL
#define AT_RECURSIVE 0x8000

static long setattr_(const char *path, unsigned flags, mattr a, size_t size = 32)
{
	return sys(__NR_mount_setattr, AT_FDCWD, path, flags, &a, size);
}

// mount_setattr: requests checked before the path is looked at, then every
// mount of a tree changed or none.
static void mount_attributes(void)
{
	CHECK_RET(sys(__NR_mkdir, T "/proc", 0755), 0);
	CHECK_RET(sys(__NR_mount, "proc", T "/proc", "proc", 0, 0), 0);
	CHECK_RET(sys(__NR_mkdir, T "/ms", 0755), 0);
	CHECK_RET(sys(__NR_mount, "ms", T "/ms", "tmpfs", 0, 0), 0);
	CHECK_RET(sys(__NR_mkdir, T "/ms/sub", 0755), 0);
	CHECK_RET(sys(__NR_mount, "ms-sub", T "/ms/sub", "tmpfs", 0, 0), 0);
	CHECK_RET(sys(__NR_mkdir, T "/ms/d", 0755), 0);
	long plain = open_(T "/ms/d", O_RDONLY | O_DIRECTORY);

	const struct {
		const char *path;
		unsigned flags;
		mattr a;
		size_t size;
		long want;
	} cases[] = {
		{"/no-such-path", 0, M(), 32, 0}, // nothing asked: not even looked up
		{"/no-such-path", 0, M(MATTR_RDONLY), 32, -ENOENT},
		{T "/ms", 0x1, M(MATTR_RDONLY), 32, -EINVAL},
		{T "/ms", 0, M(MATTR_RDONLY), 24, -EINVAL},
		{T "/ms", 0, M(MATTR_RDONLY), 4097, -E2BIG},
		{T "/ms", 0, M(MATTR_RDONLY, 0, 0, 0, 1), 40, -E2BIG},
		{T "/ms", 0, M(0x400), 32, -EINVAL},
		{T "/ms", 0, M(0, 0, MS_SHARED | MS_PRIVATE), 32, -EINVAL},
		{T "/ms", 0, M(0, 0, MS_REMOUNT), 32, -EINVAL},
		{T "/ms", 0, M(MATTR_NOATIME), 32, -EINVAL},
		{T "/ms", 0, M(MATTR_NOATIME, MATTR_NOATIME), 32, -EINVAL},
		{T "/ms", 0, M(0x30, MATTR_ATIME), 32, -EINVAL},
		{T "/ms", 0, M(0, MATTR_IDMAP), 32, -EINVAL},
		{T "/ms", 0, M(MATTR_IDMAP, 0, 0, 999), 32, -EBADF},
		{T "/ms", 0, M(MATTR_IDMAP, 0, 0, 1ULL << 32), 32, -EINVAL},
		{T "/ms", 0, M(MATTR_IDMAP, 0, 0, (unsigned long long)plain), 32, -EINVAL},
		{T "/ms/d", 0, M(MATTR_RDONLY), 32, -EINVAL}, // not the root of a mount
	};
	for (const auto &c : cases)
		CHECK(setattr_(c.path, c.flags, c.a, c.size) == c.want, "%s flags %#x set %#llx clr %#llx prop %#llx size %zu: want %ld",
		      c.path, c.flags, c.a.set, c.a.clr, c.a.prop, c.size, c.want);
	sys(__NR_close, plain);

	// A file open for writing below blocks a recursive read-only switch,
	// which then changes no mount.
	long fd = open_(T "/ms/sub/f", O_WRONLY | O_CREAT, 0644);
	CHECK(fd >= 0, "create: %ld", fd);
	CHECK_RET(setattr_(T "/ms", AT_RECURSIVE, M(MATTR_RDONLY | MATTR_NOSUID)), -EBUSY);
	CHECK_RET(put(T "/ms/still-writable", "x"), 1);
	CHECK(!has_word(mountinfo_line(T "/ms"), "nosuid"), "a refused change left nosuid: %s",
	      mountinfo_line(T "/ms"));
	sys(__NR_close, fd);
	CHECK_RET(setattr_(T "/ms", AT_RECURSIVE, M(MATTR_RDONLY | MATTR_NOSUID)), 0);
	CHECK_RET(open_(T "/ms/new", O_WRONLY | O_CREAT, 0644), -EROFS);
	CHECK_RET(open_(T "/ms/sub/new", O_WRONLY | O_CREAT, 0644), -EROFS);
	CHECK(has_word(mountinfo_line(T "/ms/sub"), " ro,nosuid"), "sub: %s", mountinfo_line(T "/ms/sub"));
	// Back to writable on the top mount only.
	CHECK_RET(setattr_(T "/ms", 0, M(0, MATTR_RDONLY)), 0);
	CHECK_RET(put(T "/ms/new", "x"), 1);
	CHECK_RET(open_(T "/ms/sub/new", O_WRONLY | O_CREAT, 0644), -EROFS);
	CHECK_RET(setattr_(T "/ms/sub", 0, M(0, MATTR_RDONLY)), 0);

	// Access times as a whole field, and propagation.
	CHECK_RET(setattr_(T "/ms", 0, M(MATTR_NOATIME, MATTR_ATIME, MS_SHARED)), 0);
	const char *line = mountinfo_line(T "/ms");
	CHECK(has_word(line, "noatime") && has_word(line, " shared:"), "noatime, shared: %s", line);
	CHECK(!has_word(mountinfo_line(T "/ms/sub"), " shared:"), "not recursive: %s",
	      mountinfo_line(T "/ms/sub"));
	CHECK_RET(setattr_(T "/ms", AT_RECURSIVE, M(0, MATTR_ATIME, MS_PRIVATE)), 0);
	line = mountinfo_line(T "/ms");
	CHECK(!has_word(line, "noatime") && !has_word(line, " shared:"), "relatime, private: %s", line);
	CHECK_RET(sys(__NR_umount, T "/ms/sub", 0), 0);
	CHECK_RET(sys(__NR_umount, T "/ms", 0), 0);
	CHECK_RET(sys(__NR_rmdir, T "/ms"), 0);
	CHECK_RET(sys(__NR_umount, T "/proc", 0), 0);
	CHECK_RET(sys(__NR_rmdir, T "/proc"), 0);
}

int main(int, char **, char **)
{
	sys(__NR_mkdir, T, 0755);
	if (sys(__NR_mount, "fs-test", T, "tmpfs", 0, 0) != 0) {
		printf("t_fs: cannot mount a tmpfs at " T "\n");
		return 1;
	}
	files_and_open_flags();
	names_links_and_symlinks();
	directories_and_listing();
	listing_positions();
	renames();
	descriptors_and_fcntl();
	stat_and_statx();
	pipes_and_splice();
	mounts_and_full_tmpfs();
	mount_namespaces_and_write_access();
	mount_attributes();
	sys(__NR_chdir, "/");
	CHECK_RET(sys(__NR_umount, T, MNT_DETACH), 0);
	return rt_report();
}
