// The generic start routine: every subsystem's early initialiser in a
// fixed order, the command line, and the hand-over to the first process.

#include <kavro/console.h>
#include <kavro/init.h>
#include <kavro/irqflags.h>
#include <kavro/kernel.h>
#include <kavro/memblock.h>
#include <kavro/mm.h>
#include <kavro/start_kernel.h>
#include <kavro/string.h>
#include <kavro/utsname.h>
#include <kavro/pfn.h>
#include <kavro/cache.h>
#include <kavro/bug.h>
#include <asm/page.h>
#include <asm/setup.h>
#include "boot_stages.h"
#include <kavro/async.h>
#include <kavro/cpuhotplug.h>
#include <kavro/watchdog.h>
#include "cmdline_args.h"
#include "initcall.h"
#include <kavro/completion.h>
#include <kavro/cpumask.h>
#include <kavro/errno.h>
#include <kavro/err.h>
#include <kavro/fs.h>
#include <uapi/kavro/fcntl.h>
#include <kavro/gfp.h>
#include <kavro/kthread.h>
#include <kavro/moduleparam.h>
#include <kavro/rcupdate.h>
#include <kavro/rcutree.h>
#include <kavro/rcupdate_tasks.h>
#include <kavro/sched.h>
#include <kavro/sched/task.h>
#include <kavro/slab.h>
#include <kavro/smp.h>

extern "C" {
enum system_states system_state = SYSTEM_BOOTING;
bool early_boot_irqs_disabled;
// The architecture's time set-up that needs the interrupt controllers.
void (*late_time_init)(void);
char *saved_command_line __ro_after_init;
unsigned int saved_command_line_len __ro_after_init;
char *static_command_line __initdata;
extern unsigned long initrd_start, initrd_end;
}

// The loader's command line kept whole for ever, and a copy the parameter
// parser may cut up.
static void __init setup_command_line(char *command_line)
{
	size_t len = strlen(boot_command_line) + 1;

	saved_command_line = static_cast<char *>(memblock_alloc(len, SMP_CACHE_BYTES));
	if (!saved_command_line)
		panic("%s: Failed to allocate %zu bytes\n", "setup_command_line", len);

	len = strlen(command_line) + 1;
	static_command_line = static_cast<char *>(memblock_alloc(len, SMP_CACHE_BYTES));
	if (!static_command_line)
		panic("%s: Failed to allocate %zu bytes\n", "setup_command_line", len);

	strcpy(saved_command_line, boot_command_line);
	strcpy(static_command_line, command_line);
	saved_command_line_len = strlen(saved_command_line);
}

// A boot configuration appended to the initial RAM disk is cut off it:
// this kernel does not use boot configuration trees.
static void __init strip_bootconfig_from_initrd(void)
{
	static const char magic[] = "#BOOTCONFIG\n";
	const size_t magic_len = sizeof(magic) - 1;

	if (!initrd_end)
		return;

	// Loaders may pad the RAM disk to 4 bytes.
	char *data = nullptr;
	for (unsigned int pad = 0; pad < 4; pad++) {
		char *p = reinterpret_cast<char *>(initrd_end) - pad - magic_len;
		if (p < reinterpret_cast<char *>(initrd_start))
			break;
		if (!memcmp(p, magic, magic_len)) {
			data = p;
			break;
		}
	}
	if (!data)
		return;

	u32 size, csum;
	memcpy(&size, data - 8, 4);
	memcpy(&csum, data - 4, 4);
	char *start = data - 8 - size;
	if (start < reinterpret_cast<char *>(initrd_start)) {
		pr_err("bootconfig size %d is greater than initrd size %ld\n", (int)size,
		       (long)(initrd_end - initrd_start));
		return;
	}
	u32 sum = 0;
	for (u32 i = 0; i < size; i++)
		sum += (unsigned char)start[i];
	if (sum != csum) {
		pr_err("bootconfig checksum failed\n");
		return;
	}
	initrd_end = reinterpret_cast<unsigned long>(start);
}

extern "C" __noreturn void __init start_kernel(void)
{
	char *command_line;

	set_task_stack_end_magic(&init_task);
	smp_setup_processor_id();
	init_kavrocore_build_id();
	cgroup_init_early();

	local_irq_disable();
	early_boot_irqs_disabled = true;

	boot_cpu_init();
	pr_notice("%s", kavro_banner);

	setup_arch(&command_line);
	jump_label_init();
	static_call_init();
	early_security_init();

	strip_bootconfig_from_initrd();
	setup_command_line(command_line);

	setup_nr_cpu_ids();
	setup_per_cpu_areas();
	smp_prepare_boot_cpu();
	early_numa_node_init();
	boot_cpu_hotplug_init();

	pr_notice("Kernel command line: %s\n", saved_command_line);
	parse_early_param();
	char *after_dashes = parse_kernel_args(static_command_line);
	print_unknown_bootoptions();
	if (!IS_ERR_OR_NULL(after_dashes))
		parse_init_args(after_dashes);

	random_init_early(command_line);
	setup_log_buf(0);
	vfs_caches_init_early();
	sort_main_extable();
	trap_init();
	mm_core_init();
	poking_init();
	ftrace_init();
	early_trace_init();
	sched_init();

	if (WARN(!irqs_disabled(), "Interrupts were enabled *very* early, fixing it\n"))
		local_irq_disable();

	radix_tree_init();
	maple_tree_init();
	housekeeping_init();
	workqueue_init_early();
	rcu_init();
	trace_init();

	early_irq_init();
	init_IRQ();
	tick_init();
	rcu_init_nohz();
	init_timers();
	srcu_init();
	hrtimers_init();
	softirq_init();
	timekeeping_init();
	time_init();
	random_init();
	kfence_init();
	boot_init_stack_canary();

	perf_event_init();
	profile_init();
	call_function_init();
	WARN(!irqs_disabled(), "Interrupts were enabled early\n");
	early_boot_irqs_disabled = false;
	local_irq_enable();

	kmem_cache_init_late();
	console_init();
	if (panic_later)
		panic("Too many boot %s vars at `%s'", panic_later, panic_param);

	if (initrd_start && !initrd_below_start_ok &&
	    PFN_DOWN(__pa((void *)initrd_start)) < min_low_pfn) {
		pr_crit("initrd overwritten (0x%08lx < 0x%08lx) - disabling it.\n",
			(unsigned long)PFN_DOWN(__pa((void *)initrd_start)), min_low_pfn);
		initrd_start = 0;
	}

	setup_per_cpu_pageset();
	numa_policy_init();
	acpi_early_init();
	if (late_time_init)
		late_time_init();
	sched_clock_init();
	calibrate_delay();
	arch_cpu_finalize_init();
	pid_idr_init();
	mmap_init();
	anon_vma_init();
	if (efi_runtime_enabled())
		efi_enter_virtual_mode();

	thread_stack_cache_init();
	cred_init();
	fork_init();
	proc_caches_init();
	uts_ns_init();
	key_init();
	security_init();
	net_ns_init();
	vfs_caches_init();
	pagecache_init();
	signals_init();
	seq_file_init();
	proc_root_init();
	nsfs_init();
	pidfs_init();
	cpuset_init();
	cgroup_init();
	taskstats_init_early();
	delayacct_init();
	acpi_subsystem_init();
	arch_post_acpi_subsys_init();

	rest_init();
}

// Only the test image registers any: its in-kernel test runner.
static void do_test_initcalls(enum test_initcall_stage stage)
{
	for (const test_initcall_t *fn = __test_initcall_start; fn < __test_initcall_end; fn++)
		(*fn)(stage);
}

extern "C" {
extern initcall_entry_t __initcall_start[], __initcall0_start[], __initcall1_start[],
	__initcall2_start[], __initcall3_start[], __initcall4_start[], __initcall5_start[],
	__initcall6_start[], __initcall7_start[], __initcall_end[];
}

static initcall_entry_t *initcall_levels[] __initdata = {
	__initcall0_start, __initcall1_start, __initcall2_start, __initcall3_start, __initcall4_start,
	__initcall5_start, __initcall6_start, __initcall7_start, __initcall_end,
};

static const char *initcall_level_names[] __initdata = {
	"pure", "core", "postcore", "arch", "subsys", "fs", "device", "late",
};

static int __init ignore_unknown_bootoption(char *param, char *val, const char *unused, void *arg)
{
	return 0;
}

static void __init do_initcall_level(int level, char *command_line)
{
	strcpy(command_line, saved_command_line);
	parse_args(initcall_level_names[level], command_line, __start___param,
		   __stop___param - __start___param, level, level, nullptr, ignore_unknown_bootoption);
	for (initcall_entry_t *fn = initcall_levels[level]; fn < initcall_levels[level + 1]; fn++)
		do_one_initcall(initcall_from_entry(fn));
}

static void __init do_initcalls(void)
{
	size_t len = saved_command_line_len + 1;
	char *command_line = static_cast<char *>(kzalloc(len, GFP_KERNEL));

	if (!command_line)
		panic("%s: Failed to allocate %zu bytes\n", __func__, len);
	for (int level = 0; level < (int)ARRAY_SIZE(initcall_levels) - 1; level++)
		do_initcall_level(level, command_line);
	kfree(command_line);
}

static void __init do_pre_smp_initcalls(void)
{
	for (initcall_entry_t *fn = __initcall_start; fn < __initcall0_start; fn++)
		do_one_initcall(initcall_from_entry(fn));
}

// The initial file system is filled at the end of the fs level.
static int __init populate_rootfs_initcall(void)
{
	return populate_rootfs();
}
rootfs_initcall(populate_rootfs_initcall);

// pid 1 starts with the console as its standard input, output and error.
static void __init console_on_rootfs(void)
{
	struct file *file = filp_open("/dev/console", O_RDWR, 0);

	if (IS_ERR(file)) {
		pr_err("Warning: unable to open an initial console.\n");
		return;
	}
	init_dup(file);
	init_dup(file);
	init_dup(file);
	fput(file);
}

static noinline void __init kernel_init_freeable(void)
{
	gfp_allowed_mask = __GFP_BITS_MASK;
	smp_prepare_cpus(setup_max_cpus);
	cpu_hotplug_lock_init();
	workqueue_init();
	async_init();
	rcu_init_tasks_generic();
	do_pre_smp_initcalls();
	lockup_detector_init();
	smp_init();
	sched_init_smp();
	// Unbound workqueues spread over the CPUs' pods once those are known.
	workqueue_init_topology();
	page_alloc_init_late();
	driver_init();
	init_irq_proc();
	do_initcalls();
	wait_for_initramfs();
	// In-kernel tests run before pid 1 holds the console, so they can
	// open the serial line for themselves.
	do_test_initcalls(TEST_INITCALL_AT_INITCALLS);
	console_on_rootfs();
	// No such program in the initial file system: look for init
	// elsewhere.
	if (init_eaccess(ramdisk_execute_command) != 0)
		ramdisk_execute_command = nullptr;
}

extern "C" int run_init_process(const char *init_filename)
{
	const char *const *p;

	argv_init[0] = init_filename;
	pr_info("Run %s as init process\n", init_filename);
	pr_debug("  with arguments:\n");
	for (p = argv_init; *p; p++)
		pr_debug("    %s\n", *p);
	pr_debug("  with environment:\n");
	for (p = envp_init; *p; p++)
		pr_debug("    %s\n", *p);
	return kernel_execve(init_filename, argv_init, envp_init);
}

static int try_to_run_init_process(const char *init_filename)
{
	int ret = run_init_process(init_filename);

	if (ret && ret != -ENOENT)
		pr_err("Starting init: %s exists but couldn't execute it (error %d)\n", init_filename, ret);
	return ret;
}

// The end of boot: the init sections go back to the page allocator and the
// kernel's text and read-only data become read-only. Not in an init
// section itself: it runs on after that section is freed.
static noinline void free_boot_memory_and_protect(void)
{
	system_state = SYSTEM_FREEING_INITMEM;
	free_initmem();

	if (rodata_enabled)
		mark_rodata_ro();
	else
		pr_info("Kernel memory protection disabled.\n");

	system_state = SYSTEM_RUNNING;
}

static DECLARE_COMPLETION(kthreadd_done);

static int kernel_init(void *unused)
{
	int ret;

	// kthreadd must exist before this thread creates kernel threads.
	wait_for_completion(&kthreadd_done);
	kernel_init_freeable();
	// Boot-time asynchronous calls finish before the init sections go.
	async_synchronize_full();
	free_boot_memory_and_protect();
	rcu_end_inkernel_boot();
	do_test_initcalls(TEST_INITCALL_AT_END);

	if (ramdisk_execute_command) {
		ret = run_init_process(ramdisk_execute_command);
		if (!ret)
			return 0;
		pr_err("Failed to execute %s (error %d)\n", ramdisk_execute_command, ret);
	}
	if (execute_command) {
		ret = run_init_process(execute_command);
		if (!ret)
			return 0;
		panic("Requested init %s failed (error %d).", execute_command, ret);
	}
	if (!try_to_run_init_process("/sbin/init") || !try_to_run_init_process("/etc/init") ||
	    !try_to_run_init_process("/bin/init") || !try_to_run_init_process("/bin/sh"))
		return 0;

	panic("No working init found.  Try passing init= option to kernel. "
	      "See Kavro Documentation/admin-guide/init.rst for guidance.");
}

// Starts pid 1 (kernel_init) and pid 2 (kthreadd), then the boot task
// becomes this CPU's idle task.
extern "C" __noreturn noinline void rest_init(void)
{
	struct task_struct *tsk;
	int pid;

	rcu_scheduler_starting();
	pid = user_mode_thread(kernel_init, nullptr, CLONE_FS);
	rcu_read_lock();
	tsk = find_task_by_pid_ns(pid, nullptr);
	tsk->flags |= PF_NO_SETAFFINITY;
	set_cpus_allowed_ptr(tsk, cpumask_of(smp_processor_id()));
	rcu_read_unlock();

	pid = kernel_thread(kthreadd, nullptr, nullptr, CLONE_FS | CLONE_FILES);
	rcu_read_lock();
	kthreadd_task = find_task_by_pid_ns(pid, nullptr);
	rcu_read_unlock();

	system_state = SYSTEM_SCHEDULING;
	complete(&kthreadd_done);

	schedule_preempt_disabled();
	cpu_startup_entry(CPUHP_ONLINE);
}
