// The descriptor-based mount interface: filesystem contexts as open files
// (fsopen, fspick) with their message log, their configuration
// (fsconfig), and detached mounts (fsmount, open_tree) that move_mount
// attaches.

#include <kavro/fs.h>
#include <kavro/fs_context.h>
#include <kavro/fs_syscalls.h>
#include <kavro/fdtable.h>
#include <kavro/mount.h>
#include <kavro/namei.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/sprintf.h>
#include <kavro/printk.h>
#include <kavro/uaccess.h>
#include <kavro/uio.h>
#include <kavro/err.h>
#include <kavro/mm.h>
#include <uapi/kavro/fcntl.h>
#include <uapi/kavro/mount.h>
#include "internal.h"

// --- The context's message log ---

// Keeps a message for the context's reader; without a log (contexts of
// the old mount call) it goes to the kernel log.
extern "C" void logfc(struct fs_context *fc, char level, const char *fmt, ...)
{
	char *msg;
	va_list args;
	va_start(args, fmt);
	char text[256];
	vsnprintf(text, sizeof(text), fmt, args);
	va_end(args);
	struct fc_log *log = fc ? fc->log : nullptr;
	const char *prefix = fc && fc->fs_type ? fc->fs_type->name : "VFS";
	if (!log) {
		if (level == 'e')
			pr_err("%s: %s\n", prefix, text);
		else if (level == 'w')
			pr_warn("%s: %s\n", prefix, text);
		else
			pr_notice("%s: %s\n", prefix, text);
		return;
	}
	msg = kasprintf(GFP_KERNEL, "%c %s: %s\n", level, prefix, text);
	bool allocated = msg;
	if (!msg)
		msg = const_cast<char *>("OOM: Can't store error string");
	// A full ring loses its oldest message.
	if ((u8)(log->head - log->tail) == FC_LOG_SLOTS) {
		unsigned int old = log->tail & (FC_LOG_SLOTS - 1);
		if (log->need_free & (1U << old))
			kfree(log->buffer[old]);
		log->buffer[old] = nullptr;
		log->need_free &= ~(1U << old);
		log->tail++;
	}
	unsigned int index = log->head & (FC_LOG_SLOTS - 1);
	log->buffer[index] = msg;
	if (allocated)
		log->need_free |= 1U << index;
	else
		log->need_free &= ~(1U << index);
	log->head++;
}

// One whole message per read, oldest first.
static ssize_t fscontext_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
	struct fs_context *fc = static_cast<struct fs_context *>(iocb->ki_filp->private_data);
	struct fc_log *log = fc->log;
	int err = mutex_lock_interruptible(&fc->uapi_mutex);
	if (err)
		return err;
	if (log->head == log->tail) {
		mutex_unlock(&fc->uapi_mutex);
		return -ENODATA;
	}
	unsigned int index = log->tail & (FC_LOG_SLOTS - 1);
	char *p = log->buffer[index];
	size_t n = strlen(p);
	if (n > iov_iter_count(to)) {
		mutex_unlock(&fc->uapi_mutex);
		return -EMSGSIZE;
	}
	bool need_free = log->need_free & (1U << index);
	log->buffer[index] = nullptr;
	log->need_free &= ~(1U << index);
	log->tail++;
	mutex_unlock(&fc->uapi_mutex);
	ssize_t ret = copy_to_iter(p, n, to) == n ? (ssize_t)n : -EFAULT;
	if (need_free)
		kfree(p);
	return ret;
}

static int fscontext_release(struct inode *, struct file *file)
{
	struct fs_context *fc = static_cast<struct fs_context *>(file->private_data);
	if (fc) {
		file->private_data = nullptr;
		put_fs_context(fc);
	}
	return 0;
}

const struct file_operations fscontext_fops = {
	.read_iter = fscontext_read_iter,
	.release = fscontext_release,
};

// A descriptor for the context; the file owns the context from here on,
// or the context is dropped.
static long fscontext_create_fd(struct fs_context *fc, unsigned int o_flags)
{
	fc->log = static_cast<struct fc_log *>(kzalloc(sizeof(*fc->log), GFP_KERNEL));
	if (!fc->log) {
		put_fs_context(fc);
		return -ENOMEM;
	}
	int fd = anon_inode_getfd("[fscontext]", &fscontext_fops, fc, O_RDWR | o_flags);
	if (fd < 0)
		put_fs_context(fc);
	return fd;
}

extern "C" long ksys_fsopen(UserPtr<const char> fs_name, unsigned int flags)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (flags & ~FSOPEN_CLOEXEC)
		return -EINVAL;
	char *name = strndup_user(fs_name, PAGE_SIZE);
	if (IS_ERR(name))
		return PTR_ERR(name);
	struct file_system_type *type = get_fs_type(name);
	kfree(name);
	if (!type)
		return -ENODEV;
	struct fs_context *fc = fs_context_for_mount(type, 0);
	put_filesystem(type);
	if (IS_ERR(fc))
		return PTR_ERR(fc);
	fc->phase = FS_CONTEXT_CREATE_PARAMS;
	return fscontext_create_fd(fc, (flags & FSOPEN_CLOEXEC) ? O_CLOEXEC : 0);
}

extern "C" long ksys_fspick(int dfd, UserPtr<const char> path, unsigned int flags)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (flags & ~(FSPICK_CLOEXEC | FSPICK_SYMLINK_NOFOLLOW | FSPICK_NO_AUTOMOUNT |
		      FSPICK_EMPTY_PATH))
		return -EINVAL;
	unsigned int lookup_flags = LOOKUP_FOLLOW;
	if (flags & FSPICK_SYMLINK_NOFOLLOW)
		lookup_flags &= ~LOOKUP_FOLLOW;
	if (flags & FSPICK_EMPTY_PATH)
		lookup_flags |= LOOKUP_EMPTY;
	struct path target;
	int err = user_path_at(dfd, path, lookup_flags, &target);
	if (err)
		return err;
	struct fs_context *fc;
	if (target.mnt->mnt_root != target.dentry) {
		path_put(&target);
		return -EINVAL;
	}
	fc = fs_context_for_reconfigure(target.dentry, 0, 0);
	path_put(&target);
	if (IS_ERR(fc))
		return PTR_ERR(fc);
	fc->phase = FS_CONTEXT_RECONF_PARAMS;
	return fscontext_create_fd(fc, (flags & FSPICK_CLOEXEC) ? O_CLOEXEC : 0);
}

// Readies a context that finished a reconfiguration (or made its mount)
// for another one.
static int finish_clean_context(struct fs_context *fc)
{
	if (fc->phase != FS_CONTEXT_AWAITING_RECONF)
		return 0;
	int err = fc->fs_type->init_fs_context ? fc->fs_type->init_fs_context(fc) : 0;
	if (err < 0) {
		fc->phase = FS_CONTEXT_FAILED;
		return err;
	}
	fc->need_free = true;
	fc->phase = FS_CONTEXT_RECONF_PARAMS;
	return 0;
}

static int vfs_cmd_create(struct fs_context *fc)
{
	if (fc->phase != FS_CONTEXT_CREATE_PARAMS)
		return -EBUSY;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	fc->phase = FS_CONTEXT_CREATING;
	int ret = vfs_get_tree(fc);
	if (ret) {
		fc->phase = FS_CONTEXT_FAILED;
		return ret;
	}
	fc->phase = FS_CONTEXT_AWAITING_MOUNT;
	return 0;
}

static int vfs_cmd_reconfigure(struct fs_context *fc)
{
	if (fc->phase != FS_CONTEXT_RECONF_PARAMS)
		return -EBUSY;
	fc->phase = FS_CONTEXT_RECONFIGURING;
	if (!capable(CAP_SYS_ADMIN)) {
		fc->phase = FS_CONTEXT_FAILED;
		return -EPERM;
	}
	struct super_block *sb = fc->root->d_sb;
	mutex_lock(&sb->s_umount);
	int ret = reconfigure_super(fc);
	mutex_unlock(&sb->s_umount);
	if (ret) {
		fc->phase = FS_CONTEXT_FAILED;
		return ret;
	}
	vfs_clean_context(fc);
	return 0;
}

static int vfs_fsconfig_locked(struct fs_context *fc, unsigned int cmd, struct fs_parameter *param)
{
	int ret = finish_clean_context(fc);
	if (ret)
		return ret;
	switch (cmd) {
	case FSCONFIG_CMD_CREATE:
	case FSCONFIG_CMD_CREATE_EXCL:
		// File systems here make a new superblock on every mount, so
		// no existing one is ever reused.
		return vfs_cmd_create(fc);
	case FSCONFIG_CMD_RECONFIGURE:
		return vfs_cmd_reconfigure(fc);
	default:
		if (fc->phase != FS_CONTEXT_CREATE_PARAMS && fc->phase != FS_CONTEXT_RECONF_PARAMS)
			return -EBUSY;
		return vfs_parse_fs_param(fc, param);
	}
}

// Checks the arguments a command takes against what it was given.
static int fsconfig_check_args(unsigned int cmd, bool key, bool value, int aux)
{
	switch (cmd) {
	case FSCONFIG_SET_FLAG:
		return key && !value && !aux ? 0 : -EINVAL;
	case FSCONFIG_SET_STRING:
		return key && value && !aux ? 0 : -EINVAL;
	case FSCONFIG_SET_BINARY:
		return key && value && aux > 0 && aux <= 1024 * 1024 ? 0 : -EINVAL;
	case FSCONFIG_SET_PATH:
	case FSCONFIG_SET_PATH_EMPTY:
		return key && value && (aux == AT_FDCWD || aux >= 0) ? 0 : -EINVAL;
	case FSCONFIG_SET_FD:
		return key && !value && aux >= 0 ? 0 : -EINVAL;
	case FSCONFIG_CMD_CREATE:
	case FSCONFIG_CMD_RECONFIGURE:
	case FSCONFIG_CMD_CREATE_EXCL:
		return !key && !value && !aux ? 0 : -EINVAL;
	default:
		return -EOPNOTSUPP;
	}
}

extern "C" long ksys_fsconfig(int fd, unsigned int cmd, UserPtr<const char> _key,
			      UserPtr<const void> _value, int aux)
{
	if (fd < 0)
		return -EINVAL;
	long ret = fsconfig_check_args(cmd, (bool)_key, (bool)_value, aux);
	if (ret)
		return ret;
	struct file *f = fget(fd);
	if (!f)
		return -EBADF;
	struct fs_context *fc = static_cast<struct fs_context *>(f->private_data);
	struct fs_parameter param = {};
	ret = -EINVAL;
	if (f->f_op != &fscontext_fops)
		goto out_f;
	// Every file system here takes its options as flags and strings, as
	// the old mount call gives them: binary, path and descriptor values
	// have no taker.
	ret = -EOPNOTSUPP;
	if (cmd == FSCONFIG_SET_BINARY || cmd == FSCONFIG_SET_PATH || cmd == FSCONFIG_SET_PATH_EMPTY ||
	    cmd == FSCONFIG_SET_FD)
		goto out_f;
	if (_key) {
		char *key = strndup_user(_key, 256);
		if (IS_ERR(key)) {
			ret = PTR_ERR(key);
			goto out_f;
		}
		param.key = key;
	}
	if (cmd == FSCONFIG_SET_STRING) {
		param.type = fs_value_is_string;
		param.string = strndup_user(UserPtr<const char>::from_addr(_value.addr()), 256);
		if (IS_ERR(param.string)) {
			ret = PTR_ERR(param.string);
			param.string = nullptr;
			goto out_key;
		}
		param.size = strlen(param.string);
	} else if (cmd == FSCONFIG_SET_FLAG) {
		param.type = fs_value_is_flag;
	}
	ret = mutex_lock_interruptible(&fc->uapi_mutex);
	if (!ret) {
		ret = vfs_fsconfig_locked(fc, cmd, &param);
		mutex_unlock(&fc->uapi_mutex);
	}
out_key:
	kfree(param.string);
	kfree(param.key);
out_f:
	fput(f);
	return ret;
}

// --- Detached mounts ---

static unsigned int attr_flags_to_mnt_flags(u64 attr_flags)
{
	unsigned int mnt_flags = 0;
	if (attr_flags & MOUNT_ATTR_RDONLY)
		mnt_flags |= MNT_READONLY;
	if (attr_flags & MOUNT_ATTR_NOSUID)
		mnt_flags |= MNT_NOSUID;
	if (attr_flags & MOUNT_ATTR_NODEV)
		mnt_flags |= MNT_NODEV;
	if (attr_flags & MOUNT_ATTR_NOEXEC)
		mnt_flags |= MNT_NOEXEC;
	if (attr_flags & MOUNT_ATTR_NODIRATIME)
		mnt_flags |= MNT_NODIRATIME;
	if (attr_flags & MOUNT_ATTR_NOSYMFOLLOW)
		mnt_flags |= MNT_NOSYMFOLLOW;
	return mnt_flags;
}

static long install_new_fd(struct file *file, unsigned int o_flags)
{
	if (IS_ERR(file))
		return PTR_ERR(file);
	int fd = get_unused_fd_flags(o_flags);
	if (fd < 0) {
		fput(file);
		return fd;
	}
	fd_install(fd, file);
	return fd;
}

extern "C" long ksys_fsmount(int fs_fd, unsigned int flags, unsigned int attr_flags)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if ((flags & ~FSMOUNT_CLOEXEC) || (attr_flags & ~0x2000ffU))
		return -EINVAL;
	unsigned int mnt_flags = attr_flags_to_mnt_flags(attr_flags);
	switch (attr_flags & MOUNT_ATTR__ATIME) {
	case MOUNT_ATTR_RELATIME:
		mnt_flags |= MNT_RELATIME;
		break;
	case MOUNT_ATTR_NOATIME:
		mnt_flags |= MNT_NOATIME;
		break;
	case MOUNT_ATTR_STRICTATIME:
		break;
	default:
		return -EINVAL;
	}
	struct file *f = fget(fs_fd);
	if (!f)
		return -EBADF;
	long ret = -EINVAL;
	struct fs_context *fc = static_cast<struct fs_context *>(f->private_data);
	struct vfsmount *mnt;
	if (f->f_op != &fscontext_fops)
		goto out_f;
	ret = mutex_lock_interruptible(&fc->uapi_mutex);
	if (ret)
		goto out_f;
	ret = -EINVAL;
	if (!fc->root)
		goto out_unlock;
	ret = -EBUSY;
	if (fc->phase != FS_CONTEXT_AWAITING_MOUNT)
		goto out_unlock;
	mnt = vfs_create_mount(fc);
	if (IS_ERR(mnt)) {
		ret = PTR_ERR(mnt);
		goto out_unlock;
	}
	mnt->mnt_flags |= mnt_flags;
	// The context serves to reconfigure the new superblock from now on.
	vfs_clean_context(fc);
	ret = install_new_fd(open_detached_mount(mnt), (flags & FSMOUNT_CLOEXEC) ? O_CLOEXEC : 0);
out_unlock:
	mutex_unlock(&fc->uapi_mutex);
out_f:
	fput(f);
	return ret;
}

extern "C" long ksys_open_tree(int dfd, UserPtr<const char> filename, unsigned int flags)
{
	const unsigned int valid = AT_EMPTY_PATH | AT_NO_AUTOMOUNT | AT_RECURSIVE |
				   AT_SYMLINK_NOFOLLOW | OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC;
	if (flags & ~valid)
		return -EINVAL;
	if ((flags & (AT_RECURSIVE | OPEN_TREE_CLONE)) == AT_RECURSIVE)
		return -EINVAL;
	unsigned int lookup_flags = LOOKUP_FOLLOW;
	if (flags & AT_SYMLINK_NOFOLLOW)
		lookup_flags &= ~LOOKUP_FOLLOW;
	if (flags & AT_EMPTY_PATH)
		lookup_flags |= LOOKUP_EMPTY;
	bool detached = flags & OPEN_TREE_CLONE;
	if (detached && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	struct path path;
	int err = user_path_at(dfd, filename, lookup_flags, &path);
	if (err)
		return err;
	struct file *file = detached ? open_detached_copy(&path, flags & AT_RECURSIVE)
				     : dentry_open(&path, O_PATH);
	path_put(&path);
	return install_new_fd(file, (flags & OPEN_TREE_CLOEXEC) ? O_CLOEXEC : 0);
}

// A request longer than the record this kernel knows must be zero beyond it.
static int copy_mount_attr(struct mount_attr *attr, UserPtr<struct mount_attr> uattr, size_t usize)
{
	if (copy_from_user(attr, uattr, sizeof(*attr)))
		return -EFAULT;
	UserPtr<const u8> rest = user_ptr_cast<const u8>(uattr) + (long)sizeof(*attr);
	for (size_t done = sizeof(*attr); done < usize;) {
		u8 chunk[64];
		size_t n = min(sizeof(chunk), usize - done);
		if (copy_from_user(chunk, rest, n))
			return -EFAULT;
		for (size_t i = 0; i < n; i++)
			if (chunk[i])
				return -E2BIG;
		rest = rest + (long)n;
		done += n;
	}
	return 0;
}

static int build_mount_kattr(const struct mount_attr *attr, unsigned int flags,
			     struct mount_kattr *kattr)
{
	unsigned int lookup_flags = LOOKUP_FOLLOW;
	if (flags & AT_SYMLINK_NOFOLLOW)
		lookup_flags &= ~LOOKUP_FOLLOW;
	if (flags & AT_EMPTY_PATH)
		lookup_flags |= LOOKUP_EMPTY;
	*kattr = {0, 0, 0, lookup_flags, (flags & AT_RECURSIVE) != 0};
	const u64 types = MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE;
	if ((attr->propagation & ~types) || (attr->propagation & (attr->propagation - 1)))
		return -EINVAL;
	kattr->propagation = (unsigned int)attr->propagation;
	if ((attr->attr_set | attr->attr_clr) & ~0x3000ffULL)
		return -EINVAL;
	kattr->attr_set = attr_flags_to_mnt_flags(attr->attr_set);
	kattr->attr_clr = attr_flags_to_mnt_flags(attr->attr_clr);
	// The access-time field is replaced as a whole or not at all.
	if (attr->attr_clr & MOUNT_ATTR__ATIME) {
		if ((attr->attr_clr & MOUNT_ATTR__ATIME) != MOUNT_ATTR__ATIME)
			return -EINVAL;
		kattr->attr_clr |= MNT_RELATIME | MNT_NOATIME;
		switch (attr->attr_set & MOUNT_ATTR__ATIME) {
		case MOUNT_ATTR_RELATIME:
			kattr->attr_set |= MNT_RELATIME;
			break;
		case MOUNT_ATTR_NOATIME:
			kattr->attr_set |= MNT_NOATIME;
			break;
		case MOUNT_ATTR_STRICTATIME:
			break;
		default:
			return -EINVAL;
		}
	} else if (attr->attr_set & MOUNT_ATTR__ATIME) {
		return -EINVAL;
	}
	// An id mapping cannot be removed; one is set from a user namespace's
	// file, and no descriptor refers to one here.
	if (attr->attr_clr & MOUNT_ATTR_IDMAP)
		return -EINVAL;
	if (attr->attr_set & MOUNT_ATTR_IDMAP) {
		if (attr->userns_fd > (u64)INT_MAX)
			return -EINVAL;
		struct file *f = fget((unsigned int)attr->userns_fd);
		if (!f)
			return -EBADF;
		fput(f);
		return -EINVAL;
	}
	return 0;
}

extern "C" long ksys_mount_setattr(int dfd, UserPtr<const char> path, unsigned int flags,
				   UserPtr<struct mount_attr> uattr, size_t usize)
{
	if (flags & ~(AT_EMPTY_PATH | AT_RECURSIVE | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT))
		return -EINVAL;
	if (usize > PAGE_SIZE)
		return -E2BIG;
	if (usize < MOUNT_ATTR_SIZE_VER0)
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	struct mount_attr attr;
	int err = copy_mount_attr(&attr, uattr, usize);
	if (err)
		return err;
	if (!attr.attr_set && !attr.attr_clr && !attr.propagation)
		return 0;
	struct mount_kattr kattr;
	err = build_mount_kattr(&attr, flags, &kattr);
	if (err)
		return err;
	struct path target;
	err = user_path_at(dfd, path, kattr.lookup_flags, &target);
	if (err)
		return err;
	err = do_mount_setattr(&target, &kattr);
	path_put(&target);
	return err;
}

extern "C" long ksys_move_mount(int from_dfd, UserPtr<const char> from_pathname, int to_dfd,
				UserPtr<const char> to_pathname, unsigned int flags)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (flags & ~MOVE_MOUNT__MASK)
		return -EINVAL;
	if ((flags & (MOVE_MOUNT_BENEATH | MOVE_MOUNT_SET_GROUP)) ==
	    (MOVE_MOUNT_BENEATH | MOVE_MOUNT_SET_GROUP))
		return -EINVAL;
	// Mounting beneath and sharing a group are not built.
	if (flags & (MOVE_MOUNT_BENEATH | MOVE_MOUNT_SET_GROUP))
		return -EINVAL;
	unsigned int lflags = 0;
	if (flags & MOVE_MOUNT_F_SYMLINKS)
		lflags |= LOOKUP_FOLLOW;
	if (flags & MOVE_MOUNT_F_EMPTY_PATH)
		lflags |= LOOKUP_EMPTY;
	struct path from_path, to_path;
	int ret = user_path_at(from_dfd, from_pathname, lflags, &from_path);
	if (ret)
		return ret;
	lflags = 0;
	if (flags & MOVE_MOUNT_T_SYMLINKS)
		lflags |= LOOKUP_FOLLOW;
	if (flags & MOVE_MOUNT_T_EMPTY_PATH)
		lflags |= LOOKUP_EMPTY;
	ret = user_path_at(to_dfd, to_pathname, lflags, &to_path);
	if (!ret) {
		ret = do_move_mount(&from_path, &to_path);
		path_put(&to_path);
	}
	path_put(&from_path);
	return ret;
}
