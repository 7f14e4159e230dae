// The proc root: the static root entry, the file system with one super
// block per mount, the root directory's lookup and listing, and the
// start-up that creates the fixed directories.

#include "internal.h"
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/fs_context.h>
#include <kavro/init.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/string.h>

#define PROC_SUPER_MAGIC 0x9fa0

static struct dentry *proc_root_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	// Process directories come first once processes exist.
	return proc_lookup(dir, dentry, flags);
}

static int proc_root_getattr(struct mnt_idmap *, const struct path *path, struct kstat *stat,
			     u32 request_mask, unsigned int)
{
	generic_fillattr(&nop_mnt_idmap, request_mask, d_inode(path->dentry), stat);
	stat->nlink = proc_root.nlink;
	return 0;
}

static int proc_root_readdir(struct file *file, struct dir_context *ctx)
{
	if (ctx->pos < 256) {
		int error = proc_readdir(file, ctx);
		if (unlikely(error <= 0))
			return error;
		ctx->pos = 256;
	}
	return 0;
}

extern "C" const struct file_operations proc_root_operations = {
	.llseek = generic_file_llseek,
	.iterate_shared = proc_root_readdir,
};

extern "C" const struct inode_operations proc_root_inode_operations = {
	.lookup = proc_root_lookup,
	.getattr = proc_root_getattr,
};

extern "C" {
struct proc_dir_entry proc_root = {
	.in_use = ATOMIC_INIT(0),
	.refcnt = REFCOUNT_INIT(1),
	.pde_openers = LIST_HEAD_INIT(proc_root.pde_openers),
	.pde_unload_lock = __SPIN_LOCK_UNLOCKED(proc_root.pde_unload_lock),
	.proc_iops = &proc_root_inode_operations,
	.proc_dir_ops = &proc_root_operations,
	.low_ino = PROC_ROOT_INO,
	.nlink = 2,
	.parent = &proc_root,
	.subdir = RB_ROOT,
	.name = const_cast<char *>("/proc"),
	.mode = S_IFDIR | S_IRUGO | S_IXUGO,
	.namelen = 5,
};
}

static int proc_dentry_delete(const struct dentry *) { return 1; }

static const struct dentry_operations proc_root_dentry_operations = {
	.d_delete = proc_dentry_delete,
};

static int proc_fill_super(struct super_block *s, struct fs_context *)
{
	s->s_flags |= SB_NODEV | SB_NOEXEC;
	s->s_blocksize = 1024;
	s->s_blocksize_bits = 10;
	s->s_magic = PROC_SUPER_MAGIC;
	s->s_op = &proc_sops;
	s->s_time_gran = 1;
	// Entries come and go with their owners: no name is kept past its
	// last user, so every lookup asks the registry.
	s->s_d_op = &proc_root_dentry_operations;

	pde_get(&proc_root);
	struct inode *root_inode = proc_get_inode(s, &proc_root);
	if (!root_inode) {
		pr_err("proc_fill_super: get root inode failed\n");
		return -ENOMEM;
	}
	s->s_root = d_make_root(root_inode);
	if (!s->s_root) {
		pr_err("proc_fill_super: allocate dentry failed\n");
		return -ENOMEM;
	}
	return 0;
}

static int proc_get_tree(struct fs_context *fc)
{
	return get_tree_nodev(fc, proc_fill_super);
}

static int proc_parse_param(struct fs_context *fc, struct fs_parameter *param)
{
	int opt = vfs_parse_fs_param_source(fc, param);
	return opt == -ENOPARAM ? 0 : opt;
}

static const struct fs_context_operations proc_fs_context_ops = {
	.parse_param = proc_parse_param,
	.get_tree = proc_get_tree,
};

static int proc_init_fs_context(struct fs_context *fc)
{
	fc->ops = &proc_fs_context_ops;
	return 0;
}

static struct file_system_type proc_fs_type = {
	.name = "proc",
	.fs_flags = FS_USERNS_MOUNT,
	.init_fs_context = proc_init_fs_context,
	.kill_sb = kill_anon_super,
};

extern "C" void __init proc_root_init(void)
{
	proc_init_kmemcache();
	proc_symlink("mounts", nullptr, "self/mounts");
	proc_net_init();
	proc_mkdir("fs", nullptr);
	proc_mkdir("driver", nullptr);
	proc_create_mount_point("fs/nfsd");
	proc_tty_init();
	proc_mkdir("bus", nullptr);
	proc_sys_init();
	register_filesystem(&proc_fs_type);
}
