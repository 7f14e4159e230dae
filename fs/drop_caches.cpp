// /proc/sys/vm/drop_caches: the administrator's request to drop clean
// caches. 1: the page cache, 2: unused names and inodes (every shrinker),
// 3: both; 4 silences the message from the next write on.
//
// Every page cached here is the only copy of an in-memory file's data (no
// file system has storage to reread it from), so nothing of the page
// cache is clean enough to drop: 1 only counts as a request.

#include <kavro/sysctl.h>
#include <kavro/shrinker.h>
#include <kavro/sched.h>
#include <kavro/sched/signal.h>
#include <kavro/printk.h>
#include <kavro/init.h>

static int sysctl_drop_caches;
static int stfu;

static int drop_caches_sysctl_handler(const struct ctl_table *table, int write, void *buffer,
				      size_t *lenp, loff_t *ppos)
{
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (ret || !write)
		return ret;
	if (sysctl_drop_caches & 2)
		drop_slab();
	if (!stfu)
		pr_info("%s (%d): drop_caches: %d\n", current->comm, task_pid_nr(current),
			sysctl_drop_caches);
	stfu |= sysctl_drop_caches & 4;
	return 0;
}

static int drop_caches_min = 1, drop_caches_max = 4;

static const struct ctl_table drop_caches_table[] = {
	{.procname = "drop_caches", .data = &sysctl_drop_caches, .maxlen = sizeof(int),
	 .mode = 0200, .proc_handler = drop_caches_sysctl_handler, .extra1 = &drop_caches_min,
	 .extra2 = &drop_caches_max},
};

static int __init init_vm_drop_caches_sysctls(void)
{
	register_sysctl_init("vm", drop_caches_table);
	return 0;
}
fs_initcall(init_vm_drop_caches_sysctls);
