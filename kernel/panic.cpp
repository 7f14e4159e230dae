/*
 * Panic, oops bracketing, warnings and the taint mask: the kernel's last
 * line of error handling. Everything here runs in whatever context the
 * failure happened in, on any CPU, and allocates nothing.
 */
#include <kavro/atomic.h>
#include <kavro/console.h>
#include <kavro/delay.h>
#include <kavro/dump_stack.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/irqflags.h>
#include <kavro/kstrtox.h>
#include <kavro/moduleparam.h>
#include <kavro/notifier.h>
#include <kavro/panic.h>
#include <kavro/preempt.h>
#include <kavro/printk.h>
#include <kavro/reboot.h>
#include <kavro/sched.h>
#include <kavro/smp.h>
#include <kavro/spinlock.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>

extern "C" __printf(1, 2) __cold __noreturn void panic(const char *fmt, ...);

/* Steps of the wait after a panic, and the blink period. */
#define PANIC_TIMER_STEP 100
#define PANIC_BLINK_STEP 200

extern "C" {

extern bool early_boot_irqs_disabled;

atomic_t panic_cpu = ATOMIC_INIT(PANIC_CPU_INVALID);
int panic_timeout;
int panic_on_oops;
int panic_on_warn;
unsigned int warn_limit;
unsigned long panic_print;
int pause_on_oops;
bool crash_kexec_post_notifiers;
enum reboot_mode panic_reboot_mode = REBOOT_UNDEFINED;
long (*panic_blink)(int state);
ATOMIC_NOTIFIER_HEAD(panic_notifier_list);
unsigned long tainted_mask;
unsigned long panic_on_taint;
bool panic_on_taint_nousertaint;
int sysctl_oops_all_cpu_backtrace;
bool panic_triggering_all_cpu_backtrace;

/*
 * The restart code owns the reboot mode; this default lets a panic that
 * asks for a restart mode link before that code is part of the image.
 */
__weak enum reboot_mode reboot_mode = REBOOT_COLD;

} // extern "C"

static atomic_t warn_count = ATOMIC_INIT(0);
static int pause_on_oops_flag;
static DEFINE_SPINLOCK(pause_on_oops_lock);

#define TAINT_FLAG(taint, _c_true, _c_false, _module)                          \
	{                                                                      \
		.c_true = _c_true,                                             \
		.c_false = _c_false,                                           \
		.module = _module,                                             \
		.desc = #taint,                                                \
	}

/* In bit order: the index is the flag's bit number. */
extern "C" const struct taint_flag taint_flags[TAINT_FLAGS_COUNT] = {
	TAINT_FLAG(PROPRIETARY_MODULE, 'P', ' ', true),
	TAINT_FLAG(FORCED_MODULE, 'F', ' ', true),
	TAINT_FLAG(CPU_OUT_OF_SPEC, 'S', ' ', false),
	TAINT_FLAG(FORCED_RMMOD, 'R', ' ', false),
	TAINT_FLAG(MACHINE_CHECK, 'M', ' ', false),
	TAINT_FLAG(BAD_PAGE, 'B', ' ', false),
	TAINT_FLAG(USER, 'U', ' ', false),
	TAINT_FLAG(DIE, 'D', ' ', false),
	TAINT_FLAG(OVERRIDDEN_ACPI_TABLE, 'A', ' ', false),
	TAINT_FLAG(WARN, 'W', ' ', false),
	TAINT_FLAG(CRAP, 'C', ' ', true),
	TAINT_FLAG(FIRMWARE_WORKAROUND, 'I', ' ', false),
	TAINT_FLAG(OOT_MODULE, 'O', ' ', true),
	TAINT_FLAG(UNSIGNED_MODULE, 'E', ' ', true),
	TAINT_FLAG(SOFTLOCKUP, 'L', ' ', false),
	TAINT_FLAG(LIVEPATCH, 'K', ' ', true),
	TAINT_FLAG(AUX, 'X', ' ', true),
	TAINT_FLAG(RANDSTRUCT, 'T', ' ', true),
	TAINT_FLAG(TEST, 'N', ' ', true),
};

static_assert(TAINT_FLAGS_COUNT == 19);

static long no_blink(int state)
{
	return 0;
}

extern "C" __weak void panic_smp_self_stop(void)
{
	for (;;)
		cpu_relax();
}

/* The architecture replaces this with a stop that saves the CPU's state. */
extern "C" __weak void nmi_panic_self_stop(struct pt_regs *regs)
{
	panic_smp_self_stop();
}

extern "C" void nmi_panic(struct pt_regs *regs, const char *msg)
{
	int this_cpu = smp_processor_id();
	int old_cpu = PANIC_CPU_INVALID;

	if (atomic_try_cmpxchg(&panic_cpu, &old_cpu, this_cpu))
		panic("%s", msg);
	else if (old_cpu != this_cpu)
		nmi_panic_self_stop(regs);
}

/*
 * The extra information "panic_print" asks for. Only the log replay has
 * a provider yet: task, memory, timer and trace dumps come with their
 * subsystems.
 */
static void panic_print_sys_info(bool console_flush)
{
	if (console_flush) {
		if (panic_print & PANIC_PRINT_ALL_PRINTK_MSG)
			console_flush_on_panic(CONSOLE_REPLAY_ALL);
		return;
	}
}

/* Spends PANIC_TIMER_STEP milliseconds, blinking when it is time. */
static void panic_wait_step(long *i, long *i_next, int *state)
{
	if (*i >= *i_next) {
		*state ^= 1;
		*i += panic_blink(*state);
		*i_next = *i + PANIC_BLINK_STEP;
	}
	for (int ms = 0; ms < PANIC_TIMER_STEP; ms++)
		mdelay(1);
	*i += PANIC_TIMER_STEP;
}

extern "C" void panic(const char *fmt, ...)
{
	static char buf[1024];
	va_list args;
	long i = 0, i_next = 0;
	int state = 0;
	int old_cpu, this_cpu;
	size_t len;
	/* Read once: a notifier must not change the order half-way. */
	bool _crash_kexec_post_notifiers = crash_kexec_post_notifiers;

	/* A warning raised while panicking must not panic again. */
	if (panic_on_warn)
		panic_on_warn = 0;

	local_irq_disable();
	preempt_disable();

	/*
	 * Only one CPU panics. A later one parks itself; a nested panic on
	 * the panicking CPU (say, from a notifier) runs the sequence again.
	 */
	this_cpu = smp_processor_id();
	old_cpu = PANIC_CPU_INVALID;
	if (!atomic_try_cmpxchg(&panic_cpu, &old_cpu, this_cpu) && old_cpu != this_cpu)
		panic_smp_self_stop();

	console_verbose();

	va_start(args, fmt);
	len = vscnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);

	if (len && buf[len - 1] == '\n')
		buf[len - 1] = '\0';

	pr_emerg("Kernel panic - not syncing: %s\n", buf);

	/*
	 * The crash kernel (before or after the notifiers, as
	 * crash_kexec_post_notifiers says), the stop of the other CPUs and the
	 * log dumpers join this sequence with their subsystems; until then the
	 * panicking CPU is the only one that prints.
	 */
	(void)_crash_kexec_post_notifiers;

	/* The consoles may now be driven from here, whoever holds their lock. */
	printk_legacy_allow_panic_sync();

	atomic_notifier_call_chain(&panic_notifier_list, 0, buf);

	panic_print_sys_info(false);

	console_unblank();

	console_flush_on_panic(CONSOLE_FLUSH_PENDING);

	panic_print_sys_info(true);

	if (!panic_blink)
		panic_blink = no_blink;

	if (panic_timeout > 0) {
		pr_emerg("Rebooting in %d seconds..\n", panic_timeout);

		while (i < (long)panic_timeout * 1000)
			panic_wait_step(&i, &i_next, &state);
	}

	if (panic_timeout != 0) {
		/* A negative time-out restarts at once. */
		if (panic_reboot_mode != REBOOT_UNDEFINED)
			reboot_mode = panic_reboot_mode;
		emergency_restart();
	}

	/* No restart, or no way to restart: stay here for good. */
	pr_emerg("---[ end Kernel panic - not syncing: %s ]---\n", buf);

	suppress_printk = 1;

	console_flush_on_panic(CONSOLE_FLUSH_PENDING);

	/*
	 * Interrupts come back on only once boot has turned them on: before
	 * that nothing is set up to serve one, and a timer tick would land in
	 * the early exception stubs or in freed init memory.
	 */
	if (!early_boot_irqs_disabled)
		local_irq_enable();
	for (;;)
		panic_wait_step(&i, &i_next, &state);
}

static void print_oops_end_marker(void)
{
	pr_warn("---[ end trace %016llx ]---\n", 0ULL);
}

/* Busy-waits ms milliseconds. */
static void spin_msec(int msecs)
{
	int i;

	for (i = 0; i < msecs; i++)
		mdelay(1);
}

/*
 * Lets one CPU print its oops while the others wait: the first CPU gets
 * the permission; the next one times pause_on_oops seconds and then
 * clears it; any further one waits for that timer to run out.
 */
static void do_oops_enter_exit(void)
{
	static int spin_counter;
	unsigned long flags;

	if (!pause_on_oops)
		return;

	spin_lock_irqsave(&pause_on_oops_lock, flags);
	if (pause_on_oops_flag == 0) {
		pause_on_oops_flag = 1;
	} else {
		if (!spin_counter) {
			spin_counter = pause_on_oops;
			do {
				spin_unlock(&pause_on_oops_lock);
				spin_msec(1000);
				spin_lock(&pause_on_oops_lock);
			} while (--spin_counter);
			pause_on_oops_flag = 0;
		} else {
			while (spin_counter) {
				spin_unlock(&pause_on_oops_lock);
				spin_msec(1);
				spin_lock(&pause_on_oops_lock);
			}
		}
	}
	spin_unlock_irqrestore(&pause_on_oops_lock, flags);
}

extern "C" bool oops_may_print(void)
{
	return READ_ONCE(pause_on_oops_flag) == 0;
}

extern "C" void oops_enter(void)
{
	do_oops_enter_exit();
}

extern "C" void oops_exit(void)
{
	do_oops_enter_exit();
	print_oops_end_marker();
}

extern "C" void check_panic_on_warn(const char *origin)
{
	unsigned int limit;

	if (panic_on_warn)
		panic("%s: panic_on_warn set ...\n", origin);

	limit = READ_ONCE(warn_limit);
	if (atomic_inc_return(&warn_count) >= (int)limit && limit)
		panic("%s: system warned too often (kernel.warn_limit is %d)", origin, limit);
}

extern "C" void __warn(const char *file, int line, void *caller, unsigned int taint,
		       struct pt_regs *regs, struct warn_args *args)
{
	if (file)
		pr_warn("WARNING: CPU: %d PID: %d at %s:%d %pS\n", smp_processor_id(),
			current->pid, file, line, caller);
	else
		pr_warn("WARNING: CPU: %d PID: %d at %pS\n", smp_processor_id(), current->pid,
			caller);

	if (args)
		vprintk(args->fmt, args->args);

	if (regs)
		show_regs(regs);

	check_panic_on_warn("kernel");

	/* Without saved registers the place of the warning is the stack itself. */
	if (!regs)
		dump_stack();

	print_oops_end_marker();

	add_taint(taint, LOCKDEP_STILL_OK);
}

extern "C" void __warn_printk(const char *fmt, ...)
{
	va_list args;

	preempt_disable();

	pr_warn("------------[ cut here ]------------\n");

	va_start(args, fmt);
	vprintk(fmt, args);
	va_end(args);

	preempt_enable();
}

extern "C" void add_taint(unsigned int flag, enum lockdep_ok lockdep_ok)
{
	/* Lock debugging is not built, so a taint has nothing to switch off. */
	__atomic_fetch_or(&tainted_mask, 1UL << flag, __ATOMIC_SEQ_CST);

	if (READ_ONCE(tainted_mask) & panic_on_taint) {
		/* Cleared first, so that the panic cannot recurse through a taint. */
		panic_on_taint = 0;
		panic("panic_on_taint set ...");
	}
}

extern "C" int test_taint(unsigned int flag)
{
	return (READ_ONCE(tainted_mask) >> flag) & 1;
}

extern "C" unsigned long get_taint(void)
{
	return READ_ONCE(tainted_mask);
}

static const char *_print_tainted(bool verbose)
{
	/* Room for every flag in the verbose form. */
	static char buf[TAINT_FLAGS_COUNT * 16];
	unsigned long mask = READ_ONCE(tainted_mask);
	char *s = buf, *end = buf + sizeof(buf);
	const char *sep = "";
	int i;

	static_assert(sizeof(buf) == 304);

	if (!mask) {
		scnprintf(buf, sizeof(buf), "Not tainted");
		return buf;
	}

	s += scnprintf(s, end - s, "Tainted: ");
	for (i = 0; i < TAINT_FLAGS_COUNT; i++) {
		const struct taint_flag *t = &taint_flags[i];
		bool is_set = (mask >> i) & 1;

		if (verbose) {
			if (is_set) {
				s += scnprintf(s, end - s, "%s[%c]=%s", sep, t->c_true, t->desc);
				sep = ", ";
			}
		} else if (s < end - 1) {
			*s++ = is_set ? t->c_true : t->c_false;
		}
	}
	*s = 0;

	return buf;
}

extern "C" const char *print_tainted(void)
{
	return _print_tainted(false);
}

extern "C" const char *print_tainted_verbose(void)
{
	return _print_tainted(true);
}

extern "C" void __stack_chk_fail(void)
{
	panic("stack-protector: Kernel stack is corrupted in: %pB", __builtin_return_address(0));
}

core_param(panic, panic_timeout, int, 0644);
core_param(panic_print, panic_print, ulong, 0644);
core_param(pause_on_oops, pause_on_oops, int, 0644);
core_param(panic_on_warn, panic_on_warn, int, 0644);
core_param(crash_kexec_post_notifiers, crash_kexec_post_notifiers, bool, 0644);

extern "C" int __init oops_setup(char *s)
{
	if (!s)
		return -EINVAL;
	if (!strcmp(s, "panic"))
		panic_on_oops = 1;
	return 0;
}
early_param("oops", oops_setup);

extern "C" int __init panic_on_taint_setup(char *s)
{
	unsigned long mask;
	char *taint_str;

	if (!s)
		return -EINVAL;

	taint_str = strsep(&s, ",");
	if (_kstrtoul(taint_str, 16, &mask))
		return -EINVAL;

	/* Only the defined flags count. */
	mask &= TAINT_FLAGS_MAX;
	if (!mask)
		return -EINVAL;
	panic_on_taint = mask;

	if (s && !strcmp(s, "nousertaint"))
		panic_on_taint_nousertaint = true;

	pr_info("panic_on_taint: bitmask=0x%lx nousertaint_mode=%s\n", panic_on_taint,
		panic_on_taint_nousertaint ? "enabled" : "disabled");

	return 0;
}
early_param("panic_on_taint", panic_on_taint_setup);
