// The address space as the per-process files show it: the memory figures
// of status, statm and stat, and the maps listing, one line per area.

#include "internal.h"
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/mm.h>
#include <kavro/mmap.h>
#include <kavro/namei.h>
#include <kavro/ptrace.h>
#include <kavro/sched.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>

static unsigned long mm_counter_sum(struct mm_struct *mm, int member)
{
	long v = atomic_long_read(&mm->rss_stat[member]);
	return v > 0 ? (unsigned long)v : 0;
}

static void seq_put_kb(struct seq_file *m, const char *label, unsigned long kb)
{
	seq_put_decimal_ull_width(m, label, kb, 8);
	seq_write(m, " kB\n", 4);
}

extern "C" void task_mem(struct seq_file *m, struct mm_struct *mm)
{
	unsigned long anon = mm_counter_sum(mm, MM_ANONPAGES);
	unsigned long file = mm_counter_sum(mm, MM_FILEPAGES);
	unsigned long shmem = mm_counter_sum(mm, MM_SHMEMPAGES);
	unsigned long swap = mm_counter_sum(mm, MM_SWAPENTS);

	// The stored peaks are only brought up to date when the values fall,
	// so the current value may be the higher one.
	unsigned long hiwater_vm = max(mm->total_vm, mm->hiwater_vm);
	unsigned long total_vm = mm->total_vm;
	unsigned long total_rss = anon + file + shmem;
	unsigned long hiwater_rss = max(total_rss, mm->hiwater_rss);

	unsigned long text = PAGE_ALIGN(mm->end_code) - (mm->start_code & PAGE_MASK);
	text = min(text, mm->exec_vm << PAGE_SHIFT);
	unsigned long lib = (mm->exec_vm << PAGE_SHIFT) - text;

	seq_put_kb(m, "VmPeak:\t", hiwater_vm << (PAGE_SHIFT - 10));
	seq_put_kb(m, "VmSize:\t", total_vm << (PAGE_SHIFT - 10));
	seq_put_kb(m, "VmLck:\t", mm->locked_vm << (PAGE_SHIFT - 10));
	seq_put_kb(m, "VmPin:\t", (unsigned long)atomic64_read(&mm->pinned_vm) << (PAGE_SHIFT - 10));
	seq_put_kb(m, "VmHWM:\t", hiwater_rss << (PAGE_SHIFT - 10));
	seq_put_kb(m, "VmRSS:\t", total_rss << (PAGE_SHIFT - 10));
	seq_put_kb(m, "RssAnon:\t", anon << (PAGE_SHIFT - 10));
	seq_put_kb(m, "RssFile:\t", file << (PAGE_SHIFT - 10));
	seq_put_kb(m, "RssShmem:\t", shmem << (PAGE_SHIFT - 10));
	seq_put_kb(m, "VmData:\t", mm->data_vm << (PAGE_SHIFT - 10));
	seq_put_kb(m, "VmStk:\t", mm->stack_vm << (PAGE_SHIFT - 10));
	seq_put_kb(m, "VmExe:\t", text >> 10);
	seq_put_kb(m, "VmLib:\t", lib >> 10);
	seq_put_kb(m, "VmPTE:\t", (unsigned long)atomic_long_read(&mm->pgtables_bytes) >> 10);
	seq_put_kb(m, "VmSwap:\t", swap << (PAGE_SHIFT - 10));
	// No huge pages are mapped into processes here.
	seq_put_kb(m, "HugetlbPages:\t", 0);
}

extern "C" unsigned long task_vsize(struct mm_struct *mm)
{
	return PAGE_SIZE * mm->total_vm;
}

extern "C" unsigned long task_statm(struct mm_struct *mm, unsigned long *shared,
				   unsigned long *text, unsigned long *data,
				   unsigned long *resident)
{
	*shared = mm_counter_sum(mm, MM_FILEPAGES) + mm_counter_sum(mm, MM_SHMEMPAGES);
	*text = (PAGE_ALIGN(mm->end_code) - (mm->start_code & PAGE_MASK)) >> PAGE_SHIFT;
	*data = mm->data_vm + mm->stack_vm;
	*resident = *shared + mm_counter_sum(mm, MM_ANONPAGES);
	return mm->total_vm;
}

// --- maps ---

// Per open file: the inode to find the task again at every read, the
// address space kept (as a structure) since the open, and the task held
// from the start of one read pass to its stop.
struct proc_maps_private {
	struct inode *inode;
	struct task_struct *task;
	struct mm_struct *mm;
};

static struct vm_area_struct *proc_get_vma(struct proc_maps_private *priv, loff_t *ppos)
{
	struct vm_area_struct *vma = find_vma(priv->mm, (unsigned long)*ppos);
	if (vma)
		*ppos = (loff_t)vma->vm_start;
	else
		*ppos = -1; // the pass is over
	return vma;
}

static void *m_start(struct seq_file *m, loff_t *ppos)
{
	auto *priv = static_cast<struct proc_maps_private *>(m->priv);
	if (*ppos == -1)
		return nullptr;
	priv->task = get_proc_task(priv->inode);
	if (!priv->task)
		return ERR_PTR(-ESRCH);
	struct mm_struct *mm = priv->mm;
	if (!mm || !mmget_not_zero(mm)) {
		put_task_struct(priv->task);
		priv->task = nullptr;
		return nullptr;
	}
	if (mmap_read_lock_killable(mm)) {
		mmput(mm);
		put_task_struct(priv->task);
		priv->task = nullptr;
		return ERR_PTR(-EINTR);
	}
	return proc_get_vma(priv, ppos);
}

static void *m_next(struct seq_file *m, void *v, loff_t *ppos)
{
	auto *vma = static_cast<struct vm_area_struct *>(v);
	*ppos = (loff_t)vma->vm_end;
	return proc_get_vma(static_cast<struct proc_maps_private *>(m->priv), ppos);
}

static void m_stop(struct seq_file *m, void *)
{
	auto *priv = static_cast<struct proc_maps_private *>(m->priv);
	if (!priv->task)
		return;
	mmap_read_unlock(priv->mm);
	mmput(priv->mm);
	put_task_struct(priv->task);
	priv->task = nullptr;
}

extern "C" void show_vma_header_prefix(struct seq_file *m, unsigned long start, unsigned long end,
				       vm_flags_t flags, unsigned long long pgoff, dev_t dev,
				       unsigned long ino)
{
	seq_setwidth(m, 25 + sizeof(void *) * 6 - 1);
	seq_put_hex_ll(m, nullptr, start, 8);
	seq_put_hex_ll(m, "-", end, 8);
	seq_putc(m, ' ');
	seq_putc(m, flags & VM_READ ? 'r' : '-');
	seq_putc(m, flags & VM_WRITE ? 'w' : '-');
	seq_putc(m, flags & VM_EXEC ? 'x' : '-');
	seq_putc(m, flags & VM_MAYSHARE ? 's' : 'p');
	seq_put_hex_ll(m, " ", pgoff, 8);
	seq_put_hex_ll(m, " ", MAJOR(dev), 2);
	seq_put_hex_ll(m, ":", MINOR(dev), 2);
	seq_put_decimal_ull(m, " ", ino);
	seq_putc(m, ' ');
}

static void show_map_vma(struct seq_file *m, struct vm_area_struct *vma)
{
	struct mm_struct *mm = vma->vm_mm;
	struct file *file = vma->vm_file;
	unsigned long ino = 0;
	unsigned long long pgoff = 0;
	dev_t dev = 0;
	if (file) {
		struct inode *inode = file_inode(file);
		dev = inode->i_sb->s_dev;
		ino = inode->i_ino;
		pgoff = ((unsigned long long)vma->vm_pgoff) << PAGE_SHIFT;
	}
	show_vma_header_prefix(m, vma->vm_start, vma->vm_end, vma->vm_flags, pgoff, dev, ino);

	const char *name = nullptr;
	if (file) {
		seq_pad(m, ' ');
		seq_path(m, &file->f_path, "\n");
		goto done;
	}
	if (vma->vm_ops && vma->vm_ops->name)
		name = vma->vm_ops->name(vma);
	if (!name) {
		if (!mm)
			name = "[vdso]";
		else if (vma->vm_start <= mm->brk && vma->vm_end >= mm->start_brk)
			name = "[heap]";
		else if (vma->vm_start <= mm->start_stack && vma->vm_end >= mm->start_stack)
			name = "[stack]";
	}
	if (name) {
		seq_pad(m, ' ');
		seq_puts(m, name);
	}
done:
	seq_putc(m, '\n');
}

static int show_map(struct seq_file *m, void *v)
{
	show_map_vma(m, static_cast<struct vm_area_struct *>(v));
	return 0;
}

static const struct seq_operations proc_pid_maps_op = {
	.start = m_start,
	.stop = m_stop,
	.next = m_next,
	.show = show_map,
};

static int pid_maps_open(struct inode *inode, struct file *file)
{
	auto *priv = static_cast<struct proc_maps_private *>(
		__seq_open_private(file, &proc_pid_maps_op, sizeof(struct proc_maps_private)));
	if (!priv)
		return -ENOMEM;
	priv->inode = inode;
	priv->mm = proc_mem_open(inode, PTRACE_MODE_READ);
	if (IS_ERR(priv->mm)) {
		int err = (int)PTR_ERR(priv->mm);
		seq_release_private(inode, file);
		return err;
	}
	return 0;
}

static int proc_map_release(struct inode *inode, struct file *file)
{
	auto *seq = static_cast<struct seq_file *>(file->private_data);
	auto *priv = static_cast<struct proc_maps_private *>(seq->priv);
	if (priv->mm)
		mmdrop(priv->mm);
	return seq_release_private(inode, file);
}

extern "C" const struct file_operations proc_pid_maps_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.read_iter = seq_read_iter,
	.open = pid_maps_open,
	.release = proc_map_release,
};
