// Stand-ins for the interrupt handlers of hypervisor guests (KVM, Hyper-V,
// Xen), until the guest support exists. Their vectors are not claimed, so
// reaching one means a hypervisor sent what nobody asked for: say so.

#include <kavro/compiler.h>
#include <kavro/standin.h>
#include <asm/idtentry.h>

extern "C" {

#define SYSVEC_STANDIN(name)                                                   \
	__weak void sysvec_##name(struct pt_regs *regs)                        \
	{                                                                      \
		STANDIN_WARN_ONCE("a hypervisor interrupt arrived with no "    \
				  "guest support to handle it");               \
	}

SYSVEC_STANDIN(kvm_posted_intr_ipi)
SYSVEC_STANDIN(kvm_posted_intr_wakeup_ipi)
SYSVEC_STANDIN(kvm_posted_intr_nested_ipi)
SYSVEC_STANDIN(hyperv_callback)
SYSVEC_STANDIN(hyperv_reenlightenment)
SYSVEC_STANDIN(hyperv_stimer0)
SYSVEC_STANDIN(xen_hvm_callback)
SYSVEC_STANDIN(kvm_asyncpf_interrupt)

} // extern "C"
