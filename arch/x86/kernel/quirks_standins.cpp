// Stand-in for the chipset quirks that find and force-enable an HPET the
// firmware does not list: none is built, so no address is ever forced.

#include <kavro/compiler.h>

extern "C" {

__weak unsigned long force_hpet_address;

} // extern "C"
