/*
 * The wait state of one select or poll call, and the call bodies.
 */
#pragma once

#include <kavro/poll.h>
#include <kavro/time64.h>
#include <kavro/user_ptr.h>
#include <kavro/wait.h>

struct task_struct;

struct poll_table_entry {
	struct file *filp;
	__poll_t key;
	struct wait_queue_entry wait;
	wait_queue_head_t *wait_address;
};

#define N_INLINE_POLL_ENTRIES 9

struct poll_table_page;

struct poll_wqueues {
	poll_table pt;
	struct poll_table_page *table;
	struct task_struct *polling_task;
	int triggered;
	int error;
	int inline_index;
	struct poll_table_entry inline_entries[N_INLINE_POLL_ENTRIES];
};

struct pollfd {
	int fd;
	short events;
	short revents;
};
static_assert(sizeof(struct pollfd) == 8);

/* Masks of the select sets. */
#define POLLIN_SET (POLLRDNORM | POLLRDBAND | POLLIN | POLLHUP | POLLERR | POLLNVAL)
#define POLLOUT_SET (POLLWRBAND | POLLWRNORM | POLLOUT | POLLERR | POLLNVAL)
#define POLLEX_SET (POLLPRI | POLLNVAL)
#define DEFAULT_POLLMASK (POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM)

extern "C" {
void poll_initwait(struct poll_wqueues *pwq);
void poll_freewait(struct poll_wqueues *pwq);
int poll_select_set_timeout(struct timespec64 *to, time64_t sec, long nsec);
int core_sys_select(int n, UserPtr<unsigned long> inp, UserPtr<unsigned long> outp,
		    UserPtr<unsigned long> exp, struct timespec64 *end_time);
int do_sys_poll(UserPtr<struct pollfd> ufds, unsigned int nfds, struct timespec64 *end_time);
long ksys_select(int n, UserPtr<unsigned long> inp, UserPtr<unsigned long> outp,
		 UserPtr<unsigned long> exp, UserPtr<struct __kernel_old_timeval> tvp);
long ksys_poll(UserPtr<struct pollfd> ufds, unsigned int nfds, int timeout_msecs);
long ksys_ppoll(UserPtr<struct pollfd> ufds, unsigned int nfds,
		UserPtr<struct __kernel_timespec> tsp, UserPtr<const void> sigmask, size_t sigsetsize);
long ksys_pselect6(int n, UserPtr<unsigned long> inp, UserPtr<unsigned long> outp,
		   UserPtr<unsigned long> exp, UserPtr<struct __kernel_timespec> tsp,
		   UserPtr<const void> sig);
int poll_kernel(struct pollfd *fds, unsigned int nfds, struct timespec64 *end_time);
/* Readiness of one file: its poll operation, or the default mask. */
__poll_t vfs_poll(struct file *file, poll_table *pt);
}
