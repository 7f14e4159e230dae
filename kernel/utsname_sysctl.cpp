/*
 * The identification strings as files under /proc/sys/kernel: the four
 * fixed ones read-only, the host and domain names writable, and pollers of
 * those two woken whenever they change (also through sethostname and
 * setdomainname).
 */
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/lock_guard.h>
#include <kavro/random.h>
#include <kavro/string.h>
#include <kavro/sysctl.h>
#include <kavro/utsname.h>

// The table's data pointers name fields of the initial namespace; the
// handler works on the same field of the caller's own namespace.
static char *get_uts(const struct ctl_table *table)
{
	size_t off = static_cast<char *>(table->data) - (char *)&init_uts_ns.name;
	return (char *)utsname() + off;
}

// The string handler runs on a private copy so that uts_sem is held only
// for the copies, never across the user's buffer.
extern "C" int proc_do_uts_string(const struct ctl_table *table, int write, void *buffer,
				  size_t *lenp, loff_t *ppos)
{
	struct ctl_table uts_table;
	char tmp_data[__NEW_UTS_LEN + 1];

	memcpy(&uts_table, table, sizeof(uts_table));
	uts_table.data = tmp_data;
	{
		ReadSemGuard g(&uts_sem);
		memcpy(tmp_data, get_uts(table), sizeof(tmp_data));
	}
	int r = proc_dostring(&uts_table, write, buffer, lenp, ppos);
	if (write) {
		add_device_randomness(tmp_data, sizeof(tmp_data));
		{
			WriteSemGuard g(&uts_sem);
			memcpy(get_uts(table), tmp_data, sizeof(tmp_data));
		}
		proc_sys_poll_notify(table->poll);
	}
	return r;
}

static struct ctl_table_poll hostname_poll = {
	.event = ATOMIC_INIT(0),
	.wait = __WAIT_QUEUE_HEAD_INITIALIZER(hostname_poll.wait),
};
static struct ctl_table_poll domainname_poll = {
	.event = ATOMIC_INIT(0),
	.wait = __WAIT_QUEUE_HEAD_INITIALIZER(domainname_poll.wait),
};

// In the order of enum uts_proc: uts_proc_notify indexes it.
static const struct ctl_table uts_kern_table[] = {
	{.procname = "arch", .data = init_uts_ns.name.machine, .maxlen = sizeof(init_uts_ns.name.machine),
	 .mode = 0444, .proc_handler = proc_do_uts_string},
	{.procname = "ostype", .data = init_uts_ns.name.sysname, .maxlen = sizeof(init_uts_ns.name.sysname),
	 .mode = 0444, .proc_handler = proc_do_uts_string},
	{.procname = "osrelease", .data = init_uts_ns.name.release, .maxlen = sizeof(init_uts_ns.name.release),
	 .mode = 0444, .proc_handler = proc_do_uts_string},
	{.procname = "version", .data = init_uts_ns.name.version, .maxlen = sizeof(init_uts_ns.name.version),
	 .mode = 0444, .proc_handler = proc_do_uts_string},
	{.procname = "hostname", .data = init_uts_ns.name.nodename, .maxlen = sizeof(init_uts_ns.name.nodename),
	 .mode = 0644, .proc_handler = proc_do_uts_string, .poll = &hostname_poll},
	{.procname = "domainname", .data = init_uts_ns.name.domainname,
	 .maxlen = sizeof(init_uts_ns.name.domainname), .mode = 0644, .proc_handler = proc_do_uts_string,
	 .poll = &domainname_poll},
};
static_assert(ARRAY_SIZE(uts_kern_table) == UTS_PROC_DOMAINNAME + 1);

extern "C" void uts_proc_notify(enum uts_proc proc)
{
	proc_sys_poll_notify(uts_kern_table[proc].poll);
}

static int __init utsname_sysctl_init(void)
{
	register_sysctl("kernel", uts_kern_table);
	return 0;
}
device_initcall(utsname_sysctl_init);
