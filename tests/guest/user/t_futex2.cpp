/*
 * The newer futex calls (futex_wake, futex_wait, futex_waitv,
 * futex_requeue) with their stricter flags, a timed classic wait that a
 * stop and continue does not cut short, requeue onto a PI futex, and a
 * robust mutex whose owner dies while another thread waits for it.
 */
#include "rt/rt.h"

#define FUTEX_WAIT 0
#define FUTEX_WAKE 1
#define FUTEX_UNLOCK_PI 7
#define FUTEX_WAIT_REQUEUE_PI 11
#define FUTEX_CMP_REQUEUE_PI 12
#define FUTEX_PRIVATE 128
#define FUTEX_WAITERS 0x80000000U
#define FUTEX_OWNER_DIED 0x40000000U
#define FUTEX_TID_MASK 0x3fffffffU

#define FUTEX2_SIZE_U8 0x00
#define FUTEX2_SIZE_U32 0x02
#define FUTEX2_NUMA 0x04
#define FUTEX2_PRIVATE 0x80
#define F2 (FUTEX2_SIZE_U32 | FUTEX2_PRIVATE)

#define CLOCK_REALTIME 0
#define CLOCK_MONOTONIC 1

struct timespec_u {
	long sec, nsec;
};

struct futex_waitv {
	uint64_t val;
	uint64_t uaddr;
	uint32_t flags;
	uint32_t reserved;
};

static long futex(volatile int *uaddr, int op, int val, const void *timeout = nullptr,
		  volatile int *uaddr2 = nullptr, int val3 = 0)
{
	return sys(__NR_futex, uaddr, op, val, timeout, uaddr2, val3);
}

static long futex_wake2(volatile int *uaddr, unsigned long mask, int nr, unsigned int flags)
{
	return sys(__NR_futex_wake, uaddr, mask, nr, flags);
}

static long futex_wait2(volatile int *uaddr, unsigned long val, unsigned long mask, unsigned int flags,
			const timespec_u *timeout, int clockid)
{
	return sys(__NR_futex_wait, uaddr, val, mask, flags, timeout, clockid);
}

static long waitv(const struct futex_waitv *w, unsigned int n, unsigned int flags, const timespec_u *timeout,
			int clockid)
{
	return sys(__NR_futex_waitv, w, n, flags, timeout, clockid);
}

static uint64_t now_ns(void)
{
	timespec_u t;
	sys(__NR_clock_gettime, CLOCK_MONOTONIC, &t);
	return (uint64_t)t.sec * 1000000000ULL + (uint64_t)t.nsec;
}

static timespec_u mono_in(long ms)
{
	uint64_t t = now_ns() + (uint64_t)ms * 1000000ULL;
	return {(long)(t / 1000000000ULL), (long)(t % 1000000000ULL)};
}

static void sleep_ms(long ms)
{
	timespec_u t = {ms / 1000, (ms % 1000) * 1000000};
	sys(__NR_nanosleep, &t, 0);
}

static char stacks[6][16384] __attribute__((aligned(16)));

static long start_thread(int i, int (*fn)(void *), void *arg, int *ctid)
{
	return rt_clone(CLONE_THREAD_FLAGS & ~CLONE_SETTLS, stacks[i] + sizeof(stacks[i]), ctid, ctid, 0, fn, arg);
}

static void join(volatile int *ctid)
{
	for (;;) {
		int v = *ctid;
		if (v == 0)
			return;
		futex(ctid, FUTEX_WAIT, v);
	}
}

// Waits (bounded) until pred() holds; the threads it waits for need the
// scheduler to get to them, which on a loaded host takes a while.
template <typename P> static bool eventually(P pred)
{
	for (int i = 0; i < 300; i++) {
		if (pred())
			return true;
		sleep_ms(10);
	}
	return false;
}

// A wake that finds its waiter once the waiter has queued (never more
// than want): what the last attempt returned.
template <typename W> static long wake_once_queued(W wake)
{
	long r = 0;
	eventually([&] {
		r = wake();
		return r != 0;
	});
	return r;
}

/* ---- futex_wake and futex_wait ---- */

static volatile int word;
static volatile long wait_result[6];
static volatile int waiting;

struct wait_args {
	int slot;
	unsigned long mask;
};

static int mask_waiter(void *arg)
{
	auto *a = static_cast<wait_args *>(arg);
	__atomic_fetch_add(&waiting, 1, __ATOMIC_SEQ_CST);
	wait_result[a->slot] = futex_wait2(&word, 0, a->mask, F2, nullptr, 0);
	return 0;
}

static void wake_and_wait(void)
{
	word = 0;
	// Flags: only 32-bit words; no node-aware futexes.
	CHECK_RET(futex_wake2(&word, ~0u, 1, FUTEX2_SIZE_U8 | FUTEX2_PRIVATE), -EINVAL);
	CHECK_RET(futex_wake2(&word, ~0u, 1, F2 | FUTEX2_NUMA), -EINVAL);
	CHECK_RET(futex_wake2(&word, 0x100000000UL, 1, F2), -EINVAL);
	CHECK_RET(futex_wake2(&word, 0, 1, F2), -EINVAL);
	CHECK_RET(futex_wait2(&word, 0x100000000UL, ~0u, F2, nullptr, 0), -EINVAL);
	CHECK_RET(futex_wait2(&word, 0, 0x100000000UL, F2, nullptr, 0), -EINVAL);
	CHECK_RET(futex_wait2(&word, 0, 0, F2, nullptr, 0), -EINVAL);
	CHECK_RET(futex_wait2(&word, 1, ~0u, F2, nullptr, 0), -EAGAIN);
	timespec_u past = {0, 1000};
	CHECK_RET(futex_wait2(&word, 0, ~0u, F2, &past, CLOCK_MONOTONIC), -ETIMEDOUT);
	CHECK_RET(futex_wait2(&word, 0, ~0u, F2, &past, CLOCK_REALTIME), -ETIMEDOUT);
	CHECK_RET(futex_wait2(&word, 0, ~0u, F2, &past, 2), -EINVAL);
	timespec_u bad = {0, 1000000000};
	CHECK_RET(futex_wait2(&word, 0, ~0u, F2, &bad, CLOCK_MONOTONIC), -EINVAL);
	timespec_u soon = mono_in(30);
	CHECK_RET(futex_wait2(&word, 0, ~0u, F2, &soon, CLOCK_MONOTONIC), -ETIMEDOUT);
	CHECK(now_ns() >= (uint64_t)soon.sec * 1000000000ULL + (uint64_t)soon.nsec, "woke before the deadline");

	// Two waiters with masks 1 and 2: nr 0 wakes nobody, a mask wakes
	// only its own waiter.
	static int ctid[2];
	static wait_args args[2] = {{0, 1}, {1, 2}};
	waiting = 0;
	for (int i = 0; i < 2; i++) {
		wait_result[i] = 1;
		ctid[i] = 1;
		start_thread(i, mask_waiter, &args[i], &ctid[i]);
	}
	CHECK(eventually([] { return waiting == 2; }), "waiters did not start");
	sleep_ms(30);
	CHECK_RET(futex_wake2(&word, ~0u, 0, F2), 0);
	CHECK_RET(wake_once_queued([] { return futex_wake2(&word, 2, 10, F2); }), 1);
	join(&ctid[1]);
	CHECK(wait_result[1] == 0 && wait_result[0] == 1, "after waking mask 2: %ld %ld", wait_result[0],
	      wait_result[1]);
	// A shared wake does not meet a private waiter.
	CHECK_RET(futex_wake2(&word, ~0u, 10, FUTEX2_SIZE_U32), 0);
	CHECK_RET(wake_once_queued([] { return futex_wake2(&word, 1, 10, F2); }), 1);
	join(&ctid[0]);
	CHECK(wait_result[0] == 0, "mask-1 waiter: %ld", wait_result[0]);
}

/* ---- futex_waitv ---- */

static volatile int words[3];
static struct futex_waitv vec[129];

static int vector_waiter(void *)
{
	__atomic_fetch_add(&waiting, 1, __ATOMIC_SEQ_CST);
	struct futex_waitv w[3];
	for (int i = 0; i < 3; i++)
		w[i] = {0, (uint64_t)(unsigned long)&words[i], F2, 0};
	wait_result[0] = waitv(w, 3, 0, nullptr, 0);
	return 0;
}

static void vectored_wait(void)
{
	for (int i = 0; i < 129; i++)
		vec[i] = {0, (uint64_t)(unsigned long)&words[i % 3], F2, 0};
	words[0] = 0;
	words[1] = 0;
	words[2] = 0;
	CHECK_RET(waitv(vec, 129, 0, nullptr, 0), -EINVAL);
	CHECK_RET(waitv(vec, 0, 0, nullptr, 0), -EINVAL);
	CHECK_RET(waitv(vec, 3, 1, nullptr, 0), -EINVAL);
	CHECK_RET(waitv(nullptr, 3, 0, nullptr, 0), -EINVAL);
	CHECK_RET(waitv((futex_waitv *)8, 3, 0, nullptr, 0), -EFAULT);
	static const struct {
		uint64_t val;
		uint32_t flags, reserved;
	} bad[] = {{0, 0x82 | 0x04, 0}, {0x100000000ULL, F2, 0}, {0, F2, 1}, {0, 0x80, 0}};
	for (auto &b : bad) {
		struct futex_waitv w[2] = {vec[0], {b.val, (uint64_t)(unsigned long)&words[1], b.flags, b.reserved}};
		CHECK_RET(waitv(w, 2, 0, nullptr, 0), -EINVAL);
	}
	// The third word differs.
	words[2] = 5;
	CHECK_RET(waitv(vec, 3, 0, nullptr, 0), -EAGAIN);
	words[2] = 0;
	timespec_u past = {0, 1};
	CHECK_RET(waitv(vec, 3, 0, &past, CLOCK_MONOTONIC), -ETIMEDOUT);
	CHECK_RET(waitv(vec, 3, 0, &past, 7), -EINVAL);

	// A waiter on three words learns which one woke it.
	static int ctid;
	ctid = 1;
	waiting = 0;
	wait_result[0] = -1000;
	start_thread(0, vector_waiter, nullptr, &ctid);
	CHECK(eventually([] { return waiting == 1; }), "vector waiter did not start");
	sleep_ms(30);
	CHECK_RET(wake_once_queued([] { return futex_wake2(&words[2], ~0u, 1, F2); }), 1);
	join(&ctid);
	CHECK(wait_result[0] == 2, "futex_waitv returned %ld, want index 2", wait_result[0]);
}

/* ---- futex_requeue ---- */

static volatile int cond_word, mutex_word;
static volatile int requeue_woken;

static int cond_waiter(void *)
{
	__atomic_fetch_add(&waiting, 1, __ATOMIC_SEQ_CST);
	if (futex_wait2(&cond_word, 0, ~0u, F2, nullptr, 0) == 0)
		__atomic_fetch_add(&requeue_woken, 1, __ATOMIC_SEQ_CST);
	return 0;
}

static void requeue2(void)
{
	struct futex_waitv pair[2] = {{0, (uint64_t)(unsigned long)&cond_word, F2, 0},
			       {0, (uint64_t)(unsigned long)&mutex_word, F2, 0}};
	cond_word = 0;
	mutex_word = 0;
	CHECK_RET(sys(__NR_futex_requeue, pair, 1, 1, 1), -EINVAL);
	CHECK_RET(sys(__NR_futex_requeue, nullptr, 0, 1, 1), -EINVAL);
	pair[1].flags = 0x86;
	CHECK_RET(sys(__NR_futex_requeue, pair, 0, 1, 1), -EINVAL);
	pair[1].flags = F2;

	static int ctid[3];
	waiting = 0;
	requeue_woken = 0;
	for (int i = 0; i < 3; i++) {
		ctid[i] = 1;
		start_thread(i, cond_waiter, nullptr, &ctid[i]);
	}
	CHECK(eventually([] { return waiting == 3; }), "waiters did not start");
	sleep_ms(30);
	pair[0].val = 7;
	CHECK_RET(sys(__NR_futex_requeue, pair, 0, 1, 1), -EAGAIN);
	pair[0].val = 0;
	// One woken, one moved, one left.
	CHECK_RET(sys(__NR_futex_requeue, pair, 0, 1, 1), 2);
	CHECK(eventually([] { return requeue_woken == 1; }), "woken %d after the requeue", requeue_woken);
	// A waiter that queues late finds the words changed instead of
	// sleeping for ever.
	cond_word = 1;
	mutex_word = 1;
	CHECK_RET(futex_wake2(&mutex_word, ~0u, 10, F2), 1);
	CHECK_RET(futex_wake2(&cond_word, ~0u, 10, F2), 1);
	for (int i = 0; i < 3; i++)
		join(&ctid[i]);
	CHECK(requeue_woken == 3, "woken %d", requeue_woken);
}

/* ---- A timed wait across a stop and continue ---- */

static void timed_wait_survives_stop(void)
{
	static volatile int never;
	long pid = sys(__NR_fork);
	if (pid == 0) {
		timespec_u rel = {0, 400 * 1000 * 1000};
		uint64_t start = now_ns();
		long r = futex(&never, FUTEX_WAIT | FUTEX_PRIVATE, 0, &rel);
		uint64_t took = now_ns() - start;
		sys(__NR_exit_group, r == -ETIMEDOUT ? (took >= 390000000ULL ? 0 : 2) : 1);
	}
	sleep_ms(100);
	sys(__NR_kill, pid, SIGSTOP);
	sleep_ms(50);
	sys(__NR_kill, pid, SIGCONT);
	int st = -1;
	sys(__NR_wait4, pid, &st, 0, 0);
	CHECK(wifexited(st) && wexitstatus(st) == 0,
	      "timed wait across a stop: status %#x (1: not -ETIMEDOUT, 2: ended early)", st);
}

/* ---- Requeue onto a PI futex ---- */

static volatile int pi_cond, pi_mutex;
static volatile int pi_owned_ok, pi_bad;

static int pi_waiter(void *)
{
	__atomic_fetch_add(&waiting, 1, __ATOMIC_SEQ_CST);
	long r = futex(&pi_cond, FUTEX_WAIT_REQUEUE_PI | FUTEX_PRIVATE, 0, nullptr, &pi_mutex);
	unsigned me = (unsigned)sys(__NR_gettid);
	if (r == 0 && ((unsigned)pi_mutex & FUTEX_TID_MASK) == me)
		__atomic_fetch_add(&pi_owned_ok, 1, __ATOMIC_SEQ_CST);
	else
		pi_bad = (int)r ? (int)r : 1;
	// Let the next one in.
	if (!__atomic_compare_exchange_n((int *)&pi_mutex, (int *)&me, 0, false, __ATOMIC_SEQ_CST,
					 __ATOMIC_SEQ_CST))
		futex(&pi_mutex, FUTEX_UNLOCK_PI | FUTEX_PRIVATE, 0);
	return 0;
}

static int plain_cond_waiter(void *)
{
	__atomic_fetch_add(&waiting, 1, __ATOMIC_SEQ_CST);
	futex(&pi_cond, FUTEX_WAIT | FUTEX_PRIVATE, 0);
	return 0;
}

static void start_pi_waiters(int *ctid, int n)
{
	waiting = 0;
	for (int i = 0; i < n; i++) {
		ctid[i] = 1;
		start_thread(i, pi_waiter, nullptr, &ctid[i]);
	}
	CHECK(eventually([n] { return waiting == n; }), "PI waiters did not start");
	sleep_ms(30);
}

// Requeues until n waiters have moved (a waiter may not have queued yet
// at the first attempt): the total, or the first error.
static long requeue_pi_all(int n, long nr_requeue)
{
	long total = 0;
	eventually([&] {
		long r = futex(&pi_cond, FUTEX_CMP_REQUEUE_PI | FUTEX_PRIVATE, 1, (void *)nr_requeue, &pi_mutex, 0);
		total = r < 0 ? r : total + r;
		return total < 0 || total >= n;
	});
	return total;
}

static void requeue_pi(void)
{
	static int ctid[3];
	pi_cond = 0;
	pi_mutex = 0;
	pi_owned_ok = 0;
	pi_bad = 0;
	// Only one waiter may be woken; the two futexes must differ.
	CHECK_RET(futex(&pi_cond, FUTEX_CMP_REQUEUE_PI | FUTEX_PRIVATE, 2, (void *)1, &pi_mutex, 0), -EINVAL);
	CHECK_RET(futex(&pi_cond, FUTEX_CMP_REQUEUE_PI | FUTEX_PRIVATE, 1, (void *)1, &pi_cond, 0), -EINVAL);
	CHECK_RET(futex(&pi_cond, FUTEX_WAIT_REQUEUE_PI | FUTEX_PRIVATE, 0, nullptr, &pi_cond), -EINVAL);
	CHECK_RET(futex(&pi_cond, FUTEX_WAIT_REQUEUE_PI | FUTEX_PRIVATE, 1, nullptr, &pi_mutex), -EAGAIN);
	timespec_u past = {0, 1};
	CHECK_RET(futex(&pi_cond, FUTEX_WAIT_REQUEUE_PI | FUTEX_PRIVATE, 0, &past, &pi_mutex), -ETIMEDOUT);

	// A free PI futex goes to the first waiter, the others queue on it
	// and get it in turn as each one unlocks.
	start_pi_waiters(ctid, 3);
	CHECK_RET(futex(&pi_cond, FUTEX_WAKE | FUTEX_PRIVATE, 1), -EINVAL);
	CHECK_RET(futex(&pi_cond, FUTEX_CMP_REQUEUE_PI | FUTEX_PRIVATE, 1, (void *)2, &pi_mutex, 5), -EAGAIN);
	CHECK_RET(requeue_pi_all(3, 2), 3);
	for (int i = 0; i < 3; i++)
		join(&ctid[i]);
	CHECK(pi_owned_ok == 3 && !pi_bad, "owners %d, failure %d", pi_owned_ok, pi_bad);
	CHECK(pi_mutex == 0, "PI futex after the last unlock: %#x", pi_mutex);

	// A held PI futex: nobody is woken, nr_requeue + 1 move onto it.
	pi_owned_ok = 0;
	unsigned me = (unsigned)sys(__NR_gettid);
	pi_mutex = (int)me;
	start_pi_waiters(ctid, 2);
	CHECK_RET(requeue_pi_all(2, 1), 2);
	sleep_ms(30);
	CHECK(pi_owned_ok == 0, "a waiter got a held PI futex");
	CHECK((unsigned)pi_mutex == (me | FUTEX_WAITERS), "held PI futex word %#x", pi_mutex);
	CHECK_RET(futex(&pi_mutex, FUTEX_UNLOCK_PI | FUTEX_PRIVATE, 0), 0);
	for (int i = 0; i < 2; i++)
		join(&ctid[i]);
	CHECK(pi_owned_ok == 2 && !pi_bad, "owners %d, failure %d", pi_owned_ok, pi_bad);

	// A plain waiter on the condition futex is refused.
	waiting = 0;
	ctid[0] = 1;
	start_thread(0, plain_cond_waiter, nullptr, &ctid[0]);
	CHECK(eventually([] { return waiting == 1; }), "plain waiter did not start");
	sleep_ms(30);
	CHECK_RET(wake_once_queued([] {
			  return futex(&pi_cond, FUTEX_CMP_REQUEUE_PI | FUTEX_PRIVATE, 1, (void *)1, &pi_mutex, 0);
		  }),
		  -EINVAL);
	CHECK_RET(wake_once_queued([] { return futex(&pi_cond, FUTEX_WAKE | FUTEX_PRIVATE, 1); }), 1);
	join(&ctid[0]);
}

/* ---- A robust mutex whose owner dies with a waiter ---- */

static struct robust_head rhead;
static struct robust_entry rlock;
static volatile int owner_go, waiter_saw;

static int robust_owner(void *)
{
	rhead.next = &rlock;
	rhead.futex_offset = __builtin_offsetof(struct robust_entry, lock);
	rhead.pending = nullptr;
	rlock.next = (struct robust_entry *)&rhead;
	sys(__NR_set_robust_list, &rhead, sizeof(rhead));
	rlock.lock = (int)sys(__NR_gettid);
	owner_go = 1;
	while (!((unsigned)rlock.lock & FUTEX_WAITERS))
		sleep_ms(5);
	sys(__NR_exit, 0);
	return 0;
}

static int robust_waiter(void *)
{
	for (;;) {
		int v = rlock.lock;
		if ((unsigned)v & FUTEX_OWNER_DIED) {
			waiter_saw = v;
			return 0;
		}
		int want = (int)((unsigned)v | FUTEX_WAITERS);
		if (__atomic_compare_exchange_n(&rlock.lock, &v, want, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
			futex(&rlock.lock, FUTEX_WAIT, want);
	}
}

static void robust_with_waiter(void)
{
	static int ctid[2];
	owner_go = 0;
	waiter_saw = 0;
	rlock.lock = 0;
	ctid[0] = ctid[1] = 1;
	start_thread(0, robust_owner, nullptr, &ctid[0]);
	CHECK(eventually([] { return owner_go == 1; }), "owner did not start");
	start_thread(1, robust_waiter, nullptr, &ctid[1]);
	join(&ctid[0]);
	join(&ctid[1]);
	CHECK((unsigned)waiter_saw == (FUTEX_WAITERS | FUTEX_OWNER_DIED),
	      "the waiter saw %#x: want waiters and owner-died with no owner", waiter_saw);
}

int main(int, char **, char **)
{
	wake_and_wait();
	vectored_wait();
	requeue2();
	timed_wait_survives_stop();
	requeue_pi();
	robust_with_waiter();
	return rt_report();
}
