// Proc inodes and the removal-safe proxy: every file operation of a
// registered entry enters the entry (unless it is permanent), calls the
// owner's routine and leaves; removal closes the door, waits for the
// callers inside and runs the release of every file still open.

#include "internal.h"
#include <kavro/bug.h>
#include <kavro/completion.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/poll_wait.h>
#include <kavro/printk.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/mm.h>
#include <kavro/uio.h>
#include <kavro/cred.h>

#define PDE_UNLOAD_BIAS (1 << 31)

static struct kmem_cache *proc_inode_cachep;
static struct kmem_cache *pde_opener_cache;

static struct inode *proc_alloc_inode(struct super_block *)
{
	auto *ei = static_cast<struct proc_inode *>(kmem_cache_zalloc(proc_inode_cachep, GFP_KERNEL));
	if (!ei)
		return nullptr;
	return &ei->vfs_inode;
}

static void proc_free_inode(struct inode *inode)
{
	kmem_cache_free(proc_inode_cachep, PROC_I(inode));
}

static void proc_evict_inode(struct inode *inode)
{
	truncate_inode_pages(&inode->i_data, 0);
	clear_inode(inode);
	if (PROC_I(inode)->sysctl)
		proc_sys_evict_inode(inode, PROC_I(inode)->sysctl);
	// The pid of a per-process inode: the task may be long gone.
	put_pid(PROC_I(inode)->pid);
	PROC_I(inode)->pid = nullptr;
	struct proc_dir_entry *de = PROC_I(inode)->pde;
	if (de) {
		pde_put(de);
		PROC_I(inode)->pde = nullptr;
	}
}

static int proc_show_options(struct seq_file *seq, struct dentry *root)
{
	struct proc_fs_info *fs_info = proc_sb_info(root->d_sb);
	if (!gid_eq(fs_info->pid_gid, GLOBAL_ROOT_GID))
		seq_printf(seq, ",gid=%u", __kgid_val(fs_info->pid_gid));
	if (fs_info->hide_pid != HIDEPID_OFF) {
		static const char *const names[] = {"off", "noaccess", "invisible", nullptr,
						    "ptraceable"};
		seq_printf(seq, ",hidepid=%s", names[fs_info->hide_pid]);
	}
	if (fs_info->pidonly != PROC_PIDONLY_OFF)
		seq_puts(seq, ",subset=pid");
	return 0;
}

extern "C" const struct super_operations proc_sops = {
	.alloc_inode = proc_alloc_inode,
	.free_inode = proc_free_inode,
	.drop_inode = generic_delete_inode,
	.evict_inode = proc_evict_inode,
	.statfs = simple_statfs,
	.show_options = proc_show_options,
};

extern "C" void __init proc_init_kmemcache(void)
{
	proc_inode_cachep = kmem_cache_create("proc_inode_cache", sizeof(struct proc_inode), 0,
					      SLAB_PANIC, nullptr);
	pde_opener_cache = kmem_cache_create("pde_opener", sizeof(struct pde_opener), 0,
					     SLAB_PANIC, nullptr);
	// Directory reads copy short names out of the entry's inline name.
	proc_dir_entry_cache = kmem_cache_create_usercopy(
		"proc_dir_entry", SIZEOF_PDE, 0, SLAB_PANIC, offsetof(struct proc_dir_entry, inline_name),
		SIZEOF_PDE_INLINE_NAME, nullptr);
}

static bool use_pde(struct proc_dir_entry *pde)
{
	int v = atomic_read(&pde->in_use);
	do {
		if (v < 0)
			return false;
	} while (!atomic_try_cmpxchg(&pde->in_use, &v, v + 1));
	return true;
}

static void unuse_pde(struct proc_dir_entry *pde)
{
	if (unlikely(atomic_dec_return(&pde->in_use) == PDE_UNLOAD_BIAS))
		complete(pde->pde_unload_completion);
}

// Runs the owner's release once, whoever of close and removal gets here
// first; the other waits until it has run. Called with pde_unload_lock
// held, returns with it released.
static void close_pdeo(struct proc_dir_entry *pde, struct pde_opener *pdeo)
{
	if (pdeo->closing) {
		struct completion c;
		init_completion(&c);
		pdeo->c = &c;
		spin_unlock(&pde->pde_unload_lock);
		wait_for_completion(&c);
	} else {
		struct file *file;
		struct completion *c;

		pdeo->closing = true;
		spin_unlock(&pde->pde_unload_lock);
		file = pdeo->file;
		pde->proc_ops->proc_release(file_inode(file), file);
		spin_lock(&pde->pde_unload_lock);
		list_del(&pdeo->lh);
		c = pdeo->c;
		spin_unlock(&pde->pde_unload_lock);
		if (unlikely(c))
			complete(c);
		kmem_cache_free(pde_opener_cache, pdeo);
	}
}

extern "C" void proc_entry_rundown(struct proc_dir_entry *de)
{
	struct completion c;
	init_completion(&c);
	de->pde_unload_completion = &c;
	if (atomic_add_return(PDE_UNLOAD_BIAS, &de->in_use) != PDE_UNLOAD_BIAS)
		wait_for_completion(&c);

	spin_lock(&de->pde_unload_lock);
	while (!list_empty(&de->pde_openers)) {
		struct pde_opener *pdeo = list_first_entry(&de->pde_openers, struct pde_opener, lh);
		close_pdeo(de, pdeo);
		spin_lock(&de->pde_unload_lock);
	}
	spin_unlock(&de->pde_unload_lock);
}

static loff_t proc_reg_llseek(struct file *file, loff_t offset, int whence)
{
	struct proc_dir_entry *pde = PDE(file_inode(file));
	loff_t rv = -EINVAL;
	if (pde_is_permanent(pde))
		return pde->proc_ops->proc_lseek(file, offset, whence);
	if (use_pde(pde)) {
		rv = pde->proc_ops->proc_lseek(file, offset, whence);
		unuse_pde(pde);
	}
	return rv;
}

static ssize_t proc_reg_read_iter(struct kiocb *iocb, struct iov_iter *iter)
{
	struct proc_dir_entry *pde = PDE(file_inode(iocb->ki_filp));
	ssize_t ret;
	if (pde_is_permanent(pde))
		return pde->proc_ops->proc_read_iter(iocb, iter);
	if (!use_pde(pde))
		return -EIO;
	ret = pde->proc_ops->proc_read_iter(iocb, iter);
	unuse_pde(pde);
	return ret;
}

// Reads through the owner's plain read routine for user buffers.
static ssize_t pde_read_iter(struct proc_dir_entry *pde, struct kiocb *iocb, struct iov_iter *iter)
{
	if (!pde->proc_ops->proc_read)
		return -EIO;
	size_t count = iov_iter_count(iter);
	if (count > PAGE_SIZE)
		count = PAGE_SIZE;
	char *buf = static_cast<char *>(kmalloc(count, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	ssize_t n = pde->proc_ops->proc_read(iocb->ki_filp, buf, count, &iocb->ki_pos);
	if (n > 0 && copy_to_iter(buf, n, iter) != (size_t)n)
		n = -EFAULT;
	kfree(buf);
	return n;
}

static ssize_t proc_reg_read_plain(struct kiocb *iocb, struct iov_iter *iter)
{
	struct proc_dir_entry *pde = PDE(file_inode(iocb->ki_filp));
	ssize_t rv = -EIO;
	if (pde_is_permanent(pde))
		return pde_read_iter(pde, iocb, iter);
	if (use_pde(pde)) {
		rv = pde_read_iter(pde, iocb, iter);
		unuse_pde(pde);
	}
	return rv;
}

// Writes hand the owner a kernel copy of the caller's bytes.
static ssize_t pde_write_iter(struct proc_dir_entry *pde, struct kiocb *iocb, struct iov_iter *from)
{
	if (!pde->proc_ops->proc_write)
		return -EIO;
	size_t count = iov_iter_count(from);
	if (count > PAGE_SIZE * 8)
		count = PAGE_SIZE * 8;
	char *buf = static_cast<char *>(kmalloc(count + 1, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	ssize_t n;
	if (copy_from_iter(buf, count, from) != count) {
		n = -EFAULT;
	} else {
		buf[count] = '\0';
		n = pde->proc_ops->proc_write(iocb->ki_filp, buf, count, &iocb->ki_pos);
	}
	kfree(buf);
	return n;
}

static ssize_t proc_reg_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	struct proc_dir_entry *pde = PDE(file_inode(iocb->ki_filp));
	ssize_t rv = -EIO;
	if (pde_is_permanent(pde))
		return pde_write_iter(pde, iocb, from);
	if (use_pde(pde)) {
		rv = pde_write_iter(pde, iocb, from);
		unuse_pde(pde);
	}
	return rv;
}

static int proc_reg_open(struct inode *inode, struct file *file)
{
	struct proc_dir_entry *pde = PDE(inode);
	int rv = 0;
	struct pde_opener *pdeo;

	if (!pde_has_proc_lseek(pde))
		file->f_mode &= ~FMODE_LSEEK;

	if (pde_is_permanent(pde)) {
		if (pde->proc_ops->proc_open)
			return pde->proc_ops->proc_open(inode, file);
		return 0;
	}

	if (!use_pde(pde))
		return -ENOENT;

	// The release of an open file must run at removal if the file is
	// still open then: remember the file.
	if (pde->proc_ops->proc_release) {
		pdeo = static_cast<struct pde_opener *>(kmem_cache_alloc(pde_opener_cache, GFP_KERNEL));
		if (!pdeo) {
			rv = -ENOMEM;
			goto out_unuse;
		}
	} else {
		pdeo = nullptr;
	}

	if (pde->proc_ops->proc_open)
		rv = pde->proc_ops->proc_open(inode, file);

	if (pdeo) {
		if (rv == 0) {
			pdeo->file = file;
			pdeo->closing = false;
			pdeo->c = nullptr;
			spin_lock(&pde->pde_unload_lock);
			list_add(&pdeo->lh, &pde->pde_openers);
			spin_unlock(&pde->pde_unload_lock);
		} else {
			kmem_cache_free(pde_opener_cache, pdeo);
		}
	}

out_unuse:
	unuse_pde(pde);
	return rv;
}

static int proc_reg_release(struct inode *inode, struct file *file)
{
	struct proc_dir_entry *pde = PDE(inode);
	struct pde_opener *pdeo;

	if (pde_is_permanent(pde)) {
		if (pde->proc_ops->proc_release)
			return pde->proc_ops->proc_release(inode, file);
		return 0;
	}

	spin_lock(&pde->pde_unload_lock);
	list_for_each_entry(pdeo, &pde->pde_openers, lh) {
		if (pdeo->file == file) {
			close_pdeo(pde, pdeo);
			return 0;
		}
	}
	spin_unlock(&pde->pde_unload_lock);
	return 0;
}

// Poll and ioctl reach the owner only while the entry is there; a removed
// entry reads as always ready and knows no commands.
static unsigned int proc_reg_poll(struct file *file, struct poll_table_struct *pts)
{
	struct proc_dir_entry *pde = PDE(file_inode(file));
	unsigned int rv = DEFAULT_POLLMASK;

	if (pde_is_permanent(pde))
		return pde->proc_ops->proc_poll ? pde->proc_ops->proc_poll(file, pts) : rv;
	if (use_pde(pde)) {
		if (pde->proc_ops->proc_poll)
			rv = pde->proc_ops->proc_poll(file, pts);
		unuse_pde(pde);
	}
	return rv;
}

static long proc_reg_unlocked_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct proc_dir_entry *pde = PDE(file_inode(file));
	long rv = -ENOTTY;

	if (pde_is_permanent(pde))
		return pde->proc_ops->proc_ioctl ? pde->proc_ops->proc_ioctl(file, cmd, arg) : rv;
	if (use_pde(pde)) {
		if (pde->proc_ops->proc_ioctl)
			rv = pde->proc_ops->proc_ioctl(file, cmd, arg);
		unuse_pde(pde);
	}
	return rv;
}

static loff_t proc_reg_noseek(struct file *, loff_t, int) { return -ESPIPE; }

static const struct file_operations proc_reg_file_ops = {
	.llseek = proc_reg_llseek,
	.read_iter = proc_reg_read_iter,
	.write_iter = proc_reg_write_iter,
	.open = proc_reg_open,
	.release = proc_reg_release,
	.poll = proc_reg_poll,
	.unlocked_ioctl = proc_reg_unlocked_ioctl,
};

static const struct file_operations proc_reg_file_ops_plain = {
	.llseek = proc_reg_llseek,
	.read_iter = proc_reg_read_plain,
	.write_iter = proc_reg_write_iter,
	.open = proc_reg_open,
	.release = proc_reg_release,
	.poll = proc_reg_poll,
	.unlocked_ioctl = proc_reg_unlocked_ioctl,
};

static const struct file_operations proc_reg_file_ops_noseek = {
	.llseek = proc_reg_noseek,
	.read_iter = proc_reg_read_iter,
	.write_iter = proc_reg_write_iter,
	.open = proc_reg_open,
	.release = proc_reg_release,
	.poll = proc_reg_poll,
	.unlocked_ioctl = proc_reg_unlocked_ioctl,
};

static const struct file_operations proc_reg_file_ops_plain_noseek = {
	.llseek = proc_reg_noseek,
	.read_iter = proc_reg_read_plain,
	.write_iter = proc_reg_write_iter,
	.open = proc_reg_open,
	.release = proc_reg_release,
	.poll = proc_reg_poll,
	.unlocked_ioctl = proc_reg_unlocked_ioctl,
};

static const char *proc_get_link(struct dentry *dentry, struct inode *inode, void *)
{
	struct proc_dir_entry *pde = PDE(inode);
	if (!use_pde(pde))
		return static_cast<const char *>(ERR_PTR(-EINVAL));
	// The text lives as long as the entry; the inode holds the entry.
	unuse_pde(pde);
	return static_cast<const char *>(pde->data);
}

extern "C" const struct inode_operations proc_link_inode_operations = {
	.get_link = proc_get_link,
};

extern "C" struct inode *proc_get_inode(struct super_block *sb, struct proc_dir_entry *de)
{
	struct inode *inode = new_inode(sb);
	if (!inode) {
		pde_put(de);
		return nullptr;
	}
	inode->i_private = de->data;
	inode->i_ino = de->low_ino;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
	PROC_I(inode)->pde = de;

	if (S_ISDIR(de->mode) && !de->proc_iops) {
		// A permanently empty directory: a mount point.
		inode->i_mode = de->mode;
		inode->i_op = &simple_dir_inode_operations;
		inode->i_fop = &simple_dir_operations;
		inode->i_flags |= S_IMMUTABLE;
		set_nlink(inode, 2);
		return inode;
	}
	if (de->mode) {
		inode->i_mode = de->mode;
		inode->i_uid = de->uid;
		inode->i_gid = de->gid;
	}
	if (de->size)
		inode->i_size = de->size;
	if (de->nlink)
		set_nlink(inode, de->nlink);

	if (S_ISREG(inode->i_mode)) {
		inode->i_op = de->proc_iops;
		if (pde_has_proc_read_iter(de))
			inode->i_fop = pde_has_proc_lseek(de) ? &proc_reg_file_ops
							      : &proc_reg_file_ops_noseek;
		else
			inode->i_fop = pde_has_proc_lseek(de) ? &proc_reg_file_ops_plain
							      : &proc_reg_file_ops_plain_noseek;
	} else if (S_ISDIR(inode->i_mode)) {
		inode->i_op = de->proc_iops;
		inode->i_fop = de->proc_dir_ops;
	} else if (S_ISLNK(inode->i_mode)) {
		inode->i_op = de->proc_iops;
		inode->i_fop = nullptr;
		// The target text is the entry's own and never changes.
		inode->i_link = static_cast<char *>(de->data);
	} else {
		BUG();
	}
	return inode;
}
