// Stand-in for the architecture's way of parking a dead CPU, until CPUs
// can go offline.

#include <kavro/compiler.h>

// A CPU that goes offline stops here until it is brought back.
extern "C" __weak void arch_cpu_idle_dead(void)
{
	for (;;)
		asm volatile("cli; hlt");
}
