/*
 * Threads and futexes: clone with a shared address space, thread-local
 * storage through CLONE_SETTLS and arch_prctl, CLONE_CHILD_CLEARTID
 * waking a futex waiter, futex wait/wake/requeue/wake-op with their error
 * numbers, a priority-inheriting futex, and the robust list of a thread
 * that dies holding a lock; the register-component permissions of the
 * process, which its threads and children share.
 */
#include "rt/rt.h"

#define FUTEX_WAIT 0
#define FUTEX_WAKE 1
#define FUTEX_REQUEUE 3
#define FUTEX_CMP_REQUEUE 4
#define FUTEX_WAKE_OP 5
#define FUTEX_LOCK_PI 6
#define FUTEX_UNLOCK_PI 7
#define FUTEX_TRYLOCK_PI 8
#define FUTEX_WAIT_BITSET 9
#define FUTEX_WAKE_BITSET 10
#define FUTEX_PRIVATE 128
#define FUTEX_WAITERS 0x80000000U
#define FUTEX_OWNER_DIED 0x40000000U
#define FUTEX_TID_MASK 0x3fffffffU

#define ARCH_SET_FS 0x1002
#define ARCH_GET_FS 0x1003
#define ARCH_SET_GS 0x1001
#define ARCH_GET_GS 0x1004
#define ARCH_XCOMP_GET_SUPPORTED 0x1021
#define ARCH_XCOMP_GET_PERMITTED 0x1022
#define ARCH_XCOMP_REQUEST 0x1023
#define ARCH_XCOMP_GET_GUEST_PERMITTED 0x1024
#define ARCH_XCOMP_REQUEST_GUEST 0x1025

struct timespec_u {
	long sec, nsec;
};

static long futex(volatile int *uaddr, int op, int val, const void *timeout = nullptr,
		  volatile int *uaddr2 = nullptr, int val3 = 0)
{
	return sys(__NR_futex, uaddr, op, val, timeout, uaddr2, val3);
}

static char stacks[8][16384] __attribute__((aligned(16)));

static long start_thread(int i, int (*fn)(void *), void *arg, int *ctid, unsigned long tls = 0)
{
	return rt_clone(CLONE_THREAD_FLAGS & ~(tls ? 0 : CLONE_SETTLS), stacks[i] + sizeof(stacks[i]), ctid,
			ctid, tls, fn, arg);
}

// Waits until the thread whose ctid word this is has exited.
static void join(volatile int *ctid)
{
	for (;;) {
		int v = *ctid;
		if (v == 0)
			return;
		futex(ctid, FUTEX_WAIT, v);
	}
}

/* ---- TLS ---- */

static unsigned long tls_block[4] = {0, 0x5151, 0, 0};
static unsigned long thread_tls[4] = {0, 0x7272, 0, 0};
static volatile unsigned long seen_in_thread;

static unsigned long read_fs8(void)
{
	unsigned long v;
	asm volatile("movq %%fs:8, %0" : "=r"(v));
	return v;
}

static int tls_thread(void *)
{
	seen_in_thread = read_fs8();
	return 0;
}

static void thread_local_storage(void)
{
	CHECK_RET(sys(__NR_arch_prctl, ARCH_SET_FS, tls_block), 0);
	unsigned long base = 0;
	CHECK_RET(sys(__NR_arch_prctl, ARCH_GET_FS, &base), 0);
	CHECK(base == (unsigned long)tls_block, "fs base %#lx", base);
	CHECK(read_fs8() == 0x5151, "%%fs:8 reads %#lx", read_fs8());
	CHECK_RET(sys(__NR_arch_prctl, ARCH_SET_GS, 0x1000), 0);
	CHECK_RET(sys(__NR_arch_prctl, ARCH_GET_GS, &base), 0);
	CHECK(base == 0x1000, "gs base %#lx", base);
	CHECK_RET(sys(__NR_arch_prctl, ARCH_SET_FS, 0x800000000000UL), -EPERM);
	CHECK_RET(sys(__NR_arch_prctl, 0x9999, 0), -EINVAL);
	CHECK_RET(sys(__NR_arch_prctl, ARCH_GET_FS, 8), -EFAULT);

	// A thread created with CLONE_SETTLS sees its own block; ours stays.
	static int ctid;
	ctid = 1;
	long tid = start_thread(0, tls_thread, nullptr, &ctid, (unsigned long)thread_tls);
	CHECK(tid > 0, "clone: %ld", tid);
	join(&ctid);
	CHECK(seen_in_thread == 0x7272, "the thread saw %#lx", seen_in_thread);
	CHECK(read_fs8() == 0x5151, "our TLS changed: %#lx", read_fs8());
}

/* ---- Threads share memory; CLEARTID wakes the joiner ---- */

static volatile int shared_counter;

static int counting_thread(void *arg)
{
	for (int i = 0; i < 1000; i++)
		__atomic_fetch_add(&shared_counter, 1, __ATOMIC_SEQ_CST);
	return (int)(long)arg;
}

static void threads_share(void)
{
	static int ctid[4];
	shared_counter = 0;
	for (int i = 0; i < 4; i++) {
		ctid[i] = 1;
		long tid = start_thread(i, counting_thread, (void *)(long)i, &ctid[i]);
		CHECK(tid > 0, "clone %d: %ld", i, tid);
		// CLONE_PARENT_SETTID stored the id before the call returned.
		CHECK(ctid[i] == tid || ctid[i] == 0, "ptid word %d, tid %ld", ctid[i], tid);
	}
	for (int i = 0; i < 4; i++)
		join(&ctid[i]);
	CHECK(shared_counter == 4000, "counter %d", shared_counter);
	// Threads share the process id.
	CHECK(sys(__NR_gettid) == sys(__NR_getpid), "main thread id");
}

/* ---- Futex operations ---- */

static volatile int fword;
static volatile int woken_count;

static int waiter(void *arg)
{
	long r = futex(&fword, FUTEX_WAIT | FUTEX_PRIVATE, 0);
	if (r == 0)
		__atomic_fetch_add(&woken_count, 1, __ATOMIC_SEQ_CST);
	return 0;
}

static void settle(void)
{
	for (int i = 0; i < 200; i++)
		sys(__NR_sched_yield);
}

#define AT_FDCWD -100
#define MS_NONE 0UL

// Waits until the thread sleeps in the futex call, as /proc shows it: a
// number of yields proves nothing on a loaded host, where a new thread
// can wait long for its first turn.
static void wait_in_futex(long tid)
{
	char path[64], buf[32];
	snprintf(path, sizeof(path), "/proc/self/task/%ld/syscall", tid);
	for (int i = 0; i < 2000; i++) {
		int fd = (int)sys(__NR_openat, AT_FDCWD, path, O_RDONLY, 0);
		long n = fd >= 0 ? sys(__NR_read, fd, buf, sizeof(buf) - 1) : -1;
		if (fd >= 0)
			sys(__NR_close, fd);
		if (n > 4 && buf[0] == '2' && buf[1] == '0' && buf[2] == '2' && buf[3] == ' ') {
			settle();
			return;
		}
		struct timespec_u t = {0, 5 * 1000 * 1000};
		sys(__NR_nanosleep, &t, nullptr);
	}
	CHECK(false, "thread %ld never slept in the futex call", tid);
}

// Woken threads run when the scheduler gets to them, which on a loaded
// host can take more than a few yields: wait (bounded) for the count to
// reach what is expected, then give any extra wake-up the chance to show.
static int woken_after_settling(int expected)
{
	for (int i = 0; i < 100 && __atomic_load_n(&woken_count, __ATOMIC_SEQ_CST) < expected; i++) {
		static int never_woken;
		struct timespec_u t = {0, 10 * 1000 * 1000};
		futex(&never_woken, FUTEX_WAIT | FUTEX_PRIVATE, 0, &t);
	}
	settle();
	return __atomic_load_n(&woken_count, __ATOMIC_SEQ_CST);
}

static void futex_basics(void)
{
	fword = 1;
	CHECK_RET(futex(&fword, FUTEX_WAIT, 0), -EAGAIN);
	struct timespec_u t = {0, 20 * 1000 * 1000};
	CHECK_RET(futex(&fword, FUTEX_WAIT, 1, &t), -ETIMEDOUT);
	struct timespec_u bad = {0, 1000000000};
	CHECK_RET(futex(&fword, FUTEX_WAIT, 1, &bad), -EINVAL);
	CHECK_RET(futex((volatile int *)((char *)&fword + 1), FUTEX_WAKE, 1), -EINVAL);
	CHECK_RET(futex((volatile int *)8, FUTEX_WAIT, 0), -EFAULT);
	CHECK_RET(futex(&fword, 99, 0), -ENOSYS);
	CHECK_RET(futex(&fword, FUTEX_WAKE, 1), 0);
	CHECK_RET(futex(&fword, FUTEX_WAIT_BITSET, 1, nullptr, nullptr, 0), -EINVAL);

	// Three waiters: wake one, then the rest.
	static int ctid[3];
	fword = 0;
	woken_count = 0;
	long tids[3];
	for (int i = 0; i < 3; i++) {
		ctid[i] = 1;
		tids[i] = start_thread(i, waiter, nullptr, &ctid[i]);
	}
	for (long tid : tids)
		wait_in_futex(tid);
	CHECK_RET(futex(&fword, FUTEX_WAKE | FUTEX_PRIVATE, 1), 1);
	int woken = woken_after_settling(1);
	CHECK(woken == 1, "woken %d after waking one", woken);
	CHECK_RET(futex(&fword, FUTEX_WAKE | FUTEX_PRIVATE, 10), 2);
	for (int i = 0; i < 3; i++)
		join(&ctid[i]);
	CHECK(woken_count == 3, "woken %d", woken_count);
}

static volatile int fword2;

static int waiter2(void *arg)
{
	futex(&fword, FUTEX_WAIT | FUTEX_PRIVATE, 0);
	__atomic_fetch_add(&woken_count, 1, __ATOMIC_SEQ_CST);
	return 0;
}

static void futex_requeue(void)
{
	static int ctid[4];
	fword = 0;
	fword2 = 0;
	woken_count = 0;
	long tids[4];
	for (int i = 0; i < 4; i++) {
		ctid[i] = 1;
		tids[i] = start_thread(i, waiter2, nullptr, &ctid[i]);
	}
	for (long tid : tids)
		wait_in_futex(tid);
	// The compare fails: nothing moves.
	CHECK_RET(futex(&fword, FUTEX_CMP_REQUEUE | FUTEX_PRIVATE, 1, (void *)2, &fword2, 5), -EAGAIN);
	// Wake one, move two, leave one.
	CHECK_RET(futex(&fword, FUTEX_CMP_REQUEUE | FUTEX_PRIVATE, 1, (void *)2, &fword2, 0), 3);
	int woken = woken_after_settling(1);
	CHECK(woken == 1, "woken %d after requeue", woken);
	CHECK_RET(futex(&fword2, FUTEX_WAKE | FUTEX_PRIVATE, 10), 2);
	CHECK_RET(futex(&fword, FUTEX_WAKE | FUTEX_PRIVATE, 10), 1);
	for (int i = 0; i < 4; i++)
		join(&ctid[i]);
	CHECK(woken_count == 4, "woken %d", woken_count);

	// wake-op: add 1 to the second word, wake its waiters if it was 0.
	fword2 = 0;
	int op = (1 << 28) | (0 << 24) | (1 << 12) | 0; // ADD 1, CMP_EQ 0
	CHECK_RET(futex(&fword, FUTEX_WAKE_OP | FUTEX_PRIVATE, 1, (void *)1, &fword2, op), 0);
	CHECK(fword2 == 1, "wake-op left %d", fword2);
}

/* ---- Priority inheritance ---- */

static volatile int pi_lock;
static volatile int pi_state;

static int pi_contender(void *)
{
	long r = futex(&pi_lock, FUTEX_LOCK_PI | FUTEX_PRIVATE, 0);
	int me = (int)sys(__NR_gettid);
	int ok = r == 0 && (pi_lock & FUTEX_TID_MASK) == (unsigned)me;
	pi_state = ok ? 2 : -1;
	futex(&pi_lock, FUTEX_UNLOCK_PI | FUTEX_PRIVATE, 0);
	return 0;
}

static void pi_futex(void)
{
	int me = (int)sys(__NR_gettid);
	pi_lock = 0;
	CHECK_RET(futex(&pi_lock, FUTEX_LOCK_PI | FUTEX_PRIVATE, 0), 0);
	CHECK((unsigned)pi_lock == (unsigned)me, "lock word %#x", pi_lock);
	CHECK_RET(futex(&pi_lock, FUTEX_LOCK_PI | FUTEX_PRIVATE, 0), -EDEADLK);

	static int ctid;
	ctid = 1;
	pi_state = 0;
	wait_in_futex(start_thread(0, pi_contender, nullptr, &ctid));
	CHECK(pi_lock & FUTEX_WAITERS, "the waiter did not mark the lock: %#x", pi_lock);
	CHECK_RET(futex(&pi_lock, FUTEX_TRYLOCK_PI | FUTEX_PRIVATE, 0), -EDEADLK);
	CHECK_RET(futex(&pi_lock, FUTEX_UNLOCK_PI | FUTEX_PRIVATE, 0), 0);
	join(&ctid);
	CHECK(pi_state == 2, "the waiter did not get the lock: %d", pi_state);
	CHECK(pi_lock == 0, "lock word after the last unlock %#x", pi_lock);
	CHECK_RET(futex(&pi_lock, FUTEX_UNLOCK_PI | FUTEX_PRIVATE, 0), -EPERM);
}

/* ---- Robust list ---- */

static struct robust_head rhead;
static struct robust_entry rlock;
static volatile int robust_ready;

static int robust_owner(void *)
{
	rhead.next = &rlock;
	rhead.futex_offset = __builtin_offsetof(struct robust_entry, lock);
	rhead.pending = nullptr;
	rlock.next = (struct robust_entry *)&rhead;
	CHECK_RET(sys(__NR_set_robust_list, &rhead, sizeof(rhead)), 0);
	CHECK_RET(sys(__NR_set_robust_list, &rhead, 12), -EINVAL);
	rlock.lock = (int)sys(__NR_gettid);
	robust_ready = 1;
	// Dies holding the lock.
	sys(__NR_exit, 0);
	return 0;
}

static void robust_list(void)
{
	static int ctid;
	ctid = 1;
	robust_ready = 0;
	rlock.lock = 0;
	start_thread(1, robust_owner, nullptr, &ctid);
	join(&ctid);
	CHECK(robust_ready == 1, "the owner never took the lock");
	// The owner is gone: only the owner-died bit remains.
	CHECK((unsigned)rlock.lock == FUTEX_OWNER_DIED, "lock word after the owner died: %#x", rlock.lock);

	void *head;
	size_t len;
	CHECK_RET(sys(__NR_get_robust_list, 0, &head, &len), 0);
	CHECK_RET(sys(__NR_get_robust_list, 99999, &head, &len), -ESRCH);
}

static unsigned long xcomp(int option)
{
	unsigned long mask = ~0UL;
	long r = sys(__NR_arch_prctl, option, &mask);
	CHECK(r == 0, "arch_prctl(%#x): %ld", option, r);
	return mask;
}

static void component_permissions(void)
{
	unsigned long supported = xcomp(ARCH_XCOMP_GET_SUPPORTED);
	CHECK((supported & 3) == 3, "x87 and SSE are always supported: %#lx", supported);
	unsigned int lo, hi;
	asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
	CHECK(supported == ((unsigned long)hi << 32 | lo), "supported %#lx, enabled %#x:%#x",
	      supported, hi, lo);
	// Nothing is dynamic: every supported component is permitted from the start.
	CHECK(xcomp(ARCH_XCOMP_GET_PERMITTED) == supported, "permitted differs from supported");
	CHECK(xcomp(ARCH_XCOMP_GET_GUEST_PERMITTED) == supported, "guest set differs");

	struct {
		unsigned long idx;
		long want;
	} cases[] = {
		{0, -EOPNOTSUPP},  // not requestable
		{17, -EOPNOTSUPP}, // tile configuration: not requestable
		{18, -EOPNOTSUPP}, // tile data: requestable, but not managed
		{19, -EINVAL},
		{~0UL, -EINVAL},
	};
	for (auto &c : cases) {
		CHECK_RET(sys(__NR_arch_prctl, ARCH_XCOMP_REQUEST, c.idx), c.want);
		CHECK_RET(sys(__NR_arch_prctl, ARCH_XCOMP_REQUEST_GUEST, c.idx), c.want);
	}
	CHECK(xcomp(ARCH_XCOMP_GET_PERMITTED) == supported, "a refused request changed the set");
	CHECK_RET(sys(__NR_arch_prctl, ARCH_XCOMP_GET_SUPPORTED, 0), -EFAULT);
	CHECK_RET(sys(__NR_arch_prctl, ARCH_XCOMP_GET_PERMITTED, 0xffff800000000000UL), -EFAULT);
	CHECK_RET(sys(__NR_arch_prctl, 0x1026, 0), -EINVAL);

	// A child process starts with its parent's set.
	long pid = sys(__NR_fork);
	if (pid == 0) {
		unsigned long mask = 0;
		sys(__NR_arch_prctl, ARCH_XCOMP_GET_PERMITTED, &mask);
		sys(__NR_exit_group, mask == supported ? 0 : 1);
	}
	int status = -1;
	CHECK_RET(sys(__NR_wait4, pid, &status, 0, 0), pid);
	CHECK(status == 0, "the child saw another set: status %#x", status);
}

int main(int argc, char **argv, char **envp)
{
	// The waits look at the threads through /proc, which the initramfs
	// may not have (nor a program run before this one) made.
	sys(__NR_mkdir, "/proc", 0555);
	long r = sys(__NR_mount, "proc", "/proc", "proc", MS_NONE, 0);
	CHECK(r == 0 || r == -EBUSY, "mount proc: %ld", r);
	thread_local_storage();
	threads_share();
	futex_basics();
	futex_requeue();
	pi_futex();
	robust_list();
	component_permissions();
	return rt_report();
}
