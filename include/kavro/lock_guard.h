/*
 * The one shape of scoped lock guard, for every lock kind.
 *
 * A guard may start unlocked, be released early and be taken again, so a
 * function that drops its lock on one path (to sleep, to allocate, to
 * call out) still cannot leak it on another: whatever the guard holds
 * when it goes out of scope is released there, and nothing else is.
 *
 *	SpinLockIrqSaveGuard g(&n->list_lock);
 *	if (!slab_is_partial(slab))
 *		return;				// released by the destructor
 *	g.unlock();				// the allocation below may sleep
 *	void *p = alloc_slab_page(s, gfp);
 *	g.lock(&n->list_lock);
 *
 * Each lock header supplies a policy: the lock type, the state the lock
 * operation hands to the unlock (the saved interrupt flags, or nothing),
 * and the lock, unlock and, where the lock has one, trylock operations.
 */
#pragma once

namespace lock_guard_detail {
struct NoState {};

/* A policy for a lock whose unlock needs nothing saved by the lock. */
template <typename L, void (*Lock)(L *), void (*Unlock)(L *), auto TryLock = nullptr>
struct Simple {
	using lock_type = L;
	using state = NoState;
	static void lock(L *l, state &) { Lock(l); }
	static void unlock(L *l, state &) { Unlock(l); }
	static bool trylock(L *l, state &)
		requires(!__is_same(decltype(TryLock), decltype(nullptr)))
	{
		return TryLock(l) != 0;
	}
};
} // namespace lock_guard_detail

template <typename Policy> class [[nodiscard]] LockGuard {
public:
	using lock_type = typename Policy::lock_type;

	/* Holds nothing until lock() or try_lock(). */
	LockGuard() = default;
	explicit LockGuard(lock_type *l) { lock(l); }
	~LockGuard()
	{
		if (l_)
			unlock();
	}
	LockGuard(const LockGuard &) = delete;
	LockGuard &operator=(const LockGuard &) = delete;

	/* Takes l; the guard must hold nothing. */
	void lock(lock_type *l)
	{
		Policy::lock(l, state_);
		l_ = l;
	}

	/* Takes l when it is free at once; the guard must hold nothing. */
	[[nodiscard]] bool try_lock(lock_type *l)
		requires requires(lock_type *lk, typename Policy::state &st) { Policy::trylock(lk, st); }
	{
		if (!Policy::trylock(l, state_))
			return false;
		l_ = l;
		return true;
	}

	/* Releases the lock now rather than at the end of the scope. */
	void unlock()
	{
		lock_type *l = l_;
		l_ = nullptr;
		Policy::unlock(l, state_);
	}

	/*
	 * Hands the held lock to the caller, who releases it; for a function
	 * that returns with the lock held.
	 */
	[[nodiscard]] lock_type *release()
		requires(__is_same(typename Policy::state, lock_guard_detail::NoState))
	{
		lock_type *l = l_;
		l_ = nullptr;
		return l;
	}

	bool owns_lock() const { return l_ != nullptr; }
	lock_type *lock_held() const { return l_; }

private:
	lock_type *l_ = nullptr;
	[[no_unique_address]] typename Policy::state state_{};
};
