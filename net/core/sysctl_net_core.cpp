// The network core's tunables under /proc/sys/net/core: the global table
// (initial namespace only), the per-namespace table, and the handlers that
// do more than store an integer.
#include <kavro/bug.h>
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/bitops.h>
#include <kavro/cpumask.h>
#include <kavro/mutex.h>
#include <kavro/net_namespace.h>
#include <kavro/net_sysctl.h>
#include <kavro/netdevice.h>
#include <kavro/once.h>
#include <kavro/random.h>
#include <kavro/rcupdate.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/time64.h>

extern "C" {
int netdev_budget_usecs = 8000;
int dev_weight_rx_bias = 1;
int dev_weight_tx_bias = 1;
int dev_rx_weight = 64;
int dev_tx_weight = 64;
int sysctl_net_busy_poll;
int sysctl_net_busy_read;
int netdev_flow_limit_table_len = 4096;
int sysctl_tstamp_allow_data = 1;
}

namespace {

constexpr int NETDEV_RSS_KEY_LEN = 52;
u8 netdev_rss_key[NETDEV_RSS_KEY_LEN];

int sysctl_mem_pcpu_rsv = 256;
int net_msg_cost = 5 * HZ;
int net_msg_burst = 10;
int net_msg_warn;
int sysctl_max_skb_frags = MAX_SKB_FRAGS;
int sysctl_fb_tunnels_only_for_init_net;
int sysctl_devconf_inherit_init_net;
int gro_normal_batch = 8;
int netdev_unregister_timeout_secs = 10;
int sysctl_skb_defer_max = 64;

const int min_sndbuf = 4608;
const int min_rcvbuf = 2304;
const int max_skb_frags = MAX_SKB_FRAGS;
const int min_mem_pcpu_rsv = 256;
const int two = 2, three = 3, max_timeout = 3600;
const int netdev_budget_usecs_min = 2 * USEC_PER_SEC / HZ;

DEFINE_MUTEX(dev_weight_mutex);
DEFINE_MUTEX(sock_flow_mutex);
DEFINE_MUTEX(flow_limit_update_mutex);

/*
 * The socket-flow table: a header whose first word is the mask, then one
 * entry per slot naming the CPU that last ran the flow (0xFFFF: none).
 */
struct rps_sock_flow_table {
	u32 mask;
	u8 pad[60];
	u32 ents[];
};
static_assert(offsetof(rps_sock_flow_table, ents) == 64);
constexpr u32 RPS_NO_CPU = 0xFFFF;
struct rps_sock_flow_table *rps_sock_flow_table;
u32 rps_cpu_mask;

int proc_do_dev_weight(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
		       loff_t *ppos)
{
	MutexGuard g(&dev_weight_mutex);
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (!ret && write) {
		WRITE_ONCE(dev_rx_weight, weight_p * dev_weight_rx_bias);
		WRITE_ONCE(dev_tx_weight, weight_p * dev_weight_tx_bias);
	}
	return ret;
}

int proc_do_rss_key(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
		    loff_t *ppos)
{
	char buf[NETDEV_RSS_KEY_LEN * 3];
	struct ctl_table fake = *table;
	snprintf(buf, sizeof(buf), "%*phC", NETDEV_RSS_KEY_LEN, netdev_rss_key);
	fake.data = buf;
	fake.maxlen = sizeof(buf);
	return proc_dostring(&fake, write, buffer, lenp, ppos);
}

int rps_sock_flow_sysctl(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			 loff_t *ppos)
{
	MutexGuard g(&sock_flow_mutex);
	struct rps_sock_flow_table *orig = rps_sock_flow_table, *sock_table = orig;
	unsigned int orig_size = orig ? orig->mask + 1 : 0;
	unsigned int size = orig_size;
	struct ctl_table tmp = *table;
	tmp.data = &size;
	tmp.maxlen = sizeof(size);
	int ret = proc_douintvec(&tmp, write, buffer, lenp, ppos);
	if (!write || ret)
		return ret;
	if (size) {
		if (size > 1U << 29)
			return -EINVAL;
		size = 1U << get_count_order(size);
		if (size != orig_size) {
			sock_table = static_cast<struct rps_sock_flow_table *>(
				kvmalloc(sizeof(*sock_table) + size * sizeof(u32), GFP_KERNEL));
			if (!sock_table)
				return -ENOMEM;
			rps_cpu_mask = (1U << get_count_order(num_possible_cpus())) - 1;
			sock_table->mask = size - 1;
		}
		for (unsigned int i = 0; i < size; i++)
			sock_table->ents[i] = RPS_NO_CPU;
	} else {
		sock_table = nullptr;
	}
	if (sock_table != orig) {
		__atomic_store_n(&rps_sock_flow_table, sock_table, __ATOMIC_RELEASE);
		if (orig) {
			// Readers on the packet path finish with the old table first.
			synchronize_rcu();
			kvfree(orig);
		}
	}
	return 0;
}

int flow_limit_table_len_sysctl(const struct ctl_table *table, int write, void *buffer,
				size_t *lenp, loff_t *ppos)
{
	MutexGuard g(&flow_limit_update_mutex);
	unsigned int old = netdev_flow_limit_table_len;
	int ret = proc_dointvec(table, write, buffer, lenp, ppos);
	if (!ret && write && !is_power_of_2((unsigned int)netdev_flow_limit_table_len)) {
		netdev_flow_limit_table_len = (int)old;
		ret = -EINVAL;
	}
	return ret;
}

struct ctl_table net_core_table[] = {
	{ .procname = "mem_pcpu_rsv", .data = &sysctl_mem_pcpu_rsv, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = proc_dointvec_minmax,
	  .extra1 = const_cast<int *>(&min_mem_pcpu_rsv) },
	{ .procname = "dev_weight", .data = &weight_p, .maxlen = sizeof(int), .mode = 0644,
	  .proc_handler = proc_do_dev_weight, .extra1 = SYSCTL_ONE },
	{ .procname = "dev_weight_rx_bias", .data = &dev_weight_rx_bias, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = proc_do_dev_weight, .extra1 = SYSCTL_ONE },
	{ .procname = "dev_weight_tx_bias", .data = &dev_weight_tx_bias, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = proc_do_dev_weight, .extra1 = SYSCTL_ONE },
	{ .procname = "netdev_max_backlog", .data = &netdev_max_backlog, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = proc_dointvec },
	{ .procname = "netdev_rss_key", .data = netdev_rss_key, .maxlen = sizeof(int),
	  .mode = 0444, .proc_handler = proc_do_rss_key },
	{ .procname = "netdev_tstamp_prequeue", .data = &netdev_tstamp_prequeue,
	  .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec },
	{ .procname = "message_cost", .data = &net_msg_cost, .maxlen = sizeof(int), .mode = 0644,
	  .proc_handler = proc_dointvec_jiffies },
	{ .procname = "message_burst", .data = &net_msg_burst, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = proc_dointvec },
	{ .procname = "tstamp_allow_data", .data = &sysctl_tstamp_allow_data,
	  .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_minmax,
	  .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE },
	{ .procname = "rps_sock_flow_entries", .maxlen = sizeof(int), .mode = 0644,
	  .proc_handler = rps_sock_flow_sysctl },
	{ .procname = "flow_limit_table_len", .data = &netdev_flow_limit_table_len,
	  .maxlen = sizeof(int), .mode = 0644, .proc_handler = flow_limit_table_len_sysctl },
	{ .procname = "busy_poll", .data = &sysctl_net_busy_poll, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO },
	{ .procname = "busy_read", .data = &sysctl_net_busy_read, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO },
	{ .procname = "netdev_budget", .data = &netdev_budget, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = proc_dointvec },
	{ .procname = "warnings", .data = &net_msg_warn, .maxlen = sizeof(int), .mode = 0644,
	  .proc_handler = proc_dointvec },
	{ .procname = "max_skb_frags", .data = &sysctl_max_skb_frags, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ONE,
	  .extra2 = const_cast<int *>(&max_skb_frags) },
	{ .procname = "netdev_budget_usecs", .data = &netdev_budget_usecs, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = proc_dointvec_minmax,
	  .extra1 = const_cast<int *>(&netdev_budget_usecs_min) },
	{ .procname = "fb_tunnels_only_for_init_net", .data = &sysctl_fb_tunnels_only_for_init_net,
	  .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_minmax,
	  .extra1 = SYSCTL_ZERO, .extra2 = const_cast<int *>(&two) },
	{ .procname = "devconf_inherit_init_net", .data = &sysctl_devconf_inherit_init_net,
	  .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_minmax,
	  .extra1 = SYSCTL_ZERO, .extra2 = const_cast<int *>(&three) },
	{ .procname = "gro_normal_batch", .data = &gro_normal_batch, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ONE },
	{ .procname = "netdev_unregister_timeout_secs", .data = &netdev_unregister_timeout_secs,
	  .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_minmax,
	  .extra1 = SYSCTL_ONE, .extra2 = const_cast<int *>(&max_timeout) },
	{ .procname = "skb_defer_max", .data = &sysctl_skb_defer_max, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO },
};

// Rows before wmem_max follow the namespace; the four buffer rows are the
// global values, read-only outside the initial namespace.
struct ctl_table netns_core_table[] = {
	{ .procname = "somaxconn", .data = &init_net.core.sysctl_somaxconn, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO },
	{ .procname = "optmem_max", .data = &init_net.core.sysctl_optmem_max,
	  .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec_minmax,
	  .extra1 = SYSCTL_ZERO },
	{ .procname = "txrehash", .data = &init_net.core.sysctl_txrehash, .maxlen = sizeof(u8),
	  .mode = 0644, .proc_handler = proc_dou8vec_minmax, .extra1 = SYSCTL_ZERO,
	  .extra2 = SYSCTL_ONE },
	{ .procname = "wmem_max", .data = &sysctl_wmem_max, .maxlen = sizeof(int), .mode = 0644,
	  .proc_handler = proc_dointvec_minmax, .extra1 = const_cast<int *>(&min_sndbuf) },
	{ .procname = "rmem_max", .data = &sysctl_rmem_max, .maxlen = sizeof(int), .mode = 0644,
	  .proc_handler = proc_dointvec_minmax, .extra1 = const_cast<int *>(&min_rcvbuf) },
	{ .procname = "wmem_default", .data = &sysctl_wmem_default, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = proc_dointvec_minmax,
	  .extra1 = const_cast<int *>(&min_sndbuf) },
	{ .procname = "rmem_default", .data = &sysctl_rmem_default, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = proc_dointvec_minmax,
	  .extra1 = const_cast<int *>(&min_rcvbuf) },
};
constexpr size_t FIRST_GLOBAL_ROW = 3;

int sysctl_core_net_init(struct net *net)
{
	size_t n = ARRAY_SIZE(netns_core_table);
	struct ctl_table *tbl = netns_core_table;
	if (net != &init_net) {
		tbl = static_cast<struct ctl_table *>(kmemdup(netns_core_table, sizeof(netns_core_table),
							      GFP_KERNEL));
		if (!tbl)
			return -ENOMEM;
		for (size_t i = 0; i < FIRST_GLOBAL_ROW; i++)
			tbl[i].data = reinterpret_cast<char *>(tbl[i].data) +
				      (reinterpret_cast<char *>(net) -
				       reinterpret_cast<char *>(&init_net));
		for (size_t i = FIRST_GLOBAL_ROW; i < n; i++)
			tbl[i].mode &= ~0222;
	}
	net->core.sysctl_hdr = register_net_sysctl_sz(net, "net/core", tbl, n);
	if (!net->core.sysctl_hdr) {
		if (tbl != netns_core_table)
			kfree(tbl);
		return -ENOMEM;
	}
	return 0;
}

void sysctl_core_net_exit(struct net *net)
{
	const struct ctl_table *tbl = net->core.sysctl_hdr->ctl_table_arg;
	unregister_net_sysctl_table(net->core.sysctl_hdr);
	BUG_ON(tbl == netns_core_table);
	kfree(net->core.rps_default_mask);
	kfree(tbl);
}

struct ctl_table_header *net_core_hdr;

struct pernet_operations sysctl_core_ops = {
	.init = sysctl_core_net_init,
	.exit = sysctl_core_net_exit,
};

} // namespace

extern "C" struct ctl_table_header *net_core_sysctl_header(void)
{
	return net_core_hdr;
}

extern "C" int __init sysctl_core_init(void)
{
	get_random_bytes(netdev_rss_key, sizeof(netdev_rss_key));
	net_core_hdr = register_net_sysctl(&init_net, "net/core", net_core_table);
	return register_pernet_subsys(&sysctl_core_ops);
}
fs_initcall(sysctl_core_init);
