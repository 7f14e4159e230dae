/*
 * The map-type table: which operations table serves each map type number,
 * and map creation through it.
 */
#include <kavro/bpf.h>
#include <kavro/errno.h>
#include <kavro/string.h>

namespace {

struct MapTypeTable {
	const struct bpf_map_ops *ops[__MAX_BPF_MAP_TYPE];
};

constexpr MapTypeTable make_table()
{
	MapTypeTable t{};
	t.ops[BPF_MAP_TYPE_ARRAY] = &array_map_ops;
	t.ops[BPF_MAP_TYPE_PERCPU_ARRAY] = &percpu_array_map_ops;
	t.ops[BPF_MAP_TYPE_PROG_ARRAY] = &prog_array_map_ops;
	t.ops[BPF_MAP_TYPE_HASH] = &htab_map_ops;
	t.ops[BPF_MAP_TYPE_PERCPU_HASH] = &htab_percpu_map_ops;
	t.ops[BPF_MAP_TYPE_LRU_HASH] = &htab_lru_map_ops;
	t.ops[BPF_MAP_TYPE_LRU_PERCPU_HASH] = &htab_lru_percpu_map_ops;
	t.ops[BPF_MAP_TYPE_QUEUE] = &queue_map_ops;
	t.ops[BPF_MAP_TYPE_STACK] = &stack_map_ops;
	t.ops[BPF_MAP_TYPE_LPM_TRIE] = &trie_map_ops;
	return t;
}

const MapTypeTable bpf_map_types = make_table();

} // namespace

extern "C" {

const struct bpf_map_ops *bpf_map_type_ops(u32 type)
{
	if (type >= __MAX_BPF_MAP_TYPE)
		return nullptr;
	/* Clamp the index so a mispredicted bounds test cannot read past the table. */
	type &= -(u32)(type < __MAX_BPF_MAP_TYPE);
	return bpf_map_types.ops[type];
}

struct bpf_map *bpf_map_create_kernel(union bpf_attr *attr)
{
	const struct bpf_map_ops *ops = bpf_map_type_ops(attr->map_type);

	if (!ops)
		return (struct bpf_map *)ERR_PTR(-EINVAL);
	if (attr->map_extra && attr->map_type != BPF_MAP_TYPE_BLOOM_FILTER &&
	    attr->map_type != BPF_MAP_TYPE_ARENA)
		return (struct bpf_map *)ERR_PTR(-EINVAL);
	if ((attr->map_flags & BPF_F_RDONLY) && (attr->map_flags & BPF_F_WRONLY))
		return (struct bpf_map *)ERR_PTR(-EINVAL);
	if (ops->map_alloc_check) {
		int err = ops->map_alloc_check(attr);
		if (err)
			return (struct bpf_map *)ERR_PTR(err);
	}
	if (!ops->map_mem_usage)
		return (struct bpf_map *)ERR_PTR(-EINVAL);
	struct bpf_map *map = ops->map_alloc(attr);
	if (IS_ERR(map))
		return map;
	map->ops = ops;
	map->map_type = (enum bpf_map_type)attr->map_type;
	atomic64_set(&map->refcnt, 1);
	atomic64_set(&map->usercnt, 1);
	spin_lock_init(&map->owner_lock);
	return map;
}

void bpf_map_free_kernel(struct bpf_map *map)
{
	map->ops->map_free(map);
}

} /* extern "C" */
