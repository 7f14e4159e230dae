/*
 * Network namespaces: one isolated instance of the network stack, and the
 * per-namespace operations every subsystem registers to set up and tear
 * down its part of each namespace.
 */
#pragma once

#include <kavro/idr.h>
#include <kavro/list.h>
#include <kavro/llist.h>
#include <kavro/mutex.h>
#include <kavro/rcupdate.h>
#include <kavro/refcount.h>
#include <kavro/spinlock.h>
#include <kavro/sysctl.h>
#include <kavro/types.h>
#include <kavro/utsname.h>

struct net_device;
struct sock;
struct user_namespace;
struct ucounts;
struct ctl_table_header;
struct proc_dir_entry;
struct cpumask;

#define CLONE_NEWNET 0x40000000

/* Slots of a namespace's generic array; the first three hold the header. */
struct net_generic {
	union {
		struct {
			unsigned int len;
			struct rcu_head rcu;
		} s;
		void *ptr[0];
	};
};
#define NET_GENERIC_FIRST_ID 3

struct netns_core {
	struct ctl_table_header *sysctl_hdr;
	int sysctl_somaxconn;
	int sysctl_optmem_max;
	u8 sysctl_txrehash;
	int sock_inuse;
	struct cpumask *rps_default_mask;
};

/* The local-socket family's tunables of one namespace. */
struct netns_unix {
	int sysctl_max_dgram_qlen;
	struct ctl_table_header *ctl;
};

struct net {
	refcount_t passive;
	struct ns_common ns;
	struct list_head list;
	struct list_head exit_list;
	struct llist_node defer_free_list;
	struct llist_node cleanup_list;
	struct user_namespace *user_ns;
	struct ucounts *ucounts;
	struct net_generic *gen;
	u64 net_cookie;
	u32 hash_mix;
	unsigned int dev_base_seq;
	int ifindex;

	/* Devices of the namespace. */
	struct list_head dev_base_head;
	struct hlist_head *dev_name_head;
	struct hlist_head *dev_index_head;
	struct net_device *loopback_dev;

	struct ctl_table_set sysctls;
	// Ids this namespace gives other namespaces, and their lock.
	struct idr netns_ids;
	spinlock_t nsid_lock;
	struct netns_core core;
	struct netns_unix unx;
	struct proc_dir_entry *proc_net;
	struct proc_dir_entry *proc_net_stat;
	struct sock *rtnl;
	struct sock *genl_sock;
	struct sock *uevent_sock;
	struct mutex ra_mutex;
};

struct pernet_operations {
	struct list_head list;
	int (*init)(struct net *net);
	void (*pre_exit)(struct net *net);
	void (*exit)(struct net *net);
	void (*exit_batch)(struct list_head *net_exit_list);
	void (*exit_batch_rtnl)(struct list_head *net_exit_list, struct list_head *dev_kill_list);
	unsigned int *id;
	size_t size;
};

struct rw_semaphore;

extern "C" {
extern struct net init_net;
extern struct list_head net_namespace_list;
extern struct rw_semaphore pernet_ops_rwsem;
void net_ns_init(void);
struct net *copy_net_ns(unsigned long flags, struct user_namespace *user_ns, struct net *old_net);
void __put_net(struct net *net);
void net_passive_dec(struct net *net);
int register_pernet_subsys(struct pernet_operations *ops);
void unregister_pernet_subsys(struct pernet_operations *ops);
int register_pernet_device(struct pernet_operations *ops);
void unregister_pernet_device(struct pernet_operations *ops);
void net_ns_barrier(void);
struct ns_common *get_net_ns(struct ns_common *ns);

/* Namespace ids: the peer's id in net's table, or -1. */
int peernet2id(const struct net *net, struct net *peer);
bool peernet_has_id(const struct net *net, struct net *peer);
int peernet2id_alloc(struct net *net, struct net *peer, gfp_t gfp);
struct net *get_net_ns_by_id(const struct net *net, int id);
/* The namespace of a process or of a namespace file, with a reference, or an error pointer. */
struct net *get_net_ns_by_pid(pid_t pid);
struct net *get_net_ns_by_fd(int fd);
void rtnl_net_notifyid(struct net *net, int cmd, int id, u32 portid, struct nlmsghdr *nlh,
		       gfp_t gfp);
void net_unhash_nsid(struct net *net);
void net_nsid_init(void);
}

static inline struct net *get_net(struct net *net)
{
	atomic_inc(&net->ns.count);
	return net;
}
static inline struct net *maybe_get_net(struct net *net)
{
	int c = atomic_read(&net->ns.count);
	while (c) {
		if (__atomic_compare_exchange_n(&net->ns.count.counter, &c, c + 1, false,
						__ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
			return net;
	}
	return nullptr;
}
static inline void put_net(struct net *net)
{
	if (atomic_dec_and_test(&net->ns.count))
		__put_net(net);
}
static inline bool net_eq(const struct net *a, const struct net *b)
{
	return a == b;
}
static inline bool check_net(const struct net *net)
{
	return atomic_read(&net->ns.count) != 0;
}
static inline void *net_generic(const struct net *net, unsigned int id)
{
	struct net_generic *ng = __atomic_load_n(&net->gen, __ATOMIC_ACQUIRE);
	return ng->ptr[id];
}
static inline struct net *read_pnet(struct net *const *pnet)
{
	return *pnet;
}
static inline void write_pnet(struct net **pnet, struct net *net)
{
	*pnet = net;
}

#define for_each_net(VAR) list_for_each_entry(VAR, &net_namespace_list, list)
#define for_each_net_rcu(VAR) list_for_each_entry_rcu(VAR, &net_namespace_list, list)
