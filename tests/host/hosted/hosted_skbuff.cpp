// Hosted layer: socket buffers as plain byte vectors with a fixed
// capacity, and a netlink multicast that records each message instead of
// delivering it. Stands in for the socket core until it exists.
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

#include "hosted_skbuff.h"

struct sk_buff {
	std::vector<unsigned char> data;
	size_t capacity;
	int users;
};

namespace {

std::mutex skb_mutex;
long live_buffers;

struct listener_state {
	bool listeners;
	int result;
};
std::map<struct sock *, listener_state> listeners;
std::vector<hosted_netlink_message> sent;

} // namespace

struct sk_buff *hosted_skb_new(size_t capacity)
{
	std::lock_guard<std::mutex> g(skb_mutex);
	live_buffers++;
	return new sk_buff{{}, capacity, 1};
}

std::string hosted_skb_bytes(const struct sk_buff *skb)
{
	return std::string(skb->data.begin(), skb->data.end());
}

void hosted_skb_free(struct sk_buff *skb)
{
	std::lock_guard<std::mutex> g(skb_mutex);
	live_buffers--;
	delete skb;
}

long hosted_skb_live(void)
{
	std::lock_guard<std::mutex> g(skb_mutex);
	return live_buffers;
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

struct sk_buff *alloc_skb(unsigned int size, unsigned int priority)
{
	return hosted_skb_new(size);
}

int skb_tailroom(const struct sk_buff *skb)
{
	return (int)(skb->capacity - skb->data.size());
}

void *skb_put(struct sk_buff *skb, unsigned int len)
{
	// Growing past the end is the caller's fatal error, as in the kernel.
	if (skb->data.size() + len > skb->capacity)
		abort();
	skb->data.reserve(skb->capacity);
	size_t old = skb->data.size();
	skb->data.resize(old + len, 0xa5);
	return skb->data.data() + old;
}

struct sk_buff *skb_get(struct sk_buff *skb)
{
	std::lock_guard<std::mutex> g(skb_mutex);
	skb->users++;
	return skb;
}

void consume_skb(struct sk_buff *skb)
{
	if (!skb)
		return;
	{
		std::lock_guard<std::mutex> g(skb_mutex);
		if (--skb->users)
			return;
	}
	hosted_skb_free(skb);
}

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
	{
		std::lock_guard<std::mutex> g(skb_mutex);
		sent.push_back({ssk, portid, group, hosted_skb_bytes(skb)});
		auto it = listeners.find(ssk);
		result = it != listeners.end() ? it->second.result : -ESRCH;
	}
	consume_skb(skb);
	return result;
}

} // extern "C"
