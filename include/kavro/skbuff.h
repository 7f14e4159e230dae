/* Socket buffers, as far as the library code that builds messages uses them. */
#pragma once

#include <kavro/gfp_types.h>
#include <kavro/types.h>

struct sk_buff;

extern "C" {
struct sk_buff *alloc_skb(unsigned int size, gfp_t priority);
/* Free bytes after the linear data; none when the buffer holds paged data. */
int skb_tailroom(const struct sk_buff *skb);
/* Extend the linear data by len bytes at the tail; returns their start. */
void *skb_put(struct sk_buff *skb, unsigned int len);
struct sk_buff *skb_get(struct sk_buff *skb);
void consume_skb(struct sk_buff *skb);
}
