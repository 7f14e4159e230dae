// The tty directories of /proc: "tty", "tty/ldisc" and "tty/driver",
// which the tty drivers fill with their own files.

#include "internal.h"
#include <kavro/init.h>

static struct proc_dir_entry *proc_tty_driver;

extern "C" void __init proc_tty_init(void)
{
	if (!proc_mkdir("tty", nullptr))
		return;
	proc_mkdir("tty/ldisc", nullptr);
	// The driver directory may hold files only root can read.
	proc_tty_driver = proc_mkdir_mode("tty/driver", S_IRUSR | S_IXUSR, nullptr);
}
