// The system statistics files of /proc: stat, uptime, loadavg, version,
// cmdline, meminfo and softirqs. Their formats are read by tools and are
// kept exactly.

#include "internal.h"
#include <kavro/init.h>
#include <kavro/interrupt.h>
#include <kavro/kernel.h>
#include <kavro/kernel_stat.h>
#include <kavro/mm.h>
#include <kavro/seq_file.h>
#include <kavro/string.h>
#include <kavro/time64.h>
#include <kavro/timekeeping.h>
#include <kavro/utsname.h>
#include <kavro/vmstat.h>
#include <kavro/cpumask.h>

extern "C" unsigned int nr_irqs;

static void show_all_irqs(struct seq_file *p)
{
	// Without interrupt descriptors every number counts nothing yet.
	static const char zeros[] = " 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0";
	unsigned int n = nr_irqs;
	while (n > 0) {
		unsigned int k = n > 16 ? 16 : n;
		seq_write(p, zeros, 2 * k);
		n -= k;
	}
}

static int show_stat(struct seq_file *p, void *)
{
	u64 user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
	u64 guest = 0, guest_nice = 0;
	u64 sum = 0, sum_softirq = 0;
	unsigned int per_softirq_sums[NR_SOFTIRQS] = {};
	struct timespec64 boottime;
	unsigned int i;
	int j;

	getboottime64(&boottime);
	for_each_possible_cpu(i) {
		const u64 *cpustat = kcpustat_cpu_stats(i);
		user += cpustat[CPUTIME_USER];
		nice += cpustat[CPUTIME_NICE];
		system += cpustat[CPUTIME_SYSTEM];
		idle += cpustat[CPUTIME_IDLE];
		iowait += cpustat[CPUTIME_IOWAIT];
		irq += cpustat[CPUTIME_IRQ];
		softirq += cpustat[CPUTIME_SOFTIRQ];
		steal += cpustat[CPUTIME_STEAL];
		guest += cpustat[CPUTIME_GUEST];
		guest_nice += cpustat[CPUTIME_GUEST_NICE];
		for (j = 0; j < NR_SOFTIRQS; j++) {
			unsigned int softirq_stat = kstat_softirqs_cpu(j, i);
			per_softirq_sums[j] += softirq_stat;
			sum_softirq += softirq_stat;
		}
	}

	seq_put_decimal_ull(p, "cpu  ", nsec_to_clock_t(user));
	seq_put_decimal_ull(p, " ", nsec_to_clock_t(nice));
	seq_put_decimal_ull(p, " ", nsec_to_clock_t(system));
	seq_put_decimal_ull(p, " ", nsec_to_clock_t(idle));
	seq_put_decimal_ull(p, " ", nsec_to_clock_t(iowait));
	seq_put_decimal_ull(p, " ", nsec_to_clock_t(irq));
	seq_put_decimal_ull(p, " ", nsec_to_clock_t(softirq));
	seq_put_decimal_ull(p, " ", nsec_to_clock_t(steal));
	seq_put_decimal_ull(p, " ", nsec_to_clock_t(guest));
	seq_put_decimal_ull(p, " ", nsec_to_clock_t(guest_nice));
	seq_putc(p, '\n');

	for_each_online_cpu(i) {
		const u64 *cpustat = kcpustat_cpu_stats(i);
		seq_printf(p, "cpu%u", i);
		for (j = 0; j < NR_STATS; j++)
			seq_put_decimal_ull(p, " ", nsec_to_clock_t(cpustat[j]));
		seq_putc(p, '\n');
	}
	seq_put_decimal_ull(p, "intr ", sum);
	show_all_irqs(p);

	seq_printf(p,
		   "\nctxt %llu\n"
		   "btime %llu\n"
		   "processes %lu\n"
		   "procs_running %u\n"
		   "procs_blocked %u\n",
		   nr_context_switches(), (unsigned long long)boottime.tv_sec, total_forks,
		   nr_running(), nr_iowait());

	seq_put_decimal_ull(p, "softirq ", sum_softirq);
	for (i = 0; i < NR_SOFTIRQS; i++)
		seq_put_decimal_ull(p, " ", per_softirq_sums[i]);
	seq_putc(p, '\n');
	return 0;
}

static int stat_open(struct inode *, struct file *file)
{
	unsigned int size = 1024 + 128 * num_online_cpus();
	size += 2 * nr_irqs;
	return single_open_size(file, show_stat, nullptr, size);
}

static const struct proc_ops stat_proc_ops = {
	.proc_flags = PROC_ENTRY_PERMANENT,
	.proc_open = stat_open,
	.proc_read_iter = seq_read_iter,
	.proc_lseek = seq_lseek,
	.proc_release = single_release,
};

static int uptime_proc_show(struct seq_file *m, void *)
{
	struct timespec64 uptime;
	u64 idle_nsec = 0;
	unsigned int i;

	for_each_possible_cpu(i)
		idle_nsec += kcpustat_cpu_stats(i)[CPUTIME_IDLE];
	uptime = ns_to_timespec64(ktime_get_boottime());
	u64 idle_sec = idle_nsec / NSEC_PER_SEC;
	u64 idle_rem = idle_nsec % NSEC_PER_SEC;
	seq_printf(m, "%lu.%02lu %lu.%02lu\n", (unsigned long)uptime.tv_sec,
		   (unsigned long)(uptime.tv_nsec / (NSEC_PER_SEC / 100)), (unsigned long)idle_sec,
		   (unsigned long)(idle_rem / (NSEC_PER_SEC / 100)));
	return 0;
}

#define FSHIFT 11
#define FIXED_1 (1 << FSHIFT)
#define LOAD_INT(x) ((x) >> FSHIFT)
#define LOAD_FRAC(x) LOAD_INT(((x) & (FIXED_1 - 1)) * 100)

static int loadavg_proc_show(struct seq_file *m, void *)
{
	unsigned long avnrun[3];
	get_avenrun(avnrun, FIXED_1 / 200, 0);
	seq_printf(m, "%lu.%02lu %lu.%02lu %lu.%02lu %u/%d %d\n", LOAD_INT(avnrun[0]),
		   LOAD_FRAC(avnrun[0]), LOAD_INT(avnrun[1]), LOAD_FRAC(avnrun[1]),
		   LOAD_INT(avnrun[2]), LOAD_FRAC(avnrun[2]), nr_running(), nr_threads,
		   last_pid_allocated());
	return 0;
}

static int version_proc_show(struct seq_file *m, void *)
{
	seq_printf(m, kavro_proc_banner, init_uts_ns.name.sysname, init_uts_ns.name.release,
		   init_uts_ns.name.version);
	return 0;
}

static int cmdline_proc_show(struct seq_file *m, void *)
{
	seq_puts(m, saved_command_line);
	seq_putc(m, '\n');
	return 0;
}

static void show_val_kb(struct seq_file *m, const char *s, unsigned long num)
{
	seq_printf(m, "%s%8lu kB\n", s, num << (PAGE_SHIFT - 10));
}

static int meminfo_proc_show(struct seq_file *m, void *)
{
	unsigned long total = totalram_pages();
	unsigned long free = global_zone_page_state(NR_FREE_PAGES);
	long available = free > totalreserve_pages ? free - totalreserve_pages : 0;

	show_val_kb(m, "MemTotal:       ", total);
	show_val_kb(m, "MemFree:        ", free);
	show_val_kb(m, "MemAvailable:   ", available);
	show_val_kb(m, "Buffers:        ", 0);
	show_val_kb(m, "Cached:         ", 0);
	show_val_kb(m, "SwapCached:     ", 0);
	show_val_kb(m, "Active:         ", 0);
	show_val_kb(m, "Inactive:       ", 0);
	show_val_kb(m, "SwapTotal:      ", 0);
	show_val_kb(m, "SwapFree:       ", 0);
	show_val_kb(m, "Dirty:          ", 0);
	show_val_kb(m, "Writeback:      ", 0);
	show_val_kb(m, "AnonPages:      ", 0);
	show_val_kb(m, "Mapped:         ", 0);
	show_val_kb(m, "Shmem:          ", 0);
	show_val_kb(m, "Slab:           ", 0);
	return 0;
}

static int show_softirqs(struct seq_file *p, void *)
{
	unsigned int i, j;
	seq_puts(p, "                    ");
	for_each_possible_cpu(i)
		seq_printf(p, "CPU%-8u", i);
	seq_putc(p, '\n');
	for (i = 0; i < NR_SOFTIRQS; i++) {
		seq_printf(p, "%12s:", softirq_to_name[i]);
		for_each_possible_cpu(j)
			seq_printf(p, " %10u", kstat_softirqs_cpu(i, j));
		seq_putc(p, '\n');
	}
	return 0;
}

extern "C" int __init proc_stat_files_init(void)
{
	struct proc_dir_entry *pde;

	proc_create("stat", 0, nullptr, &stat_proc_ops);
	pde = proc_create_single("uptime", 0, nullptr, uptime_proc_show);
	pde_make_permanent(pde);
	pde = proc_create_single("loadavg", 0, nullptr, loadavg_proc_show);
	pde_make_permanent(pde);
	pde = proc_create_single("version", 0, nullptr, version_proc_show);
	pde_make_permanent(pde);
	pde = proc_create_single("cmdline", 0, nullptr, cmdline_proc_show);
	pde_make_permanent(pde);
	proc_set_size(pde, saved_command_line_len + 1);
	proc_create_single("meminfo", 0, nullptr, meminfo_proc_show);
	pde = proc_create_single("softirqs", 0, nullptr, show_softirqs);
	pde_make_permanent(pde);
	return 0;
}
fs_initcall(proc_stat_files_init);
