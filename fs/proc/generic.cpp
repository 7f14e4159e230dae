// The proc entry registry: entries with their names in a per-directory
// tree (shorter names first), inode numbers, creation and removal, and
// the directory operations of registered directories.

#include "internal.h"
#include <kavro/bug.h>
#include <kavro/completion.h>
#include <kavro/errno.h>
#include <kavro/idr.h>
#include <kavro/init.h>
#include <kavro/printk.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/string.h>

static DEFINE_RWLOCK(proc_subdir_lock);
static DEFINE_IDA(proc_inum_ida);
extern "C" {
struct kmem_cache *proc_dir_entry_cache;
}

#define PROC_DYNAMIC_FIRST 0xF0000000U

static int proc_match(const char *name, struct proc_dir_entry *de, unsigned int len)
{
	if (len < de->namelen)
		return -1;
	if (len > de->namelen)
		return 1;
	return memcmp(name, de->name, len);
}

static struct proc_dir_entry *pde_subdir_first(struct proc_dir_entry *dir)
{
	struct rb_node *n = rb_first(&dir->subdir);
	return n ? rb_entry(n, struct proc_dir_entry, subdir_node) : nullptr;
}

static struct proc_dir_entry *pde_subdir_next(struct proc_dir_entry *dir)
{
	struct rb_node *n = rb_next(&dir->subdir_node);
	return n ? rb_entry(n, struct proc_dir_entry, subdir_node) : nullptr;
}

static struct proc_dir_entry *pde_subdir_find(struct proc_dir_entry *dir, const char *name,
					      unsigned int len)
{
	struct rb_node *node = dir->subdir.rb_node;
	while (node) {
		struct proc_dir_entry *de = rb_entry(node, struct proc_dir_entry, subdir_node);
		int result = proc_match(name, de, len);
		if (result < 0)
			node = node->rb_left;
		else if (result > 0)
			node = node->rb_right;
		else
			return de;
	}
	return nullptr;
}

static bool pde_subdir_insert(struct proc_dir_entry *dir, struct proc_dir_entry *de)
{
	struct rb_root *root = &dir->subdir;
	struct rb_node **n = &root->rb_node, *parent = nullptr;
	while (*n) {
		struct proc_dir_entry *th = rb_entry(*n, struct proc_dir_entry, subdir_node);
		int result = proc_match(de->name, th, de->namelen);
		parent = *n;
		if (result < 0)
			n = &(*n)->rb_left;
		else if (result > 0)
			n = &(*n)->rb_right;
		else
			return false;
	}
	rb_link_node(&de->subdir_node, parent, n);
	rb_insert_color(&de->subdir_node, root);
	return true;
}

// Finds the directory of the last component of name; the caller holds
// proc_subdir_lock.
static int __xlate_proc_name(const char *name, struct proc_dir_entry **ret, const char **residual)
{
	const char *cp = name, *next;
	struct proc_dir_entry *de = *ret;
	if (!de)
		de = &proc_root;
	while ((next = strchr(cp, '/')) != nullptr) {
		unsigned int len = next - cp;
		de = pde_subdir_find(de, cp, len);
		if (!de) {
			WARN(1, "name '%s'\n", name);
			return -ENOENT;
		}
		cp = next + 1;
	}
	*residual = cp;
	*ret = de;
	return 0;
}

static int xlate_proc_name(const char *name, struct proc_dir_entry **ret, const char **residual)
{
	ReadLockGuard g(&proc_subdir_lock);
	return __xlate_proc_name(name, ret, residual);
}

extern "C" int proc_alloc_inum(unsigned int *inum)
{
	int i = ida_alloc_max(&proc_inum_ida, UINT_MAX - PROC_DYNAMIC_FIRST, GFP_KERNEL);
	if (i < 0)
		return i;
	*inum = PROC_DYNAMIC_FIRST + (unsigned int)i;
	return 0;
}

extern "C" void proc_free_inum(unsigned int inum)
{
	ida_free(&proc_inum_ida, inum - PROC_DYNAMIC_FIRST);
}

extern "C" unsigned int name_to_int(const struct qstr *qstr)
{
	const char *name = (const char *)qstr->name;
	int len = qstr->len;
	unsigned int n = 0;

	// A leading zero is not a process number.
	if (len > 1 && *name == '0')
		goto out;
	do {
		unsigned c = *name++ - '0';
		if (c > 9)
			goto out;
		if (n >= (~0U - 9) / 10)
			goto out;
		n *= 10;
		n += c;
	} while (--len > 0);
	return n;
out:
	return ~0U;
}

static void pde_free(struct proc_dir_entry *pde)
{
	if (S_ISLNK(pde->mode))
		kfree(pde->data);
	if (pde->name != pde->inline_name)
		kfree(pde->name);
	kmem_cache_free(proc_dir_entry_cache, pde);
}

extern "C" void pde_put(struct proc_dir_entry *pde)
{
	if (refcount_dec_and_test(&pde->refcnt)) {
		proc_free_inum(pde->low_ino);
		pde_free(pde);
	}
}

static struct proc_dir_entry *proc_register(struct proc_dir_entry *dir, struct proc_dir_entry *dp)
{
	int ret = proc_alloc_inum(&dp->low_ino);
	if (ret) {
		pde_free(dp);
		return nullptr;
	}

	WriteLockGuard g(&proc_subdir_lock);
	dp->parent = dir;
	if (!pde_subdir_insert(dir, dp)) {
		WARN(1, "proc_dir_entry '%s/%s' already registered\n", dir->name, dp->name);
		g.unlock();
		proc_free_inum(dp->low_ino);
		pde_free(dp);
		return nullptr;
	}
	dir->nlink++;
	return dp;
}

static bool pde_is_empty_dir(const struct proc_dir_entry *de)
{
	return S_ISDIR(de->mode) && !de->proc_iops;
}

static const struct dentry_operations proc_misc_dentry_ops = {
	.d_delete = always_delete_dentry,
};

static struct proc_dir_entry *__proc_create(struct proc_dir_entry **parent, const char *name,
					    umode_t mode, unsigned int nlink)
{
	struct proc_dir_entry *ent = nullptr;
	const char *fn;
	struct qstr qstr;

	if (xlate_proc_name(name, parent, &fn) != 0)
		return nullptr;
	qstr.name = (const unsigned char *)fn;
	qstr.len = strlen(fn);
	if (qstr.len == 0 || qstr.len >= 256) {
		WARN(1, "name len %u\n", qstr.len);
		return nullptr;
	}
	if (qstr.len == 1 && fn[0] == '.') {
		WARN(1, "name '.'\n");
		return nullptr;
	}
	if (qstr.len == 2 && fn[0] == '.' && fn[1] == '.') {
		WARN(1, "name '..'\n");
		return nullptr;
	}
	if (*parent == &proc_root && name_to_int(&qstr) != ~0U) {
		WARN(1, "create '/proc/%s' by hand\n", qstr.name);
		return nullptr;
	}
	if (pde_is_empty_dir(*parent)) {
		WARN(1, "attempt to add to permanently empty directory");
		return nullptr;
	}

	ent = static_cast<struct proc_dir_entry *>(kmem_cache_zalloc(proc_dir_entry_cache, GFP_KERNEL));
	if (!ent)
		return nullptr;
	if (qstr.len + 1 <= SIZEOF_PDE_INLINE_NAME) {
		ent->name = ent->inline_name;
	} else {
		ent->name = static_cast<char *>(kmalloc(qstr.len + 1, GFP_KERNEL));
		if (!ent->name) {
			pde_free(ent);
			return nullptr;
		}
	}
	memcpy(ent->name, fn, qstr.len + 1);
	ent->namelen = qstr.len;
	ent->mode = mode;
	ent->nlink = nlink;
	ent->subdir = RB_ROOT;
	refcount_set(&ent->refcnt, 1);
	spin_lock_init(&ent->pde_unload_lock);
	INIT_LIST_HEAD(&ent->pde_openers);
	ent->uid = (*parent)->uid;
	ent->gid = (*parent)->gid;
	ent->proc_dops = &proc_misc_dentry_ops;
	// Everything below a force-lookup directory is looked up afresh too.
	if ((*parent)->proc_dops != &proc_misc_dentry_ops && (*parent) != &proc_root)
		ent->proc_dops = (*parent)->proc_dops;
	return ent;
}

extern "C" struct proc_dir_entry *proc_symlink(const char *name, struct proc_dir_entry *parent,
					       const char *dest)
{
	struct proc_dir_entry *ent = __proc_create(&parent, name, (S_IFLNK | S_IRUGO | S_IWUGO | S_IXUGO), 1);
	if (ent) {
		ent->size = strlen(dest);
		ent->data = kmemdup(dest, ent->size + 1, GFP_KERNEL);
		if (ent->data) {
			ent->proc_iops = &proc_link_inode_operations;
			ent = proc_register(parent, ent);
		} else {
			pde_free(ent);
			ent = nullptr;
		}
	}
	return ent;
}

static int proc_notify_change(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *iattr)
{
	struct inode *inode = d_inode(dentry);
	struct proc_dir_entry *de = PDE(inode);
	int error = setattr_prepare(&nop_mnt_idmap, dentry, iattr);
	if (error)
		return error;
	setattr_copy(&nop_mnt_idmap, inode, iattr);
	proc_set_user(de, inode->i_uid, inode->i_gid);
	de->mode = inode->i_mode;
	return 0;
}

static int proc_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat,
			u32 request_mask, unsigned int)
{
	struct inode *inode = d_inode(path->dentry);
	struct proc_dir_entry *de = PDE(inode);
	if (de) {
		unsigned int nlink = READ_ONCE(de->nlink);
		if (nlink > 0)
			set_nlink(inode, nlink);
	}
	generic_fillattr(&nop_mnt_idmap, request_mask, inode, stat);
	return 0;
}

static const struct inode_operations proc_file_inode_operations = {
	.setattr = proc_notify_change,
};

extern "C" struct dentry *proc_lookup_de(struct inode *dir, struct dentry *dentry,
					 struct proc_dir_entry *de)
{
	struct inode *inode;

	read_lock(&proc_subdir_lock);
	de = pde_subdir_find(de, (const char *)dentry->d_name.name, dentry->d_name.len);
	if (de) {
		pde_get(de);
		read_unlock(&proc_subdir_lock);
		inode = proc_get_inode(dir->i_sb, de);
		if (!inode)
			return static_cast<struct dentry *>(ERR_PTR(-ENOMEM));
		return d_splice_alias(inode, dentry);
	}
	read_unlock(&proc_subdir_lock);
	return static_cast<struct dentry *>(ERR_PTR(-ENOENT));
}

extern "C" struct dentry *proc_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
	struct dentry *d = proc_lookup_de(dir, dentry, PDE(dir));
	// A missing name leaves a negative entry, as every lookup does.
	if (d == ERR_PTR(-ENOENT)) {
		d_add(dentry, nullptr);
		return nullptr;
	}
	return d;
}

extern "C" int proc_readdir_de(struct file *file, struct dir_context *ctx,
			       struct proc_dir_entry *de)
{
	int i;

	if (ctx->pos == 0) {
		if (!proc_emit(ctx, ".", 1, file_inode(file)->i_ino, DT_DIR))
			return 0;
		ctx->pos = 1;
	}
	if (ctx->pos == 1) {
		struct dentry *p = file->f_path.dentry->d_parent;
		if (!proc_emit(ctx, "..", 2, d_inode(p)->i_ino, DT_DIR))
			return 0;
		ctx->pos = 2;
	}
	i = ctx->pos - 2;
	read_lock(&proc_subdir_lock);
	de = pde_subdir_first(de);
	for (;;) {
		if (!de) {
			read_unlock(&proc_subdir_lock);
			return 1;
		}
		if (!i)
			break;
		de = pde_subdir_next(de);
		i--;
	}

	do {
		struct proc_dir_entry *next;
		pde_get(de);
		read_unlock(&proc_subdir_lock);
		if (!proc_emit(ctx, de->name, de->namelen, de->low_ino, de->mode >> 12)) {
			pde_put(de);
			return 0;
		}
		ctx->pos++;
		read_lock(&proc_subdir_lock);
		next = pde_subdir_next(de);
		pde_put(de);
		de = next;
	} while (de);
	read_unlock(&proc_subdir_lock);
	return 1;
}

extern "C" int proc_readdir(struct file *file, struct dir_context *ctx)
{
	struct inode *inode = file_inode(file);
	return proc_readdir_de(file, ctx, PDE(inode));
}

static const struct file_operations proc_dir_operations = {
	.llseek = generic_file_llseek,
	.iterate_shared = proc_readdir,
};

static const struct inode_operations proc_dir_inode_operations = {
	.lookup = proc_lookup,
	.setattr = proc_notify_change,
	.getattr = proc_getattr,
};

static void pde_set_flags(struct proc_dir_entry *pde)
{
	if (pde->proc_ops->proc_flags & PROC_ENTRY_PERMANENT)
		pde->flags |= PROC_ENTRY_PERMANENT;
	if (pde->proc_ops->proc_read_iter)
		pde->flags |= PROC_ENTRY_proc_read_iter;
	if (pde->proc_ops->proc_compat_ioctl)
		pde->flags |= PROC_ENTRY_proc_compat_ioctl;
	if (pde->proc_ops->proc_lseek)
		pde->flags |= PROC_ENTRY_proc_lseek;
}

static struct proc_dir_entry *proc_create_reg(const char *name, umode_t mode,
					      struct proc_dir_entry **parent, void *data)
{
	if ((mode & S_IFMT) == 0)
		mode |= S_IFREG;
	if ((mode & S_IALLUGO) == 0)
		mode |= S_IRUGO;
	if (WARN_ON_ONCE(!S_ISREG(mode)))
		return nullptr;
	struct proc_dir_entry *p = __proc_create(parent, name, mode, 1);
	if (p) {
		p->proc_iops = &proc_file_inode_operations;
		p->data = data;
	}
	return p;
}

extern "C" struct proc_dir_entry *proc_create_data(const char *name, umode_t mode,
						   struct proc_dir_entry *parent,
						   const struct proc_ops *proc_ops, void *data)
{
	struct proc_dir_entry *p = proc_create_reg(name, mode, &parent, data);
	if (!p)
		return nullptr;
	p->proc_ops = proc_ops;
	pde_set_flags(p);
	return proc_register(parent, p);
}

extern "C" struct proc_dir_entry *proc_create(const char *name, umode_t mode,
					      struct proc_dir_entry *parent,
					      const struct proc_ops *proc_ops)
{
	return proc_create_data(name, mode, parent, proc_ops, nullptr);
}

static int proc_seq_open(struct inode *inode, struct file *file)
{
	struct proc_dir_entry *de = PDE(inode);
	if (de->state_size)
		return seq_open_private(file, de->seq_ops, de->state_size) ? 0 : -ENOMEM;
	return seq_open(file, de->seq_ops);
}

static int proc_seq_release(struct inode *inode, struct file *file)
{
	struct proc_dir_entry *de = PDE(inode);
	if (de->state_size)
		return seq_release_private(inode, file);
	return seq_release(inode, file);
}

static const struct proc_ops proc_seq_ops = {
	.proc_open = proc_seq_open,
	.proc_read_iter = seq_read_iter,
	.proc_lseek = seq_lseek,
	.proc_release = proc_seq_release,
};

// A sequence file opened through `pops`, which the namespace files
// replace with their own.
extern "C" struct proc_dir_entry *__proc_create_seq(const char *name, umode_t mode,
						    struct proc_dir_entry *parent,
						    const struct proc_ops *pops,
						    const struct seq_operations *ops,
						    unsigned int state_size, void *data)
{
	struct proc_dir_entry *p = proc_create_reg(name, mode, &parent, data);
	if (!p)
		return nullptr;
	p->proc_ops = pops;
	p->seq_ops = ops;
	p->state_size = state_size;
	pde_set_flags(p);
	return proc_register(parent, p);
}

extern "C" struct proc_dir_entry *proc_create_seq_private(const char *name, umode_t mode,
							  struct proc_dir_entry *parent,
							  const struct seq_operations *ops,
							  unsigned int state_size, void *data)
{
	return __proc_create_seq(name, mode, parent, &proc_seq_ops, ops, state_size, data);
}

static int proc_single_open(struct inode *inode, struct file *file)
{
	struct proc_dir_entry *de = PDE(inode);
	return single_open(file, de->single_show, de->data);
}

static const struct proc_ops proc_single_ops = {
	.proc_open = proc_single_open,
	.proc_read_iter = seq_read_iter,
	.proc_lseek = seq_lseek,
	.proc_release = single_release,
};

extern "C" struct proc_dir_entry *__proc_create_single(const char *name, umode_t mode,
						       struct proc_dir_entry *parent,
						       const struct proc_ops *pops,
						       int (*show)(struct seq_file *, void *),
						       void *data)
{
	struct proc_dir_entry *p = proc_create_reg(name, mode, &parent, data);
	if (!p)
		return nullptr;
	p->proc_ops = pops;
	p->single_show = show;
	pde_set_flags(p);
	return proc_register(parent, p);
}

extern "C" struct proc_dir_entry *proc_create_single_data(const char *name, umode_t mode,
							  struct proc_dir_entry *parent,
							  int (*show)(struct seq_file *, void *),
							  void *data)
{
	return __proc_create_single(name, mode, parent, &proc_single_ops, show, data);
}

// Entries below a namespace's anchor differ between namespaces: their
// dentries are never kept for the next lookup.
extern "C" const struct dentry_operations proc_net_dentry_ops = {
	.d_delete = always_delete_dentry,
};

extern "C" struct proc_dir_entry *_proc_mkdir(const char *name, umode_t mode,
					      struct proc_dir_entry *parent, void *data,
					      bool force_lookup)
{
	if (mode == 0)
		mode = S_IRUGO | S_IXUGO;
	struct proc_dir_entry *ent = __proc_create(&parent, name, S_IFDIR | mode, 2);
	if (ent) {
		ent->data = data;
		ent->proc_dir_ops = &proc_dir_operations;
		ent->proc_iops = &proc_dir_inode_operations;
		if (force_lookup)
			ent->proc_dops = &proc_net_dentry_ops;
		ent = proc_register(parent, ent);
	}
	return ent;
}

extern "C" struct proc_dir_entry *proc_mkdir_data(const char *name, umode_t mode,
						  struct proc_dir_entry *parent, void *data)
{
	return _proc_mkdir(name, mode, parent, data, false);
}

extern "C" struct proc_dir_entry *proc_mkdir_mode(const char *name, umode_t mode,
						  struct proc_dir_entry *parent)
{
	return proc_mkdir_data(name, mode, parent, nullptr);
}

extern "C" struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent)
{
	return proc_mkdir_data(name, 0, parent, nullptr);
}

extern "C" struct proc_dir_entry *proc_create_mount_point(const char *name)
{
	umode_t mode = S_IFDIR | S_IRUGO | S_IXUGO;
	struct proc_dir_entry *ent, *parent = nullptr;
	ent = __proc_create(&parent, name, mode, 2);
	if (ent) {
		ent->data = nullptr;
		ent->proc_dir_ops = nullptr;
		ent->proc_iops = nullptr;
		ent = proc_register(parent, ent);
	}
	return ent;
}

extern "C" void proc_set_size(struct proc_dir_entry *de, loff_t size) { de->size = size; }

extern "C" void proc_set_user(struct proc_dir_entry *de, kuid_t uid, kgid_t gid)
{
	de->uid = uid;
	de->gid = gid;
}

extern "C" void pde_make_permanent(struct proc_dir_entry *pde)
{
	pde->flags |= PROC_ENTRY_PERMANENT;
}

extern "C" void *pde_data(const struct inode *inode) { return inode->i_private; }

extern "C" void *proc_get_parent_data(const struct inode *inode)
{
	struct proc_dir_entry *de = PDE(inode);
	return de->parent->data;
}

extern "C" void remove_proc_entry(const char *name, struct proc_dir_entry *parent)
{
	struct proc_dir_entry *de = nullptr;
	const char *fn = name;
	unsigned int len;

	write_lock(&proc_subdir_lock);
	if (__xlate_proc_name(name, &parent, &fn) != 0) {
		write_unlock(&proc_subdir_lock);
		return;
	}
	len = strlen(fn);
	de = pde_subdir_find(parent, fn, len);
	if (de) {
		if (unlikely(pde_is_permanent(de))) {
			WARN(1, "removing permanent /proc entry '%s'", de->name);
			de = nullptr;
		} else {
			rb_erase(&de->subdir_node, &parent->subdir);
			if (S_ISDIR(de->mode))
				parent->nlink--;
		}
	}
	write_unlock(&proc_subdir_lock);
	if (!de) {
		WARN(1, "name '%s'\n", name);
		return;
	}

	proc_entry_rundown(de);
	WARN(pde_subdir_first(de), "%s: removing non-empty directory '%s/%s', leaking at least '%s'\n",
	     __func__, de->parent->name, de->name, pde_subdir_first(de)->name);
	pde_put(de);
}

extern "C" int remove_proc_subtree(const char *name, struct proc_dir_entry *parent)
{
	struct proc_dir_entry *root = nullptr, *de, *next;
	const char *fn = name;
	unsigned int len;

	write_lock(&proc_subdir_lock);
	if (__xlate_proc_name(name, &parent, &fn) != 0) {
		write_unlock(&proc_subdir_lock);
		return -ENOENT;
	}
	len = strlen(fn);
	root = pde_subdir_find(parent, fn, len);
	if (!root) {
		write_unlock(&proc_subdir_lock);
		return -ENOENT;
	}
	if (unlikely(pde_is_permanent(root))) {
		write_unlock(&proc_subdir_lock);
		WARN(1, "removing permanent /proc entry '%s/%s'", root->parent->name, root->name);
		return -EINVAL;
	}
	rb_erase(&root->subdir_node, &parent->subdir);

	// Leaves first: each directory goes once its children are gone.
	de = root;
	while (1) {
		next = pde_subdir_first(de);
		if (next) {
			if (unlikely(pde_is_permanent(next))) {
				write_unlock(&proc_subdir_lock);
				WARN(1, "removing permanent /proc entry '%s/%s'", next->parent->name,
				     next->name);
				return -EINVAL;
			}
			rb_erase(&next->subdir_node, &de->subdir);
			de = next;
			continue;
		}
		next = de->parent;
		if (S_ISDIR(de->mode))
			next->nlink--;
		write_unlock(&proc_subdir_lock);

		proc_entry_rundown(de);
		if (de == root)
			break;
		pde_put(de);

		write_lock(&proc_subdir_lock);
		de = next;
	}
	pde_put(root);
	return 0;
}

extern "C" void proc_remove(struct proc_dir_entry *de)
{
	if (de)
		remove_proc_subtree(de->name, de->parent);
}
