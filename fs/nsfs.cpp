// The namespace file system: one inode per namespace, whose number is the
// namespace's own (two files name the same namespace exactly when their
// device and inode numbers are equal). Opening /proc/<pid>/ns/<kind> or
// asking a process descriptor for a namespace lands here; setns takes the
// file back.
//
// A namespace's inode and entry exist only while someone holds them: the
// entry is never kept unused, and the inode's eviction gives back the
// namespace reference it held.

#include <kavro/cred.h>
#include <kavro/dcache.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/fs.h>
#include <kavro/fs_context.h>
#include <kavro/init.h>
#include <kavro/panic.h>
#include <kavro/sprintf.h>
#include <kavro/mount.h>
#include <kavro/namei.h>
#include <kavro/printk.h>
#include <kavro/proc_ns.h>
#include <kavro/sched.h>
#include <kavro/sched/task.h>
#include <kavro/seq_file.h>
#include <kavro/uaccess.h>
#include <kavro/user_namespace.h>
#include <uapi/kavro/fcntl.h>
#include <uapi/kavro/nsfs.h>
#include "internal.h"

#define NSFS_MAGIC 0x6e736673
// What an owner id the caller's namespace cannot name reads as.
#define OVERFLOW_UID 65534

static struct vfsmount *nsfs_mnt;

static long ns_ioctl(struct file *filp, unsigned int ioctl, unsigned long arg);

static const struct file_operations ns_file_operations = {
	.unlocked_ioctl = ns_ioctl,
};

static struct ns_common *inode_ns(const struct inode *inode)
{
	return static_cast<struct ns_common *>(inode->i_private);
}

static char *ns_dname(struct dentry *dentry, char *buffer, int buflen)
{
	struct inode *inode = d_inode(dentry);
	return dynamic_dname(buffer, buflen, "%s:[%lu]", inode_ns(inode)->ops->name,
			     (unsigned long)inode->i_ino);
}

static const struct dentry_operations ns_dentry_operations = {
	.d_delete = always_delete_dentry,
	.d_dname = ns_dname,
	.d_prune = stashed_dentry_prune,
};

static void nsfs_evict(struct inode *inode)
{
	struct ns_common *ns = inode_ns(inode);
	clear_inode(inode);
	ns->ops->put(ns);
}

static int nsfs_show_path(struct seq_file *seq, struct dentry *dentry)
{
	struct inode *inode = d_inode(dentry);
	seq_printf(seq, "%s:[%lu]", inode_ns(inode)->ops->name, (unsigned long)inode->i_ino);
	return 0;
}

static const struct super_operations nsfs_ops = {
	.evict_inode = nsfs_evict,
	.statfs = simple_statfs,
	.show_path = nsfs_show_path,
};

static int nsfs_init_inode(struct inode *inode, void *data)
{
	struct ns_common *ns = static_cast<struct ns_common *>(data);
	inode->i_private = data;
	inode->i_mode |= S_IRUGO;
	inode->i_fop = &ns_file_operations;
	inode->i_ino = ns->inum;
	return 0;
}

static void nsfs_put_data(void *data)
{
	struct ns_common *ns = static_cast<struct ns_common *>(data);
	ns->ops->put(ns);
}

static const struct stashed_operations nsfs_stashed_ops = {
	.put_data = nsfs_put_data,
	.init_inode = nsfs_init_inode,
};

static int nsfs_init_fs_context(struct fs_context *fc)
{
	struct pseudo_fs_context *ctx = init_pseudo(fc, NSFS_MAGIC);
	if (!ctx)
		return -ENOMEM;
	ctx->ops = &nsfs_ops;
	ctx->dops = &ns_dentry_operations;
	fc->s_fs_info = const_cast<struct stashed_operations *>(&nsfs_stashed_ops);
	return 0;
}

static struct file_system_type nsfs = {
	.name = "nsfs",
	.init_fs_context = nsfs_init_fs_context,
	.kill_sb = kill_anon_super,
};

extern "C" {

int ns_get_path_cb(struct path *path, ns_get_path_helper_t *get_cb, void *private_data)
{
	struct ns_common *ns = get_cb(private_data);
	if (!ns)
		return -ENOENT;
	return path_from_stashed(&ns->stashed, nsfs_mnt, ns, path);
}

namespace {
struct ns_get_path_task_args {
	const struct proc_ns_operations *ns_ops;
	struct task_struct *task;
};
} // namespace

static struct ns_common *ns_get_path_task(void *private_data)
{
	auto *args = static_cast<struct ns_get_path_task_args *>(private_data);
	return args->ns_ops->get(args->task);
}

int ns_get_path(struct path *path, struct task_struct *task, const struct proc_ns_operations *ns_ops)
{
	struct ns_get_path_task_args args = {.ns_ops = ns_ops, .task = task};
	return ns_get_path_cb(path, ns_get_path_task, &args);
}

// The file is opened read-only with the caller's credentials; the path's
// reference goes in every case.
static struct file *open_ns_path(const struct path *path)
{
	struct file *f = dentry_open(path, O_RDONLY);
	path_put(path);
	return f;
}

int open_namespace(struct ns_common *ns)
{
	struct path path;
	int err = path_from_stashed(&ns->stashed, nsfs_mnt, ns, &path);
	if (err)
		return err;
	int fd = get_unused_fd_flags(O_CLOEXEC);
	if (fd < 0) {
		path_put(&path);
		return fd;
	}
	struct file *f = open_ns_path(&path);
	if (IS_ERR(f)) {
		put_unused_fd((unsigned int)fd);
		return (int)PTR_ERR(f);
	}
	fd_install((unsigned int)fd, f);
	return fd;
}

int open_related_ns(struct ns_common *ns, struct ns_common *(*get_ns)(struct ns_common *ns))
{
	struct ns_common *relative = get_ns(ns);
	if (IS_ERR(relative))
		return (int)PTR_ERR(relative);
	return open_namespace(relative);
}

int ns_get_name(char *buf, size_t size, struct task_struct *task, const struct proc_ns_operations *ns_ops)
{
	struct ns_common *ns = ns_ops->get(task);
	if (!ns)
		return -ENOENT;
	const char *name = ns_ops->real_ns_name ? ns_ops->real_ns_name : ns_ops->name;
	int res = snprintf(buf, size, "%s:[%u]", name, ns->inum);
	ns_ops->put(ns);
	return res;
}

bool proc_ns_file(const struct file *file) { return file->f_op == &ns_file_operations; }

struct ns_common *get_proc_ns(const struct file *file) { return inode_ns(file_inode(file)); }

bool ns_match(const struct ns_common *ns, dev_t dev, u64 ino)
{
	return ns->inum == ino && nsfs_mnt->mnt_sb->s_dev == dev;
}

// The owner is visible only from its own namespace or one above it.
struct ns_common *ns_get_owner(struct ns_common *ns)
{
	struct user_namespace *my_user_ns = current_user_ns();
	struct user_namespace *owner = ns->ops->owner(ns);
	for (struct user_namespace *p = owner; p != my_user_ns; p = p->parent)
		if (!p)
			return static_cast<struct ns_common *>(ERR_PTR(-EPERM));
	// A descriptor of the owner needs its kind's operations.
	if (!owner->ns.ops) {
		pr_warn_once("nsfs: no file for user namespaces: their operations are not built\n");
		return static_cast<struct ns_common *>(ERR_PTR(-EOPNOTSUPP));
	}
	return &get_user_ns(owner)->ns;
}

} // extern "C"

// --- Requests ---

static int fill_mnt_ns_info(struct mnt_namespace *mnt_ns, unsigned int usize, unsigned long arg)
{
	struct mnt_ns_info kinfo = {};
	kinfo.size = usize < sizeof(kinfo) ? usize : (unsigned int)sizeof(kinfo);
	kinfo.mnt_ns_id = mnt_ns->seq;
	kinfo.nr_mounts = mnt_ns->nr_mounts ? mnt_ns->nr_mounts - 1 : 0;
	if (copy_to_user(UserPtr<void>::from_addr(arg), &kinfo, kinfo.size))
		return -EFAULT;
	return 0;
}

// The next or previous mount namespace the caller administers, as a new
// descriptor; its record at arg when arg is given.
static long mnt_ns_step(struct mnt_namespace *mnt_ns, bool previous, unsigned int usize,
			unsigned long arg)
{
	struct mnt_namespace *next = __lookup_next_mnt_ns(mnt_ns, previous);
	if (IS_ERR(next))
		return PTR_ERR(next);
	struct path path;
	int err = path_from_stashed(&next->ns.stashed, nsfs_mnt, &next->ns, &path);
	if (err)
		return err;
	int fd = get_unused_fd_flags(O_CLOEXEC);
	if (fd < 0) {
		path_put(&path);
		return fd;
	}
	struct file *f = open_ns_path(&path);
	if (IS_ERR(f)) {
		put_unused_fd((unsigned int)fd);
		return PTR_ERR(f);
	}
	if (arg && fill_mnt_ns_info(next, usize, arg)) {
		put_unused_fd((unsigned int)fd);
		fput(f);
		return -EFAULT;
	}
	fd_install((unsigned int)fd, f);
	return fd;
}

static long ns_ioctl(struct file *filp, unsigned int ioctl, unsigned long arg)
{
	struct ns_common *ns = get_proc_ns(filp);
	switch (ioctl) {
	case NS_GET_USERNS:
		return open_related_ns(ns, ns_get_owner);
	case NS_GET_PARENT:
		if (!ns->ops->get_parent)
			return -EINVAL;
		return open_related_ns(ns, ns->ops->get_parent);
	case NS_GET_NSTYPE:
		return ns->ops->type;
	case NS_GET_OWNER_UID: {
		if (ns->ops->type != CLONE_NEWUSER)
			return -EINVAL;
		struct user_namespace *user_ns = container_of(ns, struct user_namespace, ns);
		u32 uid = map_id_up(&current_user_ns()->uid_map, __kuid_val(user_ns->owner));
		if (uid == (u32)-1)
			uid = OVERFLOW_UID;
		return put_user(uid, UserPtr<u32>::from_addr(arg));
	}
	case NS_GET_MNTNS_ID:
		if (ns->ops->type != CLONE_NEWNS)
			return -EINVAL;
		return put_user(to_mnt_ns(ns)->seq, UserPtr<u64>::from_addr(arg));
	case NS_GET_PID_FROM_PIDNS:
	case NS_GET_TGID_FROM_PIDNS:
	case NS_GET_PID_IN_PIDNS:
	case NS_GET_TGID_IN_PIDNS:
		if (ns->ops->type != CLONE_NEWPID)
			return -EINVAL;
		// No file of a PID namespace can be made while their kind has
		// no operations; reaching this means one was.
		pr_warn_once("nsfs: process ids between PID namespaces are not translated yet\n");
		return -EOPNOTSUPP;
	}

	// The mount namespace records: recognised by their number alone, so
	// that larger records of later versions are accepted too.
	unsigned int nr = ioctl & 0xff, usize = (ioctl >> 16) & 0x3fff;
	switch (nr) {
	case 10:
		if (ns->ops->type != CLONE_NEWNS || !arg || usize < MNT_NS_INFO_SIZE_VER0)
			return -EINVAL;
		return fill_mnt_ns_info(to_mnt_ns(ns), usize, arg);
	case 11:
	case 12:
		if (ns->ops->type != CLONE_NEWNS || usize < MNT_NS_INFO_SIZE_VER0)
			return -EINVAL;
		return mnt_ns_step(to_mnt_ns(ns), nr == 12, usize, arg);
	}
	return -ENOTTY;
}

extern "C" void __init nsfs_init(void)
{
	nsfs_mnt = kern_mount(&nsfs);
	if (IS_ERR(nsfs_mnt))
		panic("can't set nsfs up\n");
	nsfs_mnt->mnt_sb->s_flags &= ~SB_NOUSER;
}
