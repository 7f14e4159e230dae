// The per-process directories of /proc: /proc/<tgid> and
// /proc/<tgid>/task/<tid>, made on demand from static entry tables when a
// name is looked up or listed, never stored. Every inode holds a reference
// to its task's pid, so a file that outlives its task finds no task and
// fails instead of reaching a stranger that reused the number.
//
// The files that only look at a task (cmdline, environ, comm, limits and
// the links cwd, root and exe) are here too; the state files are in
// array.cpp, the memory figures and maps in task_mmu.cpp, the descriptor
// directories in fd.cpp.

#include "internal.h"
#include <kavro/audit.h>
#include <kavro/bug.h>
#include <kavro/cred.h>
#include <kavro/delayed_call.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/init.h>
#include <kavro/kstrtox.h>
#include <kavro/kthread.h>
#include <kavro/mm.h>
#include <kavro/mmap.h>
#include <kavro/mount.h>
#include <kavro/namei.h>
#include <kavro/process.h>
#include <kavro/ptrace.h>
#include <kavro/rcupdate.h>
#include <kavro/sched.h>
#include <kavro/sched/signal.h>
#include <kavro/sched/task.h>
#include <kavro/security.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/stacktrace.h>
#include <kavro/syscall_info.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/string_helpers.h>
#include <kavro/lock_guard.h>
#include <kavro/uio.h>
#include <kavro/user_namespace.h>
#include <kavro/workqueue.h>

// Link counts of the two directory kinds: 2 plus their sub-directories.
static u8 nlink_tgid;
static u8 nlink_tid;

static const struct inode_operations proc_def_inode_operations = {
	.setattr = proc_setattr,
};

// --- Ownership and visibility ---

extern "C" void task_dump_owner(struct task_struct *task, umode_t mode, kuid_t *ruid,
				kgid_t *rgid)
{
	if (task->flags & PF_KTHREAD) {
		*ruid = GLOBAL_ROOT_UID;
		*rgid = GLOBAL_ROOT_GID;
		return;
	}
	const struct cred *cred = get_task_cred(task);
	kuid_t uid = cred->euid;
	kgid_t gid = cred->egid;
	put_cred(cred);
	// The world-readable directories show who runs the process; every
	// other file of a process that is not dumpable belongs to root, so
	// that its owner cannot read what a set-user-id program keeps.
	if (mode != (S_IFDIR | S_IRUGO | S_IXUGO)) {
		task_lock(task);
		struct mm_struct *mm = task->mm;
		if (!mm) {
			uid = GLOBAL_ROOT_UID;
			gid = GLOBAL_ROOT_GID;
		} else if (get_dumpable(mm) != SUID_DUMP_USER) {
			uid = GLOBAL_ROOT_UID;
			gid = GLOBAL_ROOT_GID;
		}
		task_unlock(task);
	}
	*ruid = uid;
	*rgid = gid;
}

extern "C" void pid_update_inode(struct task_struct *task, struct inode *inode)
{
	task_dump_owner(task, inode->i_mode, &inode->i_uid, &inode->i_gid);
	inode->i_mode &= ~(S_ISUID | S_ISGID);
}

extern "C" bool has_pid_permissions(struct proc_fs_info *fs_info, struct task_struct *task,
				    enum proc_hidepid hide_pid_min)
{
	if (fs_info->hide_pid == HIDEPID_NOT_PTRACEABLE)
		return ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS);
	if (fs_info->hide_pid < hide_pid_min)
		return true;
	if (in_group_p(fs_info->pid_gid))
		return true;
	return ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS);
}

extern "C" int proc_pid_permission(struct mnt_idmap *idmap, struct inode *inode, int mask)
{
	struct proc_fs_info *fs_info = proc_sb_info(inode->i_sb);
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return -ESRCH;
	bool allowed = has_pid_permissions(fs_info, task, HIDEPID_NO_ACCESS);
	put_task_struct(task);
	if (!allowed)
		return fs_info->hide_pid == HIDEPID_INVISIBLE ? -ENOENT : -EPERM;
	return generic_permission(idmap, inode, mask);
}

extern "C" int pid_getattr(struct mnt_idmap *, const struct path *path, struct kstat *stat,
			   u32 request_mask, unsigned int)
{
	struct inode *inode = d_inode(path->dentry);
	struct proc_fs_info *fs_info = proc_sb_info(inode->i_sb);
	generic_fillattr(&nop_mnt_idmap, request_mask, inode, stat);
	stat->uid = GLOBAL_ROOT_UID;
	stat->gid = GLOBAL_ROOT_GID;
	struct task_struct *task = get_proc_task(inode);
	if (task) {
		bool allowed = has_pid_permissions(fs_info, task, HIDEPID_INVISIBLE);
		if (allowed)
			task_dump_owner(task, inode->i_mode, &stat->uid, &stat->gid);
		put_task_struct(task);
		if (!allowed)
			return -ENOENT;
	}
	return 0;
}

extern "C" int proc_setattr(struct mnt_idmap *, struct dentry *dentry, struct iattr *attr)
{
	if (attr->ia_valid & ATTR_MODE)
		return -EPERM;
	struct inode *inode = d_inode(dentry);
	int error = setattr_prepare(&nop_mnt_idmap, dentry, attr);
	if (error)
		return error;
	setattr_copy(&nop_mnt_idmap, inode, attr);
	return 0;
}

// --- Inodes and directory entries ---

extern "C" struct inode *proc_pid_make_inode(struct super_block *sb, struct task_struct *task,
					     umode_t mode)
{
	struct inode *inode = new_inode(sb);
	if (!inode)
		return nullptr;
	struct proc_inode *ei = PROC_I(inode);
	inode->i_mode = mode;
	inode->i_ino = get_next_ino();
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
	inode->i_op = &proc_def_inode_operations;
	ei->pid = get_pid(task_pid(task));
	if (!ei->pid) {
		iput(inode);
		return nullptr;
	}
	task_dump_owner(task, 0, &inode->i_uid, &inode->i_gid);
	return inode;
}

extern "C" bool proc_fill_cache(struct file *file, struct dir_context *ctx, const char *name,
				unsigned int len, instantiate_t instantiate, struct task_struct *task,
				const void *ptr)
{
	struct dentry *dir = file->f_path.dentry;
	struct qstr qname = QSTR_INIT(name, len);
	qname.hash = full_name_hash(dir, name, len);
	u64 ino = 1;
	unsigned int type = DT_UNKNOWN;

	struct dentry *child = d_hash_and_lookup(dir, &qname);
	if (IS_ERR(child))
		child = nullptr;
	if (!child) {
		child = d_alloc(dir, &qname);
		if (child) {
			struct dentry *res = instantiate(child, task, ptr);
			if (res) {
				dput(child);
				child = IS_ERR(res) ? nullptr : res;
			}
		}
	}
	if (child) {
		struct inode *inode = d_inode(child);
		if (inode) {
			ino = inode->i_ino;
			type = inode->i_mode >> 12;
		}
		dput(child);
	}
	return ctx->actor(ctx, name, (int)len, ctx->pos, ino, type);
}

// One row of an entry table.
struct pid_entry {
	const char *name;
	unsigned int len;
	umode_t mode;
	const struct inode_operations *iop;
	const struct file_operations *fop;
	union proc_op op;
};

#define NOD(NAME, MODE, IOP, FOP, OP) {NAME, sizeof(NAME) - 1, MODE, IOP, FOP, OP}
#define DIR(NAME, MODE, iops, fops) NOD(NAME, (S_IFDIR | (MODE)), &iops, &fops, {})
#define LNK(NAME, get_link)                                                                      \
	NOD(NAME, (S_IFLNK | S_IRWXUGO), &proc_pid_link_inode_operations, nullptr,                \
	    {.proc_get_link = get_link})
#define REG(NAME, MODE, fops) NOD(NAME, (S_IFREG | (MODE)), nullptr, &fops, {})
#define ONE(NAME, MODE, show)                                                                    \
	NOD(NAME, (S_IFREG | (MODE)), nullptr, &proc_single_file_operations, {.proc_show = show})

static struct dentry *proc_pident_instantiate(struct dentry *dentry, struct task_struct *task,
					      const void *ptr)
{
	const struct pid_entry *p = static_cast<const struct pid_entry *>(ptr);
	struct inode *inode = proc_pid_make_inode(dentry->d_sb, task, p->mode);
	if (!inode)
		return static_cast<struct dentry *>(ERR_PTR(-ENOENT));
	if (S_ISDIR(inode->i_mode))
		set_nlink(inode, 2); // getattr corrects it where needed
	if (p->iop)
		inode->i_op = p->iop;
	if (p->fop)
		inode->i_fop = p->fop;
	PROC_I(inode)->op = p->op;
	pid_update_inode(task, inode);
	return d_splice_alias(inode, dentry);
}

static struct dentry *proc_pident_lookup(struct inode *dir, struct dentry *dentry,
					 const struct pid_entry *p, const struct pid_entry *end)
{
	struct task_struct *task = get_proc_task(dir);
	struct dentry *res = static_cast<struct dentry *>(ERR_PTR(-ENOENT));
	if (!task)
		return res;
	for (; p < end; p++) {
		if (p->len != dentry->d_name.len)
			continue;
		if (!memcmp(dentry->d_name.name, p->name, p->len)) {
			res = proc_pident_instantiate(dentry, task, p);
			break;
		}
	}
	put_task_struct(task);
	return res;
}

static bool emit_dots(struct file *file, struct dir_context *ctx)
{
	if (ctx->pos == 0) {
		if (!ctx->actor(ctx, ".", 1, 0, file_inode(file)->i_ino, DT_DIR))
			return false;
		ctx->pos = 1;
	}
	if (ctx->pos == 1) {
		struct dentry *parent = file->f_path.dentry->d_parent;
		if (!ctx->actor(ctx, "..", 2, 1, d_inode(parent)->i_ino, DT_DIR))
			return false;
		ctx->pos = 2;
	}
	return true;
}

static int proc_pident_readdir(struct file *file, struct dir_context *ctx,
			       const struct pid_entry *ents, unsigned int nents)
{
	struct task_struct *task = get_proc_task(file_inode(file));
	if (!task)
		return -ENOENT;
	if (emit_dots(file, ctx) && ctx->pos < nents + 2) {
		for (const struct pid_entry *p = ents + (ctx->pos - 2); p < ents + nents; p++) {
			if (!proc_fill_cache(file, ctx, p->name, p->len, proc_pident_instantiate, task,
					     p))
				break;
			ctx->pos++;
		}
	}
	put_task_struct(task);
	return 0;
}

// --- Files shown through one show routine ---

static int proc_single_show(struct seq_file *m, void *)
{
	struct inode *inode = static_cast<struct inode *>(m->priv);
	struct pid *pid = proc_pid(inode);
	struct task_struct *task = get_pid_task(pid, PIDTYPE_PID);
	if (!task)
		return -ESRCH;
	int ret = PROC_I(inode)->op.proc_show(m, proc_sb_info(inode->i_sb)->pid_ns, pid, task);
	put_task_struct(task);
	return ret;
}

static int proc_single_open(struct inode *inode, struct file *filp)
{
	return single_open(filp, proc_single_show, inode);
}

static const struct file_operations proc_single_file_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.read_iter = seq_read_iter,
	.open = proc_single_open,
	.release = single_release,
};

// --- The address space as files ---

extern "C" struct mm_struct *proc_mem_open(struct inode *inode, unsigned int mode)
{
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return static_cast<struct mm_struct *>(ERR_PTR(-ESRCH));
	struct mm_struct *mm = mm_access(task, mode | PTRACE_MODE_FSCREDS);
	put_task_struct(task);
	if (!IS_ERR_OR_NULL(mm)) {
		// Keep the structure, not the address space.
		mmgrab(mm);
		mmput(mm);
	}
	return mm;
}

static int mem_open_mode(struct inode *inode, struct file *file, unsigned int mode)
{
	struct mm_struct *mm = proc_mem_open(inode, mode);
	if (IS_ERR(mm))
		return (int)PTR_ERR(mm);
	file->private_data = mm;
	return 0;
}

static int mem_release(struct inode *, struct file *file)
{
	struct mm_struct *mm = static_cast<struct mm_struct *>(file->private_data);
	if (mm)
		mmdrop(mm);
	return 0;
}

// Copies len bytes at addr of mm to the reader through a bounce page;
// the bytes moved, or -EFAULT when nothing reached the reader.
static ssize_t copy_remote_to_iter(struct mm_struct *mm, unsigned long addr, size_t len,
				   struct iov_iter *to, char *page)
{
	ssize_t done = 0;
	while (len) {
		int chunk = (int)min(len, (size_t)PAGE_SIZE);
		int got = access_remote_vm(mm, addr, page, chunk, FOLL_ANON);
		if (got <= 0)
			break;
		size_t out = copy_to_iter(page, (size_t)got, to);
		if (!out)
			return done ? done : -EFAULT;
		done += (ssize_t)out;
		addr += out;
		len -= out;
		if (out < (size_t)got)
			break;
	}
	return done;
}

// The argument block. A program that rewrote its arguments past their end
// gets the first string of the first page instead, NUL included.
static ssize_t get_mm_cmdline(struct mm_struct *mm, struct iov_iter *to, loff_t pos)
{
	if (!mm->env_end)
		return 0;
	spin_lock(&mm->arg_lock);
	unsigned long arg_start = mm->arg_start, arg_end = mm->arg_end;
	unsigned long env_start = mm->env_start, env_end = mm->env_end;
	spin_unlock(&mm->arg_lock);
	if (arg_start >= arg_end)
		return 0;
	if (env_start != arg_end || env_end < env_start)
		env_start = env_end = arg_end;
	size_t count = iov_iter_count(to);
	size_t len = env_end - arg_start;
	if ((size_t)pos >= len)
		return 0;
	if (count > len - pos)
		count = len - pos;

	char *page = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	if (!page)
		return -ENOMEM;
	ssize_t ret;
	char c;
	if (access_remote_vm(mm, arg_end - 1, &c, 1, FOLL_ANON) == 1 && c) {
		ret = 0;
		if (pos < (loff_t)PAGE_SIZE) {
			int got = access_remote_vm(mm, arg_start, page, PAGE_SIZE, FOLL_ANON);
			if (got > 0) {
				size_t n = strnlen(page, (size_t)got);
				if (n < (size_t)got)
					n++;
				if ((size_t)pos < n) {
					size_t want = min(n - (size_t)pos, count);
					size_t out = copy_to_iter(page + pos, want, to);
					ret = out ? (ssize_t)out : -EFAULT;
				}
			}
		}
	} else {
		unsigned long addr = arg_start + pos;
		if (addr < arg_start || addr >= arg_end) {
			ret = 0;
		} else {
			if (count > arg_end - addr)
				count = arg_end - addr;
			ret = copy_remote_to_iter(mm, addr, count, to, page);
		}
	}
	kfree(page);
	return ret;
}

static ssize_t proc_pid_cmdline_read(struct kiocb *iocb, struct iov_iter *to)
{
	struct task_struct *task = get_proc_task(file_inode(iocb->ki_filp));
	if (!task)
		return -ESRCH;
	struct mm_struct *mm = get_task_mm(task);
	put_task_struct(task);
	if (!mm)
		return 0;
	ssize_t ret = get_mm_cmdline(mm, to, iocb->ki_pos);
	mmput(mm);
	if (ret > 0)
		iocb->ki_pos += ret;
	return ret;
}

static const struct file_operations proc_pid_cmdline_ops = {
	.llseek = generic_file_llseek,
	.read_iter = proc_pid_cmdline_read,
};

// environ and auxv: the address space of a task the reader may inspect.
static int mem_read_open(struct inode *inode, struct file *file)
{
	return mem_open_mode(inode, file, PTRACE_MODE_READ);
}

static ssize_t environ_read(struct kiocb *iocb, struct iov_iter *to)
{
	struct mm_struct *mm = static_cast<struct mm_struct *>(iocb->ki_filp->private_data);
	if (!mm || !mm->env_end)
		return 0;
	char *page = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	if (!page)
		return -ENOMEM;
	ssize_t ret = 0;
	if (mmget_not_zero(mm)) {
		spin_lock(&mm->arg_lock);
		unsigned long env_start = mm->env_start, env_end = mm->env_end;
		spin_unlock(&mm->arg_lock);
		loff_t pos = iocb->ki_pos;
		if (pos >= 0 && (unsigned long)pos < env_end - env_start) {
			size_t len = min(iov_iter_count(to), env_end - (env_start + pos));
			ret = copy_remote_to_iter(mm, env_start + pos, len, to, page);
		}
		mmput(mm);
	}
	kfree(page);
	if (ret > 0)
		iocb->ki_pos += ret;
	return ret;
}

static const struct file_operations proc_environ_operations = {
	.llseek = generic_file_llseek,
	.read_iter = environ_read,
	.open = mem_read_open,
	.release = mem_release,
};

static ssize_t auxv_read(struct kiocb *iocb, struct iov_iter *to)
{
	struct mm_struct *mm = static_cast<struct mm_struct *>(iocb->ki_filp->private_data);
	if (!mm)
		return 0;
	unsigned int nwords = 0;
	do {
		nwords += 2;
	} while (nwords < AT_VECTOR_SIZE && mm->saved_auxv[nwords - 2] != 0);
	size_t size = nwords * sizeof(mm->saved_auxv[0]);
	loff_t pos = iocb->ki_pos;
	if (pos < 0 || (size_t)pos >= size)
		return 0;
	size_t n = copy_to_iter(reinterpret_cast<const char *>(mm->saved_auxv) + pos,
				min(size - (size_t)pos, iov_iter_count(to)), to);
	if (!n)
		return -EFAULT;
	iocb->ki_pos += n;
	return (ssize_t)n;
}

static const struct file_operations proc_auxv_operations = {
	.llseek = generic_file_llseek,
	.read_iter = auxv_read,
	.open = mem_read_open,
	.release = mem_release,
};

// How mem may write where the mapping does not allow it: "always" (the
// default), "ptrace" (only a tracer; there is no tracing, so never), or
// "never" (proc_mem.force_override=).
enum proc_mem_force {
	PROC_MEM_FORCE_ALWAYS,
	PROC_MEM_FORCE_PTRACE,
	PROC_MEM_FORCE_NEVER,
};

static enum proc_mem_force proc_mem_force_override = PROC_MEM_FORCE_ALWAYS;

static int __init early_proc_mem_force_override(char *buf)
{
	static constexpr struct {
		const char *name;
		enum proc_mem_force value;
	} proc_mem_force_table[] = {
		{"always", PROC_MEM_FORCE_ALWAYS},
		{"ptrace", PROC_MEM_FORCE_PTRACE},
		{"never", PROC_MEM_FORCE_NEVER},
	};
	if (!buf)
		return -EINVAL;
	for (const auto &e : proc_mem_force_table)
		if (!strcmp(buf, e.name))
			proc_mem_force_override = e.value;
	return 0;
}
early_param("proc_mem.force_override", early_proc_mem_force_override);

static int mem_open(struct inode *inode, struct file *file)
{
	return mem_open_mode(inode, file, PTRACE_MODE_ATTACH);
}

// Reads or writes the address space at the file position, a page at a
// time through a bounce page: -EIO when nothing at all could be moved.
static ssize_t mem_rw(struct kiocb *iocb, struct iov_iter *iter, bool write)
{
	struct mm_struct *mm = static_cast<struct mm_struct *>(iocb->ki_filp->private_data);
	if (!mm)
		return 0;
	char *page = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	if (!page)
		return -ENOMEM;
	ssize_t copied = 0;
	unsigned long addr = (unsigned long)iocb->ki_pos;
	if (!mmget_not_zero(mm))
		goto free;
	{
		unsigned int flags = write ? FOLL_WRITE : 0;
		// No task is ever traced here, so "ptrace" never forces.
		if (proc_mem_force_override == PROC_MEM_FORCE_ALWAYS)
			flags |= FOLL_FORCE;
		size_t count = iov_iter_count(iter);
		while (count > 0) {
			size_t this_len = min(count, (size_t)PAGE_SIZE);
			if (write && copy_from_iter(page, this_len, iter) != this_len) {
				copied = -EFAULT;
				break;
			}
			int moved = access_remote_vm(mm, addr, page, (int)this_len, flags);
			if (moved <= 0) {
				if (!copied)
					copied = -EIO;
				break;
			}
			if (!write && copy_to_iter(page, (size_t)moved, iter) != (size_t)moved) {
				copied = -EFAULT;
				break;
			}
			addr += (unsigned long)moved;
			copied += moved;
			count -= (size_t)moved;
		}
		iocb->ki_pos = (loff_t)addr;
		mmput(mm);
	}
free:
	kfree(page);
	return copied;
}

static ssize_t mem_read(struct kiocb *iocb, struct iov_iter *to)
{
	return mem_rw(iocb, to, false);
}

static ssize_t mem_write(struct kiocb *iocb, struct iov_iter *from)
{
	return mem_rw(iocb, from, true);
}

// Any 64-bit value is an address, those above 2^63 included.
static loff_t mem_lseek(struct file *file, loff_t offset, int orig)
{
	switch (orig) {
	case SEEK_CUR:
		offset = (loff_t)((unsigned long long)file->f_pos + (unsigned long long)offset);
		fallthrough;
	case SEEK_SET:
		file->f_pos = offset;
		return offset;
	default:
		return -EINVAL;
	}
}

static const struct file_operations proc_mem_operations = {
	.llseek = mem_lseek,
	.read_iter = mem_read,
	.write_iter = mem_write,
	.open = mem_open,
	.release = mem_release,
};

// --- The core-dump filter: nine bits of the address space's flag word ---

#define MMF_DUMP_FILTER_SHIFT MMF_DUMPABLE_BITS
#define MMF_DUMP_FILTER_BITS 9
#define MMF_DUMP_FILTER_MASK (((1UL << MMF_DUMP_FILTER_BITS) - 1) << MMF_DUMP_FILTER_SHIFT)

// A small text file's read: what of the text lies at the position.
static ssize_t proc_read_text(struct kiocb *iocb, struct iov_iter *to, const char *text, int len)
{
	loff_t pos = iocb->ki_pos;
	if (pos < 0 || pos >= len)
		return 0;
	size_t n = copy_to_iter(text + pos, min((size_t)(len - pos), iov_iter_count(to)), to);
	iocb->ki_pos += (loff_t)n;
	return (ssize_t)n;
}

static ssize_t proc_coredump_filter_read(struct kiocb *iocb, struct iov_iter *to)
{
	struct task_struct *task = get_proc_task(file_inode(iocb->ki_filp));
	if (!task)
		return -ESRCH;
	struct mm_struct *mm = get_task_mm(task);
	put_task_struct(task);
	if (!mm)
		return 0;
	char buffer[12];
	int len = snprintf(buffer, sizeof(buffer), "%08lx\n",
			   (READ_ONCE(mm->flags) & MMF_DUMP_FILTER_MASK) >> MMF_DUMP_FILTER_SHIFT);
	mmput(mm);
	return proc_read_text(iocb, to, buffer, len);
}

static ssize_t proc_coredump_filter_write(struct kiocb *iocb, struct iov_iter *from)
{
	size_t count = iov_iter_count(from);
	char buffer[13] = {};
	size_t n = min(count, sizeof(buffer) - 1);
	if (copy_from_iter(buffer, n, from) != n)
		return -EFAULT;
	unsigned long long val;
	int ret = kstrtoull(strim(buffer), 0, &val);
	if (ret)
		return ret;
	struct task_struct *task = get_proc_task(file_inode(iocb->ki_filp));
	if (!task)
		return -ESRCH;
	struct mm_struct *mm = get_task_mm(task);
	put_task_struct(task);
	if (!mm)
		return -ESRCH;
	for (unsigned int i = 0; i < MMF_DUMP_FILTER_BITS; i++) {
		unsigned long bit = 1UL << (i + MMF_DUMP_FILTER_SHIFT);
		if (val & (1ULL << i))
			__atomic_fetch_or(&mm->flags, bit, __ATOMIC_SEQ_CST);
		else
			__atomic_fetch_and(&mm->flags, ~bit, __ATOMIC_SEQ_CST);
	}
	mmput(mm);
	iov_iter_advance(from, iov_iter_count(from));
	return (ssize_t)count;
}

static const struct file_operations proc_coredump_filter_operations = {
	.llseek = generic_file_llseek,
	.read_iter = proc_coredump_filter_read,
	.write_iter = proc_coredump_filter_write,
};

// --- Login identity ---

static ssize_t proc_loginuid_read(struct kiocb *iocb, struct iov_iter *to)
{
	struct task_struct *task = get_proc_task(file_inode(iocb->ki_filp));
	if (!task)
		return -ESRCH;
	char buffer[11];
	int len = snprintf(buffer, sizeof(buffer), "%u", task->loginuid.val);
	put_task_struct(task);
	return proc_read_text(iocb, to, buffer, len);
}

// Only the task itself may say who logged in; 4294967295 says nobody.
static ssize_t proc_loginuid_write(struct kiocb *iocb, struct iov_iter *from)
{
	size_t count = iov_iter_count(from);
	if (current->flags & PF_KTHREAD)
		return -EPERM;
	{
		struct task_struct *task = get_proc_task(file_inode(iocb->ki_filp));
		bool self = task == current;
		if (task)
			put_task_struct(task);
		if (!self)
			return -EPERM;
	}
	if (iocb->ki_pos != 0)
		return -EINVAL;

	char buffer[13] = {};
	size_t n = min(count, sizeof(buffer) - 1);
	if (copy_from_iter(buffer, n, from) != n)
		return -EFAULT;
	unsigned int loginuid;
	int ret = kstrtouint(strim(buffer), 10, &loginuid);
	if (ret)
		return ret;
	kuid_t kloginuid = KUIDT_INIT(loginuid);
	ret = audit_set_loginuid(kloginuid);
	if (ret < 0)
		return ret;
	return (ssize_t)count;
}

static const struct file_operations proc_loginuid_operations = {
	.llseek = generic_file_llseek,
	.read_iter = proc_loginuid_read,
	.write_iter = proc_loginuid_write,
};

static ssize_t proc_sessionid_read(struct kiocb *iocb, struct iov_iter *to)
{
	struct task_struct *task = get_proc_task(file_inode(iocb->ki_filp));
	if (!task)
		return -ESRCH;
	char buffer[11];
	int len = snprintf(buffer, sizeof(buffer), "%u", task->sessionid);
	put_task_struct(task);
	return proc_read_text(iocb, to, buffer, len);
}

static const struct file_operations proc_sessionid_operations = {
	.llseek = generic_file_llseek,
	.read_iter = proc_sessionid_read,
};

// --- Security-module attributes ---

// The opener's address space is remembered so that a write can tell that
// the file was opened by the writer itself, not handed to it.
static int proc_pid_attr_open(struct inode *inode, struct file *file)
{
	file->private_data = nullptr;
	struct mm_struct *mm = proc_mem_open(inode, PTRACE_MODE_READ);
	if (!IS_ERR_OR_NULL(mm))
		file->private_data = mm;
	return 0;
}

static ssize_t proc_pid_attr_read(struct kiocb *iocb, struct iov_iter *to)
{
	struct inode *inode = file_inode(iocb->ki_filp);
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return -ESRCH;
	char *p = nullptr;
	ssize_t length = security_getprocattr(task, PROC_I(inode)->op.lsmid,
					      (const char *)iocb->ki_filp->f_path.dentry->d_name.name, &p);
	put_task_struct(task);
	if (length > 0)
		length = proc_read_text(iocb, to, p, (int)length);
	kfree(p);
	return length;
}

static ssize_t proc_pid_attr_write(struct kiocb *iocb, struct iov_iter *from)
{
	struct file *file = iocb->ki_filp;
	struct inode *inode = file_inode(file);
	if (file->private_data != current->mm)
		return -EPERM;
	{
		struct task_struct *task = get_proc_task(inode);
		if (!task)
			return -ESRCH;
		bool self = task == current;
		put_task_struct(task);
		if (!self)
			return -EACCES;
	}
	// Acting on borrowed credentials, the caller is not who it would label.
	if (current->cred != current->real_cred)
		return -EBUSY;
	size_t count = min(iov_iter_count(from), (size_t)PAGE_SIZE);
	if (iocb->ki_pos != 0)
		return -EINVAL;
	char *page = static_cast<char *>(kmalloc(count ? count : 1, GFP_KERNEL));
	if (!page)
		return -ENOMEM;
	ssize_t rv;
	if (copy_from_iter(page, count, from) != count) {
		rv = -EFAULT;
	} else {
		rv = mutex_lock_interruptible(&current->signal->cred_guard_mutex);
		if (rv == 0) {
			rv = security_setprocattr(PROC_I(inode)->op.lsmid,
						  (const char *)file->f_path.dentry->d_name.name, page,
						  count);
			mutex_unlock(&current->signal->cred_guard_mutex);
		}
	}
	kfree(page);
	return rv;
}

static const struct file_operations proc_pid_attr_operations = {
	.llseek = generic_file_llseek,
	.read_iter = proc_pid_attr_read,
	.write_iter = proc_pid_attr_write,
	.open = proc_pid_attr_open,
	.release = mem_release,
};

// --- User-namespace maps ---

static int proc_id_map_open(struct inode *inode, struct file *file,
			    const struct seq_operations *seq_ops)
{
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return -EINVAL;
	struct user_namespace *ns = get_user_ns(task_user_ns(task));
	put_task_struct(task);
	int ret = seq_open(file, seq_ops);
	if (ret) {
		put_user_ns(ns);
		return ret;
	}
	static_cast<struct seq_file *>(file->private_data)->priv = ns;
	return 0;
}

static int proc_id_map_release(struct inode *inode, struct file *file)
{
	struct user_namespace *ns =
		static_cast<struct user_namespace *>(static_cast<struct seq_file *>(file->private_data)->priv);
	int ret = seq_release(inode, file);
	put_user_ns(ns);
	return ret;
}

static int proc_uid_map_open(struct inode *inode, struct file *file)
{
	return proc_id_map_open(inode, file, &proc_uid_seq_operations);
}

static int proc_gid_map_open(struct inode *inode, struct file *file)
{
	return proc_id_map_open(inode, file, &proc_gid_seq_operations);
}

static int proc_projid_map_open(struct inode *inode, struct file *file)
{
	return proc_id_map_open(inode, file, &proc_projid_seq_operations);
}

#define ID_MAP_OPERATIONS(name)                                                                   \
	static const struct file_operations proc_##name##_operations = {                         \
		.llseek = seq_lseek,                                                             \
		.read = seq_read,                                                                \
		.read_iter = seq_read_iter,                                                      \
		.write_iter = proc_##name##_write,                                               \
		.open = proc_##name##_open,                                                      \
		.release = proc_id_map_release,                                                  \
	}
ID_MAP_OPERATIONS(uid_map);
ID_MAP_OPERATIONS(gid_map);
ID_MAP_OPERATIONS(projid_map);

static int proc_setgroups_open(struct inode *inode, struct file *file)
{
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return -ESRCH;
	struct user_namespace *ns = get_user_ns(task_user_ns(task));
	put_task_struct(task);
	int ret = -EACCES;
	// One namespace exists: rights in it are the caller's capabilities.
	if ((file->f_mode & FMODE_WRITE) && !capable(CAP_SYS_ADMIN))
		goto err_put_ns;
	ret = single_open(file, proc_setgroups_show, ns);
	if (ret)
		goto err_put_ns;
	return 0;
err_put_ns:
	put_user_ns(ns);
	return ret;
}

static int proc_setgroups_release(struct inode *inode, struct file *file)
{
	struct user_namespace *ns =
		static_cast<struct user_namespace *>(static_cast<struct seq_file *>(file->private_data)->priv);
	int ret = single_release(inode, file);
	put_user_ns(ns);
	return ret;
}

static const struct file_operations proc_setgroups_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.read_iter = seq_read_iter,
	.write_iter = proc_setgroups_write,
	.open = proc_setgroups_open,
	.release = proc_setgroups_release,
};

// --- Same-page merging ---

// Same-page merging is not built: no page of any address space is merged,
// so every count is genuinely zero.
static int proc_pid_ksm_merging_pages(struct seq_file *m, struct pid_namespace *, struct pid *,
				      struct task_struct *task)
{
	struct mm_struct *mm = get_task_mm(task);
	if (mm) {
		seq_printf(m, "%lu\n", 0UL);
		mmput(mm);
	}
	return 0;
}

static int proc_pid_ksm_stat(struct seq_file *m, struct pid_namespace *, struct pid *,
			     struct task_struct *task)
{
	struct mm_struct *mm = get_task_mm(task);
	if (mm) {
		unsigned long rmap_items = 0, merging_pages = 0;
		long zero_pages = 0;
		long profit = (long)(merging_pages + (unsigned long)zero_pages) * (long)PAGE_SIZE -
			      (long)rmap_items * 64;
		seq_printf(m, "ksm_rmap_items %lu\n", rmap_items);
		seq_printf(m, "ksm_zero_pages %ld\n", zero_pages);
		seq_printf(m, "ksm_merging_pages %lu\n", merging_pages);
		seq_printf(m, "ksm_process_profit %ld\n", profit);
		mmput(mm);
	}
	return 0;
}

// --- Files for debuggers ---

// Holds off a concurrent exec of the task while a debugger's view of it
// is taken, and requires the right to attach to it. The credential guard
// serves as the exec lock.
static int lock_trace(struct task_struct *task)
{
	int err = mutex_lock_killable(&task->signal->cred_guard_mutex);
	if (err)
		return err;
	if (!ptrace_may_access(task, PTRACE_MODE_ATTACH_FSCREDS)) {
		mutex_unlock(&task->signal->cred_guard_mutex);
		return -EPERM;
	}
	return 0;
}

static void unlock_trace(struct task_struct *task)
{
	mutex_unlock(&task->signal->cred_guard_mutex);
}

static int proc_pid_personality(struct seq_file *m, struct pid_namespace *, struct pid *,
				struct task_struct *task)
{
	int err = lock_trace(task);
	if (err)
		return err;
	seq_printf(m, "%08x\n", task->personality);
	unlock_trace(task);
	return 0;
}

// What the task (or, in the process form, all its threads, live and dead)
// moved through read and write calls. Only those who may read the task's
// state see it; an exec in progress is waited for.
static int do_io_accounting(struct task_struct *task, struct seq_file *m, bool whole)
{
	int err = mutex_lock_killable(&task->signal->cred_guard_mutex);
	if (err)
		return err;
	if (!ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS)) {
		mutex_unlock(&task->signal->cred_guard_mutex);
		return -EACCES;
	}

	struct task_io_accounting acct = task->ioac;
	unsigned long flags;
	if (whole && lock_task_sighand(task, &flags)) {
		struct task_struct *t;
		acct = task->signal->ioac;
		for_each_thread(task, t)
			task_io_accounting_add(&acct, &t->ioac);
		unlock_task_sighand(task, &flags);
	}
	seq_printf(m,
		   "rchar: %llu\nwchar: %llu\nsyscr: %llu\nsyscw: %llu\nread_bytes: %llu\n"
		   "write_bytes: %llu\ncancelled_write_bytes: %llu\n",
		   (unsigned long long)acct.rchar, (unsigned long long)acct.wchar,
		   (unsigned long long)acct.syscr, (unsigned long long)acct.syscw,
		   (unsigned long long)acct.read_bytes, (unsigned long long)acct.write_bytes,
		   (unsigned long long)acct.cancelled_write_bytes);
	mutex_unlock(&task->signal->cred_guard_mutex);
	return 0;
}

static int proc_tid_io_accounting(struct seq_file *m, struct pid_namespace *, struct pid *,
				  struct task_struct *task)
{
	return do_io_accounting(task, m, false);
}

static int proc_tgid_io_accounting(struct seq_file *m, struct pid_namespace *, struct pid *,
				   struct task_struct *task)
{
	return do_io_accounting(task, m, true);
}

// The system call the task is in, with its arguments, or "running" when it
// cannot be caught at one.
static int proc_pid_syscall(struct seq_file *m, struct pid_namespace *, struct pid *,
			    struct task_struct *task)
{
	struct syscall_info info;
	int err = lock_trace(task);
	if (err)
		return err;
	if (task_current_syscall(task, &info))
		seq_puts(m, "running\n");
	else if (info.data.nr < 0)
		seq_printf(m, "%d 0x%llx 0x%llx\n", info.data.nr, (unsigned long long)info.sp,
			   (unsigned long long)info.data.instruction_pointer);
	else
		seq_printf(m, "%d 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx\n", info.data.nr,
			   (unsigned long long)info.data.args[0], (unsigned long long)info.data.args[1],
			   (unsigned long long)info.data.args[2], (unsigned long long)info.data.args[3],
			   (unsigned long long)info.data.args[4], (unsigned long long)info.data.args[5],
			   (unsigned long long)info.sp, (unsigned long long)info.data.instruction_pointer);
	unlock_trace(task);
	return 0;
}

// The task's kernel stack, for the administrator only: return addresses
// are kernel layout.
#define MAX_STACK_TRACE_DEPTH 64
static int proc_pid_stack(struct seq_file *m, struct pid_namespace *, struct pid *,
			  struct task_struct *task)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EACCES;
	unsigned long *entries =
		static_cast<unsigned long *>(kmalloc_array(MAX_STACK_TRACE_DEPTH, sizeof(*entries), GFP_KERNEL));
	if (!entries)
		return -ENOMEM;
	int err = lock_trace(task);
	if (!err) {
		unsigned int n = stack_trace_save_tsk(task, entries, MAX_STACK_TRACE_DEPTH, 0);
		for (unsigned int i = 0; i < n; i++)
			seq_printf(m, "[<0>] %pB\n", (void *)entries[i]);
		unlock_trace(task);
	}
	kfree(entries);
	return err;
}

// No wait channels are recorded: every task reads "0", as a running one does.
static int proc_pid_wchan(struct seq_file *m, struct pid_namespace *, struct pid *,
			  struct task_struct *)
{
	seq_putc(m, '0');
	return 0;
}

// --- The task's name ---

extern "C" void proc_task_name(struct seq_file *m, struct task_struct *p, bool escape)
{
	char tcomm[64];
	if (p->flags & PF_WQ_WORKER)
		wq_worker_comm(tcomm, sizeof(tcomm), p);
	else if (p->flags & PF_KTHREAD)
		get_kthread_comm(tcomm, sizeof(tcomm), p);
	else {
		task_lock(p);
		strscpy(tcomm, p->comm, sizeof(tcomm));
		task_unlock(p);
	}
	if (escape)
		seq_escape_mem(m, tcomm, strlen(tcomm), ESC_SPACE | ESC_SPECIAL, "\n\\");
	else
		seq_printf(m, "%.64s", tcomm);
}

static int comm_show(struct seq_file *m, void *)
{
	struct inode *inode = static_cast<struct inode *>(m->priv);
	struct task_struct *p = get_proc_task(inode);
	if (!p)
		return -ESRCH;
	proc_task_name(m, p, false);
	seq_putc(m, '\n');
	put_task_struct(p);
	return 0;
}

static int comm_open(struct inode *inode, struct file *filp)
{
	return single_open(filp, comm_show, inode);
}

static ssize_t comm_write(struct kiocb *iocb, struct iov_iter *from)
{
	size_t count = iov_iter_count(from);
	char buffer[TASK_COMM_LEN] = {};
	size_t n = min(count, sizeof(buffer) - 1);
	if (copy_from_iter(buffer, n, from) != n)
		return -EFAULT;
	struct task_struct *p = get_proc_task(file_inode(iocb->ki_filp));
	if (!p)
		return -ESRCH;
	ssize_t ret = (ssize_t)count;
	if (same_thread_group(current, p))
		set_task_comm(p, buffer);
	else
		ret = -EINVAL;
	put_task_struct(p);
	// The rest of a long name is consumed, not left for another write.
	iov_iter_advance(from, iov_iter_count(from));
	return ret;
}

static const struct file_operations proc_pid_set_comm_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.read_iter = seq_read_iter,
	.write_iter = comm_write,
	.open = comm_open,
	.release = single_release,
};

// A thread's own name may be read and written by its whole group, whatever
// the owner of the file.
static int proc_tid_comm_permission(struct mnt_idmap *idmap, struct inode *inode, int mask)
{
	struct task_struct *task = get_proc_task(inode);
	if (!task)
		return -ESRCH;
	bool is_same_tgroup = same_thread_group(current, task);
	put_task_struct(task);
	if (is_same_tgroup && !(mask & MAY_EXEC))
		return 0;
	return generic_permission(idmap, inode, mask);
}

static const struct inode_operations proc_tid_comm_inode_operations = {
	.permission = proc_tid_comm_permission,
	.setattr = proc_setattr,
};

// --- Limits ---

struct limit_names {
	const char *name;
	const char *unit;
};

static constexpr struct limit_names lnames[RLIM_NLIMITS] = {
	{"Max cpu time", "seconds"},	 {"Max file size", "bytes"},
	{"Max data size", "bytes"},	 {"Max stack size", "bytes"},
	{"Max core file size", "bytes"}, {"Max resident set", "bytes"},
	{"Max processes", "processes"},	 {"Max open files", "files"},
	{"Max locked memory", "bytes"},	 {"Max address space", "bytes"},
	{"Max file locks", "locks"},	 {"Max pending signals", "signals"},
	{"Max msgqueue size", "bytes"},	 {"Max nice priority", nullptr},
	{"Max realtime priority", nullptr}, {"Max realtime timeout", "us"},
};

static int proc_pid_limits(struct seq_file *m, struct pid_namespace *, struct pid *,
			   struct task_struct *task)
{
	struct rlimit rlim[RLIM_NLIMITS];
	unsigned long flags;
	if (!lock_task_sighand(task, &flags))
		return 0;
	memcpy(rlim, task->signal->rlim, sizeof(rlim));
	unlock_task_sighand(task, &flags);

	seq_printf(m, "%-25s %-20s %-20s %-10s\n", "Limit", "Soft Limit", "Hard Limit", "Units");
	for (unsigned int i = 0; i < RLIM_NLIMITS; i++) {
		if (rlim[i].rlim_cur == RLIM_INFINITY)
			seq_printf(m, "%-25s %-20s ", lnames[i].name, "unlimited");
		else
			seq_printf(m, "%-25s %-20lu ", lnames[i].name, rlim[i].rlim_cur);
		if (rlim[i].rlim_max == RLIM_INFINITY)
			seq_printf(m, "%-20s ", "unlimited");
		else
			seq_printf(m, "%-20lu ", rlim[i].rlim_max);
		if (lnames[i].unit)
			seq_printf(m, "%-10s\n", lnames[i].unit);
		else
			seq_putc(m, '\n');
	}
	return 0;
}

// --- The links cwd, root and exe ---

// The task's working directory or root, while it has a file-system context.
static int task_fs_path(struct dentry *dentry, struct path *path,
			void (*get)(struct fs_struct *, struct path *))
{
	struct task_struct *task = get_proc_task(d_inode(dentry));
	int result = -ENOENT;
	if (task) {
		task_lock(task);
		if (task->fs) {
			get(task->fs, path);
			result = 0;
		}
		task_unlock(task);
		put_task_struct(task);
	}
	return result;
}

static int proc_cwd_link(struct dentry *dentry, struct path *path)
{
	return task_fs_path(dentry, path, get_fs_pwd);
}

static int proc_root_link(struct dentry *dentry, struct path *path)
{
	return task_fs_path(dentry, path, get_fs_root);
}

extern "C" struct file *get_task_exe_file(struct task_struct *task)
{
	struct file *exe_file = nullptr;
	task_lock(task);
	struct mm_struct *mm = task->mm;
	if (mm && !(task->flags & PF_KTHREAD) && mm->exe_file)
		exe_file = get_file(mm->exe_file);
	task_unlock(task);
	return exe_file;
}

static int proc_exe_link(struct dentry *dentry, struct path *exe_path)
{
	struct task_struct *task = get_proc_task(d_inode(dentry));
	if (!task)
		return -ENOENT;
	struct file *exe_file = get_task_exe_file(task);
	put_task_struct(task);
	if (!exe_file)
		return -ENOENT;
	*exe_path = exe_file->f_path;
	path_get(exe_path);
	fput(exe_file);
	return 0;
}

// Following or reading a link that leads into another task's files needs
// the right to read that task.
static bool proc_fd_access_allowed(struct inode *inode)
{
	struct task_struct *task = get_proc_task(inode);
	bool allowed = false;
	if (task) {
		allowed = ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS);
		put_task_struct(task);
	}
	return allowed;
}

static const char *proc_pid_get_link(struct dentry *dentry, struct inode *inode, void *)
{
	if (!dentry)
		return static_cast<const char *>(ERR_PTR(-ECHILD));
	if (!proc_fd_access_allowed(inode))
		return static_cast<const char *>(ERR_PTR(-EACCES));
	struct path path;
	int error = PROC_I(inode)->op.proc_get_link(dentry, &path);
	if (!error)
		error = nd_jump_link(&path);
	return error ? static_cast<const char *>(ERR_PTR(error)) : nullptr;
}

static int proc_pid_readlink(struct dentry *dentry, char *buffer, int buflen)
{
	struct inode *inode = d_inode(dentry);
	if (!proc_fd_access_allowed(inode))
		return -EACCES;
	struct path path;
	int error = PROC_I(inode)->op.proc_get_link(dentry, &path);
	if (error)
		return error;
	char *tmp = static_cast<char *>(kmalloc(PATH_MAX, GFP_KERNEL));
	if (!tmp) {
		path_put(&path);
		return -ENOMEM;
	}
	char *pathname = d_path(&path, tmp, PATH_MAX);
	int len = (int)PTR_ERR(pathname);
	if (!IS_ERR(pathname)) {
		len = (int)(tmp + PATH_MAX - 1 - pathname);
		if (len > buflen)
			len = buflen;
		memcpy(buffer, pathname, len);
	}
	kfree(tmp);
	path_put(&path);
	return len;
}

extern "C" const struct inode_operations proc_pid_link_inode_operations = {
	.get_link = proc_pid_get_link,
	.readlink = proc_pid_readlink,
	.setattr = proc_setattr,
};

// --- The thread directories ---

static struct dentry *proc_task_instantiate(struct dentry *dentry, struct task_struct *task,
					    const void *);
static int proc_task_readdir(struct file *file, struct dir_context *ctx);
static struct dentry *proc_task_lookup(struct inode *dir, struct dentry *dentry, unsigned int);
static int proc_task_getattr(struct mnt_idmap *, const struct path *path, struct kstat *stat,
			     u32 request_mask, unsigned int query_flags);

static const struct inode_operations proc_task_inode_operations = {
	.lookup = proc_task_lookup,
	.permission = proc_pid_permission,
	.setattr = proc_setattr,
	.getattr = proc_task_getattr,
};

// A seek that moves the listing forgets the thread remembered by the last
// call, so the listing restarts from the thread at the new index.
static loff_t proc_dir_llseek(struct file *file, loff_t offset, int whence)
{
	loff_t old = file->f_pos;
	loff_t res = generic_file_llseek(file, offset, whence);
	if (res >= 0 && res != old)
		file->private_data = nullptr;
	return res;
}

static const struct file_operations proc_task_operations = {
	.llseek = proc_dir_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_task_readdir,
};

// --- The security attribute directories ---

#define ATTR(LSMID, NAME, MODE)                                                                   \
	NOD(NAME, (S_IFREG | (MODE)), nullptr, &proc_pid_attr_operations, {.lsmid = LSMID})

// Files of the module whose identity is given; 0 asks whichever module is
// first.
#define LSM_ID_APPARMOR 104
static const struct pid_entry apparmor_attr_dir_stuff[] = {
	ATTR(LSM_ID_APPARMOR, "current", 0666),
	ATTR(LSM_ID_APPARMOR, "prev", 0444),
	ATTR(LSM_ID_APPARMOR, "exec", 0666),
};

static int proc_apparmor_attr_dir_readdir(struct file *file, struct dir_context *ctx)
{
	return proc_pident_readdir(file, ctx, apparmor_attr_dir_stuff,
				   ARRAY_SIZE(apparmor_attr_dir_stuff));
}

static const struct file_operations proc_apparmor_attr_dir_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_apparmor_attr_dir_readdir,
};

static struct dentry *proc_apparmor_attr_dir_lookup(struct inode *dir, struct dentry *dentry,
						    unsigned int)
{
	return proc_pident_lookup(dir, dentry, apparmor_attr_dir_stuff,
				  apparmor_attr_dir_stuff + ARRAY_SIZE(apparmor_attr_dir_stuff));
}

static const struct inode_operations proc_apparmor_attr_dir_inode_ops = {
	.lookup = proc_apparmor_attr_dir_lookup,
	.setattr = proc_setattr,
	.getattr = pid_getattr,
};

static const struct pid_entry attr_dir_stuff[] = {
	ATTR(0, "current", 0666),
	ATTR(0, "prev", 0444),
	ATTR(0, "exec", 0666),
	ATTR(0, "fscreate", 0666),
	ATTR(0, "keycreate", 0666),
	ATTR(0, "sockcreate", 0666),
	DIR("apparmor", S_IRUGO | S_IXUGO, proc_apparmor_attr_dir_inode_ops,
	    proc_apparmor_attr_dir_operations),
};

static int proc_attr_dir_readdir(struct file *file, struct dir_context *ctx)
{
	return proc_pident_readdir(file, ctx, attr_dir_stuff, ARRAY_SIZE(attr_dir_stuff));
}

static const struct file_operations proc_attr_dir_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_attr_dir_readdir,
};

static struct dentry *proc_attr_dir_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
	return proc_pident_lookup(dir, dentry, attr_dir_stuff,
				  attr_dir_stuff + ARRAY_SIZE(attr_dir_stuff));
}

static const struct inode_operations proc_attr_dir_inode_operations = {
	.lookup = proc_attr_dir_lookup,
	.setattr = proc_setattr,
	.getattr = pid_getattr,
};

// --- The entry tables ---

static const struct pid_entry tgid_base_stuff[] = {
	DIR("task", S_IRUGO | S_IXUGO, proc_task_inode_operations, proc_task_operations),
	DIR("fd", S_IRUSR | S_IXUSR, proc_fd_inode_operations, proc_fd_operations),
	DIR("map_files", S_IRUSR | S_IXUSR, proc_map_files_inode_operations, proc_map_files_operations),
	DIR("fdinfo", S_IRUGO | S_IXUGO, proc_fdinfo_inode_operations, proc_fdinfo_operations),
	DIR("ns", S_IRUSR | S_IXUGO, proc_ns_dir_inode_operations, proc_ns_dir_operations),
	REG("environ", S_IRUSR, proc_environ_operations),
	REG("auxv", S_IRUSR, proc_auxv_operations),
	ONE("status", S_IRUGO, proc_pid_status),
	ONE("personality", S_IRUSR, proc_pid_personality),
	ONE("limits", S_IRUGO, proc_pid_limits),
	REG("comm", S_IRUGO | S_IWUSR, proc_pid_set_comm_operations),
	ONE("syscall", S_IRUSR, proc_pid_syscall),
	REG("cmdline", S_IRUGO, proc_pid_cmdline_ops),
	ONE("stat", S_IRUGO, proc_tgid_stat),
	ONE("statm", S_IRUGO, proc_pid_statm),
	REG("maps", S_IRUGO, proc_pid_maps_operations),
	REG("mem", S_IRUSR | S_IWUSR, proc_mem_operations),
	LNK("cwd", proc_cwd_link),
	LNK("root", proc_root_link),
	LNK("exe", proc_exe_link),
	REG("mounts", S_IRUGO, proc_mounts_operations),
	REG("mountinfo", S_IRUGO, proc_mountinfo_operations),
	DIR("attr", S_IRUGO | S_IXUGO, proc_attr_dir_inode_operations, proc_attr_dir_operations),
	ONE("wchan", S_IRUGO, proc_pid_wchan),
	ONE("stack", S_IRUSR, proc_pid_stack),
	REG("loginuid", S_IWUSR | S_IRUGO, proc_loginuid_operations),
	REG("sessionid", S_IRUGO, proc_sessionid_operations),
	REG("coredump_filter", S_IRUGO | S_IWUSR, proc_coredump_filter_operations),
	ONE("io", S_IRUSR, proc_tgid_io_accounting),
	REG("uid_map", S_IRUGO | S_IWUSR, proc_uid_map_operations),
	REG("gid_map", S_IRUGO | S_IWUSR, proc_gid_map_operations),
	REG("projid_map", S_IRUGO | S_IWUSR, proc_projid_map_operations),
	REG("setgroups", S_IRUGO | S_IWUSR, proc_setgroups_operations),
	ONE("ksm_merging_pages", S_IRUSR, proc_pid_ksm_merging_pages),
	ONE("ksm_stat", S_IRUSR, proc_pid_ksm_stat),
};

static const struct pid_entry tid_base_stuff[] = {
	DIR("fd", S_IRUSR | S_IXUSR, proc_fd_inode_operations, proc_fd_operations),
	DIR("fdinfo", S_IRUGO | S_IXUGO, proc_fdinfo_inode_operations, proc_fdinfo_operations),
	DIR("ns", S_IRUSR | S_IXUGO, proc_ns_dir_inode_operations, proc_ns_dir_operations),
	REG("environ", S_IRUSR, proc_environ_operations),
	REG("auxv", S_IRUSR, proc_auxv_operations),
	ONE("status", S_IRUGO, proc_pid_status),
	ONE("personality", S_IRUSR, proc_pid_personality),
	ONE("limits", S_IRUGO, proc_pid_limits),
	NOD("comm", S_IFREG | S_IRUGO | S_IWUSR, &proc_tid_comm_inode_operations,
	    &proc_pid_set_comm_operations, {}),
	ONE("syscall", S_IRUSR, proc_pid_syscall),
	REG("cmdline", S_IRUGO, proc_pid_cmdline_ops),
	ONE("stat", S_IRUGO, proc_tid_stat),
	ONE("statm", S_IRUGO, proc_pid_statm),
	REG("maps", S_IRUGO, proc_pid_maps_operations),
	REG("children", S_IRUGO, proc_tid_children_operations),
	REG("mem", S_IRUSR | S_IWUSR, proc_mem_operations),
	LNK("cwd", proc_cwd_link),
	LNK("root", proc_root_link),
	LNK("exe", proc_exe_link),
	REG("mounts", S_IRUGO, proc_mounts_operations),
	REG("mountinfo", S_IRUGO, proc_mountinfo_operations),
	DIR("attr", S_IRUGO | S_IXUGO, proc_attr_dir_inode_operations, proc_attr_dir_operations),
	ONE("wchan", S_IRUGO, proc_pid_wchan),
	ONE("stack", S_IRUSR, proc_pid_stack),
	REG("loginuid", S_IWUSR | S_IRUGO, proc_loginuid_operations),
	REG("sessionid", S_IRUGO, proc_sessionid_operations),
	ONE("io", S_IRUSR, proc_tid_io_accounting),
	REG("uid_map", S_IRUGO | S_IWUSR, proc_uid_map_operations),
	REG("gid_map", S_IRUGO | S_IWUSR, proc_gid_map_operations),
	REG("projid_map", S_IRUGO | S_IWUSR, proc_projid_map_operations),
	REG("setgroups", S_IRUGO | S_IWUSR, proc_setgroups_operations),
	ONE("ksm_merging_pages", S_IRUSR, proc_pid_ksm_merging_pages),
	ONE("ksm_stat", S_IRUSR, proc_pid_ksm_stat),
};

template <size_t N> static constexpr unsigned int count_dirs(const struct pid_entry (&t)[N])
{
	unsigned int n = 0;
	for (size_t i = 0; i < N; i++)
		n += S_ISDIR(t[i].mode);
	return n;
}

extern "C" void __init set_proc_pid_nlink(void)
{
	nlink_tid = (u8)(2 + count_dirs(tid_base_stuff));
	nlink_tgid = (u8)(2 + count_dirs(tgid_base_stuff));
}

// --- /proc/<tgid> ---

static int proc_tgid_base_readdir(struct file *file, struct dir_context *ctx)
{
	return proc_pident_readdir(file, ctx, tgid_base_stuff, ARRAY_SIZE(tgid_base_stuff));
}

static struct dentry *proc_tgid_base_lookup(struct inode *dir, struct dentry *dentry,
					    unsigned int)
{
	return proc_pident_lookup(dir, dentry, tgid_base_stuff,
				  tgid_base_stuff + ARRAY_SIZE(tgid_base_stuff));
}

static const struct file_operations proc_tgid_base_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_tgid_base_readdir,
};

static const struct inode_operations proc_tgid_base_inode_operations = {
	.lookup = proc_tgid_base_lookup,
	.permission = proc_pid_permission,
	.setattr = proc_setattr,
	.getattr = pid_getattr,
};

// A process or thread directory: the world-readable kind whose owner is
// the task's effective user.
static struct dentry *instantiate_task_dir(struct dentry *dentry, struct task_struct *task,
					   const struct inode_operations *iop,
					   const struct file_operations *fop, unsigned int nlink)
{
	struct inode *inode =
		proc_pid_make_inode(dentry->d_sb, task, S_IFDIR | S_IRUGO | S_IXUGO);
	if (!inode)
		return static_cast<struct dentry *>(ERR_PTR(-ENOENT));
	inode->i_op = iop;
	inode->i_fop = fop;
	inode->i_flags |= S_IMMUTABLE;
	set_nlink(inode, nlink);
	pid_update_inode(task, inode);
	return d_splice_alias(inode, dentry);
}

static struct dentry *proc_pid_instantiate(struct dentry *dentry, struct task_struct *task,
					   const void *)
{
	return instantiate_task_dir(dentry, task, &proc_tgid_base_inode_operations,
				    &proc_tgid_base_operations, nlink_tgid);
}

extern "C" struct dentry *proc_pid_lookup(struct dentry *dentry, unsigned int)
{
	struct dentry *result = static_cast<struct dentry *>(ERR_PTR(-ENOENT));
	unsigned int tgid = name_to_int(&dentry->d_name);
	if (tgid == ~0U)
		return result;
	struct proc_fs_info *fs_info = proc_sb_info(dentry->d_sb);
	struct task_struct *task = nullptr;
	{
		ReadLockIrqSaveGuard g(&tasklist_lock);
		task = find_task_by_pid_ns((pid_t)tgid, fs_info->pid_ns);
		if (task)
			get_task_struct(task);
	}
	if (!task)
		return result;
	if (fs_info->hide_pid == HIDEPID_NOT_PTRACEABLE &&
	    !has_pid_permissions(fs_info, task, HIDEPID_INVISIBLE)) {
		put_task_struct(task);
		return result;
	}
	result = proc_pid_instantiate(dentry, task, nullptr);
	put_task_struct(task);
	return result;
}

// The listing of /proc past its registered entries: self, thread-self,
// then every thread-group leader in number order. The position of a
// process is its number plus TGID_OFFSET, so a listing that stops resumes
// at the first number not listed yet, whatever exited meanwhile.
#define TGID_OFFSET (FIRST_PROCESS_ENTRY + 2)
#define PID_MAX_LIMIT (4 * 1024 * 1024)

struct tgid_iter {
	unsigned int tgid;
	struct task_struct *task;
};

static struct tgid_iter next_tgid(struct pid_namespace *ns, struct tgid_iter iter)
{
	if (iter.task)
		put_task_struct(iter.task);
	iter.task = nullptr;
	ReadLockIrqSaveGuard g(&tasklist_lock);
	for (;;) {
		struct pid *pid = find_ge_pid((int)iter.tgid, ns);
		if (!pid)
			break;
		iter.tgid = (unsigned int)pid_nr(pid);
		struct task_struct *task = pid_task(pid, PIDTYPE_TGID);
		if (task) {
			iter.task = get_task_struct(task);
			break;
		}
		iter.tgid++;
	}
	return iter;
}

extern "C" int proc_pid_readdir(struct file *file, struct dir_context *ctx)
{
	struct proc_fs_info *fs_info = proc_sb_info(file_inode(file)->i_sb);
	struct pid_namespace *ns = fs_info->pid_ns;
	loff_t pos = ctx->pos;
	if (pos >= PID_MAX_LIMIT + TGID_OFFSET)
		return 0;
	if (pos == TGID_OFFSET - 2) {
		if (!ctx->actor(ctx, "self", 4, pos, self_inum, DT_LNK))
			return 0;
		ctx->pos = pos = pos + 1;
	}
	if (pos == TGID_OFFSET - 1) {
		if (!ctx->actor(ctx, "thread-self", 11, pos, thread_self_inum, DT_LNK))
			return 0;
		ctx->pos = pos = pos + 1;
	}
	struct tgid_iter iter = {(unsigned int)(pos - TGID_OFFSET), nullptr};
	for (iter = next_tgid(ns, iter); iter.task; iter.tgid += 1, iter = next_tgid(ns, iter)) {
		cond_resched();
		if (!has_pid_permissions(fs_info, iter.task, HIDEPID_INVISIBLE))
			continue;
		char name[11];
		int len = snprintf(name, sizeof(name), "%u", iter.tgid);
		ctx->pos = iter.tgid + TGID_OFFSET;
		if (!proc_fill_cache(file, ctx, name, (unsigned int)len, proc_pid_instantiate,
				     iter.task, nullptr)) {
			put_task_struct(iter.task);
			return 0;
		}
	}
	ctx->pos = PID_MAX_LIMIT + TGID_OFFSET;
	return 0;
}

// --- /proc/<tgid>/task/<tid> ---

static int proc_tid_base_readdir(struct file *file, struct dir_context *ctx)
{
	return proc_pident_readdir(file, ctx, tid_base_stuff, ARRAY_SIZE(tid_base_stuff));
}

static struct dentry *proc_tid_base_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
	return proc_pident_lookup(dir, dentry, tid_base_stuff,
				  tid_base_stuff + ARRAY_SIZE(tid_base_stuff));
}

static const struct file_operations proc_tid_base_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_tid_base_readdir,
};

static const struct inode_operations proc_tid_base_inode_operations = {
	.lookup = proc_tid_base_lookup,
	.setattr = proc_setattr,
	.getattr = pid_getattr,
};

static struct dentry *proc_task_instantiate(struct dentry *dentry, struct task_struct *task,
					    const void *)
{
	return instantiate_task_dir(dentry, task, &proc_tid_base_inode_operations,
				    &proc_tid_base_operations, nlink_tid);
}

static struct dentry *proc_task_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
	struct dentry *result = static_cast<struct dentry *>(ERR_PTR(-ENOENT));
	struct task_struct *leader = get_proc_task(dir);
	if (!leader)
		return result;
	unsigned int tid = name_to_int(&dentry->d_name);
	if (tid != ~0U) {
		struct task_struct *task = nullptr;
		{
			ReadLockIrqSaveGuard g(&tasklist_lock);
			task = find_task_by_pid_ns((pid_t)tid, proc_sb_info(dir->i_sb)->pid_ns);
			if (task && same_thread_group(leader, task))
				get_task_struct(task);
			else
				task = nullptr;
		}
		if (task) {
			result = proc_task_instantiate(dentry, task, nullptr);
			put_task_struct(task);
		}
	}
	put_task_struct(leader);
	return result;
}

// The thread at index nr of the group of pid's task (or the remembered
// thread tid when it is still in the group), with a reference.
static struct task_struct *first_tid(struct pid *pid, int tid, loff_t f_pos)
{
	ReadLockIrqSaveGuard g(&tasklist_lock);
	struct task_struct *task = pid_task(pid, PIDTYPE_PID);
	if (!task || !task->signal)
		return nullptr;
	if (tid && f_pos) {
		struct task_struct *pos = find_task_by_vpid(tid);
		if (pos && same_thread_group(pos, task))
			return get_task_struct(pos);
	}
	if (f_pos >= task->signal->nr_threads)
		return nullptr;
	struct task_struct *t;
	for_each_thread(task, t) {
		if (f_pos-- == 0)
			return get_task_struct(t);
	}
	return nullptr;
}

// The thread after start in its group (none past the last), with a
// reference; start's reference is dropped.
static struct task_struct *next_tid(struct task_struct *start)
{
	struct task_struct *next = nullptr;
	{
		ReadLockIrqSaveGuard g(&tasklist_lock);
		if (start->thread_pid && start->signal &&
		    start->thread_node.next != &start->signal->thread_head)
			next = get_task_struct(list_entry(start->thread_node.next,
							  struct task_struct, thread_node));
	}
	put_task_struct(start);
	return next;
}

static int proc_task_readdir(struct file *file, struct dir_context *ctx)
{
	struct inode *inode = file_inode(file);
	if (!pid_task(proc_pid(inode), PIDTYPE_PID))
		return -ENOENT;
	if (!emit_dots(file, ctx))
		return 0;
	// The thread that the last call could not hand over, remembered
	// so that threads exiting meanwhile do not shift the listing.
	int tid = (int)(long)file->private_data;
	file->private_data = nullptr;
	for (struct task_struct *task = first_tid(proc_pid(inode), tid, ctx->pos - 2); task;
	     task = next_tid(task), ctx->pos++) {
		tid = task->pid;
		if (!tid)
			continue;
		char name[11];
		int len = snprintf(name, sizeof(name), "%d", tid);
		if (!proc_fill_cache(file, ctx, name, (unsigned int)len, proc_task_instantiate, task,
				     nullptr)) {
			file->private_data = (void *)(long)tid;
			put_task_struct(task);
			break;
		}
	}
	return 0;
}

static int proc_task_getattr(struct mnt_idmap *, const struct path *path, struct kstat *stat,
			     u32 request_mask, unsigned int)
{
	struct inode *inode = d_inode(path->dentry);
	generic_fillattr(&nop_mnt_idmap, request_mask, inode, stat);
	struct task_struct *p = get_proc_task(inode);
	if (p) {
		unsigned long flags;
		if (lock_task_sighand(p, &flags)) {
			stat->nlink += p->signal->nr_threads;
			unlock_task_sighand(p, &flags);
		}
		put_task_struct(p);
	}
	return 0;
}
