// The inode cache: inodes by (super block, number), their references,
// link counts, times and eviction; the bad inode.

#include <kavro/fs.h>
#include <kavro/cdev.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/printk.h>
#include <kavro/bug.h>
#include <kavro/timekeeping.h>
#include <kavro/init.h>
#include <kavro/cache.h>
#include <kavro/pipe_fs_i.h>
#include <kavro/rcupdate.h>
#include <kavro/sysctl.h>
#include <kavro/shrinker.h>
#include <kavro/lockdep.h>
#include "internal.h"

static struct kmem_cache *inode_cachep;
static DEFINE_SPINLOCK(inode_hash_lock);
#define I_HASHBITS 10
static struct hlist_head inode_hashtable[1 << I_HASHBITS];
static atomic_long_t nr_inodes;
static atomic_long_t nr_unused; // on an inode LRU

static struct hlist_head *inode_hash(struct super_block *sb, unsigned long ino)
{
	unsigned long h = ino ^ ((unsigned long)sb / L1_CACHE_BYTES);
	h = h ^ (h >> I_HASHBITS) ^ (h >> (2 * I_HASHBITS));
	return &inode_hashtable[h & ((1 << I_HASHBITS) - 1)];
}

static const struct address_space_operations empty_aops = {};
static const struct inode_operations empty_iops = {};
static const struct file_operations no_open_fops = {};

extern "C" int inode_init_always(struct super_block *sb, struct inode *inode)
{
	inode->i_sb = sb;
	inode->i_blkbits = sb->s_blocksize_bits;
	inode->i_flags = 0;
	atomic_set(&inode->i_count, 1);
	atomic_set(&inode->i_writecount, 0);
	inode->i_op = &empty_iops;
	inode->i_fop = &no_open_fops;
	inode->i_nlink = 1;
	inode->i_uid = GLOBAL_ROOT_UID;
	inode->i_gid = GLOBAL_ROOT_GID;
	inode->i_size = 0;
	inode->i_blocks = 0;
	inode->i_rdev = 0;
	inode->i_state = 0;
	inode->i_link = nullptr;
	inode->i_private = nullptr;
	spin_lock_init(&inode->i_lock);
	mutex_init(&inode->i_rwsem);
	INIT_HLIST_NODE(&inode->i_hash);
	INIT_LIST_HEAD(&inode->i_sb_list);
	INIT_LIST_HEAD(&inode->i_lru);
	INIT_HLIST_HEAD(&inode->i_dentry);
	inode->i_cdev = nullptr;
	INIT_LIST_HEAD(&inode->i_devices);
	struct address_space *mapping = &inode->i_data;
	mapping->host = inode;
	mapping->a_ops = &empty_aops;
	mapping->flags = 0;
	mapping->nrpages = 0;
	mapping->gfp_mask = GFP_HIGHUSER_MOVABLE;
	mapping->wb_err = 0;
	mapping->i_private_data = nullptr;
	xa_init(&mapping->i_pages);
	init_rwsem(&mapping->invalidate_lock);
	mapping->i_mmap = RB_ROOT_CACHED;
	init_rwsem(&mapping->i_mmap_rwsem);
	inode->i_mapping = mapping;
	return 0;
}

static struct inode *alloc_inode(struct super_block *sb)
{
	const struct super_operations *ops = sb->s_op;
	struct inode *inode;
	if (ops && ops->alloc_inode)
		inode = ops->alloc_inode(sb);
	else
		inode = static_cast<struct inode *>(kmem_cache_alloc(inode_cachep, GFP_KERNEL));
	if (!inode)
		return nullptr;
	memset(inode, 0, sizeof(*inode));
	inode_init_always(sb, inode);
	atomic_long_inc(&nr_inodes);
	return inode;
}

static void free_inode_default(struct inode *inode) { kmem_cache_free(inode_cachep, inode); }

static void i_callback(struct rcu_head *head)
{
	struct inode *inode = container_of(head, struct inode, i_rcu);
	inode->i_free(inode);
}

// The memory goes back a grace period later: a path walk without
// references may still read it. The super block may be gone by then, so
// the way to free it is taken now.
static void destroy_inode(struct inode *inode)
{
	atomic_long_dec(&nr_inodes);
	const struct super_operations *ops = inode->i_sb->s_op;
	if (ops && ops->destroy_inode) {
		ops->destroy_inode(inode);
		return;
	}
	inode->i_free = (ops && ops->free_inode) ? ops->free_inode : free_inode_default;
	call_rcu(&inode->i_rcu, i_callback);
}

extern "C" void inode_sb_list_add(struct inode *inode)
{
	struct super_block *sb = inode->i_sb;
	spin_lock(&sb->s_inode_list_lock);
	list_add(&inode->i_sb_list, &sb->s_inodes);
	spin_unlock(&sb->s_inode_list_lock);
}

static void inode_sb_list_del(struct inode *inode)
{
	struct super_block *sb = inode->i_sb;
	spin_lock(&sb->s_inode_list_lock);
	list_del_init(&inode->i_sb_list);
	spin_unlock(&sb->s_inode_list_lock);
}

extern "C" struct inode *new_inode_pseudo(struct super_block *sb) { return alloc_inode(sb); }

extern "C" struct inode *new_inode(struct super_block *sb)
{
	struct inode *inode = alloc_inode(sb);
	if (inode)
		inode_sb_list_add(inode);
	return inode;
}

// Inode numbers for file systems without their own: 32-bit, never 0.
extern "C" unsigned int get_next_ino(void)
{
	static atomic_t last_ino;
	unsigned int res;
	do {
		res = (unsigned int)atomic_inc_return(&last_ino);
	} while (!res);
	return res;
}

static struct inode *find_inode_fast(struct super_block *sb, unsigned long ino)
{
	struct inode *inode;
	hlist_for_each_entry(inode, inode_hash(sb, ino), i_hash) {
		if (inode->i_ino == ino && inode->i_sb == sb) {
			if (inode->i_state & (I_FREEING | I_WILL_FREE))
				continue;
			atomic_inc(&inode->i_count);
			return inode;
		}
	}
	return nullptr;
}

extern "C" struct inode *ilookup(struct super_block *sb, unsigned long ino)
{
	spin_lock(&inode_hash_lock);
	struct inode *inode = find_inode_fast(sb, ino);
	spin_unlock(&inode_hash_lock);
	return inode;
}

extern "C" struct inode *iget_locked(struct super_block *sb, unsigned long ino)
{
	struct inode *inode = ilookup(sb, ino);
	if (inode)
		return inode;
	struct inode *fresh = alloc_inode(sb);
	if (!fresh)
		return nullptr;
	spin_lock(&inode_hash_lock);
	inode = find_inode_fast(sb, ino);
	if (inode) {
		spin_unlock(&inode_hash_lock);
		destroy_inode(fresh);
		return inode;
	}
	fresh->i_ino = ino;
	fresh->i_state = I_NEW;
	hlist_add_head(&fresh->i_hash, inode_hash(sb, ino));
	spin_unlock(&inode_hash_lock);
	inode_sb_list_add(fresh);
	return fresh;
}

extern "C" void unlock_new_inode(struct inode *inode)
{
	spin_lock(&inode->i_lock);
	inode->i_state &= ~I_NEW;
	spin_unlock(&inode->i_lock);
}

extern "C" void iget_failed(struct inode *inode)
{
	make_bad_inode(inode);
	unlock_new_inode(inode);
	iput(inode);
}

extern "C" void ihold(struct inode *inode) { WARN_ON(atomic_inc_return(&inode->i_count) < 2); }

extern "C" struct inode *igrab(struct inode *inode)
{
	spin_lock(&inode->i_lock);
	if (inode->i_state & (I_FREEING | I_WILL_FREE)) {
		spin_unlock(&inode->i_lock);
		return nullptr;
	}
	atomic_inc(&inode->i_count);
	spin_unlock(&inode->i_lock);
	return inode;
}

extern "C" void clear_inode(struct inode *inode)
{
	BUG_ON(inode->i_data.nrpages);
	inode->i_state = I_FREEING | I_CLEAR;
}

static void evict(struct inode *inode)
{
	const struct super_operations *op = inode->i_sb->s_op;
	inode_sb_list_del(inode);
	if (op && op->evict_inode) {
		op->evict_inode(inode);
	} else {
		truncate_inode_pages_final(&inode->i_data);
		clear_inode(inode);
	}
	if (S_ISCHR(inode->i_mode) && inode->i_cdev)
		cd_forget(inode);
	spin_lock(&inode_hash_lock);
	hlist_del_init(&inode->i_hash);
	spin_unlock(&inode_hash_lock);
	if (S_ISLNK(inode->i_mode) && inode->i_link &&
	    (inode->i_op == &simple_symlink_inode_operations ||
	     inode->i_op == &page_symlink_inode_operations))
		kfree(inode->i_link);
	destroy_inode(inode);
}

extern "C" int generic_delete_inode(struct inode *) { return 1; }

extern "C" int generic_drop_inode(struct inode *inode)
{
	return !inode->i_nlink || hlist_unhashed(&inode->i_hash);
}

// Whether an unused inode's pages allow it on the LRU: none at all.
static bool can_cache_unused(struct inode *inode)
{
	return !inode->i_data.nrpages;
}

// Onto the super block's LRU (i_lock held), or marked used again there.
static void inode_lru_add(struct inode *inode, bool rotate)
{
	lockdep_assert_held(&inode->i_lock);
	if (inode->i_state & (I_DIRTY_SYNC | I_DIRTY_DATASYNC | I_DIRTY_PAGES | I_FREEING |
			      I_WILL_FREE))
		return;
	if (atomic_read(&inode->i_count) || !(inode->i_sb->s_flags & SB_ACTIVE) ||
	    !can_cache_unused(inode))
		return;
	if (list_lru_add_obj(&inode->i_sb->s_inode_lru, &inode->i_lru))
		atomic_long_inc(&nr_unused);
	else if (rotate)
		inode->i_state |= I_REFERENCED;
}

extern "C" void inode_add_lru(struct inode *inode) { inode_lru_add(inode, false); }

static void inode_lru_del(struct inode *inode)
{
	if (list_lru_del_obj(&inode->i_sb->s_inode_lru, &inode->i_lru))
		atomic_long_dec(&nr_unused);
}

// The last reference to an inode went: the file system decides whether
// it is kept cached (on its super block's LRU, for reclaim to evict) or
// evicted now. The in-memory file systems here drop every inode.
extern "C" void iput(struct inode *inode)
{
	if (!inode)
		return;
	if (!atomic_dec_and_test(&inode->i_count))
		return;
	const struct super_operations *op = inode->i_sb->s_op;
	int drop = (op && op->drop_inode) ? op->drop_inode(inode) : generic_drop_inode(inode);
	spin_lock(&inode->i_lock);
	if (!drop && !(inode->i_state & I_DONTCACHE) && (inode->i_sb->s_flags & SB_ACTIVE)) {
		inode_lru_add(inode, true);
		spin_unlock(&inode->i_lock);
		return;
	}
	inode->i_state |= I_FREEING;
	spin_unlock(&inode->i_lock);
	inode_lru_del(inode);
	evict(inode);
}

static void dispose_list(struct list_head *head)
{
	while (!list_empty(head)) {
		struct inode *inode = list_first_entry(head, struct inode, i_lru);
		list_del_init(&inode->i_lru);
		evict(inode);
		cond_resched();
	}
}

// Reclaim's choice among unused inodes: used or busy ones leave the LRU,
// those used again get a second chance, the others are evicted.
static enum lru_status inode_lru_isolate(struct list_head *item, struct list_lru_one *lru,
					 void *arg)
{
	struct inode *inode = container_of(item, struct inode, i_lru);
	if (!spin_trylock(&inode->i_lock))
		return LRU_SKIP;
	if (atomic_read(&inode->i_count) || (inode->i_state & ~I_REFERENCED) ||
	    !can_cache_unused(inode)) {
		list_lru_isolate(lru, item);
		spin_unlock(&inode->i_lock);
		atomic_long_dec(&nr_unused);
		return LRU_REMOVED;
	}
	if (inode->i_state & I_REFERENCED) {
		inode->i_state &= ~I_REFERENCED;
		spin_unlock(&inode->i_lock);
		return LRU_ROTATE;
	}
	inode->i_state |= I_FREEING;
	list_lru_isolate_move(lru, item, static_cast<struct list_head *>(arg));
	spin_unlock(&inode->i_lock);
	atomic_long_dec(&nr_unused);
	return LRU_REMOVED;
}

extern "C" long prune_icache_sb(struct super_block *sb, struct shrink_control *sc)
{
	LIST_HEAD(freeable);
	long freed = (long)list_lru_walk_one(&sb->s_inode_lru, sc->nid, sc->memcg,
					     inode_lru_isolate, &freeable, &sc->nr_to_scan);
	dispose_list(&freeable);
	return freed;
}

// At unmount: every unused inode goes (busy ones are reported after).
extern "C" void evict_inodes(struct super_block *sb)
{
	LIST_HEAD(dispose);
	struct inode *inode;
	spin_lock(&sb->s_inode_list_lock);
	list_for_each_entry(inode, &sb->s_inodes, i_sb_list) {
		if (atomic_read(&inode->i_count))
			continue;
		spin_lock(&inode->i_lock);
		if (atomic_read(&inode->i_count) ||
		    (inode->i_state & (I_NEW | I_FREEING | I_WILL_FREE))) {
			spin_unlock(&inode->i_lock);
			continue;
		}
		inode->i_state |= I_FREEING;
		spin_unlock(&inode->i_lock);
		inode_lru_del(inode);
		list_add(&inode->i_lru, &dispose);
	}
	spin_unlock(&sb->s_inode_list_lock);
	dispose_list(&dispose);
}

// Block devices have no registry yet: opening their nodes finds no
// driver. Character devices go through the cdev registry.
static int no_device_open(struct inode *, struct file *) { return -ENXIO; }

extern "C" void init_special_inode(struct inode *inode, umode_t mode, dev_t rdev)
{
	static const struct file_operations device_fops = {.open = no_device_open};
	static const struct file_operations socket_fops = {.open = no_device_open};
	inode->i_mode = mode;
	if (S_ISCHR(mode)) {
		inode->i_fop = &def_chr_fops;
		inode->i_rdev = rdev;
	} else if (S_ISBLK(mode)) {
		inode->i_fop = &device_fops;
		inode->i_rdev = rdev;
	} else if (S_ISFIFO(mode)) {
		inode->i_fop = &pipefifo_fops;
	} else if (S_ISSOCK(mode)) {
		inode->i_fop = &socket_fops;
	} else {
		pr_debug("init_special_inode: bogus i_mode (%o) for inode %s:%lu\n", mode,
			 inode->i_sb->s_id, inode->i_ino);
	}
}

extern "C" void inode_init_owner(struct mnt_idmap *, struct inode *inode, const struct inode *dir,
				 umode_t mode)
{
	inode->i_uid = current_fsuid();
	if (dir && (dir->i_mode & S_ISGID)) {
		inode->i_gid = dir->i_gid;
		if (S_ISDIR(mode))
			mode |= S_ISGID;
		else if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP) &&
			 !in_group_p(inode->i_gid) && !capable(CAP_FSETID))
			mode &= ~S_ISGID;
	} else {
		inode->i_gid = current_fsgid();
	}
	inode->i_mode = mode;
}

extern "C" void set_nlink(struct inode *inode, unsigned int nlink) { inode->i_nlink = nlink; }

extern "C" void inc_nlink(struct inode *inode) { inode->i_nlink++; }

extern "C" void drop_nlink(struct inode *inode)
{
	WARN_ON(inode->i_nlink == 0);
	if (inode->i_nlink)
		inode->i_nlink--;
}

extern "C" void clear_nlink(struct inode *inode) { inode->i_nlink = 0; }

extern "C" void mark_inode_dirty(struct inode *) {}

extern "C" struct timespec64 timestamp_truncate(struct timespec64 t, struct inode *inode)
{
	struct super_block *sb = inode->i_sb;
	unsigned int gran = sb->s_time_gran;
	if (t.tv_sec > sb->s_time_max) {
		t.tv_sec = sb->s_time_max;
		t.tv_nsec = 0;
	} else if (t.tv_sec < sb->s_time_min) {
		t.tv_sec = sb->s_time_min;
		t.tv_nsec = 0;
	}
	if (gran == 1000000000)
		t.tv_nsec = 0;
	else if (gran > 1)
		t.tv_nsec -= t.tv_nsec % gran;
	return t;
}

extern "C" struct timespec64 current_time(struct inode *inode)
{
	struct timespec64 now;
	ktime_get_coarse_real_ts64(&now);
	return timestamp_truncate(now, inode);
}

extern "C" struct timespec64 inode_set_ctime_current(struct inode *inode)
{
	return inode_set_ctime_to_ts(inode, current_time(inode));
}

extern "C" void touch_atime(const struct path *path)
{
	struct inode *inode = path->dentry->d_inode;
	if (inode->i_flags & S_NOATIME)
		return;
	if (path->mnt && (path->mnt->mnt_flags & (MNT_NOATIME | MNT_READONLY)))
		return;
	// Relative access time: only when the access time is older than the
	// last change or modification, or a day old.
	struct timespec64 now = current_time(inode);
	if (timespec64_compare(&inode->i_mtime, &inode->i_atime) < 0 &&
	    timespec64_compare(&inode->i_ctime, &inode->i_atime) < 0 &&
	    now.tv_sec - inode->i_atime.tv_sec < 24 * 60 * 60)
		return;
	inode->i_atime = now;
}

extern "C" int file_update_time(struct file *file)
{
	struct inode *inode = file_inode(file);
	struct timespec64 now = current_time(inode);
	inode->i_mtime = now;
	inode->i_ctime = now;
	return 0;
}

extern "C" int file_remove_privs(struct file *file)
{
	struct inode *inode = file_inode(file);
	if (!S_ISREG(inode->i_mode))
		return 0;
	umode_t kill = S_ISUID;
	if ((inode->i_mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP))
		kill |= S_ISGID;
	if ((inode->i_mode & kill) && !capable(CAP_FSETID))
		inode->i_mode &= ~kill;
	return 0;
}

// The bad inode: every operation fails with -EIO.
static struct dentry *bad_lookup(struct inode *, struct dentry *, unsigned int)
{
	return static_cast<struct dentry *>(ERR_PTR(-EIO));
}
static int bad_permission(struct mnt_idmap *, struct inode *, int) { return -EIO; }
static int bad_getattr(struct mnt_idmap *, const struct path *, struct kstat *, u32, unsigned int)
{
	return -EIO;
}
static int bad_setattr(struct mnt_idmap *, struct dentry *, struct iattr *) { return -EIO; }
static int bad_create(struct mnt_idmap *, struct inode *, struct dentry *, umode_t, bool)
{
	return -EIO;
}
static int bad_open(struct inode *, struct file *) { return -EIO; }
static const struct inode_operations bad_inode_ops = {
	.lookup = bad_lookup,
	.permission = bad_permission,
	.create = bad_create,
	.setattr = bad_setattr,
	.getattr = bad_getattr,
};
static const struct file_operations bad_file_ops = {.open = bad_open};

extern "C" void make_bad_inode(struct inode *inode)
{
	// Unhashed, so the next lookup of the number reads a fresh inode.
	spin_lock(&inode_hash_lock);
	hlist_del_init(&inode->i_hash);
	spin_unlock(&inode_hash_lock);
	inode->i_mode = S_IFREG;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
	inode->i_op = &bad_inode_ops;
	inode->i_fop = &bad_file_ops;
}

extern "C" bool is_bad_inode(struct inode *inode) { return inode->i_op == &bad_inode_ops; }

extern "C" long nr_inodes_in_use(void) { return atomic_long_read(&nr_inodes); }

// /proc/sys/fs/inode-nr (the first two) and inode-state (all seven).
static unsigned long inodes_stat[7];

static int proc_nr_inodes(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			  loff_t *ppos)
{
	long n = atomic_long_read(&nr_inodes), u = atomic_long_read(&nr_unused);
	inodes_stat[0] = n < 0 ? 0 : (unsigned long)n;
	inodes_stat[1] = u < 0 ? 0 : (unsigned long)u;
	return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

static const struct ctl_table inodes_sysctls[] = {
	{.procname = "inode-nr", .data = &inodes_stat, .maxlen = 2 * sizeof(long), .mode = 0444,
	 .proc_handler = proc_nr_inodes},
	{.procname = "inode-state", .data = &inodes_stat, .maxlen = 7 * sizeof(long), .mode = 0444,
	 .proc_handler = proc_nr_inodes},
};

static int __init init_fs_inode_sysctls(void)
{
	register_sysctl_init("fs", inodes_sysctls);
	return 0;
}
fs_initcall(init_fs_inode_sysctls);

extern "C" void inode_init_early(void)
{
	for (auto &h : inode_hashtable)
		INIT_HLIST_HEAD(&h);
}

extern "C" void inode_init(void)
{
	inode_cachep = kmem_cache_create("inode_cache", sizeof(struct inode), alignof(struct inode),
					 SLAB_PANIC | SLAB_HWCACHE_ALIGN, nullptr);
}
