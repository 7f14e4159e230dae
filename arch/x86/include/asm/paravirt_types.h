/* What the kernel knows of the hypervisor it may run under. */
#pragma once

#include <kavro/types.h>

struct pv_info {
	/* A second selector that counts as 64-bit user code. */
	u16 extra_user_64bit_cs;
	const char *name;
};

extern "C" struct pv_info pv_info;
