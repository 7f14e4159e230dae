// The user-visible view of the interrupt lines: the /proc/interrupts rows,
// the /proc/irq tree with each line's affinity, node and spurious-detector
// files and one directory per named handler, and the writes through which
// user space moves a line to other CPUs.

#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/gfp.h>
#include <kavro/init.h>
#include <kavro/interrupt.h>
#include <kavro/irq.h>
#include <kavro/irqdomain.h>
#include <kavro/jiffies.h>
#include <kavro/mutex.h>
#include <kavro/percpu.h>
#include <kavro/proc_fs.h>
#include <kavro/rcupdate.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include "internals.h"

extern "C" {
extern cpumask_var_t irq_default_affinity;
int arch_show_interrupts(struct seq_file *p, int prec);
// Set by platform quirks: no affinity may be written from user space.
int no_irq_affinity;
}

namespace {

struct proc_dir_entry *root_irq_dir;
DEFINE_MUTEX(register_lock);

constexpr unsigned int MAX_NAMELEN = 128;

// The interrupt number kept in a proc entry's private data.
unsigned int entry_irq(struct seq_file *m)
{
	return (unsigned int)(unsigned long)m->priv;
}

unsigned int file_irq(struct file *file)
{
	return (unsigned int)(unsigned long)pde_data(file_inode(file));
}

bool irq_can_set_affinity_usr(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);

	if (!desc)
		return false;
	struct irq_data *d = &desc->irq_data;
	if (irqd_has(d, IRQD_PER_CPU | IRQD_NO_BALANCING) || irqd_affinity_is_managed(d))
		return false;
	return d->chip && d->chip->irq_set_affinity;
}

enum { AFFINITY, AFFINITY_LIST, EFFECTIVE, EFFECTIVE_LIST };

int show_irq_affinity(int type, struct seq_file *m)
{
	struct irq_desc *desc = irq_to_desc(entry_irq(m));
	const struct cpumask *mask;

	switch (type) {
	case AFFINITY:
	case AFFINITY_LIST:
		mask = irq_data_get_affinity_mask(&desc->irq_data);
		if (irqd_has(&desc->irq_data, IRQD_SETAFFINITY_PENDING))
			mask = desc->pending_mask;
		break;
	default:
		mask = irq_data_get_effective_affinity_mask(&desc->irq_data);
		break;
	}
	if (type == AFFINITY_LIST || type == EFFECTIVE_LIST)
		seq_printf(m, "%*pbl\n", cpumask_pr_args(mask));
	else
		seq_printf(m, "%*pb\n", cpumask_pr_args(mask));
	return 0;
}

int irq_affinity_proc_show(struct seq_file *m, void *)
{
	return show_irq_affinity(AFFINITY, m);
}

int irq_affinity_list_proc_show(struct seq_file *m, void *)
{
	return show_irq_affinity(AFFINITY_LIST, m);
}

int irq_effective_aff_proc_show(struct seq_file *m, void *)
{
	return show_irq_affinity(EFFECTIVE, m);
}

int irq_effective_aff_list_proc_show(struct seq_file *m, void *)
{
	return show_irq_affinity(EFFECTIVE_LIST, m);
}

int irq_affinity_hint_proc_show(struct seq_file *m, void *)
{
	struct irq_desc *desc = irq_to_desc(entry_irq(m));
	cpumask_var_t mask;
	unsigned long flags;

	if (!zalloc_cpumask_var(&mask, GFP_KERNEL))
		return -ENOMEM;
	raw_spin_lock_irqsave(&desc->lock, flags);
	if (desc->affinity_hint)
		cpumask_copy(mask, desc->affinity_hint);
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	seq_printf(m, "%*pb\n", cpumask_pr_args(mask));
	free_cpumask_var(mask);
	return 0;
}

int irq_node_proc_show(struct seq_file *m, void *)
{
	struct irq_desc *desc = irq_to_desc(entry_irq(m));

	seq_printf(m, "%d\n", (int)desc->irq_common_data.node);
	return 0;
}

int irq_spurious_proc_show(struct seq_file *m, void *)
{
	struct irq_desc *desc = irq_to_desc(entry_irq(m));

	seq_printf(m, "count %u\nunhandled %u\nlast_unhandled %u ms\n", desc->irq_count,
		   desc->irqs_unhandled, jiffies_to_msecs(desc->last_unhandled));
	return 0;
}

enum { MASK_HEX = 0, MASK_LIST = 1 };

// Parses a written mask (hexadecimal groups or a CPU list); a mask without
// an online CPU is refused: no line may be left without a CPU to go to.
int parse_online_mask(int type, const char *buffer, struct cpumask *mask)
{
	int err = type == MASK_LIST ? cpulist_parse(buffer, mask) : cpumask_parse(buffer, mask);

	if (err)
		return err;
	return cpumask_intersects(mask, cpu_online_mask) ? 0 : -EINVAL;
}

int default_affinity_show(struct seq_file *m, void *)
{
	seq_printf(m, "%*pb\n", cpumask_pr_args(irq_default_affinity));
	return 0;
}

ssize_t default_affinity_write(struct file *, const char *buffer, size_t count, loff_t *)
{
	cpumask_var_t new_value;
	int err;

	if (!zalloc_cpumask_var(&new_value, GFP_KERNEL))
		return -ENOMEM;
	err = parse_online_mask(MASK_HEX, buffer, new_value);
	if (!err) {
		cpumask_copy(irq_default_affinity, new_value);
		err = (int)count;
	}
	free_cpumask_var(new_value);
	return err;
}

int default_affinity_open(struct inode *inode, struct file *file)
{
	return single_open(file, default_affinity_show, pde_data(inode));
}

int irq_affinity_proc_open(struct inode *inode, struct file *file)
{
	return single_open(file, irq_affinity_proc_show, pde_data(inode));
}

int irq_affinity_list_proc_open(struct inode *inode, struct file *file)
{
	return single_open(file, irq_affinity_list_proc_show, pde_data(inode));
}

ssize_t irq_affinity_proc_write(struct file *file, const char *buffer, size_t count, loff_t *pos);
ssize_t irq_affinity_list_proc_write(struct file *file, const char *buffer, size_t count, loff_t *pos);

const struct proc_ops default_affinity_proc_ops = {
	.proc_open = default_affinity_open,
	.proc_read_iter = seq_read_iter,
	.proc_write = default_affinity_write,
	.proc_lseek = seq_lseek,
	.proc_release = single_release,
};

const struct proc_ops irq_affinity_proc_ops = {
	.proc_open = irq_affinity_proc_open,
	.proc_read_iter = seq_read_iter,
	.proc_write = irq_affinity_proc_write,
	.proc_lseek = seq_lseek,
	.proc_release = single_release,
};

const struct proc_ops irq_affinity_list_proc_ops = {
	.proc_open = irq_affinity_list_proc_open,
	.proc_read_iter = seq_read_iter,
	.proc_write = irq_affinity_list_proc_write,
	.proc_lseek = seq_lseek,
	.proc_release = single_release,
};

// The seven per-line files, in the order they are made and removed.
const char *const irq_file_names[] = {
	"smp_affinity", "affinity_hint", "smp_affinity_list", "node",
	"effective_affinity", "effective_affinity_list", "spurious",
};

} // namespace

extern "C" {

ssize_t write_irq_affinity(int type, struct file *file, const char *buffer, size_t count, loff_t *)
{
	unsigned int irq = file_irq(file);
	cpumask_var_t new_value;
	int err;

	if (!irq_can_set_affinity_usr(irq) || no_irq_affinity)
		return -EPERM;
	if (!zalloc_cpumask_var(&new_value, GFP_KERNEL))
		return -ENOMEM;
	err = parse_online_mask(type, buffer, new_value);
	if (!err)
		err = irq_set_affinity(irq, new_value);
	if (!err)
		err = (int)count;
	free_cpumask_var(new_value);
	return err;
}

void register_handler_proc(unsigned int irq, struct irqaction *action)
{
	char name[MAX_NAMELEN];
	struct irq_desc *desc = irq_to_desc(irq);

	if (!desc || !desc->dir || action->dir || !action->name)
		return;

	// Sharers with equal names get one directory: the first one's.
	unsigned long flags;
	bool taken = false;
	raw_spin_lock_irqsave(&desc->lock, flags);
	for (struct irqaction *a = desc->action; a; a = a->next)
		if (a != action && a->name && !strcmp(a->name, action->name))
			taken = true;
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	if (taken)
		return;

	snprintf(name, MAX_NAMELEN, "%s", action->name);
	action->dir = proc_mkdir(name, desc->dir);
}

void unregister_handler_proc(unsigned int irq, struct irqaction *action)
{
	proc_remove(action->dir);
}

void register_irq_proc(unsigned int irq, struct irq_desc *desc)
{
	void *irqp = (void *)(unsigned long)irq;
	char name[MAX_NAMELEN];
	umode_t umode = S_IRUGO;

	if (!root_irq_dir || desc->irq_data.chip == &no_irq_chip)
		return;

	mutex_lock(&register_lock);
	if (desc->dir)
		goto out_unlock;

	snprintf(name, MAX_NAMELEN, "%d", irq);
	desc->dir = proc_mkdir(name, root_irq_dir);
	if (!desc->dir)
		goto out_unlock;

	if (irq_can_set_affinity_usr(irq))
		umode |= S_IWUSR;

	proc_create_data("smp_affinity", umode, desc->dir, &irq_affinity_proc_ops, irqp);
	proc_create_single_data("affinity_hint", 0444, desc->dir, irq_affinity_hint_proc_show, irqp);
	proc_create_data("smp_affinity_list", umode, desc->dir, &irq_affinity_list_proc_ops, irqp);
	proc_create_single_data("node", 0444, desc->dir, irq_node_proc_show, irqp);
	proc_create_single_data("effective_affinity", 0444, desc->dir, irq_effective_aff_proc_show, irqp);
	proc_create_single_data("effective_affinity_list", 0444, desc->dir,
				irq_effective_aff_list_proc_show, irqp);
	proc_create_single_data("spurious", 0444, desc->dir, irq_spurious_proc_show, irqp);
out_unlock:
	mutex_unlock(&register_lock);
}

void unregister_irq_proc(unsigned int irq, struct irq_desc *desc)
{
	char name[MAX_NAMELEN];

	if (!root_irq_dir || !desc->dir)
		return;
	for (const char *f : irq_file_names)
		remove_proc_entry(f, desc->dir);
	snprintf(name, MAX_NAMELEN, "%u", irq);
	remove_proc_entry(name, root_irq_dir);
}

void __init init_irq_proc(void)
{
	root_irq_dir = proc_mkdir("irq", nullptr);
	if (!root_irq_dir)
		return;
	proc_create_data("default_smp_affinity", 0644, root_irq_dir, &default_affinity_proc_ops, nullptr);

	for (unsigned int irq = 0; irq < (unsigned int)nr_irqs; irq++) {
		struct irq_desc *desc = irq_to_desc(irq);
		if (desc)
			register_irq_proc(irq, desc);
	}
}

int show_interrupts(struct seq_file *p, void *v)
{
	static int prec;
	int i = *(loff_t *)v, j;
	unsigned int cpu;
	struct irqaction *action;
	struct irq_desc *desc;
	unsigned long flags;

	if (i > nr_irqs)
		return 0;
	if (i == nr_irqs) {
		arch_show_interrupts(p, prec);
		return 0;
	}

	if (i == 0) {
		for (prec = 3, j = 1000; prec < 10 && j <= nr_irqs; ++prec)
			j *= 10;
		seq_printf(p, "%*s", prec + 8, "");
		for_each_online_cpu(cpu)
			seq_printf(p, "CPU%-8u", cpu);
		seq_putc(p, '\n');
	}

	rcu_read_lock();
	desc = irq_to_desc(i);
	if (!desc || (irq_settings(desc) & IRQ_HIDDEN))
		goto outsparse;
	if (!desc->action || desc->action == &chained_action || !desc->kstat_irqs)
		goto outsparse;

	seq_printf(p, "%*d: ", prec, i);
	for_each_online_cpu(cpu)
		seq_printf(p, "%10u ", per_cpu_ptr(desc->kstat_irqs, cpu)->cnt);

	raw_spin_lock_irqsave(&desc->lock, flags);
	if (desc->irq_data.chip) {
		if (desc->irq_data.chip->irq_print_chip)
			desc->irq_data.chip->irq_print_chip(&desc->irq_data, p);
		else if (desc->irq_data.chip->name)
			seq_printf(p, " %8s", desc->irq_data.chip->name);
		else
			seq_printf(p, " %8s", "-");
	} else {
		seq_printf(p, " %8s", "None");
	}
	if (desc->irq_data.domain)
		seq_printf(p, " %*lu", prec, desc->irq_data.hwirq);
	else
		seq_printf(p, " %*s", prec, "");
	if (desc->name)
		seq_printf(p, "-%-8s", desc->name);

	action = desc->action;
	if (action) {
		seq_printf(p, "  %s", action->name);
		while ((action = action->next) != nullptr)
			seq_printf(p, ", %s", action->name);
	}
	seq_putc(p, '\n');
	raw_spin_unlock_irqrestore(&desc->lock, flags);
outsparse:
	rcu_read_unlock();
	return 0;
}

} // extern "C"

namespace {

ssize_t irq_affinity_proc_write(struct file *file, const char *buffer, size_t count, loff_t *pos)
{
	return write_irq_affinity(MASK_HEX, file, buffer, count, pos);
}

ssize_t irq_affinity_list_proc_write(struct file *file, const char *buffer, size_t count, loff_t *pos)
{
	return write_irq_affinity(MASK_LIST, file, buffer, count, pos);
}

} // namespace
