// Restarting from a context that cannot run the orderly shutdown.

#include <kavro/kernel.h>
#include <kavro/reboot.h>

extern "C" void emergency_restart(void)
{
	machine_emergency_restart();
}
