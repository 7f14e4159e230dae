// The /proc/sys/net tree: a sysctl root whose sets belong to network
// namespaces, the owner and permission rules of their entries, and the
// registration every network subsystem uses for its per-namespace tables.
//
// Every task runs in the initial namespace, so the initial namespace's
// tables are the ones /proc/sys shows: they go into the global set, and a
// namespace of its own gets a set of this root that only it would see.
#include <kavro/bug.h>
#include <kavro/cred.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/net_namespace.h>
#include <kavro/nsproxy.h>
#include <kavro/net_sysctl.h>
#include <kavro/printk.h>

namespace {

struct ctl_table_header *net_header;

int is_seen(struct ctl_table_set *set)
{
	return &current_net_ns()->sysctls == set;
}

struct ctl_table_root net_sysctl_root = {
	.default_set = {},
	.lookup = net_ctl_header_lookup,
	.set_ownership = net_ctl_set_ownership,
	.permissions = net_ctl_permissions,
};

/*
 * A table registered for a namespace other than the first must not let
 * that namespace change a value every namespace shares: a writable entry
 * whose data lies in the kernel's own data loses its write bits.
 */
void ensure_safe_net_sysctl(struct net *net, const char *path, struct ctl_table *table,
			    size_t table_size)
{
	pr_debug("Registering net sysctl (net %p): %s\n", net, path);
	for (size_t i = 0; i < table_size; i++) {
		struct ctl_table *ent = &table[i];
		pr_debug("  procname=%s mode=%o proc_handler=%ps data=%p\n", ent->procname,
			 ent->mode, ent->proc_handler, ent->data);
		if (!(ent->mode & 0222)) {
			pr_debug("    Not writable by anyone\n");
			continue;
		}
		char *addr = static_cast<char *>(ent->data);
		bool global = (addr >= _sdata && addr < _edata) ||
			      (addr >= __bss_start && addr < __bss_stop);
		if (!global)
			continue;
		WARN(1, "sysctl %s/%s: data points to %s global data: %ps\n", path, ent->procname,
		     "kernel", ent->data);
		ent->mode &= ~0222;
	}
}

int sysctl_net_init(struct net *net)
{
	setup_sysctl_set(&net->sysctls, &net_sysctl_root, is_seen);
	return 0;
}

void sysctl_net_exit(struct net *net)
{
	retire_sysctl_set(&net->sysctls);
}

struct pernet_operations sysctl_pernet_ops = {
	.init = sysctl_net_init,
	.exit = sysctl_net_exit,
};

const struct ctl_table empty[1] = {};

} // namespace

extern "C" {

struct ctl_table_set *net_ctl_header_lookup(struct ctl_table_root *)
{
	return &current_net_ns()->sysctls;
}

int net_ctl_permissions(struct ctl_table_header *, const struct ctl_table *table)
{
	// The namespace's network administrator writes what its owner may.
	// With one user namespace the capability is the caller's own.
	if (capable(CAP_NET_ADMIN)) {
		int mode = (table->mode >> 6) & 7;
		return (mode << 6) | (mode << 3) | mode;
	}
	return table->mode;
}

void net_ctl_set_ownership(struct ctl_table_header *, kuid_t *uid, kgid_t *gid)
{
	// The owning user namespace's root: the only user namespace's root.
	*uid = GLOBAL_ROOT_UID;
	*gid = GLOBAL_ROOT_GID;
}

struct ctl_table_header *register_net_sysctl_sz(struct net *net, const char *path,
						 struct ctl_table *table, size_t table_size)
{
	if (net == &init_net)
		return register_sysctl_sz(path, table, table_size);
	ensure_safe_net_sysctl(net, path, table, table_size);
	return __register_sysctl_table(&net->sysctls, path, table, table_size);
}

void unregister_net_sysctl_table(struct ctl_table_header *header)
{
	unregister_sysctl_table(header);
}

int __init net_sysctl_init(void)
{
	int ret = -ENOMEM;
	net_header = register_sysctl_sz("net", empty, 0);
	if (!net_header)
		return ret;
	ret = register_pernet_subsys(&sysctl_pernet_ops);
	if (ret) {
		unregister_sysctl_table(net_header);
		net_header = nullptr;
	}
	return ret;
}

} // extern "C"
