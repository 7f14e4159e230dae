// Stand-in for the system-call entry, until it exists: no x32 system call
// can arrive.

#include <kavro/compiler.h>

extern "C" {

__weak bool in_x32_syscall(void) { return false; }

} // extern "C"
