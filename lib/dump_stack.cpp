// Stack dumps. Every diagnostic that shows a call stack comes through
// dump_stack_lvl(): one line that says which CPU, task and kernel this is,
// then the architecture's trace, serialised against other CPUs through the
// printk CPU lock so that two CPUs' dumps do not interleave.
#include <kavro/dump_stack.h>
#include <kavro/init.h>
#include <kavro/irqflags.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/smp.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/utsname.h>

/*
 * Services of other subsystems. Each may be missing from the image (or
 * from a host test); the block then prints what the kernel without them
 * would: no taint, no crash kernel, no worker or stopper details.
 */
extern "C" {
bool kexec_crash_loaded(void) __weak;
const char *print_tainted(void) __weak;
const char *print_tainted_verbose(void) __weak;
unsigned long get_taint(void) __weak;
void print_worker_info(const char *log_lvl, struct task_struct *task) __weak;
void print_stop_info(const char *log_lvl, struct task_struct *task) __weak;
bool this_cpu_in_panic(void) __weak;
extern struct uts_namespace init_uts_ns __weak;
}

/* The packaging text that follows the build number in the kernel version. */
#define DISTRO_VERSION_SUFFIX " SuvaloOS 6.12.57-1"
/* Build IDs are not printed in this configuration. */
#define BUILD_ID_TEXT ""

extern "C" {

char dump_stack_arch_desc_str[DUMP_STACK_ARCH_DESC_LEN];

void __init dump_stack_set_arch_desc(const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	vsnprintf(dump_stack_arch_desc_str, sizeof(dump_stack_arch_desc_str), fmt, args);
	va_end(args);
}

void dump_stack_print_info(const char *log_lvl)
{
	const char *release = "", *version = "";
	struct task_struct *task = current;

	if (&init_uts_ns) {
		release = init_uts_ns.name.release;
		version = init_uts_ns.name.version;
	}

	/*
	 * Tasks carry no credentials yet: every task runs as root, so the
	 * effective user id printed is 0.
	 */
	printk("%sCPU: %d UID: %u PID: %d Comm: %.20s %s%s %s %.*s %s%s\n", log_lvl,
	       raw_smp_processor_id(), 0u, task->pid, task->comm,
	       kexec_crash_loaded && kexec_crash_loaded() ? "Kdump: loaded " : "",
	       print_tainted ? print_tainted() : "Not tainted", release,
	       (int)strcspn(version, " "), version, DISTRO_VERSION_SUFFIX, BUILD_ID_TEXT);

	if (get_taint && get_taint() && print_tainted_verbose)
		printk("%s%s\n", log_lvl, print_tainted_verbose());

	if (dump_stack_arch_desc_str[0] != '\0')
		printk("%sHardware name: %s\n", log_lvl, dump_stack_arch_desc_str);

	if (print_worker_info)
		print_worker_info(log_lvl, task);
	if (print_stop_info)
		print_stop_info(log_lvl, task);
}

void show_regs_print_info(const char *log_lvl)
{
	dump_stack_print_info(log_lvl);
}

void dump_stack_lvl(const char *log_lvl)
{
	bool in_panic = this_cpu_in_panic && this_cpu_in_panic();
	unsigned long flags = 0;

	/*
	 * The CPU handling a panic prints without the lock: the other CPUs are
	 * expected to be stopped, and one of them may still hold it. The lock
	 * is recursive on one CPU, so a dump from an NMI that interrupted a
	 * dump goes ahead.
	 */
	if (!in_panic) {
		printk_cpu_sync_get_irqsave(flags);
	}
	dump_stack_print_info(log_lvl);
	show_stack(nullptr, nullptr, log_lvl);
	if (!in_panic)
		printk_cpu_sync_put_irqrestore(flags);
}

void dump_stack(void)
{
	dump_stack_lvl(KERN_DEFAULT);
}

} // extern "C"
