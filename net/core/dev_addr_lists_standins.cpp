// Stand-ins for the device address lists (secondary unicast and multicast
// addresses a device filters on), which come with the link-layer helpers.
// No device here filters by address yet, so nothing is lost by not
// recording one; the warning says a caller relied on it.
#include <kavro/compiler.h>
#include <kavro/netdevice.h>
#include <kavro/standin.h>

extern "C" {

__weak int dev_mc_add(struct net_device *, const unsigned char *)
{
	STANDIN_WARN_ONCE("the device's multicast address list is not kept");
	return 0;
}

__weak int dev_mc_del(struct net_device *, const unsigned char *)
{
	return 0;
}

__weak int dev_uc_add(struct net_device *, const unsigned char *)
{
	STANDIN_WARN_ONCE("the device's unicast address list is not kept");
	return 0;
}

__weak int dev_uc_del(struct net_device *, const unsigned char *)
{
	return 0;
}

} // extern "C"
