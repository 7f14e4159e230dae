// FIB notifier chains: per namespace, the address families that keep
// forwarding state register a change counter and a replay, and a listener
// joins after a replay that no change overlapped.
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/fib_notifier.h>
#include <kavro/init.h>
#include <kavro/net_namespace.h>
#include <kavro/netdevice.h>
#include <kavro/rculist.h>
#include <kavro/slab.h>
#include <kavro/string.h>

namespace {

struct fib_notifier_net {
	struct list_head fib_notifier_ops;
	struct atomic_notifier_head fib_chain;
};

unsigned int fib_notifier_net_id;

struct fib_notifier_net *fn_net(struct net *net)
{
	return static_cast<struct fib_notifier_net *>(net_generic(net, fib_notifier_net_id));
}

// The families' counters summed under the configuration lock, between
// changes. (No loadable modules here: every family's owner is the image.)
unsigned int fib_seq_sum(struct net *net)
{
	struct fib_notifier_ops *ops;
	unsigned int fib_seq = 0;
	rtnl_lock();
	rcu_read_lock();
	list_for_each_entry_rcu(ops, &fn_net(net)->fib_notifier_ops, list)
		fib_seq += ops->fib_seq_read(net);
	rcu_read_unlock();
	rtnl_unlock();
	return fib_seq;
}

int fib_net_dump(struct net *net, struct notifier_block *nb, struct netlink_ext_ack *extack)
{
	struct fib_notifier_ops *ops;
	int err = 0;
	rcu_read_lock();
	list_for_each_entry_rcu(ops, &fn_net(net)->fib_notifier_ops, list) {
		err = ops->fib_dump(net, nb, extack);
		if (err)
			break;
	}
	rcu_read_unlock();
	return err;
}

bool fib_dump_is_consistent(struct net *net, struct notifier_block *nb,
			    void (*cb)(struct notifier_block *nb), unsigned int fib_seq)
{
	struct atomic_notifier_head *chain = &fn_net(net)->fib_chain;
	atomic_notifier_chain_register(chain, nb);
	if (fib_seq == fib_seq_sum(net))
		return true;
	atomic_notifier_chain_unregister(chain, nb);
	if (cb)
		cb(nb);
	return false;
}

constexpr int FIB_DUMP_MAX_RETRIES = 5;

int fib_notifier_net_init(struct net *net)
{
	struct fib_notifier_net *fn = fn_net(net);
	INIT_LIST_HEAD(&fn->fib_notifier_ops);
	ATOMIC_INIT_NOTIFIER_HEAD(&fn->fib_chain);
	return 0;
}

void fib_notifier_net_exit(struct net *net)
{
	WARN_ON_ONCE(!list_empty(&fn_net(net)->fib_notifier_ops));
}

struct pernet_operations fib_notifier_net_ops = {
	.init = fib_notifier_net_init,
	.exit = fib_notifier_net_exit,
	.id = &fib_notifier_net_id,
	.size = sizeof(struct fib_notifier_net),
};

} // namespace

extern "C" {

int call_fib_notifier(struct notifier_block *nb, enum fib_event_type event_type,
		      struct fib_notifier_info *info)
{
	int err = nb->notifier_call(nb, event_type, info);
	return notifier_to_errno(err);
}

int call_fib_notifiers(struct net *net, enum fib_event_type event_type,
		       struct fib_notifier_info *info)
{
	int err = atomic_notifier_call_chain(&fn_net(net)->fib_chain, event_type, info);
	return notifier_to_errno(err);
}

int register_fib_notifier(struct net *net, struct notifier_block *nb,
			  void (*cb)(struct notifier_block *nb), struct netlink_ext_ack *extack)
{
	for (int retries = 0; retries < FIB_DUMP_MAX_RETRIES; retries++) {
		unsigned int fib_seq = fib_seq_sum(net);
		int err = fib_net_dump(net, nb, extack);
		if (err)
			return err;
		if (fib_dump_is_consistent(net, nb, cb, fib_seq))
			return 0;
	}
	return -EBUSY;
}

int unregister_fib_notifier(struct net *net, struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&fn_net(net)->fib_chain, nb);
}

struct fib_notifier_ops *fib_notifier_ops_register(const struct fib_notifier_ops *tmpl,
						   struct net *net)
{
	struct fib_notifier_ops *ops = static_cast<struct fib_notifier_ops *>(
		kmemdup(tmpl, sizeof(*ops), GFP_KERNEL));
	if (!ops)
		return static_cast<struct fib_notifier_ops *>(ERR_PTR(-ENOMEM));
	struct fib_notifier_ops *o;
	struct list_head *list = &fn_net(net)->fib_notifier_ops;
	// Changed only from namespace set-up and exit, which run one at a time.
	list_for_each_entry(o, list, list) {
		if (o->family == ops->family) {
			kfree(ops);
			return static_cast<struct fib_notifier_ops *>(ERR_PTR(-EEXIST));
		}
	}
	list_add_tail_rcu(&ops->list, list);
	return ops;
}

void fib_notifier_ops_unregister(struct fib_notifier_ops *ops)
{
	list_del_rcu(&ops->list);
	kfree_rcu(ops, rcu);
}

int __init fib_notifier_init(void)
{
	return register_pernet_subsys(&fib_notifier_net_ops);
}

} // extern "C"

subsys_initcall(fib_notifier_init);
