// Stand-ins for the page-fault-disable count of user-memory access, until
// tasks have their own: the boot task is the only task, so its count is a
// single counter.

#include <kavro/compiler.h>
#include <kavro/uaccess.h>

extern "C" {

int boot_pagefault_disabled;

__weak void pagefault_disable(void)
{
	boot_pagefault_disabled++;
	barrier();
}

__weak void pagefault_enable(void)
{
	barrier();
	boot_pagefault_disabled--;
}

__weak bool pagefault_disabled(void)
{
	return boot_pagefault_disabled != 0;
}

} // extern "C"
