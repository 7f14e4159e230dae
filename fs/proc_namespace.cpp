// The mount listings: one line per mount of a namespace, as seen from the
// reader's root, in the "mounts", "mountinfo" and "mountstats" formats.

#include <kavro/fs.h>
#include <kavro/mount.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/namei.h>
#include <kavro/errno.h>
#include "internal.h"
#include "pnode.h"
#include "proc/internal.h"
#include <kavro/nsproxy.h>
#include <kavro/sched.h>
#include <kavro/sched/signal.h>


static void show_sb_opts(struct seq_file *m, struct super_block *sb)
{
	static const struct {
		unsigned long flag;
		const char *str;
	} fs_opts[] = {
		{SB_SYNCHRONOUS, ",sync"},
		{SB_DIRSYNC, ",dirsync"},
		{SB_MANDLOCK, ",mand"},
		{SB_LAZYTIME, ",lazytime"},
	};
	for (const auto &o : fs_opts)
		if (sb->s_flags & o.flag)
			seq_puts(m, o.str);
}

static void show_mnt_opts(struct seq_file *m, struct vfsmount *mnt)
{
	static const struct {
		int flag;
		const char *str;
	} mnt_opts[] = {
		{MNT_NOSUID, ",nosuid"},   {MNT_NODEV, ",nodev"},	  {MNT_NOEXEC, ",noexec"},
		{MNT_NOATIME, ",noatime"}, {MNT_NODIRATIME, ",nodiratime"}, {MNT_RELATIME, ",relatime"},
		{MNT_NOSYMFOLLOW, ",nosymfollow"},
	};
	for (const auto &o : mnt_opts)
		if (mnt->mnt_flags & o.flag)
			seq_puts(m, o.str);
	if (mnt->mnt_idmap && mnt->mnt_idmap != &nop_mnt_idmap)
		seq_puts(m, ",idmapped");
}

static void mangle(struct seq_file *m, const char *s) { seq_escape(m, s, " \t\n\\#"); }

static void show_type(struct seq_file *m, struct super_block *sb)
{
	mangle(m, sb->s_type->name);
}

static bool mnt_readonly(struct vfsmount *mnt)
{
	return (mnt->mnt_flags & MNT_READONLY) || (mnt->mnt_sb->s_flags & SB_RDONLY);
}

static int show_devname_or(struct seq_file *m, struct vfsmount *mnt, const char *none)
{
	struct super_block *sb = mnt->mnt_sb;
	if (sb->s_op && sb->s_op->show_devname)
		return sb->s_op->show_devname(m, mnt->mnt_root);
	const char *name = real_mount(mnt)->mnt_devname;
	if (name)
		mangle(m, name);
	else
		seq_puts(m, none);
	return 0;
}

extern "C" int show_vfsmnt(struct seq_file *m, struct vfsmount *mnt)
{
	struct proc_mounts *p = static_cast<struct proc_mounts *>(m->priv);
	struct mount *r = real_mount(mnt);
	struct path mnt_path = {.mnt = mnt, .dentry = mnt->mnt_root};
	struct super_block *sb = mnt_path.dentry->d_sb;
	int err = show_devname_or(m, mnt, "none");
	if (err)
		return err;
	seq_putc(m, ' ');
	// A mount point out of the reader's reach leaves the mount out.
	err = seq_path_root(m, &mnt_path, &p->root, " \t\n\\");
	if (err)
		return err;
	(void)r;
	seq_putc(m, ' ');
	show_type(m, sb);
	seq_puts(m, mnt_readonly(mnt) ? " ro" : " rw");
	show_sb_opts(m, sb);
	show_mnt_opts(m, mnt);
	if (sb->s_op && sb->s_op->show_options)
		err = sb->s_op->show_options(m, mnt_path.dentry);
	seq_puts(m, " 0 0\n");
	return err;
}

extern "C" int show_mountinfo(struct seq_file *m, struct vfsmount *mnt)
{
	struct proc_mounts *p = static_cast<struct proc_mounts *>(m->priv);
	struct mount *r = real_mount(mnt);
	struct super_block *sb = mnt->mnt_sb;
	struct path mnt_path = {.mnt = mnt, .dentry = mnt->mnt_root};
	int err;
	seq_printf(m, "%i %i %u:%u ", r->mnt_id, r->mnt_parent->mnt_id, MAJOR(sb->s_dev),
		   MINOR(sb->s_dev));
	if (sb->s_op && sb->s_op->show_path) {
		err = sb->s_op->show_path(m, mnt->mnt_root);
		if (err)
			return err;
	} else {
		seq_dentry(m, mnt->mnt_root, " \t\n\\");
	}
	seq_putc(m, ' ');
	err = seq_path_root(m, &mnt_path, &p->root, " \t\n\\");
	if (err)
		return err;
	seq_puts(m, (mnt->mnt_flags & MNT_READONLY) ? " ro" : " rw");
	show_mnt_opts(m, mnt);
	if (IS_MNT_SHARED(r))
		seq_printf(m, " shared:%i", r->mnt_group_id);
	if (IS_MNT_SLAVE(r)) {
		int master = r->mnt_master->mnt_group_id;
		int dom = get_dominating_id(r, &p->root);
		seq_printf(m, " master:%i", master);
		if (dom && dom != master)
			seq_printf(m, " propagate_from:%i", dom);
	}
	if (mnt->mnt_flags & MNT_UNBINDABLE)
		seq_puts(m, " unbindable");
	seq_puts(m, " - ");
	show_type(m, sb);
	seq_putc(m, ' ');
	err = show_devname_or(m, mnt, "none");
	if (err)
		return err;
	seq_puts(m, (sb->s_flags & SB_RDONLY) ? " ro" : " rw");
	show_sb_opts(m, sb);
	if (sb->s_op && sb->s_op->show_options)
		err = sb->s_op->show_options(m, mnt->mnt_root);
	seq_putc(m, '\n');
	return err;
}

extern "C" int show_vfsstat(struct seq_file *m, struct vfsmount *mnt)
{
	struct proc_mounts *p = static_cast<struct proc_mounts *>(m->priv);
	struct path mnt_path = {.mnt = mnt, .dentry = mnt->mnt_root};
	struct super_block *sb = mnt_path.dentry->d_sb;
	int err;
	if (sb->s_op && sb->s_op->show_devname) {
		seq_puts(m, "device ");
		err = sb->s_op->show_devname(m, mnt_path.dentry);
		if (err)
			return err;
	} else {
		const char *name = real_mount(mnt)->mnt_devname;
		if (name) {
			seq_puts(m, "device ");
			mangle(m, name);
		} else {
			seq_puts(m, "no device");
		}
	}
	seq_puts(m, " mounted on ");
	err = seq_path_root(m, &mnt_path, &p->root, " \t\n\\");
	if (err)
		return err;
	seq_putc(m, ' ');
	seq_puts(m, "with fstype ");
	show_type(m, sb);
	if (sb->s_op && sb->s_op->show_stats) {
		seq_putc(m, ' ');
		err = sb->s_op->show_stats(m, mnt_path.dentry);
	}
	seq_putc(m, '\n');
	return err;
}

// Opens a listing of a task's namespace as seen from that task's root:
// the task of the proc inode, or the caller when the file is opened
// without one (in-kernel readers).
extern "C" int mounts_open_common(struct inode *inode, struct file *file,
				  int (*show)(struct seq_file *, struct vfsmount *))
{
	struct task_struct *task = inode ? get_proc_task(inode) : current;
	if (!task)
		return -EINVAL;
	struct mnt_namespace *ns = nullptr;
	struct path root;
	int err = 0;
	task_lock(task);
	if (!task->nsproxy || !task->nsproxy->mnt_ns) {
		err = -EINVAL;
	} else {
		ns = task->nsproxy->mnt_ns;
		get_mnt_ns(ns);
		struct fs_struct *fs = inode ? task->fs : current_fs_struct();
		if (!fs)
			err = -ENOENT;
		else
			get_fs_root(fs, &root);
	}
	task_unlock(task);
	if (inode)
		put_task_struct(task);
	if (err) {
		if (ns)
			put_mnt_ns(ns);
		return err;
	}
	if (!__seq_open_private(file, &mounts_op, sizeof(struct proc_mounts))) {
		path_put(&root);
		put_mnt_ns(ns);
		return -ENOMEM;
	}
	struct seq_file *m = static_cast<struct seq_file *>(file->private_data);
	m->poll_event = (int)ns->event;
	struct proc_mounts *p = static_cast<struct proc_mounts *>(m->priv);
	p->ns = ns;
	p->root = root;
	p->show = show;
	return 0;
}

extern "C" int mounts_release(struct inode *inode, struct file *file)
{
	struct seq_file *m = static_cast<struct seq_file *>(file->private_data);
	struct proc_mounts *p = static_cast<struct proc_mounts *>(m->priv);
	path_put(&p->root);
	put_mnt_ns(p->ns);
	return seq_release_private(inode, file);
}

static int mounts_open(struct inode *inode, struct file *file)
{
	return mounts_open_common(inode, file, show_vfsmnt);
}
static int mountinfo_open(struct inode *inode, struct file *file)
{
	return mounts_open_common(inode, file, show_mountinfo);
}
static int mountstats_open(struct inode *inode, struct file *file)
{
	return mounts_open_common(inode, file, show_vfsstat);
}

const struct file_operations proc_mounts_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.read_iter = seq_read_iter,
	.open = mounts_open,
	.release = mounts_release,
};

const struct file_operations proc_mountinfo_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.read_iter = seq_read_iter,
	.open = mountinfo_open,
	.release = mounts_release,
};

const struct file_operations proc_mountstats_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.read_iter = seq_read_iter,
	.open = mountstats_open,
	.release = mounts_release,
};
