/*
 * Array maps: plain and per-CPU arrays indexed by a u32 key, and the
 * program array that tail calls read.
 *
 * Every index that turns into an address is masked with index_mask after
 * the bounds test, and the allocation holds index_mask + 1 slots, so a
 * bounds test that the processor speculates past still lands inside the
 * map.
 */
#include <kavro/bitops.h>
#include <kavro/bpf.h>
#include <kavro/btf.h>
#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/percpu.h>
#include <kavro/smp.h>
#include <kavro/string.h>

namespace {

constexpr u32 ARRAY_CREATE_FLAG_MASK = BPF_F_NUMA_NODE | BPF_F_RDONLY | BPF_F_WRONLY |
				       BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG | BPF_F_MMAPABLE |
				       BPF_F_PRESERVE_ELEMS | BPF_F_INNER_MAP;
static_assert(ARRAY_CREATE_FLAG_MASK == 0x1d9c, "array creation flags");


struct bpf_array *to_array(const struct bpf_map *map)
{
	return container_of(const_cast<struct bpf_map *>(map), struct bpf_array, map);
}

bool is_percpu(const struct bpf_map *map)
{
	return map->map_type == BPF_MAP_TYPE_PERCPU_ARRAY;
}

bool is_fd_array(u32 type)
{
	return type == BPF_MAP_TYPE_PROG_ARRAY || type == BPF_MAP_TYPE_PERF_EVENT_ARRAY ||
	       type == BPF_MAP_TYPE_CGROUP_ARRAY || type == BPF_MAP_TYPE_ARRAY_OF_MAPS;
}

void free_percpu_blocks(struct bpf_array *array, u32 n)
{
	for (u32 i = 0; i < n; i++)
		free_percpu(array->pptrs[i]);
}

void *array_elem(struct bpf_array *array, u32 index)
{
	return array->value + (u64)array->elem_size * (index & array->index_mask);
}

} // namespace

extern "C" {

int array_map_alloc_check(union bpf_attr *attr)
{
	bool percpu = attr->map_type == BPF_MAP_TYPE_PERCPU_ARRAY;

	if (attr->max_entries == 0 || attr->key_size != 4 || attr->value_size == 0 ||
	    (attr->map_flags & ~ARRAY_CREATE_FLAG_MASK) ||
	    ((attr->map_flags & BPF_F_RDONLY_PROG) && (attr->map_flags & BPF_F_WRONLY_PROG)) ||
	    (percpu && (attr->map_flags & BPF_F_NUMA_NODE)))
		return -EINVAL;
	if (attr->map_type != BPF_MAP_TYPE_ARRAY &&
	    (attr->map_flags & (BPF_F_MMAPABLE | BPF_F_INNER_MAP)))
		return -EINVAL;
	if (attr->map_type != BPF_MAP_TYPE_PERF_EVENT_ARRAY &&
	    (attr->map_flags & BPF_F_PRESERVE_ELEMS))
		return -EINVAL;
	if (attr->value_size > 0x7fffffffu)
		return -E2BIG;
	if (percpu && bpf_round8(attr->value_size) > PCPU_MIN_UNIT_SIZE)
		return -E2BIG;
	return 0;
}

static int fd_array_map_alloc_check(union bpf_attr *attr)
{
	/* The user-space value of a descriptor array is the 4-byte descriptor. */
	if (attr->value_size != sizeof(u32))
		return -EINVAL;
	/* Programs never write these arrays, only user space does. */
	if (attr->map_flags & (BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG))
		return -EINVAL;
	return array_map_alloc_check(attr);
}

struct bpf_map *array_map_alloc(union bpf_attr *attr)
{
	bool percpu = attr->map_type == BPF_MAP_TYPE_PERCPU_ARRAY;
	bool fd_array = is_fd_array(attr->map_type);
	int numa_node = (attr->map_flags & BPF_F_NUMA_NODE) ? (int)attr->numa_node : -1;
	u32 elem_size = bpf_round8(attr->value_size);
	u32 max_entries = attr->max_entries;
	/*
	 * Hardening is never bypassed here: the capability and the mitigation
	 * switch that would allow it are not consulted yet.
	 */
	bool bypass_spec_v1 = false;
	u32 index_mask = max_entries > 1 ? (u32)((1ULL << fls(max_entries - 1)) - 1) : 0;
	u32 slots = max_entries;

	if (!bypass_spec_v1) {
		slots = index_mask + 1;
		if (slots < max_entries)
			return (struct bpf_map *)ERR_PTR(-E2BIG);
	}

	u64 size = sizeof(struct bpf_array);
	if (percpu || fd_array)
		size += (u64)slots * sizeof(void *);
	else
		size += (u64)slots * elem_size;

	struct bpf_array *array = (struct bpf_array *)bpf_map_area_alloc(size, numa_node);
	if (!array)
		return (struct bpf_map *)ERR_PTR(-ENOMEM);
	array->index_mask = index_mask;
	array->map.bypass_spec_v1 = bypass_spec_v1;
	bpf_map_init_from_attr(&array->map, attr);
	array->elem_size = elem_size;

	if (percpu) {
		for (u32 i = 0; i < max_entries; i++) {
			void *p = __alloc_percpu_gfp(elem_size, 8, GFP_USER | __GFP_NOWARN);
			if (!p) {
				free_percpu_blocks(array, i);
				bpf_map_area_free(array);
				return (struct bpf_map *)ERR_PTR(-ENOMEM);
			}
			array->pptrs[i] = p;
		}
	}
	return &array->map;
}

/* Timers and work items stop once user space can no longer reach the map. */
void array_map_free_timers_wq(struct bpf_map *map)
{
	struct bpf_array *array = to_array(map);
	bool timer = btf_record_has_field(map->record, BPF_TIMER);
	bool wq = btf_record_has_field(map->record, BPF_WORKQUEUE);

	if (!timer && !wq)
		return;
	for (u32 i = 0; i < map->max_entries; i++) {
		void *val = array->value + (u64)array->elem_size * i;
		if (timer)
			bpf_obj_free_timer(map->record, val);
		if (wq)
			bpf_obj_free_workqueue(map->record, val);
	}
}

void array_map_free(struct bpf_map *map)
{
	struct bpf_array *array = to_array(map);

	if (!IS_ERR_OR_NULL(map->record)) {
		for (u32 i = 0; i < map->max_entries; i++) {
			if (!is_percpu(map)) {
				bpf_obj_free_fields(map->record, array->value + (u64)array->elem_size * i);
				continue;
			}
			unsigned int cpu;
			for_each_possible_cpu(cpu)
				bpf_obj_free_fields(map->record, per_cpu_ptr(array->pptrs[i], cpu));
		}
	}
	if (is_percpu(map))
		free_percpu_blocks(array, map->max_entries);
	bpf_map_area_free(array);
}

int array_map_get_next_key(struct bpf_map *map, void *key, void *next_key)
{
	u32 index = key ? *(u32 *)key : U32_MAX;
	u32 *next = (u32 *)next_key;

	if (index >= map->max_entries) {
		*next = 0;
		return 0;
	}
	if (index == map->max_entries - 1)
		return -ENOENT;
	*next = index + 1;
	return 0;
}

void *array_map_lookup_elem(struct bpf_map *map, void *key)
{
	struct bpf_array *array = to_array(map);
	u32 index = *(u32 *)key;

	if (index >= map->max_entries)
		return nullptr;
	return array_elem(array, index);
}

void *percpu_array_map_lookup_elem(struct bpf_map *map, void *key)
{
	struct bpf_array *array = to_array(map);
	u32 index = *(u32 *)key;

	if (index >= map->max_entries)
		return nullptr;
	return this_cpu_ptr(array->pptrs[index & array->index_mask]);
}

void *percpu_array_map_lookup_percpu_elem(struct bpf_map *map, void *key, u32 cpu)
{
	struct bpf_array *array = to_array(map);
	u32 index = *(u32 *)key;

	if (cpu >= nr_cpu_ids || index >= map->max_entries)
		return nullptr;
	return per_cpu_ptr(array->pptrs[index & array->index_mask], cpu);
}

long array_map_update_elem(struct bpf_map *map, void *key, void *value, u64 flags)
{
	struct bpf_array *array = to_array(map);
	u32 index = *(u32 *)key;

	if ((flags & ~BPF_F_LOCK) > BPF_EXIST)
		return -EINVAL;
	if (index >= map->max_entries)
		return -E2BIG;
	if (flags & BPF_NOEXIST)
		return -EEXIST;
	if ((flags & BPF_F_LOCK) && !btf_record_has_field(map->record, BPF_SPIN_LOCK))
		return -EINVAL;
	void *val;
	if (is_percpu(map)) {
		val = this_cpu_ptr(array->pptrs[index & array->index_mask]);
		copy_map_value(map, val, value);
	} else {
		val = array_elem(array, index);
		if (flags & BPF_F_LOCK)
			copy_map_value_locked(map, val, value, false);
		else
			copy_map_value(map, val, value);
	}
	/* The fields stayed; what they held goes with the value they belonged to. */
	bpf_obj_free_fields(map->record, val);
	return 0;
}

long array_map_delete_elem(struct bpf_map *, void *)
{
	return -EINVAL;
}

int bpf_percpu_array_copy(struct bpf_map *map, void *key, void *value)
{
	struct bpf_array *array = to_array(map);
	u32 index = *(u32 *)key;
	u32 size = array->elem_size;
	int off = 0;
	unsigned int cpu;

	if (index >= map->max_entries)
		return -ENOENT;
	void *pptr = array->pptrs[index & array->index_mask];
	for_each_possible_cpu(cpu) {
		copy_map_value_long(map, (char *)value + off, per_cpu_ptr(pptr, cpu));
		check_and_init_map_value(map, (char *)value + off);
		off += size;
	}
	return 0;
}

int bpf_percpu_array_update(struct bpf_map *map, void *key, void *value, u64 flags)
{
	struct bpf_array *array = to_array(map);
	u32 index = *(u32 *)key;
	u32 size = array->elem_size;
	int off = 0;
	unsigned int cpu;

	if (flags > BPF_EXIST)
		return -EINVAL;
	if (index >= map->max_entries)
		return -E2BIG;
	if (flags == BPF_NOEXIST)
		return -EEXIST;
	void *pptr = array->pptrs[index & array->index_mask];
	for_each_possible_cpu(cpu) {
		void *val = per_cpu_ptr(pptr, cpu);
		copy_map_value_long(map, val, (char *)value + off);
		bpf_obj_free_fields(map->record, val);
		off += size;
	}
	return 0;
}

int array_map_gen_lookup(struct bpf_map *map, struct bpf_insn *insn_buf)
{
	struct bpf_array *array = to_array(map);
	struct bpf_insn *insn = insn_buf;
	u32 elem_size = array->elem_size;

	if (map->map_flags & BPF_F_INNER_MAP)
		return -EOPNOTSUPP;
	*insn++ = BPF_ALU64_IMM(BPF_ADD, BPF_REG_1, offsetof(struct bpf_array, value));
	*insn++ = BPF_LDX_MEM(BPF_W, BPF_REG_0, BPF_REG_2, 0);
	if (!map->bypass_spec_v1) {
		*insn++ = BPF_JMP_IMM(BPF_JGE, BPF_REG_0, map->max_entries, 4);
		*insn++ = BPF_ALU32_IMM(BPF_AND, BPF_REG_0, array->index_mask);
	} else {
		*insn++ = BPF_JMP_IMM(BPF_JGE, BPF_REG_0, map->max_entries, 3);
	}
	if ((elem_size & (elem_size - 1)) == 0)
		*insn++ = BPF_ALU64_IMM(BPF_LSH, BPF_REG_0, __builtin_ctz(elem_size));
	else
		*insn++ = BPF_ALU64_IMM(BPF_MUL, BPF_REG_0, elem_size);
	*insn++ = BPF_ALU64_REG(BPF_ADD, BPF_REG_0, BPF_REG_1);
	*insn++ = BPF_JMP_A(1);
	*insn++ = BPF_MOV64_IMM(BPF_REG_0, 0);
	return (int)(insn - insn_buf);
}

int array_map_direct_value_addr(const struct bpf_map *map, u64 *imm, u32 off)
{
	struct bpf_array *array = to_array(map);

	if (map->max_entries != 1)
		return -ENOTSUPP;
	if (off >= map->value_size)
		return -EINVAL;
	*imm = (unsigned long)array->value;
	return 0;
}

int array_map_direct_value_meta(const struct bpf_map *map, u64 imm, u32 *off)
{
	struct bpf_array *array = to_array(map);
	u64 base = (unsigned long)array->value;

	if (map->max_entries != 1)
		return -ENOTSUPP;
	if (imm < base || imm >= base + array->elem_size)
		return -ENOENT;
	*off = (u32)(imm - base);
	return 0;
}

typedef long (*bpf_callback_t)(u64, u64, u64, u64, u64);

long bpf_for_each_array_elem(struct bpf_map *map, void *callback_fn, void *callback_ctx,
			     u64 flags)
{
	struct bpf_array *array = to_array(map);
	bpf_callback_t cb = (bpf_callback_t)callback_fn;
	long num_elems = 0;

	if (flags)
		return -EINVAL;
	for (u32 i = 0; i < map->max_entries; i++) {
		void *val = is_percpu(map) ? this_cpu_ptr(array->pptrs[i]) : array->value +
			(u64)array->elem_size * i;
		num_elems++;
		if (cb((u64)(unsigned long)map, (u64)(unsigned long)&i, (u64)(unsigned long)val,
		       (u64)(unsigned long)callback_ctx, 0))
			break;
	}
	return num_elems;
}

u64 array_map_mem_usage(const struct bpf_map *map)
{
	struct bpf_array *array = to_array(map);
	u64 entries = map->max_entries;

	if (is_percpu(map))
		return sizeof(*array) +
		       entries * (sizeof(void *) + (u64)array->elem_size * num_possible_cpus());
	if (is_fd_array(map->map_type))
		return sizeof(*array) + entries * sizeof(void *);
	return sizeof(*array) + entries * array->elem_size;
}

/* Program arrays: the slots hold programs; programs see no value through lookup. */
static void *prog_array_lookup_elem(struct bpf_map *, void *)
{
	return ERR_PTR(-EOPNOTSUPP);
}

static long prog_array_delete_elem(struct bpf_map *map, void *key)
{
	struct bpf_array *array = to_array(map);
	u32 index = *(u32 *)key;

	if (index >= map->max_entries)
		return -E2BIG;
	if (!__atomic_exchange_n(&array->ptrs[index & array->index_mask], nullptr,
				 __ATOMIC_ACQ_REL))
		return -ENOENT;
	return 0;
}

int bpf_prog_array_set(struct bpf_map *map, u32 index, struct bpf_prog *prog)
{
	struct bpf_array *array = to_array(map);

	if (map->map_type != BPF_MAP_TYPE_PROG_ARRAY)
		return -EINVAL;
	if (index >= map->max_entries)
		return -E2BIG;
	__atomic_store_n(&array->ptrs[index & array->index_mask], prog, __ATOMIC_RELEASE);
	return 0;
}

const struct bpf_map_ops array_map_ops = {
	.map_alloc_check = array_map_alloc_check,
	.map_alloc = array_map_alloc,
	.map_free = array_map_free,
	.map_get_next_key = array_map_get_next_key,
	.map_release_uref = array_map_free_timers_wq,
	.map_lookup_batch = generic_map_lookup_batch,
	.map_update_batch = generic_map_update_batch,
	.map_lookup_elem = array_map_lookup_elem,
	.map_update_elem = array_map_update_elem,
	.map_delete_elem = array_map_delete_elem,
	.map_gen_lookup = array_map_gen_lookup,
	.map_direct_value_addr = array_map_direct_value_addr,
	.map_direct_value_meta = array_map_direct_value_meta,
	.map_for_each_callback = bpf_for_each_array_elem,
	.map_mem_usage = array_map_mem_usage,
};

const struct bpf_map_ops percpu_array_map_ops = {
	.map_alloc_check = array_map_alloc_check,
	.map_alloc = array_map_alloc,
	.map_free = array_map_free,
	.map_get_next_key = array_map_get_next_key,
	.map_lookup_batch = generic_map_lookup_batch,
	.map_update_batch = generic_map_update_batch,
	.map_lookup_elem = percpu_array_map_lookup_elem,
	.map_update_elem = array_map_update_elem,
	.map_delete_elem = array_map_delete_elem,
	.map_lookup_percpu_elem = percpu_array_map_lookup_percpu_elem,
	.map_for_each_callback = bpf_for_each_array_elem,
	.map_mem_usage = array_map_mem_usage,
};

const struct bpf_map_ops prog_array_map_ops = {
	.map_alloc_check = fd_array_map_alloc_check,
	.map_alloc = array_map_alloc,
	.map_free = array_map_free,
	.map_get_next_key = array_map_get_next_key,
	.map_lookup_elem = prog_array_lookup_elem,
	.map_delete_elem = prog_array_delete_elem,
	.map_mem_usage = array_map_mem_usage,
};

} /* extern "C" */
