// Stand-ins for the scheduler's debugging reports and real-time policy
// reset, until the scheduler keeps tasks of its own to report on.

#include <kavro/compiler.h>
#include <kavro/standin.h>

extern "C" {

__weak void show_state_filter(unsigned int state_filter)
{
	STANDIN_WARN_ONCE("no task list is printed");
}

__weak void normalize_rt_tasks(void)
{
	STANDIN_WARN_ONCE("real-time tasks keep their policy");
}

} // extern "C"
