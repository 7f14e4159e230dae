/* Routing netlink: message types, groups and the link message. */
#pragma once

#include <uapi/kavro/netlink.h>
#include <uapi/kavro/types.h>

enum {
	RTM_BASE = 16,
	RTM_NEWLINK = 16,
	RTM_DELLINK,
	RTM_GETLINK,
	RTM_SETLINK,
	RTM_NEWADDR = 20,
	RTM_DELADDR,
	RTM_GETADDR,
	RTM_NEWROUTE = 24,
	RTM_DELROUTE,
	RTM_GETROUTE,
	RTM_NEWNEIGH = 28,
	RTM_DELNEIGH,
	RTM_GETNEIGH,
	RTM_NEWRULE = 32,
	RTM_DELRULE,
	RTM_GETRULE,
	RTM_NEWQDISC = 36,
	RTM_NEWNSID = 88,
	RTM_DELNSID = 89,
	RTM_GETNSID = 90,
	RTM_NEWSTATS = 92,
	RTM_GETSTATS = 94,
	RTM_SETSTATS,
	RTM_NEWLINKPROP = 108,
	RTM_DELLINKPROP,
	RTM_GETLINKPROP,
	__RTM_MAX,
	RTM_MAX = ((__RTM_MAX + 3) & ~3) - 1
};
#define RTM_NR_MSGTYPES (RTM_MAX + 1 - RTM_BASE)
#define RTM_NR_FAMILIES (RTM_NR_MSGTYPES >> 2)
#define RTM_FAM(cmd) (((cmd) - RTM_BASE) >> 2)

struct rtgenmsg {
	unsigned char rtgen_family;
};

/* The header of the link statistics messages. */
struct if_stats_msg {
	unsigned char family;
	unsigned char pad1;
	unsigned short pad2;
	unsigned int ifindex;
	unsigned int filter_mask;
};
static_assert(sizeof(struct if_stats_msg) == 12);

/* Counter groups of a statistics message; group n is bit 1 << (n - 1) of the mask. */
enum {
	IFLA_STATS_UNSPEC,
	IFLA_STATS_LINK_64,
	IFLA_STATS_LINK_XSTATS,
	IFLA_STATS_LINK_XSTATS_SLAVE,
	IFLA_STATS_LINK_OFFLOAD_XSTATS,
	IFLA_STATS_AF_SPEC,
	__IFLA_STATS_MAX,
};
#define IFLA_STATS_MAX (__IFLA_STATS_MAX - 1)

/* Request attributes of RTM_GETSTATS and RTM_SETSTATS. */
enum {
	IFLA_STATS_GETSET_UNSPEC,
	IFLA_STATS_GET_FILTERS,
	IFLA_STATS_SET_OFFLOAD_XSTATS_L3_STATS,
	__IFLA_STATS_GETSET_MAX,
};
#define IFLA_STATS_GETSET_MAX (__IFLA_STATS_GETSET_MAX - 1)

enum {
	IFLA_OFFLOAD_XSTATS_UNSPEC,
	IFLA_OFFLOAD_XSTATS_CPU_HIT,
	IFLA_OFFLOAD_XSTATS_HW_S_INFO,
	IFLA_OFFLOAD_XSTATS_L3_STATS,
	__IFLA_OFFLOAD_XSTATS_MAX,
};
#define IFLA_OFFLOAD_XSTATS_MAX (__IFLA_OFFLOAD_XSTATS_MAX - 1)

enum {
	IFLA_OFFLOAD_XSTATS_HW_S_INFO_UNSPEC,
	IFLA_OFFLOAD_XSTATS_HW_S_INFO_REQUEST,
	IFLA_OFFLOAD_XSTATS_HW_S_INFO_USED,
};

/* Layer-3 counters kept by the hardware. */
struct rtnl_hw_stats64 {
	unsigned long long rx_packets, tx_packets, rx_bytes, tx_bytes;
	unsigned long long rx_errors, tx_errors, rx_dropped, tx_dropped;
	unsigned long long multicast;
};
static_assert(sizeof(struct rtnl_hw_stats64) == 72);

/* Attributes of the namespace-id messages. */
enum {
	NETNSA_NONE,
	NETNSA_NSID,
	NETNSA_PID,
	NETNSA_FD,
	NETNSA_TARGET_NSID,
	NETNSA_CURRENT_NSID,
	__NETNSA_MAX,
};
#define NETNSA_MAX (__NETNSA_MAX - 1)
#define NETNSA_NSID_NOT_ASSIGNED -1

struct ifinfomsg {
	unsigned char ifi_family;
	unsigned char __ifi_pad;
	unsigned short ifi_type;
	int ifi_index;
	unsigned int ifi_flags;
	unsigned int ifi_change;
};
static_assert(sizeof(struct ifinfomsg) == 16);

enum rtnetlink_groups {
	RTNLGRP_NONE,
	RTNLGRP_LINK,
	RTNLGRP_NOTIFY,
	RTNLGRP_NEIGH,
	RTNLGRP_TC,
	RTNLGRP_IPV4_IFADDR,
	RTNLGRP_IPV4_MROUTE,
	RTNLGRP_IPV4_ROUTE,
	RTNLGRP_IPV4_RULE,
	RTNLGRP_IPV6_IFADDR,
	RTNLGRP_IPV6_MROUTE,
	RTNLGRP_IPV6_ROUTE,
	RTNLGRP_IPV6_IFINFO,
	RTNLGRP_DECnet_IFADDR,
	RTNLGRP_NOP2,
	RTNLGRP_DECnet_ROUTE,
	RTNLGRP_DECnet_RULE,
	RTNLGRP_NOP4,
	RTNLGRP_IPV6_PREFIX,
	RTNLGRP_IPV6_RULE,
	RTNLGRP_ND_USEROPT,
	RTNLGRP_PHONET_IFADDR,
	RTNLGRP_PHONET_ROUTE,
	RTNLGRP_DCB,
	RTNLGRP_IPV4_NETCONF,
	RTNLGRP_IPV6_NETCONF,
	RTNLGRP_MDB,
	RTNLGRP_MPLS_ROUTE,
	RTNLGRP_NSID,
	RTNLGRP_STATS = 36,
	__RTNLGRP_MAX
};
#define RTNLGRP_MAX (__RTNLGRP_MAX - 1)
#define RTMGRP_LINK 1

/* Link attributes. */
enum {
	IFLA_UNSPEC,
	IFLA_ADDRESS,
	IFLA_BROADCAST,
	IFLA_IFNAME,
	IFLA_MTU,
	IFLA_LINK,
	IFLA_QDISC,
	IFLA_STATS,
	IFLA_COST,
	IFLA_PRIORITY,
	IFLA_MASTER,
	IFLA_WIRELESS,
	IFLA_PROTINFO,
	IFLA_TXQLEN,
	IFLA_MAP,
	IFLA_WEIGHT,
	IFLA_OPERSTATE,
	IFLA_LINKMODE,
	IFLA_LINKINFO,
	IFLA_NET_NS_PID,
	IFLA_IFALIAS,
	IFLA_NUM_VF,
	IFLA_VFINFO_LIST,
	IFLA_STATS64,
	IFLA_VF_PORTS,
	IFLA_PORT_SELF,
	IFLA_AF_SPEC,
	IFLA_GROUP,
	IFLA_NET_NS_FD,
	IFLA_EXT_MASK,
	IFLA_PROMISCUITY,
	IFLA_NUM_TX_QUEUES,
	IFLA_NUM_RX_QUEUES,
	IFLA_CARRIER,
	IFLA_PHYS_PORT_ID,
	IFLA_CARRIER_CHANGES,
	IFLA_PHYS_SWITCH_ID,
	IFLA_LINK_NETNSID,
	IFLA_PHYS_PORT_NAME,
	IFLA_PROTO_DOWN,
	IFLA_GSO_MAX_SEGS,
	IFLA_GSO_MAX_SIZE,
	IFLA_PAD,
	IFLA_XDP,
	IFLA_EVENT,
	IFLA_NEW_NETNSID,
	IFLA_IF_NETNSID,
	IFLA_TARGET_NETNSID = IFLA_IF_NETNSID,
	IFLA_CARRIER_UP_COUNT,
	IFLA_CARRIER_DOWN_COUNT,
	IFLA_NEW_IFINDEX,
	IFLA_MIN_MTU,
	IFLA_MAX_MTU,
	IFLA_PROP_LIST,
	IFLA_ALT_IFNAME,
	IFLA_PERM_ADDRESS,
	IFLA_PROTO_DOWN_REASON,
	IFLA_PARENT_DEV_NAME,
	IFLA_PARENT_DEV_BUS_NAME,
	IFLA_GRO_MAX_SIZE,
	IFLA_TSO_MAX_SIZE,
	IFLA_TSO_MAX_SEGS,
	IFLA_ALLMULTI,
	IFLA_DEVLINK_PORT,
	IFLA_GSO_IPV4_MAX_SIZE,
	IFLA_GRO_IPV4_MAX_SIZE,
	IFLA_DPLL_PIN,
	__IFLA_MAX
};
#define IFLA_MAX (__IFLA_MAX - 1)

/* The link-kind nest (IFLA_LINKINFO). */
enum {
	IFLA_INFO_UNSPEC,
	IFLA_INFO_KIND,
	IFLA_INFO_DATA,
	IFLA_INFO_XSTATS,
	IFLA_INFO_SLAVE_KIND,
	IFLA_INFO_SLAVE_DATA,
	__IFLA_INFO_MAX
};
#define IFLA_INFO_MAX (__IFLA_INFO_MAX - 1)

enum {
	IFLA_XDP_UNSPEC,
	IFLA_XDP_FD,
	IFLA_XDP_ATTACHED,
	IFLA_XDP_FLAGS,
	IFLA_XDP_PROG_ID,
	IFLA_XDP_DRV_PROG_ID,
	IFLA_XDP_SKB_PROG_ID,
	IFLA_XDP_HW_PROG_ID,
	IFLA_XDP_EXPECTED_FD,
	__IFLA_XDP_MAX
};
#define IFLA_XDP_MAX (__IFLA_XDP_MAX - 1)

#define XDP_FLAGS_UPDATE_IF_NOEXIST (1U << 0)
#define XDP_FLAGS_SKB_MODE (1U << 1)
#define XDP_FLAGS_DRV_MODE (1U << 2)
#define XDP_FLAGS_HW_MODE (1U << 3)
#define XDP_FLAGS_REPLACE (1U << 4)
#define XDP_FLAGS_MODES (XDP_FLAGS_SKB_MODE | XDP_FLAGS_DRV_MODE | XDP_FLAGS_HW_MODE)
#define XDP_FLAGS_MASK (XDP_FLAGS_UPDATE_IF_NOEXIST | XDP_FLAGS_MODES | XDP_FLAGS_REPLACE)

/* Virtual-function entries (IFLA_VFINFO_LIST holds IFLA_VF_INFO nests). */
enum {
	IFLA_VF_INFO_UNSPEC,
	IFLA_VF_INFO,
};
enum {
	IFLA_VF_UNSPEC,
	IFLA_VF_MAC,
	IFLA_VF_VLAN,
	IFLA_VF_TX_RATE,
	IFLA_VF_SPOOFCHK,
	IFLA_VF_LINK_STATE,
	IFLA_VF_RATE,
	IFLA_VF_RSS_QUERY_EN,
	IFLA_VF_STATS,
	IFLA_VF_TRUST,
	IFLA_VF_IB_NODE_GUID,
	IFLA_VF_IB_PORT_GUID,
	IFLA_VF_VLAN_LIST,
	IFLA_VF_BROADCAST,
	__IFLA_VF_MAX
};
#define IFLA_VF_MAX (__IFLA_VF_MAX - 1)

/* A device's resources as IFLA_MAP carries them. */
struct rtnl_link_ifmap {
	__u64 mem_start;
	__u64 mem_end;
	__u64 base_addr;
	__u16 irq;
	__u8 dma;
	__u8 port;
};
static_assert(sizeof(struct rtnl_link_ifmap) == 32);

/* The 32-bit counters of IFLA_STATS. */
struct rtnl_link_stats {
	__u32 rx_packets, tx_packets, rx_bytes, tx_bytes;
	__u32 rx_errors, tx_errors, rx_dropped, tx_dropped;
	__u32 multicast, collisions;
	__u32 rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors;
	__u32 rx_fifo_errors, rx_missed_errors;
	__u32 tx_aborted_errors, tx_carrier_errors, tx_fifo_errors;
	__u32 tx_heartbeat_errors, tx_window_errors;
	__u32 rx_compressed, tx_compressed;
	__u32 rx_nohandler;
};
static_assert(sizeof(struct rtnl_link_stats) == 96);
