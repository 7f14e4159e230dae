/*
 * Namespace files and setns: the links of /proc/<pid>/ns (text, listing,
 * what they open), the requests of a mount namespace's file (kind, id,
 * record sizes, stepping between namespaces), and entering another
 * process's mount namespace through its namespace file and through a
 * process descriptor, with the refusals (wrong kind, other files, no
 * right, a shared root and working directory, an exited process).
 */
#include "rt/rt.h"
#include <uapi/kavro/nsfs.h>
#include <uapi/kavro/stat.h>

#define T "/ns-test"
#define CLONE_NEWNS 0x00020000UL
#define CLONE_FS 0x00000200UL
#define CLONE_NEWUTS 0x04000000UL
#define CLONE_NEWNET 0x40000000UL
#define SIGCHLD 17
#define POLLIN 0x1

// A mount-namespace record request with the given size field.
static unsigned long mnt_ns_req(unsigned int nr, unsigned int size)
{
	return (2UL << 30) | ((unsigned long)size << 16) | (0xb7UL << 8) | nr;
}

static long readlink_(const char *path, char *buf, size_t len)
{
	long n = sys(__NR_readlink, path, buf, len - 1);
	buf[n > 0 ? n : 0] = 0;
	return n;
}

// The inode number in a "kind:[N]" text, or 0 when the text is not one.
static unsigned long link_inum(const char *text, const char *kind)
{
	size_t k = strlen(kind);
	if (strncmp(text, kind, k) || text[k] != ':' || text[k + 1] != '[')
		return 0;
	unsigned long n = 0;
	const char *p = text + k + 2;
	for (; *p >= '0' && *p <= '9'; p++)
		n = n * 10 + (unsigned long)(*p - '0');
	return (*p == ']' && !p[1]) ? n : 0;
}

static unsigned long mnt_inum_of(long pid)
{
	char path[64], text[64];
	snprintf(path, sizeof(path), T "/proc/%ld/ns/mnt", pid);
	if (readlink_(path, text, sizeof(text)) <= 0)
		return 0;
	return link_inum(text, "mnt");
}

static bool exists(const char *path)
{
	struct stat st;
	return sys(__NR_stat, path, &st) == 0;
}

// A process in a mount namespace of its own, with a tmpfs at T "/m"
// holding the file "marker"; it stays until a byte arrives on its pipe.
struct holder {
	long pid;
	int go[2];
};

static bool start_holder(struct holder *h)
{
	int ready[2];
	if (sys(__NR_pipe, ready) || sys(__NR_pipe, h->go))
		return false;
	h->pid = sys(__NR_fork);
	if (h->pid == 0) {
		char c = 'x';
		if (sys(__NR_unshare, CLONE_NEWNS) || sys(__NR_mount, "held", T "/m", "tmpfs", 0, 0))
			c = 'e';
		long fd = sys(__NR_open, T "/m/marker", O_WRONLY | O_CREAT, 0644);
		if (fd < 0)
			c = 'e';
		sys(__NR_close, fd);
		sys(__NR_write, ready[1], &c, 1);
		sys(__NR_read, h->go[0], &c, 1);
		sys(__NR_exit_group, 0);
	}
	char c = 0;
	sys(__NR_read, ready[0], &c, 1);
	sys(__NR_close, ready[0]);
	sys(__NR_close, ready[1]);
	return h->pid > 0 && c == 'x';
}

static void stop_holder(struct holder *h)
{
	char c = 0;
	sys(__NR_write, h->go[1], &c, 1);
	int st = 0;
	sys(__NR_wait4, h->pid, &st, 0, 0);
	sys(__NR_close, h->go[0]);
	sys(__NR_close, h->go[1]);
}

static void links_and_files(void)
{
	char text[64];
	long n = readlink_(T "/proc/self/ns/mnt", text, sizeof(text));
	CHECK(n > 0 && link_inum(text, "mnt"), "link text %ld %s", n, text);
	CHECK(text[n - 1] == ']', "the text ends after the bracket: %s", text);
	unsigned long inum = link_inum(text, "mnt");
	// The link is a link; following it reaches the namespace's file.
	struct stat st, st2;
	CHECK_RET(sys(__NR_lstat, T "/proc/self/ns/mnt", &st), 0);
	CHECK((st.st_mode & 0170000) == 0120000, "lstat mode %o", st.st_mode);
	CHECK_RET(sys(__NR_stat, T "/proc/self/ns/mnt", &st), 0);
	CHECK(st.st_ino == inum && (st.st_mode & 0170000) == 0100000 && (st.st_mode & 0444) == 0444,
	      "file: ino %lu (link %lu) mode %o", (unsigned long)st.st_ino, inum, st.st_mode);
	char other[64];
	CHECK_RET(readlink_(T "/proc/self/ns/nothing", other, sizeof(other)), -ENOENT);

	// Two opens of one namespace: the same device and inode.
	long a = sys(__NR_open, T "/proc/self/ns/mnt", O_RDONLY);
	long b = sys(__NR_open, T "/proc/self/ns/mnt", O_RDONLY);
	CHECK(a >= 0 && b >= 0, "open: %ld %ld", a, b);
	CHECK_RET(sys(__NR_fstat, a, &st), 0);
	CHECK_RET(sys(__NR_fstat, b, &st2), 0);
	CHECK(st.st_dev == st2.st_dev && st.st_ino == st2.st_ino, "two files of one namespace differ");
	// The descriptor's own link names the namespace the same way.
	char fdpath[64], fdtext[64];
	snprintf(fdpath, sizeof(fdpath), T "/proc/self/fd/%ld", a);
	readlink_(fdpath, fdtext, sizeof(fdtext));
	CHECK(!strcmp(fdtext, text), "descriptor link %s, ns link %s", fdtext, text);
	CHECK_RET(sys(__NR_write, a, "x", 1), -EBADF);
	sys(__NR_close, b);

	// The kind and the id; requests of other kinds are refused.
	CHECK_RET(sys(__NR_ioctl, a, NS_GET_NSTYPE, 0), (long)CLONE_NEWNS);
	unsigned long id = 0;
	CHECK_RET(sys(__NR_ioctl, a, NS_GET_MNTNS_ID, &id), 0);
	CHECK(id >= 2, "namespace id %lu", id);
	unsigned int uid = 7;
	CHECK_RET(sys(__NR_ioctl, a, NS_GET_OWNER_UID, &uid), -EINVAL);
	CHECK_RET(sys(__NR_ioctl, a, NS_GET_PARENT, 0), -EINVAL);
	CHECK_RET(sys(__NR_ioctl, a, NS_GET_PID_FROM_PIDNS, 1), -EINVAL);
	CHECK_RET(sys(__NR_ioctl, a, 0xb7ff, 0), -ENOTTY);
	CHECK_RET(sys(__NR_ioctl, a, NS_GET_MNTNS_ID, 8), -EFAULT);

	// The record: too small a size is refused; a larger one gets the 16
	// bytes known and learns the size; a null address is refused.
	struct {
		struct mnt_ns_info info;
		unsigned long extra;
	} big;
	memset(&big, 0xff, sizeof(big));
	CHECK_RET(sys(__NR_ioctl, a, mnt_ns_req(10, 8), &big), -EINVAL);
	CHECK_RET(sys(__NR_ioctl, a, mnt_ns_req(10, 16), 0), -EINVAL);
	CHECK_RET(sys(__NR_ioctl, a, mnt_ns_req(10, 24), &big), 0);
	CHECK(big.info.size == 16 && big.info.mnt_ns_id == id && big.extra == ~0UL,
	      "record size %u id %lu extra %lx", big.info.size, (unsigned long)big.info.mnt_ns_id, big.extra);
	// Its mount count leaves out the root: one per line of mountinfo, less one.
	long mi = sys(__NR_open, T "/proc/self/mountinfo", O_RDONLY);
	static char listing[16384];
	long len = 0, r;
	while ((r = sys(__NR_read, mi, listing + len, sizeof(listing) - 1 - len)) > 0)
		len += r;
	sys(__NR_close, mi);
	unsigned int lines = 0;
	for (long i = 0; i < len; i++)
		lines += listing[i] == '\n';
	CHECK(big.info.nr_mounts == lines - 1, "record counts %u mounts, mountinfo has %u lines",
	      big.info.nr_mounts, lines);
	sys(__NR_close, a);
}

// The directory lists ".", ".." and the kinds in their fixed order; mnt
// is among them.
static void listing(void)
{
	long fd = sys(__NR_open, T "/proc/self/ns", O_RDONLY | O_DIRECTORY);
	CHECK(fd >= 0, "open ns directory: %ld", fd);
	static char buf[4096];
	long n = sys(__NR_getdents64, fd, buf, sizeof(buf));
	CHECK(n > 0, "getdents64: %ld", n);
	static const char *const order[] = {"net", "uts", "ipc", "pid", "pid_for_children", "user",
					     "mnt", "cgroup", "time", "time_for_children"};
	int seen = 0, last = -1;
	bool dots = true, ordered = true, mnt = false;
	for (long off = 0; off < n;) {
		const char *name = buf + off + 19;
		unsigned short reclen = *(unsigned short *)(buf + off + 16);
		if (seen < 2)
			dots &= !strcmp(name, seen ? ".." : ".");
		else {
			int k = -1;
			for (int i = 0; i < 10; i++)
				if (!strcmp(name, order[i]))
					k = i;
			ordered &= k > last;
			last = k;
			mnt |= !strcmp(name, "mnt");
		}
		seen++;
		off += reclen;
	}
	CHECK(dots && ordered && mnt, "dots %d ordered %d mnt %d", dots, ordered, mnt);
	sys(__NR_close, fd);
}

// A new namespace has a new file and the next id; stepping from one
// namespace file to the next and back.
static void ids_and_stepping(void)
{
	struct holder h;
	CHECK(start_holder(&h), "holder set up");
	unsigned long mine = mnt_inum_of(sys(__NR_getpid)), its = mnt_inum_of(h.pid);
	CHECK(mine && its && mine != its, "inode numbers %lu %lu", mine, its);

	char path[64];
	snprintf(path, sizeof(path), T "/proc/%ld/ns/mnt", h.pid);
	long theirs = sys(__NR_open, path, O_RDONLY);
	long own = sys(__NR_open, T "/proc/self/ns/mnt", O_RDONLY);
	unsigned long id_theirs = 0, id_own = 0;
	CHECK_RET(sys(__NR_ioctl, theirs, NS_GET_MNTNS_ID, &id_theirs), 0);
	CHECK_RET(sys(__NR_ioctl, own, NS_GET_MNTNS_ID, &id_own), 0);
	CHECK(id_theirs > id_own, "ids %lu after %lu", id_theirs, id_own);

	// The holder's namespace is the newest: nothing follows it.
	CHECK_RET(sys(__NR_ioctl, theirs, mnt_ns_req(11, 16), 0), -ENOENT);
	CHECK_RET(sys(__NR_ioctl, theirs, mnt_ns_req(11, 8), 0), -EINVAL);
	// Before it comes an older one, with its record filled in.
	struct mnt_ns_info info = {};
	long prev = sys(__NR_ioctl, theirs, mnt_ns_req(12, 16), &info);
	CHECK(prev >= 0, "previous namespace: %ld", prev);
	unsigned long id_prev = 0;
	CHECK_RET(sys(__NR_ioctl, prev, NS_GET_MNTNS_ID, &id_prev), 0);
	CHECK(id_prev < id_theirs && info.mnt_ns_id == id_prev && info.size == 16,
	      "previous id %lu record id %lu", id_prev, (unsigned long)info.mnt_ns_id);
	// Forward from the caller's own reaches the holder's eventually.
	long cur = sys(__NR_dup, own);
	bool found = false;
	for (int i = 0; i < 64 && cur >= 0 && !found; i++) {
		long next = sys(__NR_ioctl, cur, mnt_ns_req(11, 16), &info);
		sys(__NR_close, cur);
		cur = next;
		found = cur >= 0 && info.mnt_ns_id == id_theirs;
	}
	CHECK(found, "stepping forward never reached id %lu (%ld)", id_theirs, cur);
	if (cur >= 0)
		sys(__NR_close, cur);
	sys(__NR_close, prev);
	sys(__NR_close, own);
	sys(__NR_close, theirs);
	stop_holder(&h);
}

// Children that enter the holder's namespace and report what they see:
// 0 when the marker is visible and the root and working directory moved.
static long g_target_fd;
static unsigned long g_target_flags;

static int enter_and_look(void *)
{
	long r = sys(__NR_setns, g_target_fd, g_target_flags);
	if (r)
		return 10 + (int)-r;
	if (!exists(T "/m/marker"))
		return 2;
	char cwd[64] = {};
	if (sys(__NR_getcwd, cwd, sizeof(cwd)) < 0 || strcmp(cwd, "/"))
		return 3;
	return 0;
}

// A child that shares its root and working directory with a process it
// made cannot enter: the other would be left in the old tree. The other
// stays until the answer is known.
static int enter_sharing_fs(void *)
{
	int hold[2];
	if (sys(__NR_pipe, hold))
		return 2;
	long pid = sys(__NR_clone, CLONE_FS | SIGCHLD, 0, 0, 0, 0);
	if (pid == 0) {
		char c;
		sys(__NR_close, hold[1]);
		sys(__NR_read, hold[0], &c, 1);
		sys(__NR_exit_group, 0);
	}
	long r = sys(__NR_setns, g_target_fd, CLONE_NEWNS);
	sys(__NR_close, hold[1]);
	int st;
	sys(__NR_wait4, pid, &st, 0, 0);
	return r == -EINVAL ? 0 : 1;
}

static int enter_without_right(void *)
{
	if (sys(__NR_setresuid, 1000, 1000, 1000))
		return 1;
	return sys(__NR_setns, g_target_fd, CLONE_NEWNS) == -EPERM ? 0 : 2;
}

static void entering(void)
{
	struct holder h;
	CHECK(start_holder(&h), "holder set up");
	char path[64];
	snprintf(path, sizeof(path), T "/proc/%ld/ns/mnt", h.pid);
	long nsfd = sys(__NR_open, path, O_RDONLY);
	CHECK(nsfd >= 0, "open %s: %ld", path, nsfd);
	CHECK(!exists(T "/m/marker"), "the holder's mount shows outside its namespace");

	g_target_fd = nsfd;
	static const unsigned long by_file[] = {0, CLONE_NEWNS};
	for (unsigned long flags : by_file) {
		g_target_flags = flags;
		int st = run_child(enter_and_look, nullptr);
		CHECK(wifexited(st) && wexitstatus(st) == 0, "enter by file, flags %#lx: status %#x", flags, st);
	}
	// Refusals, none of which moves the caller.
	unsigned long before = mnt_inum_of(sys(__NR_getpid));
	CHECK_RET(sys(__NR_setns, nsfd, CLONE_NEWNET), -EINVAL);
	CHECK_RET(sys(__NR_setns, nsfd, CLONE_NEWUTS), -EINVAL);
	long plain = sys(__NR_open, T "/proc/self/mountinfo", O_RDONLY);
	CHECK_RET(sys(__NR_setns, plain, 0), -EINVAL);
	CHECK_RET(sys(__NR_setns, plain, CLONE_NEWNS), -EINVAL);
	sys(__NR_close, plain);
	CHECK_RET(sys(__NR_setns, 9999, 0), -EBADF);
	long opath = sys(__NR_open, path, O_PATH);
	CHECK_RET(sys(__NR_setns, opath, 0), -EBADF);
	sys(__NR_close, opath);
	CHECK(mnt_inum_of(sys(__NR_getpid)) == before, "a refused setns moved the caller");
	int st = run_child(enter_sharing_fs, nullptr);
	CHECK(wifexited(st) && wexitstatus(st) == 0, "shared fs: status %#x", st);
	st = run_child(enter_without_right, nullptr);
	CHECK(wifexited(st) && wexitstatus(st) == 0, "unprivileged: status %#x", st);

	// Through a process descriptor: the kinds must be named, and only
	// namespace kinds.
	long pidfd = sys(__NR_pidfd_open, h.pid, 0);
	CHECK(pidfd >= 0, "pidfd_open: %ld", pidfd);
	CHECK_RET(sys(__NR_setns, pidfd, 0), -EINVAL);
	CHECK_RET(sys(__NR_setns, pidfd, 0x1), -EINVAL);
	CHECK_RET(sys(__NR_setns, pidfd, CLONE_NEWNS | CLONE_FS), -EINVAL);
	g_target_fd = pidfd;
	g_target_flags = CLONE_NEWNS;
	st = run_child(enter_and_look, nullptr);
	CHECK(wifexited(st) && wexitstatus(st) == 0, "enter by pidfd: status %#x", st);
	sys(__NR_close, nsfd);

	// Once the holder has exited (not yet reaped) it has no namespaces.
	char c = 0;
	sys(__NR_write, h.go[1], &c, 1);
	struct {
		int fd;
		short events, revents;
	} p = {(int)pidfd, POLLIN, 0};
	CHECK_RET(sys(__NR_poll, &p, 1, -1), 1);
	CHECK_RET(sys(__NR_setns, pidfd, CLONE_NEWNS), -ESRCH);
	sys(__NR_close, pidfd);
	stop_holder(&h);
}

int main(int, char **, char **)
{
	sys(__NR_mkdir, T, 0755);
	if (sys(__NR_mount, "ns-test", T, "tmpfs", 0, 0) != 0) {
		printf("t_ns: cannot mount a tmpfs at " T "\n");
		return 1;
	}
	sys(__NR_mkdir, T "/m", 0755);
	sys(__NR_mkdir, T "/proc", 0755);
	CHECK_RET(sys(__NR_mount, "proc", T "/proc", "proc", 0, 0), 0);
	links_and_files();
	listing();
	ids_and_stepping();
	entering();
	CHECK_RET(sys(__NR_umount, T "/proc", 0), 0);
	CHECK_RET(sys(__NR_umount, T, MNT_DETACH), 0);
	return rt_report();
}
