// Magic SysRq: one character picks an emergency action, from a serial
// break followed by a key, from the hypervisor console or from
// /proc/sysrq-trigger. The enable mask decides which groups of actions
// the first two may run; the trigger file is trusted with all of them.

#define pr_fmt(fmt) "sysrq: " fmt

#include <kavro/sysrq.h>
#include <kavro/dump_stack.h>
#include <kavro/errno.h>
#include <kavro/hardirq.h>
#include <kavro/init.h>
#include <kavro/irqflags.h>
#include <kavro/lock_guard.h>
#include <kavro/panic.h>
#include <kavro/printk.h>
#include <kavro/proc_fs.h>
#include <kavro/rcupdate.h>
#include <kavro/rcutree.h>
#include <kavro/reboot.h>
#include <kavro/sched.h>
#include <kavro/spinlock.h>
#include <kavro/sprintf.h>
#include <kavro/sysctl.h>
#include <kavro/workqueue.h>
#include <asm/hw_irq.h>
#include <uapi/asm/signal.h>

// What the actions ask of other subsystems.
extern "C" {
void show_state_filter(unsigned int state_filter);
void show_all_workqueues(void);
void normalize_rt_tasks(void);
void show_mem(void);
void emergency_sync(void);
void emergency_remount(void);
void emergency_thaw_all(void);
void sysrq_timer_list_show(void);
void ftrace_dump(int oops_dump_mode);
void perf_event_print_debug(void);
void console_replay_all(void);
bool trigger_all_cpu_backtrace(void);
/* Signals every process but kernel threads and init, with kernel privilege. */
void send_sig_all(int sig);
/* Runs the OOM killer once as if memory ran out; false when no task was eligible. */
bool sysrq_out_of_memory(void);
void vt_sak_foreground(void);
void vt_reset_foreground_mode(void);
}

#define DUMP_ALL 1

static int sysrq_enabled = SYSRQ_DEFAULT_ENABLE;
static bool sysrq_always_enabled;

static bool sysrq_on(void)
{
	return sysrq_enabled || sysrq_always_enabled;
}

static bool sysrq_on_mask(int mask)
{
	return sysrq_always_enabled || sysrq_enabled == 1 || (sysrq_enabled & mask);
}

static int __init sysrq_always_enabled_setup(char *str)
{
	sysrq_always_enabled = true;
	pr_info("sysrq always enabled.\n");
	return 1;
}
__setup("sysrq_always_enabled", sysrq_always_enabled_setup);

// ---- Actions ----

static void sysrq_handle_loglevel(u8 key)
{
	u8 loglevel = key - '0';
	// The confirmation must reach the consoles whatever the level was.
	console_loglevel = CONSOLE_LOGLEVEL_DEFAULT;
	pr_info("Loglevel set to %u\n", loglevel);
	console_loglevel = loglevel;
}
static const struct sysrq_key_op sysrq_loglevel_op = {
	.handler = sysrq_handle_loglevel,
	.help_msg = "loglevel(0-9)",
	.action_msg = "Changing Loglevel",
	.enable_mask = SYSRQ_ENABLE_LOG,
};

static void sysrq_handle_reboot(u8 key)
{
	local_irq_enable();
	emergency_restart();
}
static const struct sysrq_key_op sysrq_reboot_op = {
	.handler = sysrq_handle_reboot,
	.help_msg = "reboot(b)",
	.action_msg = "Resetting",
	.enable_mask = SYSRQ_ENABLE_BOOT,
};

static void sysrq_handle_crash(u8 key)
{
	// The dispatcher's read-side section must not outlive the panic.
	rcu_read_unlock();
	panic("sysrq triggered crash\n");
}
static const struct sysrq_key_op sysrq_crash_op = {
	.handler = sysrq_handle_crash,
	.help_msg = "crash(c)",
	.action_msg = "Trigger a crash",
	.enable_mask = SYSRQ_ENABLE_DUMP,
};

static void sysrq_handle_term(u8 key)
{
	send_sig_all(SIGTERM);
	console_loglevel = CONSOLE_LOGLEVEL_DEBUG;
}
static const struct sysrq_key_op sysrq_term_op = {
	.handler = sysrq_handle_term,
	.help_msg = "terminate-all-tasks(e)",
	.action_msg = "Terminate All Tasks",
	.enable_mask = SYSRQ_ENABLE_SIGNAL,
};

static void moom_callback(struct work_struct *ignored)
{
	if (!sysrq_out_of_memory())
		pr_info("OOM request ignored. No task eligible\n");
}
static struct work_struct moom_work = {ATOMIC_LONG_INIT(0), LIST_HEAD_INIT(moom_work.entry),
				       moom_callback};

// The OOM killer sleeps: it runs from a worker, not here.
static void sysrq_handle_moom(u8 key)
{
	schedule_work(&moom_work);
}
static const struct sysrq_key_op sysrq_moom_op = {
	.handler = sysrq_handle_moom,
	.help_msg = "memory-full-oom-kill(f)",
	.action_msg = "Manual OOM execution",
	.enable_mask = SYSRQ_ENABLE_SIGNAL,
};

static void sysrq_handle_kill(u8 key)
{
	send_sig_all(SIGKILL);
	console_loglevel = CONSOLE_LOGLEVEL_DEBUG;
}
static const struct sysrq_key_op sysrq_kill_op = {
	.handler = sysrq_handle_kill,
	.help_msg = "kill-all-tasks(i)",
	.action_msg = "Kill All Tasks",
	.enable_mask = SYSRQ_ENABLE_SIGNAL,
};

static void sysrq_handle_thaw(u8 key)
{
	emergency_thaw_all();
}
static const struct sysrq_key_op sysrq_thaw_op = {
	.handler = sysrq_handle_thaw,
	.help_msg = "thaw-filesystems(j)",
	.action_msg = "Emergency Thaw of all frozen filesystems",
	.enable_mask = SYSRQ_ENABLE_SIGNAL,
};

static void sysrq_handle_SAK(u8 key)
{
	vt_sak_foreground();
}
static const struct sysrq_key_op sysrq_SAK_op = {
	.handler = sysrq_handle_SAK,
	.help_msg = "sak(k)",
	.action_msg = "SAK",
	.enable_mask = SYSRQ_ENABLE_KEYBOARD,
};

static void sysrq_handle_showallcpus(u8 key)
{
	trigger_all_cpu_backtrace();
}
static const struct sysrq_key_op sysrq_showallcpus_op = {
	.handler = sysrq_handle_showallcpus,
	.help_msg = "show-backtrace-all-active-cpus(l)",
	.action_msg = "Show backtrace of all active CPUs",
	.enable_mask = SYSRQ_ENABLE_DUMP,
};

static void sysrq_handle_showmem(u8 key)
{
	show_mem();
}
static const struct sysrq_key_op sysrq_showmem_op = {
	.handler = sysrq_handle_showmem,
	.help_msg = "show-memory-usage(m)",
	.action_msg = "Show Memory",
	.enable_mask = SYSRQ_ENABLE_DUMP,
};

static void sysrq_handle_unrt(u8 key)
{
	normalize_rt_tasks();
}
static const struct sysrq_key_op sysrq_unrt_op = {
	.handler = sysrq_handle_unrt,
	.help_msg = "nice-all-RT-tasks(n)",
	.action_msg = "Nice All RT Tasks",
	.enable_mask = SYSRQ_ENABLE_RTNICE,
};

static void sysrq_handle_showregs(u8 key)
{
	struct pt_regs *regs = in_hardirq() ? get_irq_regs() : nullptr;
	if (regs)
		show_regs(regs);
	perf_event_print_debug();
}
static const struct sysrq_key_op sysrq_showregs_op = {
	.handler = sysrq_handle_showregs,
	.help_msg = "show-registers(p)",
	.action_msg = "Show Regs",
	.enable_mask = SYSRQ_ENABLE_DUMP,
};

static void sysrq_handle_show_timers(u8 key)
{
	sysrq_timer_list_show();
}
static const struct sysrq_key_op sysrq_show_timers_op = {
	.handler = sysrq_handle_show_timers,
	.help_msg = "show-all-timers(q)",
	.action_msg = "Show clockevent devices & pending hrtimers (no others)",
	.enable_mask = 0,
};

static void sysrq_handle_unraw(u8 key)
{
	vt_reset_foreground_mode();
}
static const struct sysrq_key_op sysrq_unraw_op = {
	.handler = sysrq_handle_unraw,
	.help_msg = "unraw(r)",
	.action_msg = "Keyboard mode set to system default",
	.enable_mask = SYSRQ_ENABLE_KEYBOARD,
};

static void sysrq_handle_sync(u8 key)
{
	emergency_sync();
}
static const struct sysrq_key_op sysrq_sync_op = {
	.handler = sysrq_handle_sync,
	.help_msg = "sync(s)",
	.action_msg = "Emergency Sync",
	.enable_mask = SYSRQ_ENABLE_SYNC,
};

static void sysrq_handle_showstate(u8 key)
{
	show_state_filter(0);
	show_all_workqueues();
}
static const struct sysrq_key_op sysrq_showstate_op = {
	.handler = sysrq_handle_showstate,
	.help_msg = "show-task-states(t)",
	.action_msg = "Show State",
	.enable_mask = SYSRQ_ENABLE_DUMP,
};

static void sysrq_handle_mountro(u8 key)
{
	emergency_remount();
}
static const struct sysrq_key_op sysrq_mountro_op = {
	.handler = sysrq_handle_mountro,
	.help_msg = "unmount(u)",
	.action_msg = "Emergency Remount R/O",
	.enable_mask = SYSRQ_ENABLE_REMOUNT,
};

static void sysrq_handle_showstate_blocked(u8 key)
{
	show_state_filter(TASK_UNINTERRUPTIBLE);
}
static const struct sysrq_key_op sysrq_showstate_blocked_op = {
	.handler = sysrq_handle_showstate_blocked,
	.help_msg = "show-blocked-tasks(w)",
	.action_msg = "Show Blocked State",
	.enable_mask = SYSRQ_ENABLE_DUMP,
};

static void sysrq_ftrace_dump(u8 key)
{
	ftrace_dump(DUMP_ALL);
}
static const struct sysrq_key_op sysrq_ftrace_dump_op = {
	.handler = sysrq_ftrace_dump,
	.help_msg = "dump-ftrace-buffer(z)",
	.action_msg = "Dump ftrace buffer",
	.enable_mask = SYSRQ_ENABLE_DUMP,
};

static void sysrq_handle_replay_logs(u8 key)
{
	console_replay_all();
}
static const struct sysrq_key_op sysrq_replay_logs_op = {
	.handler = sysrq_handle_replay_logs,
	.help_msg = "replay-kernel-logs(R)",
	.action_msg = "Replay kernel logs on consoles",
	.enable_mask = SYSRQ_ENABLE_DUMP,
};

// ---- The key table ----

static constexpr int SYSRQ_KEYS = 62;

// Slots: '0'-'9' are 0-9, 'a'-'z' 10-35, 'A'-'Z' 36-61.
static const struct sysrq_key_op *sysrq_key_table[SYSRQ_KEYS] = {
	&sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op,
	&sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op,
	&sysrq_loglevel_op, &sysrq_loglevel_op,
	nullptr,			/* a */
	&sysrq_reboot_op,		/* b */
	&sysrq_crash_op,		/* c */
	nullptr,			/* d */
	&sysrq_term_op,			/* e */
	&sysrq_moom_op,			/* f */
	nullptr,			/* g */
	nullptr,			/* h: prints the help */
	&sysrq_kill_op,			/* i */
	&sysrq_thaw_op,			/* j */
	&sysrq_SAK_op,			/* k */
	&sysrq_showallcpus_op,		/* l */
	&sysrq_showmem_op,		/* m */
	&sysrq_unrt_op,			/* n */
	nullptr,			/* o: power-off registers itself */
	&sysrq_showregs_op,		/* p */
	&sysrq_show_timers_op,		/* q */
	&sysrq_unraw_op,		/* r */
	&sysrq_sync_op,			/* s */
	&sysrq_showstate_op,		/* t */
	&sysrq_mountro_op,		/* u */
	nullptr,			/* v */
	&sysrq_showstate_blocked_op,	/* w */
	nullptr,			/* x */
	nullptr,			/* y: the RCU dump registers itself */
	&sysrq_ftrace_dump_op,		/* z */
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
	&sysrq_replay_logs_op,		/* R */
	nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};
static_assert(sizeof(sysrq_key_table) / sizeof(sysrq_key_table[0]) == SYSRQ_KEYS);

static DEFINE_SPINLOCK(sysrq_key_table_lock);

static int sysrq_key_table_key2index(u8 key)
{
	switch (key) {
	case '0' ... '9':
		return key - '0';
	case 'a' ... 'z':
		return key + 10 - 'a';
	case 'A' ... 'Z':
		return key + 36 - 'A';
	default:
		return -1;
	}
}

static const struct sysrq_key_op *__sysrq_get_key_op(u8 key)
{
	int i = sysrq_key_table_key2index(key);
	return i >= 0 ? rcu_dereference(sysrq_key_table[i]) : nullptr;
}

static void __sysrq_put_key_op(u8 key, const struct sysrq_key_op *op)
{
	int i = sysrq_key_table_key2index(key);
	if (i >= 0)
		rcu_assign_pointer(sysrq_key_table[i], op);
}

static void sysrq_print_help(void)
{
	// One line, built whole so that no other message splits it.
	char line[768];
	size_t n = snprintf(line, sizeof(line), "HELP : ");
	for (int i = 0; i < SYSRQ_KEYS; i++) {
		const struct sysrq_key_op *op = rcu_dereference(sysrq_key_table[i]);
		if (!op)
			continue;
		bool seen = false;
		for (int j = 0; j < i && !seen; j++)
			seen = rcu_dereference(sysrq_key_table[j]) == op;
		if (!seen && n < sizeof(line))
			n += snprintf(line + n, sizeof(line) - n, "%s ", op->help_msg);
	}
	pr_info("%s\n", line);
}

extern "C" void __handle_sysrq(u8 key, bool check_mask)
{
	int orig_suppress_printk = suppress_printk;
	suppress_printk = 0;
	rcu_sysrq_start();
	rcu_read_lock();
	// The action's line below must reach the consoles; each action sets
	// its own level afterwards if it wants another.
	int orig_log_level = console_loglevel;
	console_loglevel = CONSOLE_LOGLEVEL_DEFAULT;

	const struct sysrq_key_op *op = __sysrq_get_key_op(key);
	if (op) {
		if (!check_mask || sysrq_on_mask(op->enable_mask)) {
			pr_info("%s\n", op->action_msg);
			console_loglevel = orig_log_level;
			op->handler(key);
		} else {
			pr_info("This sysrq operation is disabled.\n");
			console_loglevel = orig_log_level;
		}
	} else {
		sysrq_print_help();
		console_loglevel = orig_log_level;
	}

	rcu_read_unlock();
	rcu_sysrq_end();
	suppress_printk = orig_suppress_printk;
}

extern "C" void handle_sysrq(u8 key)
{
	if (sysrq_on())
		__handle_sysrq(key, true);
}

static int __sysrq_swap_key_ops(u8 key, const struct sysrq_key_op *insert,
				const struct sysrq_key_op *remove)
{
	int retval;
	{
		SpinLockGuard<spinlock_t> g(&sysrq_key_table_lock);
		if (__sysrq_get_key_op(key) == remove) {
			__sysrq_put_key_op(key, insert);
			retval = 0;
		} else {
			retval = -1;
		}
	}
	// A removed op (perhaps in a module about to go) must not still run.
	synchronize_rcu();
	return retval;
}

extern "C" int register_sysrq_key(u8 key, const struct sysrq_key_op *op)
{
	return __sysrq_swap_key_ops(key, op, nullptr);
}

extern "C" int unregister_sysrq_key(u8 key, const struct sysrq_key_op *op)
{
	return __sysrq_swap_key_ops(key, nullptr, op);
}

extern "C" int sysrq_mask(void)
{
	if (sysrq_always_enabled)
		return 1;
	return sysrq_enabled;
}

// Keyboards reach SysRq through an input handler, which the input core
// would carry; there is no input core, so only the mask changes.
extern "C" int sysrq_toggle_support(int enable_mask)
{
	sysrq_enabled = enable_mask;
	return 0;
}

// ---- /proc/sysrq-trigger and the "sysrq" setting ----

// Each byte is a key: an underscore switches to bulk mode, in which every
// following byte is dispatched; otherwise only the first one is.
static ssize_t write_sysrq_trigger(struct file *file, const char *buf, size_t count, loff_t *ppos)
{
	bool bulk = false;
	for (size_t i = 0; i < count; i++) {
		char c = buf[i];
		if (c == '_') {
			bulk = true;
		} else {
			__handle_sysrq((u8)c, false);
			if (!bulk)
				break;
		}
	}
	return count;
}

static const struct proc_ops sysrq_trigger_proc_ops = {
	.proc_write = write_sysrq_trigger,
	.proc_lseek = noop_llseek,
};

static int sysrq_sysctl_handler(const struct ctl_table *table, int write, void *buffer,
				size_t *lenp, loff_t *ppos)
{
	int tmp = sysrq_mask();
	struct ctl_table t = *table;
	t.data = &tmp;
	int ret = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
	if (ret || !write)
		return ret;
	return sysrq_toggle_support(tmp);
}

static const struct ctl_table sysrq_sysctl_table[] = {
	{.procname = "sysrq", .data = nullptr, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = sysrq_sysctl_handler},
};

extern "C" int __init sysrq_init(void)
{
	if (!proc_create("sysrq-trigger", 0200, nullptr, &sysrq_trigger_proc_ops))
		pr_err("Failed to register proc interface\n");
	register_sysctl_init("kernel", sysrq_sysctl_table);
	return 0;
}
device_initcall(sysrq_init);
