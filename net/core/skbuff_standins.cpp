// Stand-ins for socket buffers, until the socket core is part of the
// image: no buffer can be allocated, so there is never one to build into.

#include <kavro/compiler.h>
#include <kavro/skbuff.h>

extern "C" {

__weak struct sk_buff *alloc_skb(unsigned int size, gfp_t priority)
{
	return nullptr;
}

__weak void *skb_put(struct sk_buff *skb, unsigned int len)
{
	return nullptr;
}

__weak int skb_tailroom(const struct sk_buff *skb)
{
	return 0;
}

__weak struct sk_buff *skb_get(struct sk_buff *skb)
{
	return skb;
}

__weak void consume_skb(struct sk_buff *skb) {}

} // extern "C"
