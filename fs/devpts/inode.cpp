// Devpts: one character node per open pseudo-terminal, named by its
// index, beside a "ptmx" node through which new pairs are opened. Every
// mount is an instance with its own index space; the number of
// pseudo-terminals across instances is limited by kernel/pty/max, less a
// reserve for instances outside the initial mount namespace.

#include <kavro/devpts_fs.h>
#include <kavro/atomic.h>
#include <kavro/dcache.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/fs_context.h>
#include <kavro/idr.h>
#include <kavro/init.h>
#include <kavro/kstrtox.h>
#include <kavro/mount.h>
#include <kavro/namei.h>
#include <kavro/printk.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/sysctl.h>
#include "../internal.h"

extern "C" void d_make_persistent_instantiate(struct dentry *dentry, struct inode *inode);

#define DEVPTS_DEFAULT_MODE 0600
// Unless given, the ptmx node of an instance is usable by root only, so a
// mount for a container cannot widen access to the system's pty space.
#define DEVPTS_DEFAULT_PTMX_MODE 0000
#define PTMX_MINOR_INO 2

static int pty_limit = NR_UNIX98_PTY_DEFAULT_LIMIT;
static int pty_reserve = NR_UNIX98_PTY_DEFAULT_RESERVE;
static atomic_t pty_count = ATOMIC_INIT(0);

static const struct ctl_table pty_table[] = {
	{.procname = "max", .data = &pty_limit, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_INT_MAX},
	{.procname = "reserve", .data = &pty_reserve, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_INT_MAX},
	{.procname = "nr", .data = &pty_count, .maxlen = sizeof(int), .mode = 0444,
	 .proc_handler = proc_dointvec},
};

struct pts_mount_opts {
	int setuid;
	int setgid;
	kuid_t uid;
	kgid_t gid;
	umode_t mode;
	umode_t ptmxmode;
	int reserve;
	int max;
};

struct pts_fs_info {
	struct ida allocated_ptys;
	struct pts_mount_opts mount_opts;
	struct super_block *sb;
	struct dentry *ptmx_dentry;
};

static inline struct pts_fs_info *DEVPTS_SB(struct super_block *sb)
{
	return static_cast<struct pts_fs_info *>(sb->s_fs_info);
}

// ---- Options ----

enum parse_op { PARSE_MOUNT, PARSE_REMOUNT };

// Applies the comma-separated items in order; the first bad one ends
// parsing with its error, and the items before it stay applied.
static int parse_option_items(char *data, struct pts_mount_opts *opts)
{
	char *p;
	while ((p = strsep(&data, ",")) != nullptr) {
		if (!*p)
			continue;
		char *value = strchr(p, '=');
		if (value)
			*value++ = 0;
		unsigned int n;
		int sn;
		if (!strcmp(p, "uid") && value) {
			if (kstrtouint(value, 10, &n) || n == (unsigned int)-1)
				return -EINVAL;
			opts->uid = KUIDT_INIT(n);
			opts->setuid = 1;
		} else if (!strcmp(p, "gid") && value) {
			if (kstrtouint(value, 10, &n) || n == (unsigned int)-1)
				return -EINVAL;
			opts->gid = KGIDT_INIT(n);
			opts->setgid = 1;
		} else if (!strcmp(p, "mode") && value) {
			if (kstrtouint(value, 8, &n))
				return -EINVAL;
			opts->mode = n & S_IALLUGO;
		} else if (!strcmp(p, "ptmxmode") && value) {
			if (kstrtouint(value, 8, &n))
				return -EINVAL;
			opts->ptmxmode = n & S_IALLUGO;
		} else if (!strcmp(p, "newinstance") && !value) {
			// Every mount is a new instance already.
		} else if (!strcmp(p, "max") && value) {
			if (kstrtoint(value, 10, &sn) || sn < 0 || sn > NR_UNIX98_PTY_MAX)
				return -EINVAL;
			opts->max = sn;
		} else {
			pr_err("devpts: called with bogus options\n");
			return -EINVAL;
		}
	}
	return 0;
}

// Resets the options to their defaults, then applies the text's items.
// The text is parsed from a copy: callers inside the kernel may pass
// constant strings.
static int parse_mount_options(const char *text, enum parse_op op, struct pts_mount_opts *opts)
{
	opts->setuid = 0;
	opts->setgid = 0;
	opts->uid = GLOBAL_ROOT_UID;
	opts->gid = GLOBAL_ROOT_GID;
	opts->mode = DEVPTS_DEFAULT_MODE;
	opts->ptmxmode = DEVPTS_DEFAULT_PTMX_MODE;
	opts->max = NR_UNIX98_PTY_MAX;
	// Only the initial mount namespace exists, and its instances may use
	// the reserve.
	if (op == PARSE_MOUNT)
		opts->reserve = 1;
	if (!text)
		return 0;

	char *copy = kstrdup(text, GFP_KERNEL);
	if (!copy)
		return -ENOMEM;
	int err = parse_option_items(copy, opts);
	kfree(copy);
	return err;
}

static void update_ptmx_mode(struct pts_fs_info *fsi)
{
	struct inode *inode = fsi->ptmx_dentry ? fsi->ptmx_dentry->d_inode : nullptr;
	if (inode)
		inode->i_mode = S_IFCHR | fsi->mount_opts.ptmxmode;
}

static int devpts_show_options(struct seq_file *seq, struct dentry *root)
{
	const struct pts_mount_opts *opts = &DEVPTS_SB(root->d_sb)->mount_opts;
	if (opts->setuid)
		seq_printf(seq, ",uid=%u", __kuid_val(opts->uid));
	if (opts->setgid)
		seq_printf(seq, ",gid=%u", __kgid_val(opts->gid));
	seq_printf(seq, ",mode=%03o", opts->mode);
	seq_printf(seq, ",ptmxmode=%03o", opts->ptmxmode);
	if (opts->max < NR_UNIX98_PTY_MAX)
		seq_printf(seq, ",max=%d", opts->max);
	return 0;
}

static const struct super_operations devpts_sops = {
	.statfs = simple_statfs,
	.show_options = devpts_show_options,
};

// ---- Mounting ----

static int mknod_ptmx(struct super_block *sb)
{
	struct pts_fs_info *fsi = DEVPTS_SB(sb);
	struct dentry *root = sb->s_root;
	inode_lock(root->d_inode);
	int rc = 0;

	if (fsi->ptmx_dentry)
		goto out;

	{
		struct dentry *dentry = d_alloc_name(root, "ptmx");
		if (!dentry) {
			pr_err("devpts: Unable to alloc dentry for ptmx node\n");
			rc = -ENOMEM;
			goto out;
		}
		struct inode *inode = new_inode(sb);
		if (!inode) {
			pr_err("devpts: Unable to alloc inode for ptmx node\n");
			dput(dentry);
			rc = -ENOMEM;
			goto out;
		}
		inode->i_ino = PTMX_MINOR_INO;
		inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
		inode->i_uid = current_fsuid();
		inode->i_gid = current_fsgid();
		init_special_inode(inode, S_IFCHR | fsi->mount_opts.ptmxmode,
				   MKDEV(PTMX_MAJOR, PTMX_MINOR));
		// The node lives as long as the instance; unmounting drops it.
		d_make_persistent_instantiate(dentry, inode);
		fsi->ptmx_dentry = dentry;
		dput(dentry);
	}
out:
	inode_unlock(root->d_inode);
	return rc;
}

static int devpts_fill_super(struct super_block *s, struct fs_context *fc)
{
	s->s_blocksize = 1024;
	s->s_blocksize_bits = 10;
	s->s_magic = DEVPTS_SUPER_MAGIC;
	s->s_op = &devpts_sops;
	s->s_d_op = &simple_dentry_operations;
	s->s_time_gran = 1;

	struct pts_fs_info *fsi = (struct pts_fs_info *)kzalloc(sizeof(*fsi), GFP_KERNEL);
	if (!fsi)
		return -ENOMEM;
	ida_init(&fsi->allocated_ptys);
	fsi->mount_opts = *(const struct pts_mount_opts *)fc->fs_private;
	fsi->sb = s;
	s->s_fs_info = fsi;

	struct inode *inode = new_inode(s);
	if (!inode)
		return -ENOMEM;
	inode->i_ino = 1;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
	inode->i_mode = S_IFDIR | S_IRUGO | S_IXUGO | S_IWUSR;
	inode->i_op = &simple_dir_inode_operations;
	inode->i_fop = &simple_dir_operations;
	set_nlink(inode, 2);

	s->s_root = d_make_root(inode);
	if (!s->s_root) {
		pr_err("devpts: get root dentry failed\n");
		return -ENOMEM;
	}
	return mknod_ptmx(s);
}

static int devpts_get_tree(struct fs_context *fc)
{
	return get_tree_nodev(fc, devpts_fill_super);
}

// A mount parses into the context; a remount parses straight into the
// instance, so that a bad item still leaves the ones before it applied and
// the ptmx node's mode is reset either way.
static int devpts_parse_monolithic(struct fs_context *fc, void *data)
{
	if (fc->purpose == FS_CONTEXT_FOR_RECONFIGURE) {
		struct pts_fs_info *fsi = DEVPTS_SB(fc->root->d_sb);
		int err = parse_mount_options((const char *)data, PARSE_REMOUNT, &fsi->mount_opts);
		update_ptmx_mode(fsi);
		return err;
	}
	return parse_mount_options((const char *)data, PARSE_MOUNT,
				   (struct pts_mount_opts *)fc->fs_private);
}

static int devpts_reconfigure(struct fs_context *fc)
{
	return 0;
}

static void devpts_free_fc(struct fs_context *fc)
{
	kfree(fc->fs_private);
}

static const struct fs_context_operations devpts_context_ops = {
	.free = devpts_free_fc,
	.parse_monolithic = devpts_parse_monolithic,
	.get_tree = devpts_get_tree,
	.reconfigure = devpts_reconfigure,
};

static int devpts_init_fs_context(struct fs_context *fc)
{
	auto *opts = (struct pts_mount_opts *)kzalloc(sizeof(struct pts_mount_opts), GFP_KERNEL);
	if (!opts)
		return -ENOMEM;
	// A mount with no option string gets the defaults.
	parse_mount_options(nullptr, PARSE_MOUNT, opts);
	fc->fs_private = opts;
	fc->ops = &devpts_context_ops;
	return 0;
}

static void devpts_kill_sb(struct super_block *sb)
{
	struct pts_fs_info *fsi = DEVPTS_SB(sb);
	if (fsi)
		ida_destroy(&fsi->allocated_ptys);
	kfree(fsi);
	kill_litter_super(sb);
}

static struct file_system_type devpts_fs_type = {
	.name = "devpts",
	.fs_flags = FS_USERNS_MOUNT,
	.init_fs_context = devpts_init_fs_context,
	.kill_sb = devpts_kill_sb,
};

// ---- Finding the instance of a ptmx file ----

static bool devpts_ptmx_path(struct path *path)
{
	struct super_block *sb = path->mnt->mnt_sb;
	if (sb->s_magic != DEVPTS_SUPER_MAGIC)
		return false;
	if (path->dentry != sb->s_root)
		return false;
	return true;
}

// The instance mounted on the "pts" entry beside path; -ENODEV unless a
// devpts instance shows its root there.
static int devpts_find_pts(struct path *path)
{
	int err = path_pts(path);
	if (err)
		return err;
	return devpts_ptmx_path(path) ? 0 : -ENODEV;
}

extern "C" struct pts_fs_info *devpts_acquire(struct file *filp)
{
	struct path path = filp->f_path;
	path_get(&path);

	struct pts_fs_info *result;
	struct super_block *sb = path.mnt->mnt_sb;
	if (sb->s_magic != DEVPTS_SUPER_MAGIC) {
		int err = devpts_find_pts(&path);
		if (err) {
			result = (struct pts_fs_info *)ERR_PTR(err);
			goto out;
		}
		sb = path.mnt->mnt_sb;
	}
	// The pair keeps the instance alive after it is unmounted.
	atomic_inc(&sb->s_active);
	result = DEVPTS_SB(sb);
out:
	path_put(&path);
	return result;
}

extern "C" void devpts_release(struct pts_fs_info *fsi)
{
	deactivate_super(fsi->sb);
}

extern "C" struct vfsmount *devpts_mntget(struct file *filp, struct pts_fs_info *fsi)
{
	struct path path = filp->f_path;
	path_get(&path);

	// A ptmx node bind-mounted by itself: look from where it is mounted.
	while (path.dentry == path.mnt->mnt_root) {
		if (!follow_up(&path))
			break;
	}

	int err = 0;
	if (!(path.mnt->mnt_sb->s_magic == DEVPTS_SUPER_MAGIC && DEVPTS_SB(path.mnt->mnt_sb) == fsi))
		err = devpts_find_pts(&path);
	dput(path.dentry);
	if (!err && DEVPTS_SB(path.mnt->mnt_sb) == fsi)
		return path.mnt;
	mntput(path.mnt);
	return (struct vfsmount *)ERR_PTR(err ? err : -ENODEV);
}

// ---- Indexes and nodes ----

extern "C" int devpts_new_index(struct pts_fs_info *fsi)
{
	// The increment and the test are one step, corrected after: opens
	// that race never exceed the limit together.
	int n = atomic_inc_return(&pty_count);
	int limit = READ_ONCE(pty_limit);
	if (!fsi->mount_opts.reserve)
		limit -= READ_ONCE(pty_reserve);
	if (n >= limit) {
		atomic_dec(&pty_count);
		return -ENOSPC;
	}
	int index = ida_alloc_max(&fsi->allocated_ptys, fsi->mount_opts.max - 1, GFP_KERNEL);
	if (index < 0)
		atomic_dec(&pty_count);
	return index;
}

extern "C" void devpts_kill_index(struct pts_fs_info *fsi, int idx)
{
	ida_free(&fsi->allocated_ptys, idx);
	atomic_dec(&pty_count);
}

extern "C" struct dentry *devpts_pty_new(struct pts_fs_info *fsi, int index, void *priv)
{
	struct super_block *sb = fsi->sb;
	struct pts_mount_opts *opts = &fsi->mount_opts;

	struct inode *inode = new_inode(sb);
	if (!inode)
		return (struct dentry *)ERR_PTR(-ENOMEM);
	inode->i_ino = index + 3;
	inode->i_uid = opts->setuid ? opts->uid : current_fsuid();
	inode->i_gid = opts->setgid ? opts->gid : current_fsgid();
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
	init_special_inode(inode, S_IFCHR | opts->mode, MKDEV(UNIX98_PTY_SLAVE_MAJOR, index));

	char s[12];
	snprintf(s, sizeof(s), "%d", index);
	struct dentry *dentry = d_alloc_name(sb->s_root, s);
	if (!dentry) {
		iput(inode);
		return (struct dentry *)ERR_PTR(-ENOMEM);
	}
	dentry->d_fsdata = priv;
	// The reference from the allocation is the node's until devpts_pty_kill.
	d_add(dentry, inode);
	return dentry;
}

extern "C" void *devpts_get_priv(struct dentry *dentry)
{
	if (dentry->d_sb->s_magic != DEVPTS_SUPER_MAGIC)
		return nullptr;
	return dentry->d_fsdata;
}

extern "C" void devpts_pty_kill(struct dentry *dentry)
{
	WARN_ON_ONCE(dentry->d_sb->s_magic != DEVPTS_SUPER_MAGIC);
	dentry->d_fsdata = nullptr;
	drop_nlink(dentry->d_inode);
	d_drop(dentry);
	dput(dentry);
}

extern "C" int __init init_devpts_fs(void)
{
	int err = register_filesystem(&devpts_fs_type);
	if (!err)
		register_sysctl_sz("kernel/pty", pty_table, ARRAY_SIZE(pty_table));
	return err;
}
device_initcall(init_devpts_fs);
