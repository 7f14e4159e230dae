// Stand-in for the memory-state report, until the page allocator prints one.

#include <kavro/compiler.h>
#include <kavro/standin.h>

extern "C" {

__weak void show_mem(void)
{
	STANDIN_WARN_ONCE("no memory report is printed");
}

} // extern "C"
