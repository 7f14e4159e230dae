// The hosted layer's memory layout: region bases that the kernel's paging
// set-up would fix. Tests that simulate physical memory repoint them.
extern "C" {
unsigned long page_offset_base;
unsigned long vmalloc_base = 0xffffc90000000000UL;
unsigned long vmemmap_base;
unsigned long phys_base;
}

// The kernel's stack dump, as far as the host can show it.
#include "hosted_api.h"
extern "C" void dump_stack(void)
{
	hosted_log_append("<stack dump>\n", 13);
}
