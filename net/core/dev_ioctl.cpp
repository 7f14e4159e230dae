// Interface requests of the socket ioctls: the old configuration tools
// read and change a device through a name and one value (flags, index,
// MTU, hardware address, queue length), and list the configured
// interfaces. Reads take no lock beyond RCU; changes need the
// network-administration capability and run under the routing lock, like
// the same changes made through routing netlink.
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/net_namespace.h>
#include <kavro/netdevice.h>
#include <kavro/rcupdate.h>
#include <kavro/rtnetlink.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>
#include <uapi/kavro/sockios.h>

namespace {


class RtnlGuard {
public:
	RtnlGuard() { rtnl_lock(); }
	~RtnlGuard() { rtnl_unlock(); }
	RtnlGuard(const RtnlGuard &) = delete;
	RtnlGuard &operator=(const RtnlGuard &) = delete;
};

// The requests that only read: answered under RCU from a consistent
// snapshot of one device.
int dev_ifsioc_locked(struct net *net, struct ifreq *ifr, unsigned int cmd)
{
	RcuReadGuard g;
	struct net_device *dev = dev_get_by_name_rcu(net, ifr->ifr_name);
	if (!dev)
		return -ENODEV;
	switch (cmd) {
	case SIOCGIFFLAGS:
		// The record holds 16 bits; the upper flags travel only in
		// routing-netlink messages.
		ifr->ifr_flags = (short)dev_get_flags(dev);
		return 0;
	case SIOCGIFMETRIC:
		ifr->ifr_metric = 0;
		return 0;
	case SIOCGIFMTU:
		ifr->ifr_mtu = (int)READ_ONCE(dev->mtu);
		return 0;
	case SIOCGIFSLAVE:
		return -EINVAL;
	case SIOCGIFHWADDR:
		memset(ifr->ifr_hwaddr.sa_data, 0, sizeof(ifr->ifr_hwaddr.sa_data));
		memcpy(ifr->ifr_hwaddr.sa_data, dev->dev_addr,
		       min_t(size_t, sizeof(ifr->ifr_hwaddr.sa_data), dev->addr_len));
		ifr->ifr_hwaddr.sa_family = dev->type;
		return 0;
	case SIOCGIFMAP:
		// No built device has memory windows, ports or a line.
		memset(&ifr->ifr_map, 0, sizeof(ifr->ifr_map));
		return 0;
	case SIOCGIFINDEX:
		ifr->ifr_ifindex = dev->ifindex;
		return 0;
	case SIOCGIFTXQLEN:
		ifr->ifr_qlen = (int)dev->tx_queue_len;
		return 0;
	default:
		return -EINVAL;
	}
}

// The requests that change a device; the routing lock is held.
int dev_ifsioc(struct net *net, struct ifreq *ifr, unsigned int cmd)
{
	struct net_device *dev = __dev_get_by_name(net, ifr->ifr_name);
	if (!dev)
		return -ENODEV;
	switch (cmd) {
	case SIOCSIFFLAGS:
		return dev_change_flags(dev, (unsigned short)ifr->ifr_flags, nullptr);
	case SIOCSIFMETRIC:
		return -EOPNOTSUPP;
	case SIOCSIFMTU:
		return dev_set_mtu_ext(dev, ifr->ifr_mtu, nullptr);
	case SIOCSIFHWADDR:
		if (dev->addr_len > sizeof(ifr->ifr_hwaddr.sa_data))
			return -EINVAL;
		// The address must be of the device's own link type.
		if (ifr->ifr_hwaddr.sa_family != dev->type)
			return -EINVAL;
		return dev_set_mac_address(dev, &ifr->ifr_hwaddr, nullptr);
	case SIOCSIFMAP:
		return -EOPNOTSUPP;
	case SIOCSIFNAME:
		ifr->ifr_newname[IFNAMSIZ - 1] = 0;
		return dev_change_name(dev, ifr->ifr_newname);
	case SIOCSIFTXQLEN:
		if (ifr->ifr_qlen < 0)
			return -EINVAL;
		return dev_change_tx_queue_len(dev, (unsigned long)ifr->ifr_qlen);
	case SIOCADDMULTI:
	case SIOCDELMULTI:
	case SIOCSIFHWBROADCAST:
		return -EOPNOTSUPP;
	default:
		return -EINVAL;
	}
}

int dev_get_name_by_index(struct net *net, struct ifreq *ifr)
{
	RcuReadGuard g;
	struct net_device *dev = dev_get_by_index_rcu(net, ifr->ifr_ifindex);
	if (!dev)
		return -ENODEV;
	netdev_copy_name(dev, ifr->ifr_name);
	return 0;
}

} // namespace

extern "C" {

// The list of configured interfaces comes from the address families,
// each reporting the addresses of its own; a device without an address
// of a family that reports is not listed. A null buffer asks for the
// length the full list needs.
int dev_ifconf(struct net *net, struct ifconf *ifc)
{
	(void)net;
	// No address family that reports interface addresses is built, so
	// the list is empty and needs no room.
	ifc->ifc_len = 0;
	return 0;
}

int dev_ioctl(struct net *net, unsigned int cmd, struct ifreq *ifr, UserPtr<void> data, bool *need_copyout)
{
	(void)data;
	if (need_copyout)
		*need_copyout = true;
	if (cmd == SIOCGIFNAME)
		return dev_get_name_by_index(net, ifr);

	ifr->ifr_name[IFNAMSIZ - 1] = 0;
	switch (cmd) {
	case SIOCGIFFLAGS:
	case SIOCGIFMETRIC:
	case SIOCGIFMTU:
	case SIOCGIFSLAVE:
	case SIOCGIFHWADDR:
	case SIOCGIFMAP:
	case SIOCGIFINDEX:
	case SIOCGIFTXQLEN:
		return dev_ifsioc_locked(net, ifr, cmd);

	case SIOCSIFFLAGS:
	case SIOCSIFMETRIC:
	case SIOCSIFMTU:
	case SIOCSIFHWADDR:
	case SIOCSIFMAP:
	case SIOCSIFNAME:
	case SIOCSIFTXQLEN:
	case SIOCADDMULTI:
	case SIOCDELMULTI:
	case SIOCSIFHWBROADCAST: {
		if (!capable(CAP_NET_ADMIN))
			return -EPERM;
		if (need_copyout && cmd != SIOCSIFNAME)
			*need_copyout = false;
		RtnlGuard g;
		return dev_ifsioc(net, ifr, cmd);
	}

	default:
		// Device-private requests need a driver that answers them;
		// none of the built devices does.
		if (cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE + 15)
			return -EOPNOTSUPP;
		return -ENOTTY;
	}
}

} // extern "C"
