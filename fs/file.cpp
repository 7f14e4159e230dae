// Open files: allocation, references, opening an inode, read, write,
// seek, truncation and attribute changes.

#include <kavro/mnt_idmapping.h>
#include <kavro/fs.h>
#include <kavro/delayed_call.h>
#include <kavro/pagemap.h>
#include <kavro/cdev.h>
#include <kavro/namei.h>
#include <kavro/mount.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/printk.h>
#include <kavro/uio.h>
#include <kavro/pipe_fs_i.h>
#include "internal.h"

static struct kmem_cache *filp_cachep;
static atomic_long_t nr_files;

extern "C" struct file *alloc_empty_file(int flags)
{
	struct file *f = static_cast<struct file *>(kmem_cache_alloc(filp_cachep, GFP_KERNEL));
	if (!f)
		return static_cast<struct file *>(ERR_PTR(-ENOMEM));
	memset(f, 0, sizeof(*f));
	spin_lock_init(&f->f_lock);
	mutex_init(&f->f_pos_lock);
	atomic_long_set(&f->f_count, 1);
	f->f_flags = flags;
	f->f_mode = (fmode_t)((flags + 1) & O_ACCMODE); // O_RDONLY..O_RDWR -> FMODE_READ|WRITE
	atomic_long_inc(&nr_files);
	return f;
}

extern "C" struct file *get_file(struct file *f)
{
	atomic_long_inc(&f->f_count);
	return f;
}

static void __fput(struct file *file)
{
	struct inode *inode = file->f_inode;
	if ((file->f_mode & FMODE_OPENED) && file->f_op && file->f_op->release)
		file->f_op->release(inode, file);
	if (inode && S_ISCHR(inode->i_mode) && inode->i_cdev && (file->f_mode & FMODE_OPENED) &&
	    !(file->f_mode & FMODE_PATH))
		cdev_put(inode->i_cdev);
	if (inode && (file->f_mode & FMODE_WRITE) && !(file->f_mode & FMODE_PATH))
		atomic_dec(&inode->i_writecount);
	if (file->f_mode & FMODE_WRITER)
		mnt_put_write_access(file->f_path.mnt);
	if (file->f_mode & FMODE_NEED_UNMOUNT)
		dissolve_on_fput(file->f_path.mnt);
	if (file->f_path.dentry)
		path_put(&file->f_path);
	atomic_long_dec(&nr_files);
	kmem_cache_free(filp_cachep, file);
}

// The last reference closes the file at once: without task work the
// release runs in the caller's context.
extern "C" void fput(struct file *file)
{
	if (atomic_long_dec_and_test(&file->f_count))
		__fput(file);
}

extern "C" void __fput_sync(struct file *file) { fput(file); }
extern "C" void flush_delayed_fput(void) {}

extern "C" int filp_close(struct file *filp, void *id)
{
	int retval = 0;
	if (filp->f_op && filp->f_op->flush && !(filp->f_mode & FMODE_PATH))
		retval = filp->f_op->flush(filp, id);
	fput(filp);
	return retval;
}

extern "C" int vfs_open(const struct path *path, struct file *f)
{
	struct inode *inode = path->dentry->d_inode;
	f->f_path = *path;
	path_get(path);
	f->f_inode = inode;
	f->f_mapping = inode->i_mapping;
	f->f_wb_err = filemap_sample_wb_err(f->f_mapping);
	file_ra_state_init(&f->f_ra, f->f_mapping);
	if (f->f_flags & O_PATH) {
		f->f_mode = FMODE_PATH | FMODE_OPENED;
		static const struct file_operations empty_fops = {};
		f->f_op = &empty_fops;
		return 0;
	}
	if (f->f_mode & FMODE_WRITE) {
		// The file holds write access on its mount until its release; a
		// refused open leaves nothing for the release to give back.
		int err = mnt_get_write_access(path->mnt);
		if (err) {
			f->f_mode &= ~FMODE_WRITE;
			return err;
		}
		f->f_mode |= FMODE_WRITER;
		atomic_inc(&inode->i_writecount);
	}
	f->f_mode |= FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
	f->f_op = inode->i_fop;
	if (!f->f_op) {
		return -ENODEV;
	}
	if (f->f_op->open) {
		int err = f->f_op->open(inode, f);
		if (err) {
			if (f->f_mode & FMODE_WRITE) {
				atomic_dec(&inode->i_writecount);
				f->f_mode &= ~FMODE_WRITE;
			}
			if (f->f_mode & FMODE_WRITER) {
				mnt_put_write_access(path->mnt);
				f->f_mode &= ~FMODE_WRITER;
			}
			return err;
		}
	}
	f->f_mode |= FMODE_OPENED;
	if ((f->f_mode & FMODE_READ) && (f->f_op->read || f->f_op->read_iter))
		f->f_mode |= FMODE_CAN_READ;
	if ((f->f_mode & FMODE_WRITE) && (f->f_op->write || f->f_op->write_iter))
		f->f_mode |= FMODE_CAN_WRITE;
	f->f_flags &= ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC);
	return 0;
}

// A file on a new entry that lives in no directory of the mount's tree.
// The inode reference passes to the file; on failure the caller still owns
// it.
extern "C" struct file *alloc_file_pseudo(struct inode *inode, struct vfsmount *mnt,
					  const char *name, int flags,
					  const struct file_operations *fops)
{
	struct qstr this_name = QSTR_INIT(name, (u32)strlen(name));
	struct path path;
	path.dentry = d_alloc_pseudo(mnt->mnt_sb, &this_name);
	if (!path.dentry)
		return static_cast<struct file *>(ERR_PTR(-ENOMEM));
	path.mnt = mntget(mnt);
	d_instantiate(path.dentry, inode);
	struct file *f = alloc_empty_file(flags);
	if (IS_ERR(f)) {
		ihold(inode);
		path_put(&path);
		return f;
	}
	f->f_path = path;
	f->f_inode = inode;
	f->f_mapping = inode->i_mapping;
	f->f_wb_err = filemap_sample_wb_err(f->f_mapping);
	f->f_ra.prev_pos = -1;
	f->f_op = fops;
	if (fops->llseek)
		f->f_mode |= FMODE_LSEEK;
	if ((f->f_mode & FMODE_READ) && (fops->read || fops->read_iter))
		f->f_mode |= FMODE_CAN_READ;
	if (f->f_mode & FMODE_WRITE) {
		// The release drops what every writable file holds.
		atomic_inc(&inode->i_writecount);
		if (fops->write || fops->write_iter)
			f->f_mode |= FMODE_CAN_WRITE;
	}
	f->f_mode |= FMODE_OPENED;
	return f;
}

extern "C" struct file *dentry_open(const struct path *path, int flags)
{
	struct file *f = alloc_empty_file(flags);
	if (IS_ERR(f))
		return f;
	int err = vfs_open(path, f);
	if (err) {
		fput(f);
		return static_cast<struct file *>(ERR_PTR(err));
	}
	return f;
}

extern "C" int finish_open_simple(struct file *file, int error)
{
	if (error)
		return error;
	struct path p = file->f_path;
	// The unnamed file's entry is already in f_path: open it in place.
	struct inode *inode = p.dentry->d_inode;
	file->f_inode = inode;
	file->f_mapping = inode->i_mapping;
	file->f_wb_err = filemap_sample_wb_err(file->f_mapping);
	file->f_ra.prev_pos = -1;
	file->f_op = inode->i_fop;
	if (file->f_mode & FMODE_WRITE)
		atomic_inc(&inode->i_writecount);
	file->f_mode |= FMODE_OPENED | FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
	if ((file->f_mode & FMODE_READ) && (file->f_op->read || file->f_op->read_iter))
		file->f_mode |= FMODE_CAN_READ;
	if ((file->f_mode & FMODE_WRITE) && (file->f_op->write || file->f_op->write_iter))
		file->f_mode |= FMODE_CAN_WRITE;
	return 0;
}

extern "C" int generic_file_open(struct inode *inode, struct file *filp)
{
	if (!(filp->f_flags & O_LARGEFILE) && i_size_read(inode) > 0x7fffffff)
		return -EOVERFLOW;
	return 0;
}

extern "C" int nonseekable_open(struct inode *, struct file *filp)
{
	filp->f_mode &= ~(FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE);
	return 0;
}

// --- Read and write ---

extern "C" int rw_verify_area(struct file *file, const loff_t *ppos, size_t count)
{
	if ((ssize_t)count < 0)
		return -EINVAL;
	if (ppos) {
		loff_t pos = *ppos;
		if (pos < 0)
			return -EINVAL;
		if (count > (size_t)(MAX_LFS_FILESIZE - pos))
			return -EOVERFLOW;
	}
	(void)file;
	return 0;
}


extern "C" ssize_t kernel_read(struct file *file, void *buf, size_t count, loff_t *pos)
{
	if (!(file->f_mode & FMODE_READ))
		return -EBADF;
	if (!(file->f_mode & FMODE_CAN_READ))
		return -EINVAL;
	int ret = rw_verify_area(file, pos, count);
	if (ret)
		return ret;
	if (count > (size_t)MAX_RW_COUNT)
		count = MAX_RW_COUNT;
	if (file->f_op->read)
		return file->f_op->read(file, static_cast<char *>(buf), count, pos);
	struct kvec iov = {.iov_base = buf, .iov_len = count};
	struct iov_iter iter;
	iov_iter_kvec(&iter, ITER_DEST, &iov, 1, count);
	struct kiocb kiocb = {.ki_filp = file, .ki_pos = pos ? *pos : 0, .ki_flags = 0};
	ssize_t r = file->f_op->read_iter(&kiocb, &iter);
	if (pos)
		*pos = kiocb.ki_pos;
	return r;
}

extern "C" ssize_t kernel_write(struct file *file, const void *buf, size_t count, loff_t *pos)
{
	if (!(file->f_mode & FMODE_WRITE))
		return -EBADF;
	if (!(file->f_mode & FMODE_CAN_WRITE))
		return -EINVAL;
	int ret = rw_verify_area(file, pos, count);
	if (ret)
		return ret;
	if (count > (size_t)MAX_RW_COUNT)
		count = MAX_RW_COUNT;
	ssize_t r;
	file_start_write(file);
	if (file->f_op->write) {
		r = file->f_op->write(file, static_cast<const char *>(buf), count, pos);
	} else {
		struct kvec iov = {.iov_base = const_cast<void *>(buf), .iov_len = count};
		struct iov_iter iter;
		iov_iter_kvec(&iter, ITER_SOURCE, &iov, 1, count);
		struct kiocb kiocb = {.ki_filp = file, .ki_pos = pos ? *pos : 0, .ki_flags = 0};
		if (file->f_flags & O_APPEND)
			kiocb.ki_flags |= IOCB_APPEND;
		r = file->f_op->write_iter(&kiocb, &iter);
		if (pos)
			*pos = kiocb.ki_pos;
	}
	file_end_write(file);
	return r;
}

extern "C" ssize_t vfs_read(struct file *file, char *buf, size_t count, loff_t *pos)
{
	return kernel_read(file, buf, count, pos);
}

extern "C" ssize_t vfs_write(struct file *file, const char *buf, size_t count, loff_t *pos)
{
	return kernel_write(file, buf, count, pos);
}

// --- Seeking ---

extern "C" loff_t generic_file_llseek_size(struct file *file, loff_t offset, int whence,
					   loff_t maxsize, loff_t eof)
{
	switch (whence) {
	case SEEK_END:
		offset += eof;
		break;
	case SEEK_CUR:
		if (offset == 0)
			return file->f_pos;
		mutex_lock(&file->f_pos_lock);
		offset += file->f_pos;
		if (offset < 0 || offset > maxsize) {
			mutex_unlock(&file->f_pos_lock);
			return -EINVAL;
		}
		file->f_pos = offset;
		mutex_unlock(&file->f_pos_lock);
		return offset;
	case SEEK_DATA:
		if ((unsigned long long)offset >= (unsigned long long)eof)
			return -ENXIO;
		break;
	case SEEK_HOLE:
		if ((unsigned long long)offset >= (unsigned long long)eof)
			return -ENXIO;
		offset = eof;
		break;
	case SEEK_SET:
		break;
	default:
		return -EINVAL;
	}
	if (offset < 0 || offset > maxsize)
		return -EINVAL;
	if (offset != file->f_pos) {
		file->f_pos = offset;
		file->f_version = 0;
	}
	return offset;
}

extern "C" loff_t generic_file_llseek(struct file *file, loff_t offset, int whence)
{
	struct inode *inode = file->f_mapping->host;
	return generic_file_llseek_size(file, offset, whence, inode->i_sb->s_maxbytes,
					i_size_read(inode));
}

extern "C" loff_t default_llseek(struct file *file, loff_t offset, int whence)
{
	return generic_file_llseek_size(file, offset, whence, MAX_LFS_FILESIZE,
					i_size_read(file_inode(file)));
}

extern "C" loff_t noop_llseek(struct file *file, loff_t, int) { return file->f_pos; }
extern "C" loff_t no_llseek(struct file *, loff_t, int) { return -ESPIPE; }

extern "C" loff_t vfs_llseek(struct file *file, loff_t offset, int whence)
{
	if (!(file->f_mode & FMODE_LSEEK))
		return -ESPIPE;
	if (file->f_mode & FMODE_PATH)
		return -EBADF;
	if (!file->f_op->llseek)
		return default_llseek(file, offset, whence);
	return file->f_op->llseek(file, offset, whence);
}

extern "C" int iterate_dir(struct file *file, struct dir_context *ctx)
{
	struct inode *inode = file_inode(file);
	if (!file->f_op->iterate_shared)
		return -ENOTDIR;
	inode_lock_shared(inode);
	int res = -ENOENT;
	if (!IS_DEADDIR(inode)) {
		ctx->pos = file->f_pos;
		res = file->f_op->iterate_shared(file, ctx);
		file->f_pos = ctx->pos;
		touch_atime(&file->f_path);
	}
	inode_unlock_shared(inode);
	return res;
}

extern "C" int noop_fsync(struct file *, loff_t, loff_t, int) { return 0; }

// --- Attribute changes ---

extern "C" int inode_newsize_ok(const struct inode *inode, loff_t offset)
{
	if (offset < 0)
		return -EINVAL;
	if (inode->i_size < offset && offset > inode->i_sb->s_maxbytes)
		return -EFBIG;
	return 0;
}

extern "C" int may_setattr(struct mnt_idmap *idmap, struct inode *inode, unsigned int ia_valid)
{
	if (ia_valid & (ATTR_MODE | ATTR_UID | ATTR_GID | ATTR_TIMES_SET)) {
		if (IS_IMMUTABLE(inode) || IS_APPEND(inode))
			return -EPERM;
	}
	// Setting both times to now needs only write access.
	if (ia_valid & ATTR_TOUCH) {
		if (IS_IMMUTABLE(inode))
			return -EPERM;
		if (!inode_owner_or_capable(idmap, inode))
			return inode_permission(idmap, inode, MAY_WRITE);
	}
	return 0;
}

// The set-group-id bit goes unless it only marks mandatory locking (no
// group execute) and the caller is in the file's group or may keep it.
extern "C" int setattr_should_drop_sgid(struct mnt_idmap *idmap, const struct inode *inode)
{
	umode_t mode = inode->i_mode;
	if (!(mode & S_ISGID))
		return 0;
	if (mode & S_IXGRP)
		return ATTR_KILL_SGID;
	if (!in_group_or_capable(idmap, inode, i_gid_into_vfsgid(idmap, inode)))
		return ATTR_KILL_SGID;
	return 0;
}

extern "C" int setattr_should_drop_suidgid(struct mnt_idmap *idmap, struct inode *inode)
{
	umode_t mode = inode->i_mode;
	int kill = (mode & S_ISUID) ? ATTR_KILL_SUID : 0;
	kill |= setattr_should_drop_sgid(idmap, inode);
	if (kill && !capable(CAP_FSETID) && S_ISREG(mode))
		return kill;
	return 0;
}

// An owner change: a no-op by the owner, or with CAP_CHOWN over the
// inode, or over an owner the mount cannot show by a caller privileged in
// the file system's namespace.
static bool chown_ok(struct mnt_idmap *idmap, const struct inode *inode, vfsuid_t ia_vfsuid)
{
	vfsuid_t vfsuid = i_uid_into_vfsuid(idmap, inode);
	if (vfsuid_eq_kuid(vfsuid, current_fsuid()) && vfsuid_eq(ia_vfsuid, vfsuid))
		return true;
	if (capable_wrt_inode_uidgid(idmap, inode, CAP_CHOWN))
		return true;
	return !vfsuid_valid(vfsuid) && ns_capable(i_user_ns(inode), CAP_CHOWN);
}

// A group change: by the owner to the same group or to one it is in, or
// with the privileges of chown_ok.
static bool chgrp_ok(struct mnt_idmap *idmap, const struct inode *inode, vfsgid_t ia_vfsgid)
{
	vfsuid_t vfsuid = i_uid_into_vfsuid(idmap, inode);
	vfsgid_t vfsgid = i_gid_into_vfsgid(idmap, inode);
	if (vfsuid_eq_kuid(vfsuid, current_fsuid())) {
		if (vfsgid_eq(ia_vfsgid, vfsgid))
			return true;
		if (vfsgid_in_group_p(ia_vfsgid))
			return true;
	}
	if (capable_wrt_inode_uidgid(idmap, inode, CAP_CHOWN))
		return true;
	return !vfsgid_valid(vfsgid) && ns_capable(i_user_ns(inode), CAP_CHOWN);
}

// Whether the caller may make the change; owners in the change and in the
// inode are compared as seen through the mount (idmap).
extern "C" int setattr_prepare(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr)
{
	struct inode *inode = dentry->d_inode;
	unsigned int ia_valid = attr->ia_valid;
	idmap = mnt_idmap_or_nop(idmap);
	if (ia_valid & ATTR_SIZE) {
		int error = inode_newsize_ok(inode, attr->ia_size);
		if (error)
			return error;
	}
	if (ia_valid & ATTR_FORCE)
		return 0;
	if ((ia_valid & ATTR_UID) && !chown_ok(idmap, inode, attr->ia_vfsuid))
		return -EPERM;
	if ((ia_valid & ATTR_GID) && !chgrp_ok(idmap, inode, attr->ia_vfsgid))
		return -EPERM;
	if (ia_valid & ATTR_MODE) {
		if (!inode_owner_or_capable(idmap, inode))
			return -EPERM;
		vfsgid_t vfsgid = (ia_valid & ATTR_GID) ? attr->ia_vfsgid : i_gid_into_vfsgid(idmap, inode);
		// Not an error: the bit is only left off.
		if (!in_group_or_capable(idmap, inode, vfsgid))
			attr->ia_mode &= ~S_ISGID;
	}
	if (ia_valid & (ATTR_MTIME_SET | ATTR_ATIME_SET | ATTR_TIMES_SET)) {
		if (!inode_owner_or_capable(idmap, inode))
			return -EPERM;
	}
	return 0;
}

// Stores a checked change (not the size): owners go back from
// mount-relative to file-system ids.
extern "C" void setattr_copy(struct mnt_idmap *idmap, struct inode *inode, const struct iattr *attr)
{
	unsigned int ia_valid = attr->ia_valid;
	idmap = mnt_idmap_or_nop(idmap);
	i_uid_update(idmap, attr, inode);
	i_gid_update(idmap, attr, inode);
	if (ia_valid & ATTR_ATIME)
		inode->i_atime = attr->ia_atime;
	if (ia_valid & ATTR_MTIME)
		inode->i_mtime = attr->ia_mtime;
	if (ia_valid & ATTR_CTIME)
		inode->i_ctime = attr->ia_ctime;
	if (ia_valid & ATTR_MODE) {
		umode_t mode = attr->ia_mode;
		if (!in_group_or_capable(idmap, inode, i_gid_into_vfsgid(idmap, inode)))
			mode &= ~S_ISGID;
		inode->i_mode = mode;
	}
}

extern "C" int notify_change(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr,
			     struct inode **)
{
	struct inode *inode = dentry->d_inode;
	umode_t mode = inode->i_mode;
	idmap = mnt_idmap_or_nop(idmap);
	int error = may_setattr(idmap, inode, attr->ia_valid);
	if (error)
		return error;
	if (attr->ia_valid & ATTR_MODE) {
		// A symbolic link's mode means nothing and never changes.
		if (S_ISLNK(mode))
			return -EOPNOTSUPP;
		attr->ia_mode = (attr->ia_mode & S_IALLUGO) | (mode & S_IFMT);
	}
	struct timespec64 now = current_time(inode);
	attr->ia_ctime = now;
	if (!(attr->ia_valid & ATTR_ATIME_SET))
		attr->ia_atime = now;
	else
		attr->ia_atime = timestamp_truncate(attr->ia_atime, inode);
	if (!(attr->ia_valid & ATTR_MTIME_SET))
		attr->ia_mtime = now;
	else
		attr->ia_mtime = timestamp_truncate(attr->ia_mtime, inode);
	// No security module keeps privileges on files: nothing to remove.
	attr->ia_valid &= ~ATTR_KILL_PRIV;

	unsigned int ia_valid = attr->ia_valid;
	// A caller asks for the set-id bits to go, or sets a mode: never both.
	BUG_ON((ia_valid & (ATTR_KILL_SUID | ATTR_KILL_SGID)) && (ia_valid & ATTR_MODE));
	if ((ia_valid & ATTR_KILL_SUID) && (mode & S_ISUID)) {
		ia_valid = attr->ia_valid |= ATTR_MODE;
		attr->ia_mode = mode & ~S_ISUID;
	}
	if ((ia_valid & ATTR_KILL_SGID) && (mode & S_ISGID)) {
		if (!(ia_valid & ATTR_MODE)) {
			ia_valid = attr->ia_valid |= ATTR_MODE;
			attr->ia_mode = mode;
		}
		attr->ia_mode &= ~S_ISGID;
	}
	if (!(ia_valid & ~(ATTR_KILL_SUID | ATTR_KILL_SGID)))
		return 0;

	// Only ids the file system can store are written, and a file whose
	// owner the mount cannot show changes only by being given one.
	struct user_namespace *fs_userns = i_user_ns(inode);
	if (ia_valid & ATTR_UID) {
		if (!vfsuid_has_fsmapping(idmap, fs_userns, attr->ia_vfsuid))
			return -EOVERFLOW;
	} else if (!vfsuid_valid(i_uid_into_vfsuid(idmap, inode))) {
		return -EOVERFLOW;
	}
	if (ia_valid & ATTR_GID) {
		if (!vfsgid_has_fsmapping(idmap, fs_userns, attr->ia_vfsgid))
			return -EOVERFLOW;
	} else if (!vfsgid_valid(i_gid_into_vfsgid(idmap, inode))) {
		return -EOVERFLOW;
	}

	if (inode->i_op->setattr)
		return inode->i_op->setattr(idmap, dentry, attr);
	return simple_setattr(idmap, dentry, attr);
}

extern "C" int do_truncate(struct mnt_idmap *idmap, struct dentry *dentry, loff_t length,
			   unsigned int time_attrs, struct file *filp)
{
	if (length < 0)
		return -EINVAL;
	struct iattr newattrs = {};
	newattrs.ia_size = length;
	newattrs.ia_valid = ATTR_SIZE | time_attrs;
	if (filp) {
		newattrs.ia_file = filp;
		newattrs.ia_valid |= ATTR_FILE;
	}
	struct inode *inode = dentry->d_inode;
	inode_lock(inode);
	int ret = notify_change(idmap, dentry, &newattrs, nullptr);
	inode_unlock(inode);
	return ret;
}

extern "C" int vfs_truncate(const struct path *path, loff_t length)
{
	struct inode *inode = path->dentry->d_inode;
	if (S_ISDIR(inode->i_mode))
		return -EISDIR;
	if (!S_ISREG(inode->i_mode))
		return -EINVAL;
	int error = mnt_want_write(path->mnt);
	if (error)
		return error;
	struct mnt_idmap *idmap = mnt_idmap(path->mnt);
	error = inode_permission(idmap, inode, MAY_WRITE);
	if (!error && IS_APPEND(inode))
		error = -EPERM;
	if (!error)
		error = do_truncate(idmap, path->dentry, length, 0, nullptr);
	mnt_drop_write(path->mnt);
	return error;
}

extern "C" int chmod_common(const struct path *path, umode_t mode)
{
	struct inode *inode = path->dentry->d_inode;
	int error = mnt_want_write(path->mnt);
	if (error)
		return error;
	struct iattr newattrs = {};
	inode_lock(inode);
	newattrs.ia_mode = (mode & S_IALLUGO) | (inode->i_mode & ~S_IALLUGO);
	newattrs.ia_valid = ATTR_MODE | ATTR_CTIME;
	// The file system's setattr checks the caller's right (setattr_prepare)
	// once notify_change has seen that the ids can be stored.
	error = notify_change(mnt_idmap(path->mnt), path->dentry, &newattrs, nullptr);
	inode_unlock(inode);
	mnt_drop_write(path->mnt);
	return error;
}

// The ids come as the caller's namespace names them and are taken as the
// owner and group seen through the mount; the file system stores them
// mapped back (setattr_copy). The set-id bits go as a write would drop
// them.
extern "C" int chown_common(const struct path *path, uid_t user, gid_t group)
{
	struct inode *inode = path->dentry->d_inode;
	struct mnt_idmap *idmap = mnt_idmap(path->mnt);
	struct iattr newattrs = {};
	newattrs.ia_valid = ATTR_CTIME;
	if (user != (uid_t)-1) {
		u32 kuid = map_id_down(&current_user_ns()->uid_map, user);
		if (kuid == (u32)-1)
			return -EINVAL;
		newattrs.ia_valid |= ATTR_UID;
		newattrs.ia_vfsuid = (vfsuid_t){kuid};
	}
	if (group != (gid_t)-1) {
		u32 kgid = map_id_down(&current_user_ns()->gid_map, group);
		if (kgid == (u32)-1)
			return -EINVAL;
		newattrs.ia_valid |= ATTR_GID;
		newattrs.ia_vfsgid = (vfsgid_t){kgid};
	}
	int error = mnt_want_write(path->mnt);
	if (error)
		return error;
	inode_lock(inode);
	if (!S_ISDIR(inode->i_mode))
		newattrs.ia_valid |= ATTR_KILL_SUID | ATTR_KILL_PRIV | setattr_should_drop_sgid(idmap, inode);
	error = notify_change(idmap, path->dentry, &newattrs, nullptr);
	inode_unlock(inode);
	mnt_drop_write(path->mnt);
	return error;
}

extern "C" int vfs_fchown(struct file *file, uid_t user, gid_t group)
{
	return chown_common(&file->f_path, user, group);
}

extern "C" int vfs_fchmod(struct file *file, umode_t mode) { return chmod_common(&file->f_path, mode); }

// times is null (both to now) or the access and modification times, each
// a time, UTIME_NOW or UTIME_OMIT.
extern "C" int vfs_utimes(const struct path *path, struct timespec64 *times)
{
	if (times) {
		for (int i = 0; i < 2; i++)
			if (times[i].tv_nsec != UTIME_NOW && times[i].tv_nsec != UTIME_OMIT &&
			    (unsigned long)times[i].tv_nsec > 999999999UL)
				return -EINVAL;
		if (times[0].tv_nsec == UTIME_NOW && times[1].tv_nsec == UTIME_NOW)
			times = nullptr;
	}
	struct inode *inode = path->dentry->d_inode;
	int error = mnt_want_write(path->mnt);
	if (error)
		return error;
	struct iattr newattrs = {};
	newattrs.ia_valid = ATTR_CTIME | ATTR_MTIME | ATTR_ATIME;
	if (times) {
		if (times[0].tv_nsec == UTIME_OMIT)
			newattrs.ia_valid &= ~ATTR_ATIME;
		else if (times[0].tv_nsec != UTIME_NOW) {
			newattrs.ia_atime = times[0];
			newattrs.ia_valid |= ATTR_ATIME_SET;
		}
		if (times[1].tv_nsec == UTIME_OMIT)
			newattrs.ia_valid &= ~ATTR_MTIME;
		else if (times[1].tv_nsec != UTIME_NOW) {
			newattrs.ia_mtime = times[1];
			newattrs.ia_valid |= ATTR_MTIME_SET;
		}
		newattrs.ia_valid |= ATTR_TIMES_SET;
	} else {
		newattrs.ia_valid |= ATTR_TOUCH;
	}
	inode_lock(inode);
	error = notify_change(mnt_idmap(path->mnt), path->dentry, &newattrs, nullptr);
	inode_unlock(inode);
	mnt_drop_write(path->mnt);
	return error;
}

// --- Status ---

extern "C" void generic_fillattr(struct mnt_idmap *idmap, u32 request_mask, struct inode *inode,
				 struct kstat *stat)
{
	idmap = mnt_idmap_or_nop(idmap);
	stat->dev = inode->i_sb->s_dev;
	stat->ino = inode->i_ino;
	stat->mode = inode->i_mode;
	stat->nlink = inode->i_nlink;
	stat->uid = vfsuid_into_kuid(i_uid_into_vfsuid(idmap, inode));
	stat->gid = vfsgid_into_kgid(i_gid_into_vfsgid(idmap, inode));
	stat->rdev = inode->i_rdev;
	stat->size = i_size_read(inode);
	stat->atime = inode->i_atime;
	stat->mtime = inode->i_mtime;
	stat->ctime = inode->i_ctime;
	stat->blksize = 1U << inode->i_blkbits;
	stat->blocks = inode->i_blocks;
	(void)request_mask;
}

extern "C" int vfs_getattr_nosec(const struct path *path, struct kstat *stat, u32 request_mask,
				 unsigned int query_flags)
{
	struct inode *inode = path->dentry->d_inode;
	memset(stat, 0, sizeof(*stat));
	stat->result_mask |= STATX_BASIC_STATS;
	stat->mnt_id = real_mount(path->mnt)->mnt_id;
	stat->result_mask |= STATX_MNT_ID;
	if (inode->i_op->getattr)
		return inode->i_op->getattr(&nop_mnt_idmap, path, stat, request_mask, query_flags);
	generic_fillattr(&nop_mnt_idmap, request_mask, inode, stat);
	return 0;
}

extern "C" int vfs_getattr(const struct path *path, struct kstat *stat, u32 request_mask,
			   unsigned int query_flags)
{
	return vfs_getattr_nosec(path, stat, request_mask, query_flags);
}

extern "C" int vfs_fstatat(int dfd, const char *filename, struct kstat *stat, int flags)
{
	if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_EMPTY_PATH | AT_STATX_SYNC_TYPE))
		return -EINVAL;
	unsigned int lookup_flags = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : LOOKUP_FOLLOW;
	if (flags & AT_EMPTY_PATH)
		lookup_flags |= LOOKUP_EMPTY;
	struct path path;
	int error = path_lookupat_root(nullptr, dfd, filename, lookup_flags, &path);
	if (error)
		return error;
	error = vfs_getattr(&path, stat, STATX_BASIC_STATS, flags);
	path_put(&path);
	return error;
}

extern "C" int vfs_readlink(struct dentry *dentry, char *buffer, int buflen)
{
	struct inode *inode = dentry->d_inode;
	if (!S_ISLNK(inode->i_mode))
		return -EINVAL;
	if (inode->i_op->readlink)
		return inode->i_op->readlink(dentry, buffer, buflen);
	DEFINE_DELAYED_CALL(done);
	const char *link = inode->i_link;
	if (!link) {
		if (!inode->i_op->get_link)
			return -EINVAL;
		link = inode->i_op->get_link(dentry, inode, &done);
		if (IS_ERR(link))
			return PTR_ERR(link);
		if (!link)
			return -EINVAL;
	}
	int len = strlen(link);
	if (len > buflen)
		len = buflen;
	memcpy(buffer, link, len);
	do_delayed_call(&done);
	return len;
}

extern "C" long nr_open_files(void) { return atomic_long_read(&nr_files); }

extern "C" void files_init(void)
{
	filp_cachep = kmem_cache_create("filp", sizeof(struct file), alignof(struct file),
					SLAB_PANIC | SLAB_HWCACHE_ALIGN, nullptr);
}

extern "C" void vfs_caches_init_early(void)
{
	dcache_init_early();
	inode_init_early();
}

extern "C" void vfs_caches_init(void)
{
	dcache_init();
	inode_init();
	files_init();
	mnt_init();
	pipe_init();
}
