// Hosted layer: netlink multicast that records each message instead of
// delivering it, over the kernel's own socket buffers. Stands in for the
// netlink sockets in the tests of the library code that sends on them.
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

#include "hosted_skbuff.h"
#include <kavro/skbuff.h>

extern "C" {
// The C library's kmalloc: its caches count their objects.
long hosted_cache_live(struct kmem_cache *cache) __attribute__((weak));
long hosted_live_allocations(void) __attribute__((weak));
}

namespace {

std::mutex skb_mutex;

struct listener_state {
	bool listeners;
	int result;
};
std::map<struct sock *, listener_state> listeners;
std::vector<hosted_netlink_message> sent;

// Tests on the C library's kmalloc get the buffer caches before main;
// those on the kernel's own allocators call skb_init once it is up.
__attribute__((constructor)) void hosted_skb_caches()
{
	if (&hosted_live_allocations)
		skb_init();
}

} // namespace

struct sk_buff *hosted_skb_new(size_t capacity)
{
	struct sk_buff *skb = alloc_skb((unsigned int)capacity, 0);
	// Exactly capacity bytes of room: the rest goes to the headroom.
	if (skb)
		skb_reserve(skb, skb_tailroom(skb) - (int)capacity);
	return skb;
}

std::string hosted_skb_bytes(const struct sk_buff *skb)
{
	std::string out(skb->len, '\0');
	if (skb_copy_bits(skb, 0, out.data(), (int)out.size()))
		std::abort();
	return out;
}

void hosted_skb_free(struct sk_buff *skb)
{
	consume_skb(skb);
}

long hosted_skb_live(void)
{
	return hosted_cache_live(skbuff_cache);
}

void hosted_netlink_set_listeners(struct sock *sk, bool has, int broadcast_result)
{
	std::lock_guard<std::mutex> g(skb_mutex);
	listeners[sk] = {has, broadcast_result};
}

std::vector<hosted_netlink_message> hosted_netlink_take_sent()
{
	std::lock_guard<std::mutex> g(skb_mutex);
	std::vector<hosted_netlink_message> out;
	out.swap(sent);
	return out;
}

extern "C" {

int netlink_has_listeners(struct sock *sk, unsigned int group)
{
	std::lock_guard<std::mutex> g(skb_mutex);
	auto it = listeners.find(sk);
	return it != listeners.end() && it->second.listeners && group == 1;
}

int netlink_broadcast(struct sock *ssk, struct sk_buff *skb, unsigned int portid,
		      unsigned int group, unsigned int allocation)
{
	int result;
	std::string bytes = hosted_skb_bytes(skb);
	{
		std::lock_guard<std::mutex> g(skb_mutex);
		sent.push_back({ssk, portid, group, bytes});
		auto it = listeners.find(ssk);
		result = it != listeners.end() ? it->second.result : -ESRCH;
	}
	consume_skb(skb);
	return result;
}

} // extern "C"
