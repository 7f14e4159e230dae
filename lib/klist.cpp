/*
 * Reference-counted lists.
 *
 * The list owns one reference on every node it links; each walker standing
 * on a node owns one more. Deleting a node marks it dead and drops the
 * list's reference, so the node stays linked (and walkers can step off it
 * to its successor) until the last walker leaves; the final put unlinks it
 * and wakes anyone in klist_remove() waiting for exactly that.
 */
#include <kavro/bug.h>
#include <kavro/klist.h>
#include <kavro/kref.h>
#include <kavro/list.h>
#include <kavro/lockdep.h>
#include <kavro/sched.h>
#include <kavro/spinlock.h>

#define KNODE_DEAD 1UL
#define KNODE_KLIST_MASK (~KNODE_DEAD)

static struct klist *knode_klist(struct klist_node *knode)
{
	return (struct klist *)((unsigned long)READ_ONCE(knode->n_klist) & KNODE_KLIST_MASK);
}

static bool knode_dead(struct klist_node *knode)
{
	return (unsigned long)knode->n_klist & KNODE_DEAD;
}

static void knode_set_klist(struct klist_node *knode, struct klist *klist)
{
	knode->n_klist = klist;
	/* A list pointer with bit 0 set would read as an already dead node. */
	WARN_ON(knode_dead(knode));
}

static void knode_kill(struct klist_node *knode)
{
	/* Deleting twice is a caller bug; the mark is (re)set either way. */
	WARN_ON(knode_dead(knode));
	knode->n_klist = (void *)((unsigned long)knode->n_klist | KNODE_DEAD);
}

static struct klist_node *to_klist_node(struct list_head *n)
{
	return container_of(n, struct klist_node, n_node);
}

extern "C" void klist_init(struct klist *k, void (*get)(struct klist_node *),
			   void (*put)(struct klist_node *))
{
	INIT_LIST_HEAD(&k->k_list);
	spin_lock_init(&k->k_lock);
	k->get = get;
	k->put = put;
}

static void klist_node_init(struct klist *k, struct klist_node *n)
{
	INIT_LIST_HEAD(&n->n_node);
	kref_init(&n->n_ref);
	knode_set_klist(n, k);
	if (k->get)
		k->get(n);
}

extern "C" void klist_add_head(struct klist_node *n, struct klist *k)
{
	klist_node_init(k, n);
	SpinLockGuard<spinlock_t> g(&k->k_lock);
	list_add(&n->n_node, &k->k_list);
}

extern "C" void klist_add_tail(struct klist_node *n, struct klist *k)
{
	klist_node_init(k, n);
	SpinLockGuard<spinlock_t> g(&k->k_lock);
	list_add_tail(&n->n_node, &k->k_list);
}

extern "C" void klist_add_behind(struct klist_node *n, struct klist_node *pos)
{
	struct klist *k = knode_klist(pos);

	klist_node_init(k, n);
	SpinLockGuard<spinlock_t> g(&k->k_lock);
	list_add(&n->n_node, &pos->n_node);
}

extern "C" void klist_add_before(struct klist_node *n, struct klist_node *pos)
{
	struct klist *k = knode_klist(pos);

	klist_node_init(k, n);
	SpinLockGuard<spinlock_t> g(&k->k_lock);
	list_add_tail(&n->n_node, &pos->n_node);
}

/* A klist_remove() caller, on its own stack, waiting for one node to go. */
struct klist_waiter {
	struct list_head list;
	struct klist_node *node;
	struct task_struct *process;
	int woken;
};

static LIST_HEAD(klist_remove_waiters);
/* Taken inside a list's k_lock (during release), never around one. */
static DEFINE_SPINLOCK(klist_remove_lock);

/* The count reached zero, under the owner's k_lock. */
static void klist_release(struct kref *kref)
{
	struct klist_node *n = container_of(kref, struct klist_node, n_ref);
	struct klist_waiter *waiter, *tmp;

	lockdep_assert_held(&knode_klist(n)->k_lock);
	WARN_ON(!knode_dead(n));
	list_del(&n->n_node);
	{
		SpinLockGuard<spinlock_t> g(&klist_remove_lock);
		list_for_each_entry_safe(waiter, tmp, &klist_remove_waiters, list) {
			if (waiter->node != n)
				continue;
			list_del(&waiter->list);
			struct task_struct *tsk = waiter->process;
			/*
			 * The record lives on the waiter's stack and may vanish
			 * as soon as woken is seen; the task itself is freed only
			 * after a grace period, which this locked section holds
			 * off, so waking it afterwards is safe.
			 */
			WRITE_ONCE(waiter->woken, 1);
			smp_mb();
			// A remover whose own delete dropped the last reference
			// has not slept: it sees woken when it checks.
			if (tsk != current)
				wake_up_process(tsk);
		}
	}
	knode_set_klist(n, nullptr);
}

/* Drops one reference; true if that released the node. */
static bool klist_dec_and_del(struct klist_node *n)
{
	lockdep_assert_held(&knode_klist(n)->k_lock);
	return kref_put(&n->n_ref, klist_release);
}

static void klist_put(struct klist_node *n, bool kill)
{
	struct klist *k = knode_klist(n);
	void (*put)(struct klist_node *) = k->put;

	spin_lock(&k->k_lock);
	if (kill)
		knode_kill(n);
	if (!klist_dec_and_del(n))
		put = nullptr;
	spin_unlock(&k->k_lock);
	/* The callback may take locks of its own: never under k_lock. */
	if (put)
		put(n);
}

extern "C" void klist_del(struct klist_node *n)
{
	klist_put(n, true);
}

extern "C" void klist_remove(struct klist_node *n)
{
	struct klist_waiter waiter;

	waiter.node = n;
	waiter.process = current;
	waiter.woken = 0;
	{
		SpinLockGuard<spinlock_t> g(&klist_remove_lock);
		list_add(&waiter.list, &klist_remove_waiters);
	}

	klist_del(n);

	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (READ_ONCE(waiter.woken))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
}

extern "C" int klist_node_attached(struct klist_node *n)
{
	return READ_ONCE(n->n_klist) != nullptr;
}

extern "C" void klist_iter_init_node(struct klist *k, struct klist_iter *i, struct klist_node *n)
{
	i->i_klist = k;
	i->i_cur = nullptr;
	/* A node whose count already reached zero is on its way out: not entered. */
	if (n && kref_get_unless_zero(&n->n_ref))
		i->i_cur = n;
}

extern "C" void klist_iter_init(struct klist *k, struct klist_iter *i)
{
	klist_iter_init_node(k, i, nullptr);
}

extern "C" void klist_iter_exit(struct klist_iter *i)
{
	if (i->i_cur) {
		klist_put(i->i_cur, false);
		i->i_cur = nullptr;
	}
}

/* One step in either direction; the held node is released on the way. */
template <bool Forward> static struct klist_node *klist_step(struct klist_iter *i)
{
	struct klist *k = i->i_klist;
	void (*put)(struct klist_node *) = k->put;
	struct klist_node *last = i->i_cur;
	struct list_head *pos;
	unsigned long flags;

	spin_lock_irqsave(&k->k_lock, flags);

	if (last) {
		/* The neighbour is read before the put may unlink last. */
		pos = Forward ? last->n_node.next : last->n_node.prev;
		if (!klist_dec_and_del(last))
			put = nullptr;
	} else {
		pos = Forward ? k->k_list.next : k->k_list.prev;
	}

	i->i_cur = nullptr;
	while (pos != &k->k_list) {
		struct klist_node *next = to_klist_node(pos);
		if (likely(!knode_dead(next))) {
			kref_get(&next->n_ref);
			i->i_cur = next;
			break;
		}
		pos = Forward ? pos->next : pos->prev;
	}

	spin_unlock_irqrestore(&k->k_lock, flags);

	if (put && last)
		put(last);
	return i->i_cur;
}

extern "C" struct klist_node *klist_next(struct klist_iter *i)
{
	return klist_step<true>(i);
}

extern "C" struct klist_node *klist_prev(struct klist_iter *i)
{
	return klist_step<false>(i);
}
