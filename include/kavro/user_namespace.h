/*
 * User namespaces: how the user, group and project ids a process sees map
 * to the kernel's ids. Only the initial namespace exists here; its maps are
 * the identity over the whole id space, written once at build time.
 */
#pragma once

#include <kavro/ns_common.h>

#include <kavro/atomic.h>
#include <kavro/types.h>
#include <kavro/uidgid.h>

struct seq_operations;
struct task_struct;
struct seq_file;
struct kiocb;
struct iov_iter;

#define UID_GID_MAP_MAX_BASE_EXTENTS 5
#define UID_GID_MAP_MAX_EXTENTS 340

struct uid_gid_extent {
	u32 first;
	u32 lower_first;
	u32 count;
};

struct uid_gid_map {
	union {
		struct uid_gid_extent extent[UID_GID_MAP_MAX_BASE_EXTENTS];
		struct {
			struct uid_gid_extent *forward;
			struct uid_gid_extent *reverse;
		};
	};
	u32 nr_extents;
};

#define USERNS_SETGROUPS_ALLOWED 1UL
#define USERNS_INIT_FLAGS USERNS_SETGROUPS_ALLOWED

struct user_namespace {
	struct uid_gid_map uid_map;
	struct uid_gid_map gid_map;
	struct uid_gid_map projid_map;
	struct user_namespace *parent;
	int level;
	kuid_t owner;
	kgid_t group;
	struct ns_common ns;
	unsigned long flags;
	bool parent_could_setfcap;
};

extern "C" {
extern struct user_namespace init_user_ns;

u32 map_id_range_down(struct uid_gid_map *map, u32 id, u32 count);
u32 map_id_down(struct uid_gid_map *map, u32 id);
u32 map_id_up(struct uid_gid_map *map, u32 id);
bool userns_may_setgroups(const struct user_namespace *ns);
/* The namespace of the task's objective credentials (no reference taken). */
struct user_namespace *task_user_ns(struct task_struct *task);

/* The /proc/<pid> files: record routines and writers. */
extern const struct seq_operations proc_uid_seq_operations;
extern const struct seq_operations proc_gid_seq_operations;
extern const struct seq_operations proc_projid_seq_operations;
ssize_t proc_uid_map_write(struct kiocb *iocb, struct iov_iter *from);
ssize_t proc_gid_map_write(struct kiocb *iocb, struct iov_iter *from);
ssize_t proc_projid_map_write(struct kiocb *iocb, struct iov_iter *from);
int proc_setgroups_show(struct seq_file *m, void *v);
ssize_t proc_setgroups_write(struct kiocb *iocb, struct iov_iter *from);
}

static inline struct user_namespace *get_user_ns(struct user_namespace *ns)
{
	if (ns)
		atomic_inc(&ns->ns.count);
	return ns;
}

/* No namespace but the initial one exists, and it is never released. */
static inline void put_user_ns(struct user_namespace *ns)
{
	if (ns)
		atomic_dec(&ns->ns.count);
}
