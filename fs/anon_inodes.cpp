// Anonymous inodes: kernel objects that are not files (event channels,
// timers, BPF objects, rings) handed to user space as open files. Most
// share one inode of an internal pseudo file system; objects that must be
// told apart by their inode get one of their own.

#include <kavro/fs.h>
#include <kavro/fs_context.h>
#include <kavro/dcache.h>
#include <kavro/mount.h>
#include <kavro/fdtable.h>
#include <kavro/init.h>
#include <kavro/panic.h>
#include <kavro/err.h>
#include "internal.h"

#define ANON_INODE_FS_MAGIC 0x09041934

struct vfsmount *anon_inode_mnt;
struct inode *anon_inode_inode;

static char *anon_inodefs_dname(struct dentry *dentry, char *buffer, int buflen)
{
	return dynamic_dname(buffer, buflen, "anon_inode:%s", dentry->d_name.name);
}

static const struct dentry_operations anon_inodefs_dentry_operations = {
	.d_dname = anon_inodefs_dname,
};

static int anon_inodefs_init_fs_context(struct fs_context *fc)
{
	struct pseudo_fs_context *ctx = init_pseudo(fc, ANON_INODE_FS_MAGIC);
	if (!ctx)
		return -ENOMEM;
	ctx->dops = &anon_inodefs_dentry_operations;
	return 0;
}

static struct file_system_type anon_inode_fs_type = {
	.name = "anon_inodefs",
	.init_fs_context = anon_inodefs_init_fs_context,
	.kill_sb = kill_anon_super,
};

extern "C" struct inode *anon_inode_make_secure_inode(struct super_block *sb, const char *,
						       const struct inode *)
{
	struct inode *inode = alloc_anon_inode(sb);
	if (IS_ERR(inode))
		return inode;
	// Visible to security modules, unlike the shared inode.
	inode->i_flags &= ~S_PRIVATE;
	return inode;
}

static struct file *__anon_inode_getfile(const char *name, const struct file_operations *fops,
					 void *priv, int flags, const struct inode *context_inode,
					 bool make_inode)
{
	struct inode *inode;
	if (make_inode) {
		inode = anon_inode_make_secure_inode(anon_inode_mnt->mnt_sb, name, context_inode);
		if (IS_ERR(inode))
			return static_cast<struct file *>(ERR_CAST(inode));
	} else {
		if (IS_ERR_OR_NULL(anon_inode_inode))
			return static_cast<struct file *>(ERR_PTR(-ENODEV));
		inode = anon_inode_inode;
		ihold(inode);
	}
	// Only the access mode and non-blocking bits belong to the file; the
	// rest (close-on-exec) is the descriptor's.
	struct file *file =
		alloc_file_pseudo(inode, anon_inode_mnt, name, flags & (O_ACCMODE | O_NONBLOCK), fops);
	if (IS_ERR(file)) {
		iput(inode);
		return file;
	}
	file->f_mapping = inode->i_mapping;
	file->private_data = priv;
	return file;
}

extern "C" struct file *anon_inode_getfile(const char *name, const struct file_operations *fops,
					   void *priv, int flags)
{
	return __anon_inode_getfile(name, fops, priv, flags, nullptr, false);
}

extern "C" struct file *anon_inode_getfile_fmode(const char *name,
						 const struct file_operations *fops, void *priv,
						 int flags, fmode_t f_mode)
{
	struct file *file = __anon_inode_getfile(name, fops, priv, flags, nullptr, false);
	if (!IS_ERR(file))
		file->f_mode |= f_mode;
	return file;
}

extern "C" struct file *anon_inode_create_getfile(const char *name,
						  const struct file_operations *fops, void *priv,
						  int flags, const struct inode *context_inode)
{
	return __anon_inode_getfile(name, fops, priv, flags, context_inode, true);
}

static int __anon_inode_getfd(const char *name, const struct file_operations *fops, void *priv,
			      int flags, const struct inode *context_inode, bool make_inode)
{
	int fd = get_unused_fd_flags(flags);
	if (fd < 0)
		return fd;
	struct file *file = __anon_inode_getfile(name, fops, priv, flags, context_inode, make_inode);
	if (IS_ERR(file)) {
		put_unused_fd(fd);
		return (int)PTR_ERR(file);
	}
	fd_install(fd, file);
	return fd;
}

extern "C" int anon_inode_getfd(const char *name, const struct file_operations *fops, void *priv,
				int flags)
{
	return __anon_inode_getfd(name, fops, priv, flags, nullptr, false);
}

extern "C" int anon_inode_create_getfd(const char *name, const struct file_operations *fops,
				       void *priv, int flags, const struct inode *context_inode)
{
	return __anon_inode_getfd(name, fops, priv, flags, context_inode, true);
}

static int __init anon_inode_init(void)
{
	anon_inode_mnt = kern_mount(&anon_inode_fs_type);
	if (IS_ERR(anon_inode_mnt))
		panic("anon_inode_init() kernel mount failed (%ld)\n", PTR_ERR(anon_inode_mnt));
	anon_inode_inode = alloc_anon_inode(anon_inode_mnt->mnt_sb);
	if (IS_ERR(anon_inode_inode))
		panic("anon_inode_init() inode allocation failed (%ld)\n", PTR_ERR(anon_inode_inode));
	return 0;
}
fs_initcall(anon_inode_init);
