// Packet sockets: the socket record and the rings, shared by the socket
// calls and the ring code.
#pragma once

#include <kavro/completion.h>
#include <kavro/mutex.h>
#include <kavro/netdevice.h>
#include <kavro/sock.h>
#include <kavro/spinlock.h>
#include <kavro/timer.h>
#include <uapi/kavro/if_packet.h>

struct pgv {
	char *buffer;
};

// The block queue of a version 3 receive ring.
struct tpacket_kbdq_core {
	struct pgv *pkbdq;
	unsigned int feature_req_word;
	unsigned int hdrlen;
	unsigned char reset_pending_on_curr_blk;
	unsigned char delete_blk_timer;
	unsigned short kactive_blk_num;
	unsigned short blk_sizeof_priv;
	unsigned short last_kactive_blk_num;
	char *pkblk_start;
	char *pkblk_end;
	int kblk_size;
	unsigned int max_frame_len;
	unsigned int knum_blocks;
	u64 knxt_seq_num;
	char *prev;
	char *nxt_offset;
	struct sk_buff *skb;
	rwlock_t blk_fill_in_prog_lock;
	unsigned short retire_blk_tov;
	unsigned short version;
	unsigned long tov_in_jiffies;
	struct timer_list retire_blk_timer;
};

struct packet_ring_buffer {
	struct pgv *pg_vec;
	unsigned int head;
	unsigned int frames_per_block;
	unsigned int frame_size;
	unsigned int frame_max;
	unsigned int pg_vec_order;
	unsigned int pg_vec_pages;
	unsigned int pg_vec_len;
	// Versions 1/2 receive: one bit per frame, set while the kernel
	// fills it. Version 3 receive: the block queue.
	unsigned long *rx_owner_map;
	struct tpacket_kbdq_core prb_bdqc;
	// Transmit ring: frames handed to a device and not yet freed, counted
	// on the CPU that sent or freed them.
	unsigned int *pending_refcnt;
};

enum packet_sock_flags {
	PACKET_SOCK_ORIGDEV,
	PACKET_SOCK_AUXDATA,
	PACKET_SOCK_TX_HAS_OFF,
	PACKET_SOCK_TP_LOSS,
	PACKET_SOCK_QDISC_BYPASS,
	// Receive space is short: rollover looks elsewhere first.
	PACKET_SOCK_PRESSURE,
};

// One device membership, standing for count identical requests.
struct packet_mclist {
	struct packet_mclist *next;
	int ifindex;
	int count;
	unsigned short type;
	unsigned short alen;
	unsigned char addr[MAX_ADDR_LEN];
};

// Where a group member's rollover searches start and what they found.
struct packet_rollover {
	int sock;
	atomic_long_t num;
	atomic_long_t num_huge;
	atomic_long_t num_failed;
	u32 history[16];
};

// A fanout group: one hook for all members, frames spread over them.
struct packet_fanout {
	struct net *net;
	unsigned int num_members;
	u32 max_num_members;
	u16 id;
	u8 type;
	u8 flags;
	atomic_t rr_cur;
	struct list_head list;
	spinlock_t lock;
	refcount_t sk_ref;
	struct packet_type prot_hook;
	struct sock *arr[];
};

struct packet_sock {
	struct sock sk;
	struct list_head node;
	struct packet_type prot_hook;
	spinlock_t bind_lock;
	struct mutex pg_vec_lock;
	int ifindex;
	__be16 num;
	bool running;
	struct packet_ring_buffer rx_ring;
	struct packet_ring_buffer tx_ring;
	atomic_t mapped;
	// Signalled each time a buffer sent from the transmit ring is freed.
	struct completion skb_completion;
	int copy_thresh;
	enum tpacket_versions tp_version;
	unsigned int tp_hdrlen;
	unsigned int tp_reserve;
	unsigned int tp_tstamp;
	unsigned int vnet_hdr_sz;
	unsigned long flags;
	// Counted under the receive queue lock; drops also from other paths.
	unsigned int stats_packets;
	unsigned int stats_freeze_q_cnt;
	atomic_t tp_drops;
	struct packet_fanout *fanout;
	struct packet_rollover *rollover;
	struct packet_mclist *mclist;
};

static inline struct packet_sock *pkt_sk(struct sock *sk)
{
	return reinterpret_cast<struct packet_sock *>(sk);
}

// Header plus link-level address: where a receive frame's data may begin.
constexpr unsigned int TPACKET_HDRLEN_V12 = 32 + 20;
constexpr unsigned int TPACKET_HDRLEN_V3 = 48 + 20;

union tpacket_req_u {
	struct tpacket_req req;
	struct tpacket_req3 req3;
};

int packet_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
	       struct net_device *orig_dev);
int tpacket_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
		struct net_device *orig_dev);
void register_prot_hook(struct sock *sk);
void unregister_prot_hook(struct sock *sk, bool sync);
int packet_set_ring(struct sock *sk, union tpacket_req_u *req_u, bool closing, bool tx_ring);
int packet_mmap(struct file *file, struct socket *sock, struct vm_area_struct *vma);
bool packet_rx_ring_readable(struct packet_sock *po);

// Frame status words of either ring, and the frame at a position that has
// a given status (none otherwise).
void packet_set_status(struct packet_sock *po, void *frame, unsigned int status);
unsigned int packet_get_status(const struct packet_sock *po, const void *frame);
void *packet_lookup_frame(struct packet_sock *po, struct packet_ring_buffer *rb,
			  unsigned int position, unsigned int status);
// The stamp a frame's status and header report: hardware, software or none.
unsigned int tpacket_get_timestamp(struct sk_buff *skb, struct timespec64 *ts, unsigned int flags);

// The device and destination a send names (or the bound ones), the device
// held; an error pointer when there is none.
struct net_device *packet_snd_dev(struct packet_sock *po, struct msghdr *msg, __be16 *proto,
				  const unsigned char **addr);
// VLAN tags: their length and the two tag protocols, in network order.
constexpr unsigned int VLAN_HLEN = 4;
constexpr __be16 ETH_P_8021Q_BE = 0x0081;  // 0x8100
constexpr __be16 ETH_P_8021AD_BE = 0xA888; // 0x88a8
static inline bool eth_type_vlan(__be16 proto)
{
	return proto == ETH_P_8021Q_BE || proto == ETH_P_8021AD_BE;
}
// The protocol inside a frame's VLAN tags (0 when they do not end in
// reach), and a tag's TCI read at the device's link header length.
__be16 vlan_get_protocol_dgram(const struct sk_buff *skb);
u16 vlan_get_tci(const struct sk_buff *skb, const struct net_device *dev);

// Segmentation kinds a frame carries in its shared info's gso_type.
enum : unsigned int {
	SKB_GSO_TCPV4 = 1u << 0,
	SKB_GSO_DODGY = 1u << 1,
	SKB_GSO_TCP_ECN = 1u << 2,
	SKB_GSO_TCPV6 = 1u << 4,
	SKB_GSO_UDP = 1u << 16,
	SKB_GSO_UDP_L4 = 1u << 17,
};
// Applies a sender's virtio-net header to its frame: checksum to complete,
// segmentation to do; -EINVAL when the header does not fit the frame.
int virtio_net_hdr_to_skb(struct sk_buff *skb, const struct virtio_net_hdr *hdr);
// The parts of a send that the plain and ring paths share: the send's
// control messages and the no-FCS allowance (bytes the device may add);
// a virtio-net header's checksum area made part of its header length; a
// frame's settings from the send; the one VLAN tag a frame may carry past
// the MTU; a raw frame's link header checked; the protocol and headers of
// a raw frame found; a virtio-net header applied.
int packet_snd_prepare(struct packet_sock *po, struct msghdr *msg, struct net_device *dev,
		       struct sockcm_cookie *sockc, unsigned int *extra_len);
int packet_snd_vnet_fixup(struct virtio_net_hdr *vh, size_t len);
void packet_snd_fill(struct packet_sock *po, struct sk_buff *skb, struct net_device *dev, __be16 proto,
		     const struct sockcm_cookie *sockc, unsigned int extra_len);
bool packet_extra_vlan_len_allowed(const struct net_device *dev, const struct sk_buff *skb);
bool packet_validate_header(const struct net_device *dev, char *ll_header, unsigned int len);
void packet_parse_headers(struct sk_buff *skb, struct socket *sock);
int packet_snd_vnet_apply(struct sk_buff *skb, const struct virtio_net_hdr *vh);
// A frame to its device: through the ordinary transmit, or with the
// queueing option straight to a driver queue.
int packet_xmit(const struct packet_sock *po, struct sk_buff *skb);
// Sending from the transmit ring.
int tpacket_snd(struct packet_sock *po, struct msghdr *msg);
unsigned int packet_read_pending(const struct packet_ring_buffer *rb);
void packet_wait_tx_drained(struct packet_sock *po);

// Receive room of a socket, for fanout and the receive paths.
enum { ROOM_NONE, ROOM_LOW, ROOM_NORMAL };
int packet_rcv_room(struct packet_sock *po, const struct sk_buff *skb);

// Fanout groups: joining, leaving, and a member's share of the group hook.
int fanout_add(struct sock *sk, const struct fanout_args *args);
void fanout_release(struct sock *sk);
void fanout_link(struct sock *sk, struct packet_sock *po);
void fanout_unlink(struct sock *sk, struct packet_sock *po);

// Device memberships.
int packet_mc_add(struct sock *sk, const struct packet_mreq_max *mreq);
int packet_mc_drop(struct sock *sk, const struct packet_mreq_max *mreq);
void packet_flush_mclist(struct sock *sk);
void packet_dev_mclist_delete(struct net_device *dev, struct packet_mclist **mlp);
