// In-kernel tests of the network tunables: the per-namespace copies of the
// core and local-socket tables, the rule that keeps a namespace from
// changing a shared value, the administrator's permissions, and the core
// handlers that resize tables or refuse values.
#include <kavro/err.h>
#include <kavro/ktest.h>
#include <kavro/net_namespace.h>
#include <kavro/net_sysctl.h>
#include <kavro/slab.h>
#include <kavro/sock.h>
#include <kavro/string.h>
#include <kavro/kstrtox.h>
#include "../net_ktest.h"

namespace {

const struct ctl_table *row(struct ctl_table_header *head, const char *name)
{
	for (int i = 0; head && i < head->ctl_table_size; i++)
		if (!strcmp(head->ctl_table[i].procname, name))
			return &head->ctl_table[i];
	return nullptr;
}

// Reads a row through its handler, as a read of its /proc/sys file does.
long read_row(const struct ctl_table *t)
{
	char buf[64] = {};
	size_t len = sizeof(buf) - 1;
	loff_t pos = 0;
	if (t->proc_handler(t, 0, buf, &len, &pos))
		return -1;
	return simple_strtol(buf, nullptr, 10);
}

int write_row(const struct ctl_table *t, const char *text)
{
	char buf[64];
	strscpy(buf, text, sizeof(buf));
	size_t len = strlen(buf);
	loff_t pos = 0;
	return t->proc_handler(t, 1, buf, &len, &pos);
}

int shared_value = 7;
int own_value = 3;

} // namespace

KTEST(netsysctl, a_namespace_has_its_own_core_and_unix_rows)
{
	net_ktest_bring_up();
	struct net *net = copy_net_ns(CLONE_NEWNET, nullptr, &init_net);
	KASSERT_FALSE(IS_ERR(net), "copy_net_ns: %ld", PTR_ERR(net));

	const struct ctl_table *child = row(net->core.sysctl_hdr, "somaxconn");
	const struct ctl_table *first = row(init_net.core.sysctl_hdr, "somaxconn");
	KASSERT_TRUE(child && first);
	KEXPECT_EQ(read_row(child), 4096L);
	KEXPECT_EQ(write_row(child, "128\n"), 0);
	KEXPECT_EQ(net->core.sysctl_somaxconn, 128);
	KEXPECT_EQ(init_net.core.sysctl_somaxconn, 4096, "the first namespace keeps its limit");
	KEXPECT_EQ(read_row(first), 4096L);
	KEXPECT_EQ(write_row(child, "-1\n"), -EINVAL, "below the row's minimum");

	// The buffer rows are the shared values: read-only in the new namespace.
	static const char *const shared_rows[] = {"wmem_max", "rmem_max", "wmem_default",
						  "rmem_default"};
	for (const char *name : shared_rows) {
		KEXPECT_EQ(row(net->core.sysctl_hdr, name)->mode, 0444, "%s", name);
		KEXPECT_EQ(row(init_net.core.sysctl_hdr, name)->mode, 0644, "%s", name);
		KEXPECT_EQ(row(net->core.sysctl_hdr, name)->data, row(init_net.core.sysctl_hdr, name)->data);
	}

	const struct ctl_table *qlen = row(net->unx.ctl, "max_dgram_qlen");
	KASSERT_TRUE(qlen);
	KEXPECT_EQ(qlen->data, (void *)&net->unx.sysctl_max_dgram_qlen);
	KEXPECT_EQ(write_row(qlen, "20"), 0);
	KEXPECT_EQ(init_net.unx.sysctl_max_dgram_qlen, 10);

	// A datagram socket made afterwards in that namespace takes the new limit.
	struct socket *sock;
	KASSERT_EQ(__sock_create(net, AF_UNIX, SOCK_DGRAM, 0, &sock, 1), 0);
	KEXPECT_EQ(sock->sk->sk_max_ack_backlog, 20u);
	sock_release(sock);
	KASSERT_EQ(__sock_create(&init_net, AF_UNIX, SOCK_DGRAM, 0, &sock, 1), 0);
	KEXPECT_EQ(sock->sk->sk_max_ack_backlog, 10u);
	sock_release(sock);
	put_net(net);
}

KTEST(netsysctl, a_namespace_cannot_write_shared_data)
{
	net_ktest_bring_up();
	struct net *net = copy_net_ns(CLONE_NEWNET, nullptr, &init_net);
	KASSERT_FALSE(IS_ERR(net), "copy_net_ns: %ld", PTR_ERR(net));
	struct ctl_table child[] = {
		{ .procname = "shared", .data = &shared_value, .maxlen = sizeof(int), .mode = 0644,
		  .proc_handler = proc_dointvec },
		{ .procname = "own", .data = nullptr, .maxlen = sizeof(int), .mode = 0644,
		  .proc_handler = proc_dointvec },
		{ .procname = "readonly", .data = &shared_value, .maxlen = sizeof(int), .mode = 0444,
		  .proc_handler = proc_dointvec },
	};
	int *heap = static_cast<int *>(kmalloc(sizeof(int), GFP_KERNEL));
	child[1].data = heap;
	struct ctl_table first[] = {
		{ .procname = "shared", .data = &own_value, .maxlen = sizeof(int), .mode = 0644,
		  .proc_handler = proc_dointvec },
	};
	struct ctl_table_header *h1 = register_net_sysctl(net, "net/kavrotest", child);
	struct ctl_table_header *h2 = register_net_sysctl(&init_net, "net/kavrotest", first);
	KEXPECT_TRUE(h1 && h2);
	KEXPECT_EQ(child[0].mode, 0444, "global data becomes read-only");
	KEXPECT_EQ(child[1].mode, 0644, "the namespace's own data stays writable");
	KEXPECT_EQ(child[2].mode, 0444);
	KEXPECT_EQ(first[0].mode, 0644, "the first namespace may change global data");
	if (h1)
		unregister_net_sysctl_table(h1);
	if (h2)
		unregister_net_sysctl_table(h2);
	kfree(heap);
	put_net(net);
}

KTEST(netsysctl, the_administrator_writes_what_the_owner_may)
{
	struct ctl_table t = { .procname = "x", .mode = 0644 };
	// The test runs with every capability.
	KEXPECT_EQ(net_ctl_permissions(nullptr, &t), 0666);
	t.mode = 0600;
	KEXPECT_EQ(net_ctl_permissions(nullptr, &t), 0666);
	t.mode = 0444;
	KEXPECT_EQ(net_ctl_permissions(nullptr, &t), 0444);
	kuid_t uid = KUIDT_INIT(5);
	kgid_t gid = KGIDT_INIT(5);
	net_ctl_set_ownership(nullptr, &uid, &gid);
	KEXPECT_EQ(__kuid_val(uid), 0u);
	KEXPECT_EQ(__kgid_val(gid), 0u);
	KEXPECT_EQ(net_ctl_header_lookup(nullptr), &init_net.sysctls);
}

KTEST(netsysctl, core_handlers_resize_and_refuse)
{
	struct ctl_table_header *head = net_core_sysctl_header();
	KASSERT_TRUE(head);
	const struct ctl_table *flows = row(head, "rps_sock_flow_entries");
	const struct ctl_table *flow_len = row(head, "flow_limit_table_len");
	const struct ctl_table *weight = row(head, "dev_weight");
	const struct ctl_table *bias = row(head, "dev_weight_rx_bias");
	KASSERT_TRUE(flows && flow_len && weight && bias);

	KEXPECT_EQ(read_row(flows), 0L);
	KEXPECT_EQ(write_row(flows, "3000"), 0);
	KEXPECT_EQ(read_row(flows), 4096L, "raised to a power of two");
	KEXPECT_EQ(write_row(flows, "4096"), 0);
	KEXPECT_EQ(read_row(flows), 4096L);
	KEXPECT_EQ(write_row(flows, "536870913"), -EINVAL);
	KEXPECT_EQ(read_row(flows), 4096L);
	KEXPECT_EQ(write_row(flows, "0"), 0);
	KEXPECT_EQ(read_row(flows), 0L, "the table is gone");

	KEXPECT_EQ(write_row(flow_len, "1000"), -EINVAL);
	KEXPECT_EQ(read_row(flow_len), 4096L);
	KEXPECT_EQ(write_row(flow_len, "0"), -EINVAL);
	KEXPECT_EQ(write_row(flow_len, "8192"), 0);
	KEXPECT_EQ(write_row(flow_len, "4096"), 0);

	KEXPECT_EQ(write_row(bias, "2"), 0);
	KEXPECT_EQ(dev_rx_weight, weight_p * 2);
	KEXPECT_EQ(write_row(bias, "0"), -EINVAL);
	KEXPECT_EQ(write_row(bias, "1"), 0);
	KEXPECT_EQ(dev_rx_weight, weight_p);

	const struct ctl_table *key = row(head, "netdev_rss_key");
	KASSERT_TRUE(key);
	char buf[256] = {};
	size_t len = sizeof(buf) - 1;
	loff_t pos = 0;
	KEXPECT_EQ(key->proc_handler(key, 0, buf, &len, &pos), 0);
	KEXPECT_EQ(len, 52u * 3, "52 bytes as xx: with a newline");
	KEXPECT_EQ(buf[2], ':');
}
