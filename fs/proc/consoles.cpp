// /proc/consoles: the registered consoles, what each can do, its flags and
// the tty device behind it.

#include "internal.h"
#include <kavro/console.h>
#include <kavro/init.h>
#include <kavro/fs.h>
#include <kavro/seq_file.h>
#include <kavro/tty.h>

static int show_console_dev(struct seq_file *m, void *v)
{
	static const struct {
		short flag;
		char name;
	} con_flags[] = {
		{CON_ENABLED, 'E'}, {CON_CONSDEV, 'C'}, {CON_BOOT, 'B'}, {CON_NBCON, 'N'},
		{CON_PRINTBUFFER, 'p'}, {CON_BRL, 'b'}, {CON_ANYTIME, 'a'},
	};
	char flags[ARRAY_SIZE(con_flags) + 1];
	struct console *con = static_cast<struct console *>(v);
	unsigned int a;
	dev_t dev = 0;

	if (con->device) {
		const struct tty_driver *driver;
		int index;

		console_lock();
		driver = con->device(con, &index);
		console_unlock();
		if (driver) {
			dev = MKDEV(driver->major, driver->minor_start);
			dev += index;
		}
	}
	for (a = 0; a < ARRAY_SIZE(con_flags); a++)
		flags[a] = (con->flags & con_flags[a].flag) ? con_flags[a].name : ' ';
	flags[a] = 0;

	seq_setwidth(m, 21 - 1);
	seq_printf(m, "%s%d", con->name, con->index);
	seq_pad(m, ' ');
	seq_printf(m, "%c%c%c (%s)", con->read ? 'R' : '-',
		   ((con->flags & CON_NBCON) || con->write) ? 'W' : '-', con->unblank ? 'U' : '-',
		   flags);
	if (dev)
		seq_printf(m, " %4d:%d", MAJOR(dev), MINOR(dev));
	seq_putc(m, '\n');
	return 0;
}

static void *c_start(struct seq_file *m, loff_t *pos)
{
	struct console *con = nullptr;
	loff_t off = 0;

	console_list_lock();
	for_each_console(con)
		if (off++ == *pos)
			return con;
	return nullptr;
}

static void *c_next(struct seq_file *m, void *v, loff_t *pos)
{
	struct console *con = static_cast<struct console *>(v);

	++*pos;
	return hlist_entry_safe(con->node.next, struct console, node);
}

static void c_stop(struct seq_file *m, void *v)
{
	console_list_unlock();
}

static const struct seq_operations consoles_op = {
	.start = c_start,
	.stop = c_stop,
	.next = c_next,
	.show = show_console_dev,
};

static int __init proc_consoles_init(void)
{
	proc_create_seq("consoles", 0, nullptr, &consoles_op);
	return 0;
}
fs_initcall(proc_consoles_init);
