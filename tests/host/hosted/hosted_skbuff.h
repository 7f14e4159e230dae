// Hosted netlink multicast: what the library sends, kept for tests to look
// at; and helpers over the kernel's own socket buffers.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct sk_buff;
struct sock;

// A kernel buffer with exactly capacity bytes of tailroom.
struct sk_buff *hosted_skb_new(size_t capacity);
// The packet's bytes, paged data included.
std::string hosted_skb_bytes(const struct sk_buff *skb);
void hosted_skb_free(struct sk_buff *skb);
// Buffers allocated and not yet freed.
long hosted_skb_live(void);

struct hosted_netlink_message {
	struct sock *sk;
	unsigned int portid;
	unsigned int group;
	std::string payload;
};

// Whether a socket has listeners on a group, and what broadcasting to it returns.
void hosted_netlink_set_listeners(struct sock *sk, bool listeners, int broadcast_result = 0);
std::vector<hosted_netlink_message> hosted_netlink_take_sent();
