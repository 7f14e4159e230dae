// In-kernel tests of /proc: registered files read through a mount, the
// system statistics files, removal under an open file, and /proc/sys
// tables with writes that are refused and leave the value alone.

#include <kavro/ktest.h>
#include <kavro/fs.h>
#include <kavro/namei.h>
#include <kavro/proc_fs.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/sysctl.h>
#include <kavro/poll_wait.h>
#include <kavro/utsname.h>
#include <kavro/sprintf.h>
#include <kavro/init.h>
#include <kavro/sched.h>
#include <uapi/kavro/stat.h>

extern "C" int proc_stat_files_init(void);
extern "C" int proc_cpuinfo_init(void);

namespace {

bool proc_mounted()
{
	static bool done;
	if (!done) {
		init_mkdir("/ktest-proc", 0755);
		done = !init_mount("proc", "/ktest-proc", "proc", 0, nullptr);
		// The start-up files come from initcalls, which this image may
		// not run yet: register them here then.
		struct kstat st;
		if (done && init_stat("/ktest-proc/uptime", &st, 0)) {
			proc_stat_files_init();
			proc_cpuinfo_init();
		}
	}
	return done;
}

int show_hello(struct seq_file *m, void *) 
{
	seq_puts(m, "hello\n");
	return 0;
}

int ktest_value = 5;
int ktest_min = 0, ktest_max = 100;
char ktest_text[16] = "abc";
const struct ctl_table ktest_table[] = {
	{.procname = "value", .data = &ktest_value, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_minmax, .extra1 = &ktest_min, .extra2 = &ktest_max},
	{.procname = "text", .data = ktest_text, .maxlen = sizeof(ktest_text), .mode = 0644,
	 .proc_handler = proc_dostring},
};

} // namespace

KTEST(procfs, system_files_have_their_formats)
{
	KASSERT_TRUE(proc_mounted(), "proc did not mount");
	char buf[512];
	KASSERT_GT(ktest_read_file("/ktest-proc/uptime", buf, sizeof(buf)), 0);
	unsigned long a, b, c, d;
	KEXPECT_TRUE(sscanf(buf, "%lu.%lu %lu.%lu", &a, &b, &c, &d) == 4, "uptime: %s", buf);
	KASSERT_GT(ktest_read_file("/ktest-proc/version", buf, sizeof(buf)), 0);
	KEXPECT_TRUE(strstr(buf, " version ") && buf[strlen(buf) - 1] == '\n', "version: %s", buf);
	KASSERT_GT(ktest_read_file("/ktest-proc/cmdline", buf, sizeof(buf)), 0);
	KEXPECT_TRUE(strstr(buf, saved_command_line) == buf, "cmdline: %s", buf);
	KASSERT_GT(ktest_read_file("/ktest-proc/meminfo", buf, sizeof(buf)), 0);
	KEXPECT_TRUE(!strncmp(buf, "MemTotal:", 9) && strstr(buf, " kB\n"), "meminfo: %s", buf);
	KASSERT_GT(ktest_read_file("/ktest-proc/stat", buf, sizeof(buf)), 0);
	KEXPECT_TRUE(!strncmp(buf, "cpu  ", 5), "stat: %.40s", buf);
	KASSERT_GT(ktest_read_file("/ktest-proc/loadavg", buf, sizeof(buf)), 0);
	// The averages depend on how busy the machine was during the boot: only
	// the form is fixed.
	unsigned long l1, f1, l5, f5, l15, f15;
	unsigned int running, total;
	int last_pid;
	KEXPECT_TRUE(sscanf(buf, "%lu.%lu %lu.%lu %lu.%lu %u/%u %d", &l1, &f1, &l5, &f5, &l15, &f15, &running,
			    &total, &last_pid) == 9 &&
			     f1 < 100 && f5 < 100 && f15 < 100 && running >= 1 && running <= total,
		     "loadavg: %s", buf);
	KASSERT_GT(ktest_read_file("/ktest-proc/cpuinfo", buf, sizeof(buf)), 0);
	KEXPECT_TRUE(!strncmp(buf, "processor\t: 0\nvendor_id\t: ", 25), "cpuinfo: %.60s", buf);
	struct kstat st;
	KEXPECT_EQ(init_stat("/ktest-proc/mounts", &st, AT_SYMLINK_NOFOLLOW), 0);
	KEXPECT_TRUE(S_ISLNK(st.mode));
	KEXPECT_EQ(init_stat("/ktest-proc/sys", &st, 0), 0);
	KEXPECT_TRUE(S_ISDIR(st.mode));
}

KTEST(procfs, registered_entry_reads_and_goes_away_under_an_open_file)
{
	KASSERT_TRUE(proc_mounted());
	struct proc_dir_entry *dir = proc_mkdir("ktest-dir", nullptr);
	KASSERT_TRUE(dir);
	KEXPECT_TRUE(!proc_mkdir("ktest-dir", nullptr), "a duplicate name was registered");
	struct proc_dir_entry *e = proc_create_single("hello", 0, dir, show_hello);
	KASSERT_TRUE(e);
	char buf[32];
	KEXPECT_EQ(ktest_read_file("/ktest-proc/ktest-dir/hello", buf, sizeof(buf)), 6);
	KEXPECT_TRUE(!strcmp(buf, "hello\n"));
	struct kstat st;
	KEXPECT_EQ(init_stat("/ktest-proc/ktest-dir/hello", &st, 0), 0);
	KEXPECT_EQ(st.mode, (umode_t)(S_IFREG | 0444));

	struct file *f = filp_open("/ktest-proc/ktest-dir/hello", O_RDONLY, 0);
	KASSERT_TRUE(!IS_ERR(f));
	proc_remove(dir);
	loff_t pos = 0;
	KEXPECT_EQ(kernel_read(f, buf, sizeof(buf), &pos), -EIO, "a removed entry was read");
	KEXPECT_EQ(vfs_poll(f, nullptr), (unsigned int)(POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM),
		   "a removed entry is not ready for everything");
	fput(f);
	KEXPECT_EQ(init_stat("/ktest-proc/ktest-dir", &st, 0), -ENOENT);
}

KTEST(procfs, sysctl_garbage_writes_are_refused_and_keep_the_value)
{
	KASSERT_TRUE(proc_mounted());
	struct ctl_table_header *h = register_sysctl("ktest/sub", ktest_table);
	KASSERT_TRUE(h, "table not registered");
	KEXPECT_TRUE(!register_sysctl("ktest/sub", ktest_table), "a duplicate table was registered");

	char buf[32];
	KEXPECT_EQ(ktest_read_file("/ktest-proc/sys/ktest/sub/value", buf, sizeof(buf)), 2);
	KEXPECT_TRUE(!strcmp(buf, "5\n"), "read %s", buf);
	KEXPECT_EQ(ktest_write_file("/ktest-proc/sys/ktest/sub/value", "42\n"), 3);
	KEXPECT_EQ(ktest_value, 42);
	static const char *const garbage[] = {"abc", "12abc", "", "101", "-1", "1 2", "0x10"};
	for (const char *g : garbage) {
		KEXPECT_EQ(ktest_write_file("/ktest-proc/sys/ktest/sub/value", g), -EINVAL, "'%s' was taken", g);
		KEXPECT_EQ(ktest_value, 42, "'%s' changed the value", g);
	}
	KEXPECT_EQ(ktest_write_file("/ktest-proc/sys/ktest/sub/text", "hello\n"), 6);
	KEXPECT_TRUE(!strcmp(ktest_text, "hello"), "text %s", ktest_text);
	KEXPECT_EQ(ktest_read_file("/ktest-proc/sys/ktest/sub/text", buf, sizeof(buf)), 6);

	unregister_sysctl_table(h);
	struct kstat st;
	KEXPECT_EQ(init_stat("/ktest-proc/sys/ktest/sub/value", &st, 0), -ENOENT);
	KEXPECT_EQ(init_stat("/ktest-proc/sys/ktest", &st, 0), -ENOENT, "the emptied directory stayed");
}

KTEST(procfs, uts_sysctls_read_write_and_wake_pollers_of_the_host_name)
{
	KASSERT_TRUE(proc_mounted());
	char buf[80];
	KEXPECT_EQ(ktest_read_file("/ktest-proc/sys/kernel/ostype", buf, sizeof(buf)), 6);
	KEXPECT_TRUE(!strcmp(buf, "Kavro\n"), "ostype %s", buf);
	KEXPECT_EQ(ktest_write_file("/ktest-proc/sys/kernel/ostype", "Other\n"), -EACCES);
	KEXPECT_EQ(strcmp(utsname()->sysname, "Kavro"), 0);

	char old[sizeof(utsname()->nodename)];
	memcpy(old, utsname()->nodename, sizeof(old));
	struct file *f = filp_open("/ktest-proc/sys/kernel/hostname", O_RDONLY, 0);
	KASSERT_TRUE(!IS_ERR(f));
	const __poll_t quiet = POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;
	const __poll_t changed = POLLIN | POLLRDNORM | POLLERR | POLLPRI;
	KEXPECT_EQ(vfs_poll(f, nullptr), quiet, "a poll before any change");

	KEXPECT_EQ(ktest_write_file("/ktest-proc/sys/kernel/hostname", "ktest-host\n"), 11);
	KEXPECT_EQ(strcmp(utsname()->nodename, "ktest-host"), 0, "node name %s", utsname()->nodename);
	KEXPECT_EQ(vfs_poll(f, nullptr), changed, "the write was not reported");
	KEXPECT_EQ(vfs_poll(f, nullptr), quiet, "one change was reported twice");
	// A name longer than the field is cut at 64 bytes.
	char longname[100];
	memset(longname, 'h', 99);
	longname[99] = 0;
	KEXPECT_EQ(ktest_write_file("/ktest-proc/sys/kernel/hostname", longname), 99);
	KEXPECT_EQ(strlen(utsname()->nodename), (size_t)64);
	// A change through the system call is announced the same way.
	uts_proc_notify(UTS_PROC_HOSTNAME);
	KEXPECT_EQ(vfs_poll(f, nullptr), changed, "the notification was not reported");
	fput(f);

	KEXPECT_EQ(ktest_write_file("/ktest-proc/sys/kernel/hostname", old), (ssize_t)strlen(old));
	KEXPECT_EQ(strcmp(utsname()->nodename, old), 0);
}

// The kernel log has text nobody read yet: /proc/kmsg polls readable.
KTEST(procfs, kmsg_polls_readable_while_log_text_is_unread)
{
	KASSERT_TRUE(proc_mounted());
	struct file *f = filp_open("/ktest-proc/kmsg", O_RDONLY | O_NONBLOCK, 0);
	KASSERT_TRUE(!IS_ERR(f), "open: %ld", PTR_ERR(f));
	KEXPECT_EQ(vfs_poll(f, nullptr), (unsigned int)(POLLIN | POLLRDNORM));
	fput(f);
}

extern "C" unsigned int __task_state_index(unsigned int tsk_state, unsigned int tsk_exit);

KTEST(procfs, task_states_map_to_their_report_letters)
{
	static constexpr struct {
		unsigned int state, exit;
		char letter;
	} cases[] = {
		{TASK_RUNNING, 0, 'R'},
		{TASK_INTERRUPTIBLE, 0, 'S'},
		{TASK_UNINTERRUPTIBLE, 0, 'D'},
		{TASK_KILLABLE, 0, 'D'},
		{__TASK_STOPPED | TASK_WAKEKILL, 0, 'T'},
		{__TASK_TRACED, 0, 't'},
		{TASK_RUNNING, EXIT_DEAD, 'X'},
		{TASK_DEAD, EXIT_ZOMBIE, 'Z'},
		{TASK_PARKED, 0, 'P'},
		{TASK_IDLE, 0, 'I'},
		{TASK_RTLOCK_WAIT, 0, 'D'},
		{TASK_IN_FREEZE | TASK_FREEZE_OK, 0, 'D'},
	};
	static const char letters[] = "RSDTtXZPI";
	for (const auto &c : cases) {
		unsigned int i = __task_state_index(c.state, c.exit);
		KEXPECT_TRUE(i < 9 && letters[i] == c.letter, "state %#x exit %#x: index %u, want %c",
			     c.state, c.exit, i, c.letter);
	}
}

// A kernel thread has no address space: stat shows zeros where addresses
// would be, status has no memory lines and says it is a kernel thread.
KTEST(procfs, kernel_thread_files_show_no_address_space)
{
	KASSERT_TRUE(proc_mounted());
	static char buf[2048];
	KASSERT_GT(ktest_read_file("/ktest-proc/2/status", buf, sizeof(buf)), 0);
	KEXPECT_TRUE(strstr(buf, "\nKthread:\t1\n") != nullptr, "status: %.200s", buf);
	KEXPECT_TRUE(strstr(buf, "VmSize:") == nullptr, "a kernel thread with memory lines");
	KASSERT_GT(ktest_read_file("/ktest-proc/2/stat", buf, sizeof(buf)), 0);
	const char *p = strrchr(buf, ')');
	KASSERT_TRUE(p != nullptr);
	unsigned long v[53] = {};
	int field = 3;
	for (p += 2; *p && *p != '\n' && field < 53; field++) {
		if (*p == '-')
			p++;
		while (*p >= '0' && *p <= '9')
			v[field] = v[field] * 10 + (unsigned long)(*p++ - '0');
		while (*p && *p != ' ' && *p != '\n')
			p++;
		if (*p == ' ')
			p++;
	}
	KEXPECT_EQ(field, 53, "stat has %d fields", field - 1);
	static constexpr int zero_fields[] = {23, 24, 26, 27, 28, 45, 46, 47, 48, 49, 50, 51};
	for (int f : zero_fields)
		KEXPECT_EQ(v[f], 0UL, "field %d", f);
	KEXPECT_EQ(ktest_read_file("/ktest-proc/2/cmdline", buf, sizeof(buf)), 0);
	struct kstat st;
	KEXPECT_EQ(init_stat("/ktest-proc/2", &st, 0), 0);
	// Two, and one for each directory in it: task, fd, map_files, fdinfo,
	// ns, attr.
	KEXPECT_EQ(st.nlink, 8U, "a process directory's links");
}
