/*
 * Signals: sets, queues, dispositions and the calls that send and take
 * them.
 */
#pragma once

#include <kavro/compiler.h>
#include <kavro/errno.h>
#include <kavro/list.h>
#include <kavro/spinlock_types.h>
#include <kavro/types.h>
#include <kavro/user_ptr.h>
#include <kavro/wait.h>
#include <kavro/refcount.h>
#include <kavro/signal_types.h>
#include <uapi/asm/signal.h>

#define _NSIG 64
#define SIGRTMIN 32
#define SIGRTMAX _NSIG


static inline void sigaddset(sigset_t *set, int sig) { set->sig[0] |= 1UL << (sig - 1); }
static inline void sigdelset(sigset_t *set, int sig) { set->sig[0] &= ~(1UL << (sig - 1)); }
static inline bool sigismember(const sigset_t *set, int sig) { return (set->sig[0] >> (sig - 1)) & 1; }
static inline void sigemptyset(sigset_t *set) { set->sig[0] = 0; }
static inline void sigfillset(sigset_t *set) { set->sig[0] = ~0UL; }
static inline bool sigisemptyset(const sigset_t *set) { return set->sig[0] == 0; }
static inline void sigorsets(sigset_t *r, const sigset_t *a, const sigset_t *b) { r->sig[0] = a->sig[0] | b->sig[0]; }
static inline void sigandnsets(sigset_t *r, const sigset_t *a, const sigset_t *b) { r->sig[0] = a->sig[0] & ~b->sig[0]; }
static inline void sigdelsetmask(sigset_t *set, unsigned long mask) { set->sig[0] &= ~mask; }
static inline void sigaddsetmask(sigset_t *set, unsigned long mask) { set->sig[0] |= mask; }
#define sigmask(sig) (1UL << ((sig) - 1))

/* Signal classes of the standard signals (bit n-1 for signal n). */
#define SIG_KERNEL_ONLY_MASK (sigmask(SIGKILL) | sigmask(SIGSTOP))
#define SIG_KERNEL_STOP_MASK (sigmask(SIGSTOP) | sigmask(SIGTSTP) | sigmask(SIGTTIN) | sigmask(SIGTTOU))
#define SIG_KERNEL_IGNORE_MASK (sigmask(SIGCHLD) | sigmask(SIGCONT) | sigmask(SIGURG) | sigmask(SIGWINCH))
#define SIG_KERNEL_COREDUMP_MASK                                                                   \
	(sigmask(SIGQUIT) | sigmask(SIGILL) | sigmask(SIGTRAP) | sigmask(SIGABRT) | sigmask(SIGBUS) | \
	 sigmask(SIGFPE) | sigmask(SIGSEGV) | sigmask(SIGXCPU) | sigmask(SIGXFSZ) | sigmask(SIGSYS))
static_assert(SIG_KERNEL_ONLY_MASK == 0x40100UL);
static_assert(SIG_KERNEL_STOP_MASK == 0x3C0000UL);
static_assert(SIG_KERNEL_IGNORE_MASK == 0x8430000UL);
static_assert(SIG_KERNEL_COREDUMP_MASK == 0x418004FCUL);

#define siginmask(sig, mask) ((sig) > 0 && (sig) < SIGRTMIN && (sigmask(sig) & (mask)))
#define sig_kernel_only(sig) siginmask(sig, SIG_KERNEL_ONLY_MASK)
#define sig_kernel_stop(sig) siginmask(sig, SIG_KERNEL_STOP_MASK)
#define sig_kernel_ignore(sig) siginmask(sig, SIG_KERNEL_IGNORE_MASK)
#define sig_kernel_coredump(sig) siginmask(sig, SIG_KERNEL_COREDUMP_MASK)
#define valid_signal(sig) ((unsigned long)(sig) <= _NSIG)

/* Handler values. */
#define SIG_DFL ((__sighandler_t)0)
#define SIG_IGN ((__sighandler_t)1)
typedef unsigned long __sighandler_t;

/* sa_flags */
#define SA_NOCLDSTOP 0x00000001UL
#define SA_NOCLDWAIT 0x00000002UL
#define SA_SIGINFO 0x00000004UL
#define SA_UNSUPPORTED 0x00000400UL
#define SA_EXPOSE_TAGBITS 0x00000800UL
#define SA_RESTORER 0x04000000UL
#define SA_ONSTACK 0x08000000UL
#define SA_RESTART 0x10000000UL
#define SA_NODEFER 0x40000000UL
#define SA_RESETHAND 0x80000000UL

/* sigprocmask how */
#define SIG_BLOCK 0
#define SIG_UNBLOCK 1
#define SIG_SETMASK 2

/* si_code values */
#define SI_USER 0
#define SI_QUEUE -1
#define SI_TIMER -2
#define SI_TKILL -6
#define CLD_EXITED 1
#define CLD_KILLED 2
#define CLD_DUMPED 3
#define CLD_TRAPPED 4
#define CLD_STOPPED 5
#define CLD_CONTINUED 6

/* sigaltstack */
#define SS_ONSTACK 1
#define SS_DISABLE 2
#define SS_AUTODISARM (1U << 31)
#define SS_FLAG_BITS SS_AUTODISARM
#define MINSIGSTKSZ 2048

union sigval {
	int sival_int;
	unsigned long sival_ptr;
};

/* The in-kernel signal information: the first 48 bytes of the user record. */
struct kernel_siginfo {
	int si_signo;
	int si_errno;
	int si_code;
	union {
		struct {
			int _pid;
			u32 _uid;
		} _kill;
		struct {
			int _tid;
			int _overrun;
			union sigval _sigval;
			int _sys_private;
		} _timer;
		struct {
			int _pid;
			u32 _uid;
			union sigval _sigval;
		} _rt;
		struct {
			int _pid;
			u32 _uid;
			int _status;
			long _utime;
			long _stime;
		} _sigchld;
		struct {
			unsigned long _addr;
			union {
				int _trapno;
				short _addr_lsb;
				struct {
					char _dummy_bnd[8];
					unsigned long _lower;
					unsigned long _upper;
				} _addr_bnd;
				struct {
					char _dummy_pkey[8];
					u32 _pkey;
				} _addr_pkey;
			};
		} _sigfault;
		struct {
			long _band;
			int _fd;
		} _sigpoll;
		struct {
			unsigned long _call_addr;
			int _syscall;
			unsigned int _arch;
		} _sigsys;
	} _sifields;
};
#define si_pid _sifields._kill._pid
#define si_uid _sifields._kill._uid
#define si_status _sifields._sigchld._status
#define si_utime _sifields._sigchld._utime
#define si_stime _sifields._sigchld._stime
#define si_value _sifields._rt._sigval
#define si_tid _sifields._timer._tid
#define si_overrun _sifields._timer._overrun
#define si_sys_private _sifields._timer._sys_private
#define si_addr _sifields._sigfault._addr
#define si_trapno _sifields._sigfault._trapno

/* The user record: 128 bytes. */
struct siginfo_user {
	union {
		struct kernel_siginfo k;
		char pad[128];
	};
};
static_assert(sizeof(struct siginfo_user) == 128);

/* Markers instead of a record. */
#define SEND_SIG_NOINFO ((struct kernel_siginfo *)0)
#define SEND_SIG_PRIV ((struct kernel_siginfo *)1)


struct sigqueue {
	struct list_head list;
	int flags;
	struct kernel_siginfo info;
};

/* sigqueue.flags: the entry belongs to a timer and is reused for every expiry. */
#define SIGQUEUE_PREALLOC 1

struct sigaction_k {
	__sighandler_t sa_handler;
	unsigned long sa_flags;
	unsigned long sa_restorer;
	sigset_t sa_mask;
};

struct k_sigaction {
	struct sigaction_k sa;
};

struct sighand_struct {
	spinlock_t siglock;
	refcount_t count;
	wait_queue_head_t signalfd_wqh;
	struct k_sigaction action[_NSIG];
};

/* The user's record of an alternate stack. */
struct stack_t_user {
	unsigned long ss_sp;
	int ss_flags;
	int __pad;
	unsigned long ss_size;
};
static_assert(sizeof(struct stack_t_user) == 24);

struct ksignal {
	struct k_sigaction ka;
	struct kernel_siginfo info;
	int sig;
};


struct task_struct;
struct pt_regs;
struct pid;

static inline void init_sigpending(struct sigpending *sig)
{
	sigemptyset(&sig->signal);
	INIT_LIST_HEAD(&sig->list);
}

static inline void clear_siginfo(struct kernel_siginfo *info)
{
	__builtin_memset(info, 0, sizeof(*info));
}

extern "C" {
void flush_sigqueue(struct sigpending *queue);
void flush_signals(struct task_struct *t);
void flush_signal_handlers(struct task_struct *t, int force_default);
void recalc_sigpending(void);
void recalc_sigpending_and_wake(struct task_struct *t);
void signal_wake_up_state(struct task_struct *t, unsigned int state);
int send_sig(int sig, struct task_struct *p, int priv);
int send_sig_info(int sig, struct kernel_siginfo *info, struct task_struct *p);
int do_send_sig_info(int sig, struct kernel_siginfo *info, struct task_struct *p, int type);
int group_send_sig_info(int sig, struct kernel_siginfo *info, struct task_struct *p, int type);
int kill_pid_info(int sig, struct kernel_siginfo *info, struct pid *pid);
/* Checks and sends to pid's task with the scope type names (thread, process, group). */
int kill_pid_info_type(int sig, struct kernel_siginfo *info, struct pid *pid, int type);
int kill_pgrp(struct pid *pid, int sig, int priv);
/* Every process of the group; the caller holds tasklist_lock. */
int __kill_pgrp_info(int sig, struct kernel_siginfo *info, struct pid *pgrp);
void force_sig(int sig);
void force_fatal_sig(int sig);
int force_sig_info(struct kernel_siginfo *info);
void force_sig_fault(int sig, int code, void *addr);
void force_sigsegv(int sig);
bool get_signal(struct ksignal *ksig);
void signal_setup_done(int failed, struct ksignal *ksig, int stepping);
int dequeue_signal(sigset_t *mask, struct kernel_siginfo *info, int *type);
void set_current_blocked(sigset_t *newset);
int set_user_sigmask(UserPtr<const sigset_t> umask, size_t sigsetsize);
void restore_saved_sigmask_unless(bool interrupted);
void __set_current_blocked(const sigset_t *newset);
int sigprocmask(int how, sigset_t *set, sigset_t *oldset);
int do_sigaction(int sig, struct k_sigaction *act, struct k_sigaction *oact);
int do_notify_parent(struct task_struct *tsk, int sig);
void exit_signals(struct task_struct *tsk);
int restore_altstack(UserPtr<const struct stack_t_user> uss);
int __save_altstack(UserPtr<struct stack_t_user> uss, unsigned long sp);
bool on_sig_stack(unsigned long sp);
unsigned long sigsp(unsigned long sp, struct ksignal *ksig);
int copy_siginfo_to_user(UserPtr<struct siginfo_user> to, const struct kernel_siginfo *from);
/* The queue entry a timer keeps for its notifications. */
struct sigqueue *sigqueue_alloc(void);
void sigqueue_free(struct sigqueue *q);
int send_sigqueue(struct sigqueue *q, struct pid *pid, int type);
}
