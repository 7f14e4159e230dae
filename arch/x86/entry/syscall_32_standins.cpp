// Stand-in for the 32-bit system-call gate (int $0x80), until the 32-bit
// user ABI exists. Its gate is never installed, so this is only reached if
// something installed it by mistake: report it.

#include <kavro/compiler.h>
#include <asm/idtentry.h>
#include <asm/stacktrace.h>

extern "C" {

__weak void int80_emulation(struct pt_regs *regs)
{
	die("int 0x80 without a 32-bit system-call layer", regs, 0);
}

} // extern "C"
