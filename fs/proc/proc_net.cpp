// /proc/net: every network namespace has its own tree of files, hung from
// an anchor entry that is never registered in the proc tree. A file finds
// its namespace in its parent directory's data and holds a reference on
// it while open, so a namespace cannot go away under a reader; once the
// namespace is dying, new opens fail.
//
// Tasks do not carry a network namespace of their own yet: every task is
// in the initial one, and /proc/net shows that namespace's tree.
#include <kavro/bug.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/net_namespace.h>
#include <kavro/nsproxy.h>
#include <kavro/proc_fs.h>
#include <kavro/seq_file.h>
#include <kavro/seq_file_net.h>
#include <kavro/slab.h>
#include <kavro/string.h>

#include "internal.h"

namespace {

struct net *get_proc_net(const struct inode *inode)
{
	struct net *net = static_cast<struct net *>(proc_get_parent_data(inode));
	return net ? maybe_get_net(net) : nullptr;
}

int seq_open_net(struct inode *inode, struct file *file)
{
	struct proc_dir_entry *de = PDE(inode);
	WARN_ON_ONCE(de->state_size < sizeof(struct seq_net_private));
	if ((file->f_mode & FMODE_WRITE) && !de->write)
		return -EACCES;
	struct net *net = get_proc_net(inode);
	if (!net)
		return -ENXIO;
	auto *p = static_cast<struct seq_net_private *>(
		__seq_open_private(file, de->seq_ops, (int)de->state_size));
	if (!p) {
		put_net(net);
		return -ENOMEM;
	}
	p->net = net;
	return 0;
}

int seq_release_net(struct inode *inode, struct file *file)
{
	auto *seq = static_cast<struct seq_file *>(file->private_data);
	put_net(static_cast<struct seq_net_private *>(seq->priv)->net);
	seq_release_private(inode, file);
	return 0;
}

int single_open_net(struct inode *inode, struct file *file)
{
	struct proc_dir_entry *de = PDE(inode);
	if ((file->f_mode & FMODE_WRITE) && !de->write)
		return -EACCES;
	struct net *net = get_proc_net(inode);
	if (!net)
		return -ENXIO;
	int err = single_open(file, de->single_show, net);
	if (err)
		put_net(net);
	return err;
}

int single_release_net(struct inode *inode, struct file *file)
{
	auto *seq = static_cast<struct seq_file *>(file->private_data);
	put_net(static_cast<struct net *>(seq->priv));
	return single_release(inode, file);
}

const struct proc_ops proc_net_seq_ops = {
	.proc_open = seq_open_net,
	.proc_read_iter = seq_read_iter,
	.proc_lseek = seq_lseek,
	.proc_release = seq_release_net,
};

const struct proc_ops proc_net_single_ops = {
	.proc_open = single_open_net,
	.proc_read_iter = seq_read_iter,
	.proc_lseek = seq_lseek,
	.proc_release = single_release_net,
};

// The namespace whose tree a task sees.
struct net *proc_task_net(void)
{
	return maybe_get_net(current_net_ns());
}

struct dentry *proc_net_dir_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
	struct net *net = proc_task_net();
	if (!net)
		return static_cast<struct dentry *>(ERR_PTR(-ENOENT));
	struct dentry *de = proc_lookup_de(dir, dentry, net->proc_net);
	put_net(net);
	return de;
}

int proc_net_dir_readdir(struct file *file, struct dir_context *ctx)
{
	struct net *net = proc_task_net();
	if (!net)
		return -EINVAL;
	int ret = proc_readdir_de(file, ctx, net->proc_net);
	put_net(net);
	return ret;
}

int proc_net_dir_getattr(struct mnt_idmap *, const struct path *path, struct kstat *stat,
			 u32, unsigned int)
{
	struct inode *inode = d_inode(path->dentry);
	generic_fillattr(nullptr, 0, inode, stat);
	struct net *net = proc_task_net();
	if (net) {
		stat->nlink = net->proc_net->nlink;
		put_net(net);
	}
	return 0;
}

const struct inode_operations proc_net_inode_operations = {
	.lookup = proc_net_dir_lookup,
	.getattr = proc_net_dir_getattr,
};

const struct file_operations proc_net_operations = {
	.llseek = generic_file_llseek,
	.iterate_shared = proc_net_dir_readdir,
};

int proc_net_ns_init(struct net *net)
{
	auto *netd = static_cast<struct proc_dir_entry *>(
		kmem_cache_zalloc(proc_dir_entry_cache, GFP_KERNEL));
	if (!netd)
		return -ENOMEM;
	netd->subdir = RB_ROOT;
	netd->data = net;
	netd->nlink = 2;
	netd->namelen = 3;
	netd->parent = &proc_root;
	netd->name = netd->inline_name;
	memcpy(netd->name, "net", 4);
	netd->mode = S_IFDIR | S_IRUGO | S_IXUGO;
	netd->proc_dops = &proc_net_dentry_ops;
	// A directory with operations is one entries may be added to; the
	// anchor itself never gets an inode that would use them.
	netd->proc_iops = &proc_net_inode_operations;
	netd->proc_dir_ops = &proc_net_operations;
	refcount_set(&netd->refcnt, 1);
	spin_lock_init(&netd->pde_unload_lock);
	INIT_LIST_HEAD(&netd->pde_openers);
	// The files of a namespace belong to its root; without user
	// namespaces that is the global root.
	netd->uid = GLOBAL_ROOT_UID;
	netd->gid = GLOBAL_ROOT_GID;

	struct proc_dir_entry *stat = _proc_mkdir("stat", 0, netd, net, true);
	if (!stat) {
		kmem_cache_free(proc_dir_entry_cache, netd);
		return -EEXIST;
	}
	net->proc_net = netd;
	net->proc_net_stat = stat;
	return 0;
}

void proc_net_ns_exit(struct net *net)
{
	remove_proc_entry("stat", net->proc_net);
	kmem_cache_free(proc_dir_entry_cache, net->proc_net);
	net->proc_net = nullptr;
	net->proc_net_stat = nullptr;
}

struct pernet_operations proc_net_ns_ops = {
	.init = proc_net_ns_init,
	.exit = proc_net_ns_exit,
};

} // namespace

extern "C" {

struct proc_dir_entry *proc_create_net_data(const char *name, umode_t mode,
					    struct proc_dir_entry *parent,
					    const struct seq_operations *ops,
					    unsigned int state_size, void *data)
{
	return __proc_create_seq(name, mode, parent, &proc_net_seq_ops, ops, state_size, data);
}

struct proc_dir_entry *proc_create_net_single(const char *name, umode_t mode,
					      struct proc_dir_entry *parent,
					      int (*show)(struct seq_file *, void *), void *data)
{
	return __proc_create_single(name, mode, parent, &proc_net_single_ops, show, data);
}

void __init proc_net_init(void)
{
	struct proc_dir_entry *dir = _proc_mkdir("net", 0, nullptr, nullptr, true);
	BUG_ON(!dir);
	dir->proc_iops = &proc_net_inode_operations;
	dir->proc_dir_ops = &proc_net_operations;
	// Without the initial namespace's tree nothing networked can
	// register its files.
	BUG_ON(register_pernet_subsys(&proc_net_ns_ops));
}

} // extern "C"
