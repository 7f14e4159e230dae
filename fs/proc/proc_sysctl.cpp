// The sysctl registry and its view as /proc/sys: tables registered under
// slash-separated paths, checked when registered, merged into one tree of
// directories that come and go with their tables; lookup, listing,
// permissions, reads and writes through the value handlers, and the
// "sysctl." boot arguments.
//
// There is one set of tables (the default one): per-namespace sets and
// the links into them come with network namespaces.

#include "internal.h"
#include <kavro/bug.h>
#include <kavro/completion.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/mount.h>
#include <kavro/namei.h>
#include <kavro/panic.h>
#include <kavro/moduleparam.h>
#include <kavro/poll.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/sysctl.h>
#include <kavro/uio.h>

static const struct ctl_table root_table[] = {
	{.procname = "", .mode = S_IFDIR | S_IRUGO | S_IXUGO},
};

static struct ctl_table_root sysctl_table_root;
static DEFINE_SPINLOCK(sysctl_lock);
static const struct ctl_table sysctl_mount_point[] = {{}};

extern const struct inode_operations proc_sys_inode_operations;
extern const struct file_operations proc_sys_file_operations;
extern const struct inode_operations proc_sys_dir_operations;
extern const struct file_operations proc_sys_dir_file_operations;

// The "sysctl." aliases of the command line: none are defined yet.
static const struct sysctl_alias {
	const char *kernel_param;
	const char *sysctl_param;
} sysctl_aliases[] = {
	{nullptr, nullptr},
};

static const char *sysctl_find_alias(char *param)
{
	for (const struct sysctl_alias *alias = sysctl_aliases; alias->kernel_param; alias++)
		if (strcmp(alias->kernel_param, param) == 0)
			return alias->sysctl_param;
	return nullptr;
}

extern "C" bool sysctl_is_alias(char *param)
{
	return sysctl_find_alias(param) != nullptr;
}

static bool is_empty_dir(struct ctl_table_header *head)
{
	return head->type == ctl_table_header::SYSCTL_TABLE_TYPE_PERMANENTLY_EMPTY;
}

static int namecmp(const char *name1, int len1, const char *name2, int len2)
{
	int cmp = memcmp(name1, name2, min(len1, len2));
	if (cmp == 0)
		cmp = len1 - len2;
	return cmp;
}

static const struct ctl_table *find_entry(struct ctl_table_header **phead, struct ctl_dir *dir,
					  const char *name, int namelen)
{
	struct rb_node *node = dir->root.rb_node;
	while (node) {
		struct ctl_node *ctl_node = rb_entry(node, struct ctl_node, node);
		struct ctl_table_header *head = ctl_node->header;
		const struct ctl_table *entry = &head->ctl_table[ctl_node - head->node];
		const char *procname = entry->procname;
		int cmp = namecmp(name, namelen, procname, strlen(procname));
		if (cmp < 0)
			node = node->rb_left;
		else if (cmp > 0)
			node = node->rb_right;
		else {
			*phead = head;
			return entry;
		}
	}
	return nullptr;
}

static void sysctl_print_dir(struct ctl_dir *dir)
{
	if (dir->header.parent)
		sysctl_print_dir(dir->header.parent);
	pr_cont("%s/", dir->header.ctl_table[0].procname);
}

static int insert_entry(struct ctl_table_header *head, const struct ctl_table *entry)
{
	struct rb_node *node = &head->node[entry - head->ctl_table].node;
	struct rb_node **p = &head->parent->root.rb_node;
	struct rb_node *parent = nullptr;
	const char *name = entry->procname;
	int namelen = strlen(name);

	while (*p) {
		struct ctl_table_header *parent_head;
		struct ctl_node *parent_node;
		const struct ctl_table *parent_entry;
		int cmp;

		parent = *p;
		parent_node = rb_entry(parent, struct ctl_node, node);
		parent_head = parent_node->header;
		parent_entry = &parent_head->ctl_table[parent_node - parent_head->node];
		cmp = namecmp(name, namelen, parent_entry->procname, strlen(parent_entry->procname));
		if (cmp < 0)
			p = &(*p)->rb_left;
		else if (cmp > 0)
			p = &(*p)->rb_right;
		else {
			pr_err("sysctl duplicate entry: ");
			sysctl_print_dir(head->parent);
			pr_cont("%s\n", entry->procname);
			return -EEXIST;
		}
	}
	rb_link_node(node, parent, p);
	rb_insert_color(node, &head->parent->root);
	return 0;
}

static void erase_entry(struct ctl_table_header *head, const struct ctl_table *entry)
{
	struct rb_node *node = &head->node[entry - head->ctl_table].node;
	rb_erase(node, &head->parent->root);
}

static void init_header(struct ctl_table_header *head, struct ctl_table_root *root,
			struct ctl_table_set *set, struct ctl_node *node,
			const struct ctl_table *table, size_t table_size)
{
	head->ctl_table = table;
	head->ctl_table_size = table_size;
	head->ctl_table_arg = table;
	head->used = 0;
	head->count = 1;
	head->nreg = 1;
	head->unregistering = nullptr;
	head->root = root;
	head->set = set;
	head->parent = nullptr;
	head->node = node;
	INIT_HLIST_HEAD(&head->inodes);
	if (node)
		for (size_t i = 0; i < table_size; i++)
			node[i].header = head;
	if (table == sysctl_mount_point)
		head->type = ctl_table_header::SYSCTL_TABLE_TYPE_PERMANENTLY_EMPTY;
	else
		head->type = ctl_table_header::SYSCTL_TABLE_TYPE_DEFAULT;
}

static void erase_header(struct ctl_table_header *head)
{
	for (int i = 0; i < head->ctl_table_size; i++)
		erase_entry(head, &head->ctl_table[i]);
}

static int insert_header(struct ctl_dir *dir, struct ctl_table_header *header)
{
	int err;
	int i;

	if (is_empty_dir(&dir->header))
		return -EROFS;
	if (is_empty_dir(header)) {
		if (!RB_EMPTY_ROOT(&dir->root))
			return -EINVAL;
		dir->header.type = ctl_table_header::SYSCTL_TABLE_TYPE_PERMANENTLY_EMPTY;
	}
	dir->header.nreg++;
	header->parent = dir;
	for (i = 0; i < header->ctl_table_size; i++) {
		err = insert_entry(header, &header->ctl_table[i]);
		if (err)
			goto fail;
	}
	return 0;
fail:
	while (--i >= 0)
		erase_entry(header, &header->ctl_table[i]);
	if (is_empty_dir(header))
		dir->header.type = ctl_table_header::SYSCTL_TABLE_TYPE_DEFAULT;
	header->parent = nullptr;
	dir->header.nreg--;
	return err;
}

// ---- Use counting: an unregistration waits for the callers inside ----

static int use_table(struct ctl_table_header *p)
{
	if (unlikely(p->unregistering))
		return 0;
	p->used++;
	return 1;
}

static void unuse_table(struct ctl_table_header *p)
{
	if (!--p->used)
		if (unlikely(p->unregistering))
			complete(p->unregistering);
}

static void proc_sys_invalidate_dcache(struct ctl_table_header *head)
{
	// Dentries of sysctl entries are never kept past their last use
	// (proc_sys_dentry_operations), so no stale name survives.
	(void)head;
}

static void start_unregistering(struct ctl_table_header *p)
{
	if (unlikely(p->used)) {
		struct completion wait;
		init_completion(&wait);
		p->unregistering = &wait;
		spin_unlock(&sysctl_lock);
		wait_for_completion(&wait);
	} else {
		// Any non-null value will do: nobody waits on it.
		p->unregistering = static_cast<struct completion *>(ERR_PTR(-EINVAL));
		spin_unlock(&sysctl_lock);
	}
	proc_sys_invalidate_dcache(p);
	spin_lock(&sysctl_lock);
	erase_header(p);
}

static void drop_sysctl_table(struct ctl_table_header *header)
{
	struct ctl_dir *parent = header->parent;
	if (--header->nreg)
		return;
	if (parent)
		start_unregistering(header);
	if (!--header->count)
		kfree(header);
	if (parent)
		drop_sysctl_table(&parent->header);
}

static struct ctl_table_header *sysctl_head_grab(struct ctl_table_header *head)
{
	BUG_ON(!head);
	spin_lock(&sysctl_lock);
	if (!use_table(head))
		head = static_cast<struct ctl_table_header *>(ERR_PTR(-ENOENT));
	spin_unlock(&sysctl_lock);
	return head;
}

static void sysctl_head_finish(struct ctl_table_header *head)
{
	if (!head)
		return;
	spin_lock(&sysctl_lock);
	unuse_table(head);
	spin_unlock(&sysctl_lock);
}

static const struct ctl_table *lookup_entry(struct ctl_table_header **phead, struct ctl_dir *dir,
					    const char *name, int namelen)
{
	struct ctl_table_header *head;
	const struct ctl_table *entry;

	spin_lock(&sysctl_lock);
	entry = find_entry(&head, dir, name, namelen);
	if (entry && use_table(head))
		*phead = head;
	else
		entry = nullptr;
	spin_unlock(&sysctl_lock);
	return entry;
}

static struct ctl_node *first_usable_entry(struct rb_node *node)
{
	for (; node; node = rb_next(node)) {
		struct ctl_node *ctl_node = rb_entry(node, struct ctl_node, node);
		if (use_table(ctl_node->header))
			return ctl_node;
	}
	return nullptr;
}

static void first_entry(struct ctl_dir *dir, struct ctl_table_header **phead,
			const struct ctl_table **pentry)
{
	struct ctl_table_header *head = nullptr;
	const struct ctl_table *entry = nullptr;
	spin_lock(&sysctl_lock);
	struct ctl_node *ctl_node = first_usable_entry(rb_first(&dir->root));
	spin_unlock(&sysctl_lock);
	if (ctl_node) {
		head = ctl_node->header;
		entry = &head->ctl_table[ctl_node - head->node];
	}
	*phead = head;
	*pentry = entry;
}

static void next_entry(struct ctl_table_header **phead, const struct ctl_table **pentry)
{
	struct ctl_table_header *head = *phead;
	const struct ctl_table *entry = *pentry;
	struct ctl_node *ctl_node = &head->node[entry - head->ctl_table];

	spin_lock(&sysctl_lock);
	unuse_table(head);
	ctl_node = first_usable_entry(rb_next(&ctl_node->node));
	spin_unlock(&sysctl_lock);
	head = nullptr;
	if (ctl_node) {
		head = ctl_node->header;
		entry = &head->ctl_table[ctl_node - head->node];
	}
	*phead = head;
	*pentry = entry;
}

// ---- Checking and registering tables ----

extern "C" {
kuid_t current_fsuid(void);
bool in_group_p(kgid_t grp);
}

static int test_perm(int mode, int op)
{
	// Root is the owner of every entry here.
	if (__kuid_val(current_fsuid()) == 0)
		mode >>= 6;
	else if (in_group_p(GLOBAL_ROOT_GID))
		mode >>= 3;
	if ((op & ~mode & (MAY_READ | MAY_WRITE | MAY_EXEC)) == 0)
		return 0;
	return -EACCES;
}

static int sysctl_perm(struct ctl_table_header *head, const struct ctl_table *table, int op)
{
	struct ctl_table_root *root = head->root;
	int mode = root->permissions ? root->permissions(head, table) : table->mode;
	return test_perm(mode, op);
}

static int sysctl_err(const char *path, const struct ctl_table *table,
				     const char *fmt, const char *arg)
{
	char text[128];
	snprintf(text, sizeof(text), fmt, arg);
	pr_err("sysctl table check failed: %s/%s %s\n", path, table->procname, text);
	return -EINVAL;
}

static bool is_value_handler(proc_handler_fn *h)
{
	return h == proc_dostring || h == proc_dobool || h == proc_dointvec ||
	       h == proc_douintvec || h == proc_douintvec_minmax || h == proc_dointvec_minmax ||
	       h == proc_dou8vec_minmax || h == proc_dointvec_jiffies ||
	       h == proc_dointvec_ms_jiffies || h == proc_doulongvec_minmax;
}

static int sysctl_check_table(const char *path, struct ctl_table_header *header)
{
	int err = 0;
	for (int i = 0; i < header->ctl_table_size; i++) {
		const struct ctl_table *entry = &header->ctl_table[i];
		char mode[16];
		if (!entry->procname)
			err |= sysctl_err(path, entry, "%s", "procname is null");
		if (is_value_handler(entry->proc_handler)) {
			if (!entry->data)
				err |= sysctl_err(path, entry, "%s", "No data");
			else if (!entry->maxlen)
				err |= sysctl_err(path, entry, "%s", "No maxlen");
			else if (((entry->proc_handler == proc_douintvec ||
				   entry->proc_handler == proc_douintvec_minmax) &&
				  entry->maxlen != sizeof(unsigned int)) ||
				 ((entry->proc_handler == proc_dou8vec_minmax ||
				   entry->proc_handler == proc_dobool) &&
				  entry->maxlen != 1))
				err |= sysctl_err(path, entry, "%s", "array not allowed");
			if (entry->proc_handler == proc_dou8vec_minmax &&
			    ((entry->extra1 && *static_cast<unsigned int *>(entry->extra1) > 255U) ||
			     (entry->extra2 && *static_cast<unsigned int *>(entry->extra2) > 255U)))
				err |= sysctl_err(path, entry, "%s",
						  "range value too large for proc_dou8vec_minmax");
		}
		if (!entry->proc_handler)
			err |= sysctl_err(path, entry, "%s", "No proc_handler");
		if ((entry->mode & (S_IRUGO | S_IWUGO)) != entry->mode) {
			snprintf(mode, sizeof(mode), "0%o", entry->mode);
			err |= sysctl_err(path, entry, "bogus .mode %s", mode);
		}
	}
	return err;
}

static struct ctl_dir *new_dir(struct ctl_table_set *set, const char *name, int namelen)
{
	struct ctl_table *table;
	struct ctl_dir *new_;
	struct ctl_node *node;
	char *new_name;

	new_ = static_cast<struct ctl_dir *>(kzalloc(sizeof(*new_) + sizeof(struct ctl_node) +
							     sizeof(struct ctl_table) + namelen + 1,
						     GFP_KERNEL));
	if (!new_)
		return nullptr;
	node = reinterpret_cast<struct ctl_node *>(new_ + 1);
	table = reinterpret_cast<struct ctl_table *>(node + 1);
	new_name = reinterpret_cast<char *>(table + 1);
	memcpy(new_name, name, namelen);
	table[0].procname = new_name;
	table[0].mode = S_IFDIR | S_IRUGO | S_IXUGO;
	init_header(&new_->header, set->dir.header.root, set, node, table, 1);
	return new_;
}

static struct ctl_dir *find_subdir(struct ctl_dir *dir, const char *name, int namelen)
{
	struct ctl_table_header *head;
	const struct ctl_table *entry = find_entry(&head, dir, name, namelen);
	if (!entry)
		return static_cast<struct ctl_dir *>(ERR_PTR(-ENOENT));
	if (!S_ISDIR(entry->mode))
		return static_cast<struct ctl_dir *>(ERR_PTR(-ENOTDIR));
	return container_of(head, struct ctl_dir, header);
}

static struct ctl_dir *get_subdir(struct ctl_dir *dir, const char *name, int namelen)
{
	struct ctl_table_set *set = dir->header.set;
	struct ctl_dir *subdir, *new_ = nullptr;
	int err;

	spin_lock(&sysctl_lock);
	subdir = find_subdir(dir, name, namelen);
	if (!IS_ERR(subdir))
		goto found;
	if (PTR_ERR(subdir) != -ENOENT)
		goto failed;

	spin_unlock(&sysctl_lock);
	new_ = new_dir(set, name, namelen);
	spin_lock(&sysctl_lock);
	subdir = static_cast<struct ctl_dir *>(ERR_PTR(-ENOMEM));
	if (!new_)
		goto failed;

	// Another registration may have made it meanwhile.
	subdir = find_subdir(dir, name, namelen);
	if (!IS_ERR(subdir))
		goto found;
	if (PTR_ERR(subdir) != -ENOENT)
		goto failed;

	err = insert_header(dir, &new_->header);
	subdir = static_cast<struct ctl_dir *>(ERR_PTR(err));
	if (err)
		goto failed;
	subdir = new_;
found:
	subdir->header.nreg++;
failed:
	if (IS_ERR(subdir)) {
		pr_err("sysctl could not get directory: ");
		sysctl_print_dir(dir);
		pr_cont("%.*s %ld\n", namelen, name, PTR_ERR(subdir));
	}
	drop_sysctl_table(&dir->header);
	if (new_)
		drop_sysctl_table(&new_->header);
	spin_unlock(&sysctl_lock);
	return subdir;
}

extern "C" struct ctl_table_header *__register_sysctl_table(struct ctl_table_set *set,
							    const char *path,
							    const struct ctl_table *table,
							    size_t table_size)
{
	struct ctl_table_root *root = set->dir.header.root;
	struct ctl_table_header *header;
	struct ctl_dir *dir;
	struct ctl_node *node;

	header = static_cast<struct ctl_table_header *>(
		kzalloc(sizeof(struct ctl_table_header) + sizeof(struct ctl_node) * table_size,
			GFP_KERNEL));
	if (!header)
		return nullptr;
	node = reinterpret_cast<struct ctl_node *>(header + 1);
	init_header(header, root, set, node, table, table_size);
	if (sysctl_check_table(path, header))
		goto fail;

	spin_lock(&sysctl_lock);
	dir = &set->dir;
	dir->header.nreg++;
	spin_unlock(&sysctl_lock);

	// Find the directory, making the missing ones; empty components
	// count for nothing, so a//b/ is a/b.
	for (const char *name = path; name;) {
		const char *nextname = strchr(name, '/');
		int namelen;
		if (nextname) {
			namelen = nextname - name;
			nextname++;
		} else {
			namelen = strlen(name);
		}
		if (namelen == 0) {
			name = nextname;
			continue;
		}
		dir = get_subdir(dir, name, namelen);
		if (IS_ERR(dir))
			goto fail;
		name = nextname;
	}

	spin_lock(&sysctl_lock);
	if (insert_header(dir, header))
		goto fail_put_dir_locked;
	drop_sysctl_table(&dir->header);
	spin_unlock(&sysctl_lock);
	return header;

fail_put_dir_locked:
	drop_sysctl_table(&dir->header);
	spin_unlock(&sysctl_lock);
fail:
	kfree(header);
	return nullptr;
}

extern "C" struct ctl_table_header *register_sysctl_sz(const char *path,
						       const struct ctl_table *table,
						       size_t table_size)
{
	return __register_sysctl_table(&sysctl_table_root.default_set, path, table, table_size);
}

extern "C" void __init __register_sysctl_init(const char *path, const struct ctl_table *table,
					      const char *table_name, size_t table_size)
{
	struct ctl_table_header *hdr = register_sysctl_sz(path, table, table_size);
	if (unlikely(!hdr))
		pr_err("failed when register_sysctl_sz %s to %s\n", table_name, path);
}

extern "C" struct ctl_table_header *register_sysctl_mount_point(const char *path)
{
	return register_sysctl_sz(path, sysctl_mount_point, 0);
}

extern "C" void unregister_sysctl_table(struct ctl_table_header *header)
{
	if (header == nullptr)
		return;
	spin_lock(&sysctl_lock);
	drop_sysctl_table(header);
	spin_unlock(&sysctl_lock);
}

extern "C" void setup_sysctl_set(struct ctl_table_set *set, struct ctl_table_root *root,
				 int (*is_seen)(struct ctl_table_set *))
{
	memset(set, 0, sizeof(*set));
	set->is_seen = is_seen;
	init_header(&set->dir.header, root, set, nullptr, root_table, 1);
	set->dir.root = RB_ROOT;
}

extern "C" void retire_sysctl_set(struct ctl_table_set *set)
{
	// Every table of the set is unregistered before the set goes.
	WARN_ON(!RB_EMPTY_ROOT(&set->dir.root));
}

extern "C" void proc_sys_poll_notify(struct ctl_table_poll *poll)
{
	if (!poll)
		return;
	atomic_inc(&poll->event);
	wake_up_all(&poll->wait);
}

// ---- The file system view ----

static struct inode *proc_sys_make_inode(struct super_block *sb, struct ctl_table_header *head,
					 const struct ctl_table *table)
{
	struct ctl_table_root *root = head->root;
	struct inode *inode = new_inode(sb);
	if (!inode)
		return static_cast<struct inode *>(ERR_PTR(-ENOMEM));
	inode->i_ino = get_next_ino();

	struct proc_inode *ei = PROC_I(inode);
	spin_lock(&sysctl_lock);
	if (unlikely(head->unregistering)) {
		spin_unlock(&sysctl_lock);
		iput(inode);
		return static_cast<struct inode *>(ERR_PTR(-ENOENT));
	}
	ei->sysctl = head;
	ei->sysctl_entry = table;
	hlist_add_head(&ei->sibling_inodes, &head->inodes);
	head->count++;
	spin_unlock(&sysctl_lock);

	inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
	inode->i_mode = table->mode;
	if (!S_ISDIR(table->mode)) {
		inode->i_mode |= S_IFREG;
		inode->i_op = &proc_sys_inode_operations;
		inode->i_fop = &proc_sys_file_operations;
	} else {
		inode->i_mode |= S_IFDIR;
		inode->i_op = &proc_sys_dir_operations;
		inode->i_fop = &proc_sys_dir_file_operations;
		if (is_empty_dir(head))
			inode->i_flags |= S_IMMUTABLE;
	}
	if (root->set_ownership)
		root->set_ownership(head, &inode->i_uid, &inode->i_gid);
	return inode;
}

extern "C" void proc_sys_evict_inode(struct inode *inode, struct ctl_table_header *head)
{
	spin_lock(&sysctl_lock);
	hlist_del_init(&PROC_I(inode)->sibling_inodes);
	if (!--head->count)
		kfree(head);
	spin_unlock(&sysctl_lock);
}

static struct ctl_table_header *grab_header(struct inode *inode)
{
	struct ctl_table_header *head = PROC_I(inode)->sysctl;
	if (!head)
		head = &sysctl_table_root.default_set.dir.header;
	return sysctl_head_grab(head);
}

static int proc_sys_delete(const struct dentry *) { return 1; }

static const struct dentry_operations proc_sys_dentry_operations = {
	.d_delete = proc_sys_delete,
};

static struct dentry *proc_sys_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
	struct ctl_table_header *head = grab_header(dir);
	struct ctl_table_header *h = nullptr;
	const struct qstr *name = &dentry->d_name;
	const struct ctl_table *p;
	struct inode *inode;
	struct dentry *err = static_cast<struct dentry *>(ERR_PTR(-ENOENT));
	struct ctl_dir *ctl_dir;

	if (IS_ERR(head))
		return static_cast<struct dentry *>(ERR_CAST(head));
	ctl_dir = container_of(head, struct ctl_dir, header);
	p = lookup_entry(&h, ctl_dir, (const char *)name->name, name->len);
	if (!p) {
		// A negative entry, dropped at once like every name here.
		d_add(dentry, nullptr);
		err = nullptr;
		goto out;
	}
	inode = proc_sys_make_inode(dir->i_sb, h ? h : head, p);
	if (IS_ERR(inode))
		err = static_cast<struct dentry *>(ERR_CAST(inode));
	else
		err = d_splice_alias(inode, dentry);
	if (h)
		sysctl_head_finish(h);
out:
	sysctl_head_finish(head);
	return err;
}

static ssize_t proc_sys_call_handler(struct kiocb *iocb, struct iov_iter *iter, int write)
{
	struct inode *inode = file_inode(iocb->ki_filp);
	struct ctl_table_header *head = grab_header(inode);
	const struct ctl_table *table = PROC_I(inode)->sysctl_entry;
	size_t count = iov_iter_count(iter);
	char *kbuf;
	ssize_t error;

	if (IS_ERR(head))
		return PTR_ERR(head);

	// The caller must be allowed the operation by the entry's own mode.
	error = -EPERM;
	if (sysctl_perm(head, table, write ? MAY_WRITE : MAY_READ))
		goto out;
	error = -EINVAL;
	if (!table->proc_handler)
		goto out;
	error = -ENOMEM;
	if (count >= KMALLOC_MAX_SIZE)
		goto out;
	kbuf = static_cast<char *>(kvzalloc(count + 1, GFP_KERNEL));
	if (!kbuf)
		goto out;
	if (write) {
		error = -EFAULT;
		if (copy_from_iter(kbuf, count, iter) != count)
			goto out_free_buf;
		kbuf[count] = '\0';
	}

	error = table->proc_handler(table, write, kbuf, &count, &iocb->ki_pos);
	if (error)
		goto out_free_buf;

	if (!write) {
		error = -EFAULT;
		if (copy_to_iter(kbuf, count, iter) < count)
			goto out_free_buf;
	}
	error = count;
out_free_buf:
	kvfree(kbuf);
out:
	sysctl_head_finish(head);
	return error;
}

static ssize_t proc_sys_read(struct kiocb *iocb, struct iov_iter *iter)
{
	return proc_sys_call_handler(iocb, iter, 0);
}

static ssize_t proc_sys_write(struct kiocb *iocb, struct iov_iter *iter)
{
	return proc_sys_call_handler(iocb, iter, 1);
}

static int proc_sys_open(struct inode *inode, struct file *filp)
{
	struct ctl_table_header *head = grab_header(inode);
	const struct ctl_table *table = PROC_I(inode)->sysctl_entry;
	if (IS_ERR(head))
		return PTR_ERR(head);
	if (table->poll)
		filp->private_data = (void *)(long)atomic_read(&table->poll->event);
	sysctl_head_finish(head);
	return 0;
}

// A poller of an entry with a change counter learns of each change once:
// the file keeps the counter value it last reported.
static __poll_t proc_sys_poll(struct file *filp, poll_table *wait)
{
	struct inode *inode = file_inode(filp);
	struct ctl_table_header *head = grab_header(inode);
	const struct ctl_table *table = PROC_I(inode)->sysctl_entry;
	__poll_t ret = POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;

	if (IS_ERR(head))
		return POLLERR | POLLHUP;
	if (table->proc_handler && table->poll) {
		unsigned long event = (unsigned long)filp->private_data;
		poll_wait(filp, &table->poll->wait, wait);
		if (event != (unsigned long)atomic_read(&table->poll->event)) {
			filp->private_data = (void *)(long)atomic_read(&table->poll->event);
			ret = POLLIN | POLLRDNORM | POLLERR | POLLPRI;
		}
	}
	sysctl_head_finish(head);
	return ret;
}

static int proc_sys_readdir(struct file *file, struct dir_context *ctx)
{
	struct ctl_table_header *head = grab_header(file_inode(file));
	struct ctl_table_header *h = nullptr;
	const struct ctl_table *entry;
	struct ctl_dir *ctl_dir;
	unsigned long pos;

	if (IS_ERR(head))
		return PTR_ERR(head);
	ctl_dir = container_of(head, struct ctl_dir, header);

	if (ctx->pos == 0) {
		if (!proc_emit(ctx, ".", 1, file_inode(file)->i_ino, DT_DIR))
			goto out;
		ctx->pos = 1;
	}
	if (ctx->pos == 1) {
		struct dentry *p = file->f_path.dentry->d_parent;
		if (!proc_emit(ctx, "..", 2, d_inode(p)->i_ino, DT_DIR))
			goto out;
		ctx->pos = 2;
	}
	pos = 2;
	for (first_entry(ctl_dir, &h, &entry); h; next_entry(&h, &entry)) {
		if (pos++ < (unsigned long)ctx->pos)
			continue;
		// The inode number is made at lookup: list a stable one.
		u64 ino = 1;
		unsigned int type = S_ISDIR(entry->mode) ? DT_DIR : DT_REG;
		if (!proc_emit(ctx, entry->procname, strlen(entry->procname), ino, type)) {
			sysctl_head_finish(h);
			break;
		}
		ctx->pos = pos;
	}
out:
	sysctl_head_finish(head);
	return 0;
}

static int proc_sys_permission(struct mnt_idmap *, struct inode *inode, int mask)
{
	// Executing a sysctl file is never allowed.
	if ((mask & MAY_EXEC) && S_ISREG(inode->i_mode))
		return -EACCES;
	struct ctl_table_header *head = grab_header(inode);
	if (IS_ERR(head))
		return PTR_ERR(head);
	const struct ctl_table *table = PROC_I(inode)->sysctl_entry;
	int error;
	if (!table)
		error = mask & MAY_WRITE ? -EACCES : 0;
	else
		error = sysctl_perm(head, table, mask & ~MAY_NOT_BLOCK);
	sysctl_head_finish(head);
	return error;
}

static int proc_sys_setattr(struct mnt_idmap *, struct dentry *dentry, struct iattr *attr)
{
	struct inode *inode = d_inode(dentry);
	if (attr->ia_valid & (ATTR_MODE | ATTR_UID | ATTR_GID))
		return -EPERM;
	int error = setattr_prepare(&nop_mnt_idmap, dentry, attr);
	if (error)
		return error;
	setattr_copy(&nop_mnt_idmap, inode, attr);
	return 0;
}

static int proc_sys_getattr(struct mnt_idmap *, const struct path *path, struct kstat *stat,
			    u32 request_mask, unsigned int)
{
	struct inode *inode = d_inode(path->dentry);
	struct ctl_table_header *head = grab_header(inode);
	const struct ctl_table *table = PROC_I(inode)->sysctl_entry;
	if (IS_ERR(head))
		return PTR_ERR(head);
	generic_fillattr(&nop_mnt_idmap, request_mask, inode, stat);
	if (table)
		stat->mode = (stat->mode & S_IFMT) | table->mode;
	sysctl_head_finish(head);
	return 0;
}

const struct file_operations proc_sys_file_operations = {
	.llseek = default_llseek,
	.read_iter = proc_sys_read,
	.write_iter = proc_sys_write,
	.open = proc_sys_open,
	.poll = proc_sys_poll,
};

const struct file_operations proc_sys_dir_file_operations = {
	.llseek = generic_file_llseek,
	.iterate_shared = proc_sys_readdir,
};

const struct inode_operations proc_sys_inode_operations = {
	.permission = proc_sys_permission,
	.setattr = proc_sys_setattr,
	.getattr = proc_sys_getattr,
};

const struct inode_operations proc_sys_dir_operations = {
	.lookup = proc_sys_lookup,
	.permission = proc_sys_permission,
	.setattr = proc_sys_setattr,
	.getattr = proc_sys_getattr,
};

extern "C" int __init proc_sys_init(void)
{
	struct ctl_dir *dir = &sysctl_table_root.default_set.dir;
	init_header(&dir->header, &sysctl_table_root, &sysctl_table_root.default_set, nullptr,
		    root_table, 1);
	dir->root = RB_ROOT;

	struct proc_dir_entry *proc_sys_root = proc_mkdir("sys", nullptr);
	if (!proc_sys_root)
		return -ENOMEM;
	proc_sys_root->proc_iops = &proc_sys_dir_operations;
	proc_sys_root->proc_dir_ops = &proc_sys_dir_file_operations;
	proc_sys_root->proc_dops = &proc_sys_dentry_operations;
	proc_sys_root->nlink = 0;
	return 0;
}

// ---- Boot arguments ----

static struct vfsmount *sysctl_proc_mnt;

static int process_sysctl_arg(char *param, char *val, const char *, void *)
{
	char *path;
	struct file *file;
	loff_t pos = 0;
	ssize_t wret;
	size_t len;

	if (strncmp(param, "sysctl", sizeof("sysctl") - 1) == 0) {
		param += sizeof("sysctl") - 1;
		if (param[0] != '/' && param[0] != '.')
			return 0;
		param++;
	} else {
		const char *alias = sysctl_find_alias(param);
		if (!alias)
			return 0;
		param = const_cast<char *>(alias);
	}
	if (!val)
		return -EINVAL;
	len = strlen(val);
	if (len == 0)
		return -EINVAL;

	if (!sysctl_proc_mnt) {
		struct file_system_type *proc_fs_type = get_fs_type("proc");
		if (!proc_fs_type) {
			pr_err("Failed to find procfs to set sysctl from command line\n");
			return 0;
		}
		sysctl_proc_mnt = vfs_kern_mount(proc_fs_type, 0, "proc", nullptr);
		put_filesystem(proc_fs_type);
		if (IS_ERR(sysctl_proc_mnt)) {
			pr_err("Failed to mount procfs to set sysctl from command line\n");
			sysctl_proc_mnt = nullptr;
			return 0;
		}
	}

	path = kasprintf(GFP_KERNEL, "sys/%s", param);
	if (!path)
		panic("%s: Failed to allocate path for %s\n", __func__, param);
	for (char *p = path; *p; p++)
		if (*p == '.')
			*p = '/';

	struct path root = {.mnt = sysctl_proc_mnt, .dentry = sysctl_proc_mnt->mnt_root};
	file = file_open_root(&root, path, O_WRONLY, 0);
	if (IS_ERR(file)) {
		int err = PTR_ERR(file);
		if (err == -ENOENT)
			pr_err("Failed to set sysctl parameter '%s=%s': parameter not found\n", param, val);
		else if (err == -EACCES)
			pr_err("Failed to set sysctl parameter '%s=%s': permission denied (read-only?)\n",
			       param, val);
		else
			pr_err("Error %pe opening proc file to set sysctl parameter '%s=%s'\n", file,
			       param, val);
		goto out;
	}
	wret = kernel_write(file, val, len, &pos);
	if (wret < 0) {
		if (wret == -EINVAL)
			pr_err("Failed to set sysctl parameter '%s=%s': invalid value\n", param, val);
		else
			pr_err("Error %pe writing to proc file to set sysctl parameter '%s=%s'\n",
			       ERR_PTR(wret), param, val);
	} else if ((size_t)wret != len) {
		pr_err("Wrote only %zd bytes of %zu writing to proc file %s to set sysctl parameter '%s=%s\n",
		       wret, len, path, param, val);
	}
	fput(file);
out:
	kfree(path);
	return 0;
}

extern "C" void do_sysctl_args(void)
{
	char *command_line = kstrdup(saved_command_line, GFP_KERNEL);
	if (!command_line)
		panic("%s: Failed to allocate copy of command line\n", __func__);
	parse_args("Setting sysctl args", command_line, nullptr, 0, -1, -1, nullptr,
		   process_sysctl_arg);
	if (sysctl_proc_mnt) {
		kern_unmount(sysctl_proc_mnt);
		sysctl_proc_mnt = nullptr;
	}
	kfree(command_line);
}
