// Stand-in for the timer listing, until the clock-event devices and
// high-resolution timers can print themselves.

#include <kavro/compiler.h>
#include <kavro/standin.h>

extern "C" {

__weak void sysrq_timer_list_show(void)
{
	STANDIN_WARN_ONCE("no timer list is printed");
}

} // extern "C"
