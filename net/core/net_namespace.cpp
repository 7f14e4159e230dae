// Network namespaces: the initial namespace, creation of new ones with
// every registered per-namespace operation set run in order, batched
// teardown in reverse order from a work item, the generic per-namespace
// data array, and registration of operation sets.
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/err.h>
#include <kavro/idr.h>
#include <kavro/init.h>
#include <kavro/lock_guard.h>
#include <kavro/net_namespace.h>
#include <kavro/netdevice.h>
#include <kavro/panic.h>
#include <kavro/printk.h>
#include <kavro/proc_fs.h>
#include <kavro/proc_ns.h>
#include <kavro/cred.h>
#include <kavro/nsproxy.h>
#include <kavro/sched.h>
#include <kavro/sched/task.h>
#include <kavro/sched/signal.h>
#include <kavro/user_namespace.h>
#include <kavro/random.h>
#include <kavro/rculist.h>
#include <kavro/rtnetlink.h>
#include <kavro/rwsem.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/workqueue.h>

extern "C" {
struct net init_net;
LIST_HEAD(net_namespace_list);
// Held for writing while a namespace is set up or torn down, or a set of
// per-namespace operations comes or goes.
DECLARE_RWSEM(pernet_ops_rwsem);
}

namespace {

LIST_HEAD(pernet_list);
// Subsystem operation sets go before the first device set.
struct list_head *first_device = &pernet_list;
DECLARE_RWSEM(net_rwsem);
DEFINE_IDA(net_generic_ids);
unsigned int max_gen_ptrs = 13;
struct kmem_cache *net_cachep;

LLIST_HEAD(cleanup_list);
LLIST_HEAD(defer_free_list);
void cleanup_net(struct work_struct *work);
struct work_struct net_cleanup_work;
// Teardowns run one at a time, as on an ordered queue.
DEFINE_MUTEX(cleanup_mutex);

// The namespace cookie: unique and never 0.
u64 cookie_counter;
u64 net_cookie_next()
{
	return __atomic_add_fetch(&cookie_counter, 1, __ATOMIC_RELAXED);
}

struct net_generic *net_alloc_generic()
{
	size_t generic_size = offsetof(struct net_generic, ptr) + max_gen_ptrs * sizeof(void *);
	struct net_generic *ng = static_cast<struct net_generic *>(kzalloc(generic_size, GFP_KERNEL));
	if (ng)
		ng->s.len = max_gen_ptrs;
	return ng;
}

int net_assign_generic(struct net *net, unsigned int id, void *data)
{
	BUG_ON(id < NET_GENERIC_FIRST_ID);
	struct net_generic *old_ng = net->gen;
	if (old_ng->s.len > id) {
		old_ng->ptr[id] = data;
		return 0;
	}
	struct net_generic *ng = net_alloc_generic();
	if (!ng)
		return -ENOMEM;
	// Readers may hold the old array: it is copied, never grown in place.
	memcpy(&ng->ptr[NET_GENERIC_FIRST_ID], &old_ng->ptr[NET_GENERIC_FIRST_ID],
	       (old_ng->s.len - NET_GENERIC_FIRST_ID) * sizeof(void *));
	ng->ptr[id] = data;
	__atomic_store_n(&net->gen, ng, __ATOMIC_RELEASE);
	kfree_rcu(old_ng, s.rcu);
	return 0;
}

int ops_init(const struct pernet_operations *ops, struct net *net)
{
	void *data = nullptr;
	if (ops->id) {
		data = kzalloc(ops->size, GFP_KERNEL);
		if (!data)
			return -ENOMEM;
		int err = net_assign_generic(net, *ops->id, data);
		if (err) {
			kfree(data);
			return err;
		}
	}
	int err = ops->init ? ops->init(net) : 0;
	if (!err)
		return 0;
	if (ops->id)
		net->gen->ptr[*ops->id] = nullptr;
	kfree(data);
	return err;
}

void ops_free(const struct pernet_operations *ops, struct net *net)
{
	if (ops->id) {
		kfree(net->gen->ptr[*ops->id]);
		net->gen->ptr[*ops->id] = nullptr;
	}
}

// The teardown phases of every set from `from` back to the list head, in
// reverse order, over a batch of namespaces.
void ops_undo_list(struct list_head *from, struct list_head *net_exit_list)
{
	struct pernet_operations *ops;
	struct net *net;

	ops = list_entry(from, struct pernet_operations, list);
	list_for_each_entry_continue_reverse(ops, &pernet_list, list) {
		if (ops->pre_exit)
			list_for_each_entry(net, net_exit_list, exit_list)
				ops->pre_exit(net);
	}
	synchronize_rcu();

	LIST_HEAD(dev_kill_list);
	rtnl_lock();
	ops = list_entry(from, struct pernet_operations, list);
	list_for_each_entry_continue_reverse(ops, &pernet_list, list) {
		if (ops->exit_batch_rtnl)
			ops->exit_batch_rtnl(net_exit_list, &dev_kill_list);
	}
	unregister_netdevice_many(&dev_kill_list);
	rtnl_unlock();

	ops = list_entry(from, struct pernet_operations, list);
	list_for_each_entry_continue_reverse(ops, &pernet_list, list) {
		if (ops->exit)
			list_for_each_entry(net, net_exit_list, exit_list)
				ops->exit(net);
		if (ops->exit_batch)
			ops->exit_batch(net_exit_list);
	}
	ops = list_entry(from, struct pernet_operations, list);
	list_for_each_entry_continue_reverse(ops, &pernet_list, list) {
		list_for_each_entry(net, net_exit_list, exit_list)
			ops_free(ops, net);
	}
}

// The teardown of one operation set over a batch.
void free_exit_list(struct pernet_operations *ops, struct list_head *net_exit_list)
{
	struct net *net;
	if (ops->pre_exit)
		list_for_each_entry(net, net_exit_list, exit_list)
			ops->pre_exit(net);
	synchronize_rcu();
	if (ops->exit_batch_rtnl) {
		LIST_HEAD(dev_kill_list);
		rtnl_lock();
		ops->exit_batch_rtnl(net_exit_list, &dev_kill_list);
		unregister_netdevice_many(&dev_kill_list);
		rtnl_unlock();
	}
	if (ops->exit)
		list_for_each_entry(net, net_exit_list, exit_list)
			ops->exit(net);
	if (ops->exit_batch)
		ops->exit_batch(net_exit_list);
	list_for_each_entry(net, net_exit_list, exit_list)
		ops_free(ops, net);
}

void preinit_net(struct net *net, struct user_namespace *user_ns)
{
	refcount_set(&net->passive, 1);
	atomic_set(&net->ns.count, 1);
	get_random_bytes(&net->hash_mix, sizeof(net->hash_mix));
	net->dev_base_seq = 1;
	net->user_ns = user_ns;
	mutex_init(&net->ra_mutex);
	INIT_LIST_HEAD(&net->list);
	INIT_LIST_HEAD(&net->exit_list);
	idr_init(&net->netns_ids);
	spin_lock_init(&net->nsid_lock);
	net->core.sysctl_somaxconn = 4096;
	net->core.sysctl_optmem_max = 131072;
	net->core.sysctl_txrehash = 1;
}

// Caller holds pernet_ops_rwsem.
int setup_net(struct net *net)
{
	struct pernet_operations *ops;
	int error = 0;

	net->net_cookie = net_cookie_next();
	list_for_each_entry(ops, &pernet_list, list) {
		error = ops_init(ops, net);
		if (error < 0)
			break;
	}
	if (error < 0) {
		LIST_HEAD(net_exit_list);
		list_add(&net->exit_list, &net_exit_list);
		ops_undo_list(&ops->list, &net_exit_list);
		rcu_barrier();
		return error;
	}
	down_write(&net_rwsem);
	list_add_tail_rcu(&net->list, &net_namespace_list);
	up_write(&net_rwsem);
	return 0;
}

void net_free(struct net *net)
{
	kmem_cache_free(net_cachep, net);
}

void cleanup_net(struct work_struct *work)
{
	MutexGuard serial(&cleanup_mutex);
	struct llist_node *net_kill_list = llist_del_all(&cleanup_list);
	LIST_HEAD(net_exit_list);
	struct net *net, *tmp;

	down_read(&pernet_ops_rwsem);
	down_write(&net_rwsem);
	llist_for_each_entry(net, net_kill_list, cleanup_list) {
		list_del_rcu(&net->list);
		list_add_tail(&net->exit_list, &net_exit_list);
	}
	up_write(&net_rwsem);
	// The dying namespaces leave the id tables of the living ones.
	down_read(&net_rwsem);
	list_for_each_entry(net, &net_exit_list, exit_list)
		net_unhash_nsid(net);
	up_read(&net_rwsem);
	ops_undo_list(&pernet_list, &net_exit_list);
	up_read(&pernet_ops_rwsem);

	rcu_barrier();
	struct llist_node *dead = llist_del_all(&defer_free_list);
	llist_for_each_entry_safe(net, tmp, dead, defer_free_list)
		net_free(net);

	list_for_each_entry_safe(net, tmp, &net_exit_list, exit_list) {
		list_del_init(&net->exit_list);
		net_passive_dec(net);
	}
}

int register_pernet_operations(struct list_head *list, struct pernet_operations *ops)
{
	if (WARN_ON(!!ops->id ^ !!ops->size))
		return -EINVAL;
	if (ops->id) {
		int id = ida_alloc_min(&net_generic_ids, NET_GENERIC_FIRST_ID, GFP_KERNEL);
		if (id < 0)
			return id;
		*ops->id = (unsigned int)id;
		if (max_gen_ptrs < (unsigned int)id + 1)
			max_gen_ptrs = (unsigned int)id + 1;
	}
	list_add_tail(&ops->list, list);
	if (ops->init || ops->id) {
		LIST_HEAD(net_exit_list);
		struct net *net;
		for_each_net(net) {
			int error = ops_init(ops, net);
			if (error) {
				list_del(&ops->list);
				free_exit_list(ops, &net_exit_list);
				rcu_barrier();
				if (ops->id)
					ida_free(&net_generic_ids, *ops->id);
				return error;
			}
			list_add_tail(&net->exit_list, &net_exit_list);
		}
		// The batch links are borrowed only for the undo.
		struct net *tmp;
		list_for_each_entry_safe(net, tmp, &net_exit_list, exit_list)
			list_del_init(&net->exit_list);
	}
	return 0;
}

void unregister_pernet_operations(struct pernet_operations *ops)
{
	LIST_HEAD(net_exit_list);
	struct net *net, *tmp;
	list_del(&ops->list);
	for_each_net(net)
		list_add_tail(&net->exit_list, &net_exit_list);
	free_exit_list(ops, &net_exit_list);
	list_for_each_entry_safe(net, tmp, &net_exit_list, exit_list)
		list_del_init(&net->exit_list);
	rcu_barrier();
	if (ops->id)
		ida_free(&net_generic_ids, *ops->id);
}

int net_ns_net_init(struct net *net)
{
	net->ns.ops = &netns_operations;
	return proc_alloc_inum(&net->ns.inum);
}

void net_ns_net_exit(struct net *net)
{
	proc_free_inum(net->ns.inum);
}

struct pernet_operations net_ns_ops = {
	.init = net_ns_net_init,
	.exit = net_ns_net_exit,
};

struct ns_common *netns_get(struct task_struct *task)
{
	struct net *net = nullptr;
	task_lock(task);
	if (task->nsproxy && task->nsproxy->net_ns)
		net = get_net(task->nsproxy->net_ns);
	task_unlock(task);
	return net ? &net->ns : nullptr;
}

struct net *to_net_ns(struct ns_common *ns)
{
	return container_of(ns, struct net, ns);
}

void netns_put(struct ns_common *ns)
{
	put_net(to_net_ns(ns));
}

// Entering takes the administration right over the namespace's owner and
// in the caller's own user namespace.
int netns_install(struct nsset *nsset, struct ns_common *ns)
{
	struct net *net = to_net_ns(ns);
	if (!ns_capable(net->user_ns, CAP_SYS_ADMIN) || !ns_capable(nsset->cred->user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	struct nsproxy *nsproxy = nsset->nsproxy;
	if (nsproxy->net_ns)
		put_net(nsproxy->net_ns);
	nsproxy->net_ns = get_net(net);
	return 0;
}

struct user_namespace *netns_owner(struct ns_common *ns)
{
	return to_net_ns(ns)->user_ns;
}

} // namespace

extern "C" {

const struct proc_ns_operations netns_operations = {
	.name = "net",
	.real_ns_name = nullptr,
	.type = CLONE_NEWNET,
	.get = netns_get,
	.put = netns_put,
	.install = netns_install,
	.owner = netns_owner,
	.get_parent = nullptr,
};

// The namespace behind a namespace file, with a reference for the file.
struct ns_common *get_net_ns(struct ns_common *ns)
{
	struct net *net = maybe_get_net(container_of(ns, struct net, ns));
	return net ? &net->ns : static_cast<struct ns_common *>(ERR_PTR(-EINVAL));
}

void net_passive_dec(struct net *net)
{
	if (refcount_dec_and_test(&net->passive)) {
		kfree(net->gen);
		llist_add(&net->defer_free_list, &defer_free_list);
	}
}

void __put_net(struct net *net)
{
	// Teardown never runs in the context that dropped the reference; a
	// list that was not empty already has its run queued.
	if (llist_add(&net->cleanup_list, &cleanup_list))
		schedule_work(&net_cleanup_work);
}

struct net *copy_net_ns(unsigned long flags, struct user_namespace *user_ns, struct net *old_net)
{
	if (!(flags & CLONE_NEWNET))
		return get_net(old_net);

	struct net *net = static_cast<struct net *>(kmem_cache_zalloc(net_cachep, GFP_KERNEL));
	if (!net)
		return static_cast<struct net *>(ERR_PTR(-ENOMEM));
	net->gen = net_alloc_generic();
	if (!net->gen) {
		net_free(net);
		return static_cast<struct net *>(ERR_PTR(-ENOMEM));
	}
	preinit_net(net, user_ns);

	int rv = down_read_killable(&pernet_ops_rwsem);
	if (!rv) {
		rv = setup_net(net);
		up_read(&pernet_ops_rwsem);
	}
	if (rv < 0) {
		net_passive_dec(net);
		return static_cast<struct net *>(ERR_PTR(rv));
	}
	return net;
}

int register_pernet_subsys(struct pernet_operations *ops)
{
	down_write(&pernet_ops_rwsem);
	int error = register_pernet_operations(first_device, ops);
	up_write(&pernet_ops_rwsem);
	return error;
}

void unregister_pernet_subsys(struct pernet_operations *ops)
{
	down_write(&pernet_ops_rwsem);
	unregister_pernet_operations(ops);
	up_write(&pernet_ops_rwsem);
}

int register_pernet_device(struct pernet_operations *ops)
{
	down_write(&pernet_ops_rwsem);
	int error = register_pernet_operations(&pernet_list, ops);
	if (!error && first_device == &pernet_list)
		first_device = &ops->list;
	up_write(&pernet_ops_rwsem);
	return error;
}

void unregister_pernet_device(struct pernet_operations *ops)
{
	down_write(&pernet_ops_rwsem);
	if (&ops->list == first_device)
		first_device = first_device->next;
	unregister_pernet_operations(ops);
	up_write(&pernet_ops_rwsem);
}

void net_ns_barrier(void)
{
	down_write(&pernet_ops_rwsem);
	up_write(&pernet_ops_rwsem);
}

void __init net_ns_init(void)
{
	INIT_WORK(&net_cleanup_work, cleanup_net);
	net_cachep = kmem_cache_create("net_namespace", sizeof(struct net), 64, SLAB_PANIC,
				       nullptr);
	init_net.gen = net_alloc_generic();
	if (!init_net.gen)
		panic("Could not allocate generic netns");
	preinit_net(&init_net, &init_user_ns);
	down_write(&pernet_ops_rwsem);
	if (setup_net(&init_net))
		panic("Could not setup the initial network namespace");
	up_write(&pernet_ops_rwsem);
	if (register_pernet_subsys(&net_ns_ops))
		panic("Could not register network namespace subsystems");
}

} // extern "C"
