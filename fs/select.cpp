/*
 * select and poll: the poll table that registers a waiter on every wait
 * queue a file may wake, the passes over the descriptors, and the sleep
 * between passes that a wake-up can never slip past.
 */
#include <kavro/bitops.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/fs.h>
#include <kavro/gfp.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/mm.h>
#include <kavro/poll.h>
#include <kavro/poll_wait.h>
#include <kavro/sched.h>
#include <kavro/signal.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/time64.h>
#include <kavro/timekeeping.h>
#include <kavro/uaccess.h>
#include <kavro/vmalloc.h>

struct poll_table_page {
	struct poll_table_page *next;
	struct poll_table_entry *entry;
	struct poll_table_entry entries[];
};

#define POLL_TABLE_FULL(table) \
	((unsigned long)((table)->entry + 1) > PAGE_SIZE + (unsigned long)(table))

extern "C" __poll_t vfs_poll(struct file *file, poll_table *pt)
{
	if (!file->f_op || !file->f_op->poll)
		return DEFAULT_POLLMASK;
	return file->f_op->poll(file, pt);
}

static int pollwake(struct wait_queue_entry *wait, unsigned int mode, int sync, void *key)
{
	struct poll_table_entry *entry = container_of(wait, struct poll_table_entry, wait);
	struct poll_wqueues *pwq = (struct poll_wqueues *)wait->private_;

	if (key && !(key_to_poll(key) & entry->key))
		return 0;

	// triggered before the wake-up: the sleeper tests it after setting its
	// state, so the wake-up is never lost.
	smp_wmb();
	pwq->triggered = 1;
	struct wait_queue_entry dummy = *wait;
	dummy.private_ = pwq->polling_task;
	return default_wake_function(&dummy, mode, sync, key);
}

static struct poll_table_entry *poll_get_entry(struct poll_wqueues *p)
{
	struct poll_table_page *table = p->table;

	if (p->inline_index < N_INLINE_POLL_ENTRIES)
		return p->inline_entries + p->inline_index++;

	if (!table || POLL_TABLE_FULL(table)) {
		struct poll_table_page *new_table =
			(struct poll_table_page *)__get_free_page(GFP_KERNEL);
		if (!new_table) {
			p->error = -ENOMEM;
			return nullptr;
		}
		new_table->entry = new_table->entries;
		new_table->next = table;
		p->table = new_table;
		table = new_table;
	}
	return table->entry++;
}

static void __pollwait(struct file *filp, wait_queue_head_t *wait_address, poll_table *p)
{
	struct poll_wqueues *pwq = container_of(p, struct poll_wqueues, pt);
	struct poll_table_entry *entry = poll_get_entry(pwq);
	if (!entry)
		return;
	entry->filp = get_file(filp);
	entry->wait_address = wait_address;
	entry->key = p->_key;
	entry->wait.flags = 0;
	entry->wait.func = pollwake;
	entry->wait.private_ = pwq;
	INIT_LIST_HEAD(&entry->wait.entry);
	add_wait_queue(wait_address, &entry->wait);
	// The readiness tests that follow must not move before the
	// registration: wakers test for waiters without the queue lock.
	smp_mb();
}

extern "C" void poll_initwait(struct poll_wqueues *pwq)
{
	init_poll_funcptr(&pwq->pt, __pollwait);
	pwq->polling_task = current;
	pwq->triggered = 0;
	pwq->error = 0;
	pwq->table = nullptr;
	pwq->inline_index = 0;
}

static void free_poll_entry(struct poll_table_entry *entry)
{
	remove_wait_queue(entry->wait_address, &entry->wait);
	fput(entry->filp);
}

extern "C" void poll_freewait(struct poll_wqueues *pwq)
{
	struct poll_table_page *p = pwq->table;

	for (int i = 0; i < pwq->inline_index; i++)
		free_poll_entry(pwq->inline_entries + i);
	while (p) {
		struct poll_table_entry *entry = p->entry;
		do {
			entry--;
			free_poll_entry(entry);
		} while (entry > p->entries);
		struct poll_table_page *old = p;
		p = p->next;
		free_page((unsigned long)old);
	}
}

static bool timespec_is_zero(const struct timespec64 *t)
{
	return t->tv_sec == 0 && t->tv_nsec == 0;
}

// One sleep between passes; false when the time ran out.
static bool poll_schedule_timeout(struct poll_wqueues *pwq, const struct timespec64 *end_time)
{
	long timeout = MAX_SCHEDULE_TIMEOUT;
	bool expired = false;

	if (end_time) {
		struct timespec64 now;
		ktime_get_ts64(&now);
		s64 left_ns = (end_time->tv_sec - now.tv_sec) * 1000000000LL + (end_time->tv_nsec - now.tv_nsec);
		if (left_ns <= 0)
			return false;
		timeout = (long)((left_ns * HZ + 999999999LL) / 1000000000LL);
	}

	set_current_state(TASK_INTERRUPTIBLE);
	if (!pwq->triggered) {
		long left = schedule_timeout(timeout);
		expired = end_time && left == 0;
	}
	__set_current_state(TASK_RUNNING);
	WRITE_ONCE(pwq->triggered, 0);
	smp_mb();
	return !expired;
}

extern "C" int poll_select_set_timeout(struct timespec64 *to, time64_t sec, long nsec)
{
	struct timespec64 ts = {.tv_sec = sec, .tv_nsec = nsec};

	if (sec < 0 || nsec < 0 || nsec >= 1000000000L)
		return -EINVAL;

	if (!sec && !nsec) {
		to->tv_sec = to->tv_nsec = 0;
	} else {
		ktime_get_ts64(to);
		*to = timespec64_add_safe(*to, ts);
	}
	return 0;
}

/* ---- select ---- */

struct fd_set_bits {
	unsigned long *in, *out, *ex;
	unsigned long *res_in, *res_out, *res_ex;
};

static int max_select_fd(unsigned long n, struct fd_set_bits *fds)
{
	struct files_struct *files = current_files();
	unsigned long words = BITS_TO_LONGS(n);
	unsigned long max = 0;

	SpinLockGuard<spinlock_t> g(&files->file_lock);
	for (unsigned long i = 0; i < words; i++) {
		unsigned long set = fds->in[i] | fds->out[i] | fds->ex[i];
		if (i == words - 1 && n % BITS_PER_LONG)
			set &= (1UL << (n % BITS_PER_LONG)) - 1;
		if (!set)
			continue;
		if (set & ~files->open_fds[i])
			return -EBADF;
		max = i * BITS_PER_LONG + BITS_PER_LONG - __builtin_clzl(set);
	}
	return (int)max;
}

static int do_select(int n, struct fd_set_bits *fds, struct timespec64 *end_time)
{
	struct poll_wqueues table;
	poll_table *wait;
	int retval, i;
	bool timed_out = false;

	retval = max_select_fd((unsigned long)n, fds);
	if (retval < 0)
		return retval;
	n = retval;

	poll_initwait(&table);
	wait = &table.pt;
	if (end_time && timespec_is_zero(end_time)) {
		wait->_qproc = nullptr;
		timed_out = true;
	}

	retval = 0;
	for (;;) {
		unsigned long *rinp = fds->res_in, *routp = fds->res_out, *rexp = fds->res_ex;
		unsigned long *inp = fds->in, *outp = fds->out, *exp = fds->ex;

		for (i = 0; i < n; ++rinp, ++routp, ++rexp) {
			unsigned long in = *inp++, out = *outp++, ex = *exp++;
			unsigned long all_bits = in | out | ex;
			unsigned long res_in = 0, res_out = 0, res_ex = 0;

			if (all_bits == 0) {
				i += BITS_PER_LONG;
				continue;
			}
			for (unsigned long bit = 1; bit && i < n; bit <<= 1, i++) {
				if (!(bit & all_bits))
					continue;
				__poll_t mask = POLLNVAL;
				struct file *f = fget((unsigned int)i);
				if (f) {
					wait->_key = POLLEX_SET | ((in & bit) ? POLLIN_SET : 0) |
						     ((out & bit) ? POLLOUT_SET : 0);
					mask = vfs_poll(f, wait);
					fput(f);
				}
				if ((mask & POLLIN_SET) && (in & bit)) {
					res_in |= bit;
					retval++;
					wait->_qproc = nullptr;
				}
				if ((mask & POLLOUT_SET) && (out & bit)) {
					res_out |= bit;
					retval++;
					wait->_qproc = nullptr;
				}
				if ((mask & POLLEX_SET) && (ex & bit)) {
					res_ex |= bit;
					retval++;
					wait->_qproc = nullptr;
				}
			}
			if (res_in)
				*rinp = res_in;
			if (res_out)
				*routp = res_out;
			if (res_ex)
				*rexp = res_ex;
		}
		wait->_qproc = nullptr;
		if (retval || timed_out || signal_pending(current))
			break;
		if (table.error) {
			retval = table.error;
			break;
		}
		if (!poll_schedule_timeout(&table, end_time))
			timed_out = true;
	}

	poll_freewait(&table);
	return retval;
}

extern "C" int core_sys_select(int n, UserPtr<unsigned long> inp, UserPtr<unsigned long> outp,
			       UserPtr<unsigned long> exp, struct timespec64 *end_time)
{
	struct fd_set_bits fds;
	unsigned long stack_fds[256 / sizeof(unsigned long)];
	unsigned long *bits = stack_fds;
	int ret;

	if (n < 0)
		return -EINVAL;

	struct files_struct *files = current_files();
	if ((unsigned int)n > files->max_fds)
		n = (int)files->max_fds;

	size_t words = BITS_TO_LONGS((unsigned long)n);
	size_t size = words * sizeof(unsigned long);
	if (size > sizeof(stack_fds) / 6) {
		bits = (unsigned long *)kvmalloc(6 * size, GFP_KERNEL);
		if (!bits)
			return -ENOMEM;
	}
	fds.in = bits;
	fds.out = bits + words;
	fds.ex = bits + 2 * words;
	fds.res_in = bits + 3 * words;
	fds.res_out = bits + 4 * words;
	fds.res_ex = bits + 5 * words;

	ret = -EFAULT;
	if ((inp ? copy_from_user(fds.in, inp, size) : (memset(fds.in, 0, size), 0)) ||
	    (outp ? copy_from_user(fds.out, outp, size) : (memset(fds.out, 0, size), 0)) ||
	    (exp ? copy_from_user(fds.ex, exp, size) : (memset(fds.ex, 0, size), 0)))
		goto out;
	memset(fds.res_in, 0, 3 * size);

	ret = do_select(n, &fds, end_time);
	if (ret < 0)
		goto out;
	if (!ret && signal_pending(current)) {
		ret = -ERESTARTNOHAND;
		goto out;
	}
	if ((inp && copy_to_user(inp, fds.res_in, size)) ||
	    (outp && copy_to_user(outp, fds.res_out, size)) ||
	    (exp && copy_to_user(exp, fds.res_ex, size)))
		ret = -EFAULT;
out:
	if (bits != stack_fds)
		kvfree(bits);
	return ret;
}

/* ---- poll ---- */

struct poll_list {
	struct poll_list *next;
	unsigned int len;
	struct pollfd entries[];
};

#define POLLFD_PER_PAGE ((PAGE_SIZE - sizeof(struct poll_list)) / sizeof(struct pollfd))
#define N_STACK_PPS ((256 - sizeof(struct poll_list)) / sizeof(struct pollfd))

static inline __poll_t do_pollfd(struct pollfd *pollfd, poll_table *pwait)
{
	int fd = pollfd->fd;
	__poll_t mask, filter;

	if (fd < 0)
		return 0;

	struct file *f = fget((unsigned int)fd);
	if (!f)
		return POLLNVAL;

	filter = ((__poll_t)(unsigned short)pollfd->events & 0x27FF) | POLLERR | POLLHUP;
	pwait->_key = filter;
	mask = vfs_poll(f, pwait);
	fput(f);
	return mask & filter;
}

static int do_poll(struct poll_list *list, struct poll_wqueues *wait, struct timespec64 *end_time)
{
	poll_table *pt = &wait->pt;
	int count = 0;
	bool timed_out = false;

	if (end_time && timespec_is_zero(end_time)) {
		pt->_qproc = nullptr;
		timed_out = true;
	}

	for (;;) {
		for (struct poll_list *walk = list; walk != nullptr; walk = walk->next) {
			struct pollfd *pfd = walk->entries, *pfd_end = pfd + walk->len;
			for (; pfd != pfd_end; pfd++) {
				__poll_t mask = do_pollfd(pfd, pt);
				pfd->revents = (short)mask;
				if (mask) {
					count++;
					pt->_qproc = nullptr;
				}
			}
		}
		pt->_qproc = nullptr;
		if (!count) {
			count = wait->error;
			if (signal_pending(current))
				count = -ERESTARTNOHAND;
		}
		if (count || timed_out)
			break;
		if (!poll_schedule_timeout(wait, end_time))
			timed_out = true;
	}
	return count;
}

extern "C" int do_sys_poll(UserPtr<struct pollfd> ufds, unsigned int nfds, struct timespec64 *end_time)
{
	struct poll_wqueues table;
	int err = -EFAULT, fdcount;
	long stack_pps[256 / sizeof(long)];
	struct poll_list *const head = (struct poll_list *)stack_pps;
	struct poll_list *walk = head;
	unsigned int todo = nfds, len;

	if (nfds > current_files()->nofile)
		return -EINVAL;

	len = nfds < N_STACK_PPS ? nfds : (unsigned int)N_STACK_PPS;
	for (;;) {
		walk->next = nullptr;
		walk->len = len;
		if (!len)
			break;
		if (copy_from_user(walk->entries, ufds + (nfds - todo), sizeof(struct pollfd) * walk->len))
			goto out_fds;
		todo -= walk->len;
		if (!todo)
			break;
		len = todo < POLLFD_PER_PAGE ? todo : (unsigned int)POLLFD_PER_PAGE;
		walk = walk->next = (struct poll_list *)kmalloc(sizeof(struct poll_list) + sizeof(struct pollfd) * len, GFP_KERNEL);
		if (!walk) {
			err = -ENOMEM;
			goto out_fds;
		}
	}

	poll_initwait(&table);
	fdcount = do_poll(head, &table, end_time);
	poll_freewait(&table);

	// revents go back whatever the result.
	for (walk = head; walk; walk = walk->next) {
		struct pollfd *fds = walk->entries;
		for (unsigned int j = 0; j < walk->len; j++, ufds = ufds + 1)
			if (put_user(fds[j].revents, user_ptr_cast<short>(ufds) + 3))
				goto out_fds;
	}
	err = fdcount;
out_fds:
	walk = head->next;
	while (walk) {
		struct poll_list *pos = walk;
		walk = walk->next;
		kfree(pos);
	}
	return err;
}

// poll over records in kernel memory, for callers inside the kernel.
extern "C" int poll_kernel(struct pollfd *fds, unsigned int nfds, struct timespec64 *end_time)
{
	struct poll_wqueues table;
	struct poll_list *head;

	head = (struct poll_list *)kmalloc(sizeof(*head) + nfds * sizeof(struct pollfd), GFP_KERNEL);
	if (!head)
		return -ENOMEM;
	head->next = nullptr;
	head->len = nfds;
	memcpy(head->entries, fds, nfds * sizeof(struct pollfd));

	poll_initwait(&table);
	int count = do_poll(head, &table, end_time);
	poll_freewait(&table);

	for (unsigned int i = 0; i < nfds; i++)
		fds[i].revents = head->entries[i].revents;
	kfree(head);
	return count;
}

/* ---- System-call bodies ---- */

extern "C" long ksys_select(int n, UserPtr<unsigned long> inp, UserPtr<unsigned long> outp,
			    UserPtr<unsigned long> exp, UserPtr<struct __kernel_old_timeval> tvp)
{
	struct timespec64 end_time, *to = nullptr;
	struct __kernel_old_timeval tv;

	if (tvp) {
		if (copy_from_user(&tv, tvp, sizeof(tv)))
			return -EFAULT;
		to = &end_time;
		if (poll_select_set_timeout(to, tv.tv_sec + (tv.tv_usec / 1000000),
					    (long)(tv.tv_usec % 1000000) * 1000))
			return -EINVAL;
	}
	int ret = core_sys_select(n, inp, outp, exp, to);
	if (tvp && to && !timespec_is_zero(to) && ret != -EFAULT) {
		struct timespec64 now, rts;
		ktime_get_ts64(&now);
		rts.tv_sec = to->tv_sec - now.tv_sec;
		rts.tv_nsec = to->tv_nsec - now.tv_nsec;
		if (rts.tv_nsec < 0) {
			rts.tv_sec--;
			rts.tv_nsec += 1000000000L;
		}
		if (rts.tv_sec < 0)
			rts.tv_sec = rts.tv_nsec = 0;
		tv.tv_sec = rts.tv_sec;
		tv.tv_usec = rts.tv_nsec / 1000;
		if (copy_to_user(tvp, &tv, sizeof(tv)) && ret == -ERESTARTNOHAND)
			ret = -EINTR;
	}
	return ret;
}

extern "C" long ksys_pselect6(int n, UserPtr<unsigned long> inp, UserPtr<unsigned long> outp,
			      UserPtr<unsigned long> exp, UserPtr<struct __kernel_timespec> tsp,
			      UserPtr<const void> sig)
{
	struct timespec64 end_time, *to = nullptr;
	struct __kernel_timespec ts;

	if (tsp) {
		if (copy_from_user(&ts, tsp, sizeof(ts)))
			return -EFAULT;
		to = &end_time;
		if (poll_select_set_timeout(to, ts.tv_sec, (long)ts.tv_nsec))
			return -EINVAL;
	}
	// The sixth argument points at the mask's address and size.
	struct {
		u64 p;
		u64 size;
	} pack = {};
	if (sig && copy_from_user(&pack, sig, sizeof(pack)))
		return -EFAULT;
	int err = set_user_sigmask(UserPtr<const sigset_t>::from_addr(pack.p), pack.size);
	if (err)
		return err;
	long ret = core_sys_select(n, inp, outp, exp, to);
	restore_saved_sigmask_unless(ret == -ERESTARTNOHAND);
	return ret;
}

extern "C" long ksys_poll(UserPtr<struct pollfd> ufds, unsigned int nfds, int timeout_msecs)
{
	struct timespec64 end_time, *to = nullptr;

	if (timeout_msecs >= 0) {
		to = &end_time;
		poll_select_set_timeout(to, timeout_msecs / 1000, 1000000L * (timeout_msecs % 1000));
	}
	long ret = do_sys_poll(ufds, nfds, to);
	// Restarting with the saved end time needs the restart-block layer.
	if (ret == -ERESTARTNOHAND)
		ret = -EINTR;
	return ret;
}

extern "C" long ksys_ppoll(UserPtr<struct pollfd> ufds, unsigned int nfds,
			   UserPtr<struct __kernel_timespec> tsp, UserPtr<const void> sigmask,
			   size_t sigsetsize)
{
	struct timespec64 end_time, *to = nullptr;
	struct __kernel_timespec ts;

	if (tsp) {
		if (copy_from_user(&ts, tsp, sizeof(ts)))
			return -EFAULT;
		to = &end_time;
		if (poll_select_set_timeout(to, ts.tv_sec, (long)ts.tv_nsec))
			return -EINVAL;
	}
	int err = set_user_sigmask(user_ptr_cast<const sigset_t>(sigmask), sigsetsize);
	if (err)
		return err;
	long ret = do_sys_poll(ufds, nfds, to);
	restore_saved_sigmask_unless(ret == -ERESTARTNOHAND);
	return ret;
}
