// /proc/<pid>/fd and /proc/<pid>/fdinfo: one link per open descriptor that
// leads to the open file itself, and one text file per descriptor with its
// position, flags, mount and inode.

#include "internal.h"
#include "../internal.h"
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/bitmap.h>
#include <kavro/fdtable.h>
#include <kavro/ptrace.h>
#include <kavro/sched.h>
#include <kavro/sched/signal.h>
#include <kavro/seq_file.h>
#include <kavro/sprintf.h>

// The file open at fd in task's table with a reference, or NULL; with
// close_on_exec it also says whether the descriptor closes on exec.
static struct file *task_fd_file(struct task_struct *task, unsigned int fd, bool *close_on_exec)
{
	struct file *file = nullptr;
	task_lock(task);
	struct files_struct *files = task->files;
	if (files) {
		spin_lock(&files->file_lock);
		if (fd < files->max_fds && files->fd[fd]) {
			file = get_file(files->fd[fd]);
			if (close_on_exec)
				*close_on_exec = test_bit(fd, files->close_on_exec);
		}
		spin_unlock(&files->file_lock);
	}
	task_unlock(task);
	return file;
}

// The lowest open descriptor at or above *fd with its file referenced;
// *fd is moved to it. NULL when there is none.
static struct file *task_next_fd_file(struct task_struct *task, unsigned int *fd)
{
	struct file *file = nullptr;
	task_lock(task);
	struct files_struct *files = task->files;
	if (files) {
		spin_lock(&files->file_lock);
		for (unsigned int n = *fd; n < files->max_fds; n++) {
			if (files->fd[n]) {
				file = get_file(files->fd[n]);
				*fd = n;
				break;
			}
		}
		spin_unlock(&files->file_lock);
	}
	task_unlock(task);
	return file;
}

static bool tid_fd_mode(struct task_struct *task, unsigned int fd, fmode_t *mode)
{
	struct file *file = task_fd_file(task, fd, nullptr);
	if (file) {
		*mode = file->f_mode;
		fput(file);
	}
	return file != nullptr;
}

// A link's mode says how its descriptor is open: 0700 for reading and
// writing, 0500 for reading, 0300 for writing.
static void tid_fd_update_inode(struct task_struct *task, struct inode *inode, fmode_t f_mode)
{
	task_dump_owner(task, 0, &inode->i_uid, &inode->i_gid);
	if (S_ISLNK(inode->i_mode)) {
		unsigned int i_mode = S_IFLNK;
		if (f_mode & FMODE_READ)
			i_mode |= S_IRUSR | S_IXUSR;
		if (f_mode & FMODE_WRITE)
			i_mode |= S_IWUSR | S_IXUSR;
		inode->i_mode = (umode_t)i_mode;
	}
}

struct fd_data {
	fmode_t mode;
	unsigned int fd;
};

static int proc_fd_link(struct dentry *dentry, struct path *path)
{
	struct task_struct *task = get_proc_task(d_inode(dentry));
	if (!task)
		return -ENOENT;
	struct file *file = task_fd_file(task, PROC_I(d_inode(dentry))->fd, nullptr);
	put_task_struct(task);
	if (!file)
		return -ENOENT;
	*path = file->f_path;
	path_get(path);
	fput(file);
	return 0;
}

static struct dentry *proc_fd_instantiate(struct dentry *dentry, struct task_struct *task,
					  const void *ptr)
{
	const struct fd_data *data = static_cast<const struct fd_data *>(ptr);
	struct inode *inode = proc_pid_make_inode(dentry->d_sb, task, S_IFLNK);
	if (!inode)
		return static_cast<struct dentry *>(ERR_PTR(-ENOENT));
	struct proc_inode *ei = PROC_I(inode);
	ei->fd = data->fd;
	inode->i_op = &proc_pid_link_inode_operations;
	inode->i_size = 64;
	ei->op.proc_get_link = proc_fd_link;
	tid_fd_update_inode(task, inode, data->mode);
	return d_splice_alias(inode, dentry);
}

static struct dentry *proc_lookupfd_common(struct inode *dir, struct dentry *dentry,
					   instantiate_t instantiate)
{
	struct task_struct *task = get_proc_task(dir);
	struct dentry *result = static_cast<struct dentry *>(ERR_PTR(-ENOENT));
	if (!task)
		return result;
	struct fd_data data = {0, name_to_int(&dentry->d_name)};
	if (data.fd != ~0U && tid_fd_mode(task, data.fd, &data.mode))
		result = instantiate(dentry, task, &data);
	put_task_struct(task);
	return result;
}

static int proc_readfd_common(struct file *file, struct dir_context *ctx,
			      instantiate_t instantiate)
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
		if (!ctx->actor(ctx, "..", 2, 1, d_inode(file->f_path.dentry->d_parent)->i_ino,
				DT_DIR))
			goto out;
		ctx->pos = 2;
	}
	for (unsigned int fd = (unsigned int)(ctx->pos - 2);; fd++) {
		struct file *f = task_next_fd_file(task, &fd);
		if (!f)
			break;
		struct fd_data data = {f->f_mode, fd};
		fput(f);
		ctx->pos = fd + 2LL;
		char name[10 + 1];
		int len = snprintf(name, sizeof(name), "%u", fd);
		if (!proc_fill_cache(file, ctx, name, (unsigned int)len, instantiate, task, &data))
			goto out;
		ctx->pos++;
		cond_resched();
	}
out:
	put_task_struct(task);
	return 0;
}

static int proc_readfd(struct file *file, struct dir_context *ctx)
{
	return proc_readfd_common(file, ctx, proc_fd_instantiate);
}

static struct dentry *proc_lookupfd(struct inode *dir, struct dentry *dentry, unsigned int)
{
	return proc_lookupfd_common(dir, dentry, proc_fd_instantiate);
}

// The directory's own mode, or membership of the task's thread group: a
// process may always look at its own descriptors.
extern "C" int proc_fd_permission(struct mnt_idmap *idmap, struct inode *inode, int mask)
{
	int rv = generic_permission(idmap, inode, mask);
	if (rv == 0)
		return 0;
	struct task_struct *p = get_proc_task(inode);
	if (p) {
		if (same_thread_group(p, current))
			rv = 0;
		put_task_struct(p);
	}
	return rv;
}

// The size of the directory is the number of open descriptors.
static int proc_fd_getattr(struct mnt_idmap *, const struct path *path, struct kstat *stat,
			   u32 request_mask, unsigned int)
{
	struct inode *inode = d_inode(path->dentry);
	struct task_struct *p = get_proc_task(inode);
	if (!p)
		return -ENOENT;
	generic_fillattr(&nop_mnt_idmap, request_mask, inode, stat);
	task_lock(p);
	struct files_struct *files = p->files;
	if (files && S_ISDIR(inode->i_mode)) {
		spin_lock(&files->file_lock);
		stat->size = (loff_t)bitmap_weight(files->open_fds, files->max_fds);
		spin_unlock(&files->file_lock);
	}
	task_unlock(p);
	put_task_struct(p);
	return 0;
}

extern "C" const struct file_operations proc_fd_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_readfd,
};

extern "C" const struct inode_operations proc_fd_inode_operations = {
	.lookup = proc_lookupfd,
	.permission = proc_fd_permission,
	.setattr = proc_setattr,
	.getattr = proc_fd_getattr,
};

// --- fdinfo ---

static int proc_fdinfo_permission(struct mnt_idmap *idmap, struct inode *inode, int mask)
{
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return -ESRCH;
	bool allowed = ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS);
	put_task_struct(task);
	if (!allowed)
		return -EACCES;
	return generic_permission(idmap, inode, mask);
}

static int seq_show(struct seq_file *m, void *)
{
	struct inode *inode = static_cast<struct inode *>(m->priv);
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return -ENOENT;
	bool cloexec = false;
	struct file *file = task_fd_file(task, PROC_I(inode)->fd, &cloexec);
	put_task_struct(task);
	if (!file)
		return -ENOENT;
	unsigned int f_flags = file->f_flags;
	if (cloexec)
		f_flags |= O_CLOEXEC;
	seq_printf(m, "pos:\t%lli\nflags:\t0%o\nmnt_id:\t%i\nino:\t%lu\n", (long long)file->f_pos,
		   f_flags, real_mount(file->f_path.mnt)->mnt_id, file_inode(file)->i_ino);
	fput(file);
	return 0;
}

static int seq_fdinfo_open(struct inode *inode, struct file *file)
{
	return single_open(file, seq_show, inode);
}

static const struct file_operations proc_fdinfo_file_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.read_iter = seq_read_iter,
	.open = seq_fdinfo_open,
	.release = single_release,
};

static const struct inode_operations proc_fdinfo_file_inode_operations = {
	.permission = proc_fdinfo_permission,
	.setattr = proc_setattr,
};

static struct dentry *proc_fdinfo_instantiate(struct dentry *dentry, struct task_struct *task,
					      const void *ptr)
{
	const struct fd_data *data = static_cast<const struct fd_data *>(ptr);
	struct inode *inode = proc_pid_make_inode(dentry->d_sb, task, S_IFREG | S_IRUGO);
	if (!inode)
		return static_cast<struct dentry *>(ERR_PTR(-ENOENT));
	PROC_I(inode)->fd = data->fd;
	inode->i_op = &proc_fdinfo_file_inode_operations;
	inode->i_fop = &proc_fdinfo_file_operations;
	tid_fd_update_inode(task, inode, 0);
	return d_splice_alias(inode, dentry);
}

static struct dentry *proc_lookupfdinfo(struct inode *dir, struct dentry *dentry, unsigned int)
{
	return proc_lookupfd_common(dir, dentry, proc_fdinfo_instantiate);
}

static int proc_readfdinfo(struct file *file, struct dir_context *ctx)
{
	return proc_readfd_common(file, ctx, proc_fdinfo_instantiate);
}

extern "C" const struct inode_operations proc_fdinfo_inode_operations = {
	.lookup = proc_lookupfdinfo,
	.permission = proc_fdinfo_permission,
	.setattr = proc_setattr,
};

extern "C" const struct file_operations proc_fdinfo_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_readfdinfo,
};
