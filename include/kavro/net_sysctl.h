/*
 * Network tunables under /proc/sys/net: each namespace registers its own
 * copy of a table, owned by the namespace and writable by its network
 * administrator.
 */
#pragma once

#include <kavro/sysctl.h>

struct net;

extern "C" {
struct ctl_table_header *register_net_sysctl_sz(struct net *net, const char *path,
						 struct ctl_table *table, size_t table_size);
void unregister_net_sysctl_table(struct ctl_table_header *header);
int net_sysctl_init(void);

/* The root's callbacks, reachable for tests. */
struct ctl_table_set *net_ctl_header_lookup(struct ctl_table_root *root);
int net_ctl_permissions(struct ctl_table_header *head, const struct ctl_table *table);
void net_ctl_set_ownership(struct ctl_table_header *head, kuid_t *uid, kgid_t *gid);

/* Core tunables (net/core). */
extern int sysctl_wmem_max, sysctl_rmem_max, sysctl_wmem_default, sysctl_rmem_default;
extern int netdev_budget, netdev_budget_usecs, dev_weight_rx_bias, dev_weight_tx_bias;
extern int dev_rx_weight, dev_tx_weight;
extern int sysctl_net_busy_poll, sysctl_net_busy_read;
extern int netdev_flow_limit_table_len;
extern int sysctl_tstamp_allow_data;
int sysctl_core_init(void);
/* The registration of the global net/core table. */
struct ctl_table_header *net_core_sysctl_header(void);
}

#define register_net_sysctl(net, path, table) \
	register_net_sysctl_sz(net, path, table, ARRAY_SIZE(table))
