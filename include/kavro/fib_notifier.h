/*
 * FIB notifiers: listeners that follow every change of a namespace's
 * forwarding state, across address families, after a replay of the
 * current state; and the global chain of neighbour and routing events.
 */
#pragma once

#include <kavro/list.h>
#include <kavro/notifier.h>
#include <kavro/rcupdate.h>
#include <kavro/types.h>

struct net;
struct module;
struct netlink_ext_ack;

enum fib_event_type {
	FIB_EVENT_ENTRY_REPLACE,
	FIB_EVENT_ENTRY_APPEND,
	FIB_EVENT_ENTRY_ADD,
	FIB_EVENT_ENTRY_DEL,
	FIB_EVENT_RULE_ADD,
	FIB_EVENT_RULE_DEL,
	FIB_EVENT_NH_ADD,
	FIB_EVENT_NH_DEL,
	FIB_EVENT_VIF_ADD,
	FIB_EVENT_VIF_DEL,
};

/* The head of every FIB event record. */
struct fib_notifier_info {
	int family;
	struct netlink_ext_ack *extack;
};

struct fib_notifier_ops {
	int family;
	struct list_head list;
	unsigned int (*fib_seq_read)(struct net *net);
	int (*fib_dump)(struct net *net, struct notifier_block *nb, struct netlink_ext_ack *extack);
	struct module *owner;
	struct rcu_head rcu;
};
static_assert(sizeof(struct fib_notifier_ops) == 64);

enum netevent_notif_type {
	NETEVENT_NEIGH_UPDATE = 1,
	NETEVENT_REDIRECT,
	NETEVENT_DELAY_PROBE_TIME_UPDATE,
	NETEVENT_IPV4_MPATH_HASH_UPDATE,
	NETEVENT_IPV6_MPATH_HASH_UPDATE,
	NETEVENT_IPV4_FWD_UPDATE_PRIORITY_UPDATE,
};

struct dst_entry;
struct neighbour;
struct netevent_redirect {
	struct dst_entry *old;
	struct dst_entry *new_;
	struct neighbour *neigh;
	const void *daddr;
};

extern "C" {
struct fib_notifier_ops *fib_notifier_ops_register(const struct fib_notifier_ops *tmpl,
						   struct net *net);
void fib_notifier_ops_unregister(struct fib_notifier_ops *ops);
int register_fib_notifier(struct net *net, struct notifier_block *nb,
			  void (*cb)(struct notifier_block *nb), struct netlink_ext_ack *extack);
int unregister_fib_notifier(struct net *net, struct notifier_block *nb);
int call_fib_notifier(struct notifier_block *nb, enum fib_event_type event_type,
		      struct fib_notifier_info *info);
int call_fib_notifiers(struct net *net, enum fib_event_type event_type,
		       struct fib_notifier_info *info);
int fib_notifier_init(void);

int register_netevent_notifier(struct notifier_block *nb);
int unregister_netevent_notifier(struct notifier_block *nb);
int call_netevent_notifiers(unsigned long event, void *ptr);
}
