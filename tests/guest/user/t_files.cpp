/*
 * File calls beyond open/read/write: access checks, mode, owner and time
 * changes, truncation, vector I/O, the sync family, poll and select with a
 * temporary signal mask, getrandom and prctl, each with its error numbers.
 */
#include "rt/rt.h"
#include <uapi/kavro/stat.h>

#define AT_FDCWD -100
#define AT_SYMLINK_NOFOLLOW 0x100
#define AT_EMPTY_PATH 0x1000
#define F_OK 0
#define R_OK 4
#define W_OK 2
#define X_OK 1

struct iovec_u {
	void *base;
	size_t len;
};

struct pollfd_u {
	int fd;
	short events;
	short revents;
};
#define POLLIN 0x1
#define POLLOUT 0x4

struct timespec_u {
	long sec;
	long nsec;
};

static long stat_of(const char *path, struct stat *st)
{
	return sys(__NR_newfstatat, AT_FDCWD, path, st, 0);
}

static int make_file(const char *path, const char *text)
{
	int fd = (int)sys(__NR_openat, AT_FDCWD, path, O_CREAT | O_RDWR | O_TRUNC, 0644);
	CHECK(fd >= 0, "create %s: %d", path, fd);
	if (text)
		sys(__NR_write, fd, text, strlen(text));
	return fd;
}

static void access_checks(void)
{
	make_file("/tmp/f_acc", "x");
	CHECK_RET(sys(__NR_access, "/tmp/f_acc", F_OK), 0);
	CHECK_RET(sys(__NR_access, "/tmp/f_acc", R_OK | W_OK), 0);
	CHECK_RET(sys(__NR_access, "/tmp/f_acc", 8), -EINVAL);
	CHECK_RET(sys(__NR_access, "/tmp/none", F_OK), -ENOENT);
	CHECK_RET(sys(__NR_faccessat2, AT_FDCWD, "/tmp/f_acc", R_OK, 0x8000), -EINVAL);
	// Root may read and write anything, but execute only what has an x bit.
	CHECK_RET(sys(__NR_chmod, "/tmp/f_acc", 0), 0);
	CHECK_RET(sys(__NR_access, "/tmp/f_acc", R_OK | W_OK), 0);
	CHECK_RET(sys(__NR_access, "/tmp/f_acc", X_OK), -EACCES);
	int fd = (int)sys(__NR_openat, AT_FDCWD, "/tmp", O_RDONLY | O_DIRECTORY, 0);
	CHECK_RET(sys(__NR_faccessat, fd, "f_acc", F_OK), 0);
	CHECK_RET(sys(__NR_faccessat2, fd, "", F_OK, AT_EMPTY_PATH), 0);
	sys(__NR_close, fd);
}

static void mode_owner_and_times(void)
{
	struct stat st;
	make_file("/tmp/f_mode", "data");
	CHECK_RET(sys(__NR_chmod, "/tmp/f_mode", 04751), 0);
	CHECK_RET(stat_of("/tmp/f_mode", &st), 0);
	CHECK(st.st_mode == (S_IFREG | 04751), "mode %o", st.st_mode);
	int fd = (int)sys(__NR_openat, AT_FDCWD, "/tmp/f_mode", O_RDONLY, 0);
	CHECK_RET(sys(__NR_fchmod, fd, 0600), 0);
	CHECK_RET(sys(__NR_fchmodat, AT_FDCWD, "/tmp/f_mode", 0640), 0);
	CHECK_RET(sys(__NR_fchmodat2, fd, "", 0604, AT_EMPTY_PATH), 0);
	CHECK_RET(sys(__NR_fchmodat2, fd, "", 0604, 0x2), -EINVAL);
	CHECK_RET(stat_of("/tmp/f_mode", &st), 0);
	CHECK(st.st_mode == (S_IFREG | 0604), "mode %o after the descriptor forms", st.st_mode);

	// Owners: a change by root, -1 keeping a value, a link's own owner.
	CHECK_RET(sys(__NR_chown, "/tmp/f_mode", 1000, 100), 0);
	CHECK_RET(sys(__NR_fchown, fd, -1, 200), 0);
	CHECK_RET(stat_of("/tmp/f_mode", &st), 0);
	CHECK(st.st_uid == 1000 && st.st_gid == 200, "owner %u:%u", st.st_uid, st.st_gid);
	CHECK_RET(sys(__NR_symlinkat, "/tmp/f_mode", AT_FDCWD, "/tmp/f_link"), 0);
	CHECK_RET(sys(__NR_lchown, "/tmp/f_link", 7, 7), 0);
	CHECK_RET(sys(__NR_newfstatat, AT_FDCWD, "/tmp/f_link", &st, AT_SYMLINK_NOFOLLOW), 0);
	CHECK(st.st_uid == 7, "the link's owner %u", st.st_uid);
	CHECK_RET(stat_of("/tmp/f_mode", &st), 0);
	CHECK(st.st_uid == 1000, "the target's owner %u changed through lchown", st.st_uid);
	CHECK_RET(sys(__NR_fchownat, AT_FDCWD, "/tmp/f_mode", 0, 0, 0x4), -EINVAL);

	// Times: explicit, one omitted, both omitted on a missing file.
	struct timespec_u t[2] = {{1000000000, 5}, {1200000000, 7}};
	CHECK_RET(sys(__NR_utimensat, AT_FDCWD, "/tmp/f_mode", t, 0), 0);
	CHECK_RET(stat_of("/tmp/f_mode", &st), 0);
	CHECK(st.st_atime == 1000000000 && st.st_mtime == 1200000000 && st.st_mtime_nsec == 7,
	      "times %llu %llu.%llu", (unsigned long long)st.st_atime, (unsigned long long)st.st_mtime,
	      (unsigned long long)st.st_mtime_nsec);
	struct timespec_u keep_access[2] = {{0, UTIME_OMIT}, {1300000000, 0}};
	CHECK_RET(sys(__NR_utimensat, fd, 0, keep_access, 0), 0);
	CHECK_RET(stat_of("/tmp/f_mode", &st), 0);
	CHECK(st.st_atime == 1000000000 && st.st_mtime == 1300000000, "omit changed the access time");
	struct timespec_u omit[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
	CHECK_RET(sys(__NR_utimensat, AT_FDCWD, "/tmp/none", omit, 0), 0);
	struct timespec_u bad[2] = {{0, 1000000000}, {0, 0}};
	CHECK_RET(sys(__NR_utimensat, AT_FDCWD, "/tmp/f_mode", bad, 0), -EINVAL);
	long tv[4] = {1, 1000000, 2, 0};
	CHECK_RET(sys(__NR_utimes, "/tmp/f_mode", tv), -EINVAL);
	CHECK_RET(sys(__NR_utimensat, fd, 0, 0, AT_SYMLINK_NOFOLLOW), -EINVAL);
	sys(__NR_close, fd);
}

// A non-owner cannot give a file to its own owner again; the owner may
// change the group only to one it is in. Runs as uid 1000, group 1000.
static int chown_as_user(void *)
{
	int bad = 0;
	bad += sys(__NR_setresgid, 1000, 1000, 1000) != 0;
	bad += sys(__NR_setresuid, 1000, 1000, 1000) != 0;
	bad += sys(__NR_chown, "/tmp/f_own_root", 0, -1) != -EPERM;
	bad += sys(__NR_chown, "/tmp/f_own_user", 1000, -1) != 0;
	bad += sys(__NR_chown, "/tmp/f_own_user", -1, 1000) != 0;
	bad += sys(__NR_chown, "/tmp/f_own_user", -1, 1001) != -EPERM;
	bad += sys(__NR_chown, "/tmp/f_own_user", 1001, -1) != -EPERM;
	return bad;
}

static void ownership_rules(void)
{
	struct stat st;
	// An owner change, even to the same ids, takes set-user-id away, and
	// set-group-id when it marks a group-executable file.
	sys(__NR_close, make_file("/tmp/f_own_root", "x"));
	CHECK_RET(sys(__NR_chmod, "/tmp/f_own_root", 06755), 0);
	CHECK_RET(sys(__NR_chown, "/tmp/f_own_root", -1, -1), 0);
	CHECK_RET(stat_of("/tmp/f_own_root", &st), 0);
	CHECK((st.st_mode & 07777) == 0755, "mode %o after chown", st.st_mode);
	CHECK_RET(sys(__NR_chmod, "/tmp/f_own_root", 02644), 0);
	CHECK_RET(sys(__NR_chown, "/tmp/f_own_root", 0, 0), 0);
	CHECK_RET(stat_of("/tmp/f_own_root", &st), 0);
	CHECK((st.st_mode & 07777) == 02644, "set-group-id without group execute went: %o", st.st_mode);
	// A symbolic link's own mode never changes.
	CHECK_RET(sys(__NR_symlinkat, "/tmp/f_own_root", AT_FDCWD, "/tmp/f_own_link"), 0);
	CHECK_RET(sys(__NR_fchmodat2, AT_FDCWD, "/tmp/f_own_link", 0600, AT_SYMLINK_NOFOLLOW), -EOPNOTSUPP);
	CHECK_RET(stat_of("/tmp/f_own_root", &st), 0);
	CHECK((st.st_mode & 07777) == 02644, "the link's target changed: %o", st.st_mode);

	sys(__NR_close, make_file("/tmp/f_own_user", "x"));
	CHECK_RET(sys(__NR_chown, "/tmp/f_own_user", 1000, 0), 0);
	int status = run_child(chown_as_user, nullptr);
	CHECK(wifexited(status) && wexitstatus(status) == 0, "%d ownership rules broken", wexitstatus(status));
	CHECK_RET(stat_of("/tmp/f_own_user", &st), 0);
	CHECK(st.st_uid == 1000 && st.st_gid == 1000, "owner %u:%u", st.st_uid, st.st_gid);
}

static void truncation(void)
{
	struct stat st;
	int fd = make_file("/tmp/f_trunc", "0123456789");
	CHECK_RET(sys(__NR_truncate, "/tmp/f_trunc", 4), 0);
	CHECK_RET(stat_of("/tmp/f_trunc", &st), 0);
	CHECK(st.st_size == 4, "size %lld", (long long)st.st_size);
	CHECK_RET(sys(__NR_truncate, "/tmp/f_trunc", -1), -EINVAL);
	CHECK_RET(sys(__NR_truncate, "/tmp", 0), -EISDIR);
	CHECK_RET(sys(__NR_truncate, "/tmp/none", 0), -ENOENT);
	CHECK_RET(sys(__NR_fsync, fd), 0);
	CHECK_RET(sys(__NR_fdatasync, fd), 0);
	CHECK_RET(sys(__NR_sync), 0);
	CHECK_RET(sys(__NR_syncfs, fd), 0);
	CHECK_RET(sys(__NR_fsync, 999), -EBADF);
	sys(__NR_close, fd);
}

static void vectors(void)
{
	int fd = make_file("/tmp/f_vec", nullptr);
	char a[] = "ab", b[] = "", c[] = "cdef";
	struct iovec_u out[3] = {{a, 2}, {b, 0}, {c, 4}};
	CHECK_RET(sys(__NR_writev, fd, out, 3), 6);
	CHECK_RET(sys(__NR_pwritev, fd, out, 1, 10, 0), 2);
	char x[3] = {}, y[16] = {};
	struct iovec_u in[2] = {{x, 3}, {y, sizeof(y)}};
	CHECK_RET(sys(__NR_lseek, fd, 0, 0), 0);
	// The hole between 6 and 10 reads as zeros.
	CHECK_RET(sys(__NR_readv, fd, in, 2), 12);
	CHECK(!memcmp(x, "abc", 3) && !memcmp(y, "def\0\0\0\0ab", 9), "readv read %.3s|%.9s", x, y);
	CHECK_RET(sys(__NR_preadv, fd, in, 1, 4, 0), 3);
	CHECK(!memcmp(x, "ef\0", 3), "preadv at 4");
	CHECK_RET(sys(__NR_preadv, fd, in, 1, -1, 0), -EINVAL);
	// preadv2 at -1 reads at the file position and moves it.
	CHECK_RET(sys(__NR_lseek, fd, 1, 0), 1);
	CHECK_RET(sys(__NR_preadv2, fd, in, 1, -1, 0, 0), 3);
	CHECK(!memcmp(x, "bcd", 3), "preadv2 at the position");
	CHECK_RET(sys(__NR_lseek, fd, 0, 1), 4);
	CHECK_RET(sys(__NR_preadv2, fd, in, 1, 0, 0, 0x100), -EOPNOTSUPP);
	CHECK_RET(sys(__NR_readv, fd, in, 1025), -EINVAL);
	CHECK_RET(sys(__NR_readv, fd, (void *)16, 1), -EFAULT);
	sys(__NR_close, fd);
}

static void polling(void)
{
	int p[2];
	CHECK_RET(sys(__NR_pipe2, p, 0), 0);
	struct pollfd_u fds[2] = {{p[0], POLLIN, 0}, {p[1], POLLOUT, 0}};
	CHECK_RET(sys(__NR_poll, fds, 2, 0), 1);
	CHECK(fds[0].revents == 0 && fds[1].revents == POLLOUT, "revents %x %x", fds[0].revents, fds[1].revents);
	sys(__NR_write, p[1], "z", 1);
	struct timespec_u zero = {0, 0};
	unsigned long mask = 1UL << (SIGUSR1 - 1);
	CHECK_RET(sys(__NR_ppoll, fds, 1, &zero, &mask, 8), 1);
	CHECK(fds[0].revents == POLLIN, "revents %x", fds[0].revents);
	CHECK_RET(sys(__NR_ppoll, fds, 1, &zero, &mask, 4), -EINVAL);
	// The temporary mask is gone when the call returns.
	unsigned long now = ~0UL;
	rt_sigmask(SIG_BLOCK, 0, &now);
	CHECK(now == 0, "mask %#lx left behind by ppoll", now);

	unsigned long rd = 1UL << p[0];
	struct {
		const void *mask;
		size_t size;
	} sig = {&mask, 8};
	CHECK_RET(sys(__NR_pselect6, p[0] + 1, &rd, 0, 0, &zero, &sig), 1);
	CHECK(rd == 1UL << p[0], "pselect6 set %#lx", rd);
	rd = 1UL << p[0];
	long tv[2] = {0, 0};
	CHECK_RET(sys(__NR_select, p[0] + 1, &rd, 0, 0, tv), 1);
	sys(__NR_close, p[0]);
	sys(__NR_close, p[1]);
}

static void randomness_and_prctl(void)
{
	unsigned char buf[32] = {};
	CHECK_RET(sys(__NR_getrandom, buf, sizeof(buf), 0), 32);
	unsigned char zero[32] = {};
	CHECK(memcmp(buf, zero, sizeof(buf)), "getrandom left zeros");
	CHECK_RET(sys(__NR_getrandom, buf, 8, 0x100), -EINVAL);

	enum { SET_PDEATHSIG = 1, GET_PDEATHSIG = 2, SET_DUMPABLE = 4, SET_NAME = 15, GET_NAME = 16,
	       CAPBSET_READ = 23, SET_NO_NEW_PRIVS = 38, GET_NO_NEW_PRIVS = 39 };
	char name[16];
	CHECK_RET(sys(__NR_prctl, SET_NAME, "a-name-of-twenty-chars"), 0);
	CHECK_RET(sys(__NR_prctl, GET_NAME, name), 0);
	CHECK(!strcmp(name, "a-name-of-twent"), "name %s", name);
	CHECK_RET(sys(__NR_prctl, SET_PDEATHSIG, 65), -EINVAL);
	CHECK_RET(sys(__NR_prctl, SET_PDEATHSIG, SIGUSR1), 0);
	int sig = 0;
	CHECK_RET(sys(__NR_prctl, GET_PDEATHSIG, &sig), 0);
	CHECK(sig == SIGUSR1, "parent-death signal %d", sig);
	CHECK_RET(sys(__NR_prctl, SET_DUMPABLE, 2), -EINVAL);
	CHECK_RET(sys(__NR_prctl, CAPBSET_READ, 0), 1);
	CHECK_RET(sys(__NR_prctl, 5), -EINVAL);
	CHECK_RET(sys(__NR_prctl, SET_NO_NEW_PRIVS, 0, 0, 0, 0), -EINVAL);
	CHECK_RET(sys(__NR_prctl, GET_NO_NEW_PRIVS, 0, 0, 0, 0), 0);
	CHECK_RET(sys(__NR_prctl, SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
	CHECK_RET(sys(__NR_prctl, GET_NO_NEW_PRIVS, 0, 0, 0, 0), 1);
}

static void sleeping(void)
{
	struct timespec_u ten_ms = {0, 10 * 1000 * 1000}, left = {-1, -1};
	unsigned long t0 = rdtsc();
	CHECK_RET(sys(__NR_nanosleep, &ten_ms, &left), 0);
	CHECK(rdtsc() > t0, "the clock did not move");
	struct timespec_u bad = {0, 1000000000};
	CHECK_RET(sys(__NR_nanosleep, &bad, 0), -EINVAL);
	CHECK_RET(sys(__NR_nanosleep, (void *)16, 0), -EFAULT);
	// An absolute time already past returns at once; unknown clocks are refused.
	struct timespec_u past = {1, 0};
	CHECK_RET(sys(__NR_clock_nanosleep, 1 /* CLOCK_MONOTONIC */, 1 /* TIMER_ABSTIME */, &past, 0), 0);
	CHECK_RET(sys(__NR_clock_nanosleep, 4 /* CLOCK_MONOTONIC_RAW */, 0, &ten_ms, 0), -EOPNOTSUPP);
	CHECK_RET(sys(__NR_clock_nanosleep, 10, 0, &ten_ms, 0), -EINVAL);
	CHECK_RET(sys(__NR_clock_nanosleep, 0 /* CLOCK_REALTIME */, 0, &ten_ms, 0), 0);
}

int main(int, char **, char **)
{
	sleeping();
	access_checks();
	mode_owner_and_times();
	ownership_rules();
	truncation();
	vectors();
	polling();
	randomness_and_prctl();
	return rt_report();
}
