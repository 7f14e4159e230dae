// Stand-in for the exception-table search, until user copies fault for
// real: nothing is fixed up, so a fault the kernel takes is reported as the
// fault it is.

#include <kavro/compiler.h>

struct pt_regs;

extern "C" {

__weak int fixup_exception(struct pt_regs *regs, int trapnr, unsigned long error_code,
			   unsigned long fault_addr) { return 0; }

} // extern "C"
