// The network-event chain: neighbour, redirect and multipath-hash changes
// announced to whoever mirrors them.
#include <kavro/fib_notifier.h>
#include <kavro/notifier.h>

namespace {
ATOMIC_NOTIFIER_HEAD(netevent_notif_chain);
}

extern "C" {

int register_netevent_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_register(&netevent_notif_chain, nb);
}

int unregister_netevent_notifier(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&netevent_notif_chain, nb);
}

int call_netevent_notifiers(unsigned long event, void *ptr)
{
	return atomic_notifier_call_chain(&netevent_notif_chain, event, ptr);
}

} // extern "C"
