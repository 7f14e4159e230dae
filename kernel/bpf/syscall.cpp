/*
 * The map object core that every map type builds on: attribute intake,
 * the zeroed map areas, the user-visible value size and the update-flag
 * rules shared by the element commands.
 */
#include <kavro/bpf.h>
#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/gfp.h>
#include <kavro/mm.h>
#include <kavro/rcupdate.h>
#include <kavro/uaccess.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/vmalloc.h>

extern "C" {

void bpf_map_init_from_attr(struct bpf_map *map, union bpf_attr *attr)
{
	map->map_type = (enum bpf_map_type)attr->map_type;
	map->key_size = attr->key_size;
	map->value_size = attr->value_size;
	map->max_entries = attr->max_entries;
	/* The file-mode bits shape the creator's descriptor, not the map. */
	map->map_flags = attr->map_flags & ~(BPF_F_RDONLY | BPF_F_WRONLY);
	map->numa_node = (attr->map_flags & BPF_F_NUMA_NODE) ? (int)attr->numa_node : -1;
	map->map_extra = attr->map_extra;
}

/* Small areas come from the slab, large ones from vmalloc; always zeroed. */
void *bpf_map_area_alloc(u64 size, int numa_node)
{
	if (size >= SIZE_MAX / 2)
		return nullptr;
	return kvmalloc_node_noprof((size_t)size, GFP_USER | __GFP_NOWARN | __GFP_ZERO, numa_node);
}

void bpf_map_area_free(void *base)
{
	kvfree(base);
}

u32 bpf_map_value_size(const struct bpf_map *map)
{
	switch (map->map_type) {
	case BPF_MAP_TYPE_PERCPU_HASH:
	case BPF_MAP_TYPE_LRU_PERCPU_HASH:
	case BPF_MAP_TYPE_PERCPU_ARRAY:
	case BPF_MAP_TYPE_PERCPU_CGROUP_STORAGE:
		return bpf_percpu_value_stride(map) * num_possible_cpus();
	case BPF_MAP_TYPE_PROG_ARRAY:
	case BPF_MAP_TYPE_PERF_EVENT_ARRAY:
	case BPF_MAP_TYPE_CGROUP_ARRAY:
	case BPF_MAP_TYPE_ARRAY_OF_MAPS:
	case BPF_MAP_TYPE_HASH_OF_MAPS:
		return sizeof(u32);
	default:
		return map->value_size;
	}
}

/* A mode above BPF_EXIST, or any bit but BPF_F_LOCK beside it, is refused. */
int bpf_map_check_update_flags(u64 flags)
{
	if ((flags & ~(BPF_UPDATE_MODE_MASK | BPF_F_LOCK)) ||
	    (flags & BPF_UPDATE_MODE_MASK) > BPF_EXIST)
		return -EINVAL;
	return 0;
}

} /* extern "C" */

namespace {

bool is_percpu_hash(u32 type)
{
	return type == BPF_MAP_TYPE_PERCPU_HASH || type == BPF_MAP_TYPE_LRU_PERCPU_HASH;
}

bool is_queue_like(u32 type)
{
	return type == BPF_MAP_TYPE_QUEUE || type == BPF_MAP_TYPE_STACK ||
	       type == BPF_MAP_TYPE_BLOOM_FILTER;
}

template <typename T> UserPtr<T> user_at(u64 addr, u64 offset = 0)
{
	return UserPtr<T>::from_addr((unsigned long)(addr + offset));
}

/* Writes a field of the caller's attribute block back. */
template <typename T> int put_attr(UserPtr<union bpf_attr> uattr, size_t offset, T v)
{
	return copy_to_user(UserPtr<void>::from_addr(uattr.addr() + offset), &v, sizeof(v)) ?
		       -EFAULT : 0;
}

/*
 * The checks every generic batch starts with: the element flags, a count of
 * 0 doing nothing (1 returned then), and the caller's count cleared first
 * so that a failure part-way reports what was done.
 */
int batch_prologue(const struct bpf_map *map, const union bpf_attr *attr,
		   UserPtr<union bpf_attr> uattr)
{
	if (attr->batch.elem_flags & ~BPF_F_LOCK)
		return -EINVAL;
	if ((attr->batch.elem_flags & BPF_F_LOCK) && !map_has_spin_lock(map))
		return -EINVAL;
	if (!attr->batch.count)
		return 1;
	if (put_attr<u32>(uattr, offsetof(union bpf_attr, batch.count), 0))
		return -EFAULT;
	return 0;
}

} // namespace

extern "C" {

int bpf_map_copy_value(struct bpf_map *map, void *key, void *value, u64 flags)
{
	if (is_percpu_hash(map->map_type))
		return bpf_percpu_hash_copy(map, key, value);
	if (map->map_type == BPF_MAP_TYPE_PERCPU_ARRAY)
		return bpf_percpu_array_copy(map, key, value);
	if (is_queue_like(map->map_type))
		return (int)map->ops->map_peek_elem(map, value);

	RcuReadGuard rcu;
	void *ptr = map->ops->map_lookup_elem_sys_only ? map->ops->map_lookup_elem_sys_only(map, key)
						       : map->ops->map_lookup_elem(map, key);
	if (IS_ERR(ptr))
		return (int)PTR_ERR(ptr);
	if (!ptr)
		return -ENOENT;
	if (flags & BPF_F_LOCK)
		copy_map_value_locked(map, value, ptr, true);
	else
		copy_map_value(map, value, ptr);
	check_and_init_map_value(map, value);
	return 0;
}

int bpf_map_update_value(struct bpf_map *map, struct file *, void *key, void *value, u64 flags)
{
	if (is_percpu_hash(map->map_type))
		return bpf_percpu_hash_update(map, key, value, flags);
	if (map->map_type == BPF_MAP_TYPE_PERCPU_ARRAY)
		return bpf_percpu_array_update(map, key, value, flags);
	if (is_queue_like(map->map_type))
		return (int)map->ops->map_push_elem(map, value, flags);
	if (!map->ops->map_update_elem)
		return -ENOTSUPP;
	RcuReadGuard rcu;
	return (int)map->ops->map_update_elem(map, key, value, flags);
}

int bpf_map_delete_value(struct bpf_map *map, void *key)
{
	RcuReadGuard rcu;
	return (int)map->ops->map_delete_elem(map, key);
}

int generic_map_update_batch(struct bpf_map *map, struct file *map_file,
			     const union bpf_attr *attr, UserPtr<union bpf_attr> uattr)
{
	u64 elem_flags = attr->batch.elem_flags;
	u32 value_size = bpf_map_value_size(map);
	u32 count = attr->batch.count;
	u32 cp;

	int err = batch_prologue(map, attr, uattr);
	if (err)
		return err < 0 ? err : 0;
	void *key = kvmalloc(map->key_size ? map->key_size : 1, GFP_USER | __GFP_NOWARN);
	void *value = kvmalloc(value_size, GFP_USER | __GFP_NOWARN);
	if (!key || !value) {
		kvfree(key);
		kvfree(value);
		return -ENOMEM;
	}
	for (cp = 0; cp < count; cp++) {
		if (copy_from_user(key, user_at<const void>(attr->batch.keys, (u64)cp * map->key_size),
				   map->key_size) ||
		    copy_from_user(value, user_at<const void>(attr->batch.values, (u64)cp * value_size),
				   value_size)) {
			err = -EFAULT;
			break;
		}
		err = bpf_map_update_value(map, map_file, key, value, elem_flags);
		if (err)
			break;
	}
	if (put_attr<u32>(uattr, offsetof(union bpf_attr, batch.count), cp))
		err = -EFAULT;
	kvfree(value);
	kvfree(key);
	return err;
}

int generic_map_delete_batch(struct bpf_map *map, const union bpf_attr *attr,
			     UserPtr<union bpf_attr> uattr)
{
	u32 count = attr->batch.count;
	u32 cp;

	int err = batch_prologue(map, attr, uattr);
	if (err)
		return err < 0 ? err : 0;
	void *key = kvmalloc(map->key_size ? map->key_size : 1, GFP_USER | __GFP_NOWARN);
	if (!key)
		return -ENOMEM;
	for (cp = 0; cp < count; cp++) {
		if (copy_from_user(key, user_at<const void>(attr->batch.keys, (u64)cp * map->key_size),
				   map->key_size)) {
			err = -EFAULT;
			break;
		}
		err = bpf_map_delete_value(map, key);
		if (err)
			break;
	}
	if (put_attr<u32>(uattr, offsetof(union bpf_attr, batch.count), cp))
		err = -EFAULT;
	kvfree(key);
	return err;
}

int generic_map_lookup_batch(struct bpf_map *map, const union bpf_attr *attr,
			     UserPtr<union bpf_attr> uattr)
{
	u64 elem_flags = attr->batch.elem_flags;
	u32 value_size = bpf_map_value_size(map);
	u32 count = attr->batch.count;
	bool have_prev = false;
	u32 cp = 0;

	int err = batch_prologue(map, attr, uattr);
	if (err)
		return err < 0 ? err : 0;
	u8 *buf_prevkey = (u8 *)kvmalloc(map->key_size, GFP_USER | __GFP_NOWARN);
	u8 *buf = (u8 *)kvmalloc(map->key_size + value_size, GFP_USER | __GFP_NOWARN);
	if (!buf_prevkey || !buf) {
		kvfree(buf_prevkey);
		kvfree(buf);
		return -ENOMEM;
	}
	if (attr->batch.in_batch) {
		if (copy_from_user(buf_prevkey, user_at<const void>(attr->batch.in_batch),
				   map->key_size)) {
			err = -EFAULT;
			goto free;
		}
		have_prev = true;
	}
	{
		u8 *key = buf, *value = buf + map->key_size;
		while (cp < count) {
			{
				RcuReadGuard rcu;
				err = map->ops->map_get_next_key(map, have_prev ? buf_prevkey : nullptr,
								 key);
			}
			if (err)
				break;
			err = bpf_map_copy_value(map, key, value, elem_flags);
			if (err == -ENOENT) {
				/* Vanished between the two steps: move on from this key. */
				memcpy(buf_prevkey, key, map->key_size);
				have_prev = true;
				continue;
			}
			if (err)
				goto free;
			if (copy_to_user(user_at<void>(attr->batch.keys, (u64)cp * map->key_size), key,
					 map->key_size) ||
			    copy_to_user(user_at<void>(attr->batch.values, (u64)cp * value_size), value,
					 value_size)) {
				err = -EFAULT;
				goto free;
			}
			cp++;
			memcpy(buf_prevkey, key, map->key_size);
			have_prev = true;
		}
	}
	if (put_attr<u32>(uattr, offsetof(union bpf_attr, batch.count), cp) ||
	    (cp && copy_to_user(user_at<void>(attr->batch.out_batch), buf_prevkey, map->key_size)))
		err = -EFAULT;
free:
	kvfree(buf_prevkey);
	kvfree(buf);
	return err;
}

} /* extern "C" */
