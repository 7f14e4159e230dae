// Super blocks, file-system types, mount contexts and their parameters.

#include <kavro/fs.h>
#include <kavro/fs_context.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/printk.h>
#include <kavro/bug.h>
#include <kavro/kstrtox.h>
#include <kavro/idr.h>
#include <kavro/wait_bit.h>
#include <kavro/percpu-rwsem.h>
#include <kavro/workqueue.h>
#include <kavro/sched.h>
#include <kavro/mount.h>
#include <kavro/shrinker.h>
#include "internal.h"

static DEFINE_SPINLOCK(sb_lock);
static LIST_HEAD(super_blocks);
static long nr_supers;

// --- File-system types ---

static struct file_system_type *file_systems;
static DEFINE_SPINLOCK(file_systems_lock);

static struct file_system_type **find_filesystem(const char *name, unsigned int len)
{
	struct file_system_type **p;
	for (p = &file_systems; *p; p = &(*p)->next)
		if (strncmp((*p)->name, name, len) == 0 && !(*p)->name[len])
			break;
	return p;
}

extern "C" int register_filesystem(struct file_system_type *fs)
{
	BUG_ON(strchr(fs->name, '.'));
	if (fs->next)
		return -EBUSY;
	spin_lock(&file_systems_lock);
	struct file_system_type **p = find_filesystem(fs->name, strlen(fs->name));
	int res = *p ? -EBUSY : 0;
	if (!res)
		*p = fs;
	spin_unlock(&file_systems_lock);
	return res;
}

extern "C" int unregister_filesystem(struct file_system_type *fs)
{
	spin_lock(&file_systems_lock);
	for (struct file_system_type **tmp = &file_systems; *tmp; tmp = &(*tmp)->next) {
		if (fs == *tmp) {
			*tmp = fs->next;
			fs->next = nullptr;
			spin_unlock(&file_systems_lock);
			return 0;
		}
	}
	spin_unlock(&file_systems_lock);
	return -EINVAL;
}

extern "C" struct file_system_type *get_fs_type(const char *name)
{
	// "type.subtype" names the type before the dot.
	const char *dot = strchr(name, '.');
	unsigned int len = dot ? dot - name : strlen(name);
	spin_lock(&file_systems_lock);
	struct file_system_type *fs = *find_filesystem(name, len);
	spin_unlock(&file_systems_lock);
	return fs;
}

extern "C" void put_filesystem(struct file_system_type *) {}

// --- Anonymous device numbers (major 0) ---

static DEFINE_IDA(unnamed_dev_ida);

extern "C" int get_anon_bdev(dev_t *p)
{
	int dev = ida_alloc_range(&unnamed_dev_ida, 1, (1 << MINORBITS) - 1, GFP_ATOMIC);
	if (dev == -ENOSPC)
		dev = -EMFILE;
	if (dev < 0)
		return dev;
	*p = MKDEV(0, dev);
	return 0;
}

extern "C" void free_anon_bdev(dev_t dev) { ida_free(&unnamed_dev_ida, MINOR(dev)); }

extern "C" int set_anon_super(struct super_block *s, void *) { return get_anon_bdev(&s->s_dev); }

// --- Super blocks ---

static void free_sb_writers(struct super_block *s, int levels)
{
	for (int i = 0; i < levels; i++)
		percpu_free_rwsem(&s->s_writers.rw_sem[i]);
	kfree(s->s_writers.rw_sem);
}

// The cache shrinker of a super block: its unused names and inodes.
static unsigned long super_cache_count(struct shrinker *shrink, struct shrink_control *sc)
{
	struct super_block *sb = static_cast<struct super_block *>(shrink->private_data);
	// Nothing is read before the super block is complete.
	if (!(READ_ONCE(sb->s_flags) & SB_BORN))
		return 0;
	smp_rmb();
	unsigned long total = list_lru_count_one(&sb->s_dentry_lru, sc->nid, sc->memcg) +
			      list_lru_count_one(&sb->s_inode_lru, sc->nid, sc->memcg);
	if (!total)
		return SHRINK_EMPTY;
	const unsigned long pressure = 100; // vfs_cache_pressure: neither favoured nor spared
	return (total / 100) * pressure + ((total % 100) * pressure) / 100;
}

// share(x) of n split over total in proportion, without overflow.
static unsigned long share(unsigned long n, unsigned long x, unsigned long total)
{
	return (n / total) * x + ((n % total) * x) / total;
}

static unsigned long super_cache_scan(struct shrinker *shrink, struct shrink_control *sc)
{
	struct super_block *sb = static_cast<struct super_block *>(shrink->private_data);
	if (!(sc->gfp_mask & __GFP_FS))
		return SHRINK_STOP;
	// Reclaim never waits for an unmount or a remount.
	if (!mutex_trylock(&sb->s_umount))
		return SHRINK_STOP;
	if (!(sb->s_flags & SB_BORN) || !sb->s_root || !atomic_read(&sb->s_active)) {
		mutex_unlock(&sb->s_umount);
		return SHRINK_STOP;
	}
	unsigned long d = list_lru_count_one(&sb->s_dentry_lru, sc->nid, sc->memcg);
	unsigned long i = list_lru_count_one(&sb->s_inode_lru, sc->nid, sc->memcg);
	unsigned long total = d + i + 1;
	unsigned long n = sc->nr_to_scan;
	// Names first: killing them is what makes their inodes unused.
	sc->nr_to_scan = share(n, d, total) + 1;
	long freed = prune_dcache_sb(sb, sc);
	sc->nr_to_scan = share(n, i, total) + 1;
	freed += prune_icache_sb(sb, sc);
	mutex_unlock(&sb->s_umount);
	return (unsigned long)freed;
}

static void destroy_unused_super(struct super_block *s)
{
	shrinker_free(s->s_shrink);
	list_lru_destroy(&s->s_dentry_lru);
	list_lru_destroy(&s->s_inode_lru);
	free_sb_writers(s, SB_FREEZE_LEVELS);
	kfree(s);
}

static struct super_block *alloc_super(struct file_system_type *type, int flags)
{
	struct super_block *s = static_cast<struct super_block *>(kzalloc(sizeof(*s), GFP_KERNEL));
	if (!s)
		return nullptr;
	s->s_writers.rw_sem = static_cast<struct percpu_rw_semaphore *>(
		kcalloc(SB_FREEZE_LEVELS, sizeof(struct percpu_rw_semaphore), GFP_KERNEL));
	if (!s->s_writers.rw_sem) {
		kfree(s);
		return nullptr;
	}
	for (int i = 0; i < SB_FREEZE_LEVELS; i++) {
		if (__percpu_init_rwsem(&s->s_writers.rw_sem[i], "sb_writers", nullptr)) {
			free_sb_writers(s, i);
			kfree(s);
			return nullptr;
		}
	}
	INIT_LIST_HEAD(&s->s_list);
	INIT_LIST_HEAD(&s->s_inodes);
	INIT_LIST_HEAD(&s->s_mounts);
	INIT_HLIST_NODE(&s->s_instances);
	list_lru_init(&s->s_dentry_lru);
	list_lru_init(&s->s_inode_lru);
	// Registered once the super block is published (sget_fc).
	s->s_shrink = shrinker_alloc(SHRINKER_NUMA_AWARE | SHRINKER_MEMCG_AWARE, "sb-%s", type->name);
	if (!s->s_shrink) {
		free_sb_writers(s, SB_FREEZE_LEVELS);
		kfree(s);
		return nullptr;
	}
	s->s_shrink->count_objects = super_cache_count;
	s->s_shrink->scan_objects = super_cache_scan;
	s->s_shrink->batch = 1024;
	s->s_shrink->private_data = s;
	spin_lock_init(&s->s_inode_list_lock);
	mutex_init(&s->s_umount);
	mutex_init(&s->s_vfs_rename_mutex);
	s->s_type = type;
	s->s_flags = flags;
	s->s_count = 1;
	atomic_set(&s->s_active, 1);
	s->s_maxbytes = MAX_LFS_FILESIZE;
	s->s_time_gran = 1000000000;
	s->s_time_min = (time64_t)1 << 63;
	s->s_time_max = (time64_t)(~0ULL >> 1);
	s->s_blocksize = 1024;
	s->s_blocksize_bits = 10;
	return s;
}

static void put_super(struct super_block *s)
{
	spin_lock(&sb_lock);
	bool last = --s->s_count == 0;
	if (last) {
		list_del_init(&s->s_list);
		nr_supers--;
	}
	spin_unlock(&sb_lock);
	if (last)
		destroy_unused_super(s);
}

extern "C" void generic_shutdown_super(struct super_block *sb)
{
	const struct super_operations *sop = sb->s_op;
	if (sb->s_root) {
		shrink_dcache_for_umount(sb);
		sb->s_flags &= ~SB_ACTIVE;
		evict_inodes(sb);
		if (sop && sop->put_super)
			sop->put_super(sb);
		spin_lock(&sb->s_inode_list_lock);
		bool busy = !list_empty(&sb->s_inodes);
		spin_unlock(&sb->s_inode_list_lock);
		if (busy)
			pr_err("VFS: Busy inodes after unmount of %s (%s)\n", sb->s_id, sb->s_type->name);
	}
	spin_lock(&sb_lock);
	hlist_del_init(&sb->s_instances);
	spin_unlock(&sb_lock);
}

extern "C" void kill_anon_super(struct super_block *sb)
{
	dev_t dev = sb->s_dev;
	generic_shutdown_super(sb);
	free_anon_bdev(dev);
}

extern "C" void kill_litter_super(struct super_block *sb)
{
	if (sb->s_root)
		d_genocide(sb->s_root);
	kill_anon_super(sb);
}

extern "C" void deactivate_locked_super(struct super_block *s)
{
	if (atomic_dec_and_test(&s->s_active)) {
		// No reclaim of its caches once the teardown starts.
		shrinker_free(s->s_shrink);
		s->s_shrink = nullptr;
		s->s_type->kill_sb(s);
		mutex_unlock(&s->s_umount);
		put_super(s);
	} else {
		mutex_unlock(&s->s_umount);
	}
}

extern "C" void deactivate_super(struct super_block *s)
{
	mutex_lock(&s->s_umount);
	deactivate_locked_super(s);
}

extern "C" struct super_block *sget_fc(struct fs_context *fc,
				       int (*test)(struct super_block *, struct fs_context *),
				       int (*set)(struct super_block *, struct fs_context *))
{
	struct file_system_type *type = fc->fs_type;
	if (test) {
		spin_lock(&sb_lock);
		struct super_block *old;
		hlist_for_each_entry(old, &type->fs_supers, s_instances) {
			if (test(old, fc) && atomic_inc_not_zero(&old->s_active)) {
				old->s_count++;
				spin_unlock(&sb_lock);
				mutex_lock(&old->s_umount);
				spin_lock(&sb_lock);
				old->s_count--;
				spin_unlock(&sb_lock);
				return old;
			}
		}
		spin_unlock(&sb_lock);
	}
	struct super_block *s = alloc_super(type, fc->sb_flags);
	if (!s)
		return static_cast<struct super_block *>(ERR_PTR(-ENOMEM));
	s->s_fs_info = fc->s_fs_info;
	int err = set(s, fc);
	if (err) {
		destroy_unused_super(s);
		return static_cast<struct super_block *>(ERR_PTR(err));
	}
	fc->s_fs_info = nullptr;
	strscpy(s->s_id, type->name, sizeof(s->s_id));
	mutex_lock(&s->s_umount);
	spin_lock(&sb_lock);
	list_add_tail(&s->s_list, &super_blocks);
	hlist_add_head(&s->s_instances, &type->fs_supers);
	nr_supers++;
	spin_unlock(&sb_lock);
	shrinker_register(s->s_shrink);
	return s;
}

static int set_anon_super_fc(struct super_block *sb, struct fs_context *)
{
	return set_anon_super(sb, nullptr);
}

static int test_single_super(struct super_block *, struct fs_context *) { return 1; }

static int vfs_get_super(struct fs_context *fc,
			 int (*test)(struct super_block *, struct fs_context *),
			 int (*fill_super)(struct super_block *, struct fs_context *))
{
	struct super_block *sb = sget_fc(fc, test, set_anon_super_fc);
	if (IS_ERR(sb))
		return PTR_ERR(sb);
	if (!sb->s_root) {
		int err = fill_super(sb, fc);
		if (err) {
			deactivate_locked_super(sb);
			return err;
		}
		sb->s_flags |= SB_ACTIVE;
	}
	fc->root = dget(sb->s_root);
	mutex_unlock(&sb->s_umount);
	return 0;
}

extern "C" int get_tree_nodev(struct fs_context *fc,
			      int (*fill_super)(struct super_block *, struct fs_context *))
{
	return vfs_get_super(fc, nullptr, fill_super);
}

extern "C" int get_tree_single(struct fs_context *fc,
			       int (*fill_super)(struct super_block *, struct fs_context *))
{
	return vfs_get_super(fc, test_single_super, fill_super);
}

// A live super block with device dev, held passively and with s_umount,
// or none.
extern "C" struct super_block *user_get_super(dev_t dev)
{
	spin_lock(&sb_lock);
	struct super_block *sb;
	list_for_each_entry(sb, &super_blocks, s_list) {
		if (sb->s_dev != dev || !sb->s_root || !(sb->s_flags & SB_BORN))
			continue;
		sb->s_count++;
		spin_unlock(&sb_lock);
		mutex_lock(&sb->s_umount);
		if (sb->s_root && (sb->s_flags & SB_BORN))
			return sb;
		mutex_unlock(&sb->s_umount);
		put_super(sb);
		return nullptr;
	}
	spin_unlock(&sb_lock);
	return nullptr;
}

extern "C" void drop_super(struct super_block *sb)
{
	mutex_unlock(&sb->s_umount);
	put_super(sb);
}

extern "C" long nr_super_blocks(void)
{
	spin_lock(&sb_lock);
	long n = nr_supers;
	spin_unlock(&sb_lock);
	return n;
}

// --- Freezing ---

extern "C" void __sb_start_write(struct super_block *sb, int level)
{
	percpu_down_read(&sb->s_writers.rw_sem[level - 1]);
}

extern "C" bool __sb_start_write_trylock(struct super_block *sb, int level)
{
	return percpu_down_read_trylock(&sb->s_writers.rw_sem[level - 1]);
}

extern "C" void __sb_end_write(struct super_block *sb, int level)
{
	percpu_up_read(&sb->s_writers.rw_sem[level - 1]);
}

// A super block whose file system is gone (shut down or never set up)
// cannot be frozen or thawed.
static bool sb_dying(struct super_block *sb)
{
	return !sb->s_root || !atomic_read(&sb->s_active);
}

static void sb_set_frozen(struct super_block *sb, int level)
{
	WRITE_ONCE(sb->s_writers.frozen, (unsigned short)level);
	wake_up_var(&sb->s_writers.frozen);
}

static bool holder_valid(enum freeze_holder who)
{
	unsigned int w = who;
	unsigned int kind = w & (FREEZE_HOLDER_KERNEL | FREEZE_HOLDER_USERSPACE);
	return !(w & ~7U) && (kind == FREEZE_HOLDER_KERNEL || kind == FREEZE_HOLDER_USERSPACE);
}

// May another holder of this kind add a freeze to a frozen super block?
static bool may_freeze(struct super_block *sb, enum freeze_holder who)
{
	if (who & FREEZE_HOLDER_KERNEL)
		return (who & FREEZE_MAY_NEST) || !sb->s_writers.freeze_kcount;
	if (who & FREEZE_HOLDER_USERSPACE)
		return (who & FREEZE_MAY_NEST) || !sb->s_writers.freeze_ucount;
	return false;
}

static int freeze_inc(struct super_block *sb, enum freeze_holder who)
{
	if (who & FREEZE_HOLDER_KERNEL)
		++sb->s_writers.freeze_kcount;
	if (who & FREEZE_HOLDER_USERSPACE)
		++sb->s_writers.freeze_ucount;
	return sb->s_writers.freeze_kcount + sb->s_writers.freeze_ucount;
}

static int freeze_dec(struct super_block *sb, enum freeze_holder who)
{
	if ((who & FREEZE_HOLDER_KERNEL) && sb->s_writers.freeze_kcount)
		--sb->s_writers.freeze_kcount;
	if ((who & FREEZE_HOLDER_USERSPACE) && sb->s_writers.freeze_ucount)
		--sb->s_writers.freeze_ucount;
	return sb->s_writers.freeze_kcount + sb->s_writers.freeze_ucount;
}

// Releases the level semaphores from level down to the first.
static void sb_freeze_unlock(struct super_block *sb, int level)
{
	for (level--; level >= 0; level--)
		percpu_up_write(&sb->s_writers.rw_sem[level]);
}

// Another freeze or thaw is half way: wait (killably, without s_umount)
// until its level changes. Returns with s_umount held again.
static int wait_for_partially_frozen(struct super_block *sb)
{
	unsigned short level = sb->s_writers.frozen;
	mutex_unlock(&sb->s_umount);
	int ret = 0;
	struct wait_bit_queue_entry entry;
	struct wait_queue_head *wq = __var_waitqueue(&sb->s_writers.frozen);
	init_wait_var_entry(&entry, &sb->s_writers.frozen, 0);
	for (;;) {
		prepare_to_wait(wq, &entry.wq_entry, TASK_KILLABLE);
		if (READ_ONCE(sb->s_writers.frozen) != level)
			break;
		if (fatal_signal_pending(current)) {
			ret = -EINTR;
			break;
		}
		schedule();
	}
	finish_wait(wq, &entry.wq_entry);
	mutex_lock(&sb->s_umount);
	return ret;
}

// Nothing here keeps file data on storage: a frozen file system has
// nothing to write back first.
static int freeze_sync(struct super_block *) { return 0; }

// Takes s_umount of a super block that may be frozen or thawed; false
// (and not locked) for one that is dying.
static bool lock_freezable_super(struct super_block *sb, enum freeze_holder who)
{
	WARN_ON_ONCE(!holder_valid(who));
	mutex_lock(&sb->s_umount);
	if (sb_dying(sb)) {
		WARN_ON_ONCE(1);
		mutex_unlock(&sb->s_umount);
		return false;
	}
	return true;
}

extern "C" int freeze_super(struct super_block *sb, enum freeze_holder who)
{
	if (!lock_freezable_super(sb, who))
		return -EINVAL;
	atomic_inc(&sb->s_active);
retry:
	if (sb->s_writers.frozen == SB_FREEZE_COMPLETE) {
		int ret = -EBUSY;
		if (may_freeze(sb, who))
			ret = !!WARN_ON_ONCE(freeze_inc(sb, who) == 1);
		deactivate_locked_super(sb);
		return ret;
	}
	if (sb->s_writers.frozen != SB_UNFROZEN) {
		int ret = wait_for_partially_frozen(sb);
		if (ret) {
			deactivate_locked_super(sb);
			return ret;
		}
		goto retry;
	}
	if (sb->s_flags & SB_RDONLY) {
		// Nothing can write: no semaphores to take.
		WARN_ON_ONCE(freeze_inc(sb, who) > 1);
		sb_set_frozen(sb, SB_FREEZE_COMPLETE);
		mutex_unlock(&sb->s_umount);
		return 0;
	}
	sb_set_frozen(sb, SB_FREEZE_WRITE);
	// Running writers drain without s_umount held: they may need it.
	mutex_unlock(&sb->s_umount);
	percpu_down_write(&sb->s_writers.rw_sem[SB_FREEZE_WRITE - 1]);
	mutex_lock(&sb->s_umount);

	sb_set_frozen(sb, SB_FREEZE_PAGEFAULT);
	percpu_down_write(&sb->s_writers.rw_sem[SB_FREEZE_PAGEFAULT - 1]);

	int ret = freeze_sync(sb);
	if (ret) {
		sb_set_frozen(sb, SB_UNFROZEN);
		sb_freeze_unlock(sb, SB_FREEZE_PAGEFAULT);
		deactivate_locked_super(sb);
		return ret;
	}

	sb_set_frozen(sb, SB_FREEZE_FS);
	percpu_down_write(&sb->s_writers.rw_sem[SB_FREEZE_FS - 1]);

	if (sb->s_op && sb->s_op->freeze_fs) {
		ret = sb->s_op->freeze_fs(sb);
		if (ret) {
			pr_err("VFS:Filesystem freeze failed\n");
			sb_set_frozen(sb, SB_UNFROZEN);
			sb_freeze_unlock(sb, SB_FREEZE_FS);
			deactivate_locked_super(sb);
			return ret;
		}
	}
	// The active reference taken above stays with the frozen file system.
	WARN_ON_ONCE(freeze_inc(sb, who) > 1);
	sb_set_frozen(sb, SB_FREEZE_COMPLETE);
	mutex_unlock(&sb->s_umount);
	return 0;
}

// Called with s_umount held; returns with it released.
static int thaw_super_locked(struct super_block *sb, enum freeze_holder who)
{
	if (sb->s_writers.frozen != SB_FREEZE_COMPLETE) {
		mutex_unlock(&sb->s_umount);
		return -EINVAL;
	}
	if (freeze_dec(sb, who)) {
		// Other holders keep it frozen.
		mutex_unlock(&sb->s_umount);
		return -EINVAL;
	}
	if (sb->s_flags & SB_RDONLY) {
		sb_set_frozen(sb, SB_UNFROZEN);
		deactivate_locked_super(sb);
		return 0;
	}
	if (sb->s_op && sb->s_op->unfreeze_fs) {
		int err = sb->s_op->unfreeze_fs(sb);
		if (err) {
			pr_err("VFS: Filesystem thaw failed\n");
			freeze_inc(sb, who);
			mutex_unlock(&sb->s_umount);
			return err;
		}
	}
	sb_set_frozen(sb, SB_UNFROZEN);
	sb_freeze_unlock(sb, SB_FREEZE_FS);
	deactivate_locked_super(sb);
	return 0;
}

extern "C" int thaw_super(struct super_block *sb, enum freeze_holder who)
{
	if (!lock_freezable_super(sb, who))
		return -EINVAL;
	return thaw_super_locked(sb, who);
}

// The system-request key's thaw: every live super block frozen from user
// space is thawed. No block devices exist here, so there are no device
// freezes to drop first.
static void do_thaw_all(struct work_struct *work)
{
	struct super_block *sb, *prev = nullptr;
	spin_lock(&sb_lock);
	list_for_each_entry(sb, &super_blocks, s_list) {
		sb->s_count++;
		spin_unlock(&sb_lock);
		if (prev)
			put_super(prev);
		prev = sb;
		mutex_lock(&sb->s_umount);
		if (!sb_dying(sb))
			thaw_super_locked(sb, FREEZE_HOLDER_USERSPACE);
		else
			mutex_unlock(&sb->s_umount);
		spin_lock(&sb_lock);
	}
	spin_unlock(&sb_lock);
	if (prev)
		put_super(prev);
	kfree(work);
	pr_warn("Emergency Thaw complete\n");
}

extern "C" void emergency_thaw_all(void)
{
	struct work_struct *work = static_cast<struct work_struct *>(kmalloc(sizeof(*work), GFP_ATOMIC));
	if (work) {
		INIT_WORK(work, do_thaw_all);
		schedule_work(work);
	}
}

// --- Mount contexts ---

static int legacy_parse_param(struct fs_context *, struct fs_parameter *) { return 0; }
static int legacy_get_tree(struct fs_context *) { return -EINVAL; }
static const struct fs_context_operations legacy_fs_context_ops = {
	.parse_param = legacy_parse_param,
	.get_tree = legacy_get_tree,
};

extern "C" struct fs_context *fs_context_for_mount(struct file_system_type *fs_type,
						   unsigned int sb_flags)
{
	struct fs_context *fc = static_cast<struct fs_context *>(kzalloc(sizeof(*fc), GFP_KERNEL));
	if (!fc)
		return static_cast<struct fs_context *>(ERR_PTR(-ENOMEM));
	mutex_init(&fc->uapi_mutex);
	fc->purpose = FS_CONTEXT_FOR_MOUNT;
	fc->fs_type = fs_type;
	fc->sb_flags = sb_flags;
	fc->sb_flags_mask = ~0U;
	int ret = fs_type->init_fs_context ? fs_type->init_fs_context(fc) : 0;
	if (!fs_type->init_fs_context)
		fc->ops = &legacy_fs_context_ops;
	if (ret < 0) {
		put_fs_context(fc);
		return static_cast<struct fs_context *>(ERR_PTR(ret));
	}
	fc->need_free = true;
	return fc;
}

// A context to change a mounted file system: it holds the super block
// active and its root until put.
extern "C" struct fs_context *fs_context_for_reconfigure(struct dentry *dentry,
							 unsigned int sb_flags,
							 unsigned int sb_flags_mask)
{
	struct super_block *sb = dentry->d_sb;
	struct file_system_type *fs_type = sb->s_type;
	struct fs_context *fc = static_cast<struct fs_context *>(kzalloc(sizeof(*fc), GFP_KERNEL));
	if (!fc)
		return static_cast<struct fs_context *>(ERR_PTR(-ENOMEM));
	mutex_init(&fc->uapi_mutex);
	fc->purpose = FS_CONTEXT_FOR_RECONFIGURE;
	fc->fs_type = fs_type;
	fc->sb_flags = sb_flags;
	fc->sb_flags_mask = sb_flags_mask;
	atomic_inc(&sb->s_active);
	fc->root = dget(dentry);
	int ret = fs_type->init_fs_context ? fs_type->init_fs_context(fc) : 0;
	if (!fs_type->init_fs_context)
		fc->ops = &legacy_fs_context_ops;
	if (ret < 0) {
		put_fs_context(fc);
		return static_cast<struct fs_context *>(ERR_PTR(ret));
	}
	fc->need_free = true;
	return fc;
}

// Applies a reconfiguration context: the file system checks and takes
// its options, then the super block's flags named in the mask change.
static void sb_end_ro_state_change(struct super_block *sb)
{
	// The new flags are visible before write access is allowed again.
	smp_wmb();
	WRITE_ONCE(sb->s_readonly_remount, 0);
}

extern "C" int reconfigure_super(struct fs_context *fc)
{
	struct super_block *sb = fc->root->d_sb;
	if (fc->sb_flags_mask & ~0x2800051U)
		return -EINVAL;
	if (sb->s_writers.frozen != SB_UNFROZEN)
		return -EBUSY;
	bool remount_ro = false, remount_rw = false;
	if (fc->sb_flags_mask & SB_RDONLY) {
		remount_ro = (fc->sb_flags & SB_RDONLY) && !(sb->s_flags & SB_RDONLY);
		remount_rw = !(fc->sb_flags & SB_RDONLY) && (sb->s_flags & SB_RDONLY);
	}
	if (remount_ro) {
		// Refused while files are open for writing or writes run.
		int ret = sb_prepare_remount_readonly(sb);
		if (ret)
			return ret;
	} else if (remount_rw) {
		sb->s_readonly_remount = 1;
		smp_wmb();
	}
	if (fc->ops && fc->ops->reconfigure) {
		int ret = fc->ops->reconfigure(fc);
		if (ret) {
			sb_end_ro_state_change(sb);
			return ret;
		}
	}
	sb->s_flags = (sb->s_flags & ~fc->sb_flags_mask) | (fc->sb_flags & fc->sb_flags_mask);
	sb_end_ro_state_change(sb);
	return 0;
}

extern "C" void put_fs_context(struct fs_context *fc)
{
	if (fc->root) {
		struct super_block *sb = fc->root->d_sb;
		dput(fc->root);
		fc->root = nullptr;
		deactivate_super(sb);
	}
	if (fc->need_free && fc->ops && fc->ops->free)
		fc->ops->free(fc);
	if (fc->log) {
		for (unsigned int i = 0; i < FC_LOG_SLOTS; i++)
			if (fc->log->need_free & (1U << i))
				kfree(fc->log->buffer[i]);
		kfree(fc->log);
	}
	kfree(fc->source);
	kfree(fc);
}

// Readies a context whose superblock exists for reconfiguring it: what
// the file system kept for the creation goes, the root stays.
extern "C" void vfs_clean_context(struct fs_context *fc)
{
	if (fc->need_free && fc->ops && fc->ops->free)
		fc->ops->free(fc);
	fc->need_free = false;
	fc->fs_private = nullptr;
	fc->s_fs_info = nullptr;
	fc->sb_flags = 0;
	fc->sb_flags_mask = 0;
	kfree(fc->source);
	fc->source = nullptr;
	fc->purpose = FS_CONTEXT_FOR_RECONFIGURE;
	fc->phase = FS_CONTEXT_AWAITING_RECONF;
}

extern "C" int vfs_parse_fs_param_source(struct fs_context *fc, struct fs_parameter *param)
{
	if (strcmp(param->key, "source") != 0)
		return -ENOPARAM;
	if (param->type != fs_value_is_string)
		return -EINVAL;
	if (fc->source)
		return -EINVAL; // "VFS: Multiple sources"
	fc->source = param->string;
	param->string = nullptr;
	return 0;
}

// Flags given as options map to super-block flags.
static const struct {
	const char *name;
	unsigned int set, clear;
} common_sb_flags[] = {
	{"ro", SB_RDONLY, 0}, {"rw", 0, SB_RDONLY}, {"nosuid", SB_NOSUID, 0},
	{"nodev", SB_NODEV, 0}, {"noexec", SB_NOEXEC, 0}, {"silent", SB_SILENT, 0},
};

extern "C" int vfs_parse_fs_param(struct fs_context *fc, struct fs_parameter *param)
{
	if (!param->key)
		return -EINVAL;
	for (const auto &f : common_sb_flags) {
		if (strcmp(param->key, f.name) == 0) {
			if (param->type != fs_value_is_flag)
				return -EINVAL;
			fc->sb_flags = (fc->sb_flags | f.set) & ~f.clear;
			fc->sb_flags_mask |= f.set | f.clear;
			return 0;
		}
	}
	int ret = -ENOPARAM;
	if (fc->ops->parse_param) {
		ret = fc->ops->parse_param(fc, param);
		if (ret != -ENOPARAM)
			return ret;
	}
	ret = vfs_parse_fs_param_source(fc, param);
	if (ret != -ENOPARAM)
		return ret;
	logfc(fc, 'e', "Unknown parameter '%s'", param->key);
	return -EINVAL;
}

extern "C" int vfs_parse_fs_string(struct fs_context *fc, const char *key, const char *value,
				   size_t v_size)
{
	struct fs_parameter param = {};
	param.key = key;
	param.type = fs_value_is_flag;
	if (value) {
		param.string = kmemdup_nul(value, v_size, GFP_KERNEL);
		if (!param.string)
			return -ENOMEM;
		param.type = fs_value_is_string;
		param.size = v_size;
	}
	int ret = vfs_parse_fs_param(fc, &param);
	kfree(param.string);
	return ret;
}

// Comma-separated "key" or "key=value" options.
extern "C" int generic_parse_monolithic(struct fs_context *fc, void *data)
{
	char *options = static_cast<char *>(data);
	if (!options)
		return 0;
	while (*options) {
		char *key = options;
		char *end = strchr(key, ',');
		size_t len = end ? (size_t)(end - key) : strlen(key);
		options = end ? end + 1 : key + len;
		if (!len)
			continue;
		char *value = static_cast<char *>(memchr(key, '=', len));
		size_t klen = value ? (size_t)(value - key) : len;
		char *k = kmemdup_nul(key, klen, GFP_KERNEL);
		if (!k)
			return -ENOMEM;
		int ret = value ? vfs_parse_fs_string(fc, k, value + 1, len - klen - 1)
				: vfs_parse_fs_string(fc, k, nullptr, 0);
		kfree(k);
		if (ret < 0)
			return ret;
	}
	return 0;
}

extern "C" int parse_monolithic_mount_data(struct fs_context *fc, void *data)
{
	if (fc->ops->parse_monolithic)
		return fc->ops->parse_monolithic(fc, data);
	return generic_parse_monolithic(fc, data);
}

extern "C" int vfs_get_tree(struct fs_context *fc)
{
	if (fc->root)
		return -EBUSY;
	int error = fc->ops->get_tree(fc);
	if (error < 0)
		return error;
	if (!fc->root) {
		pr_err("Filesystem %s get_tree() didn't set fc->root, returned %i\n",
		       fc->fs_type->name, error);
		BUG();
	}
	struct super_block *sb = fc->root->d_sb;
	sb->s_flags |= SB_BORN;
	return 0;
}

static int parse_size(const char *s, u64 *out)
{
	char *end;
	u64 v = simple_strtoull(s, &end, 0);
	switch (*end) {
	case 'g': case 'G': v <<= 10; fallthrough;
	case 'm': case 'M': v <<= 10; fallthrough;
	case 'k': case 'K': v <<= 10; end++; break;
	default: break;
	}
	if (*end || end == s)
		return -EINVAL;
	*out = v;
	return 0;
}

extern "C" int fs_parse(struct fs_context *, const struct fs_parameter_spec *desc,
			struct fs_parameter *param, struct fs_parse_result *result)
{
	const struct fs_parameter_spec *p = desc;
	for (; p->name; p++)
		if (strcmp(p->name, param->key) == 0)
			break;
	if (!p->name)
		return -ENOPARAM;
	result->negated = false;
	result->uint_64 = 0;
	if (p->kind == fs_param_is_flag)
		return param->type == fs_value_is_flag ? p->opt : -EINVAL;
	if (param->type != fs_value_is_string)
		return -EINVAL;
	int ret = 0;
	switch (p->kind) {
	case fs_param_is_u32:
		ret = kstrtouint(param->string, p->base, &result->uint_32);
		break;
	case fs_param_is_u64:
		ret = kstrtoull(param->string, p->base, &result->uint_64);
		break;
	case fs_param_is_size:
		ret = parse_size(param->string, &result->uint_64);
		break;
	default:
		break;
	}
	return ret ? -EINVAL : p->opt;
}
