// Stand-ins for the x86 time sources, until time-keeping exists: no TSC,
// HPET or PIT is set up.

#include <kavro/compiler.h>
#include <kavro/standin.h>
#include <asm/arch_init.h>
#include <asm/platform_defaults.h>
#include "../../../init/boot_stages.h"

extern "C" {

__weak void (*late_time_init)(void);

__weak void tsc_early_init(void) {}
__weak void time_init(void) {}
__weak void hpet_time_init(void) {}

// The caller believes the refined jiffies clocksource is registered.
__weak int register_refined_jiffies(long clock_tick_rate)
{
	STANDIN_WARN_ONCE("no clocksource registry, the refined jiffies clock is not registered");
	return 0;
}

} // extern "C"
