// Stand-ins for the system vectors whose handlers come with later work:
// the threshold and deferred error vectors with machine-check handling.
// With no machine-check set-up neither is raised, so reaching one means
// something fired anyway: say so.

#include <kavro/compiler.h>
#include <kavro/standin.h>
#include <asm/apic.h>
#include <asm/idtentry.h>

extern "C" {

#define SYSVEC_STANDIN(name)                                                   \
	__weak void sysvec_##name(struct pt_regs *regs)                        \
	{                                                                      \
		STANDIN_WARN_ONCE("a system-vector interrupt arrived with no " \
				  "handler for it yet");                       \
		apic_eoi();                                                    \
	}

SYSVEC_STANDIN(threshold)
SYSVEC_STANDIN(deferred_error)

} // extern "C"
