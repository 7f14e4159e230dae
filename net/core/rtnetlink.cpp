// Routing netlink: the lock that serialises all network configuration.
// Releasing it finishes the unregistration of devices queued under it.
#include <kavro/mutex.h>
#include <kavro/netdevice.h>
#include <kavro/rtnetlink.h>

namespace {
DEFINE_MUTEX(rtnl_mutex);
} // namespace

extern "C" {

void rtnl_lock(void)
{
	mutex_lock(&rtnl_mutex);
}

int rtnl_lock_killable(void)
{
	return mutex_lock_killable(&rtnl_mutex);
}

int rtnl_trylock(void)
{
	return mutex_trylock(&rtnl_mutex);
}

void __rtnl_unlock(void)
{
	mutex_unlock(&rtnl_mutex);
}

void rtnl_unlock(void)
{
	// Devices unregistered under the lock are finished after it is released.
	netdev_run_todo();
}

bool rtnl_is_locked(void)
{
	return mutex_is_locked(&rtnl_mutex);
}

} // extern "C"
