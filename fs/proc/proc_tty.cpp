// The tty files of /proc: the directories "tty", "tty/ldisc" and
// "tty/driver", the listings "tty/drivers" and "tty/ldiscs", and one file
// under "tty/driver" per tty driver that can describe its lines.

#include "internal.h"
#include <kavro/init.h>
#include <kavro/fs.h>
#include <kavro/mutex.h>
#include <kavro/seq_file.h>
#include <kavro/tty.h>

static struct proc_dir_entry *proc_tty_driver;

// One line per range of device numbers within one major.
static void show_tty_range(struct seq_file *m, struct tty_driver *p, dev_t from, int num)
{
	seq_printf(m, "%-20s ", p->driver_name ? p->driver_name : "unknown");
	seq_printf(m, "/dev/%-8s ", p->name);
	if (p->num > 1)
		seq_printf(m, "%3d %d-%d ", MAJOR(from), MINOR(from), MINOR(from) + num - 1);
	else
		seq_printf(m, "%3d %7d ", MAJOR(from), MINOR(from));
	switch (p->type) {
	case TTYDRV_TYPE_SYSTEM:
		seq_puts(m, "system");
		if (p->subtype == 1)
			seq_puts(m, ":/dev/tty");
		else if (p->subtype == 3)
			seq_puts(m, ":console");
		else if (p->subtype == 2)
			seq_puts(m, ":vtmaster");
		break;
	case TTYDRV_TYPE_CONSOLE:
		seq_puts(m, "console");
		break;
	case TTYDRV_TYPE_SERIAL:
		seq_puts(m, "serial");
		break;
	case TTYDRV_TYPE_PTY:
		if (p->subtype == TTYDRV_SUB_PTY_MASTER)
			seq_puts(m, "pty:master");
		else if (p->subtype == TTYDRV_SUB_PTY_SLAVE)
			seq_puts(m, "pty:slave");
		else
			seq_puts(m, "pty");
		break;
	default:
		seq_printf(m, "type:%d.%d", p->type, p->subtype);
	}
	seq_putc(m, '\n');
}

static int show_tty_driver(struct seq_file *m, void *v)
{
	struct tty_driver *p = list_entry(v, struct tty_driver, tty_drivers);
	dev_t from = MKDEV(p->major, p->minor_start);
	dev_t to = from + p->num;

	if (&p->tty_drivers == tty_drivers.next) {
		// The devices every system has, whatever drivers exist.
		static const struct {
			const char *path, *name;
			int major, minor;
			const char *type;
		} fixed[] = {
			{"/dev/tty", "tty", 5, 0, "system:/dev/tty\n"},
			{"/dev/console", "console", 5, 1, "system:console\n"},
			{"/dev/ptmx", "ptmx", 5, 2, "system\n"},
			{"/dev/vc/0", "vc/0", 4, 0, "system:vtmaster\n"},
		};
		for (const auto &f : fixed) {
			seq_printf(m, "%-20s /dev/%-8s ", f.path, f.name);
			seq_printf(m, "%3d %7d ", f.major, f.minor);
			seq_puts(m, f.type);
		}
	}
	while (MAJOR(from) < MAJOR(to)) {
		dev_t next = MKDEV(MAJOR(from) + 1, 0);
		show_tty_range(m, p, from, (int)(next - from));
		from = next;
	}
	if (from != to)
		show_tty_range(m, p, from, (int)(to - from));
	return 0;
}

static void *t_start(struct seq_file *m, loff_t *pos)
{
	mutex_lock(&tty_mutex);
	return seq_list_start(&tty_drivers, *pos);
}

static void *t_next(struct seq_file *m, void *v, loff_t *pos)
{
	return seq_list_next(v, &tty_drivers, pos);
}

static void t_stop(struct seq_file *m, void *v)
{
	mutex_unlock(&tty_mutex);
}

static const struct seq_operations tty_drivers_op = {
	.start = t_start,
	.stop = t_stop,
	.next = t_next,
	.show = show_tty_driver,
};

extern "C" void proc_tty_register_driver(struct tty_driver *driver)
{
	if (!driver->driver_name || driver->proc_entry || !driver->ops->proc_show)
		return;
	driver->proc_entry = proc_create_single_data(driver->driver_name, 0, proc_tty_driver,
						     driver->ops->proc_show, driver);
}

extern "C" void proc_tty_unregister_driver(struct tty_driver *driver)
{
	struct proc_dir_entry *ent = static_cast<struct proc_dir_entry *>(driver->proc_entry);
	if (!ent)
		return;
	remove_proc_entry(ent->name, proc_tty_driver);
	driver->proc_entry = nullptr;
}

extern "C" void __init proc_tty_init(void)
{
	if (!proc_mkdir("tty", nullptr))
		return;
	proc_mkdir("tty/ldisc", nullptr);
	// The driver directory may hold files only root can read.
	proc_tty_driver = proc_mkdir_mode("tty/driver", S_IRUSR | S_IXUSR, nullptr);
	proc_create_seq("tty/ldiscs", 0, nullptr, &tty_ldiscs_seq_ops);
	proc_create_seq("tty/drivers", 0, nullptr, &tty_drivers_op);
}
