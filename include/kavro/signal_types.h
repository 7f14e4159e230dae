/* The signal types a task record embeds. */
#pragma once

#include <kavro/list.h>
#include <kavro/types.h>
#include <kavro/user_ptr.h>

// Host test builds link against a C library with a sigset_t of its own.
#ifdef KAVRO_HOSTED_BUILD
#define sigset_t kavro_sigset_t
#endif

typedef struct {
	unsigned long sig[1];
} sigset_t;

struct sigpending {
	struct list_head list;
	sigset_t signal;
};

/* How a system call interrupted by a signal resumes after the handler. */
struct restart_block {
	unsigned long arch_data;
	long (*fn)(struct restart_block *);
	union {
		struct {
			int clockid;
			int type;
			UserPtr<void> rmtp;
			u64 expires;
		} nanosleep;
		struct {
			UserPtr<u32> uaddr;
			u32 val;
			u32 flags;
			u32 bitset;
			u64 time;
		} futex;
	};
};

extern "C" long do_no_restart_syscall(struct restart_block *param);
