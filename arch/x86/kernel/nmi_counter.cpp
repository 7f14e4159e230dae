// The NMI cycle counter layer. No performance-monitoring unit is driven
// on this machine (the emulated CPUs have none), so nothing can be
// created; the hard-lockup detector's probe sees -ENODEV and the soft
// detector runs alone.

#include <kavro/bug.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <asm/nmi_counter.h>

extern "C" {

bool nmi_counter_available(void)
{
	return false;
}

struct nmi_counter *nmi_counter_create(unsigned int cpu, u64 period, nmi_counter_handler_t handler)
{
	return (struct nmi_counter *)ERR_PTR(-ENODEV);
}

// Nothing can have been created, so nothing can be handed to these.
void nmi_counter_enable(struct nmi_counter *counter)
{
	WARN_ONCE(1, "nmi_counter: enable without a counter\n");
}

void nmi_counter_disable(struct nmi_counter *counter)
{
	WARN_ONCE(1, "nmi_counter: disable without a counter\n");
}

void nmi_counter_release(struct nmi_counter *counter)
{
	WARN_ONCE(1, "nmi_counter: release without a counter\n");
}

} // extern "C"
