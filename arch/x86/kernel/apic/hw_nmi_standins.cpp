// Stand-in for backtraces of all CPUs by NMI, until the NMI backtrace
// exists: none is printed.

#include <kavro/compiler.h>
#include <kavro/standin.h>

extern "C" {

__weak bool trigger_all_cpu_backtrace(void)
{
	STANDIN_WARN_ONCE("no CPU backtraces are printed");
	return false;
}

} // extern "C"
