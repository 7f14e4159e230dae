/*
 * BTF objects as user space holds them: loading a blob through bpf() into
 * a checked object with an id and a "btf" descriptor, references, reopening
 * by id, and the object's information record.
 */
#include <kavro/bpf.h>
#include <kavro/bpf_verifier.h>
#include <kavro/btf.h>
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/fs.h>
#include <kavro/idr.h>
#include <kavro/kernel.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/vmalloc.h>
#include <kavro/workqueue.h>
#include <uapi/kavro/fcntl.h>

extern "C" struct file *anon_inode_getfile(const char *name, const struct file_operations *fops,
					   void *priv, int flags);

namespace {

DEFINE_IDR(btf_idr);
DEFINE_SPINLOCK(btf_idr_lock);

/* The free a grace period after the last reference, in process context. */
struct btf_free_work {
	struct rcu_work rwork;
	struct btf *btf;
};

void btf_free_deferred(struct work_struct *work)
{
	auto *fw = container_of(to_rcu_work(work), struct btf_free_work, rwork);
	btf_free(fw->btf);
	kfree(fw);
}

int btf_release(struct inode *, struct file *file)
{
	btf_put(static_cast<struct btf *>(file->private_data));
	return 0;
}

constexpr struct file_operations make_btf_fops()
{
	struct file_operations f{};
	f.release = btf_release;
	return f;
}
constexpr struct file_operations btf_fops = make_btf_fops();

int btf_alloc_id(struct btf *btf)
{
	idr_preload(GFP_KERNEL);
	int id;
	{
		SpinLockBhGuard g(&btf_idr_lock);
		id = idr_alloc_cyclic(&btf_idr, btf, 1, INT_MAX, GFP_ATOMIC);
		if (id > 0)
			btf->id = (u32)id;
	}
	idr_preload_end();
	if (WARN_ON_ONCE(!id))
		return -ENOSPC;
	return id > 0 ? 0 : id;
}

int btf_new_fd_of(struct btf *btf)
{
	int fd = get_unused_fd_flags(O_CLOEXEC);
	if (fd < 0)
		return fd;
	struct file *file = anon_inode_getfile("btf", &btf_fops, btf, O_RDONLY | O_CLOEXEC);
	if (IS_ERR(file)) {
		put_unused_fd(fd);
		return (int)PTR_ERR(file);
	}
	fd_install(fd, file);
	return fd;
}

template <typename T> UserPtr<T> uptr(u64 addr)
{
	return UserPtr<T>::from_addr((unsigned long)addr);
}

/* Loads and checks the blob; the log is finalised whatever the outcome. */
struct btf *btf_load(const union bpf_attr *attr, UserPtr<union bpf_attr> uattr, u32 uattr_size)
{
	auto *log = (struct bpf_verifier_log *)kzalloc(sizeof(struct bpf_verifier_log), GFP_KERNEL);
	if (!log)
		return (struct btf *)ERR_PTR(-ENOMEM);
	int err = bpf_vlog_init(log, attr->btf_log_level, uptr<char>(attr->btf_log_buf),
				attr->btf_log_size);
	if (err) {
		kfree(log);
		return (struct btf *)ERR_PTR(err);
	}
	struct btf *btf;
	void *data = kvmalloc(attr->btf_size ? attr->btf_size : 1, GFP_KERNEL | __GFP_NOWARN);
	if (!data)
		btf = (struct btf *)ERR_PTR(-ENOMEM);
	else if (copy_from_user(data, uptr<const void>(attr->btf), attr->btf_size))
		btf = (struct btf *)ERR_PTR(-EFAULT);
	else
		btf = btf_parse_blob(data, attr->btf_size, log);
	if (IS_ERR(btf))
		kvfree(data);

	u32 true_size = 0;
	err = bpf_vlog_finalize(log, &true_size);
	if (uattr_size >= offsetof(union bpf_attr, btf_log_true_size) + sizeof(u32) &&
	    copy_to_user(UserPtr<void>::from_addr(uattr.addr() +
						  offsetof(union bpf_attr, btf_log_true_size)),
			 &true_size, sizeof(true_size)))
		err = -EFAULT;
	kfree(log);
	if (err && !IS_ERR(btf)) {
		btf_free(btf);
		btf = (struct btf *)ERR_PTR(err);
	}
	return btf;
}

} // namespace

extern "C" {

int btf_new_fd(const union bpf_attr *attr, UserPtr<union bpf_attr> uattr, u32 uattr_size)
{
	if (attr->btf_size > BTF_MAX_SIZE)
		return -E2BIG;
	struct btf *btf = btf_load(attr, uattr, uattr_size);
	if (IS_ERR(btf))
		return (int)PTR_ERR(btf);
	int err = btf_alloc_id(btf);
	if (err) {
		btf_free(btf);
		return err;
	}
	int fd = btf_new_fd_of(btf);
	if (fd < 0)
		btf_put(btf);
	return fd;
}

struct btf *__btf_get_file(struct file *f)
{
	if (f->f_op != &btf_fops)
		return (struct btf *)ERR_PTR(-EINVAL);
	return static_cast<struct btf *>(f->private_data);
}

struct btf *btf_get_by_fd(int fd)
{
	struct file *f = fget((u32)fd);
	if (!f)
		return (struct btf *)ERR_PTR(-EBADF);
	struct btf *btf = __btf_get_file(f);
	if (!IS_ERR(btf))
		btf_get(btf);
	fput(f);
	return btf;
}

void btf_get(struct btf *btf)
{
	atomic_inc(&btf->refcnt);
}

void btf_put(struct btf *btf)
{
	if (!btf || !atomic_dec_and_test(&btf->refcnt))
		return;
	{
		SpinLockIrqSaveGuard g(&btf_idr_lock);
		if (btf->id)
			idr_remove(&btf_idr, btf->id);
		btf->id = 0;
	}
	auto *fw = (struct btf_free_work *)kzalloc(sizeof(struct btf_free_work), GFP_ATOMIC);
	if (!fw) {
		/* No memory for the deferral: wait out the readers here instead. */
		synchronize_rcu();
		btf_free(btf);
		return;
	}
	fw->btf = btf;
	INIT_RCU_WORK(&fw->rwork, btf_free_deferred);
	queue_rcu_work(system_wq, &fw->rwork);
}

u32 btf_obj_id(const struct btf *btf)
{
	return btf->id;
}

u32 btf_next_id(u32 start)
{
	SpinLockBhGuard g(&btf_idr_lock);
	int id = (int)start + 1;
	return idr_get_next(&btf_idr, &id) ? (u32)id : 0;
}

int btf_get_fd_by_id(u32 id)
{
	struct btf *btf;
	{
		RcuReadGuard rcu;
		SpinLockBhGuard g(&btf_idr_lock);
		btf = static_cast<struct btf *>(idr_find(&btf_idr, id));
		if (!btf || !atomic_inc_not_zero(&btf->refcnt))
			return -ENOENT;
	}
	int fd = btf_new_fd_of(btf);
	if (fd < 0)
		btf_put(btf);
	return fd;
}

int btf_get_info_by_fd(const struct btf *btf, const union bpf_attr *attr,
		       UserPtr<union bpf_attr> uattr)
{
	struct bpf_btf_info info = {};
	UserPtr<void> uinfo = uptr<void>(attr->info.info);
	u32 info_len = min(attr->info.info_len, (u32)sizeof(info));
	int ret = 0;

	if (copy_from_user(&info, uinfo, info_len))
		return -EFAULT;
	info.id = btf->id;
	if (copy_to_user(uptr<void>(info.btf), btf->data, min(btf->data_size, info.btf_size)))
		return -EFAULT;
	info.btf_size = btf->data_size;
	info.kernel_btf = btf->kernel_btf;
	if (!info.name != !info.name_len)
		return -EINVAL;
	u32 cap = info.name_len;
	u32 len = (u32)strlen(btf->name);
	info.name_len = len;
	if (info.name) {
		if (cap >= len + 1) {
			if (copy_to_user(uptr<void>(info.name), btf->name, len + 1))
				return -EFAULT;
		} else {
			char nul = 0;
			if (copy_to_user(uptr<void>(info.name), btf->name, cap - 1) ||
			    copy_to_user(uptr<void>(info.name + cap - 1), &nul, 1))
				return -EFAULT;
			ret = -ENOSPC;
		}
	}
	u32 out_len = info_len;
	if (copy_to_user(uinfo, &info, info_len) ||
	    copy_to_user(UserPtr<void>::from_addr(uattr.addr() + offsetof(union bpf_attr, info.info_len)),
			 &out_len, sizeof(out_len)))
		return -EFAULT;
	return ret;
}

} /* extern "C" */
