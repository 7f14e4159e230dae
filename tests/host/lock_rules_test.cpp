// Lock rules are checked: a function that needs a lock held asserts it, so
// a caller that forgot the lock gets a "lock rule broken" warning, and one
// that holds it gets none. Every lock kind answers for itself; the locks
// that record an owner answer for the current task only.
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kavro_host.h"
#include <kavro/lockdep.h>
#include <kavro/maple_tree.h>
#include <kavro/mutex.h>
#include <kavro/rhashtable.h>
#include <kavro/rtmutex.h>
#include <kavro/rwsem.h>
#include <kavro/sched.h>
#include <kavro/spinlock.h>
#include <kavro/wait.h>
#include <kavro/ww_mutex.h>

#include "../../mm/slab.h"

namespace {

// The lock-rule warnings one call produced (taken, so they do not fail the program).
long breaks_of(const std::function<void()> &call)
{
	hosted_take_log();
	hosted_take_lock_rule_breaks();
	call();
	long n = hosted_take_lock_rule_breaks();
	std::string log = hosted_take_log();
	if (n)
		EXPECT_NE(log.find("lock rule broken"), std::string::npos) << log;
	return n;
}

// Runs body on a task of its own while that task holds what take took.
void while_another_task_holds(const std::function<void()> &take, const std::function<void()> &release,
			      const std::function<void()> &body)
{
	volatile bool taken = false, done = false;
	std::thread other([&] {
		take();
		__atomic_store_n(&taken, true, __ATOMIC_RELEASE);
		while (!__atomic_load_n(&done, __ATOMIC_ACQUIRE))
			std::this_thread::yield();
		release();
	});
	while (!__atomic_load_n(&taken, __ATOMIC_ACQUIRE))
		std::this_thread::yield();
	body();
	__atomic_store_n(&done, true, __ATOMIC_RELEASE);
	other.join();
}

// One lock kind: how to take and release it, and the assertion a callee makes.
struct KindCase {
	const char *name;
	std::function<void()> take, release, check;
};

spinlock_t spin;
raw_spinlock_t raw_spin;
rwlock_t rw;
struct mutex mtx;
DEFINE_WW_CLASS(ww_class);
struct ww_mutex ww;
struct rw_semaphore sem;
struct rt_mutex rtm;

void init_locks()
{
	spin_lock_init(&spin);
	raw_spin_lock_init(&raw_spin);
	rwlock_init(&rw);
	mutex_init(&mtx);
	ww_mutex_init(&ww, &ww_class);
	init_rwsem(&sem);
	rt_mutex_init(&rtm);
}

std::vector<KindCase> kind_cases()
{
	return {
		{"spinlock", [] { spin_lock(&spin); }, [] { spin_unlock(&spin); },
		 [] { lockdep_assert_held(&spin); }},
		{"raw spinlock", [] { raw_spin_lock(&raw_spin); }, [] { raw_spin_unlock(&raw_spin); },
		 [] { lockdep_assert_held(&raw_spin); }},
		{"rwlock held for reading", [] { read_lock(&rw); }, [] { read_unlock(&rw); },
		 [] { lockdep_assert_held(&rw); }},
		{"rwlock held for writing", [] { write_lock(&rw); }, [] { write_unlock(&rw); },
		 [] { lockdep_assert_held_write(&rw); }},
		{"rwlock read side", [] { read_lock(&rw); }, [] { read_unlock(&rw); },
		 [] { lockdep_assert_held_read(&rw); }},
		{"mutex", [] { mutex_lock(&mtx); }, [] { mutex_unlock(&mtx); },
		 [] { lockdep_assert_held(&mtx); }},
		{"wound/wait mutex", [] { EXPECT_EQ(ww_mutex_lock(&ww, nullptr), 0); }, [] { ww_mutex_unlock(&ww); },
		 [] { lockdep_assert_held(&ww); }},
		{"rwsem held for reading", [] { down_read(&sem); }, [] { up_read(&sem); },
		 [] { lockdep_assert_held(&sem); }},
		{"rwsem held for writing", [] { down_write(&sem); }, [] { up_write(&sem); },
		 [] { lockdep_assert_held_write(&sem); }},
		{"rwsem read side", [] { down_read(&sem); }, [] { up_read(&sem); },
		 [] { lockdep_assert_held_read(&sem); }},
		{"rt_mutex", [] { rt_mutex_lock(&rtm); }, [] { rt_mutex_unlock(&rtm); },
		 [] { lockdep_assert_held(&rtm); }},
	};
}

TEST(LockRules, each_lock_kind_knows_whether_it_is_held)
{
	init_locks();
	for (const KindCase &c : kind_cases()) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(breaks_of(c.check), 1) << "never taken";
		c.take();
		EXPECT_EQ(breaks_of(c.check), 0) << "held";
		c.release();
		EXPECT_EQ(breaks_of(c.check), 1) << "released again";
	}
}

TEST(LockRules, a_write_rule_is_not_met_by_readers)
{
	init_locks();
	read_lock(&rw);
	EXPECT_EQ(breaks_of([] { lockdep_assert_held_write(&rw); }), 1);
	read_unlock(&rw);
	down_read(&sem);
	EXPECT_EQ(breaks_of([] { lockdep_assert_held_write(&sem); }), 1);
	EXPECT_EQ(breaks_of([] { lockdep_assert_held_read(&sem); }), 0);
	up_read(&sem);
}

// A lock that records its owner is held only by that owner; a spinlock
// records none, so another CPU's hold satisfies it.
TEST(LockRules, an_owned_lock_held_by_another_task_does_not_count)
{
	init_locks();
	struct Owned {
		const char *name;
		std::function<void()> take, release, check;
		long breaks;
	};
	std::vector<Owned> cases = {
		{"mutex", [] { mutex_lock(&mtx); }, [] { mutex_unlock(&mtx); },
		 [] { lockdep_assert_held(&mtx); }, 1},
		{"rwsem writer", [] { down_write(&sem); }, [] { up_write(&sem); },
		 [] { lockdep_assert_held_write(&sem); }, 1},
		{"rt_mutex", [] { rt_mutex_lock(&rtm); }, [] { rt_mutex_unlock(&rtm); },
		 [] { lockdep_assert_held(&rtm); }, 1},
		{"spinlock", [] { spin_lock(&spin); }, [] { spin_unlock(&spin); },
		 [] { lockdep_assert_held(&spin); }, 0},
	};
	for (const Owned &c : cases) {
		SCOPED_TRACE(c.name);
		while_another_task_holds(c.take, c.release,
					 [&] { EXPECT_EQ(breaks_of(c.check), c.breaks); });
	}
}

TEST(LockRules, the_checks_stop_once_lock_debugging_is_off)
{
	init_locks();
	int saved = debug_locks;
	debug_locks = 0;
	EXPECT_EQ(breaks_of([] { lockdep_assert_held(&spin); }), 0);
	debug_locks = saved;
}

// Callees that need their caller's lock, called with and without it.
struct CalleeCase {
	const char *name;
	std::function<void()> setup;
	std::function<void()> lock, unlock;
	std::function<void()> call;
	long breaks_without_lock;
	std::function<void()> teardown;
};

// SLUB: a node's partial list.
struct kmem_cache_node node;
alignas(64) unsigned char slab_storage[sizeof(struct slab)];
struct slab *slab() { return reinterpret_cast<struct slab *>(slab_storage); }

// A wait queue woken by a caller that holds its lock.
struct wait_queue_head wq;

// rt_mutex proxy locking (the PI futex path): wait_lock held.
struct rt_mutex_base proxy;
struct rt_mutex_waiter proxy_waiter;

// A resizable hash table's bucket, its bit lock in bit 0.
struct rhash_lock_head *bucket;
unsigned long bucket_flags;

// A maple tree whose writers hold its lock.
struct maple_tree mt;

std::vector<CalleeCase> callee_cases()
{
	return {
		{"SLUB add_partial and remove_partial, list_lock",
		 [] {
			 __builtin_memset(&node, 0, sizeof(node));
			 spin_lock_init(&node.list_lock);
			 INIT_LIST_HEAD(&node.partial);
			 __builtin_memset(slab_storage, 0, sizeof(slab_storage));
		 },
		 [] { spin_lock(&node.list_lock); }, [] { spin_unlock(&node.list_lock); },
		 [] {
			 add_partial(&node, slab(), true);
			 EXPECT_TRUE(slab_test_node_partial(slab()));
			 remove_partial(&node, slab());
			 EXPECT_EQ(node.nr_partial, 0u);
		 },
		 2, [] {}},
		{"wait queue __wake_up_locked, the queue's lock", [] { init_waitqueue_head(&wq); },
		 [] { spin_lock(&wq.lock); }, [] { spin_unlock(&wq.lock); },
		 [] { __wake_up_locked(&wq, TASK_NORMAL, 1); }, 1, [] {}},
		{"rt_mutex __rt_mutex_start_proxy_lock, wait_lock",
		 [] {
			 rt_mutex_base_init(&proxy);
			 rt_mutex_init_waiter(&proxy_waiter);
		 },
		 [] { raw_spin_lock_irq(&proxy.wait_lock); }, [] { raw_spin_unlock_irq(&proxy.wait_lock); },
		 [] { EXPECT_EQ(__rt_mutex_start_proxy_lock(&proxy, &proxy_waiter, current), 1); },
		 2, // and the take attempt inside it
		 [] { rt_mutex_proxy_unlock(&proxy); }},
		{"rhashtable rht_assign_locked, the bucket's bit lock", [] { bucket = nullptr; },
		 [] { bucket_flags = rht_lock(nullptr, &bucket); },
		 [] { rht_unlock(nullptr, &bucket, bucket_flags); },
		 [] { rht_assign_locked(&bucket, RHT_NULLS_MARKER(&bucket)); }, 1,
		 [] { bucket = nullptr; }},
		{"maple tree mas_store and mas_erase, the tree's lock", [] { mt_init_flags(&mt, 0); },
		 [] { mtree_lock(&mt); }, [] { mtree_unlock(&mt); },
		 [] {
			 MA_STATE(mas, &mt, 10, 19);
			 mas_store(&mas, (void *)0x1000);
			 mas_set(&mas, 15);
			 EXPECT_EQ(mas_erase(&mas), (void *)0x1000);
		 },
		 2, [] { mtree_destroy(&mt); }},
	};
}

TEST(LockRules, a_callee_warns_when_its_caller_forgot_the_lock)
{
	for (const CalleeCase &c : callee_cases()) {
		SCOPED_TRACE(c.name);
		c.setup();
		EXPECT_EQ(breaks_of(c.call), c.breaks_without_lock) << "called without the lock";
		c.teardown();

		c.setup();
		EXPECT_EQ(breaks_of([&] {
				  c.lock();
				  c.call();
				  c.unlock();
			  }),
			  0)
			<< "called with the lock";
		c.teardown();
	}
}

// A tree guarded by a lock of its user's records no lock to check.
TEST(LockRules, a_maple_tree_with_an_external_lock_is_not_checked)
{
	mt_init_flags(&mt, MT_FLAGS_LOCK_EXTERN);
	MA_STATE(mas, &mt, 1, 1);
	EXPECT_EQ(breaks_of([&] { mas_store(&mas, (void *)0x2000); }), 0);
	__mt_destroy(&mt);
}

} // namespace
