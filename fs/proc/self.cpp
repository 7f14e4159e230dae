// /proc/self and /proc/thread-self: links whose text is the reader's own
// process directory ("<tgid>") and thread directory ("<tgid>/task/<tid>").
// Each mount pins one of each in its root; the inode numbers are shared.

#include "internal.h"
#include <kavro/delayed_call.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/sched/signal.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>

extern "C" {
unsigned int self_inum;
unsigned int thread_self_inum;
}

static void kfree_link(void *p) { kfree(p); }

// A text of at most size bytes for this one use; freed by the caller's
// delayed call. Without a dentry the walk may not sleep.
static const char *proc_link_text(struct dentry *dentry, void *done, size_t size, const char *fmt,
				  pid_t a, pid_t b)
{
	char *name = static_cast<char *>(kmalloc(size, dentry ? GFP_KERNEL : GFP_ATOMIC));
	if (unlikely(!name))
		return static_cast<const char *>(ERR_PTR(dentry ? -ENOMEM : -ECHILD));
	snprintf(name, size, fmt, a, b);
	set_delayed_call(static_cast<struct delayed_call *>(done), kfree_link, name);
	return name;
}

static const char *proc_self_get_link(struct dentry *dentry, struct inode *, void *done)
{
	pid_t tgid = task_tgid_vnr(current);
	if (!tgid)
		return static_cast<const char *>(ERR_PTR(-ENOENT));
	return proc_link_text(dentry, done, 11, "%u", tgid, 0);
}

static const char *proc_thread_self_get_link(struct dentry *dentry, struct inode *, void *done)
{
	pid_t tgid = task_tgid_vnr(current);
	pid_t pid = task_pid_vnr(current);
	if (!pid)
		return static_cast<const char *>(ERR_PTR(-ENOENT));
	return proc_link_text(dentry, done, 27, "%u/task/%u", tgid, pid);
}

static const struct inode_operations proc_self_inode_operations = {
	.get_link = proc_self_get_link,
};

static const struct inode_operations proc_thread_self_inode_operations = {
	.get_link = proc_thread_self_get_link,
};

static int setup_link(struct super_block *s, const char *name, unsigned int inum,
		      const struct inode_operations *iop, struct dentry **pinned)
{
	struct inode *root_inode = d_inode(s->s_root);
	int ret = -ENOMEM;
	inode_lock(root_inode);
	struct dentry *link = d_alloc_name(s->s_root, name);
	if (link) {
		struct inode *inode = new_inode(s);
		if (inode) {
			inode->i_ino = inum;
			inode->i_mtime = inode->i_atime = inode->i_ctime = current_time(inode);
			inode->i_mode = S_IFLNK | S_IRWXUGO;
			inode->i_uid = GLOBAL_ROOT_UID;
			inode->i_gid = GLOBAL_ROOT_GID;
			inode->i_op = iop;
			d_add(link, inode);
			ret = 0;
		} else {
			dput(link);
		}
	}
	inode_unlock(root_inode);
	if (ret)
		pr_err("proc_fill_super: can't allocate /proc/%s\n", name);
	else
		*pinned = link;
	return ret;
}

extern "C" int proc_setup_self(struct super_block *s)
{
	return setup_link(s, "self", self_inum, &proc_self_inode_operations,
			  &proc_sb_info(s)->proc_self);
}

extern "C" int proc_setup_thread_self(struct super_block *s)
{
	return setup_link(s, "thread-self", thread_self_inum, &proc_thread_self_inode_operations,
			  &proc_sb_info(s)->proc_thread_self);
}

extern "C" void __init proc_self_init(void)
{
	proc_alloc_inum(&self_inum);
}

extern "C" void __init proc_thread_self_init(void)
{
	proc_alloc_inum(&thread_self_inum);
}
