/*
 * The per-process files of /proc checked against the caller's own state:
 * self and thread-self, status and stat against getpid, getppid and the
 * process group, descriptor links naming the files opened, a child's
 * directory while it is a zombie and after it is reaped, and what another
 * user may and may not read. A proc is mounted at /proc for the run, a
 * second one with hidepid=invisible at /proc-hidden.
 */
#include "rt/rt.h"
#include <uapi/kavro/stat.h>

#define MS_NONE 0

static long open_(const char *path, int flags, int mode = 0)
{
	return sys(__NR_open, path, flags, mode);
}

// The whole file (up to size - 1 bytes) as a string; the length or an error.
static long slurp(const char *path, char *buf, size_t size)
{
	long fd = open_(path, O_RDONLY);
	if (fd < 0)
		return fd;
	long total = 0;
	for (;;) {
		long n = sys(__NR_read, fd, buf + total, size - 1 - total);
		if (n <= 0) {
			if (n < 0)
				total = n;
			break;
		}
		total += n;
	}
	sys(__NR_close, fd);
	if (total >= 0)
		buf[total] = 0;
	return total;
}

static long readlink_(const char *path, char *buf, size_t size)
{
	long n = sys(__NR_readlink, path, buf, size - 1);
	buf[n > 0 ? n : 0] = 0;
	return n;
}

// The number after "label" at the start of a line of text; -1 if none.
static long field(const char *text, const char *label)
{
	size_t len = strlen(label);
	for (const char *p = text; *p;) {
		if (!strncmp(p, label, len)) {
			p += len;
			while (*p == ' ' || *p == '\t')
				p++;
			long v = 0;
			bool neg = *p == '-';
			if (neg)
				p++;
			if (*p < '0' || *p > '9')
				return -1;
			while (*p >= '0' && *p <= '9')
				v = v * 10 + (*p++ - '0');
			return neg ? -v : v;
		}
		while (*p && *p != '\n')
			p++;
		if (*p)
			p++;
	}
	return -1;
}

static const char *strrchr_(const char *s, char c)
{
	const char *last = nullptr;
	for (; *s; s++)
		if (*s == c)
			last = s;
	return last;
}

static const char *strstr_(const char *s, const char *w)
{
	size_t n = strlen(w);
	for (; *s; s++)
		if (!strncmp(s, w, n))
			return s;
	return nullptr;
}

static long getpid_(void) { return sys(__NR_getpid); }

static void self_links(void)
{
	char want[64], got[64];
	long pid = getpid_();
	snprintf(want, sizeof(want), "%ld", pid);
	CHECK_RET(readlink_("/proc/self", got, sizeof(got)), (long)strlen(want));
	CHECK(!strcmp(got, want), "self reads %s, want %s", got, want);
	snprintf(want, sizeof(want), "%ld/task/%ld", pid, pid);
	readlink_("/proc/thread-self", got, sizeof(got));
	CHECK(!strcmp(got, want), "thread-self reads %s, want %s", got, want);

	struct stat st;
	CHECK_RET(sys(__NR_stat, "/proc/self", &st), 0);
	CHECK((st.st_mode & S_IFMT) == S_IFDIR && (st.st_mode & 07777) == 0555,
	      "the process directory: mode %o", st.st_mode);
	CHECK(st.st_uid == 0 && st.st_gid == 0, "owner %u:%u", st.st_uid, st.st_gid);
	CHECK_RET(sys(__NR_stat, "/proc/self/task", &st), 0);
	CHECK(st.st_nlink == 3, "task of a one-thread process has 3 links, not %lu",
	      (unsigned long)st.st_nlink);
	CHECK_RET(sys(__NR_chmod, "/proc/self/status", 0600), -EPERM);
	CHECK_RET(sys(__NR_stat, "/proc/self/no-such-file", &st), -ENOENT);
	CHECK_RET(sys(__NR_stat, "/proc/0123", &st), -ENOENT);
}

static void status_and_stat(void)
{
	static char buf[8192];
	long pid = getpid_(), ppid = sys(__NR_getppid);
	CHECK(slurp("/proc/self/status", buf, sizeof(buf)) > 0, "status unreadable");
	CHECK(!strncmp(buf, "Name:\tt_proc\n", 13), "status starts %.20s", buf);
	CHECK_RET(field(buf, "Pid:"), pid);
	CHECK_RET(field(buf, "Tgid:"), pid);
	CHECK_RET(field(buf, "PPid:"), ppid);
	CHECK_RET(field(buf, "Uid:"), sys(__NR_getuid));
	CHECK_RET(field(buf, "Threads:"), 1);
	CHECK_RET(field(buf, "NSpgid:"), sys(__NR_getpgid, 0));
	CHECK_RET(field(buf, "NSsid:"), sys(__NR_getsid, 0));
	CHECK(field(buf, "VmSize:") > 0 && field(buf, "VmRSS:") > 0, "memory lines missing");
	CHECK(strstr_(buf, "\nState:\tR (running)\n") != nullptr, "state line");
	CHECK(strstr_(buf, "\nSigBlk:\t0000000000000000\n") != nullptr, "blocked set");

	// stat: "pid (comm) state ppid pgrp session ...", 52 fields in all.
	long n = slurp("/proc/self/stat", buf, sizeof(buf));
	CHECK(n > 0 && buf[n - 1] == '\n', "stat ends with a newline");
	char want[32];
	snprintf(want, sizeof(want), "%ld (t_proc) R ", pid);
	CHECK(!strncmp(buf, want, strlen(want)), "stat starts %.30s", buf);
	const char *p = strrchr_(buf, ')');
	int fields = 3; // the first after the name
	long values[64] = {};
	for (p = p ? p + 2 : buf; *p && *p != '\n'; fields++) {
		const char *start = p;
		while (*p && *p != ' ' && *p != '\n')
			p++;
		if (fields >= 3 && fields < 64) {
			bool neg = *start == '-';
			long v = 0;
			for (const char *q = start + neg; q < p; q++)
				v = v * 10 + (*q - '0');
			values[fields] = neg ? -v : v;
		}
		if (*p == ' ')
			p++;
	}
	CHECK(fields - 1 == 52, "stat has %d fields", fields - 1);
	CHECK_RET(values[4], ppid);
	CHECK_RET(values[5], sys(__NR_getpgid, 0));
	CHECK_RET(values[6], sys(__NR_getsid, 0));
	CHECK_RET(values[20], 1);  // threads
	CHECK(values[23] > 0, "vsize %ld", values[23]);
	CHECK(values[26] > 0 && values[27] > values[26], "code %ld-%ld", values[26], values[27]);

	// statm: seven numbers, the size at least the resident set.
	n = slurp("/proc/self/statm", buf, sizeof(buf));
	long size = 0, resident = 0;
	int i = 0;
	for (p = buf; *p >= '0' && *p <= '9'; i++) {
		long v = 0;
		while (*p >= '0' && *p <= '9')
			v = v * 10 + (*p++ - '0');
		if (i == 0)
			size = v;
		if (i == 1)
			resident = v;
		if (*p == ' ')
			p++;
	}
	CHECK(i == 7 && size >= resident && resident > 0, "statm %d numbers: %s", i, buf);
}

static void cmdline_matches(int argc, char **argv)
{
	static char buf[4096], want[4096];
	size_t len = 0;
	for (int i = 0; i < argc; i++) {
		size_t l = strlen(argv[i]) + 1;
		memcpy(want + len, argv[i], l);
		len += l;
	}
	CHECK_RET(slurp("/proc/self/cmdline", buf, sizeof(buf)), (long)len);
	CHECK(!memcmp(buf, want, len), "cmdline differs from argv");
}

// The octal number of the "flags:" line, written with a leading 0.
static unsigned long fdinfo_flags(const char *text)
{
	const char *p = strstr_(text, "\nflags:\t0");
	unsigned long v = 0;
	for (p = p ? p + 9 : ""; *p >= '0' && *p <= '7'; p++)
		v = v * 8 + (*p - '0');
	return v;
}

static void descriptor_links(void)
{
	long fd = open_("/proc-fd-file", O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
	long wfd = open_("/proc-fd-file", O_WRONLY);
	CHECK(fd >= 0 && wfd >= 0, "open: %ld %ld", fd, wfd);
	char path[64], got[256];
	snprintf(path, sizeof(path), "/proc/self/fd/%ld", fd);
	readlink_(path, got, sizeof(got));
	CHECK(!strcmp(got, "/proc-fd-file"), "fd link reads %s", got);
	struct stat st;
	CHECK_RET(sys(__NR_lstat, path, &st), 0);
	CHECK(st.st_mode == (S_IFLNK | 0500), "read-only descriptor: mode %o", st.st_mode);
	snprintf(path, sizeof(path), "/proc/self/fd/%ld", wfd);
	CHECK_RET(sys(__NR_lstat, path, &st), 0);
	CHECK(st.st_mode == (S_IFLNK | 0300), "write-only descriptor: mode %o", st.st_mode);

	// fdinfo: the position, the access mode and the close-on-exec flag.
	static char buf[512];
	sys(__NR_write, wfd, "hello", 5);
	snprintf(path, sizeof(path), "/proc/self/fdinfo/%ld", wfd);
	slurp(path, buf, sizeof(buf));
	CHECK_RET(field(buf, "pos:"), 5);
	unsigned long flags = fdinfo_flags(buf);
	CHECK((flags & 3) == O_WRONLY && !(flags & O_CLOEXEC), "writer's flags %lo", flags);
	CHECK(field(buf, "ino:") > 0 && field(buf, "mnt_id:") >= 0, "writer's fdinfo: %s", buf);
	snprintf(path, sizeof(path), "/proc/self/fdinfo/%ld", fd);
	slurp(path, buf, sizeof(buf));
	CHECK_RET(field(buf, "pos:"), 0);
	flags = fdinfo_flags(buf);
	CHECK((flags & 3) == O_RDONLY && (flags & O_CLOEXEC), "reader's flags %lo", flags);

	// Following a descriptor link opens the object itself, also a pipe
	// that has no name at all.
	int p[2];
	CHECK_RET(sys(__NR_pipe, p), 0);
	sys(__NR_write, p[1], "x", 1);
	snprintf(path, sizeof(path), "/proc/self/fd/%d", p[0]);
	long again = open_(path, O_RDONLY);
	char c = 0;
	CHECK(again >= 0, "open of the pipe's link: %ld", again);
	CHECK_RET(sys(__NR_read, again, &c, 1), 1);
	CHECK(c == 'x', "read %c through the link", c);
	sys(__NR_close, again);
	CHECK_RET(sys(__NR_stat, "/proc/self/exe", &st), 0);
	CHECK((st.st_mode & S_IFMT) == S_IFREG, "exe leads to a file: mode %o", st.st_mode);

	// The directory lists each open descriptor once; its size is their count.
	long dfd = open_("/proc/self/fd", O_RDONLY | O_DIRECTORY);
	static char dbuf[4096];
	int listed = 0, mine = 0;
	for (long n; (n = sys(__NR_getdents64, dfd, dbuf, sizeof(dbuf))) > 0;) {
		for (long off = 0; off < n;) {
			struct dirent64 *d = (struct dirent64 *)(dbuf + off);
			off += d->d_reclen;
			if (d->d_name[0] == '.')
				continue;
			listed++;
			char want[16];
			snprintf(want, sizeof(want), "%ld", wfd);
			mine += !strcmp(d->d_name, want) && d->d_type == 10;
		}
	}
	CHECK(mine == 1, "the writer listed %d times as a link", mine);
	CHECK_RET(sys(__NR_fstat, dfd, &st), 0);
	CHECK(st.st_size == listed, "size %ld, %d listed", (long)st.st_size, listed);
	sys(__NR_close, dfd);
	sys(__NR_close, p[0]);
	sys(__NR_close, p[1]);
	sys(__NR_close, fd);
	sys(__NR_close, wfd);
	snprintf(path, sizeof(path), "/proc/self/fd/%ld", wfd);
	CHECK_RET(sys(__NR_lstat, path, &st), -ENOENT);
	sys(__NR_unlink, "/proc-fd-file");
}

static volatile long mem_target = 0x1122334455667788;

static void mem_file(void)
{
	long fd = open_("/proc/self/mem", O_RDWR);
	CHECK(fd >= 0, "open mem: %ld", fd);
	long v = 0;
	CHECK_RET(sys(__NR_pread64, fd, &v, sizeof(v), (long)&mem_target), 8);
	CHECK(v == 0x1122334455667788, "read %lx", v);
	long nv = 0x0102030405060708;
	CHECK_RET(sys(__NR_pwrite64, fd, &nv, sizeof(nv), (long)&mem_target), 8);
	CHECK(mem_target == 0x0102030405060708, "written %lx", (long)mem_target);
	// Nothing is mapped at the bottom page.
	CHECK_RET(sys(__NR_pread64, fd, &v, sizeof(v), 16), -EIO);
	CHECK_RET(sys(__NR_lseek, fd, (long)&mem_target, SEEK_SET), (long)&mem_target);
	CHECK_RET(sys(__NR_read, fd, &v, sizeof(v)), 8);
	CHECK_RET(sys(__NR_lseek, fd, 0, SEEK_CUR), (long)&mem_target + 8);
	CHECK_RET(sys(__NR_lseek, fd, 0, SEEK_END), -EINVAL);
	sys(__NR_close, fd);
}

static long put(const char *path, const char *text)
{
	long fd = open_(path, O_WRONLY);
	if (fd < 0)
		return fd;
	long n = sys(__NR_write, fd, text, strlen(text));
	sys(__NR_close, fd);
	return n;
}

// The files a process writes to change itself: its name (at most 15
// characters kept) and its core-dump filter (hexadecimal or decimal).
static void control_files(void)
{
	static char buf[64];
	CHECK_RET(put("/proc/self/comm", "abcdefghijklmnopqrst"), 20);
	slurp("/proc/self/comm", buf, sizeof(buf));
	CHECK(!strcmp(buf, "abcdefghijklmno\n"), "comm: %s", buf);
	char path[64];
	snprintf(path, sizeof(path), "/proc/self/task/%ld/comm", getpid_());
	CHECK_RET(put(path, "t_proc"), 6);
	slurp("/proc/self/comm", buf, sizeof(buf));
	CHECK(!strcmp(buf, "t_proc\n"), "comm through the thread: %s", buf);
	CHECK_RET(put("/proc/1/comm", "x"), -EINVAL);

	CHECK_RET(put("/proc/self/coredump_filter", "0x23"), 4);
	slurp("/proc/self/coredump_filter", buf, sizeof(buf));
	CHECK(!strcmp(buf, "00000023\n"), "coredump_filter: %s", buf);
	CHECK_RET(put("/proc/self/coredump_filter", "49"), 2);
	slurp("/proc/self/coredump_filter", buf, sizeof(buf));
	CHECK(!strcmp(buf, "00000031\n"), "coredump_filter: %s", buf);
	CHECK_RET(put("/proc/self/coredump_filter", "x"), -EINVAL);
}

// The entries of a directory other than "." and "..", joined by spaces.
static long list_dir(const char *dir, char *out, size_t size)
{
	static char dbuf[8192];
	long entries = 0;
	size_t used = 0;
	out[0] = 0;
	long dfd = open_(dir, O_RDONLY | O_DIRECTORY);
	if (dfd < 0)
		return dfd;
	for (long n; (n = sys(__NR_getdents64, dfd, dbuf, sizeof(dbuf))) > 0;) {
		for (long off = 0; off < n;) {
			struct dirent64 *d = (struct dirent64 *)(dbuf + off);
			off += d->d_reclen;
			if (d->d_name[0] == '.')
				continue;
			entries++;
			if (used < size)
				used += snprintf(out + used, size - used, "%s%s", used ? " " : "", d->d_name);
		}
	}
	sys(__NR_close, dfd);
	return entries;
}

static bool listed_in(const char *dir, long pid)
{
	char want[16];
	int len = snprintf(want, sizeof(want), "%ld", pid);
	static char names[16384];
	list_dir(dir, names, sizeof(names));
	for (const char *p = names; *p;) {
		const char *e = p;
		while (*e && *e != ' ')
			e++;
		if (e - p == len && !strncmp(p, want, (size_t)len))
			return true;
		p = *e ? e + 1 : e;
	}
	return false;
}

static void child_directory(void)
{
	long child = sys(__NR_fork);
	if (child == 0)
		sys(__NR_exit_group, 7);
	char path[64];
	static char buf[4096];
	snprintf(path, sizeof(path), "/proc/%ld/stat", child);
	// A zombie keeps its directory until it is reaped.
	bool zombie = false;
	for (int i = 0; i < 1000 && !zombie; i++) {
		if (slurp(path, buf, sizeof(buf)) > 0) {
			const char *p = strrchr_(buf, ')');
			zombie = p && p[2] == 'Z';
		}
		if (!zombie)
			sys(__NR_sched_yield);
	}
	CHECK(zombie, "the child never showed as a zombie: %s", buf);
	CHECK(listed_in("/proc", child), "the zombie is not listed");
	snprintf(path, sizeof(path), "/proc/self/task/%ld/children", getpid_());
	slurp(path, buf, sizeof(buf));
	char want[32];
	snprintf(want, sizeof(want), "%ld ", child);
	CHECK(!strcmp(buf, want), "children reads \"%s\", want \"%s\"", buf, want);

	int st = 0;
	CHECK_RET(sys(__NR_wait4, child, &st, 0, 0), child);
	struct stat sb;
	snprintf(path, sizeof(path), "/proc/%ld", child);
	CHECK_RET(sys(__NR_stat, path, &sb), -ENOENT);
	CHECK(!listed_in("/proc", child), "the reaped child is still listed");
	snprintf(path, sizeof(path), "/proc/self/task/%ld/children", getpid_());
	CHECK_RET(slurp(path, buf, sizeof(buf)), 0);
}

/* ---- Mapping links ---- */

// The name of a mapping of a file, for the other user.
static char file_map[40];
#define MAPPED_FILE "/t_proc.mapped"

// The number of file-backed mappings /proc/self/maps shows (inode not 0).
static long file_mappings_in_maps(void)
{
	static char maps[16384];
	if (slurp("/proc/self/maps", maps, sizeof(maps)) <= 0)
		return -1;
	long n = 0;
	for (const char *line = maps; *line;) {
		const char *p = line;
		for (int field = 0; field < 4 && *p && *p != '\n'; field++) {
			while (*p && *p != ' ' && *p != '\n')
				p++;
			while (*p == ' ')
				p++;
		}
		n += *p && *p != '0';
		while (*line && *line != '\n')
			line++;
		if (*line)
			line++;
	}
	return n;
}

// map_files lists one link per file-backed mapping, named by its range,
// owner-readable and -writable as the file is open, leading to the mapped
// file; lookups accept upper-case digits, not leading zeros or other names.
static void mapping_links(void)
{
	static char page[8192];
	long fd = open_(MAPPED_FILE, O_RDWR | O_CREAT, 0600);
	CHECK(fd >= 0, "create %s: %ld", MAPPED_FILE, fd);
	CHECK_RET(sys(__NR_write, fd, page, sizeof(page)), (long)sizeof(page));
	void *map = rt_mmap(nullptr, sizeof(page), PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd);
	CHECK(!is_err(map), "mmap of the file: %ld", (long)map);
	sys(__NR_close, fd);
	snprintf(file_map, sizeof(file_map), "%lx-%lx", (unsigned long)map, (unsigned long)map + sizeof(page));

	static char listing[1024];
	long entries = list_dir("/proc/self/map_files", listing, sizeof(listing));
	CHECK(entries >= 1 && entries == file_mappings_in_maps(), "map_files lists %ld links, maps shows %ld",
	      entries, file_mappings_in_maps());
	CHECK(strstr_(listing, file_map), "the mapping %s is not listed: %s", file_map, listing);

	char path[96], link[256];
	snprintf(path, sizeof(path), "/proc/self/map_files/%s", file_map);
	CHECK(readlink_(path, link, sizeof(link)) > 0 && !strcmp(link, MAPPED_FILE), "the link reads %s", link);
	struct stat via_link, direct;
	CHECK_RET(sys(__NR_lstat, path, &via_link), 0);
	CHECK((via_link.st_mode & 07777) == 0600, "link mode %o, want 0600", via_link.st_mode & 07777);
	CHECK_RET(sys(__NR_stat, path, &via_link), 0);
	CHECK_RET(sys(__NR_stat, MAPPED_FILE, &direct), 0);
	CHECK(via_link.st_ino == direct.st_ino, "the link does not lead to the mapped file");

	char upper[40];
	strcpy(upper, file_map);
	for (char *c = upper; *c; c++)
		if (*c >= 'a' && *c <= 'f')
			*c = (char)(*c - 'a' + 'A');
	const struct {
		const char *fmt, *name;
		long want;
	} lookups[] = {
		{"/proc/self/map_files/%s", upper, 0},
		{"/proc/self/map_files/0%s", file_map, -ENOENT},
		{"/proc/self/map_files/%s0", file_map, -ENOENT},
		{"/proc/self/map_files/%s-", file_map, -ENOENT},
		{"/proc/self/map_files/1000-2000%s", "", -ENOENT},
	};
	for (const auto &l : lookups) {
		snprintf(path, sizeof(path), l.fmt, l.name);
		struct stat st;
		CHECK(sys(__NR_lstat, path, &st) == l.want, "lstat %s: %ld, want %ld", path,
		      sys(__NR_lstat, path, &st), l.want);
	}
}

/* ---- Login identity ---- */

static long write_str(const char *path, const char *text, long offset = -1)
{
	long fd = open_(path, O_WRONLY);
	if (fd < 0)
		return fd;
	long n = offset < 0 ? sys(__NR_write, fd, text, strlen(text))
			    : sys(__NR_pwrite64, fd, text, strlen(text), offset);
	sys(__NR_close, fd);
	return n;
}

// A process nobody logged in starts unmarked; it may mark itself once,
// which starts a new session its children inherit; only the process itself
// may write, and only from the start of the file.
static void login_identity(void)
{
	char buf[32], path[64];
	snprintf(path, sizeof(path), "/proc/%ld/loginuid", getpid_());
	CHECK_RET(slurp("/proc/self/loginuid", buf, sizeof(buf)), 10);
	CHECK(!strcmp(buf, "4294967295"), "loginuid of an unmarked process: %s", buf);
	CHECK_RET(slurp("/proc/self/sessionid", buf, sizeof(buf)), 10);
	CHECK(!strcmp(buf, "4294967295"), "sessionid of an unmarked process: %s", buf);

	CHECK_RET(write_str("/proc/self/loginuid", "1000", 1), -EINVAL);
	CHECK_RET(write_str("/proc/1/loginuid", "1000"), -EPERM);
	CHECK_RET(write_str("/proc/self/loginuid", "x"), -EINVAL);
	CHECK_RET(write_str(path, "1000\n"), 5);
	CHECK(slurp("/proc/self/loginuid", buf, sizeof(buf)) > 0 && !strcmp(buf, "1000"), "loginuid: %s", buf);
	CHECK(slurp("/proc/self/sessionid", buf, sizeof(buf)) > 0 && strcmp(buf, "4294967295") != 0,
	      "no session started: %s", buf);
	CHECK(slurp("/proc/1/loginuid", buf, sizeof(buf)) > 0 && !strcmp(buf, "4294967295"),
	      "another process was marked: %s", buf);
}

/* ---- Identity maps, security attributes, page merging ---- */

// The one user namespace maps every id to itself and cannot be mapped
// again; setgroups stays allowed for good. No security module is loaded,
// so the attribute files exist but have nothing to say; no page is merged.
static void namespace_and_attr_files(void)
{
	static const char identity[] = "         0          0 4294967295\n";
	static const char *const maps[] = {"/proc/self/uid_map", "/proc/self/gid_map",
					   "/proc/self/projid_map"};
	char buf[256], path[64];
	for (const char *map : maps) {
		CHECK(slurp(map, buf, sizeof(buf)) == (long)sizeof(identity) - 1 && !strcmp(buf, identity),
		      "%s: '%s'", map, buf);
		CHECK_RET(write_str(map, "0 0 1\n"), -EPERM);
	}
	snprintf(path, sizeof(path), "/proc/self/task/%ld/gid_map", getpid_());
	CHECK(slurp(path, buf, sizeof(buf)) > 0 && !strcmp(buf, identity), "thread gid_map: '%s'", buf);

	CHECK(slurp("/proc/self/setgroups", buf, sizeof(buf)) == 6 && !strcmp(buf, "allow\n"),
	      "setgroups: '%s'", buf);
	CHECK_RET(write_str("/proc/self/setgroups", "deny"), -EPERM);
	CHECK_RET(write_str("/proc/self/setgroups", "allow\n"), 6);
	CHECK_RET(write_str("/proc/self/setgroups", "allow x"), -EINVAL);
	CHECK_RET(write_str("/proc/self/setgroups", "allowed"), -EINVAL);
	CHECK_RET(write_str("/proc/self/setgroups", "allow   "), -EINVAL);
	CHECK(slurp("/proc/self/setgroups", buf, sizeof(buf)) == 6 && !strcmp(buf, "allow\n"),
	      "setgroups after the writes: '%s'", buf);

	CHECK(list_dir("/proc/self/attr", buf, sizeof(buf)) == 7 &&
		      !strcmp(buf, "current prev exec fscreate keycreate sockcreate apparmor"),
	      "attr holds: %s", buf);
	CHECK(list_dir("/proc/self/attr/apparmor", buf, sizeof(buf)) == 3 &&
		      !strcmp(buf, "current prev exec"),
	      "attr/apparmor holds: %s", buf);
	CHECK_RET(slurp("/proc/self/attr/current", buf, sizeof(buf)), -EINVAL);
	CHECK_RET(slurp("/proc/self/attr/apparmor/exec", buf, sizeof(buf)), -EINVAL);
	CHECK_RET(write_str("/proc/self/attr/exec", "label"), -EINVAL);
	CHECK_RET(write_str("/proc/self/attr/exec", "label", 3), -EINVAL);
	CHECK_RET(write_str("/proc/1/attr/current", "label"), -EPERM);

	CHECK(slurp("/proc/self/ksm_merging_pages", buf, sizeof(buf)) > 0 && !strcmp(buf, "0\n"),
	      "ksm_merging_pages: '%s'", buf);
	CHECK(slurp("/proc/self/ksm_stat", buf, sizeof(buf)) > 0 &&
		      !strcmp(buf, "ksm_rmap_items 0\nksm_zero_pages 0\nksm_merging_pages 0\n"
				   "ksm_process_profit 0\n"),
	      "ksm_stat: '%s'", buf);
}

/* ---- Read and write accounting ---- */

static int io_pipe[2];
static char io_chunk[3000];
static volatile int io_thread_tid;

static int io_writer(void *)
{
	sys(__NR_write, io_pipe[1], io_chunk, sizeof(io_chunk));
	return 0;
}

// The process's counters minus its main thread's: what other threads did.
static long others_wchar(const char *path_thread)
{
	static char proc[512], thr[512];
	if (slurp("/proc/self/io", proc, sizeof(proc)) <= 0 || slurp(path_thread, thr, sizeof(thr)) <= 0)
		return -1;
	return field(proc, "wchar:") - field(thr, "wchar:");
}

// Each read and write call counts once and adds the bytes it moved; a
// thread's counts stay in the process's totals after the thread exits.
static void io_accounting(void)
{
	static char before[512], after[512], thread_io[64];
	CHECK_RET(sys(__NR_pipe2, io_pipe, 0), 0);
	CHECK(slurp("/proc/self/io", before, sizeof(before)) > 0, "/proc/self/io cannot be read");
	CHECK_RET(sys(__NR_write, io_pipe[1], io_chunk, 1000), 1000);
	CHECK_RET(sys(__NR_write, io_pipe[1], io_chunk, 0), 0);
	CHECK_RET(sys(__NR_read, io_pipe[0], io_chunk, 1000), 1000);
	CHECK(slurp("/proc/self/io", after, sizeof(after)) > 0, "/proc/self/io cannot be read again");
	CHECK(field(after, "wchar:") - field(before, "wchar:") == 1000, "wchar grew by %ld, want 1000",
	      field(after, "wchar:") - field(before, "wchar:"));
	CHECK(field(after, "syscw:") - field(before, "syscw:") == 2, "syscw grew by %ld, want 2",
	      field(after, "syscw:") - field(before, "syscw:"));
	CHECK(field(after, "rchar:") - field(before, "rchar:") >= 1000, "rchar grew by %ld, want 1000 or more",
	      field(after, "rchar:") - field(before, "rchar:"));
	CHECK(field(after, "syscr:") - field(before, "syscr:") >= 1, "syscr did not grow");
	CHECK(field(after, "read_bytes:") == 0 && field(after, "cancelled_write_bytes:") == 0,
	      "storage counters without storage: %s", after);

	snprintf(thread_io, sizeof(thread_io), "/proc/self/task/%ld/io", getpid_());
	long others = others_wchar(thread_io);
	static char stack[16384] __attribute__((aligned(16)));
	io_thread_tid = 1;
	long tid = rt_clone(CLONE_THREAD_FLAGS & ~CLONE_SETTLS, stack + sizeof(stack), (int *)&io_thread_tid,
			    (int *)&io_thread_tid, 0, io_writer, nullptr);
	CHECK(tid > 0, "clone of a thread: %ld", tid);
	while (tid > 0 && io_thread_tid != 0)
		sys(__NR_futex, &io_thread_tid, 0 /* FUTEX_WAIT */, io_thread_tid, 0, 0, 0);
	CHECK_RET(sys(__NR_read, io_pipe[0], io_chunk, sizeof(io_chunk)), (long)sizeof(io_chunk));
	CHECK(others_wchar(thread_io) - others == (long)sizeof(io_chunk),
	      "an exited thread's writes count %ld, want %ld", others_wchar(thread_io) - others, (long)sizeof(io_chunk));
	sys(__NR_close, io_pipe[0]);
	sys(__NR_close, io_pipe[1]);
}

// As user 1000: root's processes are readable where the files say so and
// closed where they hold its memory or descriptors; own ones are open.
static int other_user(void *)
{
	if (sys(__NR_setresgid, 1000, 1000, 1000) || sys(__NR_setresuid, 1000, 1000, 1000))
		return 90;
	int bad = 0;
	static char buf[8192];
	bad += (slurp("/proc/1/environ", buf, sizeof(buf)) != -EACCES) << 0;
	bad += (slurp("/proc/1/auxv", buf, sizeof(buf)) != -EACCES) << 1;
	bad += (open_("/proc/1/mem", O_RDONLY) != -EACCES) << 13;
	bad += (open_("/proc/1/fd", O_RDONLY | O_DIRECTORY) != -EACCES) << 2;
	char got[64];
	bad += (readlink_("/proc/1/exe", got, sizeof(got)) != -EACCES) << 3;
	bad += (slurp("/proc/1/fdinfo/0", buf, sizeof(buf)) != -EACCES) << 4;
	bad += (slurp("/proc/1/io", buf, sizeof(buf)) != -EACCES) << 14;
	// Changing the user made this process not dumpable: its own files
	// belong to root until it says otherwise.
	bad += (slurp("/proc/self/environ", buf, sizeof(buf)) != -EACCES) << 5;
	sys(__NR_prctl, 4 /* PR_SET_DUMPABLE */, 1, 0, 0, 0);
	bad += (slurp("/proc/self/environ", buf, sizeof(buf)) < 0) << 12;
	// Its own mapping links read, but only checkpoint-restore rights follow them.
	char map_path[96];
	snprintf(map_path, sizeof(map_path), "/proc/self/map_files/%s", file_map);
	bad += (readlink_(map_path, got, sizeof(got)) <= 0) << 15;
	struct stat followed;
	bad += (sys(__NR_stat, map_path, &followed) != -EPERM) << 16;
	bad += (open_("/proc/1/map_files", O_RDONLY | O_DIRECTORY) != -EACCES) << 17;
	// The login uid it inherited is set: leaving the login takes rights.
	bad += (write_str("/proc/self/loginuid", "5") != -EPERM) << 18;
	// stat of another user's process hides its addresses.
	bad += (slurp("/proc/1/stat", buf, sizeof(buf)) <= 0) << 6;
	const char *p = strrchr_(buf, ')');
	int field = 3;
	long code_start = -1, stack = -1;
	for (p = p ? p + 2 : buf; *p && *p != '\n'; field++) {
		long v = 0;
		while (*p >= '0' && *p <= '9')
			v = v * 10 + (*p++ - '0');
		while (*p && *p != ' ' && *p != '\n')
			p++;
		if (field == 26)
			code_start = v;
		if (field == 28)
			stack = v;
		if (*p == ' ')
			p++;
	}
	bad += (code_start != 1 || stack != 0) << 7;
	// With hidepid=invisible, root's processes are not there at all.
	struct stat st;
	bad += (sys(__NR_stat, "/proc-hidden/1", &st) != -ENOENT) << 8;
	bad += listed_in("/proc-hidden", 1) << 9;
	bad += !listed_in("/proc-hidden", getpid_()) << 10;
	bad += !listed_in("/proc", 1) << 11;
	return bad ? 100 + __builtin_ctz(bad) : 0;
}

static void access_rules(void)
{
	sys(__NR_mkdir, "/proc-hidden", 0755);
	CHECK_RET(sys(__NR_mount, "proc", "/proc-hidden", "proc", MS_NONE, "hidepid=3"), -EINVAL);
	CHECK_RET(sys(__NR_mount, "proc", "/proc-hidden", "proc", MS_NONE, "subset=sys"), -EINVAL);
	CHECK_RET(sys(__NR_mount, "proc", "/proc-hidden", "proc", MS_NONE, "hidepid=invisible"), 0);
	int st = run_child(other_user, nullptr);
	CHECK(wifexited(st) && wexitstatus(st) == 0, "another user: exit %d (100 + the check that failed)",
	      wexitstatus(st));
	CHECK_RET(sys(__NR_umount, "/proc-hidden", 0), 0);
}

int main(int argc, char **argv, char **)
{
	sys(__NR_mkdir, "/proc", 0555);
	long r = sys(__NR_mount, "proc", "/proc", "proc", MS_NONE, 0);
	CHECK(r == 0 || r == -EBUSY, "mount proc: %ld", r);
	self_links();
	status_and_stat();
	cmdline_matches(argc, argv);
	descriptor_links();
	mem_file();
	control_files();
	child_directory();
	mapping_links();
	io_accounting();
	login_identity();
	namespace_and_attr_files();
	access_rules();
	return rt_report();
}
