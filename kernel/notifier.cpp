/*
 * Notifier chains. All four head kinds share one walker, one insertion
 * and one removal routine; they differ only in how they serialise.
 *
 * Walkers of atomic chains never take the writers' lock: insertion
 * publishes a fully linked block and removal unlinks it without touching
 * the block itself, so a concurrent walk sees either the old or the new
 * chain, and the grace period after unregistering makes freeing safe.
 */
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/notifier.h>
#include <kavro/rcupdate.h>
#include <kavro/rwsem.h>
#include <kavro/spinlock.h>
#include <kavro/srcu.h>

/*
 * Only one task runs before the scheduler starts, so registration then
 * needs no lock (and must not sleep for a grace period).
 */
static inline bool only_one_task(void)
{
	return rcu_scheduler_active == RCU_SCHEDULER_INACTIVE;
}

extern "C" {

int notifier_chain_register(struct notifier_block **nl, struct notifier_block *n,
			    bool unique_priority)
{
	while (*nl != nullptr) {
		if (unlikely(*nl == n)) {
			WARN(1, "notifier callback %ps already registered", (void *)n->notifier_call);
			return -EEXIST;
		}
		if (n->priority > (*nl)->priority)
			break;
		if (n->priority == (*nl)->priority && unique_priority)
			return -EBUSY;
		nl = &((*nl)->next);
	}
	n->next = *nl;
	rcu_assign_pointer(*nl, n);
	return 0;
}

int notifier_chain_unregister(struct notifier_block **nl, struct notifier_block *n)
{
	while (*nl != nullptr) {
		if (*nl == n) {
			/* n->next stays: walkers already on n continue down the chain. */
			rcu_assign_pointer(*nl, n->next);
			return 0;
		}
		nl = &((*nl)->next);
	}
	return -ENOENT;
}

int notifier_call_chain(struct notifier_block **nl, unsigned long val, void *v, int nr_to_call,
			int *nr_calls)
{
	int ret = NOTIFY_DONE;
	struct notifier_block *nb, *next_nb;

	nb = rcu_dereference_raw(*nl);
	while (nb && nr_to_call) {
		/* The callback may unregister (and free after a grace period) itself. */
		next_nb = rcu_dereference_raw(nb->next);
		ret = nb->notifier_call(nb, val, v);
		if (nr_calls)
			(*nr_calls)++;
		if (ret & NOTIFY_STOP_MASK)
			break;
		nb = next_nb;
		nr_to_call--;
	}
	return ret;
}

} // extern "C"

/* Call up; on a stop, call down the ones that succeeded, in chain order. */
static int notifier_call_chain_robust(struct notifier_block **nl, unsigned long val_up,
				      unsigned long val_down, void *v)
{
	int ret, nr = 0;

	ret = notifier_call_chain(nl, val_up, v, -1, &nr);
	if (ret & NOTIFY_STOP_MASK)
		notifier_call_chain(nl, val_down, v, nr - 1, nullptr);
	return ret;
}

static int atomic_register(struct atomic_notifier_head *nh, struct notifier_block *n, bool unique)
{
	unsigned long flags;
	int ret;

	spin_lock_irqsave(&nh->lock, flags);
	ret = notifier_chain_register(&nh->head, n, unique);
	spin_unlock_irqrestore(&nh->lock, flags);
	return ret;
}

static int blocking_register(struct blocking_notifier_head *nh, struct notifier_block *n,
			     bool unique)
{
	int ret;

	if (unlikely(only_one_task()))
		return notifier_chain_register(&nh->head, n, unique);

	down_write(&nh->rwsem);
	ret = notifier_chain_register(&nh->head, n, unique);
	up_write(&nh->rwsem);
	return ret;
}

extern "C" {

int atomic_notifier_chain_register(struct atomic_notifier_head *nh, struct notifier_block *n)
{
	return atomic_register(nh, n, false);
}

int atomic_notifier_chain_register_unique_prio(struct atomic_notifier_head *nh,
					       struct notifier_block *n)
{
	return atomic_register(nh, n, true);
}

int atomic_notifier_chain_unregister(struct atomic_notifier_head *nh, struct notifier_block *n)
{
	unsigned long flags;
	int ret;

	spin_lock_irqsave(&nh->lock, flags);
	ret = notifier_chain_unregister(&nh->head, n);
	spin_unlock_irqrestore(&nh->lock, flags);
	synchronize_rcu();
	return ret;
}

notrace int atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v)
{
	int ret;

	rcu_read_lock();
	ret = notifier_call_chain(&nh->head, val, v, -1, nullptr);
	rcu_read_unlock();
	return ret;
}

bool atomic_notifier_call_chain_is_empty(struct atomic_notifier_head *nh)
{
	return !rcu_access_pointer(nh->head);
}

int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *n)
{
	return blocking_register(nh, n, false);
}

int blocking_notifier_chain_register_unique_prio(struct blocking_notifier_head *nh,
						 struct notifier_block *n)
{
	return blocking_register(nh, n, true);
}

int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh, struct notifier_block *n)
{
	int ret;

	if (unlikely(only_one_task()))
		return notifier_chain_unregister(&nh->head, n);

	down_write(&nh->rwsem);
	ret = notifier_chain_unregister(&nh->head, n);
	up_write(&nh->rwsem);
	return ret;
}

int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v)
{
	int ret = NOTIFY_DONE;

	/* An empty chain costs no semaphore (and no sleep). */
	if (rcu_access_pointer(nh->head)) {
		down_read(&nh->rwsem);
		ret = notifier_call_chain(&nh->head, val, v, -1, nullptr);
		up_read(&nh->rwsem);
	}
	return ret;
}

int blocking_notifier_call_chain_robust(struct blocking_notifier_head *nh, unsigned long val_up,
					unsigned long val_down, void *v)
{
	int ret = NOTIFY_DONE;

	if (rcu_access_pointer(nh->head)) {
		down_read(&nh->rwsem);
		ret = notifier_call_chain_robust(&nh->head, val_up, val_down, v);
		up_read(&nh->rwsem);
	}
	return ret;
}

int raw_notifier_chain_register(struct raw_notifier_head *nh, struct notifier_block *n)
{
	return notifier_chain_register(&nh->head, n, false);
}

int raw_notifier_chain_unregister(struct raw_notifier_head *nh, struct notifier_block *n)
{
	return notifier_chain_unregister(&nh->head, n);
}

int raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v)
{
	return notifier_call_chain(&nh->head, val, v, -1, nullptr);
}

int raw_notifier_call_chain_robust(struct raw_notifier_head *nh, unsigned long val_up,
				   unsigned long val_down, void *v)
{
	return notifier_call_chain_robust(&nh->head, val_up, val_down, v);
}

void srcu_init_notifier_head(struct srcu_notifier_head *nh)
{
	mutex_init(&nh->mutex);
	if (init_srcu_struct(&nh->srcu) < 0)
		panic("srcu_init_notifier_head: cannot set up the SRCU domain");
	nh->head = nullptr;
}

int srcu_notifier_chain_register(struct srcu_notifier_head *nh, struct notifier_block *n)
{
	int ret;

	if (unlikely(only_one_task()))
		return notifier_chain_register(&nh->head, n, false);

	mutex_lock(&nh->mutex);
	ret = notifier_chain_register(&nh->head, n, false);
	mutex_unlock(&nh->mutex);
	return ret;
}

int srcu_notifier_chain_unregister(struct srcu_notifier_head *nh, struct notifier_block *n)
{
	int ret;

	if (unlikely(only_one_task()))
		return notifier_chain_unregister(&nh->head, n);

	mutex_lock(&nh->mutex);
	ret = notifier_chain_unregister(&nh->head, n);
	mutex_unlock(&nh->mutex);
	synchronize_srcu(&nh->srcu);
	return ret;
}

int srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long val, void *v)
{
	int ret, idx;

	idx = srcu_read_lock(&nh->srcu);
	WARN_ON_ONCE(idx != 0 && idx != 1);
	ret = notifier_call_chain(&nh->head, val, v, -1, nullptr);
	srcu_read_unlock(&nh->srcu, idx);
	return ret;
}

ATOMIC_NOTIFIER_HEAD(die_chain);

notrace int notify_die(enum die_val val, const char *str, struct pt_regs *regs, long err,
		       int trap, int sig)
{
	struct die_args args = {regs, str, err, trap, sig};
	return atomic_notifier_call_chain(&die_chain, val, &args);
}

int register_die_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_register(&die_chain, nb);
}

int unregister_die_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&die_chain, nb);
}

} // extern "C"
