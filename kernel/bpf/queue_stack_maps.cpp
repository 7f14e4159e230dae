/*
 * Queue and stack maps: up to max_entries values without keys in one ring
 * of max_entries + 1 slots; the slot that always stays empty tells a full
 * ring from an empty one. One raw spin lock; NMI callers only try it.
 */
#include <kavro/bpf.h>
#include <kavro/errno.h>
#include <kavro/hardirq.h>
#include <kavro/irqflags.h>
#include <kavro/kernel.h>
#include <kavro/string.h>

namespace {

constexpr u32 QUEUE_STACK_CREATE_FLAG_MASK =
	BPF_F_NUMA_NODE | BPF_F_RDONLY | BPF_F_WRONLY | BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG;
static_assert(QUEUE_STACK_CREATE_FLAG_MASK == 0x19c, "queue and stack creation flags");
constexpr u32 MAX_VALUE_SIZE = 4u << 20;

struct bpf_queue_stack {
	struct bpf_map map;
	raw_spinlock_t lock;
	u32 head, tail;
	u32 size;
	char elements[] __attribute__((aligned(8)));
};

struct bpf_queue_stack *to_qs(struct bpf_map *map)
{
	return container_of(map, struct bpf_queue_stack, map);
}

bool qs_is_empty(const struct bpf_queue_stack *qs)
{
	return qs->head == qs->tail;
}

bool qs_is_full(const struct bpf_queue_stack *qs)
{
	u32 head = qs->head + 1;
	if (head >= qs->size)
		head = 0;
	return head == qs->tail;
}

/* The map's lock: NMI context only tries it, so it never spins on its own CPU's holder. */
bool qs_lock(struct bpf_queue_stack *qs, unsigned long *flags)
{
	if (in_nmi()) {
		local_irq_save(*flags);
		if (raw_spin_trylock(&qs->lock))
			return true;
		local_irq_restore(*flags);
		return false;
	}
	raw_spin_lock_irqsave(&qs->lock, *flags);
	return true;
}

void qs_unlock(struct bpf_queue_stack *qs, unsigned long flags)
{
	raw_spin_unlock_irqrestore(&qs->lock, flags);
}

long qs_get(struct bpf_map *map, void *value, bool stack, bool remove)
{
	struct bpf_queue_stack *qs = to_qs(map);
	unsigned long flags;

	if (!qs_lock(qs, &flags))
		return -EBUSY;
	if (qs_is_empty(qs)) {
		memset(value, 0, map->value_size);
		qs_unlock(qs, flags);
		return -ENOENT;
	}
	u32 index;
	if (stack) {
		index = qs->head == 0 ? qs->size - 1 : qs->head - 1;
		if (remove)
			qs->head = index;
	} else {
		index = qs->tail;
		if (remove && ++qs->tail >= qs->size)
			qs->tail = 0;
	}
	memcpy(value, qs->elements + (u64)index * map->value_size, map->value_size);
	qs_unlock(qs, flags);
	return 0;
}

} // namespace

extern "C" {

int queue_stack_map_alloc_check(union bpf_attr *attr)
{
	if (attr->max_entries == 0 || attr->key_size != 0 || attr->value_size == 0 ||
	    (attr->map_flags & ~QUEUE_STACK_CREATE_FLAG_MASK) ||
	    ((attr->map_flags & BPF_F_RDONLY_PROG) && (attr->map_flags & BPF_F_WRONLY_PROG)))
		return -EINVAL;
	if (attr->value_size > MAX_VALUE_SIZE)
		return -E2BIG;
	return 0;
}

struct bpf_map *queue_stack_map_alloc(union bpf_attr *attr)
{
	u64 size = (u64)(attr->max_entries + 1ULL) * attr->value_size;
	int numa_node = (attr->map_flags & BPF_F_NUMA_NODE) ? (int)attr->numa_node : -1;

	struct bpf_queue_stack *qs = (struct bpf_queue_stack *)bpf_map_area_alloc(
		sizeof(*qs) + size, numa_node);
	if (!qs)
		return (struct bpf_map *)ERR_PTR(-ENOMEM);
	bpf_map_init_from_attr(&qs->map, attr);
	raw_spin_lock_init(&qs->lock);
	qs->size = attr->max_entries + 1;
	return &qs->map;
}

void queue_stack_map_free(struct bpf_map *map)
{
	bpf_map_area_free(to_qs(map));
}

long queue_stack_map_push_elem(struct bpf_map *map, void *value, u64 flags)
{
	struct bpf_queue_stack *qs = to_qs(map);
	unsigned long irq_flags;

	if (flags & BPF_NOEXIST || flags > BPF_EXIST)
		return -EINVAL;
	if (!qs_lock(qs, &irq_flags))
		return -EBUSY;
	if (qs_is_full(qs)) {
		if (!(flags & BPF_EXIST)) {
			qs_unlock(qs, irq_flags);
			return -E2BIG;
		}
		/* Make room by dropping the oldest element. */
		if (++qs->tail >= qs->size)
			qs->tail = 0;
	}
	memcpy(qs->elements + (u64)qs->head * map->value_size, value, map->value_size);
	if (++qs->head >= qs->size)
		qs->head = 0;
	qs_unlock(qs, irq_flags);
	return 0;
}

long queue_map_pop_elem(struct bpf_map *map, void *value)
{
	return qs_get(map, value, false, true);
}

long queue_map_peek_elem(struct bpf_map *map, void *value)
{
	return qs_get(map, value, false, false);
}

long stack_map_pop_elem(struct bpf_map *map, void *value)
{
	return qs_get(map, value, true, true);
}

long stack_map_peek_elem(struct bpf_map *map, void *value)
{
	return qs_get(map, value, true, false);
}

static void *queue_stack_map_lookup_elem(struct bpf_map *, void *)
{
	return nullptr;
}

static long queue_stack_map_update_elem(struct bpf_map *, void *, void *, u64)
{
	return -EINVAL;
}

static long queue_stack_map_delete_elem(struct bpf_map *, void *)
{
	return -EINVAL;
}

static int queue_stack_map_get_next_key(struct bpf_map *, void *, void *)
{
	return -EINVAL;
}

static u64 queue_stack_map_mem_usage(const struct bpf_map *map)
{
	return sizeof(struct bpf_queue_stack) + (u64)(map->max_entries + 1ULL) * map->value_size;
}

const struct bpf_map_ops queue_map_ops = {
	.map_alloc_check = queue_stack_map_alloc_check,
	.map_alloc = queue_stack_map_alloc,
	.map_free = queue_stack_map_free,
	.map_get_next_key = queue_stack_map_get_next_key,
	.map_lookup_elem = queue_stack_map_lookup_elem,
	.map_update_elem = queue_stack_map_update_elem,
	.map_delete_elem = queue_stack_map_delete_elem,
	.map_push_elem = queue_stack_map_push_elem,
	.map_pop_elem = queue_map_pop_elem,
	.map_peek_elem = queue_map_peek_elem,
	.map_mem_usage = queue_stack_map_mem_usage,
};

const struct bpf_map_ops stack_map_ops = {
	.map_alloc_check = queue_stack_map_alloc_check,
	.map_alloc = queue_stack_map_alloc,
	.map_free = queue_stack_map_free,
	.map_get_next_key = queue_stack_map_get_next_key,
	.map_lookup_elem = queue_stack_map_lookup_elem,
	.map_update_elem = queue_stack_map_update_elem,
	.map_delete_elem = queue_stack_map_delete_elem,
	.map_push_elem = queue_stack_map_push_elem,
	.map_pop_elem = stack_map_pop_elem,
	.map_peek_elem = stack_map_peek_elem,
	.map_mem_usage = queue_stack_map_mem_usage,
};

} /* extern "C" */
