/*
 * Closures: small reference-counted continuations for asynchronous code
 * written as a chain of steps. A step takes a reference for each
 * asynchronous operation it starts, then continues at the next function
 * (on a workqueue, or directly) once they have all put theirs.
 *
 *	closure_init(cl, parent);	running, one reference
 *	closure_get(cl);		one per operation started
 *	continue_at(cl, next, wq);	next runs after the last put
 *
 * A closure may end with a destructor, keeps its parent alive until it
 * finishes, can wait on wait lists, and a task can wait for it
 * synchronously.
 */
#pragma once

#include <kavro/atomic.h>
#include <kavro/bug.h>
#include <kavro/compiler.h>
#include <kavro/llist.h>
#include <kavro/types.h>
#include <kavro/workqueue.h>

struct closure;
struct closure_syncer;
typedef void(closure_fn)(struct work_struct *);

struct closure_waitlist {
	struct llist_head list;
};

/*
 * The `remaining` word: a count of outstanding references in bits 0-25,
 * then flags, each with a guard bit above it that catches the flag being
 * subtracted once too often (the borrow lands in the guard).
 */
enum closure_state {
	CLOSURE_BITS_START = (1U << 26),
	CLOSURE_DESTRUCTOR = (1U << 26),
	CLOSURE_WAITING = (1U << 28),
	CLOSURE_RUNNING = (1U << 30),
};

#define CLOSURE_GUARD_MASK ((CLOSURE_DESTRUCTOR | CLOSURE_WAITING | CLOSURE_RUNNING) << 1)
#define CLOSURE_REMAINING_MASK (CLOSURE_BITS_START - 1)
#define CLOSURE_REMAINING_INITIALIZER (1 | CLOSURE_RUNNING)

struct closure {
	union {
		struct {
			struct workqueue_struct *wq;
			struct closure_syncer *s;
			struct llist_node list;
			/* Where the work item keeps its function: queueing runs fn. */
			closure_fn *fn;
		};
		struct work_struct work;
	};

	struct closure *parent;

	atomic_t remaining;
	bool closure_get_happened;
};
static_assert(__builtin_offsetof(struct closure, fn) ==
	      __builtin_offsetof(struct closure, work) + __builtin_offsetof(struct work_struct, func));

extern "C" {
void closure_sub(struct closure *cl, int v);
void closure_put(struct closure *cl);
void __closure_wake_up(struct closure_waitlist *list);
bool closure_wait(struct closure_waitlist *list, struct closure *cl);
void __closure_sync(struct closure *cl);
[[nodiscard]] int __closure_sync_timeout(struct closure *cl, unsigned long timeout);
void closure_return_sync(struct closure *cl);
}

/* A step's signature, and the closure a step was called for. */
#define CLOSURE_CALLBACK(name) void name(struct work_struct *ws)
#define closure_type(name, type, member)                                       \
	struct closure *cl = container_of(ws, struct closure, work);           \
	type *name = container_of(cl, type, member)

static inline unsigned int closure_nr_remaining(struct closure *cl)
{
	return (unsigned int)atomic_read(&cl->remaining) & CLOSURE_REMAINING_MASK;
}

/* Waits until every reference but the caller's is gone; process context only. */
static inline void closure_sync(struct closure *cl)
{
	if (closure_nr_remaining(cl) > 1)
		__closure_sync(cl);
}

/* As closure_sync, for at most `timeout` jiffies: 0 or -ETIME. */
[[nodiscard]] static inline int closure_sync_timeout(struct closure *cl, unsigned long timeout)
{
	return closure_nr_remaining(cl) > 1 ? __closure_sync_timeout(cl, timeout) : 0;
}

static inline void closure_get(struct closure *cl)
{
	cl->closure_get_happened = true;
	atomic_inc(&cl->remaining);
}

/* A reference, unless the closure has already finished. */
static inline bool closure_get_not_zero(struct closure *cl)
{
	unsigned int old = (unsigned int)atomic_read(&cl->remaining);

	do {
		if (!(old & CLOSURE_REMAINING_MASK))
			return false;
	} while (!atomic_try_cmpxchg_acquire(&cl->remaining, (int *)&old, (int)old + 1));
	return true;
}

/* A running closure with one reference, keeping parent (if any) alive. */
static inline void closure_init(struct closure *cl, struct closure *parent)
{
	cl->fn = nullptr;
	cl->parent = parent;
	if (parent)
		closure_get(parent);

	atomic_set(&cl->remaining, CLOSURE_REMAINING_INITIALIZER);
	cl->closure_get_happened = false;
}

static inline void closure_init_stack(struct closure *cl)
{
	__builtin_memset((void *)cl, 0, sizeof(struct closure));
	atomic_set(&cl->remaining, CLOSURE_REMAINING_INITIALIZER);
}

/* Runs the next step: queued on its workqueue, or here and now. */
static inline void closure_queue(struct closure *cl)
{
	struct workqueue_struct *wq = cl->wq;

	if (wq) {
		/* Re-initialising the item overwrites wq, s and list: read first. */
		INIT_WORK(&cl->work, cl->work.func);
		BUG_ON(!queue_work_on(WORK_CPU_UNBOUND, wq, &cl->work));
	} else {
		cl->fn(&cl->work);
	}
}

static inline void set_closure_fn(struct closure *cl, closure_fn *fn,
				  struct workqueue_struct *wq)
{
	cl->fn = fn;
	cl->wq = wq;
}

/*
 * Ends the current step: fn runs once every outstanding reference is put.
 * The caller no longer owns the closure and must return right after.
 */
static inline void continue_at(struct closure *cl, closure_fn *fn, struct workqueue_struct *wq)
{
	set_closure_fn(cl, fn, wq);
	closure_sub(cl, CLOSURE_RUNNING + 1);
}

/* Runs fn at once (no barrier for outstanding references). */
static inline void continue_at_nobarrier(struct closure *cl, closure_fn *fn,
					 struct workqueue_struct *wq)
{
	set_closure_fn(cl, fn, wq);
	closure_queue(cl);
}

/* Finishes the closure once its references are gone, dropping its parent. */
static inline void closure_return(struct closure *cl)
{
	continue_at(cl, nullptr, nullptr);
}

/* The same, running destructor first. */
static inline void closure_return_with_destructor(struct closure *cl, closure_fn *destructor)
{
	set_closure_fn(cl, destructor, nullptr);
	closure_sub(cl, CLOSURE_RUNNING - CLOSURE_DESTRUCTOR + 1);
}

/* Starts a closure running fn (asynchronously on wq if given). */
static inline void closure_call(struct closure *cl, closure_fn fn, struct workqueue_struct *wq,
				struct closure *parent)
{
	closure_init(cl, parent);
	continue_at_nobarrier(cl, fn, wq);
}

static inline void closure_wake_up(struct closure_waitlist *list)
{
	/* Order the caller's state change before the waiters are woken. */
	smp_mb();
	__closure_wake_up(list);
}
