/*
 * Map values with special fields: the copies that leave the kernel-owned
 * fields alone, the copy under the value's own spin lock, the state the
 * fields start in, and their release when a value is overwritten, deleted
 * or freed with its map.
 *
 * A field (lock word, timer handle, kernel pointer, list or tree head)
 * belongs to the kernel once the value exists: a copy in from user space
 * or from a program never writes it, and a copy handed out never shows it.
 */
#include <kavro/bpf.h>
#include <kavro/btf.h>
#include <kavro/bug.h>
#include <kavro/irqflags.h>
#include <kavro/list.h>
#include <kavro/percpu-defs.h>
#include <kavro/preempt.h>
#include <kavro/string.h>
#include <asm/processor.h>

namespace {

/* The interrupt state of the one BPF spin lock this CPU may hold. */
DEFINE_PER_CPU(unsigned long, irqsave_flags);

bool record_empty(const struct btf_record *rec)
{
	return IS_ERR_OR_NULL(rec) || !rec->cnt;
}

/* Copies [0, size) from src to dst, stepping over every field of rec. */
void copy_skipping_fields(const struct btf_record *rec, void *dst, const void *src, u32 size)
{
	if (record_empty(rec)) {
		memcpy(dst, src, size);
		return;
	}
	u32 curr = 0;
	for (u32 i = 0; i < rec->cnt; i++) {
		const struct btf_field *f = &rec->fields[i];
		memcpy((char *)dst + curr, (const char *)src + curr, f->offset - curr);
		curr = f->offset + f->size;
	}
	memcpy((char *)dst + curr, (const char *)src + curr, size - curr);
}

/* A tree node out of every tree points at itself as its parent. */
void rb_node_mark_unlinked(void *node)
{
	*(void **)node = node;
}

} // namespace

extern "C" {

bool btf_record_has_field(const struct btf_record *rec, u32 type)
{
	return !IS_ERR_OR_NULL(rec) && (rec->field_mask & type);
}

bool map_has_spin_lock(const struct bpf_map *map)
{
	return btf_record_has_field(map->record, BPF_SPIN_LOCK);
}

void __bpf_spin_lock_irqsave(struct bpf_spin_lock *lock)
{
	unsigned long flags;

	local_irq_save(flags);
	preempt_disable();
	while (__atomic_exchange_n(&lock->val, 1u, __ATOMIC_ACQUIRE)) {
		while (__atomic_load_n(&lock->val, __ATOMIC_RELAXED))
			cpu_relax();
	}
	this_cpu_write(irqsave_flags, flags);
}

void __bpf_spin_unlock_irqrestore(struct bpf_spin_lock *lock)
{
	unsigned long flags = this_cpu_read(irqsave_flags);

	__atomic_store_n(&lock->val, 0u, __ATOMIC_RELEASE);
	preempt_enable();
	local_irq_restore(flags);
}

void copy_map_value(struct bpf_map *map, void *dst, void *src)
{
	copy_skipping_fields(map->record, dst, src, map->value_size);
}

/* The per-CPU slices user space reads and writes are whole 8-byte words. */
void copy_map_value_long(struct bpf_map *map, void *dst, void *src)
{
	copy_skipping_fields(map->record, dst, src, bpf_round8(map->value_size));
}

/* Zeroes a value except its fields, which keep their state. */
void zero_map_value(struct bpf_map *map, void *dst)
{
	const struct btf_record *rec = map->record;

	if (record_empty(rec)) {
		memset(dst, 0, map->value_size);
		return;
	}
	u32 curr = 0;
	for (u32 i = 0; i < rec->cnt; i++) {
		const struct btf_field *f = &rec->fields[i];
		memset((char *)dst + curr, 0, f->offset - curr);
		curr = f->offset + f->size;
	}
	memset((char *)dst + curr, 0, map->value_size - curr);
}

void copy_map_value_locked(struct bpf_map *map, void *dst, void *src, bool lock_src)
{
	void *holder = lock_src ? src : dst;
	auto *lock = (struct bpf_spin_lock *)((char *)holder + map->record->spin_lock_off);

	preempt_disable();
	__bpf_spin_lock_irqsave(lock);
	copy_map_value(map, dst, src);
	__bpf_spin_unlock_irqrestore(lock);
	preempt_enable();
}

/*
 * A copy on its way to user space: every field reads as zero, a reference
 * count as 1. List heads and tree nodes are not linked to themselves here,
 * which would hand out the address of a kernel buffer.
 */
void check_and_init_map_value(struct bpf_map *map, void *dst)
{
	const struct btf_record *rec = map->record;

	if (record_empty(rec))
		return;
	for (u32 i = 0; i < rec->cnt; i++) {
		const struct btf_field *f = &rec->fields[i];
		memset((char *)dst + f->offset, 0, f->size);
		if (f->type == BPF_REFCOUNT)
			*(u32 *)((char *)dst + f->offset) = 1;
	}
}

/* A value or object coming to life in the kernel: its fields in their empty state. */
void bpf_obj_init(const struct btf_record *rec, void *obj)
{
	if (record_empty(rec))
		return;
	for (u32 i = 0; i < rec->cnt; i++) {
		const struct btf_field *f = &rec->fields[i];
		void *p = (char *)obj + f->offset;
		memset(p, 0, f->size);
		switch (f->type) {
		case BPF_LIST_HEAD:
		case BPF_LIST_NODE:
			INIT_LIST_HEAD((struct list_head *)p);
			break;
		case BPF_RB_NODE:
			rb_node_mark_unlinked(p);
			break;
		case BPF_REFCOUNT:
			*(u32 *)p = 1;
			break;
		case BPF_SPIN_LOCK:
		case BPF_TIMER:
		case BPF_WORKQUEUE:
		case BPF_KPTR_UNREF:
		case BPF_KPTR_REF:
		case BPF_KPTR_PERCPU:
		case BPF_RB_ROOT:
			break;
		default:
			WARN_ON_ONCE(1);
		}
	}
}

void bpf_obj_free_timer(const struct btf_record *rec, void *obj)
{
	if (WARN_ON_ONCE(!btf_record_has_field(rec, BPF_TIMER)))
		return;
	bpf_timer_cancel_and_free((char *)obj + rec->timer_off);
}

void bpf_obj_free_workqueue(const struct btf_record *rec, void *obj)
{
	if (WARN_ON_ONCE(!btf_record_has_field(rec, BPF_WORKQUEUE)))
		return;
	bpf_wq_cancel_and_free((char *)obj + rec->wq_off);
}

void bpf_obj_free_fields(const struct btf_record *rec, void *obj)
{
	if (record_empty(rec))
		return;
	for (u32 i = 0; i < rec->cnt; i++) {
		const struct btf_field *f = &rec->fields[i];
		void *p = (char *)obj + f->offset;
		switch (f->type) {
		case BPF_SPIN_LOCK:
		case BPF_LIST_NODE:
		case BPF_RB_NODE:
		case BPF_REFCOUNT:
			break;
		case BPF_TIMER:
			bpf_timer_cancel_and_free(p);
			break;
		case BPF_WORKQUEUE:
			bpf_wq_cancel_and_free(p);
			break;
		case BPF_KPTR_UNREF:
			WRITE_ONCE(*(u64 *)p, 0);
			break;
		case BPF_KPTR_REF:
		case BPF_KPTR_PERCPU: {
			/* Only the caller that takes the pointer out releases it. */
			void *old = __atomic_exchange_n((void **)p, nullptr, __ATOMIC_ACQ_REL);
			if (!old)
				break;
			if (f->kptr.dtor) {
				f->kptr.dtor(old);
				break;
			}
			struct btf_struct_meta *meta = btf_find_struct_meta(f->kptr.btf, f->kptr.btf_id);
			preempt_disable();
			__bpf_obj_drop_impl(old, meta ? meta->record : nullptr,
					    f->type == BPF_KPTR_PERCPU);
			preempt_enable();
			break;
		}
		case BPF_LIST_HEAD:
		case BPF_RB_ROOT: {
			if (WARN_ON_ONCE(rec->spin_lock_off < 0))
				break;
			auto *lock = (struct bpf_spin_lock *)((char *)obj + rec->spin_lock_off);
			if (f->type == BPF_LIST_HEAD)
				bpf_list_head_free(f, p, lock);
			else
				bpf_rb_root_free(f, p, lock);
			break;
		}
		default:
			WARN_ON_ONCE(1);
		}
	}
}

} /* extern "C" */
