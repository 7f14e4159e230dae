// Packet fanout groups and device memberships. A group shares one receive
// hook among its member sockets and hands each frame to one member, chosen
// by flow, rotation, CPU, chance or queue, with rollover to a member that
// has room. Memberships put a device into a mode (promiscuous, all
// multicast) or onto an address for as long as some socket asks for it.
#include <kavro/byteorder.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/jhash.h>
#include <kavro/mutex.h>
#include <kavro/net_namespace.h>
#include <kavro/netdevice.h>
#include <kavro/random.h>
#include <kavro/rtnetlink.h>
#include <kavro/slab.h>
#include <kavro/smp.h>
#include <kavro/sock.h>
#include <kavro/string.h>

#include "internal.h"

namespace {

constexpr unsigned int FANOUT_MAX_MEMBERS = 65536;
constexpr unsigned int FANOUT_DEFAULT_MEMBERS = 256;
constexpr u16 ETH_P_IP_HOST = 0x0800;
constexpr u16 ETH_P_IPV6_HOST = 0x86DD;

LIST_HEAD(fanout_list);
DEFINE_MUTEX(fanout_mutex);
u16 fanout_next_id;

// A hash of the frame's flow that is the same in both directions: the
// addresses (and, unfragmented, the ports) of IPv4 and IPv6 frames taken
// in sorted order; other frames hash by their protocol alone.
u32 fanout_flow_hash(const struct sk_buff *skb)
{
	const unsigned char *nh = skb->data;
	unsigned int len = skb->len;
	u32 words[10] = {};
	unsigned int n = 0, proto = 0, l4 = 0;
	u16 eth = ntohs(skb->protocol);
	if (eth == ETH_P_IP_HOST && len >= 20 && (nh[0] >> 4) == 4) {
		unsigned int ihl = (nh[0] & 15u) * 4;
		u32 a, b;
		memcpy(&a, nh + 12, 4);
		memcpy(&b, nh + 16, 4);
		words[n++] = a < b ? a : b;
		words[n++] = a < b ? b : a;
		proto = nh[9];
		bool frag = (nh[6] & 0x3f) || nh[7];
		if (!frag && ihl >= 20)
			l4 = ihl;
	} else if (eth == ETH_P_IPV6_HOST && len >= 40 && (nh[0] >> 4) == 6) {
		bool lower = memcmp(nh + 8, nh + 24, 16) < 0;
		memcpy(&words[n], nh + (lower ? 8 : 24), 16);
		memcpy(&words[n + 4], nh + (lower ? 24 : 8), 16);
		n += 8;
		proto = nh[6];
		l4 = 40;
	} else {
		words[0] = eth;
		return jhash2(words, 1, 0);
	}
	if (l4 && (proto == 6 || proto == 17) && len >= l4 + 4) {
		u16 p, q;
		memcpy(&p, nh + l4, 2);
		memcpy(&q, nh + l4 + 2, 2);
		words[n++] = p < q ? ((u32)p << 16 | q) : ((u32)q << 16 | p);
	}
	words[n++] = proto;
	return jhash2(words, n, 0);
}

// The member's room, keeping its pressure flag in step.
int fanout_room(struct packet_sock *po, const struct sk_buff *skb)
{
	int room = packet_rcv_room(po, skb);
	bool pressure = room != ROOM_NORMAL;
	if (test_bit(PACKET_SOCK_PRESSURE, &po->flags) != pressure) {
		if (pressure)
			set_bit(PACKET_SOCK_PRESSURE, &po->flags);
		else
			clear_bit(PACKET_SOCK_PRESSURE, &po->flags);
	}
	return room;
}

// Whether the member keeps seeing the same flow while it is short of room:
// more than half of its last sixteen frames' flows are this one.
bool fanout_flow_is_huge(struct packet_sock *po, const struct sk_buff *skb)
{
	u32 hash = fanout_flow_hash(skb);
	unsigned int count = 0;
	for (u32 h : po->rollover->history)
		if (READ_ONCE(h) == hash)
			count++;
	unsigned int victim = get_random_u32() % 16;
	if (READ_ONCE(po->rollover->history[victim]) != hash)
		WRITE_ONCE(po->rollover->history[victim], hash);
	return count > 8;
}

unsigned int fanout_demux_rollover(struct packet_fanout *f, const struct sk_buff *skb,
				   unsigned int idx, bool try_self, unsigned int num)
{
	struct packet_sock *po = pkt_sk(f->arr[idx]);
	int room = ROOM_NONE;
	if (try_self) {
		room = fanout_room(po, skb);
		if (room == ROOM_NORMAL || (room == ROOM_LOW && !fanout_flow_is_huge(po, skb)))
			return idx;
	}
	unsigned int start = (unsigned int)READ_ONCE(po->rollover->sock);
	if (start > num - 1)
		start = num - 1;
	unsigned int i = start;
	do {
		struct packet_sock *po_next = pkt_sk(f->arr[i]);
		if (i != idx || !try_self) {
			if (!test_bit(PACKET_SOCK_PRESSURE, &po_next->flags) &&
			    fanout_room(po_next, skb) == ROOM_NORMAL) {
				if (i != start)
					WRITE_ONCE(po->rollover->sock, (int)i);
				atomic_long_inc(&po->rollover->num);
				if (room == ROOM_LOW)
					atomic_long_inc(&po->rollover->num_huge);
				return i;
			}
		}
		if (++i == num)
			i = 0;
	} while (i != start);
	atomic_long_inc(&po->rollover->num_failed);
	return idx;
}

int packet_rcv_fanout(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
		      struct net_device *orig_dev)
{
	struct packet_fanout *f = static_cast<struct packet_fanout *>(pt->af_packet_priv);
	unsigned int num = READ_ONCE(f->num_members);
	if (!net_eq(dev_net(dev), read_pnet(&f->net)) || !num) {
		kfree_skb(skb);
		return 0;
	}
	// Reassembly of fragments waits for IPv4; fragments are spread as they come.
	unsigned int idx = 0;
	switch (f->type) {
	case FANOUT_HASH:
		idx = (unsigned int)(((u64)fanout_flow_hash(skb) * num) >> 32);
		break;
	case FANOUT_LOAD_BALANCE:
		idx = (unsigned int)atomic_inc_return(&f->rr_cur) % num;
		break;
	case FANOUT_CPU:
		idx = (unsigned int)raw_smp_processor_id() % num;
		break;
	case FANOUT_RANDOM:
		idx = __get_random_u32_below(num);
		break;
	case FANOUT_QUEUE_MAPPING:
		idx = skb->queue_mapping % num;
		break;
	case FANOUT_ROLLOVER:
		idx = fanout_demux_rollover(f, skb, 0, false, num);
		break;
	default:
		// The program-steered modes choose the first member until a
		// program is given.
		idx = 0;
		break;
	}
	if (f->flags & (FANOUT_FLAG_ROLLOVER >> 8))
		idx = fanout_demux_rollover(f, skb, idx, true, num);
	struct packet_sock *po = pkt_sk(f->arr[idx]);
	return po->prot_hook.func(skb, dev, &po->prot_hook, orig_dev);
}

bool match_fanout_group(struct packet_type *ptype, struct sock *sk)
{
	return sk->sk_family == PF_PACKET && ptype->af_packet_priv == pkt_sk(sk)->fanout;
}

bool fanout_id_used(struct net *net, u16 id)
{
	struct packet_fanout *f;
	list_for_each_entry(f, &fanout_list, list)
		if (f->id == id && net_eq(read_pnet(&f->net), net))
			return true;
	return false;
}

} // namespace

// A member's share of the group hook: the group's hook is in the device
// layer while the group has members.
void fanout_link(struct sock *sk, struct packet_sock *po)
{
	struct packet_fanout *f = po->fanout;
	spin_lock(&f->lock);
	f->arr[f->num_members] = sk;
	WRITE_ONCE(f->num_members, f->num_members + 1);
	if (f->num_members == 1)
		dev_add_pack(&f->prot_hook);
	spin_unlock(&f->lock);
}

void fanout_unlink(struct sock *sk, struct packet_sock *po)
{
	struct packet_fanout *f = po->fanout;
	spin_lock(&f->lock);
	unsigned int i;
	for (i = 0; i < f->num_members; i++)
		if (f->arr[i] == sk)
			break;
	BUG_ON(i >= f->num_members);
	f->arr[i] = f->arr[f->num_members - 1];
	WRITE_ONCE(f->num_members, f->num_members - 1);
	if (f->num_members == 0)
		__dev_remove_pack(&f->prot_hook);
	spin_unlock(&f->lock);
}

int fanout_add(struct sock *sk, const struct fanout_args *args)
{
	struct packet_sock *po = pkt_sk(sk);
	u8 type = (u8)(args->type_flags & 0xff);
	u8 flags = (u8)(args->type_flags >> 8);
	u16 id = args->id;
	if ((type == FANOUT_ROLLOVER && (args->type_flags & FANOUT_FLAG_ROLLOVER)) ||
	    type > FANOUT_EXTENDED_BPF)
		return -EINVAL;

	MutexGuard g(&fanout_mutex);
	if (po->fanout)
		return -EALREADY;
	struct packet_rollover *rollover = nullptr;
	if (type == FANOUT_ROLLOVER || (args->type_flags & FANOUT_FLAG_ROLLOVER)) {
		rollover = static_cast<struct packet_rollover *>(kzalloc(sizeof(*rollover), GFP_KERNEL));
		if (!rollover)
			return -ENOMEM;
	}
	int err = 0;
	struct packet_fanout *f = nullptr, *match = nullptr;
	if (args->type_flags & FANOUT_FLAG_UNIQUEID) {
		if (id != 0) {
			err = -EINVAL;
			goto out;
		}
		u16 start = fanout_next_id;
		id = start;
		while (fanout_id_used(sock_net(sk), id)) {
			id++;
			if (id == start) {
				err = -ENOMEM;
				goto out;
			}
		}
		fanout_next_id = (u16)(id + 1);
		flags &= (u8)~(FANOUT_FLAG_UNIQUEID >> 8);
	}
	list_for_each_entry(f, &fanout_list, list) {
		if (f->id == id && net_eq(read_pnet(&f->net), sock_net(sk))) {
			match = f;
			break;
		}
	}
	if (match) {
		if (match->flags != flags ||
		    (args->max_num_members && match->max_num_members != args->max_num_members)) {
			err = -EINVAL;
			goto out;
		}
	} else {
		u32 max = args->max_num_members;
		if (max > FANOUT_MAX_MEMBERS) {
			err = -EINVAL;
			goto out;
		}
		if (!max)
			max = FANOUT_DEFAULT_MEMBERS;
		match = static_cast<struct packet_fanout *>(
			kvzalloc(sizeof(*match) + max * sizeof(struct sock *), GFP_KERNEL));
		if (!match) {
			err = -ENOMEM;
			goto out;
		}
		write_pnet(&match->net, sock_net(sk));
		match->id = id;
		match->type = type;
		match->flags = flags;
		match->max_num_members = max;
		INIT_LIST_HEAD(&match->list);
		spin_lock_init(&match->lock);
		refcount_set(&match->sk_ref, 0);
		match->prot_hook.type = po->prot_hook.type;
		match->prot_hook.dev = po->prot_hook.dev;
		match->prot_hook.func = packet_rcv_fanout;
		match->prot_hook.af_packet_priv = match;
		match->prot_hook.af_packet_net = read_pnet(&match->net);
		match->prot_hook.id_match = match_fanout_group;
		match->prot_hook.ignore_outgoing = (args->type_flags & FANOUT_FLAG_IGNORE_OUTGOING) != 0;
		list_add(&match->list, &fanout_list);
	}
	spin_lock(&po->bind_lock);
	if (!po->running || match->type != type || match->prot_hook.type != po->prot_hook.type ||
	    match->prot_hook.dev != po->prot_hook.dev) {
		err = -EINVAL;
	} else if (refcount_read(&match->sk_ref) >= match->max_num_members) {
		err = -ENOSPC;
	} else {
		// The socket's own hook gives way to its share of the group's.
		__dev_remove_pack(&po->prot_hook);
		WRITE_ONCE(po->fanout, match);
		po->rollover = rollover;
		rollover = nullptr;
		refcount_set(&match->sk_ref, refcount_read(&match->sk_ref) + 1);
		fanout_link(sk, po);
	}
	spin_unlock(&po->bind_lock);
	if (err && !refcount_read(&match->sk_ref)) {
		list_del(&match->list);
		kvfree(match);
	}
out:
	kfree(rollover);
	return err;
}

// Leaving the group at release, after the hook share was given up; the
// last member takes the group along.
void fanout_release(struct sock *sk)
{
	struct packet_sock *po = pkt_sk(sk);
	struct packet_fanout *f;
	{
		MutexGuard g(&fanout_mutex);
		f = po->fanout;
		if (!f)
			return;
		po->fanout = nullptr;
		refcount_set(&f->sk_ref, refcount_read(&f->sk_ref) - 1);
		if (refcount_read(&f->sk_ref) == 0)
			list_del(&f->list);
		else
			f = nullptr;
	}
	synchronize_net();
	kfree(po->rollover);
	po->rollover = nullptr;
	kvfree(f);
}

// --- Device memberships ---------------------------------------------------

namespace {

int packet_dev_mc(struct net_device *dev, const struct packet_mclist *i, int what)
{
	switch (i->type) {
	case MEMBERSHIP_MULTICAST:
	case MEMBERSHIP_UNICAST:
		if (i->alen != dev->addr_len)
			return -EINVAL;
		if (i->type == MEMBERSHIP_MULTICAST)
			return what > 0 ? dev_mc_add(dev, i->addr) : dev_mc_del(dev, i->addr);
		return what > 0 ? dev_uc_add(dev, i->addr) : dev_uc_del(dev, i->addr);
	case MEMBERSHIP_PROMISC:
		return dev_set_promiscuity(dev, what);
	case MEMBERSHIP_ALLMULTI:
		return dev_set_allmulti(dev, what);
	default:
		return 0;
	}
}

bool packet_mc_matches(const struct packet_mclist *ml, const struct packet_mreq_max *mreq)
{
	return ml->ifindex == mreq->mr_ifindex && ml->type == mreq->mr_type &&
	       ml->alen == mreq->mr_alen && !memcmp(ml->addr, mreq->mr_address, ml->alen);
}

} // namespace

int packet_mc_add(struct sock *sk, const struct packet_mreq_max *mreq)
{
	struct packet_sock *po = pkt_sk(sk);
	rtnl_lock();
	int err = -ENODEV;
	struct net_device *dev = __dev_get_by_index(sock_net(sk), mreq->mr_ifindex);
	struct packet_mclist *i = nullptr;
	if (!dev)
		goto done;
	err = -EINVAL;
	if (mreq->mr_alen > dev->addr_len)
		goto done;
	err = -ENOBUFS;
	i = static_cast<struct packet_mclist *>(kmalloc(sizeof(*i), GFP_KERNEL));
	if (!i)
		goto done;
	err = 0;
	for (struct packet_mclist *ml = po->mclist; ml; ml = ml->next) {
		if (packet_mc_matches(ml, mreq)) {
			ml->count++;
			kfree(i);
			goto done;
		}
	}
	i->type = mreq->mr_type;
	i->ifindex = mreq->mr_ifindex;
	i->alen = mreq->mr_alen;
	memset(i->addr, 0, sizeof(i->addr));
	memcpy(i->addr, mreq->mr_address, i->alen);
	i->count = 1;
	i->next = po->mclist;
	po->mclist = i;
	err = packet_dev_mc(dev, i, 1);
	if (err) {
		po->mclist = i->next;
		kfree(i);
	}
done:
	rtnl_unlock();
	return err;
}

int packet_mc_drop(struct sock *sk, const struct packet_mreq_max *mreq)
{
	rtnl_lock();
	for (struct packet_mclist **mlp = &pkt_sk(sk)->mclist; *mlp; mlp = &(*mlp)->next) {
		struct packet_mclist *ml = *mlp;
		if (!packet_mc_matches(ml, mreq))
			continue;
		if (--ml->count == 0) {
			*mlp = ml->next;
			struct net_device *dev = __dev_get_by_index(sock_net(sk), ml->ifindex);
			if (dev)
				packet_dev_mc(dev, ml, -1);
			kfree(ml);
		}
		break;
	}
	rtnl_unlock();
	return 0;
}

void packet_flush_mclist(struct sock *sk)
{
	struct packet_sock *po = pkt_sk(sk);
	if (!READ_ONCE(po->mclist))
		return;
	rtnl_lock();
	while (struct packet_mclist *ml = po->mclist) {
		po->mclist = ml->next;
		struct net_device *dev = __dev_get_by_index(sock_net(sk), ml->ifindex);
		if (dev)
			packet_dev_mc(dev, ml, -1);
		kfree(ml);
	}
	rtnl_unlock();
}

// The memberships a socket holds on a device that is going away.
void packet_dev_mclist_delete(struct net_device *dev, struct packet_mclist **mlp)
{
	while (struct packet_mclist *ml = *mlp) {
		if (ml->ifindex == dev->ifindex) {
			packet_dev_mc(dev, ml, -1);
			*mlp = ml->next;
			kfree(ml);
		} else {
			mlp = &ml->next;
		}
	}
}
