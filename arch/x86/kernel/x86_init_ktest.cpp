// In-kernel tests of the platform hooks: the boot banner's "bare
// hardware" holds only while no hypervisor hook replaced the defaults.
#include <kavro/kernel.h>
#include <kavro/ktest.h>
#include <kavro/string.h>
#include <asm/paravirt_types.h>
#include <asm/x86_init.h>

KTEST(platform, no_hypervisor_hook_is_installed)
{
	KEXPECT_EQ(strcmp(pv_info.name, "bare hardware"), 0, "platform named %s", pv_info.name);
	KEXPECT_TRUE(x86_init.hyper.init_platform == x86_init_noop);
	KEXPECT_TRUE(x86_init.hyper.guest_late_init == x86_init_noop);
	KEXPECT_TRUE(x86_init.hyper.x2apic_available == bool_x86_init_noop);
	KEXPECT_TRUE(x86_init.hyper.msi_ext_dest_id == bool_x86_init_noop);
	KEXPECT_TRUE(x86_init.hyper.init_mem_mapping == x86_init_noop);
	KEXPECT_TRUE(x86_init.hyper.init_after_bootmem == x86_init_noop);
}
