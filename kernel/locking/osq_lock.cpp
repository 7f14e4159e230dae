/*
 * Optimistic spin queue. Contenders for a sleeping lock line up here so
 * that only the queue head spins on the lock's owner. A waiter may leave
 * from the middle of the queue (it must reschedule, or the CPU it waits
 * behind is a preempted virtual CPU), so the queue is doubly linked and
 * every link change is a single exchange or compare-and-exchange.
 */
#include <kavro/osq_lock.h>
#include <kavro/percpu-defs.h>
#include <kavro/sched.h>
#include <kavro/smp.h>
#include <kavro/spinlock.h>

/* One node per CPU: a CPU spins in at most one such queue at a time. */
static DEFINE_PER_CPU_SHARED_ALIGNED(struct optimistic_spin_node, osq_node);

static inline int encode_cpu(int cpu_nr)
{
	return cpu_nr + 1;
}

static inline int node_cpu(struct optimistic_spin_node *node)
{
	return node->cpu - 1;
}

static inline struct optimistic_spin_node *decode_cpu(int encoded)
{
	return per_cpu_ptr(&osq_node, encoded - 1);
}

static inline bool vcpu_is_preempted(long cpu)
{
	return pv_ops_lock.vcpu_is_preempted(cpu);
}

/*
 * Wait until our successor is known, or until we are the last node again
 * (then `tail` is moved back to `old_cpu`, our predecessor or empty).
 */
static struct optimistic_spin_node *osq_wait_next(struct optimistic_spin_queue *lock,
						  struct optimistic_spin_node *node, int old_cpu)
{
	int curr = node->cpu;

	for (;;) {
		int expect = curr;
		if (atomic_read(&lock->tail) == curr &&
		    atomic_try_cmpxchg_acquire(&lock->tail, &expect, old_cpu))
			return nullptr;

		if (READ_ONCE(node->next)) {
			struct optimistic_spin_node *next =
				__atomic_exchange_n(&node->next, (struct optimistic_spin_node *)nullptr,
						    __ATOMIC_SEQ_CST);
			if (next)
				return next;
		}
		cpu_relax();
	}
}

extern "C" bool osq_lock(struct optimistic_spin_queue *lock)
{
	struct optimistic_spin_node *node = this_cpu_ptr(&osq_node);
	struct optimistic_spin_node *prev, *next;
	int curr = encode_cpu(smp_processor_id());
	int old;

	node->locked = 0;
	node->next = nullptr;
	node->cpu = curr;

	old = atomic_xchg(&lock->tail, curr);
	if (old == OSQ_UNLOCKED_VAL)
		return true;

	prev = decode_cpu(old);
	node->prev = prev;
	/* Our prev must be visible before we become reachable from prev. */
	__atomic_thread_fence(__ATOMIC_RELEASE);
	WRITE_ONCE(prev->next, node);

	for (;;) {
		if (__atomic_load_n(&node->locked, __ATOMIC_ACQUIRE))
			return true;
		if (need_resched() || vcpu_is_preempted(node_cpu(node->prev)))
			break;
		cpu_relax();
	}

	/* Step A: unlink prev's pointer to us, or find that we were granted. */
	for (;;) {
		struct optimistic_spin_node *expect = node;
		if (READ_ONCE(prev->next) == node &&
		    __atomic_compare_exchange_n(&prev->next, &expect,
						(struct optimistic_spin_node *)nullptr, false,
						__ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
			break;
		if (__atomic_load_n(&node->locked, __ATOMIC_ACQUIRE))
			return true;
		cpu_relax();
		prev = READ_ONCE(node->prev);
	}

	/* Step B: stabilise our successor, or step back as the last node. */
	next = osq_wait_next(lock, node, prev->cpu);
	if (!next)
		return false;

	/* Step C: link prev and next around us. */
	WRITE_ONCE(next->prev, prev);
	WRITE_ONCE(prev->next, next);
	return false;
}

extern "C" void osq_unlock(struct optimistic_spin_queue *lock)
{
	struct optimistic_spin_node *node, *next;
	int curr = encode_cpu(smp_processor_id());
	int expect = curr;

	if (likely(atomic_try_cmpxchg_release(&lock->tail, &expect, OSQ_UNLOCKED_VAL)))
		return;

	node = this_cpu_ptr(&osq_node);
	next = __atomic_exchange_n(&node->next, (struct optimistic_spin_node *)nullptr, __ATOMIC_SEQ_CST);
	if (next) {
		__atomic_store_n(&next->locked, 1, __ATOMIC_RELEASE);
		return;
	}

	next = osq_wait_next(lock, node, OSQ_UNLOCKED_VAL);
	if (next)
		__atomic_store_n(&next->locked, 1, __ATOMIC_RELEASE);
}
