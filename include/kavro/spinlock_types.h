/*
 * Lock words of the busy-waiting locks.
 *
 * The queued spinlock is one 32-bit word read as the whole value, as the
 * bytes `locked` and `pending`, or as the halves `locked_pending` and
 * `tail`; the byte and half-word stores of the owner rely on x86's
 * little-endian layout. The queued rwlock is a reader/writer count word
 * plus a spinlock that orders its slow-path waiters.
 */
#pragma once

#include <kavro/types.h>

typedef struct qspinlock {
	union {
		atomic_t val;
		struct {
			u8 locked;
			u8 pending;
		};
		struct {
			u16 locked_pending;
			u16 tail;
		};
	};
} arch_spinlock_t;

static_assert(sizeof(struct qspinlock) == 4, "the spinlock is one 32-bit word");

/* Field layout of the spinlock word. */
#define _Q_LOCKED_OFFSET 0
#define _Q_LOCKED_BITS 8
#define _Q_LOCKED_MASK 0x000000ffU
#define _Q_PENDING_OFFSET 8
#define _Q_PENDING_BITS 8
#define _Q_PENDING_MASK 0x0000ff00U
#define _Q_TAIL_IDX_OFFSET 16
#define _Q_TAIL_IDX_BITS 2
#define _Q_TAIL_IDX_MASK 0x00030000U
#define _Q_TAIL_CPU_OFFSET 18
#define _Q_TAIL_CPU_BITS 14
#define _Q_TAIL_CPU_MASK 0xfffc0000U
#define _Q_TAIL_OFFSET _Q_TAIL_IDX_OFFSET
#define _Q_TAIL_MASK (_Q_TAIL_IDX_MASK | _Q_TAIL_CPU_MASK)
#define _Q_LOCKED_PENDING_MASK (_Q_LOCKED_MASK | _Q_PENDING_MASK)

#define _Q_LOCKED_VAL (1U << _Q_LOCKED_OFFSET)
#define _Q_PENDING_VAL (1U << _Q_PENDING_OFFSET)
/* Held, and a halted waiter of the paravirtual slow path is hashed. */
#define _Q_SLOW_VAL (3U << _Q_LOCKED_OFFSET)

#define __ARCH_SPIN_LOCK_UNLOCKED {{ATOMIC_INIT(0)}}

typedef struct qrwlock {
	union {
		atomic_t cnts;
		struct {
			u8 wlocked;
			u8 __lstate[3];
		};
	};
	arch_spinlock_t wait_lock;
} arch_rwlock_t;

static_assert(sizeof(struct qrwlock) == 8, "rwlock: count word and wait lock");

#define _QW_WAITING 0x100 /* a writer waits for the readers to drain */
#define _QW_LOCKED 0x0ff  /* a writer holds the lock */
#define _QW_WMASK 0x1ff   /* writer holding or waiting */
#define _QR_SHIFT 9
#define _QR_BIAS (1U << _QR_SHIFT)

#define __ARCH_RW_LOCK_UNLOCKED {{ATOMIC_INIT(0)}, __ARCH_SPIN_LOCK_UNLOCKED}

typedef struct raw_spinlock {
	arch_spinlock_t raw_lock;
} raw_spinlock_t;

typedef struct spinlock {
	union {
		struct raw_spinlock rlock;
	};
} spinlock_t;

typedef struct {
	arch_rwlock_t raw_lock;
} rwlock_t;

#ifndef ATOMIC_INIT
#define ATOMIC_INIT(i) {(i)}
#endif

#define __RAW_SPIN_LOCK_UNLOCKED(name) {__ARCH_SPIN_LOCK_UNLOCKED}
#define __SPIN_LOCK_UNLOCKED(name) {{__RAW_SPIN_LOCK_UNLOCKED(name)}}
#define __RW_LOCK_UNLOCKED(name) {__ARCH_RW_LOCK_UNLOCKED}
#define DEFINE_RAW_SPINLOCK(x) raw_spinlock_t x = __RAW_SPIN_LOCK_UNLOCKED(x)
#define DEFINE_SPINLOCK(x) spinlock_t x = __SPIN_LOCK_UNLOCKED(x)
#define DEFINE_RWLOCK(x) rwlock_t x = __RW_LOCK_UNLOCKED(x)
