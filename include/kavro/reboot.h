/* Restart, halt and power-off of the machine. */
#pragma once

#include <kavro/compiler.h>

enum reboot_mode {
	REBOOT_UNDEFINED = -1,
	REBOOT_COLD = 0,
	REBOOT_WARM = 1,
	REBOOT_HARD = 2,
	REBOOT_SOFT = 3,
	REBOOT_GPIO = 4,
};

/* The values are the letters of the "reboot=" option. */
enum reboot_type {
	BOOT_TRIPLE = 't',
	BOOT_KBD = 'k',
	BOOT_BIOS = 'b',
	BOOT_ACPI = 'a',
	BOOT_EFI = 'e',
	BOOT_CF9_FORCE = 'p',
	BOOT_CF9_SAFE = 'q',
};

extern "C" {
extern enum reboot_mode reboot_mode;
extern enum reboot_mode panic_reboot_mode;
extern enum reboot_type reboot_type;
extern int reboot_cpu;
extern int reboot_force;
extern int reboot_default;

__noreturn void kernel_restart(char *cmd);
__noreturn void kernel_halt(void);
__noreturn void kernel_power_off(void);
void kernel_restart_prepare(char *cmd);
void migrate_to_reboot_cpu(void);
/*
 * Restarts without notifiers or device shutdown; callable from any
 * context. Returns only when no reset method worked.
 */
void emergency_restart(void);
void do_kernel_restart(char *cmd);
void do_kernel_power_off(void);
bool kernel_can_power_off(void);
/* The handlers that cut the power, run by do_kernel_power_off. */
struct notifier_block;
int register_power_off_handler(struct notifier_block *nb);
int unregister_power_off_handler(struct notifier_block *nb);

void machine_restart(char *cmd);
void machine_halt(void);
void machine_power_off(void);
void machine_emergency_restart(void);
}
