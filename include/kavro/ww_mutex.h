/*
 * Wound/wait mutexes: deadlock avoidance for code that takes several such
 * locks in no fixed order. Each transaction carries a stamp; on a
 * conflict the younger one backs off (wait-die) or is asked to back off by
 * the older one (wound-wait).
 */
#pragma once

#include <kavro/mutex.h>
#include <kavro/sched.h>

struct ww_class {
	atomic_long_t stamp;
	struct lock_class_key *acquire_key;
	struct lock_class_key *mutex_key;
	const char *acquire_name;
	const char *mutex_name;
	unsigned int is_wait_die;
};

struct ww_acquire_ctx {
	struct task_struct *task;
	unsigned long stamp;
	unsigned int acquired;
	unsigned short wounded;
	unsigned short is_wait_die;
};

struct ww_mutex {
	struct mutex base;
	struct ww_acquire_ctx *ctx;
};

#define __WW_CLASS_INITIALIZER(ww_class, _is_wait_die)                         \
	{ATOMIC_LONG_INIT(0), nullptr, nullptr, #ww_class "_acquire", #ww_class "_mutex", _is_wait_die}
#define DEFINE_WD_CLASS(classname) struct ww_class classname = __WW_CLASS_INITIALIZER(classname, 1)
#define DEFINE_WW_CLASS(classname) struct ww_class classname = __WW_CLASS_INITIALIZER(classname, 0)

extern "C" {
[[nodiscard]] int ww_mutex_lock(struct ww_mutex *lock, struct ww_acquire_ctx *ctx);
[[nodiscard]] int ww_mutex_lock_interruptible(struct ww_mutex *lock, struct ww_acquire_ctx *ctx);
int ww_mutex_trylock(struct ww_mutex *lock, struct ww_acquire_ctx *ctx);
void ww_mutex_unlock(struct ww_mutex *lock);
}

static inline void ww_mutex_init(struct ww_mutex *lock, struct ww_class *ww_class)
{
	__mutex_init(&lock->base, ww_class->mutex_name, ww_class->mutex_key);
	lock->ctx = nullptr;
}

static inline void ww_acquire_init(struct ww_acquire_ctx *ctx, struct ww_class *ww_class)
{
	ctx->task = get_current();
	ctx->stamp = (unsigned long)atomic_long_inc_return(&ww_class->stamp);
	ctx->acquired = 0;
	ctx->wounded = 0;
	ctx->is_wait_die = (unsigned short)ww_class->is_wait_die;
}

static inline void ww_acquire_done(struct ww_acquire_ctx *ctx) {}
static inline void ww_acquire_fini(struct ww_acquire_ctx *ctx) {}

static inline bool ww_mutex_is_locked(struct ww_mutex *lock)
{
	return mutex_is_locked(&lock->base);
}
