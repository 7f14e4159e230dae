/*
 * rcu_sync: readers stay on their fast path while the record is idle. A
 * writer entering makes it non-idle and waits one normal grace period;
 * the last writer leaving queues the record's single callback, which
 * returns it to idle one grace period later, so writers in quick
 * succession pay for at most one grace period.
 *
 * Every state change happens under gp_wait's lock with interrupts off;
 * the callback runs in softirq context and saves them.
 */
#include <kavro/bug.h>
#include <kavro/kernel.h>
#include <kavro/rcu_sync.h>
#include <kavro/rcupdate.h>
#include <kavro/sched.h>
#include <kavro/wait.h>

/*
 * Not lazy: a lazy callback could hold readers on the slow path for
 * seconds. (call_rcu does not batch lazily yet, so it is the hurried form.)
 */
static void rcu_sync_call(struct rcu_sync *rsp)
{
	call_rcu(&rsp->cb_head, rcu_sync_func);
}

extern "C" {

void rcu_sync_init(struct rcu_sync *rsp)
{
	rsp->gp_state = GP_IDLE;
	rsp->gp_count = 0;
	rsp->cb_head.next = nullptr;
	rsp->cb_head.func = nullptr;
	init_waitqueue_head(&rsp->gp_wait);
}

void rcu_sync_func(struct rcu_head *rhp)
{
	struct rcu_sync *rsp = container_of(rhp, struct rcu_sync, cb_head);
	unsigned long flags;

	WARN_ON_ONCE(READ_ONCE(rsp->gp_state) == GP_IDLE);
	WARN_ON_ONCE(READ_ONCE(rsp->gp_state) == GP_PASSED);

	spin_lock_irqsave(&rsp->gp_wait.lock, flags);
	if (rsp->gp_count) {
		/* A writer came in meanwhile: readers stay on the slow path. */
		WRITE_ONCE(rsp->gp_state, GP_PASSED);
		wake_up_locked(&rsp->gp_wait);
	} else if (rsp->gp_state == GP_REPLAY) {
		/*
		 * A writer entered and left while we were pending: idle only a
		 * full grace period after that exit.
		 */
		WRITE_ONCE(rsp->gp_state, GP_EXIT);
		rcu_sync_call(rsp);
	} else {
		WRITE_ONCE(rsp->gp_state, GP_IDLE);
	}
	spin_unlock_irqrestore(&rsp->gp_wait.lock, flags);
}

void rcu_sync_enter(struct rcu_sync *rsp)
{
	int gp_state;

	spin_lock_irq(&rsp->gp_wait.lock);
	gp_state = rsp->gp_state;
	if (gp_state == GP_IDLE) {
		WRITE_ONCE(rsp->gp_state, GP_ENTER);
		WARN_ON_ONCE(rsp->gp_count);
	}
	rsp->gp_count++;
	spin_unlock_irq(&rsp->gp_wait.lock);

	if (gp_state == GP_IDLE) {
		/*
		 * We are the first writer: after this grace period no reader
		 * can still be on the fast path. Nobody else queues the
		 * callback while the state is GP_ENTER, so run its body here.
		 */
		synchronize_rcu();
		rcu_sync_func(&rsp->cb_head);
		return;
	}

	wait_event(rsp->gp_wait, READ_ONCE(rsp->gp_state) >= GP_PASSED);
}

void rcu_sync_exit(struct rcu_sync *rsp)
{
	WARN_ON_ONCE(READ_ONCE(rsp->gp_state) == GP_IDLE);

	spin_lock_irq(&rsp->gp_wait.lock);
	WARN_ON_ONCE(READ_ONCE(rsp->gp_count) == 0);
	if (!--rsp->gp_count) {
		if (rsp->gp_state == GP_PASSED) {
			WRITE_ONCE(rsp->gp_state, GP_EXIT);
			rcu_sync_call(rsp);
		} else if (rsp->gp_state == GP_EXIT) {
			WRITE_ONCE(rsp->gp_state, GP_REPLAY);
		}
	}
	spin_unlock_irq(&rsp->gp_wait.lock);
}

void rcu_sync_dtor(struct rcu_sync *rsp)
{
	int gp_state;

	WARN_ON_ONCE(READ_ONCE(rsp->gp_state) == GP_PASSED);

	spin_lock_irq(&rsp->gp_wait.lock);
	WARN_ON_ONCE(rsp->gp_count);
	if (rsp->gp_state == GP_REPLAY)
		WRITE_ONCE(rsp->gp_state, GP_EXIT);
	gp_state = rsp->gp_state;
	spin_unlock_irq(&rsp->gp_wait.lock);

	if (gp_state != GP_IDLE) {
		rcu_barrier();
		WARN_ON_ONCE(READ_ONCE(rsp->gp_state) != GP_IDLE);
	}
}

} // extern "C"
