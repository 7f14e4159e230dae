// /proc/<pid>/ns: one symbolic link per namespace kind. Reading a link
// gives "kind:[inode number]"; following it opens the namespace's own
// file, which setns takes and which compares equal (device and inode) for
// two processes in the same namespace.

#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/namei.h>
#include <kavro/proc_ns.h>
#include <kavro/ptrace.h>
#include <kavro/sched.h>
#include <kavro/sched/task.h>
#include <kavro/string.h>
#include "internal.h"

// The kinds in listing order. A kind that is not built has no table yet
// (a NULL weak reference): its row is left out of the listing and lookups.
static const struct proc_ns_operations *ns_entry(unsigned int i)
{
	switch (i) {
	case 0:
		return &netns_operations;
	case 1:
		return &utsns_operations;
	case 2:
		return &ipcns_operations;
	case 3:
		return &pidns_operations;
	case 4:
		return &pidns_for_children_operations;
	case 5:
		return &userns_operations;
	case 6:
		return &mntns_operations;
	case 7:
		return &cgroupns_operations;
	case 8:
		return &timens_operations;
	case 9:
		return &timens_for_children_operations;
	}
	return nullptr;
}
static constexpr unsigned int NS_ENTRIES = 10;

static const struct proc_ns_operations *inode_ns_ops(const struct inode *inode)
{
	return static_cast<const struct proc_ns_operations *>(PROC_I(inode)->ns_ops);
}

static const char *proc_ns_get_link(struct dentry *dentry, struct inode *inode, void *)
{
	if (!dentry)
		return static_cast<const char *>(ERR_PTR(-ECHILD));
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return static_cast<const char *>(ERR_PTR(-EACCES));
	int error = -EACCES;
	if (ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS)) {
		struct path ns_path;
		error = ns_get_path(&ns_path, task, inode_ns_ops(inode));
		if (!error)
			error = nd_jump_link(&ns_path);
	}
	put_task_struct(task);
	return error ? static_cast<const char *>(ERR_PTR(error)) : nullptr;
}

static int proc_ns_readlink(struct dentry *dentry, char *buffer, int buflen)
{
	struct inode *inode = d_inode(dentry);
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return -EACCES;
	int res = -EACCES;
	if (ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS)) {
		char name[50];
		res = ns_get_name(name, sizeof(name), task, inode_ns_ops(inode));
		if (res >= 0) {
			if (res > buflen)
				res = buflen;
			memcpy(buffer, name, (size_t)res);
		}
	}
	put_task_struct(task);
	return res;
}

static const struct inode_operations proc_ns_link_inode_operations = {
	.get_link = proc_ns_get_link,
	.readlink = proc_ns_readlink,
	.setattr = proc_setattr,
};

static struct dentry *proc_ns_instantiate(struct dentry *dentry, struct task_struct *task,
					  const void *ptr)
{
	struct inode *inode = proc_pid_make_inode(dentry->d_sb, task, S_IFLNK | S_IRWXUGO);
	if (!inode)
		return static_cast<struct dentry *>(ERR_PTR(-ENOENT));
	PROC_I(inode)->ns_ops = ptr;
	inode->i_op = &proc_ns_link_inode_operations;
	pid_update_inode(task, inode);
	return d_splice_alias(inode, dentry);
}

static int proc_ns_dir_readdir(struct file *file, struct dir_context *ctx)
{
	struct task_struct *task = get_proc_task(file_inode(file));
	if (!task)
		return -ENOENT;
	if (ctx->pos == 0) {
		if (!ctx->actor(ctx, ".", 1, 0, file_inode(file)->i_ino, DT_DIR))
			goto out;
		ctx->pos = 1;
	}
	if (ctx->pos == 1) {
		struct dentry *parent = file->f_path.dentry->d_parent;
		if (!ctx->actor(ctx, "..", 2, 1, d_inode(parent)->i_ino, DT_DIR))
			goto out;
		ctx->pos = 2;
	}
	// Positions 2 to 11 are the rows; a row of a kind not built keeps its
	// position, so a listing resumed later lands on the same row.
	for (; ctx->pos < 2 + NS_ENTRIES; ctx->pos++) {
		const struct proc_ns_operations *ops = ns_entry((unsigned int)ctx->pos - 2);
		if (!ops)
			continue;
		if (!proc_fill_cache(file, ctx, ops->name, (unsigned int)strlen(ops->name),
				     proc_ns_instantiate, task, ops))
			break;
	}
out:
	put_task_struct(task);
	return 0;
}

const struct file_operations proc_ns_dir_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_ns_dir_readdir,
};

static struct dentry *proc_ns_dir_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
	struct task_struct *task = get_proc_task(dir);
	struct dentry *res = static_cast<struct dentry *>(ERR_PTR(-ENOENT));
	if (!task)
		return res;
	for (unsigned int i = 0; i < NS_ENTRIES; i++) {
		const struct proc_ns_operations *ops = ns_entry(i);
		if (ops && strlen(ops->name) == dentry->d_name.len &&
		    !memcmp(dentry->d_name.name, ops->name, dentry->d_name.len)) {
			res = proc_ns_instantiate(dentry, task, ops);
			break;
		}
	}
	put_task_struct(task);
	return res;
}

const struct inode_operations proc_ns_dir_inode_operations = {
	.lookup = proc_ns_dir_lookup,
	.setattr = proc_setattr,
	.getattr = pid_getattr,
};
