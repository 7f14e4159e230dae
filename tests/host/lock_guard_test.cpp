// Scoped lock guards of every kind: a guard releases exactly what it holds
// when its scope ends, may start empty, be released early and retake a
// lock, and the interrupt and bottom-half state the lock changed comes
// back as it was.
#include <gtest/gtest.h>

#include "kavro_host.h"
#include <kavro/mutex.h>
#include <kavro/rtmutex.h>
#include <kavro/rwsem.h>
#include <kavro/semaphore.h>
#include <kavro/spinlock.h>

namespace {

bool rwlock_held(rwlock_t *l) { return atomic_read(&l->raw_lock.cnts) != 0; }

// One entry per guard kind: the guard, its lock, how to prepare the lock,
// whether it is held, and what the guard does to interrupts and the
// preemption count while it holds the lock.
enum class Irqs { untouched, off };

struct SpinKind {
	using Guard = SpinLockGuard<spinlock_t>;
	using Lock = spinlock_t;
	static void init(Lock *l) { spin_lock_init(l); }
	static bool held(Lock *l) { return spin_is_locked(l); }
	static constexpr Irqs irqs = Irqs::untouched;
	static constexpr int preempt = 1;
	static void unlock(Lock *l) { spin_unlock(l); }
};
struct RawSpinKind {
	using Guard = RawSpinLockGuard;
	using Lock = raw_spinlock_t;
	static void init(Lock *l) { raw_spin_lock_init(l); }
	static bool held(Lock *l) { return raw_spin_is_locked(l); }
	static constexpr Irqs irqs = Irqs::untouched;
	static constexpr int preempt = 1;
	static void unlock(Lock *l) { raw_spin_unlock(l); }
};
struct SpinIrqSaveKind {
	using Guard = SpinLockIrqSaveGuard;
	using Lock = spinlock_t;
	static void init(Lock *l) { spin_lock_init(l); }
	static bool held(Lock *l) { return spin_is_locked(l); }
	static constexpr Irqs irqs = Irqs::off;
	static constexpr int preempt = 1;
};
struct RawSpinIrqSaveKind {
	using Guard = RawSpinLockIrqSaveGuard;
	using Lock = raw_spinlock_t;
	static void init(Lock *l) { raw_spin_lock_init(l); }
	static bool held(Lock *l) { return raw_spin_is_locked(l); }
	static constexpr Irqs irqs = Irqs::off;
	static constexpr int preempt = 1;
};
struct SpinIrqKind {
	using Guard = SpinLockIrqGuard;
	using Lock = spinlock_t;
	static void init(Lock *l) { spin_lock_init(l); }
	static bool held(Lock *l) { return spin_is_locked(l); }
	static constexpr Irqs irqs = Irqs::off;
	static constexpr int preempt = 1;
	static void unlock(Lock *l) { spin_unlock_irq(l); }
};
struct SpinBhKind {
	using Guard = SpinLockBhGuard;
	using Lock = spinlock_t;
	static void init(Lock *l) { spin_lock_init(l); }
	static bool held(Lock *l) { return spin_is_locked(l); }
	static constexpr Irqs irqs = Irqs::untouched;
	static constexpr int preempt = SOFTIRQ_LOCK_OFFSET;
	static void unlock(Lock *l) { spin_unlock_bh(l); }
};
struct ReadKind {
	using Guard = ReadLockGuard;
	using Lock = rwlock_t;
	static void init(Lock *l) { rwlock_init(l); }
	static bool held(Lock *l) { return rwlock_held(l); }
	static constexpr Irqs irqs = Irqs::untouched;
	static constexpr int preempt = 1;
	static void unlock(Lock *l) { read_unlock(l); }
};
struct ReadIrqSaveKind {
	using Guard = ReadLockIrqSaveGuard;
	using Lock = rwlock_t;
	static void init(Lock *l) { rwlock_init(l); }
	static bool held(Lock *l) { return rwlock_held(l); }
	static constexpr Irqs irqs = Irqs::off;
	static constexpr int preempt = 1;
};
struct WriteKind {
	using Guard = WriteLockGuard;
	using Lock = rwlock_t;
	static void init(Lock *l) { rwlock_init(l); }
	static bool held(Lock *l) { return rwlock_held(l); }
	static constexpr Irqs irqs = Irqs::untouched;
	static constexpr int preempt = 1;
	static void unlock(Lock *l) { write_unlock(l); }
};
struct WriteIrqSaveKind {
	using Guard = WriteLockIrqSaveGuard;
	using Lock = rwlock_t;
	static void init(Lock *l) { rwlock_init(l); }
	static bool held(Lock *l) { return rwlock_held(l); }
	static constexpr Irqs irqs = Irqs::off;
	static constexpr int preempt = 1;
};
struct MutexKind {
	using Guard = MutexGuard;
	using Lock = struct mutex;
	static void init(Lock *l) { mutex_init(l); }
	static bool held(Lock *l) { return mutex_is_locked(l); }
	static constexpr Irqs irqs = Irqs::untouched;
	static constexpr int preempt = 0;
	static void unlock(Lock *l) { mutex_unlock(l); }
};
struct ReadSemKind {
	using Guard = ReadSemGuard;
	using Lock = struct rw_semaphore;
	static void init(Lock *l) { init_rwsem(l); }
	static bool held(Lock *l) { return rwsem_is_locked(l); }
	static constexpr Irqs irqs = Irqs::untouched;
	static constexpr int preempt = 0;
	static void unlock(Lock *l) { up_read(l); }
};
struct WriteSemKind {
	using Guard = WriteSemGuard;
	using Lock = struct rw_semaphore;
	static void init(Lock *l) { init_rwsem(l); }
	static bool held(Lock *l) { return rwsem_is_locked(l); }
	static constexpr Irqs irqs = Irqs::untouched;
	static constexpr int preempt = 0;
	static void unlock(Lock *l) { up_write(l); }
};
struct RtMutexKind {
	using Guard = RtMutexGuard;
	using Lock = struct rt_mutex;
	static void init(Lock *l) { rt_mutex_init(l); }
	static bool held(Lock *l) { return rt_mutex_base_is_locked(&l->rtmutex); }
	static constexpr Irqs irqs = Irqs::untouched;
	static constexpr int preempt = 0;
	static void unlock(Lock *l) { rt_mutex_unlock(l); }
};
struct SemaphoreKind {
	using Guard = SemaphoreGuard;
	using Lock = struct semaphore;
	static void init(Lock *l) { sema_init(l, 1); }
	static bool held(Lock *l) { return l->count == 0; }
	static constexpr Irqs irqs = Irqs::untouched;
	static constexpr int preempt = 0;
	static void unlock(Lock *l) { up(l); }
};

template <typename K> class LockGuardKinds : public ::testing::Test {
protected:
	void SetUp() override
	{
		K::init(&a);
		K::init(&b);
	}
	typename K::Lock a, b;
};

using Kinds = ::testing::Types<SpinKind, RawSpinKind, SpinIrqSaveKind, RawSpinIrqSaveKind,
			       SpinIrqKind, SpinBhKind, ReadKind, ReadIrqSaveKind, WriteKind,
			       WriteIrqSaveKind, MutexKind, ReadSemKind, WriteSemKind,
			       RtMutexKind, SemaphoreKind>;
TYPED_TEST_SUITE(LockGuardKinds, Kinds);

TYPED_TEST(LockGuardKinds, holds_for_its_scope_and_releases_at_the_end)
{
	{
		typename TypeParam::Guard g(&this->a);
		EXPECT_TRUE(TypeParam::held(&this->a)) << "the constructor takes the lock";
		EXPECT_TRUE(g.owns_lock());
		EXPECT_EQ(preempt_count(), TypeParam::preempt)
			<< "preemption and bottom halves change as the lock kind says";
		if (TypeParam::irqs == Irqs::off)
			EXPECT_TRUE(irqs_disabled()) << "an irq form holds interrupts off";
	}
	EXPECT_FALSE(TypeParam::held(&this->a)) << "leaving the scope releases the lock";
	EXPECT_EQ(preempt_count(), 0);
	EXPECT_FALSE(irqs_disabled());
}

TYPED_TEST(LockGuardKinds, an_empty_guard_releases_nothing)
{
	{
		typename TypeParam::Guard g;
		EXPECT_FALSE(g.owns_lock());
		EXPECT_FALSE(TypeParam::held(&this->a));
	}
	EXPECT_FALSE(TypeParam::held(&this->a));
	EXPECT_EQ(preempt_count(), 0) << "a guard that never locked must not unlock";
}

TYPED_TEST(LockGuardKinds, early_release_and_retake_of_another_lock_release_only_what_is_held)
{
	{
		typename TypeParam::Guard g(&this->a);
		g.unlock();
		EXPECT_FALSE(TypeParam::held(&this->a)) << "unlock() releases at once";
		EXPECT_FALSE(g.owns_lock());
		EXPECT_EQ(preempt_count(), 0);
		g.lock(&this->b);
		EXPECT_TRUE(TypeParam::held(&this->b));
		EXPECT_EQ(g.lock_held(), &this->b);
	}
	EXPECT_FALSE(TypeParam::held(&this->a));
	EXPECT_FALSE(TypeParam::held(&this->b)) << "the retaken lock is released by the scope";
	EXPECT_EQ(preempt_count(), 0);
	EXPECT_FALSE(irqs_disabled());
}

TYPED_TEST(LockGuardKinds, a_lock_released_on_one_path_is_not_released_twice)
{
	// The shape of a function with several exits: one path releases early
	// to call out, the others leave it to the scope.
	for (bool early : {false, true}) {
		{
			typename TypeParam::Guard g(&this->a);
			if (early)
				g.unlock();
		}
		EXPECT_FALSE(TypeParam::held(&this->a)) << "early=" << early;
		EXPECT_EQ(preempt_count(), 0) << "early=" << early;
		// The lock must be usable again: a double release would have
		// corrupted it.
		typename TypeParam::Guard again(&this->a);
		EXPECT_TRUE(TypeParam::held(&this->a)) << "early=" << early;
	}
}

TYPED_TEST(LockGuardKinds, release_hands_the_held_lock_to_the_caller)
{
	typename TypeParam::Guard g(&this->a);
	if constexpr (requires { g.release(); }) {
		auto *l = g.release();
		EXPECT_EQ(l, &this->a);
		EXPECT_FALSE(g.owns_lock());
		EXPECT_TRUE(TypeParam::held(&this->a)) << "release() leaves the lock held";
		TypeParam::unlock(l);
	} else {
		g.unlock();
		GTEST_SKIP() << "an irqsave guard keeps the saved flags and cannot hand the lock on";
	}
}

TYPED_TEST(LockGuardKinds, try_lock_takes_a_free_lock_and_leaves_a_held_one)
{
	typename TypeParam::Guard g;
	if constexpr (requires { g.try_lock(&this->a); }) {
		ASSERT_TRUE(g.try_lock(&this->a)) << "a free lock is taken at once";
		EXPECT_TRUE(TypeParam::held(&this->a));
		g.unlock();
		EXPECT_FALSE(TypeParam::held(&this->a));
	} else {
		GTEST_SKIP() << "this lock kind has no trylock";
	}
}

TEST(LockGuard, irqsave_restores_the_interrupt_state_it_found)
{
	DEFINE_SPINLOCK(lock);
	for (bool off_before : {false, true}) {
		unsigned long flags = 0;
		if (off_before)
			local_irq_save(flags);
		{
			SpinLockIrqSaveGuard g(&lock);
			g.unlock();
			EXPECT_EQ(irqs_disabled(), off_before) << "an early release restores at once";
			g.lock(&lock);
			EXPECT_TRUE(irqs_disabled());
		}
		EXPECT_EQ(irqs_disabled(), off_before) << "off_before=" << off_before;
		if (off_before)
			local_irq_restore(flags);
	}
}

TEST(LockGuard, a_failed_try_lock_leaves_the_guard_empty_and_state_unchanged)
{
	DEFINE_SPINLOCK(lock);
	spin_lock(&lock);
	{
		SpinLockIrqSaveGuard g;
		EXPECT_FALSE(g.try_lock(&lock)) << "the lock is held";
		EXPECT_FALSE(g.owns_lock());
		EXPECT_FALSE(irqs_disabled()) << "a failed irqsave trylock restores interrupts";
		SpinLockBhGuard bh;
		EXPECT_FALSE(bh.try_lock(&lock));
		EXPECT_EQ(preempt_count(), 1) << "only the holder's count remains";
	}
	EXPECT_TRUE(spin_is_locked(&lock)) << "an empty guard must not release another's lock";
	spin_unlock(&lock);
}

} // namespace
