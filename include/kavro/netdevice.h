/*
 * Network devices: the device object, its driver and header operations,
 * registration in a namespace, the notifier chain, and the receive and
 * transmit paths with the per-CPU backlog.
 */
#pragma once

#include <kavro/list.h>
#include <kavro/notifier.h>
#include <kavro/percpu.h>
#include <kavro/refcount.h>
#include <kavro/skbuff.h>
#include <kavro/spinlock.h>
#include <kavro/types.h>
#include <kavro/user_ptr.h>
#include <uapi/kavro/if.h>

struct net;
struct netlink_ext_ack;
struct rtnl_link_ops;
struct rtnl_hw_stats64;
struct ethtool_ops;
struct neighbour;
struct neigh_parms;
struct sockaddr;
struct ifreq;
struct ifconf;
struct pernet_operations;
struct nlmsghdr;
struct wait_queue_head;

#define MAX_ADDR_LEN 32
/* Bounds of segmentation and coalescing sizes. */
#define GSO_MAX_SEGS 65535u
#define GSO_LEGACY_MAX_SIZE 65536u
#define GRO_LEGACY_MAX_SIZE 65536u
#define GRO_MAX_SIZE (8u * 65535u)
#define NETDEV_ALIGN 32

typedef u64 netdev_features_t;

/* Results of a driver's transmit. */
enum netdev_tx {
	NETDEV_TX_OK = 0x00,
	NETDEV_TX_BUSY = 0x10,
};
typedef enum netdev_tx netdev_tx_t;
#define NET_XMIT_SUCCESS 0x00
#define NET_XMIT_DROP 0x01
#define NET_XMIT_CN 0x02
#define NET_XMIT_MASK 0x0f
#define NET_RX_SUCCESS 0
#define NET_RX_DROP 1

/* Device private flags (priv_flags): never seen by user space. */
enum netdev_priv_flags : u32 {
	IFF_802_1Q_VLAN = 1u << 0,
	IFF_EBRIDGE = 1u << 1,
	IFF_XMIT_DST_RELEASE = 1u << 5,
	IFF_DONT_BRIDGE = 1u << 6,
	IFF_TX_SKB_SHARING = 1u << 11,
	IFF_UNICAST_FLT = 1u << 12,
	IFF_SUPP_NOFCS = 1u << 14,
	IFF_LIVE_ADDR_CHANGE = 1u << 15,
	IFF_XMIT_DST_RELEASE_PERM = 1u << 17,
	IFF_NO_QUEUE = 1u << 19,
	IFF_NO_ADDRCONF = 1u << 30,
	IFF_TX_SKB_NO_LINEAR = 1u << 31,
};

enum netdev_reg_state : u8 {
	NETREG_UNINITIALIZED = 0,
	NETREG_REGISTERED = 1,
	NETREG_UNREGISTERING = 2,
	NETREG_UNREGISTERED = 3,
	NETREG_RELEASED = 4,
	NETREG_DUMMY = 5,
};

/* How a device got its address. */
#define NET_ADDR_PERM 0
#define NET_ADDR_RANDOM 1
#define NET_ADDR_STOLEN 2
#define NET_ADDR_SET 3

/* How a device got its name. */
#define NET_NAME_UNKNOWN 0
#define NET_NAME_ENUM 1
#define NET_NAME_PREDICTABLE 2
#define NET_NAME_USER 3
#define NET_NAME_RENAMED 4

/* Bits of a device's state word. */
enum netdev_state_t {
	__LINK_STATE_START,
	__LINK_STATE_PRESENT,
	__LINK_STATE_NOCARRIER,
	__LINK_STATE_LINKWATCH_PENDING,
	__LINK_STATE_DORMANT,
	__LINK_STATE_TESTING,
};

/* Events of the device notifier chain. */
enum netdev_cmd {
	NETDEV_UP = 1,
	NETDEV_DOWN,
	NETDEV_REBOOT,
	NETDEV_CHANGE,
	NETDEV_REGISTER,
	NETDEV_UNREGISTER,
	NETDEV_CHANGEMTU,
	NETDEV_CHANGEADDR,
	NETDEV_PRE_CHANGEADDR,
	NETDEV_GOING_DOWN,
	NETDEV_CHANGENAME,
	NETDEV_FEAT_CHANGE,
	NETDEV_BONDING_FAILOVER,
	NETDEV_PRE_UP,
	NETDEV_PRE_TYPE_CHANGE,
	NETDEV_POST_TYPE_CHANGE,
	NETDEV_POST_INIT,
	NETDEV_PRE_UNINIT,
	NETDEV_RELEASE,
	NETDEV_NOTIFY_PEERS,
	NETDEV_JOIN,
	NETDEV_CHANGEUPPER,
	NETDEV_RESEND_IGMP,
	NETDEV_PRECHANGEMTU,
	NETDEV_CHANGEINFODATA,
	NETDEV_BONDING_INFO,
	NETDEV_PRECHANGEUPPER,
	NETDEV_CHANGELOWERSTATE,
	NETDEV_UDP_TUNNEL_PUSH_INFO,
	NETDEV_UDP_TUNNEL_DROP_INFO,
	NETDEV_CHANGE_TX_QUEUE_LEN,
};

/* Kinds of counters a device may keep in hardware. */
enum netdev_offload_xstats_type {
	NETDEV_OFFLOAD_XSTATS_TYPE_L3 = 1,
};

struct netdev_notifier_info {
	struct net_device *dev;
	struct netlink_ext_ack *extack;
};
struct netdev_notifier_change_info {
	struct netdev_notifier_info info;
	unsigned int flags_changed;
};
static inline struct net_device *netdev_notifier_info_to_dev(const void *info)
{
	return static_cast<const struct netdev_notifier_info *>(info)->dev;
}

/* The classic counters. */
struct net_device_stats {
	unsigned long rx_packets, tx_packets, rx_bytes, tx_bytes;
	unsigned long rx_errors, tx_errors, rx_dropped, tx_dropped;
	unsigned long multicast, collisions;
	unsigned long rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors;
	unsigned long rx_fifo_errors, rx_missed_errors;
	unsigned long tx_aborted_errors, tx_carrier_errors, tx_fifo_errors;
	unsigned long tx_heartbeat_errors, tx_window_errors;
	unsigned long rx_compressed, tx_compressed;
};

/* The 64-bit counters reported in link messages. */
struct rtnl_link_stats64 {
	u64 rx_packets, tx_packets, rx_bytes, tx_bytes;
	u64 rx_errors, tx_errors, rx_dropped, tx_dropped;
	u64 multicast, collisions;
	u64 rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors;
	u64 rx_fifo_errors, rx_missed_errors;
	u64 tx_aborted_errors, tx_carrier_errors, tx_fifo_errors;
	u64 tx_heartbeat_errors, tx_window_errors;
	u64 rx_compressed, tx_compressed;
	u64 rx_nohandler;
	u64 rx_otherhost_dropped;
};
static_assert(sizeof(struct rtnl_link_stats64) == 25 * 8);

/* Counters the core itself bumps, per CPU. */
struct net_device_core_stats {
	unsigned long rx_dropped;
	unsigned long tx_dropped;
	unsigned long rx_nohandler;
	unsigned long rx_otherhost_dropped;
};

/* Per-CPU packet and byte counts of software devices. */
struct pcpu_lstats {
	u64 packets;
	u64 bytes;
};

struct net_device_ops {
	int (*ndo_init)(struct net_device *dev);
	void (*ndo_uninit)(struct net_device *dev);
	int (*ndo_open)(struct net_device *dev);
	int (*ndo_stop)(struct net_device *dev);
	netdev_tx_t (*ndo_start_xmit)(struct sk_buff *skb, struct net_device *dev);
	u16 (*ndo_select_queue)(struct net_device *dev, struct sk_buff *skb,
				struct net_device *sb_dev);
	void (*ndo_change_rx_flags)(struct net_device *dev, int flags);
	void (*ndo_set_rx_mode)(struct net_device *dev);
	int (*ndo_set_mac_address)(struct net_device *dev, void *addr);
	int (*ndo_validate_addr)(struct net_device *dev);
	int (*ndo_change_mtu)(struct net_device *dev, int new_mtu);
	void (*ndo_get_stats64)(struct net_device *dev, struct rtnl_link_stats64 *storage);
	struct net_device_stats *(*ndo_get_stats)(struct net_device *dev);
	int (*ndo_neigh_construct)(struct net_device *dev, struct neighbour *n);
	void (*ndo_neigh_destroy)(struct net_device *dev, struct neighbour *n);
	int (*ndo_neigh_setup)(struct net_device *dev, struct neigh_parms *parms);
	int (*ndo_get_iflink)(const struct net_device *dev);
	int (*ndo_change_carrier)(struct net_device *dev, bool new_carrier);
};

struct header_ops {
	int (*create)(struct sk_buff *skb, struct net_device *dev, unsigned short type,
		      const void *daddr, const void *saddr, unsigned int len);
	int (*parse)(const struct sk_buff *skb, unsigned char *haddr);
	int (*cache)(const struct neighbour *neigh, void *hh, __be16 type);
	void (*cache_update)(void *hh, const struct net_device *dev, const unsigned char *haddr);
	bool (*validate)(const char *ll_header, unsigned int len);
	__be16 (*parse_protocol)(const struct sk_buff *skb);
};

/* A receive hook for one protocol (or all of them). */
struct packet_type {
	__be16 type;
	bool ignore_outgoing;
	struct net_device *dev;
	int (*func)(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
		    struct net_device *orig_dev);
	bool (*id_match)(struct packet_type *ptype, struct sock *sk);
	struct net *af_packet_net;
	void *af_packet_priv;
	struct list_head list;
};

struct netdev_queue {
	struct net_device *dev;
	unsigned long state;
	spinlock_t _xmit_lock;
};
struct netdev_rx_queue {
	struct net_device *dev;
};

struct net_device {
	char name[IFNAMSIZ];
	struct hlist_node name_hlist;
	struct hlist_node index_hlist;
	struct list_head dev_list;
	char *ifalias;
	unsigned long state;
	netdev_features_t features;
	netdev_features_t hw_features;
	netdev_features_t wanted_features;
	int ifindex;
	unsigned int flags;
	unsigned int priv_flags;
	unsigned short gflags;
	unsigned short type;
	unsigned short hard_header_len;
	unsigned char min_header_len;
	unsigned char name_assign_type;
	unsigned short needed_headroom;
	unsigned short needed_tailroom;
	unsigned int mtu;
	unsigned int min_mtu;
	unsigned int max_mtu;
	unsigned int tx_queue_len;
	unsigned int num_tx_queues;
	unsigned int real_num_tx_queues;
	unsigned int num_rx_queues;
	unsigned int real_num_rx_queues;
	unsigned int gso_max_size;
	u16 gso_max_segs;
	unsigned int tso_max_size;
	u16 tso_max_segs;
	unsigned int gro_max_size;
	unsigned int gso_ipv4_max_size;
	unsigned int gro_ipv4_max_size;
	int group;
	unsigned char operstate;
	unsigned char link_mode;
	unsigned char addr_assign_type;
	unsigned char addr_len;
	unsigned char perm_addr[MAX_ADDR_LEN];
	unsigned char dev_addr[MAX_ADDR_LEN];
	unsigned char broadcast[MAX_ADDR_LEN];
	int promiscuity;
	int allmulti;
	bool lltx;
	bool netns_local;
	bool needs_free_netdev;
	enum netdev_reg_state reg_state;
	u8 rtnl_link_state;
	const struct net_device_ops *netdev_ops;
	const struct header_ops *header_ops;
	const struct ethtool_ops *ethtool_ops;
	const struct rtnl_link_ops *rtnl_link_ops;
	struct net *nd_net;
	struct netdev_queue *_tx;
	struct netdev_rx_queue *_rx;
	struct net_device_stats stats;
	struct net_device_core_stats *core_stats;
	union {
		struct pcpu_lstats *lstats;
		void *tstats;
	};
	void *ip_ptr;
	void *ml_priv;
	refcount_t dev_refcnt;
	struct list_head todo_list;
	struct list_head unreg_list;
	struct list_head ptype_all;
	void (*priv_destructor)(struct net_device *dev);
	/* Layer-3 hardware counters, while their collection is enabled. */
	struct rtnl_hw_stats64 *offload_xstats_l3;
	/* Where the allocation started: the device is aligned inside it. */
	void *alloc_base;
	/* The driver's private area follows, NETDEV_ALIGN-aligned. */
};

#define NETDEV_PRIV_OFFSET ((sizeof(struct net_device) + NETDEV_ALIGN - 1) & ~(NETDEV_ALIGN - 1))
static inline void *netdev_priv(const struct net_device *dev)
{
	return (char *)dev + NETDEV_PRIV_OFFSET;
}
static inline struct net *dev_net(const struct net_device *dev)
{
	return dev->nd_net;
}
static inline void dev_net_set(struct net_device *dev, struct net *net)
{
	dev->nd_net = net;
}
static inline bool netif_running(const struct net_device *dev)
{
	return dev->state & (1UL << __LINK_STATE_START);
}
static inline bool netif_carrier_ok(const struct net_device *dev)
{
	return !(dev->state & (1UL << __LINK_STATE_NOCARRIER));
}
static inline bool netif_oper_up(const struct net_device *dev)
{
	return dev->operstate == IF_OPER_UP || dev->operstate == IF_OPER_UNKNOWN;
}
static inline void dev_hold(struct net_device *dev)
{
	if (dev)
		refcount_inc(&dev->dev_refcnt);
}
static inline void dev_put(struct net_device *dev)
{
	if (dev)
		refcount_dec(&dev->dev_refcnt);
}
#define netdev_hold(dev, tracker, gfp) dev_hold(dev)
#define netdev_put(dev, tracker) dev_put(dev)

/* The per-CPU receive state: the backlog of packets handed in by netif_rx. */
struct softnet_data {
	struct sk_buff_head input_pkt_queue;
	struct sk_buff_head process_queue;
	unsigned int processed;
	unsigned int dropped;
	unsigned int time_squeeze;
	bool backlog_scheduled;
	struct {
		u16 recursion;
	} xmit;
};
DECLARE_PER_CPU(struct softnet_data, softnet_data);

extern "C" {
extern int netdev_max_backlog;
extern int netdev_tstamp_prequeue;
extern int weight_p;
extern struct net_device *blackhole_netdev;
extern atomic_t dev_unreg_count;
extern struct wait_queue_head netdev_unregistering_wq;
/* Taken across every change of network configuration. */
void rtnl_lock(void);
int rtnl_lock_killable(void);
int rtnl_trylock(void);
void rtnl_unlock(void);
void __rtnl_unlock(void);
bool rtnl_is_locked(void);
void netdev_run_todo(void);
void synchronize_net(void);

struct net_device *alloc_netdev_mqs(int sizeof_priv, const char *name,
				    unsigned char name_assign_type,
				    void (*setup)(struct net_device *), unsigned int txqs,
				    unsigned int rxqs);
void free_netdev(struct net_device *dev);
int dev_alloc_name(struct net_device *dev, const char *name);
int dev_get_valid_name(struct net *net, struct net_device *dev, const char *name);
bool dev_valid_name(const char *name);
int register_netdevice(struct net_device *dev);
int register_netdev(struct net_device *dev);
void unregister_netdevice_queue(struct net_device *dev, struct list_head *head);
void unregister_netdevice_many(struct list_head *head);
/* The same, the link-removal notices carrying the requester's port and request. */
void unregister_netdevice_many_notify(struct list_head *head, u32 portid,
				      const struct nlmsghdr *nlh);
void unregister_netdev(struct net_device *dev);
int dev_change_name(struct net_device *dev, const char *newname);
int dev_set_alias(struct net_device *dev, const char *alias, size_t len);
int dev_get_alias(const struct net_device *dev, char *name, size_t len);
void netdev_copy_name(struct net_device *dev, char *name);

struct net_device *__dev_get_by_index(struct net *net, int ifindex);
struct net_device *__dev_get_by_name(struct net *net, const char *name);
struct net_device *dev_get_by_index_rcu(struct net *net, int ifindex);
struct net_device *dev_get_by_name_rcu(struct net *net, const char *name);
struct net_device *dev_get_by_index(struct net *net, int ifindex);
struct net_device *dev_get_by_name(struct net *net, const char *name);
struct net_device *dev_getbyhwaddr(struct net *net, unsigned short type, const char *ha);
int dev_get_iflink(const struct net_device *dev);

int register_netdevice_notifier(struct notifier_block *nb);
int unregister_netdevice_notifier(struct notifier_block *nb);
int call_netdevice_notifiers(unsigned long val, struct net_device *dev);
int call_netdevice_notifiers_info(unsigned long val, struct netdev_notifier_info *info);

int dev_open(struct net_device *dev, struct netlink_ext_ack *extack);
int dev_ifconf(struct net *net, struct ifconf *ifc);
int dev_proc_init(void);
int wext_handle_ioctl(struct net *net, unsigned int cmd, unsigned long arg);
int dev_ioctl(struct net *net, unsigned int cmd, struct ifreq *ifr, UserPtr<void> data,
	      bool *need_copyout);
void dev_close(struct net_device *dev);
unsigned int dev_get_flags(const struct net_device *dev);
int __dev_change_flags(struct net_device *dev, unsigned int flags,
		       struct netlink_ext_ack *extack);
void __dev_notify_flags(struct net_device *dev, unsigned int old_flags, unsigned int gchanges,
			u32 portid, const void *nlh);
int dev_change_flags(struct net_device *dev, unsigned int flags,
		     struct netlink_ext_ack *extack);
int dev_validate_mtu(struct net_device *dev, int mtu, struct netlink_ext_ack *extack);
int dev_set_mtu_ext(struct net_device *dev, int mtu, struct netlink_ext_ack *extack);
int dev_set_mtu(struct net_device *dev, int mtu);
int dev_change_tx_queue_len(struct net_device *dev, unsigned long new_len);
int dev_set_mac_address(struct net_device *dev, struct sockaddr *sa,
			struct netlink_ext_ack *extack);
int dev_change_carrier(struct net_device *dev, bool new_carrier);
void dev_set_group(struct net_device *dev, int new_group);
int dev_set_promiscuity(struct net_device *dev, int inc);
int dev_set_allmulti(struct net_device *dev, int inc);
/* Secondary unicast and multicast addresses the device filters on. */
int dev_mc_add(struct net_device *dev, const unsigned char *addr);
int dev_mc_del(struct net_device *dev, const unsigned char *addr);
int dev_uc_add(struct net_device *dev, const unsigned char *addr);
int dev_uc_del(struct net_device *dev, const unsigned char *addr);
void netdev_state_change(struct net_device *dev);
void netif_carrier_on(struct net_device *dev);
void netif_carrier_off(struct net_device *dev);
struct rtnl_link_stats64 *dev_get_stats(struct net_device *dev, struct rtnl_link_stats64 *storage);
/* Collection of counters kept by the hardware, per kind. */
bool netdev_offload_xstats_enabled(const struct net_device *dev,
				   enum netdev_offload_xstats_type type);
int netdev_offload_xstats_enable(struct net_device *dev, enum netdev_offload_xstats_type type,
				 struct netlink_ext_ack *extack);
int netdev_offload_xstats_disable(struct net_device *dev, enum netdev_offload_xstats_type type);
int netdev_offload_xstats_get(struct net_device *dev, enum netdev_offload_xstats_type type,
			      struct rtnl_hw_stats64 *stats, bool *used,
			      struct netlink_ext_ack *extack);
void dev_lstats_read(struct net_device *dev, u64 *packets, u64 *bytes);
void netdev_core_stats_inc(struct net_device *dev, u32 offset);

void dev_add_pack(struct packet_type *pt);
void __dev_remove_pack(struct packet_type *pt);
void dev_remove_pack(struct packet_type *pt);

int netif_rx(struct sk_buff *skb);
int __netif_rx(struct sk_buff *skb);
/* Moves a registered device to another namespace (RTNL held); pat names it
 * there when its name is taken, new_ifindex (0: none) asks for an index.
 * On failure the device stays where it was. */
int __dev_change_net_namespace(struct net_device *dev, struct net *net, const char *pat,
			       int new_ifindex);
/* The device this one is a port of, or none (RTNL held). */
struct net_device *netdev_master_upper_dev_get(struct net_device *dev);
/* Arriving packets are stamped while at least one socket wants stamps. */
void net_enable_timestamp(void);
void net_disable_timestamp(void);
bool net_timestamp_needed(void);
void __net_timestamp(struct sk_buff *skb);
int netif_receive_skb(struct sk_buff *skb);
int __dev_queue_xmit(struct sk_buff *skb, struct net_device *sb_dev);
int dev_queue_xmit(struct sk_buff *skb);
int __dev_direct_xmit(struct sk_buff *skb, u16 queue_id);
int dev_loopback_xmit(struct net *net, struct sock *sk, struct sk_buff *skb);
int dev_hard_header(struct sk_buff *skb, struct net_device *dev, unsigned short type,
		    const void *daddr, const void *saddr, unsigned int len);

int net_dev_init(void);
/* Creates "lo" in each namespace; the device layer registers it first. */
extern struct pernet_operations loopback_net_ops;
int loopback_net_init(struct net *net);
int blackhole_netdev_init(void);

/* Ethernet. */
__be16 eth_type_trans(struct sk_buff *skb, struct net_device *dev);
void ether_setup(struct net_device *dev);
struct net_device *alloc_etherdev_mqs(int sizeof_priv, unsigned int txqs, unsigned int rxqs);
int eth_mac_addr(struct net_device *dev, void *p);
int eth_validate_addr(struct net_device *dev);
extern const struct header_ops eth_header_ops;
}

static inline struct net_device *alloc_netdev(int sizeof_priv, const char *name,
					      unsigned char name_assign_type,
					      void (*setup)(struct net_device *))
{
	return alloc_netdev_mqs(sizeof_priv, name, name_assign_type, setup, 1, 1);
}
static inline void unregister_netdevice(struct net_device *dev)
{
	unregister_netdevice_queue(dev, nullptr);
}
static inline void dev_lstats_add(struct net_device *dev, unsigned int len)
{
	struct pcpu_lstats *lstats = this_cpu_ptr(dev->lstats);
	lstats->packets++;
	lstats->bytes += len;
}
static inline struct netdev_queue *netdev_get_tx_queue(const struct net_device *dev,
						       unsigned int index)
{
	return &dev->_tx[index];
}
