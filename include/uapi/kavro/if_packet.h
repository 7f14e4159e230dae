/* Packet sockets: options, statistics, and the frame and block formats of
 * the rings shared with user space. */
#pragma once

#include <uapi/kavro/types.h>
#include <uapi/kavro/virtio_net.h>

#define SOL_PACKET 263

#define PKTOPT_ADD_MEMBERSHIP 1
#define PKTOPT_DROP_MEMBERSHIP 2
#define PKTOPT_RX_RING 5
#define PKTOPT_STATISTICS 6
#define PKTOPT_COPY_THRESH 7
#define PKTOPT_AUXDATA 8
#define PKTOPT_ORIGDEV 9
#define PKTOPT_VERSION 10
#define PKTOPT_HDRLEN 11
#define PKTOPT_RESERVE 12
#define PKTOPT_TX_RING 13
#define PKTOPT_LOSS 14
#define PKTOPT_VNET_HDR 15
#define PKTOPT_TX_TIMESTAMP 16
#define PKTOPT_TIMESTAMP 17
#define PKTOPT_FANOUT 18
#define PKTOPT_TX_HAS_OFF 19
#define PKTOPT_QDISC_BYPASS 20
#define PKTOPT_ROLLOVER_STATS 21
#define PKTOPT_FANOUT_DATA 22
#define PKTOPT_IGNORE_OUTGOING 23
#define PKTOPT_VNET_HDR_SZ 24

/* Fanout modes (low byte of a join's type_flags) and flags (high byte). */
#define FANOUT_HASH 0
#define FANOUT_LOAD_BALANCE 1
#define FANOUT_CPU 2
#define FANOUT_ROLLOVER 3
#define FANOUT_RANDOM 4
#define FANOUT_QUEUE_MAPPING 5
#define FANOUT_CLASSIC_BPF 6
#define FANOUT_EXTENDED_BPF 7
#define FANOUT_FLAG_ROLLOVER 0x1000
#define FANOUT_FLAG_UNIQUEID 0x2000
#define FANOUT_FLAG_IGNORE_OUTGOING 0x4000
#define FANOUT_FLAG_DEFRAG 0x8000

/* What a receive with PKTOPT_AUXDATA also tells: control message level
 * SOL_PACKET, type PKTOPT_AUXDATA. */
struct tpacket_auxdata {
	__u32 tp_status;
	__u32 tp_len;
	__u32 tp_snaplen;
	__u16 tp_mac;
	__u16 tp_net;
	__u16 tp_vlan_tci;
	__u16 tp_vlan_tpid;
};
static_assert(sizeof(struct tpacket_auxdata) == 20);

struct fanout_args {
	__u16 id;
	__u16 type_flags;
	__u32 max_num_members;
};

struct tpacket_rollover_stats {
	__u64 tp_all;
	__u64 tp_huge;
	__u64 tp_failed;
};

/* Device memberships: a multicast or unicast address, or a mode. */
#define MEMBERSHIP_MULTICAST 0
#define MEMBERSHIP_PROMISC 1
#define MEMBERSHIP_ALLMULTI 2
#define MEMBERSHIP_UNICAST 3

struct packet_mreq {
	int mr_ifindex;
	unsigned short mr_type;
	unsigned short mr_alen;
	unsigned char mr_address[8];
};

struct packet_mreq_max {
	int mr_ifindex;
	unsigned short mr_type;
	unsigned short mr_alen;
	unsigned char mr_address[32];
};

enum tpacket_versions {
	TPACKET_V1,
	TPACKET_V2,
	TPACKET_V3,
};

/* Frame and block status words. */
#define TPS_KERNEL 0
#define TPS_USER (1 << 0)
#define TPS_COPY (1 << 1)
#define TPS_LOSING (1 << 2)
#define TPS_CSUMNOTREADY (1 << 3)
#define TPS_VLAN_VALID (1 << 4)
#define TPS_BLK_TMO (1 << 5)
#define TPS_VLAN_TPID_VALID (1 << 6)
#define TPS_CSUM_VALID (1 << 7)
#define TPS_GSO_TCP (1 << 8)
#define TPS_AVAILABLE 0
#define TPS_SEND_REQUEST (1 << 0)
#define TPS_SENDING (1 << 1)
#define TPS_WRONG_FORMAT (1 << 2)
#define TPS_TS_SOFTWARE (1 << 29)
#define TPS_TS_RAW_HARDWARE (1U << 31)

struct tpacket_stats {
	unsigned int tp_packets;
	unsigned int tp_drops;
};

struct tpacket_stats_v3 {
	unsigned int tp_packets;
	unsigned int tp_drops;
	unsigned int tp_freeze_q_cnt;
};

struct tpacket_hdr {
	unsigned long tp_status;
	unsigned int tp_len;
	unsigned int tp_snaplen;
	unsigned short tp_mac;
	unsigned short tp_net;
	unsigned int tp_sec;
	unsigned int tp_usec;
};
static_assert(sizeof(struct tpacket_hdr) == 32);

struct tpacket2_hdr {
	__u32 tp_status;
	__u32 tp_len;
	__u32 tp_snaplen;
	__u16 tp_mac;
	__u16 tp_net;
	__u32 tp_sec;
	__u32 tp_nsec;
	__u16 tp_vlan_tci;
	__u16 tp_vlan_tpid;
	__u8 tp_padding[4];
};
static_assert(sizeof(struct tpacket2_hdr) == 32);

struct tpacket_hdr_variant1 {
	__u32 tp_rxhash;
	__u32 tp_vlan_tci;
	__u16 tp_vlan_tpid;
	__u16 tp_padding;
};

struct tpacket3_hdr {
	__u32 tp_next_offset;
	__u32 tp_sec;
	__u32 tp_nsec;
	__u32 tp_snaplen;
	__u32 tp_len;
	__u32 tp_status;
	__u16 tp_mac;
	__u16 tp_net;
	struct tpacket_hdr_variant1 hv1;
	__u8 tp_padding[8];
};
static_assert(sizeof(struct tpacket3_hdr) == 48);

struct tpacket_bd_ts {
	unsigned int ts_sec;
	unsigned int ts_nsec;
};

struct tpacket_hdr_v1 {
	__u32 block_status;
	__u32 num_pkts;
	__u32 offset_to_first_pkt;
	__u32 blk_len;
	__u64 __attribute__((aligned(8))) seq_num;
	struct tpacket_bd_ts ts_first_pkt, ts_last_pkt;
};

struct tpacket_block_desc {
	__u32 version;
	__u32 offset_to_priv;
	union {
		struct tpacket_hdr_v1 bh1;
	} hdr;
};
static_assert(sizeof(struct tpacket_block_desc) == 48);

/* A ring request: versions 1 and 2, and the longer one of version 3. */
struct tpacket_req {
	unsigned int tp_block_size;
	unsigned int tp_block_nr;
	unsigned int tp_frame_size;
	unsigned int tp_frame_nr;
};

struct tpacket_req3 {
	unsigned int tp_block_size;
	unsigned int tp_block_nr;
	unsigned int tp_frame_size;
	unsigned int tp_frame_nr;
	unsigned int tp_retire_blk_tov;
	unsigned int tp_sizeof_priv;
	unsigned int tp_feature_req_word;
};
static_assert(sizeof(struct tpacket_req3) == 28);

#define TPACKET_ALIGNMENT 16
#define TPACKET_ALIGN(x) (((x) + TPACKET_ALIGNMENT - 1) & ~(TPACKET_ALIGNMENT - 1))
