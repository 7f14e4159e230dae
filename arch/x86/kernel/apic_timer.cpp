// The local APIC timer: each CPU's own clock event device. Its input clock
// is measured once by the boot CPU unless another part of the system
// already knows it.

#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/types.h>
#include <asm/tsc_time.h>
#include <asm/time_cpu.h>

extern "C" {

// Timer input clocks per tick before the divider; 0 until measured.
unsigned int lapic_timer_period;
int disable_apic_timer;
int local_apic_timer_c2_ok;

static int __init parse_disable_apic_timer(char *arg)
{
	disable_apic_timer = 1;
	return 0;
}
early_param("noapictimer", parse_disable_apic_timer);

static int __init parse_nolapic_timer(char *arg)
{
	disable_apic_timer = 1;
	return 0;
}
early_param("nolapic_timer", parse_nolapic_timer);

static int __init parse_lapic_timer_c2_ok(char *arg)
{
	local_apic_timer_c2_ok = 1;
	return 0;
}
early_param("lapic_timer_c2_ok", parse_lapic_timer_c2_ok);

bool time_apic_usable(void);

bool apic_needs_pit(void)
{
	struct time_cpu_info ci = time_cpu_read();

	if (!tsc_khz || !cpu_khz)
		return true;
	if (!ci.apic || !time_apic_usable())
		return true;
	if (!ci.arat)
		return true;
	if (ci.tsc_deadline)
		return false;
	if (disable_apic_timer)
		return true;
	return lapic_timer_period == 0;
}

} // extern "C"
