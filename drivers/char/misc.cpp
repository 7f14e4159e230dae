// The misc device registry: character major 10 shared by small drivers
// that each need one node. Minors are fixed by the driver or handed out
// from 127 downwards; every open of the major finds the driver by minor
// and continues in the driver's own file operations.

#include <kavro/miscdevice.h>
#include <kavro/cdev.h>
#include <kavro/device.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/idr.h>
#include <kavro/init.h>
#include <kavro/lock_guard.h>
#include <kavro/lockdep.h>
#include <kavro/module.h>
#include <kavro/mutex.h>
#include <kavro/printk.h>
#include <kavro/proc_fs.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>

static LIST_HEAD(misc_list);
static DEFINE_MUTEX(misc_mtx);

// Ids 0..127 stand for minors 127..0, so the lowest free id is the
// highest free minor below 128; ids from 256 up are the minors themselves.
// Minors 128..254 are not tracked: the registry's duplicate check is
// their only guard.
static DEFINE_IDA(misc_minors_ida);

static constexpr int MISC_LOW_IDS = 128;
static constexpr int MISC_HIGH_FIRST = 256;

static int misc_minor_alloc(int minor)
{
	if (minor == MISC_DYNAMIC_MINOR) {
		int id = ida_alloc_max(&misc_minors_ida, MISC_LOW_IDS - 1, GFP_KERNEL);
		if (id >= 0)
			return MISC_LOW_IDS - 1 - id;
		return ida_alloc_range(&misc_minors_ida, MISC_HIGH_FIRST, MINORMASK, GFP_KERNEL);
	}
	if (minor < MISC_LOW_IDS) {
		int id = MISC_LOW_IDS - 1 - minor;
		int ret = ida_alloc_range(&misc_minors_ida, id, id, GFP_KERNEL);
		return ret < 0 ? ret : minor;
	}
	if (minor < MISC_HIGH_FIRST)
		return minor;
	int ret = ida_alloc_range(&misc_minors_ida, minor, minor, GFP_KERNEL);
	return ret < 0 ? ret : minor;
}

static void misc_minor_free(int minor)
{
	if (minor < MISC_LOW_IDS)
		ida_free(&misc_minors_ida, MISC_LOW_IDS - 1 - minor);
	else if (minor >= MISC_HIGH_FIRST)
		ida_free(&misc_minors_ida, minor);
}

static struct miscdevice *misc_find(int minor)
{
	lockdep_assert_held(&misc_mtx);
	struct miscdevice *c;
	list_for_each_entry(c, &misc_list, list) {
		if (c->minor == minor)
			return c;
	}
	return nullptr;
}

// ---- /proc/misc ----

static void *misc_seq_start(struct seq_file *seq, loff_t *pos)
{
	mutex_lock(&misc_mtx);
	return seq_list_start(&misc_list, *pos);
}

static void *misc_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	return seq_list_next(v, &misc_list, pos);
}

static void misc_seq_stop(struct seq_file *seq, void *v)
{
	mutex_unlock(&misc_mtx);
}

static int misc_seq_show(struct seq_file *seq, void *v)
{
	const struct miscdevice *p = list_entry((struct list_head *)v, struct miscdevice, list);
	seq_printf(seq, "%3i %s\n", p->minor, p->name ? p->name : "");
	return 0;
}

static const struct seq_operations misc_seq_ops = {
	.start = misc_seq_start,
	.stop = misc_seq_stop,
	.next = misc_seq_next,
	.show = misc_seq_show,
};

// ---- Open ----

extern "C" int misc_open(struct inode *inode, struct file *file)
{
	int minor = (int)MINOR(inode->i_rdev);
	MutexGuard g(&misc_mtx);
	struct miscdevice *c = misc_find(minor);
	if (!c) {
		g.unlock();
		request_module("char-major-%d-%d", MISC_MAJOR, minor);
		g.lock(&misc_mtx);
		c = misc_find(minor);
		if (!c)
			return -ENODEV;
	}

	// The driver's operations, its open included, find their device here.
	file->private_data = c;
	file->f_op = c->fops;
	if (file->f_op->open)
		return file->f_op->open(inode, file);
	return 0;
}

static const struct file_operations misc_fops = {
	.llseek = noop_llseek,
	.open = misc_open,
};

// ---- The class ----

static char *misc_devnode(const struct device *dev, umode_t *mode)
{
	const struct miscdevice *c = (const struct miscdevice *)dev_get_drvdata(dev);
	if (mode && c->mode)
		*mode = c->mode;
	if (c->nodename)
		return kstrdup(c->nodename, GFP_KERNEL);
	return nullptr;
}

static const struct class_ misc_class = {
	.name = "misc",
	.devnode = misc_devnode,
};

// ---- Registration ----

extern "C" int misc_register(struct miscdevice *misc)
{
	bool dynamic = misc->minor == MISC_DYNAMIC_MINOR;
	INIT_LIST_HEAD(&misc->list);

	MutexGuard g(&misc_mtx);
	if (dynamic) {
		int minor = misc_minor_alloc(misc->minor);
		if (minor < 0)
			return -EBUSY;
		misc->minor = minor;
	} else {
		if (misc_find(misc->minor))
			return -EBUSY;
		if (misc_minor_alloc(misc->minor) < 0)
			return -EBUSY;
	}

	dev_t dev = MKDEV(MISC_MAJOR, misc->minor);
	misc->this_device = device_create_with_groups(&misc_class, misc->parent, dev, misc,
						      misc->groups, "%s", misc->name);
	if (IS_ERR(misc->this_device)) {
		int err = (int)PTR_ERR(misc->this_device);
		misc_minor_free(misc->minor);
		if (dynamic)
			misc->minor = MISC_DYNAMIC_MINOR;
		return err;
	}

	// Head insertion only orders /proc/misc: a second registration of the
	// same minor was refused above.
	list_add(&misc->list, &misc_list);
	return 0;
}

extern "C" void misc_deregister(struct miscdevice *misc)
{
	if (WARN_ON(list_empty(&misc->list)))
		return;
	MutexGuard g(&misc_mtx);
	list_del(&misc->list);
	device_destroy(&misc_class, MKDEV(MISC_MAJOR, misc->minor));
	misc_minor_free(misc->minor);
}

extern "C" int __init misc_init(void)
{
	struct proc_dir_entry *misc_proc = proc_create_seq("misc", 0, nullptr, &misc_seq_ops);
	int err = class_register(&misc_class);
	if (err) {
		proc_remove(misc_proc);
		return err;
	}
	err = __register_chrdev(MISC_MAJOR, 0, MINORMASK + 1, "misc", &misc_fops);
	if (err < 0) {
		pr_err("unable to get major %d for misc devices\n", MISC_MAJOR);
		class_unregister(&misc_class);
		proc_remove(misc_proc);
		return err;
	}
	return 0;
}
subsys_initcall(misc_init);
