/*
 * The public RCU entry points of the kernel image.
 *
 * They live here rather than in kernel/rcu/ because the host build links a
 * stand-in grace-period engine under the same names for the tests of RCU
 * users; the tree RCU tests call the implementations below them directly.
 */
#include <kavro/rcupdate.h>

#include "rcu/tree.h"
#include "rcu/tree_kvfree.h"

extern "C" {

void call_rcu(struct rcu_head *head, rcu_callback_t func)
{
	__call_rcu_common(head, func, enable_rcu_lazy);
}

void synchronize_rcu(void)
{
	__synchronize_rcu();
}

void rcu_barrier(void)
{
	__rcu_barrier();
}

void kvfree_call_rcu(struct rcu_head *head, void *ptr)
{
	__kvfree_call_rcu(head, ptr);
}

} // extern "C"
