// Restarting the machine when nothing else can be trusted.

#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/reboot.h>
#include <asm/desc_defs.h>
#include <asm/io.h>
#include <asm/irqflags.h>
#include <asm/processor.h>

static bool kb_wait_ready(void)
{
	// The controller takes a command once its input buffer is empty.
	for (int i = 0; i < 0x10000; i++) {
		if ((inb(0x64) & 0x02) == 0)
			return true;
		cpu_relax();
	}
	return false;
}

// Pulses the reset line through the keyboard controller, then falls back
// to a triple fault: an empty IDT makes the next exception unrecoverable.
extern "C" void machine_emergency_restart(void)
{
	arch_local_irq_disable();

	for (int attempt = 0; attempt < 10; attempt++) {
		kb_wait_ready();
		outb(0xfe, 0x64);
		for (int i = 0; i < 100000; i++)
			cpu_relax();
	}

	static const struct desc_ptr no_idt = {0, 0};
	native_load_idt(&no_idt);
	__asm__ __volatile__("int3");

	for (;;)
		native_halt();
}

extern "C" void machine_restart(char *cmd)
{
	machine_emergency_restart();
}

extern "C" void machine_halt(void)
{
	arch_local_irq_disable();
	for (;;)
		native_halt();
}

// The power-off handlers (the platform's among them) cut the power; the
// halt is for when none did.
extern "C" void machine_power_off(void)
{
	if (kernel_can_power_off())
		do_kernel_power_off();
	machine_halt();
}
