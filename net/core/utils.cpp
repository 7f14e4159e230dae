// The rate limit on the network stack's log messages.
#include <kavro/jiffies.h>
#include <kavro/net.h>

extern "C" {

DEFINE_RATELIMIT_STATE(net_ratelimit_state, 5 * HZ, 10);

int net_ratelimit(void)
{
	return __ratelimit(&net_ratelimit_state);
}

} // extern "C"
