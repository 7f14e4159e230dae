// The hypervisor information record and the boot banner that names it.

#include <kavro/init.h>
#include <kavro/kernel.h>
#include <asm/paravirt_types.h>
#include <asm/segment.h>

extern "C" {
struct pv_info pv_info = {
	.extra_user_64bit_cs = __USER_CS,
	.name = "bare hardware",
};

void __init default_banner(void)
{
	pr_info("Booting paravirtualized kernel on %s\n", pv_info.name);
}
}
