// /proc/devices: the registered character majors, then the block majors.

#include "internal.h"
#include <kavro/cdev.h>
#include <kavro/init.h>
#include <kavro/seq_file.h>

// Positions below CHRDEV_MAJOR_MAX are character majors, the rest block
// majors; no block devices exist, so their section is only its heading.
#define BLKDEV_MAJOR_MAX 512

static int devinfo_show(struct seq_file *f, void *v)
{
	int i = (int)*(loff_t *)v;

	if (i < CHRDEV_MAJOR_MAX) {
		if (i == 0)
			seq_puts(f, "Character devices:\n");
		chrdev_show(f, i);
	} else {
		i -= CHRDEV_MAJOR_MAX;
		if (i == 0)
			seq_puts(f, "\nBlock devices:\n");
	}
	return 0;
}

static void *devinfo_start(struct seq_file *f, loff_t *pos)
{
	if (*pos < (BLKDEV_MAJOR_MAX + CHRDEV_MAJOR_MAX))
		return pos;
	return nullptr;
}

static void *devinfo_next(struct seq_file *f, void *v, loff_t *pos)
{
	(*pos)++;
	if (*pos >= (BLKDEV_MAJOR_MAX + CHRDEV_MAJOR_MAX))
		return nullptr;
	return pos;
}

static void devinfo_stop(struct seq_file *f, void *v) {}

static const struct seq_operations devinfo_ops = {
	.start = devinfo_start,
	.stop = devinfo_stop,
	.next = devinfo_next,
	.show = devinfo_show,
};

static int __init proc_devices_init(void)
{
	struct proc_dir_entry *pde = proc_create_seq("devices", 0, nullptr, &devinfo_ops);
	if (pde)
		pde_make_permanent(pde);
	return 0;
}
fs_initcall(proc_devices_init);
