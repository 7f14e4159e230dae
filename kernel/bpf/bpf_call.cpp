/*
 * The bpf() system call: the attribute block's intake and size rules, the
 * command dispatch, and the commands on maps and programs: creation and
 * loading, element and batch access, freezing, test runs, information
 * records, ids, statistics and map binding.
 */
#include <kavro/bpf.h>
#include <kavro/bpf_verifier.h>
#include <kavro/btf.h>
#include <kavro/bug.h>
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/fs.h>
#include <kavro/jump_label.h>
#include <kavro/kernel.h>
#include <kavro/mm.h>
#include <kavro/nodemask.h>
#include <kavro/percpu.h>
#include <kavro/preempt.h>
#include <kavro/rcupdate.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/syscalls.h>
#include <kavro/timekeeping.h>
#include <kavro/uaccess.h>
#include <kavro/vmalloc.h>
#include <uapi/kavro/fcntl.h>

extern "C" struct file *anon_inode_getfile(const char *name, const struct file_operations *fops,
					   void *priv, int flags);

/* The commands whose subsystems are not built yet (kernel/bpf/bpf_standins.cpp). */
#define BPF_PENDING_CMD(name)                                                                      \
	extern "C" int name(union bpf_attr *attr, UserPtr<union bpf_attr> uattr);
BPF_PENDING_CMD(bpf_obj_pin)
BPF_PENDING_CMD(bpf_obj_get)
BPF_PENDING_CMD(bpf_prog_attach)
BPF_PENDING_CMD(bpf_prog_detach)
BPF_PENDING_CMD(bpf_prog_query)
BPF_PENDING_CMD(bpf_raw_tracepoint_open)
BPF_PENDING_CMD(bpf_task_fd_query)
BPF_PENDING_CMD(link_create)
BPF_PENDING_CMD(link_update)
BPF_PENDING_CMD(bpf_link_get_fd_by_id)
BPF_PENDING_CMD(link_detach)
BPF_PENDING_CMD(bpf_iter_create)
BPF_PENDING_CMD(token_create)
#undef BPF_PENDING_CMD

extern "C" {
/* 2: off until an administrator allows it; 1: off until reboot. */
int sysctl_unprivileged_bpf_disabled = 2;
}

DEFINE_STATIC_KEY_FALSE(bpf_stats_enabled_key);

namespace {

constexpr u32 BPF_ATTR_SIZE = sizeof(union bpf_attr);
constexpr u32 BPF_PROG_CTX_MAX = 65535;
constexpr u32 BPF_MAXINSNS = 4096;

DEFINE_MUTEX(bpf_verifier_lock);
DEFINE_MUTEX(bpf_stats_enabled_mutex);
int bpf_stats_users;
atomic64_t map_cookie_gen;

template <typename T> UserPtr<T> uptr(u64 addr)
{
	return UserPtr<T>::from_addr((unsigned long)addr);
}

/* Writes a field of the caller's attribute block back. */
template <typename T> int put_attr(UserPtr<union bpf_attr> uattr, size_t offset, T v)
{
	return copy_to_user(UserPtr<void>::from_addr(uattr.addr() + offset), &v, sizeof(v)) ?
		       -EFAULT : 0;
}
#define PUT_ATTR(uattr, member, v)                                                                 \
	put_attr<decltype(((union bpf_attr *)0)->member)>(uattr, offsetof(union bpf_attr, member), v)

/* True when every byte of the kernel copy from 'from' to the end is zero. */
bool tail_zero(const union bpf_attr *attr, u32 from)
{
	return !memchr_inv((const u8 *)attr + from, 0, BPF_ATTR_SIZE - from);
}

/* With a token only the token's namespace counts; none is built, so the initial one. */
bool bpf_token_capable(int cap)
{
	return capable(cap) || (cap != CAP_SYS_ADMIN && capable(CAP_SYS_ADMIN));
}

bool bpf_capable()
{
	return bpf_token_capable(CAP_BPF);
}

/* An open file held for the length of a command. */
class FileRef {
public:
	explicit FileRef(u32 fd) : f_(fget(fd)) {}
	~FileRef()
	{
		if (f_)
			fput(f_);
	}
	FileRef(const FileRef &) = delete;
	FileRef &operator=(const FileRef &) = delete;
	struct file *get() const { return f_; }

private:
	struct file *f_;
};

/* The map of a descriptor while its file is held: -EBADF or -EINVAL otherwise. */
struct bpf_map *map_of(const FileRef &f)
{
	if (!f.get())
		return (struct bpf_map *)ERR_PTR(-EBADF);
	return __bpf_map_get_file(f.get());
}

bool map_can_read(struct file *f)
{
	return f->f_mode & FMODE_READ;
}

/* A frozen map grants no descriptor the write right. */
bool map_can_write(struct file *f, struct bpf_map *map)
{
	return (f->f_mode & FMODE_WRITE) && !READ_ONCE(map->frozen);
}

/* Counts a writing command in flight, so that freezing waits for it. */
class WriteActive {
public:
	explicit WriteActive(struct bpf_map *map) : map_(map) { atomic64_inc(&map->writecnt); }
	~WriteActive() { atomic64_dec(&map_->writecnt); }
	WriteActive(const WriteActive &) = delete;
	WriteActive &operator=(const WriteActive &) = delete;

private:
	struct bpf_map *map_;
};

/* A kernel buffer that frees itself. */
struct KBuf {
	void *p = nullptr;
	~KBuf() { kvfree(p); }
};

/* The key buffer of an element command: none for maps without keys. */
int copy_key(struct bpf_map *map, u64 ukey, KBuf &key)
{
	if (!map->key_size)
		return ukey ? -EINVAL : 0;
	key.p = kvmalloc(map->key_size, GFP_USER | __GFP_NOWARN);
	if (!key.p)
		return -ENOMEM;
	if (copy_from_user(key.p, uptr<const void>(ukey), map->key_size))
		return -EFAULT;
	return 0;
}

int alloc_value(struct bpf_map *map, KBuf &value)
{
	value.p = kvmalloc(bpf_map_value_size(map), GFP_USER | __GFP_NOWARN);
	return value.p ? 0 : -ENOMEM;
}

bool is_maps_of_maps(const struct bpf_map *map)
{
	return map->map_type == BPF_MAP_TYPE_ARRAY_OF_MAPS ||
	       map->map_type == BPF_MAP_TYPE_HASH_OF_MAPS;
}

/* No program still runs on an inner map that an update or delete took out. */
void maybe_wait_for_inner_maps(struct bpf_map *map)
{
	if (is_maps_of_maps(map))
		synchronize_rcu();
}

/* ---- map creation ---- */

enum class MapRight { Any, Bpf, NetAdmin, None };

MapRight map_create_right(u32 type)
{
	switch (type) {
	case BPF_MAP_TYPE_HASH:
	case BPF_MAP_TYPE_ARRAY:
	case BPF_MAP_TYPE_PROG_ARRAY:
	case BPF_MAP_TYPE_PERF_EVENT_ARRAY:
	case BPF_MAP_TYPE_PERCPU_HASH:
	case BPF_MAP_TYPE_PERCPU_ARRAY:
	case BPF_MAP_TYPE_CGROUP_ARRAY:
	case BPF_MAP_TYPE_ARRAY_OF_MAPS:
	case BPF_MAP_TYPE_HASH_OF_MAPS:
	case BPF_MAP_TYPE_CGROUP_STORAGE:
	case BPF_MAP_TYPE_PERCPU_CGROUP_STORAGE:
	case BPF_MAP_TYPE_RINGBUF:
	case BPF_MAP_TYPE_USER_RINGBUF:
		return MapRight::Any;
	case BPF_MAP_TYPE_STACK_TRACE:
	case BPF_MAP_TYPE_LRU_HASH:
	case BPF_MAP_TYPE_LRU_PERCPU_HASH:
	case BPF_MAP_TYPE_LPM_TRIE:
	case BPF_MAP_TYPE_CPUMAP:
	case BPF_MAP_TYPE_REUSEPORT_SOCKARRAY:
	case BPF_MAP_TYPE_QUEUE:
	case BPF_MAP_TYPE_STACK:
	case BPF_MAP_TYPE_SK_STORAGE:
	case BPF_MAP_TYPE_STRUCT_OPS:
	case BPF_MAP_TYPE_INODE_STORAGE:
	case BPF_MAP_TYPE_TASK_STORAGE:
	case BPF_MAP_TYPE_BLOOM_FILTER:
	case BPF_MAP_TYPE_CGRP_STORAGE:
	case BPF_MAP_TYPE_ARENA:
		return MapRight::Bpf;
	case BPF_MAP_TYPE_DEVMAP:
	case BPF_MAP_TYPE_SOCKMAP:
	case BPF_MAP_TYPE_XSKMAP:
	case BPF_MAP_TYPE_SOCKHASH:
	case BPF_MAP_TYPE_DEVMAP_HASH:
		return MapRight::NetAdmin;
	default:
		return MapRight::None;
	}
}

/* Token descriptors: no token object exists, so no descriptor names one. */
int token_from_fd(s32 fd)
{
	FileRef f((u32)fd);
	return f.get() ? -EINVAL : -EBADF;
}

/* Which map types may hold which special fields, and who may create them. */
int check_map_fields(const struct bpf_map *map)
{
	if (!bpf_capable())
		return -EPERM;
	if (map->map_flags & (BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG))
		return -EACCES;
	for (u32 i = 0; i < map->record->cnt; i++) {
		bool ok;
		switch (map->record->fields[i].type) {
		case BPF_SPIN_LOCK:
			ok = map->map_type == BPF_MAP_TYPE_HASH || map->map_type == BPF_MAP_TYPE_ARRAY;
			break;
		case BPF_TIMER:
		case BPF_WORKQUEUE:
		case BPF_LIST_HEAD:
		case BPF_RB_ROOT:
			ok = map->map_type == BPF_MAP_TYPE_HASH ||
			     map->map_type == BPF_MAP_TYPE_LRU_HASH ||
			     map->map_type == BPF_MAP_TYPE_ARRAY;
			break;
		case BPF_KPTR_UNREF:
		case BPF_KPTR_REF:
		case BPF_KPTR_PERCPU:
		case BPF_REFCOUNT:
			ok = map->map_type == BPF_MAP_TYPE_HASH ||
			     map->map_type == BPF_MAP_TYPE_PERCPU_HASH ||
			     map->map_type == BPF_MAP_TYPE_LRU_HASH ||
			     map->map_type == BPF_MAP_TYPE_LRU_PERCPU_HASH ||
			     map->map_type == BPF_MAP_TYPE_ARRAY ||
			     map->map_type == BPF_MAP_TYPE_PERCPU_ARRAY;
			break;
		default:
			ok = false;
		}
		if (!ok)
			return -EOPNOTSUPP;
	}
	return 0;
}

/*
 * The key and value types a map's BTF gives must have the map's sizes.
 * The special fields of values (locks, timers, kernel pointers) come from
 * the value type; their operations on values are not built yet, so a map
 * that has them copies its values whole.
 */
int map_check_btf(struct bpf_map *map, const struct btf *btf, u32 key_id, u32 value_id)
{
	const struct btf_type *key_type, *value_type;
	u32 key_size = 0, value_size = 0;

	if (key_id) {
		key_type = btf_type_id_size(btf, &key_id, &key_size);
		if (!key_type || key_size != map->key_size)
			return -EINVAL;
	} else {
		key_type = btf_type_by_id(btf, 0);
		if (!map->ops->map_check_btf)
			return -EINVAL;
	}
	value_type = btf_type_id_size(btf, &value_id, &value_size);
	if (!value_type || value_size != map->value_size)
		return -EINVAL;

	/* A value type whose special fields cannot be parsed leaves the map without any. */
	map->record = btf_parse_fields(btf, value_type,
				       BPF_SPIN_LOCK | BPF_TIMER | BPF_KPTR | BPF_LIST_HEAD |
					       BPF_RB_ROOT | BPF_REFCOUNT | BPF_WORKQUEUE,
				       map->value_size);
	int err = 0;
	if (!IS_ERR_OR_NULL(map->record)) {
		err = check_map_fields(map);
		if (err)
			goto fail;
	}
	err = btf_check_and_fixup_fields(btf, map->record);
	if (err < 0)
		goto fail;
	if (map->ops->map_check_btf) {
		err = map->ops->map_check_btf(map, btf, key_type, value_type);
		if (err < 0)
			goto fail;
	}
	return 0;
fail:
	btf_record_free(map->record);
	map->record = nullptr;
	return err;
}

/* Takes the map's BTF object and checks its key and value types against the map. */
int map_take_btf(struct bpf_map *map, const union bpf_attr *attr)
{
	struct btf *btf = btf_get_by_fd((int)attr->btf_fd);
	if (IS_ERR(btf))
		return (int)PTR_ERR(btf);
	if (btf->kernel_btf) {
		btf_put(btf);
		return -EACCES;
	}
	if (attr->btf_value_type_id) {
		int err = map_check_btf(map, btf, attr->btf_key_type_id, attr->btf_value_type_id);
		if (err) {
			btf_put(btf);
			return err;
		}
	}
	map->btf = btf;
	map->btf_key_type_id = attr->btf_key_type_id;
	map->btf_value_type_id = attr->btf_value_type_id;
	map->btf_kavrocore_value_type_id = attr->btf_kavrocore_value_type_id;
	return 0;
}

int map_create(union bpf_attr *attr, UserPtr<union bpf_attr>)
{
	int numa_node = (attr->map_flags & BPF_F_NUMA_NODE) ? (int)attr->numa_node : -1;
	bool token_flag = attr->map_flags & BPF_F_TOKEN_FD;

	attr->map_flags &= ~BPF_F_TOKEN_FD;
	if (attr->btf_kavrocore_value_type_id) {
		if (attr->map_type != BPF_MAP_TYPE_STRUCT_OPS || attr->btf_key_type_id ||
		    attr->btf_value_type_id)
			return -EINVAL;
	} else if (attr->btf_key_type_id && !attr->btf_value_type_id) {
		return -EINVAL;
	}
	if (attr->map_extra && attr->map_type != BPF_MAP_TYPE_BLOOM_FILTER &&
	    attr->map_type != BPF_MAP_TYPE_ARENA)
		return -EINVAL;
	int f_flags = bpf_get_file_flag((int)attr->map_flags);
	if (f_flags < 0)
		return f_flags;
	if (numa_node != -1 && (numa_node < 0 || numa_node >= MAX_NUMNODES || !node_online(numa_node)))
		return -EINVAL;
	const struct bpf_map_ops *ops = bpf_map_type_ops(attr->map_type);
	if (!ops)
		return -EINVAL;
	if (ops->map_alloc_check) {
		int err = ops->map_alloc_check(attr);
		if (err)
			return err;
	}
	/* Offloading a map to a device is not built: no device takes one. */
	if (attr->map_ifindex)
		return -EOPNOTSUPP;
	if (!ops->map_mem_usage)
		return -EINVAL;
	if (token_flag) {
		int err = token_from_fd(attr->map_token_fd);
		if (err)
			return err;
	}
	if (sysctl_unprivileged_bpf_disabled && !bpf_capable())
		return -EPERM;
	switch (map_create_right(attr->map_type)) {
	case MapRight::Any:
		break;
	case MapRight::Bpf:
		if (!bpf_capable())
			return -EPERM;
		break;
	case MapRight::NetAdmin:
		if (!bpf_token_capable(CAP_NET_ADMIN))
			return -EPERM;
		break;
	case MapRight::None:
		WARN(1, "unsupported map type %d", attr->map_type);
		return -EPERM;
	}

	struct bpf_map *map = ops->map_alloc(attr);
	if (IS_ERR(map))
		return (int)PTR_ERR(map);
	map->ops = ops;
	map->map_type = (enum bpf_map_type)attr->map_type;
	int err = bpf_obj_name_cpy(map->name, attr->map_name, sizeof(attr->map_name));
	if (err < 0)
		goto free_map;
	map->cookie = (u64)atomic64_inc_return(&map_cookie_gen);
	atomic64_set(&map->refcnt, 1);
	atomic64_set(&map->usercnt, 1);
	atomic64_set(&map->writecnt, 0);
	mutex_init(&map->freeze_mutex);
	spin_lock_init(&map->owner_lock);
	if (attr->btf_key_type_id || attr->btf_value_type_id || attr->btf_kavrocore_value_type_id) {
		err = map_take_btf(map, attr);
		if (err)
			goto free_map;
	}
	err = bpf_map_alloc_id(map);
	if (err)
		goto free_map;
	err = bpf_map_new_fd(map, f_flags);
	if (err < 0)
		bpf_map_put_with_uref(map); /* public already: the id goes with it */
	return err;
free_map:
	bpf_map_free_memory(map);
	return err;
}

/* ---- element commands ---- */

int map_lookup_elem(union bpf_attr *attr, UserPtr<union bpf_attr>)
{
	if (attr->flags & ~BPF_F_LOCK)
		return -EINVAL;
	FileRef f(attr->map_fd);
	struct bpf_map *map = map_of(f);
	if (IS_ERR(map))
		return (int)PTR_ERR(map);
	if (!map_can_read(f.get()))
		return -EPERM;
	if ((attr->flags & BPF_F_LOCK) && !map_has_spin_lock(map))
		return -EINVAL;
	KBuf key, value;
	int err = copy_key(map, attr->key, key);
	if (!err)
		err = alloc_value(map, value);
	if (err)
		return err;
	u32 value_size = bpf_map_value_size(map);
	if (map->map_type == BPF_MAP_TYPE_BLOOM_FILTER) {
		if (copy_from_user(value.p, uptr<const void>(attr->value), value_size))
			return -EFAULT;
		return bpf_map_copy_value(map, key.p, value.p, attr->flags);
	}
	err = bpf_map_copy_value(map, key.p, value.p, attr->flags);
	if (err)
		return err;
	return copy_to_user(uptr<void>(attr->value), value.p, value_size) ? -EFAULT : 0;
}

int map_update_elem(union bpf_attr *attr, UserPtr<union bpf_attr>)
{
	FileRef f(attr->map_fd);
	struct bpf_map *map = map_of(f);
	if (IS_ERR(map))
		return (int)PTR_ERR(map);
	WriteActive writing(map);
	if (!map_can_write(f.get(), map))
		return -EPERM;
	if ((attr->flags & BPF_F_LOCK) && !map_has_spin_lock(map))
		return -EINVAL;
	KBuf key, value;
	int err = copy_key(map, attr->key, key);
	if (!err)
		err = alloc_value(map, value);
	if (err)
		return err;
	if (copy_from_user(value.p, uptr<const void>(attr->value), bpf_map_value_size(map)))
		return -EFAULT;
	err = bpf_map_update_value(map, f.get(), key.p, value.p, attr->flags);
	if (!err)
		maybe_wait_for_inner_maps(map);
	return err;
}

int map_delete_elem(union bpf_attr *attr, UserPtr<union bpf_attr>)
{
	FileRef f(attr->map_fd);
	struct bpf_map *map = map_of(f);
	if (IS_ERR(map))
		return (int)PTR_ERR(map);
	WriteActive writing(map);
	if (!map_can_write(f.get(), map))
		return -EPERM;
	KBuf key;
	int err = copy_key(map, attr->key, key);
	if (err)
		return err;
	if (!map->ops->map_delete_elem)
		return -ENOTSUPP;
	err = bpf_map_delete_value(map, key.p);
	if (!err)
		maybe_wait_for_inner_maps(map);
	return err;
}

int map_get_next_key(union bpf_attr *attr, UserPtr<union bpf_attr>)
{
	FileRef f(attr->map_fd);
	struct bpf_map *map = map_of(f);
	if (IS_ERR(map))
		return (int)PTR_ERR(map);
	if (!map_can_read(f.get()))
		return -EPERM;
	KBuf key, next;
	int err = 0;
	if (attr->key)
		err = copy_key(map, attr->key, key);
	if (err)
		return err;
	next.p = kvmalloc(map->key_size ? map->key_size : 1, GFP_USER | __GFP_NOWARN);
	if (!next.p)
		return -ENOMEM;
	if (!map->ops->map_get_next_key)
		return -ENOTSUPP;
	{
		RcuReadGuard rcu;
		err = map->ops->map_get_next_key(map, key.p, next.p);
	}
	if (err)
		return err;
	return copy_to_user(uptr<void>(attr->next_key), next.p, map->key_size) ? -EFAULT : 0;
}

bool is_hash_family(u32 type)
{
	return type == BPF_MAP_TYPE_HASH || type == BPF_MAP_TYPE_PERCPU_HASH ||
	       type == BPF_MAP_TYPE_LRU_HASH || type == BPF_MAP_TYPE_LRU_PERCPU_HASH;
}

int map_lookup_and_delete_elem(union bpf_attr *attr, UserPtr<union bpf_attr>)
{
	if (attr->flags & ~BPF_F_LOCK)
		return -EINVAL;
	FileRef f(attr->map_fd);
	struct bpf_map *map = map_of(f);
	if (IS_ERR(map))
		return (int)PTR_ERR(map);
	WriteActive writing(map);
	if (!map_can_read(f.get()) || !map_can_write(f.get(), map))
		return -EPERM;
	bool queue = map->map_type == BPF_MAP_TYPE_QUEUE || map->map_type == BPF_MAP_TYPE_STACK;
	if (attr->flags && queue)
		return -EINVAL;
	if ((attr->flags & BPF_F_LOCK) && !map_has_spin_lock(map))
		return -EINVAL;
	KBuf key, value;
	int err = copy_key(map, attr->key, key);
	if (!err)
		err = alloc_value(map, value);
	if (err)
		return err;
	if (queue) {
		err = (int)map->ops->map_pop_elem(map, value.p);
	} else if (is_hash_family(map->map_type) && map->ops->map_lookup_and_delete_elem) {
		RcuReadGuard rcu;
		err = map->ops->map_lookup_and_delete_elem(map, key.p, value.p, attr->flags);
	} else {
		err = -ENOTSUPP;
	}
	if (err)
		return err;
	return copy_to_user(uptr<void>(attr->value), value.p, bpf_map_value_size(map)) ? -EFAULT
										       : 0;
}

int map_freeze(union bpf_attr *attr, UserPtr<union bpf_attr>)
{
	FileRef f(attr->map_fd);
	struct bpf_map *map = map_of(f);
	if (IS_ERR(map))
		return (int)PTR_ERR(map);
	/* A value's fields are the kernel's to change, so such a map never freezes. */
	if (map->map_type == BPF_MAP_TYPE_STRUCT_OPS || !IS_ERR_OR_NULL(map->record))
		return -ENOTSUPP;
	if (!map_can_write(f.get(), map))
		return -EPERM;
	MutexGuard g(&map->freeze_mutex);
	if (atomic64_read(&map->writecnt) || map->frozen)
		return -EBUSY;
	WRITE_ONCE(map->frozen, true);
	return 0;
}

int bpf_map_do_batch(union bpf_attr *attr, UserPtr<union bpf_attr> uattr, int cmd)
{
	bool reads = cmd == BPF_MAP_LOOKUP_BATCH || cmd == BPF_MAP_LOOKUP_AND_DELETE_BATCH;
	bool writes = cmd != BPF_MAP_LOOKUP_BATCH;
	FileRef f(attr->batch.map_fd);
	struct bpf_map *map = map_of(f);
	if (IS_ERR(map))
		return (int)PTR_ERR(map);
	if (!writes) {
		if (!map_can_read(f.get()))
			return -EPERM;
		if (!map->ops->map_lookup_batch)
			return -ENOTSUPP;
		return map->ops->map_lookup_batch(map, attr, uattr);
	}
	WriteActive writing(map);
	if ((reads && !map_can_read(f.get())) || !map_can_write(f.get(), map))
		return -EPERM;
	int err = -ENOTSUPP;
	if (cmd == BPF_MAP_LOOKUP_AND_DELETE_BATCH && map->ops->map_lookup_and_delete_batch)
		err = map->ops->map_lookup_and_delete_batch(map, attr, uattr);
	else if (cmd == BPF_MAP_UPDATE_BATCH && map->ops->map_update_batch)
		err = map->ops->map_update_batch(map, f.get(), attr, uattr);
	else if (cmd == BPF_MAP_DELETE_BATCH && map->ops->map_delete_batch)
		err = map->ops->map_delete_batch(map, attr, uattr);
	maybe_wait_for_inner_maps(map);
	return err;
}

/* ---- program loading ---- */

constexpr u32 BPF_PROG_LOAD_FLAGS = BPF_F_STRICT_ALIGNMENT | BPF_F_ANY_ALIGNMENT |
				    BPF_F_TEST_RND_HI32 | BPF_F_TEST_STATE_FREQ | BPF_F_SLEEPABLE |
				    BPF_F_XDP_HAS_FRAGS | BPF_F_XDP_DEV_BOUND_ONLY |
				    BPF_F_TEST_REG_INVARIANTS | BPF_F_TOKEN_FD;

bool is_net_admin_prog_type(u32 type)
{
	switch (type) {
	case BPF_PROG_TYPE_SCHED_CLS:
	case BPF_PROG_TYPE_SCHED_ACT:
	case BPF_PROG_TYPE_XDP:
	case BPF_PROG_TYPE_CGROUP_SOCK:
	case BPF_PROG_TYPE_LWT_IN:
	case BPF_PROG_TYPE_LWT_OUT:
	case BPF_PROG_TYPE_LWT_XMIT:
	case BPF_PROG_TYPE_SOCK_OPS:
	case BPF_PROG_TYPE_SK_SKB:
	case BPF_PROG_TYPE_CGROUP_DEVICE:
	case BPF_PROG_TYPE_SK_MSG:
	case BPF_PROG_TYPE_CGROUP_SOCK_ADDR:
	case BPF_PROG_TYPE_LWT_SEG6LOCAL:
	case BPF_PROG_TYPE_FLOW_DISSECTOR:
	case BPF_PROG_TYPE_CGROUP_SYSCTL:
	case BPF_PROG_TYPE_CGROUP_SOCKOPT:
	case BPF_PROG_TYPE_EXT:
	case BPF_PROG_TYPE_NETFILTER:
		return true;
	default:
		return false;
	}
}

bool is_perfmon_prog_type(u32 type)
{
	switch (type) {
	case BPF_PROG_TYPE_KPROBE:
	case BPF_PROG_TYPE_TRACEPOINT:
	case BPF_PROG_TYPE_PERF_EVENT:
	case BPF_PROG_TYPE_RAW_TRACEPOINT:
	case BPF_PROG_TYPE_RAW_TRACEPOINT_WRITABLE:
	case BPF_PROG_TYPE_TRACING:
	case BPF_PROG_TYPE_STRUCT_OPS:
	case BPF_PROG_TYPE_EXT:
	case BPF_PROG_TYPE_LSM:
		return true;
	default:
		return false;
	}
}

template <typename... T> bool attach_type_in(u32 t, T... allowed)
{
	return ((t == (u32)allowed) || ...);
}

/* The program type's expected attach types; -EINVAL for any other. */
int check_expected_attach_type(u32 type, u32 eat)
{
	bool ok = true;
	switch (type) {
	case BPF_PROG_TYPE_CGROUP_SOCK:
		ok = attach_type_in(eat, BPF_CGROUP_INET_SOCK_CREATE, BPF_CGROUP_INET_SOCK_RELEASE,
					  BPF_CGROUP_INET4_POST_BIND, BPF_CGROUP_INET6_POST_BIND);
		break;
	case BPF_PROG_TYPE_CGROUP_SOCK_ADDR:
		ok = attach_type_in(eat, BPF_CGROUP_INET4_BIND, BPF_CGROUP_INET6_BIND, BPF_CGROUP_INET4_CONNECT,
			      BPF_CGROUP_INET6_CONNECT, BPF_CGROUP_UNIX_CONNECT,
			      BPF_CGROUP_INET4_GETPEERNAME, BPF_CGROUP_INET6_GETPEERNAME,
			      BPF_CGROUP_UNIX_GETPEERNAME, BPF_CGROUP_INET4_GETSOCKNAME,
			      BPF_CGROUP_INET6_GETSOCKNAME, BPF_CGROUP_UNIX_GETSOCKNAME,
			      BPF_CGROUP_UDP4_SENDMSG, BPF_CGROUP_UDP6_SENDMSG, BPF_CGROUP_UNIX_SENDMSG,
			      BPF_CGROUP_UDP4_RECVMSG, BPF_CGROUP_UDP6_RECVMSG, BPF_CGROUP_UNIX_RECVMSG);
		break;
	case BPF_PROG_TYPE_CGROUP_SKB:
		ok = attach_type_in(eat, BPF_CGROUP_INET_INGRESS, BPF_CGROUP_INET_EGRESS);
		break;
	case BPF_PROG_TYPE_CGROUP_SOCKOPT:
		ok = attach_type_in(eat, BPF_CGROUP_SETSOCKOPT, BPF_CGROUP_GETSOCKOPT);
		break;
	case BPF_PROG_TYPE_SK_LOOKUP:
		ok = eat == BPF_SK_LOOKUP;
		break;
	case BPF_PROG_TYPE_SK_REUSEPORT:
		ok = attach_type_in(eat, BPF_SK_REUSEPORT_SELECT, BPF_SK_REUSEPORT_SELECT_OR_MIGRATE);
		break;
	case BPF_PROG_TYPE_NETFILTER:
		ok = eat == BPF_NETFILTER;
		break;
	case BPF_PROG_TYPE_SYSCALL:
	case BPF_PROG_TYPE_EXT:
		ok = eat == 0;
		break;
	default:
		break;
	}
	return ok ? 0 : -EINVAL;
}

/*
 * The attach target: a program or a BTF object by descriptor, or a type of
 * the kernel's own BTF by id. Neither BTF kind can exist yet, and no
 * program type that takes a target program is verifiable yet.
 */
int check_attach_target(const union bpf_attr *attr)
{
	if (attr->attach_prog_fd) {
		struct bpf_prog *dst = bpf_prog_get(attr->attach_prog_fd);
		if (IS_ERR(dst))
			return -EINVAL; /* not a BTF file either */
		bool ok = attr->prog_type == BPF_PROG_TYPE_TRACING ||
			  attr->prog_type == BPF_PROG_TYPE_EXT;
		ok = ok && attr->attach_btf_id && attr->attach_btf_id <= 0xfffff;
		bpf_prog_put(dst);
		/* Checking a program against its target needs the target's BTF. */
		return ok ? -ENOTSUPP : -EINVAL;
	}
	if (attr->attach_btf_id)
		return -EINVAL; /* the kernel's BTF is not there */
	return check_expected_attach_type(attr->prog_type, attr->expected_attach_type);
}

struct bpf_map *used_map_get(int fd)
{
	return bpf_map_get((u32)fd);
}

/*
 * Checks the program with the caller's log and moves the maps it uses into
 * it. The log's true size goes back to callers whose block reaches it.
 */
int bpf_check(struct bpf_prog **prog, union bpf_attr *attr, UserPtr<union bpf_attr> uattr,
	      u32 uattr_size)
{
	struct bpf_verifier_caps caps = {};
	caps.bpf_capable = bpf_capable();
	caps.allow_ptr_leaks = bpf_token_capable(CAP_PERFMON);
	caps.allow_uninit_stack = caps.allow_ptr_leaks;

	auto *log = (struct bpf_verifier_log *)kzalloc(sizeof(struct bpf_verifier_log), GFP_KERNEL);
	auto *used = (struct bpf_used_maps *)kzalloc(sizeof(struct bpf_used_maps), GFP_KERNEL);
	if (!log || !used) {
		kfree(log);
		kfree(used);
		return -ENOMEM;
	}
	used->get = used_map_get;
	used->put = bpf_map_put;
	used->fd_array = uptr<const s32>(attr->fd_array);

	/* Loaders without the BPF right are checked one at a time. */
	if (!caps.bpf_capable)
		mutex_lock(&bpf_verifier_lock);
	int ret = bpf_vlog_init(log, attr->log_level, uptr<char>(attr->log_buf), attr->log_size);
	if (ret)
		goto out;
	{
		/* The program's own BTF, when it brings function or line records. */
		struct bpf_prog_btf_src btf_src = { nullptr, attr, uattr };
		if (attr->func_info_cnt || attr->line_info_cnt)
			btf_src.btf = btf_get_by_fd((int)attr->prog_btf_fd);
		ret = bpf_check_prog_used(prog, used, &caps, log, &btf_src);
		/* Not taken over by the program: refused, or a kernel object. */
		if (!IS_ERR_OR_NULL(btf_src.btf) && (*prog)->aux->btf != btf_src.btf)
			btf_put(btf_src.btf);
	}
	{
		u32 true_size = 0;
		int err = bpf_vlog_finalize(log, &true_size);
		if (err)
			ret = err;
		if (uattr_size >= offsetof(union bpf_attr, log_true_size) + sizeof(u32) &&
		    PUT_ATTR(uattr, log_true_size, true_size))
			ret = -EFAULT;
	}
	if (!ret && used->cnt) {
		struct bpf_prog_aux *aux = (*prog)->aux;
		aux->used_maps = (struct bpf_map **)kmalloc_array(used->cnt, sizeof(void *), GFP_KERNEL);
		if (aux->used_maps) {
			memcpy(aux->used_maps, used->maps, used->cnt * sizeof(void *));
			aux->used_map_cnt = used->cnt;
			used->cnt = 0;
		} else {
			ret = -ENOMEM;
		}
	}
out:
	if (!caps.bpf_capable)
		mutex_unlock(&bpf_verifier_lock);
	for (u32 i = 0; i < used->cnt; i++)
		bpf_map_put(used->maps[i]);
	kfree(used);
	kfree(log);
	return ret;
}

/* Program types that have a run-time side (every type but the two empty slots). */
bool prog_type_known(u32 type)
{
	return type < __MAX_BPF_PROG_TYPE && type != BPF_PROG_TYPE_UNSPEC &&
	       type != BPF_PROG_TYPE_LIRC_MODE2;
}

int bpf_prog_load(union bpf_attr *attr, UserPtr<union bpf_attr> uattr, u32 uattr_size)
{
	u32 type = attr->prog_type;

	if (attr->prog_flags & ~BPF_PROG_LOAD_FLAGS)
		return -EINVAL;
	if (type == BPF_PROG_TYPE_CGROUP_SOCK && !attr->expected_attach_type)
		attr->expected_attach_type = BPF_CGROUP_INET_SOCK_CREATE;
	if (type == BPF_PROG_TYPE_SK_REUSEPORT && !attr->expected_attach_type)
		attr->expected_attach_type = BPF_SK_REUSEPORT_SELECT;
	if (attr->prog_flags & BPF_F_TOKEN_FD) {
		int err = token_from_fd(attr->prog_token_fd);
		if (err)
			return err;
	}
	bool cap = bpf_capable();
	if (sysctl_unprivileged_bpf_disabled && !cap)
		return -EPERM;
	if (!attr->insn_cnt || attr->insn_cnt > (cap ? BPF_COMPLEXITY_LIMIT_INSNS : BPF_MAXINSNS))
		return -E2BIG;
	if (!cap && type != BPF_PROG_TYPE_SOCKET_FILTER && type != BPF_PROG_TYPE_CGROUP_SKB)
		return -EPERM;
	if (is_net_admin_prog_type(type) && !bpf_token_capable(CAP_NET_ADMIN))
		return -EPERM;
	if (is_perfmon_prog_type(type) && !bpf_token_capable(CAP_PERFMON))
		return -EPERM;
	int err = check_attach_target(attr);
	if (err)
		return err;

	struct bpf_prog *prog = bpf_prog_alloc_kernel(attr->insn_cnt);
	if (!prog)
		return -EINVAL;
	struct bpf_prog_aux *aux = prog->aux;
	mutex_init(&aux->used_maps_mutex);
	prog->type = (enum bpf_prog_type)type;
	prog->expected_attach_type = attr->expected_attach_type;
	prog->sleepable = !!(attr->prog_flags & BPF_F_SLEEPABLE);
	atomic64_set(&aux->refcnt, 1);
	aux->created_by_uid = current_uid().val;
	if (copy_from_user(prog->insnsi, uptr<const void>(attr->insns),
			   (size_t)attr->insn_cnt * sizeof(struct bpf_insn))) {
		err = -EFAULT;
		goto free_early;
	}
	/* Binding a program to a network device is not built. */
	if (attr->prog_ifindex) {
		err = -EOPNOTSUPP;
		goto free_early;
	}
	if (!prog_type_known(type)) {
		err = -EINVAL;
		goto free_early;
	}
	aux->load_time = ktime_get_boottime_ns();
	err = bpf_obj_name_cpy(aux->name, attr->prog_name, sizeof(attr->prog_name));
	if (err < 0)
		goto free_early;
	aux->stats = alloc_percpu(struct bpf_prog_stats);
	if (!aux->stats) {
		err = -ENOMEM;
		goto free_early;
	}

	err = bpf_check(&prog, attr, uattr, uattr_size);
	if (err < 0)
		goto free_early;
	err = bpf_prog_alloc_id(prog);
	if (err)
		goto free_early;
	err = bpf_prog_new_fd(prog);
	if (err < 0)
		bpf_prog_put(prog);
	return err;
free_early:
	bpf_prog_free(prog);
	return err;
}

/* ---- test runs ---- */

void prog_run_stats(struct bpf_prog *prog, u64 start)
{
	struct bpf_prog_stats *s = this_cpu_ptr(prog->aux->stats);
	WRITE_ONCE(s->cnt, s->cnt + 1);
	WRITE_ONCE(s->nsecs, s->nsecs + (sched_clock() - start));
}

/* A syscall program runs once on a context the caller hands in and gets back. */
int bpf_prog_test_run_syscall(struct bpf_prog *prog, const union bpf_attr *kattr,
			      UserPtr<union bpf_attr> uattr)
{
	u32 ctx_size_in = kattr->test.ctx_size_in;

	if (kattr->test.data_in || kattr->test.data_out || kattr->test.ctx_out ||
	    kattr->test.duration || kattr->test.repeat || kattr->test.flags ||
	    kattr->test.batch_size)
		return -EINVAL;
	if (ctx_size_in < prog->aux->max_ctx_offset || ctx_size_in > BPF_PROG_CTX_MAX)
		return -EINVAL;
	KBuf ctx;
	if (ctx_size_in) {
		ctx.p = kvmalloc(ctx_size_in, GFP_USER | __GFP_NOWARN);
		if (!ctx.p)
			return -ENOMEM;
		if (copy_from_user(ctx.p, uptr<const void>(kattr->test.ctx_in), ctx_size_in))
			return -EFAULT;
	}
	u32 retval;
	{
		RcuReadGuard rcu;
		preempt_disable();
		bool stats = static_branch_unlikely(&bpf_stats_enabled_key);
		u64 start = stats ? sched_clock() : 0;
		retval = prog->bpf_func(ctx.p, prog->insnsi);
		if (stats)
			prog_run_stats(prog, start);
		preempt_enable();
	}
	if (PUT_ATTR(uattr, test.retval, retval))
		return -EFAULT;
	if (ctx_size_in && copy_to_user(uptr<void>(kattr->test.ctx_in), ctx.p, ctx_size_in))
		return -EFAULT;
	return 0;
}

int bpf_prog_test_run(union bpf_attr *attr, UserPtr<union bpf_attr> uattr)
{
	if ((attr->test.ctx_size_in && !attr->test.ctx_in) ||
	    (!attr->test.ctx_size_in && attr->test.ctx_in))
		return -EINVAL;
	if ((attr->test.ctx_size_out && !attr->test.ctx_out) ||
	    (!attr->test.ctx_size_out && attr->test.ctx_out))
		return -EINVAL;
	struct bpf_prog *prog = bpf_prog_get(attr->test.prog_fd);
	if (IS_ERR(prog))
		return (int)PTR_ERR(prog);
	/* Only the syscall type has a runner among the types checked so far. */
	int err = prog->type == BPF_PROG_TYPE_SYSCALL ? bpf_prog_test_run_syscall(prog, attr, uattr)
						       : -ENOTSUPP;
	bpf_prog_put(prog);
	return err;
}

/* ---- ids ---- */

int bpf_obj_get_next_id(union bpf_attr *attr, UserPtr<union bpf_attr> uattr, int cmd)
{
	if (attr->start_id >= (u32)INT_MAX)
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	u32 next = 0;
	if (cmd == BPF_PROG_GET_NEXT_ID)
		next = bpf_prog_next_id(attr->start_id);
	else if (cmd == BPF_MAP_GET_NEXT_ID)
		next = bpf_map_next_id(attr->start_id);
	else if (cmd == BPF_BTF_GET_NEXT_ID)
		next = btf_next_id(attr->start_id);
	/* No link can exist yet: their table is empty. */
	if (!next)
		return -ENOENT;
	return PUT_ATTR(uattr, next_id, next);
}

int bpf_prog_get_fd_by_id(union bpf_attr *attr, UserPtr<union bpf_attr>)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	struct bpf_prog *prog = bpf_prog_by_id(attr->prog_id);
	if (IS_ERR(prog))
		return (int)PTR_ERR(prog);
	int fd = bpf_prog_new_fd(prog);
	if (fd < 0)
		bpf_prog_put(prog);
	return fd;
}

int bpf_map_get_fd_by_id(union bpf_attr *attr, UserPtr<union bpf_attr>)
{
	if (attr->open_flags & ~(BPF_F_RDONLY | BPF_F_WRONLY))
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	int f_flags = bpf_get_file_flag((int)attr->open_flags);
	if (f_flags < 0)
		return f_flags;
	struct bpf_map *map = bpf_map_get_by_id_with_uref(attr->map_id);
	if (IS_ERR(map))
		return (int)PTR_ERR(map);
	int fd = bpf_map_new_fd(map, f_flags);
	if (fd < 0)
		bpf_map_put_with_uref(map);
	return fd;
}

/* ---- information ---- */

/*
 * The translated instructions as the owner may see them: map addresses
 * shown as map ids, helper addresses hidden (the opener's right to see
 * kernel addresses is not checked yet, so they are never shown).
 */
struct bpf_insn *prepare_dump(const struct bpf_prog *prog)
{
	u32 len = prog->len;
	auto *insns = (struct bpf_insn *)kvmalloc((size_t)len * sizeof(struct bpf_insn), GFP_USER);
	if (!insns)
		return nullptr;
	memcpy(insns, prog->insnsi, (size_t)len * sizeof(struct bpf_insn));
	MutexGuard g(&prog->aux->used_maps_mutex);
	for (u32 i = 0; i < len; i++) {
		struct bpf_insn *insn = &insns[i];
		if (insn->code == (BPF_JMP | BPF_TAIL_CALL)) {
			insn->code = BPF_JMP | BPF_CALL;
			insn->imm = BPF_FUNC_tail_call;
			continue;
		}
		if (insn->code == (BPF_JMP | BPF_CALL) || insn->code == (BPF_JMP | BPF_CALL_ARGS)) {
			insn->code = BPF_JMP | BPF_CALL;
			insn->imm = 0;
			continue;
		}
		if (BPF_CLASS(insn->code) == BPF_LDX && BPF_MODE(insn->code) == BPF_PROBE_MEM) {
			insn->code = BPF_LDX | BPF_SIZE(insn->code) | BPF_MEM;
			continue;
		}
		if (insn->code != (BPF_LD | BPF_IMM | BPF_DW) || i + 1 >= len)
			continue;
		u64 imm = (u64)(u32)insn[0].imm | ((u64)(u32)insn[1].imm << 32);
		for (u32 m = 0; m < prog->aux->used_map_cnt; m++) {
			struct bpf_map *map = prog->aux->used_maps[m];
			u32 off;
			if (imm == (u64)(unsigned long)map) {
				insn[0].src_reg = BPF_PSEUDO_MAP_FD;
				insn[0].imm = (s32)map->id;
				insn[1].imm = 0;
				break;
			}
			if (map->ops->map_direct_value_meta &&
			    !map->ops->map_direct_value_meta(map, imm, &off)) {
				insn[0].src_reg = BPF_PSEUDO_MAP_VALUE;
				insn[0].imm = (s32)map->id;
				insn[1].imm = (s32)off;
				break;
			}
		}
		i++;
	}
	return insns;
}

/* Copies min(capacity, count) records and reports the true count. */
int fill_array(u32 *cnt_field, u64 ubuf, u32 count, const void *src, u32 rec)
{
	u32 cap = *cnt_field;
	*cnt_field = count;
	if (!cap || !ubuf)
		return 0;
	return copy_to_user(uptr<void>(ubuf), src, (size_t)min(cap, count) * rec) ? -EFAULT : 0;
}

int bpf_prog_get_info_by_fd(struct bpf_prog *prog, const union bpf_attr *attr,
			    UserPtr<union bpf_attr> uattr)
{
	UserPtr<void> uinfo = uptr<void>(attr->info.info);
	u32 info_len = attr->info.info_len;
	struct bpf_prog_info info;
	int err = bpf_check_uarg_tail_zero(uinfo, sizeof(info), info_len);
	if (err)
		return err;
	info_len = min((u32)sizeof(info), info_len);
	memset(&info, 0, sizeof(info));
	if (copy_from_user(&info, uinfo, info_len))
		return -EFAULT;

	struct bpf_prog_aux *aux = prog->aux;
	info.type = prog->type;
	info.id = aux->id;
	info.load_time = aux->load_time;
	info.created_by_uid = aux->created_by_uid;
	memcpy(info.tag, prog->tag, sizeof(info.tag));
	memcpy(info.name, aux->name, sizeof(info.name));
	{
		MutexGuard g(&aux->used_maps_mutex);
		u32 cap = info.nr_map_ids;
		info.nr_map_ids = aux->used_map_cnt;
		if (cap && info.map_ids) {
			UserPtr<u32> ids = uptr<u32>(info.map_ids);
			for (u32 i = 0; i < min(cap, aux->used_map_cnt); i++) {
				u32 id = aux->used_maps[i]->id;
				if (copy_to_user(ids + i, &id, sizeof(id)))
					return -EFAULT;
			}
		}
	}
	if ((info.nr_func_info || info.func_info_rec_size) && info.func_info_rec_size != 8)
		return -EINVAL;
	if ((info.nr_line_info || info.line_info_rec_size) && info.line_info_rec_size != 16)
		return -EINVAL;
	if ((info.nr_jited_line_info || info.jited_line_info_rec_size) &&
	    info.jited_line_info_rec_size != 8)
		return -EINVAL;
	info.func_info_rec_size = 8;
	info.line_info_rec_size = 16;
	info.jited_line_info_rec_size = 8;
	struct bpf_prog_stats stats;
	bpf_prog_get_stats(prog, &stats);
	info.run_time_ns = stats.nsecs;
	info.run_cnt = stats.cnt;
	info.recursion_misses = stats.misses;
	info.verified_insns = aux->verified_insns;
	if (aux->btf)
		info.btf_id = btf_obj_id(aux->btf);

	if (!bpf_capable()) {
		info.jited_prog_len = 0;
		info.xlated_prog_len = 0;
		info.nr_jited_ksyms = 0;
		info.nr_jited_func_lens = 0;
		info.nr_func_info = 0;
		info.nr_line_info = 0;
		info.nr_jited_line_info = 0;
		goto done;
	}
	{
		u32 cap = info.xlated_prog_len;
		info.xlated_prog_len = prog->len * (u32)sizeof(struct bpf_insn);
		if (cap && info.xlated_prog_insns) {
			struct bpf_insn *dump = prepare_dump(prog);
			if (!dump)
				return -ENOMEM;
			bool fault = copy_to_user(uptr<void>(info.xlated_prog_insns), dump,
						  min(cap, info.xlated_prog_len));
			kvfree(dump);
			if (fault)
				return -EFAULT;
		}
	}
	/* Interpreted: no image, and no address of one to show. */
	info.jited_prog_len = 0;
	info.nr_jited_ksyms = aux->func_cnt ? aux->func_cnt : 1;
	if (info.jited_ksyms)
		info.jited_ksyms = 0;
	info.nr_jited_func_lens = aux->func_cnt ? aux->func_cnt : 1;
	if (info.jited_func_lens)
		info.jited_func_lens = 0;
	if (fill_array(&info.nr_func_info, info.func_info, aux->func_info_cnt, aux->func_info,
		       sizeof(struct bpf_func_info)) ||
	    fill_array(&info.nr_line_info, info.line_info, aux->nr_linfo, aux->linfo,
		       sizeof(struct bpf_line_info)))
		return -EFAULT;
	/* No image, so no addresses of its lines. */
	info.nr_jited_line_info = 0;
	if (fill_array(&info.nr_prog_tags, info.prog_tags, 1, prog->tag, sizeof(prog->tag)))
		return -EFAULT;
done:
	if (copy_to_user(uinfo, &info, info_len) || PUT_ATTR(uattr, info.info_len, info_len))
		return -EFAULT;
	return 0;
}

int bpf_map_get_info_by_fd(struct bpf_map *map, const union bpf_attr *attr,
			   UserPtr<union bpf_attr> uattr)
{
	UserPtr<void> uinfo = uptr<void>(attr->info.info);
	u32 info_len = attr->info.info_len;
	struct bpf_map_info info;
	int err = bpf_check_uarg_tail_zero(uinfo, sizeof(info), info_len);
	if (err)
		return err;
	info_len = min((u32)sizeof(info), info_len);
	memset(&info, 0, sizeof(info));
	info.type = map->map_type;
	info.id = map->id;
	info.key_size = map->key_size;
	info.value_size = map->value_size;
	info.max_entries = map->max_entries;
	info.map_flags = map->map_flags;
	info.map_extra = map->map_extra;
	memcpy(info.name, map->name, sizeof(info.name));
	info.btf_kavrocore_value_type_id = map->btf_kavrocore_value_type_id;
	if (map->btf) {
		info.btf_id = btf_obj_id(map->btf);
		info.btf_key_type_id = map->btf_key_type_id;
		info.btf_value_type_id = map->btf_value_type_id;
	}
	if (copy_to_user(uinfo, &info, info_len) || PUT_ATTR(uattr, info.info_len, info_len))
		return -EFAULT;
	return 0;
}

int bpf_obj_get_info_by_fd(union bpf_attr *attr, UserPtr<union bpf_attr> uattr)
{
	FileRef f(attr->info.bpf_fd);
	if (!f.get())
		return -EBADFD;
	struct bpf_prog *prog = __bpf_prog_get_file(f.get());
	if (!IS_ERR(prog))
		return bpf_prog_get_info_by_fd(prog, attr, uattr);
	struct bpf_map *map = __bpf_map_get_file(f.get());
	if (!IS_ERR(map))
		return bpf_map_get_info_by_fd(map, attr, uattr);
	struct btf *btf = __btf_get_file(f.get());
	if (!IS_ERR(btf)) {
		int err = bpf_check_uarg_tail_zero(uptr<const void>(attr->info.info),
						   sizeof(struct bpf_btf_info), attr->info.info_len);
		return err ? err : btf_get_info_by_fd(btf, attr, uattr);
	}
	return -EINVAL;
}

/* ---- statistics and binding ---- */

int bpf_stats_release(struct inode *, struct file *)
{
	MutexGuard g(&bpf_stats_enabled_mutex);
	if (!--bpf_stats_users)
		static_branch_disable(&bpf_stats_enabled_key);
	return 0;
}

constexpr struct file_operations make_stats_fops()
{
	struct file_operations f{};
	f.release = bpf_stats_release;
	return f;
}
constexpr struct file_operations bpf_stats_fops = make_stats_fops();

int bpf_enable_stats(union bpf_attr *attr, UserPtr<union bpf_attr>)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (attr->enable_stats.type != BPF_STATS_RUN_TIME)
		return -EINVAL;
	MutexGuard g(&bpf_stats_enabled_mutex);
	if (bpf_stats_users > INT_MAX / 2)
		return -EBUSY;
	int fd = get_unused_fd_flags(O_CLOEXEC);
	if (fd < 0)
		return fd;
	struct file *file = anon_inode_getfile("bpf-stats", &bpf_stats_fops, nullptr, O_CLOEXEC);
	if (IS_ERR(file)) {
		put_unused_fd(fd);
		return (int)PTR_ERR(file);
	}
	if (!bpf_stats_users++)
		static_branch_enable(&bpf_stats_enabled_key);
	fd_install(fd, file);
	return fd;
}

int bpf_prog_bind_map(union bpf_attr *attr, UserPtr<union bpf_attr>)
{
	if (attr->prog_bind_map.flags)
		return -EINVAL;
	struct bpf_prog *prog = bpf_prog_get(attr->prog_bind_map.prog_fd);
	if (IS_ERR(prog))
		return (int)PTR_ERR(prog);
	struct bpf_map *map = bpf_map_get(attr->prog_bind_map.map_fd);
	if (IS_ERR(map)) {
		bpf_prog_put(prog);
		return (int)PTR_ERR(map);
	}
	struct bpf_prog_aux *aux = prog->aux;
	int err = 0;
	{
		MutexGuard g(&aux->used_maps_mutex);
		bool have = false;
		for (u32 i = 0; i < aux->used_map_cnt; i++)
			have |= aux->used_maps[i] == map;
		if (have) {
			bpf_map_put(map);
		} else {
			auto **maps = (struct bpf_map **)kmalloc_array(aux->used_map_cnt + 1,
								       sizeof(void *), GFP_KERNEL);
			if (!maps) {
				bpf_map_put(map);
				err = -ENOMEM;
			} else {
				if (aux->used_map_cnt)
					memcpy(maps, aux->used_maps, aux->used_map_cnt * sizeof(void *));
				maps[aux->used_map_cnt] = map;
				kfree(aux->used_maps);
				aux->used_maps = maps;
				aux->used_map_cnt++;
			}
		}
	}
	bpf_prog_put(prog);
	return err;
}

int bpf_btf_load(union bpf_attr *attr, UserPtr<union bpf_attr> uattr, u32 uattr_size)
{
	if (attr->btf_flags & ~BPF_F_TOKEN_FD)
		return -EINVAL;
	if (attr->btf_flags & BPF_F_TOKEN_FD) {
		int err = token_from_fd(attr->btf_token_fd);
		if (err)
			return err;
	}
	if (!bpf_capable())
		return -EPERM;
	return btf_new_fd(attr, uattr, uattr_size);
}

int bpf_btf_get_fd_by_id(union bpf_attr *attr, UserPtr<union bpf_attr>)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	return btf_get_fd_by_id(attr->btf_id);
}

/* The byte up to which each command's members reach; the rest must be zero. */
constexpr u8 bpf_cmd_attr_end[__MAX_BPF_CMD] = {
	80, 32, 32, 16, 24, 148, 20, 20, 32, 32, 76, 8, 8, 4, 12, 16, 64, 24, 40,
	4,  48, 32, 4,  8,  56, 56, 56, 56, 60, 16, 4, 8, 4, 8, 4,  12, 8,
};
static_assert(sizeof(bpf_cmd_attr_end) == 37, "one end per command");

} // namespace

extern "C" {

int bpf_check_uarg_tail_zero(UserPtr<const void> uaddr, size_t expected_size, size_t actual_size)
{
	if (actual_size > PAGE_SIZE)
		return -E2BIG;
	if (actual_size <= expected_size)
		return 0;
	int res = check_zeroed_user(
		UserPtr<const void>::from_addr(uaddr.addr() + expected_size), actual_size - expected_size);
	if (res < 0)
		return res;
	return res ? 0 : -E2BIG;
}

int __sys_bpf(int cmd, UserPtr<union bpf_attr> uattr, unsigned int size)
{
	union bpf_attr attr;

	int err = bpf_check_uarg_tail_zero(uattr, sizeof(attr), size);
	if (err)
		return err;
	size = min((u32)size, (u32)sizeof(attr));
	memset(&attr, 0, sizeof(attr));
	if (copy_from_user(&attr, uattr, size))
		return -EFAULT;
	if (cmd < 0 || cmd >= __MAX_BPF_CMD)
		return -EINVAL;
	if (!tail_zero(&attr, bpf_cmd_attr_end[cmd]))
		return -EINVAL;

	switch (cmd) {
	case BPF_MAP_CREATE:
		return map_create(&attr, uattr);
	case BPF_MAP_LOOKUP_ELEM:
		return map_lookup_elem(&attr, uattr);
	case BPF_MAP_UPDATE_ELEM:
		return map_update_elem(&attr, uattr);
	case BPF_MAP_DELETE_ELEM:
		return map_delete_elem(&attr, uattr);
	case BPF_MAP_GET_NEXT_KEY:
		return map_get_next_key(&attr, uattr);
	case BPF_MAP_FREEZE:
		return map_freeze(&attr, uattr);
	case BPF_PROG_LOAD:
		return bpf_prog_load(&attr, uattr, size);
	case BPF_OBJ_PIN:
		return bpf_obj_pin(&attr, uattr);
	case BPF_OBJ_GET:
		return bpf_obj_get(&attr, uattr);
	case BPF_PROG_ATTACH:
		return bpf_prog_attach(&attr, uattr);
	case BPF_PROG_DETACH:
		return bpf_prog_detach(&attr, uattr);
	case BPF_PROG_QUERY:
		return bpf_prog_query(&attr, uattr);
	case BPF_PROG_TEST_RUN:
		return bpf_prog_test_run(&attr, uattr);
	case BPF_PROG_GET_NEXT_ID:
	case BPF_MAP_GET_NEXT_ID:
	case BPF_BTF_GET_NEXT_ID:
	case BPF_LINK_GET_NEXT_ID:
		return bpf_obj_get_next_id(&attr, uattr, cmd);
	case BPF_PROG_GET_FD_BY_ID:
		return bpf_prog_get_fd_by_id(&attr, uattr);
	case BPF_MAP_GET_FD_BY_ID:
		return bpf_map_get_fd_by_id(&attr, uattr);
	case BPF_OBJ_GET_INFO_BY_FD:
		return bpf_obj_get_info_by_fd(&attr, uattr);
	case BPF_RAW_TRACEPOINT_OPEN:
		return bpf_raw_tracepoint_open(&attr, uattr);
	case BPF_BTF_LOAD:
		return bpf_btf_load(&attr, uattr, size);
	case BPF_BTF_GET_FD_BY_ID:
		return bpf_btf_get_fd_by_id(&attr, uattr);
	case BPF_TASK_FD_QUERY:
		return bpf_task_fd_query(&attr, uattr);
	case BPF_MAP_LOOKUP_AND_DELETE_ELEM:
		return map_lookup_and_delete_elem(&attr, uattr);
	case BPF_MAP_LOOKUP_BATCH:
	case BPF_MAP_LOOKUP_AND_DELETE_BATCH:
	case BPF_MAP_UPDATE_BATCH:
	case BPF_MAP_DELETE_BATCH:
		return bpf_map_do_batch(&attr, uattr, cmd);
	case BPF_LINK_CREATE:
		return link_create(&attr, uattr);
	case BPF_LINK_UPDATE:
		return link_update(&attr, uattr);
	case BPF_LINK_GET_FD_BY_ID:
		return bpf_link_get_fd_by_id(&attr, uattr);
	case BPF_ENABLE_STATS:
		return bpf_enable_stats(&attr, uattr);
	case BPF_ITER_CREATE:
		return bpf_iter_create(&attr, uattr);
	case BPF_LINK_DETACH:
		return link_detach(&attr, uattr);
	case BPF_PROG_BIND_MAP:
		return bpf_prog_bind_map(&attr, uattr);
	case BPF_TOKEN_CREATE:
		return token_create(&attr, uattr);
	default:
		return -EINVAL;
	}
}

} /* extern "C" */

SYSCALL_DEFINE3(bpf, int, cmd, UserPtr<union bpf_attr>, uattr, unsigned int, size)
{
	return __sys_bpf(cmd, uattr, size);
}
