/*
 * The namespace set of tasks: one shared, counted record for the
 * namespaces a task sees (all but the user namespace, which belongs to
 * its credentials). Tasks that share every namespace share the record; a
 * change builds a new one.
 */
#pragma once

#include <kavro/refcount.h>

struct task_struct;
struct fs_struct;
struct mnt_namespace;
struct uts_namespace;
struct ipc_namespace;
struct pid_namespace;
struct net;
struct time_namespace;
struct cgroup_namespace;

struct nsproxy {
	refcount_t count;
	struct uts_namespace *uts_ns;
	struct ipc_namespace *ipc_ns;
	struct mnt_namespace *mnt_ns;
	struct pid_namespace *pid_ns_for_children;
	struct net *net_ns;
	struct time_namespace *time_ns;
	struct time_namespace *time_ns_for_children;
	struct cgroup_namespace *cgroup_ns;
};

/* The clone and unshare flags of the namespace kinds. */
#define NS_PROXY_KINDS 0x6e020080UL /* every kind but the user namespace */

extern "C" {
extern struct nsproxy init_nsproxy;
void nsproxy_cache_init(void);
int copy_namespaces(unsigned long flags, struct task_struct *tsk);
struct nsproxy *create_new_namespaces(unsigned long flags, struct task_struct *tsk,
				      struct fs_struct *new_fs);
int unshare_nsproxy_namespaces(unsigned long unshare_flags, struct nsproxy **new_nsp,
			       struct fs_struct *new_fs);
void switch_task_namespaces(struct task_struct *tsk, struct nsproxy *new_nsp);
void exit_task_namespaces(struct task_struct *tsk);
void free_nsproxy(struct nsproxy *ns);
/* The network namespace the running task works in (the first one for a
 * task that has given its set back); no reference taken. */
struct net *current_net_ns(void);
}

static inline void get_nsproxy(struct nsproxy *ns) { refcount_inc(&ns->count); }
static inline void put_nsproxy(struct nsproxy *ns)
{
	if (refcount_dec_and_test(&ns->count))
		free_nsproxy(ns);
}
