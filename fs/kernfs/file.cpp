// Kernfs open files: the file operations every kernfs file node gets,
// turning the owner's kernfs_ops into reads (through a seq_file or a direct
// buffer), writes and seeks, each under an active reference on the node;
// the per-node list of open files that removal drains, calling the owner's
// release once for every open that is still live.

#include "kernfs-internal.h"
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/mm.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/uio.h>

struct kernfs_open_node {
	struct rcu_head rcu_head;
	atomic_t event;
	wait_queue_head_t poll;
	struct list_head files;
	unsigned int nr_mmapped;
	unsigned int nr_to_release;
};

#define NR_KERNFS_LOCKS 1024
static struct mutex *kernfs_open_file_mutex;

static struct mutex *kernfs_open_file_mutex_ptr(struct kernfs_node *kn)
{
	u64 idx = ((u64)(unsigned long)kn * 0x61C8864680B583EBULL) >> 54;
	return &kernfs_open_file_mutex[idx];
}

extern "C" void kernfs_file_locks_init(void)
{
	kernfs_open_file_mutex =
		static_cast<struct mutex *>(kmalloc_array(NR_KERNFS_LOCKS, sizeof(struct mutex), GFP_KERNEL));
	BUG_ON(!kernfs_open_file_mutex);
	for (int i = 0; i < NR_KERNFS_LOCKS; i++)
		mutex_init(&kernfs_open_file_mutex[i]);
}

static struct kernfs_open_file *kernfs_of(struct file *file)
{
	return static_cast<struct kernfs_open_file *>(
		static_cast<struct seq_file *>(file->private_data)->priv);
}

static const struct kernfs_ops *kernfs_ops(struct kernfs_node *kn)
{
	return kn->attr.ops;
}

extern "C" struct kernfs_node *kernfs_get_active_of(struct kernfs_open_file *of)
{
	// An open file whose release already ran (the node was drained) is dead.
	if (of->released)
		return nullptr;
	return kernfs_get_active(of->kn);
}

// ---- The seq_file path ----

static void *kernfs_seq_start(struct seq_file *sf, loff_t *ppos)
{
	auto *of = static_cast<struct kernfs_open_file *>(sf->priv);
	mutex_lock(&of->mutex);
	if (!kernfs_get_active_of(of))
		return ERR_PTR(-ENODEV);

	const struct kernfs_ops *ops = kernfs_ops(of->kn);
	if (ops->seq_start) {
		void *next = ops->seq_start(sf, ppos);
		if (next == ERR_PTR(-ENODEV)) {
			if (ops->seq_stop)
				ops->seq_stop(sf, next);
			kernfs_put_active(of->kn);
		}
		return next;
	}
	return *ppos ? nullptr : SEQ_START_TOKEN;
}

static void *kernfs_seq_next(struct seq_file *sf, void *v, loff_t *ppos)
{
	auto *of = static_cast<struct kernfs_open_file *>(sf->priv);
	const struct kernfs_ops *ops = kernfs_ops(of->kn);
	if (ops->seq_next) {
		void *next = ops->seq_next(sf, v, ppos);
		if (next == ERR_PTR(-ENODEV)) {
			if (ops->seq_stop)
				ops->seq_stop(sf, next);
			kernfs_put_active(of->kn);
		}
		return next;
	}
	++*ppos;
	return nullptr;
}

static void kernfs_seq_stop(struct seq_file *sf, void *v)
{
	auto *of = static_cast<struct kernfs_open_file *>(sf->priv);
	// An -ENODEV cursor has already stopped and dropped its reference.
	if (v != ERR_PTR(-ENODEV)) {
		const struct kernfs_ops *ops = kernfs_ops(of->kn);
		if (ops->seq_stop)
			ops->seq_stop(sf, v);
		kernfs_put_active(of->kn);
	}
	mutex_unlock(&of->mutex);
}

static int kernfs_seq_show(struct seq_file *sf, void *v)
{
	auto *of = static_cast<struct kernfs_open_file *>(sf->priv);
	of->event = atomic_read(&of->kn->attr.open->event);
	return of->kn->attr.ops->seq_show(sf, v);
}

static const struct seq_operations kernfs_seq_ops = {
	.start = kernfs_seq_start,
	.stop = kernfs_seq_stop,
	.next = kernfs_seq_next,
	.show = kernfs_seq_show,
};

// ---- Direct reads and writes ----

static ssize_t kernfs_file_read_iter(struct kiocb *iocb, struct iov_iter *iter)
{
	struct kernfs_open_file *of = kernfs_of(iocb->ki_filp);
	ssize_t len = min_t(size_t, iov_iter_count(iter), PAGE_SIZE);
	char *buf;

	if (of->prealloc_buf) {
		mutex_lock(&of->prealloc_mutex);
		buf = of->prealloc_buf;
	} else {
		buf = static_cast<char *>(kmalloc(len, GFP_KERNEL));
	}
	if (!buf)
		return -ENOMEM;

	mutex_lock(&of->mutex);
	if (!kernfs_get_active_of(of)) {
		len = -ENODEV;
		mutex_unlock(&of->mutex);
		goto out_free;
	}
	of->event = atomic_read(&of->kn->attr.open->event);
	{
		const struct kernfs_ops *ops = kernfs_ops(of->kn);
		if (ops->read)
			len = ops->read(of, buf, len, iocb->ki_pos);
		else
			len = -EINVAL;
	}
	kernfs_put_active(of->kn);
	mutex_unlock(&of->mutex);

	if (len < 0)
		goto out_free;
	if (copy_to_iter(buf, len, iter) != (size_t)len) {
		len = -EFAULT;
		goto out_free;
	}
	iocb->ki_pos += len;

out_free:
	if (buf == of->prealloc_buf)
		mutex_unlock(&of->prealloc_mutex);
	else
		kfree(buf);
	return len;
}

static ssize_t kernfs_fop_read_iter(struct kiocb *iocb, struct iov_iter *iter)
{
	if (kernfs_of(iocb->ki_filp)->kn->flags & KERNFS_HAS_SEQ_SHOW)
		return seq_read_iter(iocb, iter);
	return kernfs_file_read_iter(iocb, iter);
}

// One write is one call to the owner: a store routine sees the whole
// text, NUL-terminated, never a piece of it.
static ssize_t kernfs_fop_write_iter(struct kiocb *iocb, struct iov_iter *iter)
{
	struct kernfs_open_file *of = kernfs_of(iocb->ki_filp);
	ssize_t len = iov_iter_count(iter);
	char *buf;

	if (of->atomic_write_len) {
		if ((size_t)len > of->atomic_write_len)
			return -E2BIG;
	} else {
		len = min_t(size_t, len, PAGE_SIZE);
	}

	if (of->prealloc_buf) {
		mutex_lock(&of->prealloc_mutex);
		buf = of->prealloc_buf;
	} else {
		buf = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
	}
	if (!buf)
		return -ENOMEM;

	if (copy_from_iter(buf, len, iter) != (size_t)len) {
		len = -EFAULT;
		goto out_free;
	}
	buf[len] = '\0';

	mutex_lock(&of->mutex);
	if (!kernfs_get_active_of(of)) {
		mutex_unlock(&of->mutex);
		len = -ENODEV;
		goto out_free;
	}
	{
		const struct kernfs_ops *ops = kernfs_ops(of->kn);
		if (ops->write)
			len = ops->write(of, buf, len, iocb->ki_pos);
		else
			len = -EINVAL;
	}
	kernfs_put_active(of->kn);
	mutex_unlock(&of->mutex);

	if (len > 0)
		iocb->ki_pos += len;

out_free:
	if (buf == of->prealloc_buf)
		mutex_unlock(&of->prealloc_mutex);
	else
		kfree(buf);
	return len;
}

static loff_t kernfs_fop_llseek(struct file *file, loff_t offset, int whence)
{
	struct kernfs_open_file *of = kernfs_of(file);
	loff_t ret;

	MutexGuard g(&of->mutex);
	if (!kernfs_get_active_of(of))
		return -ENODEV;
	const struct kernfs_ops *ops = kernfs_ops(of->kn);
	if (ops->llseek)
		ret = ops->llseek(of, offset, whence);
	else
		ret = generic_file_llseek(file, offset, whence);
	kernfs_put_active(of->kn);
	return ret;
}

// ---- The node's list of open files ----

static int kernfs_get_open_node(struct kernfs_node *kn, struct kernfs_open_file *of)
{
	MutexGuard g(kernfs_open_file_mutex_ptr(kn));
	struct kernfs_open_node *on = kn->attr.open;
	if (!on) {
		on = static_cast<struct kernfs_open_node *>(kzalloc(sizeof(*on), GFP_KERNEL));
		if (!on)
			return -ENOMEM;
		atomic_set(&on->event, 1);
		init_waitqueue_head(&on->poll);
		INIT_LIST_HEAD(&on->files);
		rcu_assign_pointer(kn->attr.open, on);
	}
	list_add_tail(&of->list, &on->files);
	if (kn->flags & KERNFS_HAS_RELEASE)
		on->nr_to_release++;
	return 0;
}

static void kernfs_free_open_node_rcu(struct rcu_head *head)
{
	kfree(container_of(head, struct kernfs_open_node, rcu_head));
}

// Takes the open file off the node's list; the last one frees the list.
// open_failed: the owner's open failed, so its release is not due.
static void kernfs_unlink_open_file(struct kernfs_node *kn, struct kernfs_open_file *of,
				    bool open_failed)
{
	MutexGuard g(kernfs_open_file_mutex_ptr(kn));
	struct kernfs_open_node *on = kn->attr.open;
	if (!on)
		return;
	if (of) {
		if (kn->flags & KERNFS_HAS_RELEASE) {
			WARN_ON_ONCE(of->released == open_failed);
			if (open_failed)
				on->nr_to_release--;
		}
		list_del(&of->list);
	}
	if (list_empty(&on->files)) {
		rcu_assign_pointer(kn->attr.open, nullptr);
		call_rcu(&on->rcu_head, kernfs_free_open_node_rcu);
	}
}

static int kernfs_fop_open(struct inode *inode, struct file *file)
{
	auto *kn = static_cast<struct kernfs_node *>(inode->i_private);
	struct kernfs_root *root = kernfs_root(kn);
	struct kernfs_open_file *of;
	bool has_read, has_write;
	int error = -EACCES;

	if (!kernfs_get_active(kn))
		return -ENODEV;

	const struct kernfs_ops *ops = kernfs_ops(kn);
	has_read = ops->seq_show || ops->read || ops->mmap;
	has_write = ops->write || ops->mmap;

	if (root->flags & KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK) {
		if ((file->f_mode & FMODE_WRITE) && (!(inode->i_mode & S_IWUGO) || !has_write))
			goto err_out;
		if ((file->f_mode & FMODE_READ) && (!(inode->i_mode & S_IRUGO) || !has_read))
			goto err_out;
	}

	error = -ENOMEM;
	of = static_cast<struct kernfs_open_file *>(kzalloc(sizeof(*of), GFP_KERNEL));
	if (!of)
		goto err_out;
	mutex_init(&of->mutex);
	of->kn = kn;
	of->file = file;
	of->atomic_write_len = ops->atomic_write_len;

	error = -EINVAL;
	if (ops->prealloc && ops->seq_show)
		goto err_free;
	if (ops->prealloc) {
		size_t len = of->atomic_write_len ? of->atomic_write_len : PAGE_SIZE;
		error = -ENOMEM;
		of->prealloc_buf = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
		if (!of->prealloc_buf)
			goto err_free;
		mutex_init(&of->prealloc_mutex);
	}

	// Every open file has a seq_file, so that the owner's operations find
	// the open file the same way on both read paths.
	error = seq_open(file, ops->seq_show ? &kernfs_seq_ops : nullptr);
	if (error)
		goto err_free;
	of->seq_file = static_cast<struct seq_file *>(file->private_data);
	of->seq_file->priv = of;
	if (file->f_mode & FMODE_WRITE)
		file->f_mode |= FMODE_PWRITE;

	error = kernfs_get_open_node(kn, of);
	if (error)
		goto err_seq_release;

	if (ops->open) {
		error = ops->open(of);
		if (error)
			goto err_put_node;
	}

	kernfs_put_active(kn);
	return 0;

err_put_node:
	kernfs_unlink_open_file(kn, of, true);
err_seq_release:
	seq_release(inode, file);
err_free:
	kfree(of->prealloc_buf);
	kfree(of);
err_out:
	kernfs_put_active(kn);
	return error;
}

// Calls the owner's release once per open; the caller holds the node's
// open-file mutex.
static void kernfs_release_file(struct kernfs_node *kn, struct kernfs_open_file *of)
{
	if (!of->released) {
		kn->attr.ops->release(of);
		of->released = true;
		kn->attr.open->nr_to_release--;
	}
}

static int kernfs_fop_release(struct inode *inode, struct file *filp)
{
	auto *kn = static_cast<struct kernfs_node *>(inode->i_private);
	struct kernfs_open_file *of = kernfs_of(filp);

	if (kn->flags & KERNFS_HAS_RELEASE) {
		MutexGuard g(kernfs_open_file_mutex_ptr(kn));
		kernfs_release_file(kn, of);
	}
	kernfs_unlink_open_file(kn, of, false);
	seq_release(inode, filp);
	kfree(of->prealloc_buf);
	kfree(of);
	return 0;
}

extern "C" bool kernfs_should_drain_open_files(struct kernfs_node *kn)
{
	if (kernfs_type(kn) != KERNFS_FILE)
		return false;
	// Read without the mutex: removal has deactivated the node, so no
	// new open can add to the counts.
	rcu_read_lock();
	struct kernfs_open_node *on = rcu_dereference(kn->attr.open);
	bool ret = on && (on->nr_mmapped || on->nr_to_release);
	rcu_read_unlock();
	return ret;
}

extern "C" void kernfs_drain_open_files(struct kernfs_node *kn)
{
	MutexGuard g(kernfs_open_file_mutex_ptr(kn));
	struct kernfs_open_node *on = kn->attr.open;
	if (!on)
		return;
	struct kernfs_open_file *of;
	list_for_each_entry(of, &on->files, list) {
		if (kn->flags & KERNFS_HAS_RELEASE)
			kernfs_release_file(kn, of);
	}
	WARN_ON_ONCE(on->nr_to_release);
}

extern "C" void kernfs_notify(struct kernfs_node *kn)
{
	if (WARN_ON(kernfs_type(kn) != KERNFS_FILE))
		return;
	rcu_read_lock();
	struct kernfs_open_node *on = rcu_dereference(kn->attr.open);
	if (on) {
		atomic_inc(&on->event);
		wake_up_all(&on->poll);
	}
	rcu_read_unlock();
}

extern "C" const struct file_operations kernfs_file_fops = {
	.llseek = kernfs_fop_llseek,
	.read_iter = kernfs_fop_read_iter,
	.write_iter = kernfs_fop_write_iter,
	.open = kernfs_fop_open,
	.release = kernfs_fop_release,
	.fsync = noop_fsync,
};

extern "C" struct kernfs_node *__kernfs_create_file(struct kernfs_node *parent, const char *name,
						    umode_t mode, kuid_t uid, kgid_t gid,
						    loff_t size, const struct kernfs_ops *ops,
						    void *priv, const void *ns,
						    struct lock_class_key *)
{
	unsigned int flags = KERNFS_FILE;
	struct kernfs_node *kn =
		kernfs_new_node(parent, name, (mode & S_IALLUGO) | S_IFREG, uid, gid, flags);
	if (!kn)
		return static_cast<struct kernfs_node *>(ERR_PTR(-ENOMEM));
	kn->attr.ops = ops;
	kn->attr.size = size;
	kn->ns = ns;
	kn->priv = priv;
	// Read without an active reference: cached in the flags.
	if (ops->seq_show)
		kn->flags |= KERNFS_HAS_SEQ_SHOW;
	if (ops->mmap)
		kn->flags |= KERNFS_HAS_MMAP;
	if (ops->release)
		kn->flags |= KERNFS_HAS_RELEASE;
	int rc = kernfs_add_one(kn);
	if (rc) {
		kernfs_put(kn);
		return static_cast<struct kernfs_node *>(ERR_PTR(rc));
	}
	return kn;
}
