/* The header a packet socket with PKTOPT_VNET_HDR puts before each frame:
 * checksum and segmentation offload state, little-endian fields. */
#pragma once

#include <uapi/kavro/types.h>

#define VIRTIO_NET_HDR_F_NEEDS_CSUM 0x1
#define VIRTIO_NET_HDR_F_DATA_VALID 0x2

#define VIRTIO_NET_HDR_GSO_NONE 0
#define VIRTIO_NET_HDR_GSO_TCPV4 1
#define VIRTIO_NET_HDR_GSO_UDP 3
#define VIRTIO_NET_HDR_GSO_TCPV6 4
#define VIRTIO_NET_HDR_GSO_UDP_L4 5
#define VIRTIO_NET_HDR_GSO_ECN 0x80

struct virtio_net_hdr {
	__u8 flags;
	__u8 gso_type;
	__u16 hdr_len;
	__u16 gso_size;
	__u16 csum_start;
	__u16 csum_offset;
};
static_assert(sizeof(struct virtio_net_hdr) == 10);

/* The 12-byte form: the same header and a count of merged buffers. */
struct virtio_net_hdr_mrg_rxbuf {
	struct virtio_net_hdr hdr;
	__u16 num_buffers;
};
static_assert(sizeof(struct virtio_net_hdr_mrg_rxbuf) == 12);
