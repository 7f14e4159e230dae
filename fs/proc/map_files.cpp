// /proc/<pid>/map_files: one link per file-backed mapping of the process,
// named by the mapping's address range ("7f0a1000-7f0a3000"), that leads to
// the mapped file. Seeing the links needs the right to read the process;
// following them also needs checkpoint-restore or administrator rights.

#include "internal.h"
#include "../internal.h"
#include <kavro/cred.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/mm.h>
#include <kavro/mmap.h>
#include <kavro/ptrace.h>
#include <kavro/sched.h>
#include <kavro/process.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>

namespace {

struct map_files_info {
	unsigned long start;
	unsigned long end;
	fmode_t mode;
};

int hex_digit(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')
		return (c | 0x20) - 'a' + 10;
	return -1;
}

// One hexadecimal number without a leading zero (unless it is "0"), fitting
// an unsigned long; the end of its digits in *end.
bool parse_hex(const char *p, unsigned long *val, const char **end)
{
	if (p[0] == '0' && hex_digit(p[1]) >= 0)
		return false;
	unsigned long v = 0;
	const char *s = p;
	for (int digit; (digit = hex_digit(*s)) >= 0; s++) {
		if (v > (~0UL >> 4))
			return false;
		v = v << 4 | (unsigned long)digit;
	}
	if (s == p)
		return false;
	*val = v;
	*end = s;
	return true;
}

} // namespace

// "start-end" in hexadecimal, nothing more.
static int dname_to_vma_addr(const struct dentry *dentry, unsigned long *start, unsigned long *end)
{
	const char *str = reinterpret_cast<const char *>(dentry->d_name.name);
	const char *p;
	if (!parse_hex(str, start, &p) || *p != '-')
		return -EINVAL;
	if (!parse_hex(p + 1, end, &p) || *p)
		return -EINVAL;
	return 0;
}

static struct vm_area_struct *find_exact_vma(struct mm_struct *mm, unsigned long start, unsigned long end)
{
	struct vm_area_struct *vma = vma_lookup(mm, start);
	if (vma && (vma->vm_start != start || vma->vm_end != end))
		vma = nullptr;
	return vma;
}

static int map_files_get_link(struct dentry *dentry, struct path *path)
{
	unsigned long start, end;
	if (dname_to_vma_addr(dentry, &start, &end))
		return -ENOENT;
	struct task_struct *task = get_proc_task(d_inode(dentry));
	if (!task)
		return -ENOENT;
	struct mm_struct *mm = get_task_mm(task);
	put_task_struct(task);
	if (!mm)
		return -ENOENT;

	int rc = mmap_read_lock_killable(mm);
	if (rc == 0) {
		rc = -ENOENT;
		struct vm_area_struct *vma = find_exact_vma(mm, start, end);
		if (vma && vma->vm_file) {
			*path = vma->vm_file->f_path;
			path_get(path);
			rc = 0;
		}
		mmap_read_unlock(mm);
	}
	mmput(mm);
	return rc;
}

// Following leads into the mapped file itself: only for those who may
// checkpoint and restore processes.
static const char *proc_map_files_get_link(struct dentry *dentry, struct inode *inode,
					   void *done)
{
	if (!capable(CAP_CHECKPOINT_RESTORE) && !capable(CAP_SYS_ADMIN))
		return static_cast<const char *>(ERR_PTR(-EPERM));
	return proc_pid_link_inode_operations.get_link(dentry, inode, done);
}

static int proc_map_files_readlink(struct dentry *dentry, char *buffer, int buflen)
{
	return proc_pid_link_inode_operations.readlink(dentry, buffer, buflen);
}

// Reading the link needs only the right to read the process.
static const struct inode_operations proc_map_files_link_inode_operations = {
	.get_link = proc_map_files_get_link,
	.readlink = proc_map_files_readlink,
	.setattr = proc_setattr,
};

static struct dentry *proc_map_files_instantiate(struct dentry *dentry, struct task_struct *task,
						 const void *ptr)
{
	fmode_t mode = *static_cast<const fmode_t *>(ptr);
	umode_t i_mode = S_IFLNK | ((mode & FMODE_READ) ? S_IRUSR : 0) | ((mode & FMODE_WRITE) ? S_IWUSR : 0);
	struct inode *inode = proc_pid_make_inode(dentry->d_sb, task, i_mode);
	if (!inode)
		return static_cast<struct dentry *>(ERR_PTR(-ENOENT));
	PROC_I(inode)->op.proc_get_link = map_files_get_link;
	inode->i_op = &proc_map_files_link_inode_operations;
	inode->i_size = 64;
	return d_splice_alias(inode, dentry);
}

static struct dentry *proc_map_files_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
	struct task_struct *task = get_proc_task(dir);
	struct dentry *result = static_cast<struct dentry *>(ERR_PTR(-ENOENT));
	if (!task)
		return result;
	unsigned long start, end;
	struct mm_struct *mm = nullptr;

	if (!ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS)) {
		result = static_cast<struct dentry *>(ERR_PTR(-EACCES));
		goto out_put_task;
	}
	if (dname_to_vma_addr(dentry, &start, &end))
		goto out_put_task;
	mm = get_task_mm(task);
	if (!mm)
		goto out_put_task;
	if (mmap_read_lock_killable(mm)) {
		result = static_cast<struct dentry *>(ERR_PTR(-EINTR));
		goto out_put_mm;
	}
	{
		struct vm_area_struct *vma = find_exact_vma(mm, start, end);
		fmode_t mode = vma && vma->vm_file ? vma->vm_file->f_mode : 0;
		bool found = vma && vma->vm_file;
		mmap_read_unlock(mm);
		if (found)
			result = proc_map_files_instantiate(dentry, task, &mode);
	}
out_put_mm:
	mmput(mm);
out_put_task:
	put_task_struct(task);
	return result;
}

// The mappings are collected under the address space's lock and listed
// after it is released: filling the listing may fault.
static int proc_map_files_readdir(struct file *file, struct dir_context *ctx)
{
	struct task_struct *task = get_proc_task(file_inode(file));
	if (!task)
		return -ENOENT;
	int ret = 0;
	struct mm_struct *mm = nullptr;
	struct map_files_info *info = nullptr;
	unsigned long nr = 0;

	if (!ptrace_may_access(task, PTRACE_MODE_READ_FSCREDS)) {
		ret = -EACCES;
		goto out_put_task;
	}
	if (ctx->pos == 0) {
		if (!ctx->actor(ctx, ".", 1, 0, file_inode(file)->i_ino, DT_DIR))
			goto out_put_task;
		ctx->pos = 1;
	}
	if (ctx->pos == 1) {
		if (!ctx->actor(ctx, "..", 2, 1, d_inode(file->f_path.dentry->d_parent)->i_ino, DT_DIR))
			goto out_put_task;
		ctx->pos = 2;
	}
	mm = get_task_mm(task);
	if (!mm)
		goto out_put_task;
	ret = mmap_read_lock_killable(mm);
	if (ret)
		goto out_put_mm;
	{
		// Entries are numbered from 3 in address order; the position
		// says how many were listed already.
		unsigned long total = 0, pos = 2;
		VMA_ITERATOR(vmi, mm, 0);
		struct vm_area_struct *vma;
		for_each_vma(vmi, vma)
			if (vma->vm_file && ++pos > (unsigned long)ctx->pos)
				total++;
		if (total) {
			info = static_cast<struct map_files_info *>(kmalloc_array(total, sizeof(*info), GFP_KERNEL));
			if (!info) {
				mmap_read_unlock(mm);
				ret = -ENOMEM;
				goto out_put_mm;
			}
		}
		pos = 2;
		VMA_ITERATOR(vmi2, mm, 0);
		for_each_vma(vmi2, vma) {
			if (!vma->vm_file || ++pos <= (unsigned long)ctx->pos || nr == total)
				continue;
			info[nr++] = {vma->vm_start, vma->vm_end, vma->vm_file->f_mode};
		}
	}
	mmap_read_unlock(mm);

	for (unsigned long i = 0; i < nr; i++) {
		char buf[4 * sizeof(long) + 2]; // two hexadecimal addresses and a dash
		int len = snprintf(buf, sizeof(buf), "%lx-%lx", info[i].start, info[i].end);
		if (!proc_fill_cache(file, ctx, buf, (unsigned int)len, proc_map_files_instantiate, task,
				     &info[i].mode))
			break;
		ctx->pos++;
	}
	kfree(info);
out_put_mm:
	mmput(mm);
out_put_task:
	put_task_struct(task);
	return ret;
}

extern "C" const struct inode_operations proc_map_files_inode_operations = {
	.lookup = proc_map_files_lookup,
	.permission = proc_fd_permission,
	.setattr = proc_setattr,
};

extern "C" const struct file_operations proc_map_files_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_map_files_readdir,
};
