// Stand-ins for the virtual consoles, until they exist: there is no
// foreground console, so there is nothing to secure or reset.

#include <kavro/compiler.h>

extern "C" {

// Queues the secure-attention work of the foreground console.
__weak void vt_sak_foreground(void) {}

// Resets the foreground console's keyboard mode.
__weak void vt_reset_foreground_mode(void) {}

} // extern "C"
