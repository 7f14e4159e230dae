// /proc/interrupts: one position per interrupt number and one more for the
// architecture's rows; the interrupt core prints each position.

#include <kavro/init.h>
#include <kavro/irq.h>
#include <kavro/proc_fs.h>
#include <kavro/seq_file.h>

extern "C" int show_interrupts(struct seq_file *p, void *v);

namespace {

void *int_seq_start(struct seq_file *, loff_t *pos)
{
	return *pos <= nr_irqs ? pos : nullptr;
}

void *int_seq_next(struct seq_file *, void *, loff_t *pos)
{
	(*pos)++;
	if (*pos > nr_irqs)
		return nullptr;
	return pos;
}

void int_seq_stop(struct seq_file *, void *)
{
}

const struct seq_operations int_seq_ops = {
	.start = int_seq_start,
	.stop = int_seq_stop,
	.next = int_seq_next,
	.show = show_interrupts,
};

} // namespace

extern "C" int __init proc_interrupts_init(void)
{
	struct proc_dir_entry *pde = proc_create_seq("interrupts", 0, nullptr, &int_seq_ops);

	pde_make_permanent(pde);
	return 0;
}
fs_initcall(proc_interrupts_init);
