// In-kernel tests of asynchronous calls: waiting for everything returns
// once every call ran, a cookie wait returns once the older calls ran
// even while a younger one still runs, and an exclusive domain does not
// hold up the full synchronisation.
#include <kavro/async.h>
#include <kavro/atomic.h>
#include <kavro/completion.h>
#include <kavro/ktest.h>

namespace {

atomic_t async_runs;
bool ran_in_async;

void count_call(void *data, async_cookie_t cookie)
{
	ran_in_async = current_is_async();
	atomic_inc(&async_runs);
}

void blocking_call(void *data, async_cookie_t cookie)
{
	wait_for_completion((struct completion *)data);
	atomic_inc(&async_runs);
}

ASYNC_DOMAIN_EXCLUSIVE(ktest_domain);

} // namespace

KTEST(async, synchronize_full_waits_for_every_call)
{
	async_cookie_t first, last = 0;

	atomic_set(&async_runs, 0);
	first = async_schedule(count_call, nullptr);
	for (int i = 0; i < 31; i++)
		last = async_schedule(count_call, nullptr);
	KEXPECT_EQ(last - first, 31ULL);
	async_synchronize_full();
	KEXPECT_EQ(atomic_read(&async_runs), 32);
	KEXPECT_TRUE(ran_in_async);
	KEXPECT_FALSE(current_is_async());
	// Nothing pending: returns at once.
	async_synchronize_full();
}

KTEST(async, cookie_wait_ignores_younger_calls_and_exclusive_domains)
{
	struct completion gate;
	async_cookie_t older, blocker;

	init_completion(&gate);
	atomic_set(&async_runs, 0);
	older = async_schedule(count_call, nullptr);
	blocker = async_schedule(blocking_call, &gate);
	// Everything below the blocker has run, the blocker has not.
	async_synchronize_cookie(blocker);
	KEXPECT_GE(atomic_read(&async_runs), 1);
	KEXPECT_GT(blocker, older);

	struct completion domain_gate;

	init_completion(&domain_gate);
	async_schedule_domain(blocking_call, &domain_gate, &ktest_domain);
	complete(&gate);
	// The exclusive domain's blocked call does not hold this up.
	async_synchronize_full();
	KEXPECT_EQ(atomic_read(&async_runs), 2);
	complete(&domain_gate);
	async_synchronize_full_domain(&ktest_domain);
	KEXPECT_EQ(atomic_read(&async_runs), 3);
}
