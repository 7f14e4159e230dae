/*
 * Futexes: user-space words the kernel can wait on and wake, priority-
 * inheriting user mutexes, and the robust lists a dying thread's mutexes
 * are released through.
 */
#pragma once

#include <kavro/compiler.h>
#include <kavro/list.h>
#include <kavro/types.h>
#include <kavro/user_ptr.h>

struct task_struct;

#define FUTEX_WAIT 0
#define FUTEX_WAKE 1
#define FUTEX_FD 2
#define FUTEX_REQUEUE 3
#define FUTEX_CMP_REQUEUE 4
#define FUTEX_WAKE_OP 5
#define FUTEX_LOCK_PI 6
#define FUTEX_UNLOCK_PI 7
#define FUTEX_TRYLOCK_PI 8
#define FUTEX_WAIT_BITSET 9
#define FUTEX_WAKE_BITSET 10
#define FUTEX_WAIT_REQUEUE_PI 11
#define FUTEX_CMP_REQUEUE_PI 12
#define FUTEX_LOCK_PI2 13
#define FUTEX_PRIVATE_FLAG 128
#define FUTEX_CLOCK_REALTIME 256
#define FUTEX_CMD_MASK ~(FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME)
#define FUTEX_BITSET_MATCH_ANY 0xffffffffU

#define FUTEX_WAITERS 0x80000000U
#define FUTEX_OWNER_DIED 0x40000000U
#define FUTEX_TID_MASK 0x3fffffffU

#define ROBUST_LIST_LIMIT 2048

/* futex_state */
#define FUTEX_STATE_OK 0
#define FUTEX_STATE_EXITING 1
#define FUTEX_STATE_DEAD 2

struct robust_list {
	UserPtr<struct robust_list> next;
};

struct robust_list_head {
	struct robust_list list;
	long futex_offset;
	UserPtr<struct robust_list> list_op_pending;
};
static_assert(sizeof(struct robust_list_head) == 24);

extern "C" {
void futex_init(void);
/* A thread's futexes at exit or exec: robust list, PI states. */
void futex_exit_release(struct task_struct *tsk);
void futex_exec_release(struct task_struct *tsk);
/* Wakes up to nr waiters on a private futex of the current process. */
int futex_wake_user(UserPtr<int> uaddr, int nr);
long do_futex(UserPtr<u32> uaddr, int op, u32 val, u64 timeout_ns, bool has_timeout,
	      UserPtr<u32> uaddr2, u32 val2, u32 val3);
}
