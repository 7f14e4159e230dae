// Stand-in for the wireless extensions, until a wireless device layer
// exists: no device answers wireless requests, so they are refused.

#include <kavro/compiler.h>
#include <kavro/errno.h>
#include <kavro/netdevice.h>

extern "C" {

__weak int wext_handle_ioctl(struct net *, unsigned int, unsigned long)
{
	return -ENOTTY;
}

} // extern "C"
