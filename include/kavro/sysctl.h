/*
 * Sysctl: tunable values published as tables under /proc/sys, their
 * value handlers, and the boot-time "sysctl." arguments.
 */
#pragma once

#include <kavro/atomic.h>
#include <kavro/compiler.h>
#include <kavro/list.h>
#include <kavro/rbtree.h>
#include <kavro/types.h>
#include <kavro/uidgid.h>
#include <kavro/wait.h>

struct ctl_table;
struct ctl_table_header;
struct ctl_table_root;
struct ctl_table_set;
struct ctl_dir;
struct completion;

typedef int proc_handler_fn(const struct ctl_table *ctl, int write, void *buffer, size_t *lenp,
			 loff_t *ppos);

struct ctl_table_poll {
	atomic_t event;
	wait_queue_head_t wait;
};

struct ctl_table {
	const char *procname;
	void *data;
	int maxlen;
	umode_t mode;
	proc_handler_fn *proc_handler;
	struct ctl_table_poll *poll;
	void *extra1;
	void *extra2;
};

struct ctl_node {
	struct rb_node node;
	struct ctl_table_header *header;
};

struct ctl_table_header {
	const struct ctl_table *ctl_table;
	int ctl_table_size;
	int used;
	int count;
	int nreg;
	struct completion *unregistering;
	const struct ctl_table *ctl_table_arg;
	struct ctl_table_root *root;
	struct ctl_table_set *set;
	struct ctl_dir *parent;
	struct ctl_node *node;
	struct hlist_head inodes;
	enum {
		SYSCTL_TABLE_TYPE_DEFAULT,
		SYSCTL_TABLE_TYPE_PERMANENTLY_EMPTY,
	} type;
};

struct ctl_dir {
	struct ctl_table_header header;
	struct rb_root root;
};

struct ctl_table_set {
	int (*is_seen)(struct ctl_table_set *);
	struct ctl_dir dir;
};

/*
 * A root whose tables live in several sets (one per namespace): the set a
 * caller sees, and the owner and permission bits its entries show.
 */
struct ctl_table_root {
	struct ctl_table_set default_set;
	struct ctl_table_set *(*lookup)(struct ctl_table_root *root);
	void (*set_ownership)(struct ctl_table_header *head, kuid_t *uid, kgid_t *gid);
	int (*permissions)(struct ctl_table_header *head, const struct ctl_table *table);
};

/* Bounds shared by many tables. */
#define SYSCTL_ZERO ((void *)&sysctl_vals[0])
#define SYSCTL_ONE ((void *)&sysctl_vals[1])
#define SYSCTL_INT_MAX ((void *)&sysctl_vals[2])

extern "C" {
extern const int sysctl_vals[];

int proc_dostring(const struct ctl_table *, int, void *, size_t *, loff_t *);
int proc_dobool(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_dointvec(const struct ctl_table *, int, void *, size_t *, loff_t *);
int proc_douintvec(const struct ctl_table *, int, void *, size_t *, loff_t *);
int proc_dointvec_minmax(const struct ctl_table *, int, void *, size_t *, loff_t *);
int proc_douintvec_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			  loff_t *ppos);
int proc_dou8vec_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			loff_t *ppos);
int proc_dointvec_jiffies(const struct ctl_table *, int, void *, size_t *, loff_t *);
int proc_dointvec_ms_jiffies(const struct ctl_table *, int, void *, size_t *, loff_t *);
int proc_doulongvec_minmax(const struct ctl_table *, int, void *, size_t *, loff_t *);

struct ctl_table_header *register_sysctl_sz(const char *path, const struct ctl_table *table,
					    size_t table_size);
struct ctl_table_header *__register_sysctl_table(struct ctl_table_set *set, const char *path,
						 const struct ctl_table *table, size_t table_size);
void __register_sysctl_init(const char *path, const struct ctl_table *table,
			    const char *table_name, size_t table_size);
struct ctl_table_header *register_sysctl_mount_point(const char *path);
void unregister_sysctl_table(struct ctl_table_header *table);
void proc_sys_poll_notify(struct ctl_table_poll *poll);
void setup_sysctl_set(struct ctl_table_set *set, struct ctl_table_root *root,
		      int (*is_seen)(struct ctl_table_set *));
void retire_sysctl_set(struct ctl_table_set *set);

/* Does a command-line word name a sysctl alias (applied after boot)? */
bool sysctl_is_alias(char *param);
/* Writes the "sysctl." arguments of the command line to /proc/sys. */
void do_sysctl_args(void);
}

#define register_sysctl(path, table) register_sysctl_sz(path, table, ARRAY_SIZE(table))
#define register_sysctl_init(path, table) __register_sysctl_init(path, table, #table, ARRAY_SIZE(table))
