/*
 * Futexes: a hash of wait queues keyed by the futex word's identity,
 * wait and wake with bit sets, requeue, wake-op, priority-inheriting
 * locks, the system calls, and robust-list clean-up when a thread dies.
 *
 * A private futex is keyed by its address space and address. A shared
 * one in a shared mapping is keyed by its page and offset, so processes
 * that map the page at different addresses meet; in any other mapping a
 * shared futex is the same as a private one.
 *
 * Waiters queue before they read the word, under the bucket lock, and a
 * waker changes the word before it takes that lock: a wake-up between the
 * read and the sleep cannot be lost.
 */
#include <kavro/bug.h>
#include <kavro/compiler.h>
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/futex.h>
#include <kavro/init.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/lock_guard.h>
#include <kavro/process.h>
#include <kavro/sched.h>
#include <kavro/sched/signal.h>
#include <kavro/signal.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/syscalls.h>
#include <kavro/timekeeping.h>
#include <kavro/uaccess.h>
#include <asm/futex.h>

#define FUTEX_HASH_BITS 8
#define FUTEX_HASH_SIZE (1U << FUTEX_HASH_BITS)

/* Internal flags. */
#define FLAGS_SIZE_32 2
#define FLAGS_SHARED 0x10
#define FLAGS_CLOCKRT 0x20
/* A restarted wait that carries its deadline. */
#define FLAGS_HAS_TIMEOUT 0x40
/* The newer calls: a wake of 0 waiters wakes none. */
#define FLAGS_STRICT 0x100

union futex_key {
	struct {
		unsigned long word; /* mm or page */
		unsigned long offset;
	} both;
};

struct futex_q {
	struct list_head list;
	struct task_struct *task;
	union futex_key key;
	u32 bitset;
	bool woken;
	bool pi;
	/* Set by an unlock that made this waiter the owner. */
	bool pi_acquired;
	/* Waits to be moved onto the PI futex requeue_pi_key names. */
	bool requeue_pi;
	union futex_key requeue_pi_key;
};

struct futex_hash_bucket {
	spinlock_t lock;
	struct list_head chain;
};

static struct futex_hash_bucket futex_queues[FUTEX_HASH_SIZE];

extern "C" {

void __init futex_init(void)
{
	for (unsigned i = 0; i < FUTEX_HASH_SIZE; i++) {
		spin_lock_init(&futex_queues[i].lock);
		INIT_LIST_HEAD(&futex_queues[i].chain);
	}
}

static int __init futex_initcall(void)
{
	futex_init();
	return 0;
}
core_initcall(futex_initcall);

} // extern "C"

static inline bool match_futex(const union futex_key *a, const union futex_key *b)
{
	return a->both.word == b->both.word && a->both.offset == b->both.offset;
}

static struct futex_hash_bucket *hash_futex(const union futex_key *key)
{
	unsigned long h = key->both.word ^ (key->both.offset * 0x9e3779b97f4a7c15UL);
	h ^= h >> 29;
	return &futex_queues[(h * 0x9e3779b97f4a7c15UL) >> (64 - FUTEX_HASH_BITS)];
}

static int get_futex_key(UserPtr<u32> uaddr, unsigned int flags, union futex_key *key)
{
	unsigned long address = uaddr.addr();
	struct mm_struct *mm = current->mm;

	if (address & 3)
		return -EINVAL;
	if (!access_ok(uaddr, sizeof(u32)))
		return -EFAULT;

	key->both.word = (unsigned long)mm;
	key->both.offset = address;
	if (!(flags & FLAGS_SHARED) || !mm)
		return 0;

	int ret = futex_shared_key(mm, address, &key->both.word, &key->both.offset);
	// A shared futex in a private mapping is still told apart from a
	// private one on the same word: waiters of one are never woken by
	// the other (the word is 4-byte aligned, bit 1 is free).
	if (!ret && key->both.word == (unsigned long)mm)
		key->both.offset |= 2;
	return ret;
}

// Reads the word with page faults disabled: under a bucket lock a fault
// must fail, not sleep.
static int get_futex_value_locked(u32 *dest, UserPtr<u32> from)
{
	pagefault_disable();
	int ret = futex_get_user_inatomic(dest, from);
	pagefault_enable();
	return ret;
}

static int cmpxchg_futex_value_locked(u32 *curval, UserPtr<u32> uaddr, u32 uval, u32 newval)
{
	pagefault_disable();
	int ret = futex_atomic_cmpxchg_inatomic(curval, uaddr, uval, newval);
	pagefault_enable();
	return ret;
}

// Makes the page behind the word present and writable; 0 or -EFAULT.
static int fault_in_user_writeable(UserPtr<u32> uaddr)
{
	u32 v;
	if (get_user(v, uaddr))
		return -EFAULT;
	if (put_user(v, uaddr))
		return -EFAULT;
	return 0;
}

static void wake_futex(struct futex_q *q)
{
	struct task_struct *p = q->task;
	get_task_struct(p);
	list_del_init(&q->list);
	// The waiter may return as soon as it sees woken.
	__atomic_store_n(&q->woken, true, __ATOMIC_RELEASE);
	wake_up_state(p, TASK_NORMAL);
	put_task_struct(p);
}

// Sleeps until woken() holds, a signal, or the timeout (absolute ns on
// the monotonic clock, 0 for none).
template <typename Woken> static int futex_sleep_until(Woken woken, u64 deadline)
{
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (woken()) {
			__set_current_state(TASK_RUNNING);
			return 0;
		}
		if (signal_pending(current)) {
			__set_current_state(TASK_RUNNING);
			return -ERESTARTSYS;
		}
		if (deadline) {
			u64 now = ktime_get_ns();
			if (now >= deadline) {
				__set_current_state(TASK_RUNNING);
				return -ETIMEDOUT;
			}
			schedule_timeout(max(nsecs_to_jiffies(deadline - now), 1UL));
		} else {
			schedule();
		}
	}
}

static bool futex_q_woken(const struct futex_q *q)
{
	return __atomic_load_n(&q->woken, __ATOMIC_ACQUIRE);
}

static int futex_sleep(struct futex_hash_bucket *hb, struct futex_q *q, u64 deadline)
{
	return futex_sleep_until([q] { return futex_q_woken(q); }, deadline);
}

// Takes the waiter off its queue unless a waker already did; true when
// it was still queued (not woken).
static bool unqueue_me(struct futex_q *q)
{
	for (;;) {
		struct futex_hash_bucket *hb = hash_futex(&q->key);
		SpinLockGuard<spinlock_t> g(&hb->lock);
		// A requeue may have moved it to another bucket meanwhile.
		if (hb != hash_futex(&q->key))
			continue;
		if (list_empty(&q->list))
			return false;
		list_del_init(&q->list);
		return true;
	}
}

static void futex_q_init(struct futex_q *q, u32 bitset)
{
	q->task = current;
	q->bitset = bitset;
	q->woken = false;
	q->pi = false;
	q->pi_acquired = false;
	q->requeue_pi = false;
	INIT_LIST_HEAD(&q->list);
}

// Queues q on the futex at uaddr if the word still holds val (compared
// under the bucket lock, so no wake between the read and the queueing is
// lost): 0 with q queued, -EAGAIN, or an error. A requeue-to-PI waiter
// names the PI futex it waits to be moved to.
static int futex_wait_setup(UserPtr<u32> uaddr, unsigned int flags, u32 val, u32 bitset, struct futex_q *q,
			    const union futex_key *requeue_pi_key)
{
	u32 uval;
	int ret;

retry:
	ret = get_futex_key(uaddr, flags, &q->key);
	if (ret)
		return ret;
	futex_q_init(q, bitset);
	if (requeue_pi_key) {
		// The same shared futex under two addresses.
		if (match_futex(&q->key, requeue_pi_key))
			return -EINVAL;
		q->requeue_pi = true;
		q->requeue_pi_key = *requeue_pi_key;
	}

	struct futex_hash_bucket *hb = hash_futex(&q->key);
	spin_lock(&hb->lock);
	ret = get_futex_value_locked(&uval, uaddr);
	if (ret) {
		spin_unlock(&hb->lock);
		if (get_user(uval, uaddr))
			return -EFAULT;
		goto retry;
	}
	if (uval != val) {
		spin_unlock(&hb->lock);
		return -EAGAIN;
	}
	list_add_tail(&q->list, &hb->chain);
	spin_unlock(&hb->lock);
	return 0;
}

// A wait without restart: -ERESTARTSYS when a signal stopped it.
static long __futex_wait(UserPtr<u32> uaddr, unsigned int flags, u32 val, u64 deadline, u32 bitset)
{
	struct futex_q q;

	if (!bitset)
		return -EINVAL;
	int ret = futex_wait_setup(uaddr, flags, val, bitset, &q, nullptr);
	if (ret)
		return ret;
	ret = futex_sleep(nullptr, &q, deadline);
	if (!unqueue_me(&q))
		return 0;
	return ret;
}

static long futex_wait(UserPtr<u32> uaddr, unsigned int flags, u32 val, u64 deadline, u32 bitset);

static long futex_wait_restart(struct restart_block *restart)
{
	u64 deadline = (restart->futex.flags & FLAGS_HAS_TIMEOUT) ? restart->futex.time : 0;

	restart->fn = do_no_restart_syscall;
	return futex_wait(restart->futex.uaddr, restart->futex.flags & ~FLAGS_HAS_TIMEOUT, restart->futex.val,
			  deadline, restart->futex.bitset);
}

// A timed wait stopped by a signal resumes, if it does, with the same
// absolute deadline, not the relative time the caller first gave.
static long futex_wait(UserPtr<u32> uaddr, unsigned int flags, u32 val, u64 deadline, u32 bitset)
{
	long ret = __futex_wait(uaddr, flags, val, deadline, bitset);

	if (ret != -ERESTARTSYS || !deadline)
		return ret;
	struct restart_block *restart = &current->restart_block;
	restart->futex.uaddr = uaddr;
	restart->futex.val = val;
	restart->futex.time = deadline;
	restart->futex.bitset = bitset;
	restart->futex.flags = flags | FLAGS_HAS_TIMEOUT;
	restart->fn = futex_wait_restart;
	return -ERESTART_RESTARTBLOCK;
}

/* ---- Vectored wait ---- */

struct futex_vector {
	u64 val;
	UserPtr<u32> uaddr;
	unsigned int flags;
	struct futex_q q;
};

// Dequeues the first count entries; the index of the last one a waker
// had already taken, or -1.
static int futex_unqueue_multiple(struct futex_vector *v, int count)
{
	int ret = -1;

	for (int i = 0; i < count; i++)
		if (!unqueue_me(&v[i].q))
			ret = i;
	return ret;
}

// Queues every entry whose word still holds its value: 0 when all are
// queued, 1 with *woken set when an entry was woken meanwhile, or an error.
static int futex_wait_multiple_setup(struct futex_vector *vs, int count, int *woken)
{
	bool repeat = false;
	int ret;

again:
	// Keys first: computing one may sleep, queued entries must not.
	for (int i = 0; i < count; i++) {
		if (repeat && !(vs[i].flags & FLAGS_SHARED))
			continue;
		ret = get_futex_key(vs[i].uaddr, vs[i].flags, &vs[i].q.key);
		if (ret)
			return ret;
	}
	set_current_state(TASK_INTERRUPTIBLE);
	for (int i = 0; i < count; i++) {
		struct futex_q *q = &vs[i].q;
		struct futex_hash_bucket *hb = hash_futex(&q->key);
		u32 uval;

		futex_q_init(q, FUTEX_BITSET_MATCH_ANY);
		spin_lock(&hb->lock);
		ret = get_futex_value_locked(&uval, vs[i].uaddr);
		if (!ret && uval == (u32)vs[i].val) {
			list_add_tail(&q->list, &hb->chain);
			spin_unlock(&hb->lock);
			continue;
		}
		spin_unlock(&hb->lock);
		__set_current_state(TASK_RUNNING);

		// A wake that already happened wins over any error.
		int w = futex_unqueue_multiple(vs, i);
		if (w >= 0) {
			*woken = w;
			return 1;
		}
		if (ret) {
			if (get_user(uval, vs[i].uaddr))
				return -EFAULT;
			repeat = true;
			goto again;
		}
		return -EAGAIN;
	}
	return 0;
}

// The index of a woken entry, or -ETIMEDOUT, -ERESTARTSYS, -EAGAIN, -EFAULT.
static int futex_wait_multiple(struct futex_vector *vs, int count, u64 deadline)
{
	for (;;) {
		int woken = -1;
		int ret = futex_wait_multiple_setup(vs, count, &woken);
		if (ret)
			return ret > 0 ? woken : ret;

		ret = futex_sleep_until(
			[vs, count] {
				for (int i = 0; i < count; i++)
					if (futex_q_woken(&vs[i].q))
						return true;
				return false;
			},
			deadline);
		woken = futex_unqueue_multiple(vs, count);
		if (woken >= 0)
			return woken;
		if (ret)
			return ret;
		// Woken for nothing: queue again.
	}
}

static long futex_wake(UserPtr<u32> uaddr, unsigned int flags, int nr_wake, u32 bitset)
{
	union futex_key key;
	int ret;

	if (!bitset)
		return -EINVAL;
	ret = get_futex_key(uaddr, flags, &key);
	if (ret)
		return ret;
	if ((flags & FLAGS_STRICT) && !nr_wake)
		return 0;

	struct futex_hash_bucket *hb = hash_futex(&key);
	SpinLockGuard<spinlock_t> g(&hb->lock);
	struct futex_q *q, *n;
	ret = 0;
	list_for_each_entry_safe(q, n, &hb->chain, list) {
		if (!match_futex(&q->key, &key))
			continue;
		if (q->pi || q->requeue_pi)
			return -EINVAL;
		if (!(q->bitset & bitset))
			continue;
		wake_futex(q);
		if (++ret >= nr_wake)
			break;
	}
	return ret;
}

static void double_lock_hb(struct futex_hash_bucket *a, struct futex_hash_bucket *b)
{
	if (a > b) {
		struct futex_hash_bucket *t = a;
		a = b;
		b = t;
	}
	spin_lock(&a->lock);
	if (a != b)
		spin_lock(&b->lock);
}

static void double_unlock_hb(struct futex_hash_bucket *a, struct futex_hash_bucket *b)
{
	spin_unlock(&a->lock);
	if (a != b)
		spin_unlock(&b->lock);
}

// Moves a waiter to the second futex; between two buckets it changes
// chains, within one only its key changes.
static void requeue_futex(struct futex_q *q, struct futex_hash_bucket *hb1, struct futex_hash_bucket *hb2,
			  const union futex_key *key2)
{
	if (hb1 != hb2) {
		list_del(&q->list);
		list_add_tail(&q->list, &hb2->chain);
	}
	q->key = *key2;
}

// Requeue to a PI futex, both buckets locked: the first waiter takes the
// PI futex at once if it is free and is woken owning it. 1 when it did; 0
// when the futex is held, with its waiters bit set in the same step so
// that the owner's unlock comes into the kernel (the waiter is requeued
// with the rest); or an error.
static int requeue_pi_trylock_top(struct futex_q *top, UserPtr<u32> uaddr2, const union futex_key *key2,
				  bool more)
{
	u32 uval, cur, newval;
	int ret = get_futex_value_locked(&uval, uaddr2);
	if (ret)
		return ret;
	for (;;) {
		u32 owner = uval & FUTEX_TID_MASK;
		u32 tid = (u32)task_pid_vnr(top->task);
		if (owner == tid)
			return -EDEADLK;
		if (owner && (uval & FUTEX_WAITERS))
			return 0;
		if (owner)
			newval = uval | FUTEX_WAITERS;
		else
			newval = tid | (uval & (FUTEX_OWNER_DIED | FUTEX_WAITERS)) | (more ? FUTEX_WAITERS : 0);
		ret = cmpxchg_futex_value_locked(&cur, uaddr2, uval, newval);
		if (ret)
			return ret;
		if (cur == uval && owner)
			return 0;
		if (cur == uval)
			break;
		uval = cur;
	}
	top->key = *key2;
	top->pi = true;
	top->pi_acquired = true;
	wake_futex(top);
	return 1;
}

// Wakes up to nr_wake waiters of futex 1 and moves up to nr_requeue of
// the rest to futex 2, only if futex 1 still holds *cmpval when given.
// The PI form moves waiters of futex_wait_requeue_pi onto PI futex 2,
// handing it straight to the first of them when it is free.
static long futex_requeue(UserPtr<u32> uaddr1, unsigned int flags1, UserPtr<u32> uaddr2, unsigned int flags2,
			  int nr_wake, int nr_requeue, u32 *cmpval, bool requeue_pi)
{
	union futex_key key1, key2;
	int ret;

	if (nr_wake < 0 || nr_requeue < 0)
		return -EINVAL;
	if (requeue_pi && (nr_wake != 1 || uaddr1 == uaddr2))
		return -EINVAL;
retry:
	ret = get_futex_key(uaddr1, flags1, &key1);
	if (ret)
		return ret;
	ret = get_futex_key(uaddr2, flags2, &key2);
	if (ret)
		return ret;
	// The same shared futex mapped at two addresses.
	if (requeue_pi && match_futex(&key1, &key2))
		return -EINVAL;

	struct futex_hash_bucket *hb1 = hash_futex(&key1), *hb2 = hash_futex(&key2);
	double_lock_hb(hb1, hb2);
	if (cmpval) {
		u32 curval;
		ret = get_futex_value_locked(&curval, uaddr1);
		if (ret) {
			double_unlock_hb(hb1, hb2);
			if (get_user(curval, uaddr1))
				return -EFAULT;
			goto retry;
		}
		if (curval != *cmpval) {
			double_unlock_hb(hb1, hb2);
			return -EAGAIN;
		}
	}

	int task_count = 0;
	struct futex_q *q, *n;
	ret = 0;
	list_for_each_entry_safe(q, n, &hb1->chain, list) {
		if (task_count - nr_wake >= nr_requeue)
			break;
		if (!match_futex(&q->key, &key1))
			continue;
		// Each form meets only its own kind of waiter.
		if (q->pi || q->requeue_pi != requeue_pi ||
		    (requeue_pi && !match_futex(&q->requeue_pi_key, &key2))) {
			ret = -EINVAL;
			break;
		}
		if (!requeue_pi) {
			if (++task_count <= nr_wake)
				wake_futex(q);
			else
				requeue_futex(q, hb1, hb2, &key2);
			continue;
		}
		if (task_count == 0) {
			ret = requeue_pi_trylock_top(q, uaddr2, &key2, nr_requeue > 0);
			if (ret < 0)
				break;
			task_count++;
			if (ret == 1) {
				ret = 0;
				continue;
			}
			// The futex is held: the first waiter queues on it too,
			// counted against nr_wake.
		} else {
			task_count++;
		}
		q->pi = true;
		requeue_futex(q, hb1, hb2, &key2);
	}
	double_unlock_hb(hb1, hb2);
	// The PI futex could not be read or written before anything moved.
	if (ret == -EFAULT && requeue_pi && task_count == 0) {
		if (fault_in_user_writeable(uaddr2))
			return -EFAULT;
		goto retry;
	}
	return ret < 0 ? ret : task_count;
}

#define FUTEX_OP_SET 0
#define FUTEX_OP_ADD 1
#define FUTEX_OP_OR 2
#define FUTEX_OP_ANDN 3
#define FUTEX_OP_XOR 4
#define FUTEX_OP_OPARG_SHIFT 8
#define FUTEX_OP_CMP_EQ 0
#define FUTEX_OP_CMP_NE 1
#define FUTEX_OP_CMP_LT 2
#define FUTEX_OP_CMP_LE 3
#define FUTEX_OP_CMP_GT 4
#define FUTEX_OP_CMP_GE 5

// Applies the encoded operation to the word at uaddr; returns the
// comparison's result (0 or 1) or an error.
static int futex_atomic_op_inuser(unsigned int encoded_op, UserPtr<u32> uaddr)
{
	unsigned int op = (encoded_op & 0x70000000) >> 28;
	unsigned int cmp = (encoded_op & 0x0f000000) >> 24;
	int oparg = (int)(encoded_op << 8) >> 20;
	int cmparg = (int)(encoded_op << 20) >> 20;

	if (encoded_op & (FUTEX_OP_OPARG_SHIFT << 28)) {
		if (oparg < 0 || oparg > 31)
			oparg &= 31;
		oparg = 1 << oparg;
	}

	u32 oldval, newval, cur;
	int ret = futex_get_user_inatomic(&oldval, uaddr);
	if (ret)
		return ret;
	for (;;) {
		switch (op) {
		case FUTEX_OP_SET:
			newval = oparg;
			break;
		case FUTEX_OP_ADD:
			newval = oldval + oparg;
			break;
		case FUTEX_OP_OR:
			newval = oldval | oparg;
			break;
		case FUTEX_OP_ANDN:
			newval = oldval & ~oparg;
			break;
		case FUTEX_OP_XOR:
			newval = oldval ^ oparg;
			break;
		default:
			return -ENOSYS;
		}
		ret = futex_atomic_cmpxchg_inatomic(&cur, uaddr, oldval, newval);
		if (ret)
			return ret;
		if (cur == oldval)
			break;
		oldval = cur;
	}

	switch (cmp) {
	case FUTEX_OP_CMP_EQ:
		return oldval == (u32)cmparg;
	case FUTEX_OP_CMP_NE:
		return oldval != (u32)cmparg;
	case FUTEX_OP_CMP_LT:
		return (int)oldval < cmparg;
	case FUTEX_OP_CMP_GE:
		return (int)oldval >= cmparg;
	case FUTEX_OP_CMP_LE:
		return (int)oldval <= cmparg;
	case FUTEX_OP_CMP_GT:
		return (int)oldval > cmparg;
	default:
		return -ENOSYS;
	}
}

static long futex_wake_op(UserPtr<u32> uaddr1, unsigned int flags, UserPtr<u32> uaddr2, int nr_wake,
			  int nr_wake2, int op)
{
	union futex_key key1, key2;
	int ret, op_ret;
retry:
	ret = get_futex_key(uaddr1, flags, &key1);
	if (ret)
		return ret;
	ret = get_futex_key(uaddr2, flags, &key2);
	if (ret)
		return ret;

	struct futex_hash_bucket *hb1 = hash_futex(&key1), *hb2 = hash_futex(&key2);
	double_lock_hb(hb1, hb2);
	pagefault_disable();
	op_ret = futex_atomic_op_inuser(op, uaddr2);
	pagefault_enable();
	if (op_ret < 0) {
		double_unlock_hb(hb1, hb2);
		if (op_ret != -EFAULT)
			return op_ret;
		if (fault_in_user_writeable(uaddr2))
			return -EFAULT;
		goto retry;
	}

	struct futex_q *q, *n;
	list_for_each_entry_safe(q, n, &hb1->chain, list) {
		if (match_futex(&q->key, &key1)) {
			if (q->pi || q->requeue_pi) {
				ret = -EINVAL;
				goto out_unlock;
			}
			wake_futex(q);
			if (++ret >= nr_wake)
				break;
		}
	}
	if (op_ret > 0) {
		int op_woken = 0;
		list_for_each_entry_safe(q, n, &hb2->chain, list) {
			if (match_futex(&q->key, &key2)) {
				if (q->pi || q->requeue_pi) {
					ret = -EINVAL;
					goto out_unlock;
				}
				wake_futex(q);
				if (++op_woken >= nr_wake2)
					break;
			}
		}
		ret += op_woken;
	}
out_unlock:
	double_unlock_hb(hb1, hb2);
	return ret;
}

/* ---- Priority-inheriting locks ---- */

static struct futex_q *top_pi_waiter(struct futex_hash_bucket *hb, const union futex_key *key,
				     int *count)
{
	struct futex_q *q, *top = nullptr;
	*count = 0;
	list_for_each_entry(q, &hb->chain, list) {
		if (!match_futex(&q->key, key) || !q->pi)
			continue;
		// The most important waiter first; first come among equals.
		if (!top || q->task->prio < top->task->prio)
			top = q;
		(*count)++;
	}
	return top;
}

// Hands the lock to the top waiter: the word gets its tid, and the
// waiters bit while more are queued. owner_died carries over.
static int wake_pi_top(struct futex_hash_bucket *hb, UserPtr<u32> uaddr, const union futex_key *key,
		       u32 uval, u32 extra)
{
	int count;
	struct futex_q *top = top_pi_waiter(hb, key, &count);
	if (!top)
		return 1;
	u32 newval = (u32)task_pid_vnr(top->task) | extra | (count > 1 ? FUTEX_WAITERS : 0);
	u32 cur;
	int ret = cmpxchg_futex_value_locked(&cur, uaddr, uval, newval);
	if (ret)
		return ret;
	if (cur != uval)
		return -EAGAIN;
	top->pi_acquired = true;
	wake_futex(top);
	return 0;
}

static long futex_lock_pi(UserPtr<u32> uaddr, unsigned int flags, u64 deadline, bool trylock)
{
	struct futex_q q;
	u32 uval, cur;
	int ret;
	u32 vpid = (u32)task_pid_vnr(current);

retry:
	ret = get_futex_key(uaddr, flags, &q.key);
	if (ret)
		return ret;
	q.task = current;
	q.bitset = FUTEX_BITSET_MATCH_ANY;
	q.woken = false;
	q.pi = true;
	q.pi_acquired = false;
	INIT_LIST_HEAD(&q.list);

	struct futex_hash_bucket *hb = hash_futex(&q.key);
	spin_lock(&hb->lock);
	ret = get_futex_value_locked(&uval, uaddr);
	if (ret)
		goto fault;

	for (;;) {
		u32 owner = uval & FUTEX_TID_MASK;
		if (owner == vpid) {
			spin_unlock(&hb->lock);
			return -EDEADLK;
		}
		if (!owner) {
			// Free (or its owner died): take it, keeping owner-died
			// and the waiters bit for those still queued.
			ret = cmpxchg_futex_value_locked(&cur, uaddr, uval,
							 vpid | (uval & (FUTEX_OWNER_DIED | FUTEX_WAITERS)));
			if (ret)
				goto fault;
			if (cur != uval) {
				uval = cur;
				continue;
			}
			spin_unlock(&hb->lock);
			return 0;
		}
		// A lock owned by a thread that no longer exists.
		{
			ReadLockIrqSaveGuard g(&tasklist_lock);
			struct task_struct *p = find_task_by_vpid((int)owner);
			if (!p || (p->flags & PF_EXITING && p->futex_state == FUTEX_STATE_DEAD)) {
				g.unlock();
				spin_unlock(&hb->lock);
				return (uval & FUTEX_OWNER_DIED) ? -EOWNERDEAD : -ESRCH;
			}
		}
		if (trylock) {
			spin_unlock(&hb->lock);
			return -EWOULDBLOCK;
		}
		if (!(uval & FUTEX_WAITERS)) {
			ret = cmpxchg_futex_value_locked(&cur, uaddr, uval, uval | FUTEX_WAITERS);
			if (ret)
				goto fault;
			if (cur != uval) {
				uval = cur;
				continue;
			}
		}
		break;
	}
	list_add_tail(&q.list, &hb->chain);
	spin_unlock(&hb->lock);

	ret = futex_sleep(hb, &q, deadline);
	if (!unqueue_me(&q) && q.pi_acquired)
		return 0;
	if (ret == 0)
		goto retry;
	if (ret == -ERESTARTSYS)
		ret = deadline ? -EINTR : -ERESTARTNOINTR;
	return ret;

fault:
	spin_unlock(&hb->lock);
	if (fault_in_user_writeable(uaddr))
		return -EFAULT;
	goto retry;
}

// Waits on futex uaddr to be requeued onto PI futex uaddr2, and returns
// owning uaddr2: handed over by the requeue itself or, once requeued, by
// the owner's unlock. Before a requeue a signal restarts the call; after
// it the wait has become a lock attempt, which a signal ends with -EAGAIN.
static long futex_wait_requeue_pi(UserPtr<u32> uaddr, unsigned int flags, u32 val, u64 deadline, u32 bitset,
				  UserPtr<u32> uaddr2)
{
	struct futex_q q;
	union futex_key key2;
	int ret;

	if (!bitset || uaddr == uaddr2)
		return -EINVAL;
	ret = get_futex_key(uaddr2, flags, &key2);
	if (ret)
		return ret;
	ret = futex_wait_setup(uaddr, flags, val, bitset, &q, &key2);
	if (ret)
		return ret;

	ret = futex_sleep(nullptr, &q, deadline);
	// The bucket lock orders this against a requeue moving us.
	if (!unqueue_me(&q)) {
		if (q.pi_acquired)
			return 0;
		// Dequeued without the lock: take it the ordinary way.
		return futex_lock_pi(uaddr2, flags, deadline, false);
	}
	if (ret == -ERESTARTSYS)
		return q.pi ? -EAGAIN : -ERESTARTNOINTR;
	return ret;
}

static long futex_unlock_pi(UserPtr<u32> uaddr, unsigned int flags)
{
	union futex_key key;
	u32 uval, cur;
	u32 vpid = (u32)task_pid_vnr(current);
	int ret;

retry:
	if (get_user(uval, uaddr))
		return -EFAULT;
	if ((uval & FUTEX_TID_MASK) != vpid)
		return -EPERM;
	ret = get_futex_key(uaddr, flags, &key);
	if (ret)
		return ret;

	struct futex_hash_bucket *hb = hash_futex(&key);
	spin_lock(&hb->lock);
	ret = get_futex_value_locked(&uval, uaddr);
	if (!ret && (uval & FUTEX_TID_MASK) != vpid) {
		spin_unlock(&hb->lock);
		return -EPERM;
	}
	if (!ret) {
		ret = wake_pi_top(hb, uaddr, &key, uval, 0);
		if (ret == 1) {
			// Nobody waits: the word goes back to 0.
			ret = cmpxchg_futex_value_locked(&cur, uaddr, uval, 0);
			if (!ret && cur != uval)
				ret = -EAGAIN;
		}
	}
	spin_unlock(&hb->lock);
	if (ret == -EAGAIN)
		goto retry;
	if (ret == -EFAULT) {
		if (fault_in_user_writeable(uaddr))
			return -EFAULT;
		goto retry;
	}
	return ret;
}

/* ---- Exit clean-up ---- */

// The dying thread owned the futex at uaddr: mark the owner dead and let
// one waiter in.
static int handle_futex_death(UserPtr<u32> uaddr, struct task_struct *curr, bool pi, bool pending_op)
{
	u32 uval, nval, mval;
	int err;

	if (uaddr.addr() & 3)
		return -1;
retry:
	if (get_user(uval, uaddr))
		return -1;
	// An unlocked word of a pending operation: the waiter that was
	// about to take it may sleep forever; wake it.
	if (pending_op && !pi && !uval) {
		futex_wake(uaddr, FLAGS_SHARED, 1, FUTEX_BITSET_MATCH_ANY);
		return 0;
	}
	if ((uval & FUTEX_TID_MASK) != (u32)task_pid_vnr(curr))
		return 0;

	mval = (uval & FUTEX_WAITERS) | FUTEX_OWNER_DIED;
	if (pi) {
		union futex_key key;
		if (get_futex_key(uaddr, FLAGS_SHARED, &key))
			return -1;
		struct futex_hash_bucket *hb = hash_futex(&key);
		spin_lock(&hb->lock);
		err = wake_pi_top(hb, uaddr, &key, uval, FUTEX_OWNER_DIED);
		if (err == 1)
			err = cmpxchg_futex_value_locked(&nval, uaddr, uval, FUTEX_OWNER_DIED) ?: (nval != uval ? -EAGAIN : 0);
		spin_unlock(&hb->lock);
		if (err == -EAGAIN)
			goto retry;
		if (err == -EFAULT) {
			if (fault_in_user_writeable(uaddr))
				return -1;
			goto retry;
		}
		return 0;
	}

	pagefault_disable();
	err = futex_atomic_cmpxchg_inatomic(&nval, uaddr, uval, mval);
	pagefault_enable();
	if (err == -EFAULT) {
		if (fault_in_user_writeable(uaddr))
			return -1;
		goto retry;
	}
	if (nval != uval)
		goto retry;
	if (mval & FUTEX_WAITERS)
		futex_wake(uaddr, FLAGS_SHARED, 1, FUTEX_BITSET_MATCH_ANY);
	return 0;
}

static int fetch_robust_entry(UserPtr<struct robust_list> *entry, UserPtr<const UserPtr<struct robust_list>> head,
			      bool *pi)
{
	unsigned long uentry;
	if (get_user(uentry, user_ptr_cast<const unsigned long>(head)))
		return -EFAULT;
	*entry = UserPtr<struct robust_list>::from_addr(uentry & ~1UL);
	*pi = uentry & 1;
	return 0;
}

static void exit_robust_list(struct task_struct *curr)
{
	UserPtr<struct robust_list_head> head = curr->robust_list;
	UserPtr<struct robust_list> entry, next_entry, pending;
	unsigned int limit = ROBUST_LIST_LIMIT;
	bool pi, pip, next_pi;
	long futex_offset;

	auto at = [](UserPtr<struct robust_list_head> h, size_t off) {
		return UserPtr<const UserPtr<struct robust_list>>::from_addr(h.addr() + off);
	};
	if (fetch_robust_entry(&entry, at(head, offsetof(struct robust_list_head, list.next)), &pi))
		return;
	if (get_user(futex_offset, UserPtr<const long>::from_addr(head.addr() +
								    offsetof(struct robust_list_head, futex_offset))))
		return;
	if (fetch_robust_entry(&pending, at(head, offsetof(struct robust_list_head, list_op_pending)), &pip))
		return;

	next_entry = UserPtr<struct robust_list>{};
	while (entry.addr() != head.addr()) {
		int rc = fetch_robust_entry(&next_entry,
					    UserPtr<const UserPtr<struct robust_list>>::from_addr(entry.addr()),
					    &next_pi);
		// The pending entry is handled last, on its own.
		if (entry.addr() != pending.addr()) {
			if (handle_futex_death(UserPtr<u32>::from_addr(entry.addr() + futex_offset), curr, pi,
					       false))
				return;
		}
		if (rc)
			return;
		entry = next_entry;
		pi = next_pi;
		if (!--limit)
			break;
		cond_resched();
	}
	if (pending)
		handle_futex_death(UserPtr<u32>::from_addr(pending.addr() + futex_offset), curr, pip, true);
}

extern "C" {

void futex_exit_release(struct task_struct *tsk)
{
	mutex_lock(&tsk->futex_exit_mutex);
	tsk->futex_state = FUTEX_STATE_EXITING;
	if (tsk->robust_list)
		exit_robust_list(tsk);
	tsk->robust_list = UserPtr<struct robust_list_head>{};
	tsk->futex_state = FUTEX_STATE_DEAD;
	mutex_unlock(&tsk->futex_exit_mutex);
}

void futex_exec_release(struct task_struct *tsk)
{
	mutex_lock(&tsk->futex_exit_mutex);
	if (tsk->robust_list)
		exit_robust_list(tsk);
	tsk->robust_list = UserPtr<struct robust_list_head>{};
	tsk->futex_state = FUTEX_STATE_OK;
	mutex_unlock(&tsk->futex_exit_mutex);
}

int futex_wake_user(UserPtr<int> uaddr, int nr)
{
	return (int)futex_wake(user_ptr_cast<u32>(uaddr), FLAGS_SHARED, nr, FUTEX_BITSET_MATCH_ANY);
}

long do_futex(UserPtr<u32> uaddr, int op, u32 val, u64 deadline, bool has_timeout, UserPtr<u32> uaddr2,
	      u32 val2, u32 val3)
{
	unsigned int flags = 2 /* 32-bit */;
	int cmd = op & FUTEX_CMD_MASK;

	if (!(op & FUTEX_PRIVATE_FLAG))
		flags |= FLAGS_SHARED;
	if (op & FUTEX_CLOCK_REALTIME) {
		flags |= FLAGS_CLOCKRT;
		if (cmd != FUTEX_WAIT_BITSET && cmd != FUTEX_WAIT_REQUEUE_PI && cmd != FUTEX_LOCK_PI2)
			return -ENOSYS;
	}
	if (!has_timeout)
		deadline = 0;

	switch (cmd) {
	case FUTEX_WAIT:
		val3 = FUTEX_BITSET_MATCH_ANY;
		fallthrough;
	case FUTEX_WAIT_BITSET:
		return futex_wait(uaddr, flags, val, deadline, val3);
	case FUTEX_WAKE:
		val3 = FUTEX_BITSET_MATCH_ANY;
		fallthrough;
	case FUTEX_WAKE_BITSET:
		return futex_wake(uaddr, flags, (int)val, val3);
	case FUTEX_REQUEUE:
		return futex_requeue(uaddr, flags, uaddr2, flags, (int)val, (int)val2, nullptr, false);
	case FUTEX_CMP_REQUEUE:
		return futex_requeue(uaddr, flags, uaddr2, flags, (int)val, (int)val2, &val3, false);
	case FUTEX_WAIT_REQUEUE_PI:
		return futex_wait_requeue_pi(uaddr, flags, val, deadline, FUTEX_BITSET_MATCH_ANY, uaddr2);
	case FUTEX_CMP_REQUEUE_PI:
		return futex_requeue(uaddr, flags, uaddr2, flags, (int)val, (int)val2, &val3, true);
	case FUTEX_WAKE_OP:
		return futex_wake_op(uaddr, flags, uaddr2, (int)val, (int)val2, (int)val3);
	case FUTEX_LOCK_PI:
	case FUTEX_LOCK_PI2:
		return futex_lock_pi(uaddr, flags, deadline, false);
	case FUTEX_UNLOCK_PI:
		return futex_unlock_pi(uaddr, flags);
	case FUTEX_TRYLOCK_PI:
		return futex_lock_pi(uaddr, flags, 0, true);
	}
	return -ENOSYS;
}

} // extern "C"

static unsigned int futex2_to_flags(unsigned int flags2);

struct kernel_timespec_user {
	long long tv_sec;
	long long tv_nsec;
};

// A timeout from user space in nanoseconds: -EFAULT, or -EINVAL when
// it is not a valid time.
static int get_futex_timeout(UserPtr<const void> uts, u64 *ns)
{
	struct kernel_timespec_user ts;

	if (copy_from_user(&ts, uts, sizeof(ts)))
		return -EFAULT;
	if (ts.tv_sec < 0 || ts.tv_nsec < 0 || ts.tv_nsec >= 1000000000LL)
		return -EINVAL;
	if ((u64)ts.tv_sec > (~0ULL - (u64)ts.tv_nsec) / 1000000000ULL)
		*ns = ~0ULL;
	else
		*ns = (u64)ts.tv_sec * 1000000000ULL + (u64)ts.tv_nsec;
	return 0;
}

static u64 sat_add(u64 a, u64 b)
{
	return a + b < a ? ~0ULL : a + b;
}

// The sleep's deadline on the monotonic clock for an absolute time on
// the real-time or the monotonic clock; never 0, which means none.
static u64 futex_deadline(u64 t, bool realtime)
{
	u64 deadline = t;

	if (realtime) {
		u64 now = ktime_get_real_ns();
		deadline = sat_add(ktime_get_ns(), t > now ? t - now : 0);
	}
	return deadline ? deadline : 1;
}

static bool futex_cmd_has_timeout(int cmd)
{
	return cmd == FUTEX_WAIT || cmd == FUTEX_LOCK_PI || cmd == FUTEX_LOCK_PI2 ||
	       cmd == FUTEX_WAIT_BITSET || cmd == FUTEX_WAIT_REQUEUE_PI;
}

SYSCALL_DEFINE6(futex, UserPtr<u32>, uaddr, int, op, u32, val, unsigned long, utime, UserPtr<u32>,
		uaddr2, u32, val3)
{
	int cmd = op & FUTEX_CMD_MASK;
	u64 deadline = 0;
	bool has_timeout = false;

	if (utime && futex_cmd_has_timeout(cmd)) {
		u64 t;
		int ret = get_futex_timeout(UserPtr<const void>::from_addr(utime), &t);
		if (ret)
			return ret;
		has_timeout = true;
		if (cmd == FUTEX_WAIT)
			deadline = sat_add(ktime_get_ns(), t); // relative
		else
			deadline = futex_deadline(t, (op & FUTEX_CLOCK_REALTIME) != 0);
	}
	u32 val2 = (u32)utime;
	return do_futex(uaddr, op, val, deadline, has_timeout, uaddr2, val2, val3);
}

SYSCALL_DEFINE2(set_robust_list, UserPtr<struct robust_list_head>, head, size_t, len)
{
	if (unlikely(len != sizeof(struct robust_list_head)))
		return -EINVAL;
	current->robust_list = head;
	return 0;
}

SYSCALL_DEFINE3(get_robust_list, int, pid, UserPtr<UserPtr<struct robust_list_head>>, head_ptr,
		UserPtr<size_t>, len_ptr)
{
	UserPtr<struct robust_list_head> head;
	{
		ReadLockIrqSaveGuard g(&tasklist_lock);
		struct task_struct *p = pid ? find_task_by_vpid(pid) : current;
		if (!p)
			return -ESRCH;
		if (p != current && !same_thread_group(p, current) && !capable(CAP_SYS_PTRACE))
			return -EPERM;
		head = p->robust_list;
	}
	if (put_user(sizeof(struct robust_list_head), len_ptr))
		return -EFAULT;
	if (copy_to_user(head_ptr, &head, sizeof(head)))
		return -EFAULT;
	return 0;
}

SYSCALL_DEFINE4(futex_wake, UserPtr<u32>, uaddr, unsigned long, mask, int, nr, unsigned int, flags)
{
	if (flags & ~0x83U)
		return -EINVAL;
	if ((flags & 3) != 2)
		return -EINVAL;
	if (mask >> 32)
		return -EINVAL;
	// A mask of 0 matches nobody and is refused; nr 0 wakes nobody.
	return futex_wake(uaddr, futex2_to_flags(flags) | FLAGS_STRICT, nr, (u32)mask);
}

/* ---- The newer calls: one flags word per futex ---- */

#define FUTEX2_SIZE_MASK 0x03
#define FUTEX2_SIZE_U32 0x02
#define FUTEX2_PRIVATE FUTEX_PRIVATE_FLAG
#define FUTEX2_VALID_MASK (FUTEX2_SIZE_MASK | FUTEX2_PRIVATE)
#define FUTEX_WAITV_MAX 128

struct futex_waitv {
	u64 val;
	u64 uaddr;
	u32 flags;
	u32 __reserved;
};
static_assert(sizeof(struct futex_waitv) == 24, "futex_waitv is 24 bytes for every caller");

// Only 32-bit words, private or shared.
static bool futex2_flags_valid(unsigned int flags2)
{
	return !(flags2 & ~FUTEX2_VALID_MASK) && (flags2 & FUTEX2_SIZE_MASK) == FUTEX2_SIZE_U32;
}

static unsigned int futex2_to_flags(unsigned int flags2)
{
	return (flags2 & FUTEX2_SIZE_MASK) | ((flags2 & FUTEX2_PRIVATE) ? 0 : FLAGS_SHARED);
}

// An absolute timeout on CLOCK_REALTIME or CLOCK_MONOTONIC.
static int futex2_setup_timeout(UserPtr<const void> timeout, int clockid, u64 *deadline)
{
	u64 t;

	if (clockid != CLOCK_REALTIME && clockid != CLOCK_MONOTONIC)
		return -EINVAL;
	int ret = get_futex_timeout(timeout, &t);
	if (ret)
		return ret;
	*deadline = futex_deadline(t, clockid == CLOCK_REALTIME);
	return 0;
}

static int futex_parse_waitv(struct futex_vector *vs, UserPtr<const struct futex_waitv> uwaitv, unsigned int nr)
{
	for (unsigned int i = 0; i < nr; i++) {
		struct futex_waitv aux;
		if (copy_from_user(&aux, uwaitv + i, sizeof(aux)))
			return -EFAULT;
		if (!futex2_flags_valid(aux.flags) || aux.__reserved)
			return -EINVAL;
		if (aux.val >> 32)
			return -EINVAL;
		vs[i].flags = futex2_to_flags(aux.flags);
		vs[i].val = aux.val;
		vs[i].uaddr = UserPtr<u32>::from_addr(aux.uaddr);
	}
	return 0;
}

SYSCALL_DEFINE5(futex_waitv, UserPtr<const struct futex_waitv>, waiters, unsigned int, nr_futexes, unsigned int,
		flags, UserPtr<const void>, timeout, int, clockid)
{
	u64 deadline = 0;
	int ret;

	if (flags)
		return -EINVAL;
	if (!nr_futexes || nr_futexes > FUTEX_WAITV_MAX || !waiters)
		return -EINVAL;
	if (timeout) {
		ret = futex2_setup_timeout(timeout, clockid, &deadline);
		if (ret)
			return ret;
	}
	auto *vs = static_cast<struct futex_vector *>(kcalloc(nr_futexes, sizeof(struct futex_vector), GFP_KERNEL));
	if (!vs)
		return -ENOMEM;
	ret = futex_parse_waitv(vs, waiters, nr_futexes);
	if (!ret)
		ret = futex_wait_multiple(vs, (int)nr_futexes, deadline);
	kfree(vs);
	return ret;
}

SYSCALL_DEFINE6(futex_wait, UserPtr<u32>, uaddr, unsigned long, val, unsigned long, mask, unsigned int, flags,
		UserPtr<const void>, timeout, int, clockid)
{
	u64 deadline = 0;

	if (!futex2_flags_valid(flags))
		return -EINVAL;
	if ((val >> 32) || (mask >> 32))
		return -EINVAL;
	if (timeout) {
		int ret = futex2_setup_timeout(timeout, clockid, &deadline);
		if (ret)
			return ret;
	}
	// The deadline is absolute: a restarted call waits for the same one.
	return __futex_wait(uaddr, futex2_to_flags(flags), (u32)val, deadline, (u32)mask);
}

SYSCALL_DEFINE4(futex_requeue, UserPtr<const struct futex_waitv>, waiters, unsigned int, flags, int, nr_wake, int,
		nr_requeue)
{
	struct futex_vector vs[2];

	if (flags || !waiters)
		return -EINVAL;
	int ret = futex_parse_waitv(vs, waiters, 2);
	if (ret)
		return ret;
	u32 cmpval = (u32)vs[0].val;
	return futex_requeue(vs[0].uaddr, vs[0].flags, vs[1].uaddr, vs[1].flags, nr_wake, nr_requeue, &cmpval,
			     false);
}
