/*
 * Namespace kinds as files: each kind's operations table, the pending
 * change of a setns call, and the namespace file system that gives every
 * namespace one inode (its number is the namespace's identity).
 */
#pragma once

#include <kavro/ns_common.h>
#include <kavro/types.h>

struct task_struct;
struct nsproxy;
struct fs_struct;
struct cred;
struct user_namespace;
struct path;
struct file;
struct dentry;

/* What a setns call will change; nothing reaches the task until every
 * kind asked for has accepted it. */
struct nsset {
	unsigned int flags; /* the kinds being changed */
	struct nsproxy *nsproxy;
	/* The caller's own record when only the mount kind changes, a private
	 * copy when it changes with others, NULL when it does not change. */
	struct fs_struct *fs;
	const struct cred *cred;
};

struct proc_ns_operations {
	const char *name;	  /* the link name under /proc/<pid>/ns */
	const char *real_ns_name; /* the kind shown in link texts, when not name */
	int type;		  /* the kind's clone flag */
	struct ns_common *(*get)(struct task_struct *task);
	void (*put)(struct ns_common *ns);
	int (*install)(struct nsset *nsset, struct ns_common *ns);
	struct user_namespace *(*owner)(struct ns_common *ns);
	/* NULL for kinds without a hierarchy. */
	struct ns_common *(*get_parent)(struct ns_common *ns);
};

/* Inode numbers of the namespaces made at boot with fixed numbers. */
#define PROC_IPC_INIT_INO 0xEFFFFFFFU
#define PROC_UTS_INIT_INO 0xEFFFFFFEU
#define PROC_USER_INIT_INO 0xEFFFFFFDU
#define PROC_PID_INIT_INO 0xEFFFFFFCU
#define PROC_CGROUP_INIT_INO 0xEFFFFFFBU
#define PROC_TIME_INIT_INO 0xEFFFFFFAU

extern "C" {
/*
 * The operations of each kind. A kind whose owner has not built it yet
 * has no table: the weak reference reads as NULL, /proc/<pid>/ns leaves
 * its row out and no file of it can exist.
 */
extern const struct proc_ns_operations netns_operations __attribute__((weak));
extern const struct proc_ns_operations utsns_operations __attribute__((weak));
extern const struct proc_ns_operations ipcns_operations __attribute__((weak));
extern const struct proc_ns_operations pidns_operations __attribute__((weak));
extern const struct proc_ns_operations pidns_for_children_operations __attribute__((weak));
extern const struct proc_ns_operations userns_operations __attribute__((weak));
extern const struct proc_ns_operations mntns_operations;
extern const struct proc_ns_operations cgroupns_operations __attribute__((weak));
extern const struct proc_ns_operations timens_operations __attribute__((weak));
extern const struct proc_ns_operations timens_for_children_operations __attribute__((weak));

/* The path of task's namespace of the kind in the namespace file system:
 * 0, -ENOENT when the task has none, or the error of making its inode. */
int ns_get_path(struct path *path, struct task_struct *task, const struct proc_ns_operations *ns_ops);
typedef struct ns_common *ns_get_path_helper_t(void *);
int ns_get_path_cb(struct path *path, ns_get_path_helper_t *get_cb, void *private_data);
/* A new close-on-exec descriptor of ns, read-only; takes over the caller's reference. */
int open_namespace(struct ns_common *ns);
/* "kind:[inum]" into buf; the length it needs, or -ENOENT. */
int ns_get_name(char *buf, size_t size, struct task_struct *task, const struct proc_ns_operations *ns_ops);
bool proc_ns_file(const struct file *file);
/* The namespace a namespace file stands for (no reference taken). */
struct ns_common *get_proc_ns(const struct file *file);
bool ns_match(const struct ns_common *ns, dev_t dev, u64 ino);
/* ns's owner with a reference, or -EPERM when the caller may not see it. */
struct ns_common *ns_get_owner(struct ns_common *ns);
void nsfs_init(void);
}
