/*
 * Maps and programs as objects user space holds: anonymous-inode files
 * ("bpf-map", "bpf-prog"), the two reference counts of a map, program
 * references, the id tables and the deferred frees after the last
 * reference.
 */
#include <kavro/bpf.h>
#include <kavro/bpf_verifier.h>
#include <kavro/btf.h>
#include <kavro/bug.h>
#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/fs.h>
#include <kavro/idr.h>
#include <kavro/percpu.h>
#include <kavro/rcupdate.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/vmalloc.h>
#include <kavro/workqueue.h>
#include <uapi/kavro/fcntl.h>

extern "C" struct file *anon_inode_getfile(const char *name, const struct file_operations *fops,
					   void *priv, int flags);

namespace {

DEFINE_IDR(prog_idr);
DEFINE_SPINLOCK(prog_idr_lock);
DEFINE_IDR(map_idr);
DEFINE_SPINLOCK(map_idr_lock);

/* Ids are handed out cyclically in 1 .. INT_MAX - 1. */
constexpr int BPF_ID_END = 0x7fffffff;

ssize_t bpf_dummy_read(struct file *, char *, size_t, loff_t *)
{
	return -EINVAL;
}

ssize_t bpf_dummy_write(struct file *, const char *, size_t, loff_t *)
{
	return -EINVAL;
}

int bpf_map_release(struct inode *, struct file *file)
{
	auto *map = static_cast<struct bpf_map *>(file->private_data);

	if (map->ops->map_release)
		map->ops->map_release(map, file);
	bpf_map_put_with_uref(map);
	return 0;
}

int bpf_prog_release(struct inode *, struct file *file)
{
	bpf_prog_put(static_cast<struct bpf_prog *>(file->private_data));
	return 0;
}

constexpr struct file_operations make_fops(int (*release)(struct inode *, struct file *))
{
	struct file_operations f{};
	f.read = bpf_dummy_read;
	f.write = bpf_dummy_write;
	f.release = release;
	return f;
}

constexpr struct file_operations bpf_map_fops = make_fops(bpf_map_release);
constexpr struct file_operations bpf_prog_fops = make_fops(bpf_prog_release);

/* Allocates an id for ptr in a table; 0 is never handed out. */
int alloc_id(struct idr *idr, spinlock_t *lock, void *ptr, u32 *id)
{
	idr_preload(GFP_KERNEL);
	int ret;
	{
		SpinLockBhGuard g(lock);
		ret = idr_alloc_cyclic(idr, ptr, 1, BPF_ID_END, GFP_ATOMIC);
		if (ret > 0)
			*id = (u32)ret;
	}
	idr_preload_end();
	if (WARN_ON_ONCE(!ret))
		return -ENOSPC;
	return ret > 0 ? 0 : ret;
}

void free_id(struct idr *idr, spinlock_t *lock, u32 *id)
{
	if (!*id)
		return;
	SpinLockIrqSaveGuard g(lock);
	idr_remove(idr, *id);
	*id = 0;
}

u32 next_id(struct idr *idr, spinlock_t *lock, u32 start)
{
	SpinLockBhGuard g(lock);
	int id = (int)start + 1;
	return idr_get_next(idr, &id) ? (u32)id : 0;
}

void bpf_map_free_deferred(struct work_struct *work)
{
	bpf_map_free_memory(container_of(to_rcu_work(work), struct bpf_map, free_work));
}

void bpf_prog_free_deferred(struct work_struct *work)
{
	struct bpf_prog_aux *aux = container_of(to_rcu_work(work), struct bpf_prog_aux, free_work);

	bpf_prog_free(aux->prog);
}

/* Takes a reference only while the count is not zero: a dying object is not revived. */
bool inc_not_zero(atomic64_t *refcnt)
{
	s64 c = atomic64_read(refcnt);
	do {
		if (!c)
			return false;
	} while (!atomic64_try_cmpxchg(refcnt, &c, c + 1));
	return true;
}

/* The object behind a descriptor with a new reference: -EBADF, or -EINVAL for another kind. */
template <typename T> T *get_from_fd(u32 ufd, T *(*of_file)(struct file *), void (*inc)(T *))
{
	struct file *f = fget(ufd);
	if (!f)
		return (T *)ERR_PTR(-EBADF);
	T *obj = of_file(f);
	if (!IS_ERR(obj))
		inc(obj);
	fput(f);
	return obj;
}

/* A new file for a BPF object; the caller's reference moves into it. */
int new_fd(const char *name, const struct file_operations *fops, void *priv, int flags)
{
	int fd = get_unused_fd_flags(O_CLOEXEC);
	if (fd < 0)
		return fd;
	struct file *file = anon_inode_getfile(name, fops, priv, flags);
	if (IS_ERR(file)) {
		put_unused_fd(fd);
		return (int)PTR_ERR(file);
	}
	fd_install(fd, file);
	return fd;
}

} // namespace

extern "C" {

int bpf_get_file_flag(int flags)
{
	if ((flags & BPF_F_RDONLY) && (flags & BPF_F_WRONLY))
		return -EINVAL;
	if (flags & BPF_F_RDONLY)
		return O_RDONLY;
	if (flags & BPF_F_WRONLY)
		return O_WRONLY;
	return O_RDWR;
}

int bpf_obj_name_cpy(char *dst, const char *src, unsigned int size)
{
	const char *end = src + size;
	const char *orig = src;

	memset(dst, 0, size);
	while (src < end && *src) {
		char c = *src;
		bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
			  c == '_' || c == '.';
		if (!ok)
			return -EINVAL;
		*dst++ = *src++;
	}
	/* A name that fills the field leaves no room for its end. */
	if (src == end)
		return -EINVAL;
	return (int)(src - orig);
}

/* ---- maps ---- */

void bpf_map_free_memory(struct bpf_map *map)
{
	struct btf *btf = map->btf;
	struct btf_record *rec = map->record;

	map->ops->map_free(map);
	btf_record_free(rec);
	btf_put(btf);
}

struct bpf_map *__bpf_map_get_file(struct file *f)
{
	if (f->f_op != &bpf_map_fops)
		return (struct bpf_map *)ERR_PTR(-EINVAL);
	return static_cast<struct bpf_map *>(f->private_data);
}

void bpf_map_inc(struct bpf_map *map)
{
	atomic64_inc(&map->refcnt);
}

void bpf_map_inc_with_uref(struct bpf_map *map)
{
	atomic64_inc(&map->refcnt);
	atomic64_inc(&map->usercnt);
}

struct bpf_map *bpf_map_get(u32 ufd)
{
	return get_from_fd(ufd, __bpf_map_get_file, bpf_map_inc);
}

int bpf_map_alloc_id(struct bpf_map *map)
{
	return alloc_id(&map_idr, &map_idr_lock, map, &map->id);
}

void bpf_map_free_id(struct bpf_map *map)
{
	free_id(&map_idr, &map_idr_lock, &map->id);
}

void bpf_map_put(struct bpf_map *map)
{
	if (atomic64_dec_return(&map->refcnt))
		return;
	/* Lookups by id stop finding the map before it goes. */
	bpf_map_free_id(map);
	INIT_RCU_WORK(&map->free_work, bpf_map_free_deferred);
	if (map->free_after_mult_rcu_gp || map->free_after_rcu_gp)
		queue_rcu_work(system_unbound_wq, &map->free_work);
	else
		queue_work(system_unbound_wq, &map->free_work.work);
}

void bpf_map_put_uref(struct bpf_map *map)
{
	if (!atomic64_dec_return(&map->usercnt) && map->ops->map_release_uref)
		map->ops->map_release_uref(map);
}

void bpf_map_put_with_uref(struct bpf_map *map)
{
	bpf_map_put_uref(map);
	bpf_map_put(map);
}

int bpf_map_new_fd(struct bpf_map *map, int flags)
{
	return new_fd("bpf-map", &bpf_map_fops, map, flags | O_CLOEXEC);
}

struct bpf_map *bpf_map_get_by_id_with_uref(u32 id)
{
	SpinLockBhGuard g(&map_idr_lock);
	auto *map = static_cast<struct bpf_map *>(idr_find(&map_idr, id));
	if (!map || !inc_not_zero(&map->refcnt))
		return (struct bpf_map *)ERR_PTR(-ENOENT);
	atomic64_inc(&map->usercnt);
	return map;
}

u32 bpf_map_next_id(u32 start)
{
	return next_id(&map_idr, &map_idr_lock, start);
}

/* ---- programs ---- */

void bpf_prog_free(struct bpf_prog *prog)
{
	struct bpf_prog_aux *aux = prog->aux;

	for (u32 i = 0; i < aux->used_map_cnt; i++)
		bpf_map_put(aux->used_maps[i]);
	kfree(aux->used_maps);
	free_percpu(aux->stats);
	if (aux->btf)
		btf_put(aux->btf);
	bpf_prog_free_kernel(prog);
}

struct bpf_prog *__bpf_prog_get_file(struct file *f)
{
	if (f->f_op != &bpf_prog_fops)
		return (struct bpf_prog *)ERR_PTR(-EINVAL);
	return static_cast<struct bpf_prog *>(f->private_data);
}

void bpf_prog_inc(struct bpf_prog *prog)
{
	atomic64_inc(&prog->aux->refcnt);
}

struct bpf_prog *bpf_prog_inc_not_zero(struct bpf_prog *prog)
{
	return inc_not_zero(&prog->aux->refcnt) ? prog : (struct bpf_prog *)ERR_PTR(-ENOENT);
}

struct bpf_prog *bpf_prog_get(u32 ufd)
{
	return get_from_fd(ufd, __bpf_prog_get_file, bpf_prog_inc);
}

int bpf_prog_alloc_id(struct bpf_prog *prog)
{
	return alloc_id(&prog_idr, &prog_idr_lock, prog, &prog->aux->id);
}

void bpf_prog_put(struct bpf_prog *prog)
{
	struct bpf_prog_aux *aux = prog->aux;

	if (atomic64_dec_return(&aux->refcnt))
		return;
	free_id(&prog_idr, &prog_idr_lock, &aux->id);
	/* Runs still inside the program finish before its memory goes. */
	INIT_RCU_WORK(&aux->free_work, bpf_prog_free_deferred);
	queue_rcu_work(system_wq, &aux->free_work);
}

int bpf_prog_new_fd(struct bpf_prog *prog)
{
	return new_fd("bpf-prog", &bpf_prog_fops, prog, O_RDWR | O_CLOEXEC);
}

struct bpf_prog *bpf_prog_by_id(u32 id)
{
	if (!id)
		return (struct bpf_prog *)ERR_PTR(-ENOENT);
	SpinLockBhGuard g(&prog_idr_lock);
	auto *prog = static_cast<struct bpf_prog *>(idr_find(&prog_idr, id));
	if (!prog)
		return (struct bpf_prog *)ERR_PTR(-ENOENT);
	return bpf_prog_inc_not_zero(prog);
}

u32 bpf_prog_next_id(u32 start)
{
	return next_id(&prog_idr, &prog_idr_lock, start);
}

void bpf_prog_get_stats(const struct bpf_prog *prog, struct bpf_prog_stats *stats)
{
	*stats = {};
	if (!prog->aux->stats)
		return;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		const struct bpf_prog_stats *s = per_cpu_ptr(prog->aux->stats, cpu);
		stats->cnt += READ_ONCE(s->cnt);
		stats->nsecs += READ_ONCE(s->nsecs);
		stats->misses += READ_ONCE(s->misses);
	}
}

} /* extern "C" */
