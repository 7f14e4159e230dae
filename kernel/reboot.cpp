// Restart, halt and power-off: the notifier chains and sys-off handlers
// around them, the orderly paths, the "reboot=" option, the reboot system
// call, and emergency restart from contexts that trust nothing.

#include <kavro/kernel.h>
#include <kavro/reboot.h>
#include <kavro/device.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/mutex.h>
#include <kavro/notifier.h>
#include <kavro/printk.h>
#include <kavro/string.h>
#include <kavro/syscalls.h>
#include <kavro/ctype.h>
#include <kavro/kstrtox.h>
#include <kavro/cpumask.h>
#include <kavro/sysctl.h>
#include <kavro/sysrq.h>
#include <kavro/workqueue.h>
#include <kavro/uaccess.h>
#include <kavro/user_ptr.h>
#include <uapi/kavro/reboot.h>
#include "../init/boot_stages.h"

#undef pr_fmt
#define pr_fmt(fmt) "reboot: " fmt

extern "C" {
enum reboot_mode reboot_mode = REBOOT_COLD;
enum reboot_type reboot_type = BOOT_ACPI;
int reboot_default = 1;
int reboot_cpu;
int reboot_force;
int C_A_D = 1;
bool capable(int cap);
}
#define CAP_SYS_BOOT 22

static bool poweroff_fallback_to_halt;
static DEFINE_MUTEX(system_transition_mutex);

static BLOCKING_NOTIFIER_HEAD(reboot_notifier_list);
static BLOCKING_NOTIFIER_HEAD(restart_prep_handler_list);
static BLOCKING_NOTIFIER_HEAD(power_off_prep_handler_list);
static ATOMIC_NOTIFIER_HEAD(restart_handler_list);
static ATOMIC_NOTIFIER_HEAD(power_off_handler_list);

#define SYS_DOWN 0x0001
#define SYS_HALT 0x0002
#define SYS_POWER_OFF 0x0003

extern "C" int register_reboot_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&reboot_notifier_list, nb);
}

extern "C" int unregister_reboot_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&reboot_notifier_list, nb);
}

extern "C" int register_restart_handler(struct notifier_block *nb)
{
	return atomic_notifier_chain_register(&restart_handler_list, nb);
}

extern "C" int unregister_restart_handler(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&restart_handler_list, nb);
}

extern "C" int register_power_off_handler(struct notifier_block *nb)
{
	return atomic_notifier_chain_register(&power_off_handler_list, nb);
}

extern "C" int unregister_power_off_handler(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&power_off_handler_list, nb);
}

extern "C" void emergency_restart(void)
{
	machine_emergency_restart();
}

extern "C" void do_kernel_restart(char *cmd)
{
	atomic_notifier_call_chain(&restart_handler_list, reboot_mode, cmd);
}

extern "C" void do_kernel_power_off(void)
{
	atomic_notifier_call_chain(&power_off_handler_list, 0, nullptr);
}

extern "C" bool kernel_can_power_off(void)
{
	return power_off_handler_list.head != nullptr;
}

extern "C" void migrate_to_reboot_cpu(void)
{
	// One CPU runs: it is the reboot CPU.
}

extern "C" void kernel_restart_prepare(char *cmd)
{
	blocking_notifier_call_chain(&reboot_notifier_list, SYS_DOWN, cmd);
	system_state = SYSTEM_RESTART;
	device_shutdown();
}

extern "C" void kernel_restart(char *cmd)
{
	kernel_restart_prepare(cmd);
	blocking_notifier_call_chain(&restart_prep_handler_list, 0, nullptr);
	migrate_to_reboot_cpu();
	if (!cmd)
		pr_emerg("Restarting system\n");
	else
		pr_emerg("Restarting system with command '%s'\n", cmd);
	machine_restart(cmd);
	// No reset method worked.
	for (;;)
		machine_halt();
}

static void kernel_shutdown_prepare(enum system_states state)
{
	blocking_notifier_call_chain(&reboot_notifier_list,
				     (state == SYSTEM_HALT) ? SYS_HALT : SYS_POWER_OFF, nullptr);
	system_state = state;
	device_shutdown();
}

extern "C" void kernel_halt(void)
{
	kernel_shutdown_prepare(SYSTEM_HALT);
	migrate_to_reboot_cpu();
	if (poweroff_fallback_to_halt)
		pr_emerg("Power off not available: System halted instead\n");
	else
		pr_emerg("System halted\n");
	machine_halt();
	for (;;)
		;
}

extern "C" void kernel_power_off(void)
{
	kernel_shutdown_prepare(SYSTEM_POWER_OFF);
	blocking_notifier_call_chain(&power_off_prep_handler_list, 0, nullptr);
	migrate_to_reboot_cpu();
	pr_emerg("Power down\n");
	machine_power_off();
	for (;;)
		machine_halt();
}

extern "C" long ksys_reboot(int magic1, int magic2, unsigned int cmd, UserPtr<void> arg)
{
	char buffer[256];
	int ret = 0;

	// Only the system's administrator reboots it.
	if (!capable(CAP_SYS_BOOT))
		return -EPERM;
	if ((unsigned int)magic1 != LINUX_REBOOT_MAGIC1 ||
	    (magic2 != LINUX_REBOOT_MAGIC2 && magic2 != LINUX_REBOOT_MAGIC2A &&
	     magic2 != LINUX_REBOOT_MAGIC2B && magic2 != LINUX_REBOOT_MAGIC2C))
		return -EINVAL;

	if ((cmd == LINUX_REBOOT_CMD_POWER_OFF) && !kernel_can_power_off()) {
		poweroff_fallback_to_halt = true;
		cmd = LINUX_REBOOT_CMD_HALT;
	}

	MutexGuard g(&system_transition_mutex);
	switch (cmd) {
	case LINUX_REBOOT_CMD_RESTART:
		kernel_restart(nullptr);
		break;
	case LINUX_REBOOT_CMD_CAD_ON:
		C_A_D = 1;
		break;
	case LINUX_REBOOT_CMD_CAD_OFF:
		C_A_D = 0;
		break;
	case LINUX_REBOOT_CMD_HALT:
		kernel_halt();
		break;
	case LINUX_REBOOT_CMD_POWER_OFF:
		kernel_power_off();
		break;
	case LINUX_REBOOT_CMD_RESTART2: {
		long n = strncpy_from_user(buffer, user_ptr_cast<const char>(arg), sizeof(buffer) - 1);
		if (n < 0) {
			ret = -EFAULT;
			break;
		}
		buffer[sizeof(buffer) - 1] = '\0';
		kernel_restart(buffer);
		break;
	}
	default:
		ret = -EINVAL;
		break;
	}
	return ret;
}

SYSCALL_DEFINE4(reboot, int, magic1, int, magic2, unsigned int, cmd, UserPtr<void>, arg)
{
	return ksys_reboot(magic1, magic2, cmd, arg);
}

// "reboot=": a list of mode, method and CPU choices.
static int __init reboot_setup(char *str)
{
	for (;;) {
		enum reboot_mode *mode;

		reboot_default = 0;
		if (!strncmp(str, "panic_", 6)) {
			mode = &panic_reboot_mode;
			str += 6;
		} else {
			mode = &reboot_mode;
		}

		switch (*str) {
		case 'w':
			*mode = REBOOT_WARM;
			break;
		case 'c':
			*mode = REBOOT_COLD;
			break;
		case 'h':
			*mode = REBOOT_HARD;
			break;
		case 's':
			if (!strncmp(str, "smp", 3))
				str += 3;
			else
				str += 1;
			if (isdigit(*str)) {
				int cpu = simple_strtoul(str, nullptr, 0);
				if (cpu >= (int)num_possible_cpus())
					pr_err("Ignoring the CPU number in reboot= option. CPU %d exceeds possible cpu number %d\n",
					       cpu, num_possible_cpus());
				else
					reboot_cpu = cpu;
			} else {
				*mode = REBOOT_SOFT;
			}
			break;
		case 'g':
			*mode = REBOOT_GPIO;
			break;
		case 'b':
		case 'a':
		case 'k':
		case 't':
		case 'e':
		case 'p':
			reboot_type = (enum reboot_type)*str;
			break;
		case 'f':
			reboot_force = 1;
			break;
		}
		str = strchr(str, ',');
		if (str)
			str++;
		else
			break;
	}
	return 1;
}
__setup("reboot=", reboot_setup);

static const struct ctl_table kern_reboot_table[] = {
	{.procname = "ctrl-alt-del", .data = &C_A_D, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec},
};

// SysRq 'o': powering off sleeps, so it runs from a worker.
static void do_poweroff(struct work_struct *)
{
	kernel_power_off();
}
static struct work_struct poweroff_work = {ATOMIC_LONG_INIT(0), LIST_HEAD_INIT(poweroff_work.entry),
					   do_poweroff};

static void handle_poweroff(u8 key)
{
	queue_work_on((int)cpumask_first(cpu_online_mask), system_wq, &poweroff_work);
}

static const struct sysrq_key_op sysrq_poweroff_op = {
	.handler = handle_poweroff,
	.help_msg = "poweroff(o)",
	.action_msg = "Power Off",
	.enable_mask = SYSRQ_ENABLE_BOOT,
};

static int __init reboot_ksysfs_init(void)
{
	register_sysctl_init("kernel", kern_reboot_table);
	register_sysrq_key('o', &sysrq_poweroff_op);
	return 0;
}
late_initcall(reboot_ksysfs_init);
