/*
 * Kernel objects: reference-counted, named nodes of the sysfs hierarchy,
 * the sets (ksets) that group them, and the uevents that announce them.
 */
#pragma once

#include <stdarg.h>
#include <kavro/compiler.h>
#include <kavro/gfp_types.h>
#include <kavro/kref.h>
#include <kavro/list.h>
#include <kavro/mutex.h>
#include <kavro/spinlock.h>
#include <kavro/sysfs.h>
#include <kavro/types.h>
#include <kavro/uidgid.h>

#define UEVENT_NUM_ENVP 64
#define UEVENT_BUFFER_SIZE 2048

/* The kernel-object uevent netlink protocol and its one multicast group. */
#define NETLINK_KOBJECT_UEVENT 15
#define UEVENT_MCAST_GROUP 1

enum kobject_action {
	KOBJ_ADD,
	KOBJ_REMOVE,
	KOBJ_CHANGE,
	KOBJ_MOVE,
	KOBJ_ONLINE,
	KOBJ_OFFLINE,
	KOBJ_BIND,
	KOBJ_UNBIND,
};

enum kobj_ns_type {
	KOBJ_NS_TYPE_NONE = 0,
	KOBJ_NS_TYPE_NET,
	KOBJ_NS_TYPES
};

struct sock;
struct kernfs_node;
struct kset;

struct kobj_ns_type_operations {
	enum kobj_ns_type type;
	bool (*current_may_mount)(void);
	void *(*grab_current_ns)(void);
	const void *(*netlink_ns)(struct sock *sk);
	const void *(*initial_ns)(void);
	void (*drop_ns)(void *ns);
};

struct kobject {
	const char *name;
	struct list_head entry;
	struct kobject *parent;
	struct kset *kset;
	const struct kobj_type *ktype;
	struct kernfs_node *sd;
	struct kref kref;
	unsigned int state_initialized : 1;
	unsigned int state_in_sysfs : 1;
	unsigned int state_add_uevent_sent : 1;
	unsigned int state_remove_uevent_sent : 1;
	unsigned int uevent_suppress : 1;
};

struct kobj_type {
	void (*release)(struct kobject *kobj);
	const struct sysfs_ops *sysfs_ops;
	const struct attribute_group **default_groups;
	const struct kobj_ns_type_operations *(*child_ns_type)(const struct kobject *kobj);
	/* The object's namespace tag ("namespace" is taken by the language). */
	const void *(*namespace_)(const struct kobject *kobj);
	void (*get_ownership)(const struct kobject *kobj, kuid_t *uid, kgid_t *gid);
};

struct kobj_uevent_env {
	char *argv[3];
	char *envp[UEVENT_NUM_ENVP];
	int envp_idx;
	char buf[UEVENT_BUFFER_SIZE];
	int buflen;
};

struct kset_uevent_ops {
	int (*filter)(const struct kobject *kobj);
	const char *(*name)(const struct kobject *kobj);
	int (*uevent)(const struct kobject *kobj, struct kobj_uevent_env *env);
};

struct kobj_attribute {
	struct attribute attr;
	ssize_t (*show)(struct kobject *kobj, struct kobj_attribute *attr, char *buf);
	ssize_t (*store)(struct kobject *kobj, struct kobj_attribute *attr, const char *buf,
			 size_t count);
};

struct kset {
	struct list_head list;
	spinlock_t list_lock;
	struct kobject kobj;
	const struct kset_uevent_ops *uevent_ops;
};

/* One per network namespace: its kernel uevent socket. */
struct uevent_sock {
	struct list_head list;
	struct sock *sk;
};

extern "C" {
extern const struct sysfs_ops kobj_sysfs_ops;
extern const struct kobj_type dynamic_kobj_ktype;
extern const struct kobj_type kset_ktype;
extern const char *const kobject_actions[];
extern u64 uevent_seqnum;
/* Sockets of the namespaces owned by the initial user namespace. */
extern struct list_head uevent_sock_list;
extern struct mutex uevent_sock_mutex;

void kobject_init(struct kobject *kobj, const struct kobj_type *ktype);
__printf(2, 3) int kobject_set_name(struct kobject *kobj, const char *fmt, ...);
__printf(2, 0) int kobject_set_name_vargs(struct kobject *kobj, const char *fmt, va_list vargs);
__printf(3, 4) [[nodiscard]] int kobject_add(struct kobject *kobj, struct kobject *parent,
					     const char *fmt, ...);
__printf(4, 5) [[nodiscard]] int kobject_init_and_add(struct kobject *kobj,
						      const struct kobj_type *ktype,
						      struct kobject *parent, const char *fmt, ...);
struct kobject *kobject_create_and_add(const char *name, struct kobject *parent);
/* /sys/kernel. */
extern struct kobject *kernel_kobj;
struct kobject *kobject_get(struct kobject *kobj);
[[nodiscard]] struct kobject *kobject_get_unless_zero(struct kobject *kobj);
void kobject_put(struct kobject *kobj);
void kobject_del(struct kobject *kobj);
[[nodiscard]] int kobject_rename(struct kobject *kobj, const char *new_name);
[[nodiscard]] int kobject_move(struct kobject *kobj, struct kobject *new_parent);
char *kobject_get_path(const struct kobject *kobj, gfp_t flag);
void kobject_get_ownership(const struct kobject *kobj, kuid_t *uid, kgid_t *gid);
const void *kobject_namespace(const struct kobject *kobj);

void kset_init(struct kset *kset);
[[nodiscard]] int kset_register(struct kset *kset);
void kset_unregister(struct kset *kset);
struct kset *kset_create_and_add(const char *name, const struct kset_uevent_ops *u,
				 struct kobject *parent_kobj);
struct kobject *kset_find_obj(struct kset *kset, const char *name);

int kobj_ns_type_register(const struct kobj_ns_type_operations *ops);
int kobj_ns_type_registered(enum kobj_ns_type type);
const struct kobj_ns_type_operations *kobj_child_ns_ops(const struct kobject *parent);
const struct kobj_ns_type_operations *kobj_ns_ops(const struct kobject *kobj);
bool kobj_ns_current_may_mount(enum kobj_ns_type type);
void *kobj_ns_grab_current(enum kobj_ns_type type);
const void *kobj_ns_netlink(enum kobj_ns_type type, struct sock *sk);
const void *kobj_ns_initial(enum kobj_ns_type type);
void kobj_ns_drop(enum kobj_ns_type type, void *ns);

ssize_t kobj_attr_show(struct kobject *kobj, struct attribute *attr, char *buf);
ssize_t kobj_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf,
			size_t count);

__printf(2, 3) int add_uevent_var(struct kobj_uevent_env *env, const char *format, ...);
int kobject_uevent_env(struct kobject *kobj, enum kobject_action action, char *envp[]);
int kobject_uevent(struct kobject *kobj, enum kobject_action action);
int kobject_synth_uevent(struct kobject *kobj, const char *buf, size_t count);
}

static inline struct kset *to_kset(struct kobject *kobj)
{
	return kobj ? container_of(kobj, struct kset, kobj) : nullptr;
}

static inline struct kset *kset_get(struct kset *k)
{
	return k ? to_kset(kobject_get(&k->kobj)) : nullptr;
}

static inline void kset_put(struct kset *k)
{
	kobject_put(&k->kobj);
}

static inline const struct kobj_type *get_ktype(const struct kobject *kobj)
{
	return kobj->ktype;
}

static inline const char *kobject_name(const struct kobject *kobj)
{
	return kobj->name;
}
