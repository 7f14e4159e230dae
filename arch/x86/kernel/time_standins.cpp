// Stand-ins for what the x86 time code asks of the CPU topology, until it
// exists: one package, no clustered APIC.

#include <kavro/compiler.h>
#include <kavro/errno.h>
#include <kavro/standin.h>

extern "C" {

__weak unsigned int time_nr_packages(void) { return 1; }
__weak bool apic_is_clustered_box(void) { return false; }

} // extern "C"
