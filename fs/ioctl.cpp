// ioctl: the commands every file answers through the VFS, then the
// file's own operation; and the file-attribute layer between the two user
// views of inode flags and the file system.

#include <kavro/fs.h>
#include <kavro/fdtable.h>
#include <kavro/fs_syscalls.h>
#include <kavro/uaccess.h>
#include <kavro/string.h>
#include <kavro/errno.h>
#include <uapi/kavro/fcntl.h>
#include "internal.h"

// Not a generic command: the request goes to the file's own operation.
#define ENOIOCTLCMD 515

#define FIONCLEX 0x5450
#define FIOCLEX 0x5451
#define FIONBIO 0x5421
#define FIOASYNC 0x5452
#define FIOQSIZE 0x5460
#define FIONREAD 0x541B
#define FIFREEZE 0xC0045877U
#define FITHAW 0xC0045878U
#define FS_IOC_FIEMAP 0xC020660BU
#define FIGETBSZ 2
#define FICLONE 0x40049409U
#define FICLONERANGE 0x4020940DU
#define FIDEDUPERANGE 0xC0189436U
#define FS_IOC_GETFLAGS 0x80086601U
#define FS_IOC_SETFLAGS 0x40086602U
#define FS_IOC_FSGETXATTR 0x801C581FU
#define FS_IOC_FSSETXATTR 0x401C5820U
#define FS_IOC_GETFSUUID 0x80111500U
#define FS_IOC_GETFSSYSFSPATH 0x80811501U
#define FIBMAP 1
#define FS_IOC_RESVSP 0x40305828U
#define FS_IOC_RESVSP64 0x4030582AU
#define FS_IOC_UNRESVSP 0x40305829U
#define FS_IOC_UNRESVSP64 0x4030582BU
#define FS_IOC_ZERO_RANGE 0x40305839U

#define CAP_SYS_RAWIO 17

// Flag word <-> extended flags of the attributes both views share.
static const struct {
	u32 flag, xflag;
} attr_map[] = {
	{0x8, 0x20},	       // synchronous
	{0x10, 0x8},	       // immutable
	{0x20, 0x10},	       // append only
	{0x40, 0x80},	       // no dump
	{0x80, 0x40},	       // no access time
	{0x2000000, 0x8000},   // direct access
	{0x20000000, 0x200},   // project inherit
};
static constexpr u32 FS_COMMON_FL = 0x220000F8;
static constexpr u32 FS_XFLAG_COMMON = 0x82F8;

extern "C" void fileattr_fill_flags(struct fileattr *fa, u32 flags)
{
	memset(fa, 0, sizeof(*fa));
	fa->flags_valid = true;
	fa->flags = flags;
	for (const auto &m : attr_map)
		if (flags & m.flag)
			fa->fsx_xflags |= m.xflag;
}

extern "C" void fileattr_fill_xflags(struct fileattr *fa, u32 xflags)
{
	memset(fa, 0, sizeof(*fa));
	fa->fsx_valid = true;
	fa->fsx_xflags = xflags;
	for (const auto &m : attr_map)
		if (xflags & m.xflag)
			fa->flags |= m.flag;
}

extern "C" int vfs_fileattr_get(struct dentry *dentry, struct fileattr *fa)
{
	struct inode *inode = dentry->d_inode;
	if (!inode->i_op->fileattr_get)
		return -ENOIOCTLCMD;
	return inode->i_op->fileattr_get(dentry, fa);
}

extern "C" int vfs_fileattr_set(struct mnt_idmap *idmap, struct dentry *dentry,
				struct fileattr *fa)
{
	struct inode *inode = dentry->d_inode;
	if (!inode->i_op->fileattr_set)
		return -ENOIOCTLCMD;
	if (!inode_owner_or_capable(idmap, inode))
		return -EPERM;
	inode_lock(inode);
	struct fileattr old;
	memset(&old, 0, sizeof(old));
	int err = inode->i_op->fileattr_get ? inode->i_op->fileattr_get(dentry, &old) : -ENOIOCTLCMD;
	if (!err) {
		// Keep what the caller's view cannot express.
		if (fa->flags_valid) {
			fa->fsx_xflags |= old.fsx_xflags & ~FS_XFLAG_COMMON;
			fa->fsx_extsize = old.fsx_extsize;
			fa->fsx_nextents = old.fsx_nextents;
			fa->fsx_projid = old.fsx_projid;
			fa->fsx_cowextsize = old.fsx_cowextsize;
		} else {
			fa->flags |= old.flags & ~FS_COMMON_FL;
		}
		// Immutable and append-only change only with the capability.
		if (((old.flags ^ fa->flags) & 0x30) && !capable(9 /* CAP_LINUX_IMMUTABLE */))
			err = -EPERM;
		if (!err)
			err = inode->i_op->fileattr_set(idmap, dentry, fa);
	}
	inode_unlock(inode);
	return err;
}

// Freezing from user space: the file system must know how to be frozen.
static int ioctl_fsfreeze(struct file *filp)
{
	struct super_block *sb = file_inode(filp)->i_sb;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (!sb->s_op || (!sb->s_op->freeze_fs && !sb->s_op->freeze_super))
		return -EOPNOTSUPP;
	if (sb->s_op->freeze_super)
		return sb->s_op->freeze_super(sb, FREEZE_HOLDER_USERSPACE);
	return freeze_super(sb, FREEZE_HOLDER_USERSPACE);
}

static int ioctl_fsthaw(struct file *filp)
{
	struct super_block *sb = file_inode(filp)->i_sb;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (sb->s_op && sb->s_op->thaw_super)
		return sb->s_op->thaw_super(sb, FREEZE_HOLDER_USERSPACE);
	return thaw_super(sb, FREEZE_HOLDER_USERSPACE);
}

static int ioctl_fionbio(struct file *filp, UserPtr<int> argp)
{
	int on;
	if (get_user(on, argp))
		return -EFAULT;
	spin_lock(&filp->f_lock);
	if (on)
		filp->f_flags |= O_NONBLOCK;
	else
		filp->f_flags &= ~O_NONBLOCK;
	spin_unlock(&filp->f_lock);
	return 0;
}

static int ioctl_fioasync(struct file *filp, UserPtr<int> argp)
{
	int on;
	if (get_user(on, argp))
		return -EFAULT;
	unsigned int flag = on ? FASYNC : 0;
	// Signal-driven I/O subscribes through the file's fasync operation,
	// which no file has yet.
	if ((flag ^ filp->f_flags) & FASYNC)
		return -ENOTTY;
	return 0;
}

static int do_vfs_ioctl(struct file *filp, unsigned int fd, unsigned int cmd, unsigned long arg)
{
	UserPtr<void> argp = UserPtr<void>::from_addr(arg);
	struct inode *inode = file_inode(filp);
	switch (cmd) {
	case FIOCLEX:
		set_close_on_exec(fd, 1);
		return 0;
	case FIONCLEX:
		set_close_on_exec(fd, 0);
		return 0;
	case FIONBIO:
		return ioctl_fionbio(filp, user_ptr_cast<int>(argp));
	case FIOASYNC:
		return ioctl_fioasync(filp, user_ptr_cast<int>(argp));
	case FIOQSIZE:
		if (S_ISDIR(inode->i_mode) || S_ISREG(inode->i_mode) || S_ISLNK(inode->i_mode)) {
			loff_t res = (loff_t)inode->i_blocks << 9;
			return copy_to_user(argp, &res, sizeof(res)) ? -EFAULT : 0;
		}
		return -ENOTTY;
	case FIFREEZE:
		return ioctl_fsfreeze(filp);
	case FITHAW:
		return ioctl_fsthaw(filp);
	case FS_IOC_FIEMAP:
		// No file system maps extents.
		return -EOPNOTSUPP;
	case FIGETBSZ: {
		int blocksize = (int)inode->i_sb->s_blocksize;
		if (blocksize == 0)
			return -EINVAL;
		return put_user(blocksize, user_ptr_cast<int>(argp));
	}
	case FICLONE:
	case FICLONERANGE:
	case FIDEDUPERANGE:
		// Sharing ranges between files needs remap_file_range, which no
		// file system has.
		return -EOPNOTSUPP;
	case FS_IOC_GETFLAGS: {
		struct fileattr fa;
		fileattr_fill_flags(&fa, 0);
		int err = vfs_fileattr_get(filp->f_path.dentry, &fa);
		if (!err)
			err = put_user(fa.flags, user_ptr_cast<u32>(argp));
		return err;
	}
	case FS_IOC_SETFLAGS: {
		u32 flags;
		if (get_user(flags, user_ptr_cast<u32>(argp)))
			return -EFAULT;
		int err = mnt_want_write(filp->f_path.mnt);
		if (err)
			return err;
		struct fileattr fa;
		fileattr_fill_flags(&fa, flags);
		err = vfs_fileattr_set(&nop_mnt_idmap, filp->f_path.dentry, &fa);
		mnt_drop_write(filp->f_path.mnt);
		return err;
	}
	case FS_IOC_FSGETXATTR: {
		struct fileattr fa;
		fileattr_fill_xflags(&fa, 0);
		int err = vfs_fileattr_get(filp->f_path.dentry, &fa);
		if (err)
			return err;
		struct fsxattr xfa;
		memset(&xfa, 0, sizeof(xfa));
		xfa.fsx_xflags = fa.fsx_xflags;
		xfa.fsx_extsize = fa.fsx_extsize;
		xfa.fsx_nextents = fa.fsx_nextents;
		xfa.fsx_projid = fa.fsx_projid;
		xfa.fsx_cowextsize = fa.fsx_cowextsize;
		return copy_to_user(argp, &xfa, sizeof(xfa)) ? -EFAULT : 0;
	}
	case FS_IOC_FSSETXATTR: {
		struct fsxattr xfa;
		if (copy_from_user(&xfa, argp, sizeof(xfa)))
			return -EFAULT;
		struct fileattr fa;
		fileattr_fill_xflags(&fa, xfa.fsx_xflags);
		fa.fsx_extsize = xfa.fsx_extsize;
		fa.fsx_nextents = xfa.fsx_nextents;
		fa.fsx_projid = xfa.fsx_projid;
		fa.fsx_cowextsize = xfa.fsx_cowextsize;
		int err = mnt_want_write(filp->f_path.mnt);
		if (err)
			return err;
		err = vfs_fileattr_set(&nop_mnt_idmap, filp->f_path.dentry, &fa);
		mnt_drop_write(filp->f_path.mnt);
		return err;
	}
	case FS_IOC_GETFSUUID:
	case FS_IOC_GETFSSYSFSPATH:
		// No super block has an identifier or a device-tree name.
		return -ENOTTY;
	default:
		break;
	}
	if (S_ISREG(inode->i_mode)) {
		switch (cmd) {
		case FIBMAP: {
			if (!capable(CAP_SYS_RAWIO))
				return -EPERM;
			int block;
			if (get_user(block, user_ptr_cast<int>(argp)))
				return -EFAULT;
			if (block < 0)
				return -EINVAL;
			// No file system maps blocks: the answer is block 0.
			int zero = 0;
			int err = put_user(zero, user_ptr_cast<int>(argp));
			return err ? err : -EINVAL;
		}
		case FIONREAD: {
			loff_t left = i_size_read(inode) - filp->f_pos;
			return put_user((int)left, user_ptr_cast<int>(argp));
		}
		case FS_IOC_RESVSP:
		case FS_IOC_RESVSP64:
		case FS_IOC_UNRESVSP:
		case FS_IOC_UNRESVSP64:
		case FS_IOC_ZERO_RANGE:
			// Space reservation goes through fallocate, not built.
			return -EOPNOTSUPP;
		}
	}
	return -ENOIOCTLCMD;
}

extern "C" long vfs_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	if (!filp->f_op->unlocked_ioctl)
		return -ENOTTY;
	long error = filp->f_op->unlocked_ioctl(filp, cmd, arg);
	if (error == -ENOIOCTLCMD)
		error = -ENOTTY;
	return error;
}

extern "C" long ksys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg)
{
	struct file *f = fget(fd);
	if (!f)
		return -EBADF;
	long error = do_vfs_ioctl(f, fd, cmd, arg);
	if (error == -ENOIOCTLCMD)
		error = vfs_ioctl(f, cmd, arg);
	fput(f);
	return error;
}
