// Ramfs: files that live only in memory, pinned in the name cache until
// unmount; no size limit, no accounting.

#include <kavro/fs.h>
#include <kavro/splice.h>
#include <kavro/fs_context.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/init.h>
#include <kavro/printk.h>
#include <kavro/mm.h>
#include "../internal.h"

#define RAMFS_MAGIC 0x858458f6
#define RAMFS_DEFAULT_MODE 0755

struct ramfs_mount_opts {
	umode_t mode;
};

struct ramfs_fs_info {
	struct ramfs_mount_opts mount_opts;
};

extern "C" void d_make_persistent_instantiate(struct dentry *dentry, struct inode *inode);

extern "C" struct inode *ramfs_get_inode(struct super_block *sb, const struct inode *dir,
					 umode_t mode, dev_t dev);

static const struct file_operations ramfs_file_operations = {
	.llseek = generic_file_llseek,
	.read_iter = generic_file_read_iter,
	.write_iter = generic_file_write_iter,
	.fsync = noop_fsync,
	.splice_read = filemap_splice_read,
	.splice_write = iter_file_splice_write,
};

static const struct inode_operations ramfs_file_inode_operations = {
	.setattr = simple_setattr,
	.getattr = simple_getattr,
};

static int ramfs_mknod(struct mnt_idmap *, struct inode *dir, struct dentry *dentry, umode_t mode,
		       dev_t dev)
{
	struct inode *inode = ramfs_get_inode(dir->i_sb, dir, mode, dev);
	if (!inode)
		return -ENOSPC;
	d_make_persistent_instantiate(dentry, inode);
	dir->i_mtime = inode_set_ctime_current(dir);
	return 0;
}

static int ramfs_mkdir(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry,
		       umode_t mode)
{
	int retval = ramfs_mknod(idmap, dir, dentry, mode | S_IFDIR, 0);
	if (!retval)
		inc_nlink(dir);
	return retval;
}

static int ramfs_create(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry,
			umode_t mode, bool)
{
	return ramfs_mknod(idmap, dir, dentry, mode | S_IFREG, 0);
}

static int ramfs_symlink(struct mnt_idmap *, struct inode *dir, struct dentry *dentry,
			 const char *symname)
{
	struct inode *inode = ramfs_get_inode(dir->i_sb, dir, S_IFLNK | S_IRWXUGO, 0);
	if (!inode)
		return -ENOSPC;
	int l = strlen(symname) + 1;
	int error = page_symlink(inode, symname, l);
	if (error) {
		iput(inode);
		return error;
	}
	d_make_persistent_instantiate(dentry, inode);
	dir->i_mtime = inode_set_ctime_current(dir);
	return 0;
}

static int ramfs_tmpfile(struct mnt_idmap *, struct inode *dir, struct file *file, umode_t mode)
{
	struct inode *inode = ramfs_get_inode(dir->i_sb, dir, mode, 0);
	if (!inode)
		return -ENOSPC;
	// An unnamed file: no link, and no name in the cache to find it by.
	clear_nlink(inode);
	d_instantiate(file->f_path.dentry, inode);
	return finish_open_simple(file, 0);
}

static const struct inode_operations ramfs_dir_inode_operations = {
	.lookup = simple_lookup,
	.create = ramfs_create,
	.link = simple_link,
	.unlink = simple_unlink,
	.symlink = ramfs_symlink,
	.mkdir = ramfs_mkdir,
	.rmdir = simple_rmdir,
	.mknod = ramfs_mknod,
	.rename = simple_rename,
	.tmpfile = ramfs_tmpfile,
};

extern "C" struct inode *ramfs_get_inode(struct super_block *sb, const struct inode *dir,
					 umode_t mode, dev_t dev)
{
	struct inode *inode = new_inode(sb);
	if (!inode)
		return nullptr;
	inode->i_ino = get_next_ino();
	inode_init_owner(&nop_mnt_idmap, inode, dir, mode);
	inode->i_mapping->a_ops = &ram_aops;
	mapping_set_gfp_mask(inode->i_mapping, GFP_HIGHUSER);
	mapping_set_unevictable(inode->i_mapping);
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
	switch (mode & S_IFMT) {
	default:
		init_special_inode(inode, mode, dev);
		break;
	case S_IFREG:
		inode->i_op = &ramfs_file_inode_operations;
		inode->i_fop = &ramfs_file_operations;
		break;
	case S_IFDIR:
		inode->i_op = &ramfs_dir_inode_operations;
		inode->i_fop = &simple_dir_operations;
		inc_nlink(inode); // "." counts as a link
		break;
	case S_IFLNK:
		inode->i_op = &page_symlink_inode_operations;
		break;
	}
	return inode;
}

static int ramfs_show_options(struct seq_file *, struct dentry *) { return 0; }

static const struct super_operations ramfs_ops = {
	.drop_inode = generic_delete_inode,
	.statfs = simple_statfs,
	.show_options = ramfs_show_options,
};

enum ramfs_param { Opt_mode };

static const struct fs_parameter_spec ramfs_fs_parameters[] = {
	fsparam_u32oct("mode", Opt_mode),
	{},
};

static int ramfs_parse_param(struct fs_context *fc, struct fs_parameter *param)
{
	struct fs_parse_result result;
	struct ramfs_fs_info *fsi = static_cast<struct ramfs_fs_info *>(fc->s_fs_info);
	int opt = fs_parse(fc, ramfs_fs_parameters, param, &result);
	if (opt == -ENOPARAM) {
		opt = vfs_parse_fs_param_source(fc, param);
		if (opt != -ENOPARAM)
			return opt;
		return 0; // unknown options are ignored
	}
	if (opt < 0)
		return opt;
	if (opt == Opt_mode)
		fsi->mount_opts.mode = result.uint_32 & S_IALLUGO;
	return 0;
}

static int ramfs_fill_super(struct super_block *sb, struct fs_context *)
{
	struct ramfs_fs_info *fsi = static_cast<struct ramfs_fs_info *>(sb->s_fs_info);
	sb->s_maxbytes = MAX_LFS_FILESIZE;
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = RAMFS_MAGIC;
	sb->s_op = &ramfs_ops;
	sb->s_time_gran = 1;
	struct inode *inode = ramfs_get_inode(sb, nullptr, S_IFDIR | fsi->mount_opts.mode, 0);
	sb->s_root = d_make_root(inode);
	if (!sb->s_root)
		return -ENOMEM;
	return 0;
}

static int ramfs_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, ramfs_fill_super); }

static void ramfs_free_fc(struct fs_context *fc) { kfree(fc->s_fs_info); }

static const struct fs_context_operations ramfs_context_ops = {
	.free = ramfs_free_fc,
	.parse_param = ramfs_parse_param,
	.get_tree = ramfs_get_tree,
};

extern "C" int ramfs_init_fs_context(struct fs_context *fc)
{
	struct ramfs_fs_info *fsi =
		static_cast<struct ramfs_fs_info *>(kzalloc(sizeof(*fsi), GFP_KERNEL));
	if (!fsi)
		return -ENOMEM;
	fsi->mount_opts.mode = RAMFS_DEFAULT_MODE;
	fc->s_fs_info = fsi;
	fc->ops = &ramfs_context_ops;
	return 0;
}

extern "C" void ramfs_kill_sb(struct super_block *sb)
{
	kfree(sb->s_fs_info);
	kill_litter_super(sb);
}

static struct file_system_type ramfs_fs_type = {
	.name = "ramfs",
	.fs_flags = FS_USERNS_MOUNT,
	.init_fs_context = ramfs_init_fs_context,
	.parameters = ramfs_fs_parameters,
	.kill_sb = ramfs_kill_sb,
};

// Registered with the mount tree's set-up, before the root is mounted.
extern "C" void init_ramfs_fs_early(void) { register_filesystem(&ramfs_fs_type); }
