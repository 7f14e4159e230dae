// Helpers for in-memory file systems: directories kept only in the name
// cache, their listing, links, renames, attributes and statistics; and
// the page data of files that live only in memory.

#include <kavro/fs.h>
#include <kavro/pagemap.h>
#include <kavro/namei.h>
#include <kavro/mount.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/gfp.h>
#include <kavro/mm.h>
#include <kavro/uio.h>
#include <kavro/printk.h>
#include <kavro/kstrtox.h>
#include <kavro/sprintf.h>
#include <kavro/mutex.h>
#include <kavro/spinlock.h>
#include <kavro/lock_guard.h>
#include <kavro/bug.h>
#include "internal.h"

extern "C" int always_delete_dentry(const struct dentry *) { return 1; }

const struct dentry_operations simple_dentry_operations = {.d_delete = always_delete_dentry};

extern "C" struct dentry *simple_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
	if (dentry->d_name.len > NAME_MAX)
		return static_cast<struct dentry *>(ERR_PTR(-ENAMETOOLONG));
	// Every name an in-memory directory has is in the cache: a miss is
	// a negative entry, which is not kept once unused.
	if (!dentry->d_sb->s_d_op) {
		dentry->d_op = &simple_dentry_operations;
		dentry->d_flags |= DCACHE_OP_DELETE;
	}
	(void)dir;
	d_add(dentry, nullptr);
	return nullptr;
}

// Pins a name an in-memory file system created: the pin is the name's
// only existence, dropped when the name goes.
static void d_pin(struct dentry *d)
{
	dget(d);
	dcache_lock_acquire();
	d->d_flags |= DCACHE_PINNED;
	// A name of an in-memory file system stays cached while it exists.
	d->d_flags &= ~DCACHE_OP_DELETE;
	dcache_lock_release();
}

static void d_unpin(struct dentry *d)
{
	dcache_lock_acquire();
	bool pinned = d->d_flags & DCACHE_PINNED;
	d->d_flags &= ~DCACHE_PINNED;
	dcache_lock_release();
	if (pinned)
		dput(d);
}

extern "C" void d_make_persistent_instantiate(struct dentry *dentry, struct inode *inode)
{
	d_instantiate(dentry, inode);
	if (d_unhashed(dentry))
		d_rehash(dentry);
	d_pin(dentry);
}

extern "C" int simple_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = old_dentry->d_inode;
	struct timespec64 now = inode_set_ctime_current(inode);
	dir->i_mtime = dir->i_ctime = now;
	inc_nlink(inode);
	ihold(inode);
	d_make_persistent_instantiate(dentry, inode);
	return 0;
}

// Whether a directory has no positive children.
extern "C" int simple_empty(struct dentry *dentry)
{
	int ret = 1;
	dcache_lock_acquire();
	struct dentry *child;
	list_for_each_entry(child, &dentry->d_subdirs, d_child) {
		if (child->d_inode && !d_unhashed(child)) {
			ret = 0;
			break;
		}
	}
	dcache_lock_release();
	return ret;
}

extern "C" int simple_unlink(struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;
	struct timespec64 now = inode_set_ctime_current(inode);
	dir->i_mtime = dir->i_ctime = now;
	drop_nlink(inode);
	d_unpin(dentry);
	return 0;
}

extern "C" int simple_rmdir(struct inode *dir, struct dentry *dentry)
{
	if (!simple_empty(dentry))
		return -ENOTEMPTY;
	drop_nlink(dentry->d_inode);
	simple_unlink(dir, dentry);
	drop_nlink(dir);
	return 0;
}

extern "C" int simple_rename_exchange(struct inode *old_dir, struct dentry *old_dentry,
				      struct inode *new_dir, struct dentry *new_dentry)
{
	bool old_is_dir = S_ISDIR(old_dentry->d_inode->i_mode);
	bool new_is_dir = S_ISDIR(new_dentry->d_inode->i_mode);
	if (old_dir != new_dir && old_is_dir != new_is_dir) {
		if (old_is_dir) {
			drop_nlink(old_dir);
			inc_nlink(new_dir);
		} else {
			drop_nlink(new_dir);
			inc_nlink(old_dir);
		}
	}
	struct timespec64 now = current_time(old_dir);
	old_dir->i_ctime = old_dir->i_mtime = now;
	new_dir->i_ctime = new_dir->i_mtime = now;
	old_dentry->d_inode->i_ctime = now;
	new_dentry->d_inode->i_ctime = now;
	return 0;
}

extern "C" int simple_rename(struct mnt_idmap *, struct inode *old_dir, struct dentry *old_dentry,
			     struct inode *new_dir, struct dentry *new_dentry, unsigned int flags)
{
	bool they_are_dirs = S_ISDIR(old_dentry->d_inode->i_mode);
	if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE))
		return -EINVAL;
	if (flags & RENAME_EXCHANGE)
		return simple_rename_exchange(old_dir, old_dentry, new_dir, new_dentry);
	if (!simple_empty(new_dentry))
		return -ENOTEMPTY;
	if (new_dentry->d_inode) {
		simple_unlink(new_dir, new_dentry);
		if (they_are_dirs) {
			drop_nlink(new_dentry->d_inode);
			drop_nlink(old_dir);
		}
	} else if (they_are_dirs) {
		drop_nlink(old_dir);
		inc_nlink(new_dir);
	}
	// The moved name keeps its pin; the target's entry takes none.
	struct timespec64 now = current_time(old_dir);
	old_dir->i_ctime = old_dir->i_mtime = now;
	new_dir->i_ctime = new_dir->i_mtime = now;
	old_dentry->d_inode->i_ctime = now;
	return 0;
}

extern "C" int simple_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *iattr)
{
	struct inode *inode = dentry->d_inode;
	int error = setattr_prepare(idmap, dentry, iattr);
	if (error)
		return error;
	if (iattr->ia_valid & ATTR_SIZE)
		truncate_setsize(inode, iattr->ia_size);
	setattr_copy(idmap, inode, iattr);
	return 0;
}

extern "C" int simple_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat,
			      u32 request_mask, unsigned int)
{
	struct inode *inode = path->dentry->d_inode;
	generic_fillattr(idmap, request_mask, inode, stat);
	stat->blocks = inode->i_mapping->nrpages << (PAGE_SHIFT - 9);
	return 0;
}

extern "C" int simple_statfs(struct dentry *dentry, struct kstatfs *buf)
{
	buf->f_type = dentry->d_sb->s_magic;
	buf->f_bsize = PAGE_SIZE;
	buf->f_namelen = NAME_MAX;
	return 0;
}

// --- Directory listing from the name cache ---
//
// The open directory keeps a cursor: an unhashed entry among the
// children, after the last one reported, so that names added or removed
// while the listing goes on do not shift it.

extern "C" int dcache_dir_open(struct inode *, struct file *file)
{
	static const struct qstr cursor_name = QSTR_INIT(".", 1);
	struct dentry *cursor = d_alloc(file->f_path.dentry, &cursor_name);
	if (!cursor)
		return -ENOMEM;
	file->private_data = cursor;
	return 0;
}

extern "C" int dcache_dir_close(struct inode *, struct file *file)
{
	dput(static_cast<struct dentry *>(file->private_data));
	return 0;
}

// The next positive, hashed child after p (the list head for the start).
static struct dentry *scan_positives(struct dentry *parent, struct list_head *p, loff_t skip)
{
	while ((p = p->next) != &parent->d_subdirs) {
		struct dentry *d = list_entry(p, struct dentry, d_child);
		if (d_unhashed(d) || !d->d_inode)
			continue;
		if (skip-- > 0)
			continue;
		return d;
	}
	return nullptr;
}

// A directory's position moves only from its start or from where it is,
// and never below 0.
static loff_t dir_seek_target(const struct file *file, loff_t offset, int whence)
{
	if (whence == SEEK_CUR)
		offset += file->f_pos;
	else if (whence != SEEK_SET)
		return -EINVAL;
	return offset >= 0 ? offset : -EINVAL;
}

extern "C" loff_t dcache_dir_lseek(struct file *file, loff_t offset, int whence)
{
	struct dentry *dentry = file->f_path.dentry;
	offset = dir_seek_target(file, offset, whence);
	if (offset < 0)
		return offset;
	if (offset != file->f_pos) {
		struct dentry *cursor = static_cast<struct dentry *>(file->private_data);
		file->f_pos = offset;
		inode_lock_shared(dentry->d_inode);
		dcache_lock_acquire();
		list_del_init(&cursor->d_child);
		struct dentry *to = offset > 2 ? scan_positives(dentry, &dentry->d_subdirs, offset - 3)
					      : nullptr;
		if (to)
			list_add(&cursor->d_child, &to->d_child);
		else if (offset > 2)
			list_add_tail(&cursor->d_child, &dentry->d_subdirs);
		else
			list_add(&cursor->d_child, &dentry->d_subdirs);
		dcache_lock_release();
		inode_unlock_shared(dentry->d_inode);
	}
	return offset;
}

// "." and ".." at positions 0 and 1; false when the reader is full.
extern "C" bool dir_emit_dots(struct file *file, struct dir_context *ctx)
{
	struct dentry *dir = file->f_path.dentry;
	if (ctx->pos == 0) {
		if (!ctx->actor(ctx, ".", 1, ctx->pos, dir->d_inode->i_ino, DT_DIR))
			return false;
		ctx->pos = 1;
	}
	if (ctx->pos == 1) {
		if (!ctx->actor(ctx, "..", 2, ctx->pos, dir->d_parent->d_inode->i_ino, DT_DIR))
			return false;
		ctx->pos = 2;
	}
	return true;
}

extern "C" int dcache_readdir(struct file *file, struct dir_context *ctx)
{
	struct dentry *dentry = file->f_path.dentry;
	struct dentry *cursor = static_cast<struct dentry *>(file->private_data);
	if (!dir_emit_dots(file, ctx))
		return 0;
	dcache_lock_acquire();
	struct list_head *p = (ctx->pos == 2) ? &dentry->d_subdirs : &cursor->d_child;
	if (ctx->pos == 2)
		list_del_init(&cursor->d_child), list_add(&cursor->d_child, &dentry->d_subdirs),
			p = &cursor->d_child;
	for (;;) {
		struct dentry *next = scan_positives(dentry, p, 0);
		if (!next)
			break;
		// Report outside the lock: the actor may copy to the caller.
		char name[NAME_MAX + 1];
		unsigned int len = next->d_name.len;
		memcpy(name, next->d_name.name, len);
		name[len] = 0;
		u64 ino = next->d_inode->i_ino;
		unsigned char type = fs_umode_to_dtype(next->d_inode->i_mode);
		list_del(&cursor->d_child);
		list_add(&cursor->d_child, &next->d_child);
		dcache_lock_release();
		if (!ctx->actor(ctx, name, len, ctx->pos, ino, type)) {
			// Not taken: step the cursor back before the entry.
			dcache_lock_acquire();
			list_del(&cursor->d_child);
			list_add_tail(&cursor->d_child, &next->d_child);
			dcache_lock_release();
			return 0;
		}
		ctx->pos++;
		dcache_lock_acquire();
		p = &cursor->d_child;
	}
	dcache_lock_release();
	return 0;
}

extern "C" ssize_t generic_read_dir(struct file *, char *, size_t, loff_t *) { return -EISDIR; }

const struct file_operations simple_dir_operations = {
	.llseek = dcache_dir_lseek,
	.read = generic_read_dir,
	.iterate_shared = dcache_readdir,
	.open = dcache_dir_open,
	.release = dcache_dir_close,
	.fsync = noop_fsync,
};

const struct inode_operations simple_dir_inode_operations = {.lookup = simple_lookup};

// --- Offset directories ---
//
// Entries are listed in the order of the directory's child list (newest
// first); an entry's number only says where a listing resumes, so it
// survives entries coming and going before it.

static constexpr unsigned long DIR_OFFSET_FIRST = 2;
static constexpr unsigned long DIR_OFFSET_MIN = 3;
static constexpr unsigned long DIR_OFFSET_MAX = 0x7ffffffe;
static constexpr loff_t DIR_OFFSET_EOD = 0x7fffffff;

static unsigned long dentry2offset(const struct dentry *d)
{
	return (unsigned long)(uintptr_t)d->d_fsdata;
}

static void offset_set(struct dentry *d, unsigned long offset)
{
	d->d_fsdata = (void *)(uintptr_t)offset;
}

static struct offset_ctx *dir_offsets(struct inode *dir)
{
	return dir->i_op->get_offset_ctx(dir);
}

extern "C" void simple_offset_init(struct offset_ctx *octx)
{
	mt_init_flags(&octx->mt, MT_FLAGS_ALLOC_RANGE);
	octx->next_offset = DIR_OFFSET_MIN;
}

extern "C" int simple_offset_add(struct offset_ctx *octx, struct dentry *dentry)
{
	if (dentry2offset(dentry))
		return -EBUSY;
	unsigned long offset;
	int ret = mtree_alloc_cyclic(&octx->mt, &offset, dentry, DIR_OFFSET_MIN, DIR_OFFSET_MAX,
				     &octx->next_offset, GFP_KERNEL);
	if (ret < 0)
		return ret == -EBUSY ? -ENOSPC : ret;
	offset_set(dentry, offset);
	return 0;
}

extern "C" void simple_offset_remove(struct offset_ctx *octx, struct dentry *dentry)
{
	unsigned long offset = dentry2offset(dentry);
	if (!offset)
		return;
	mtree_erase(&octx->mt, offset);
	offset_set(dentry, 0);
}

// Stores dentry under a number it had or takes over.
static int offset_store_at(struct offset_ctx *octx, struct dentry *dentry, unsigned long offset)
{
	int ret = mtree_store(&octx->mt, offset, dentry, GFP_KERNEL);
	if (!ret)
		offset_set(dentry, offset);
	return ret;
}

extern "C" int simple_offset_rename(struct inode *old_dir, struct dentry *old_dentry,
				    struct inode *new_dir, struct dentry *new_dentry)
{
	struct offset_ctx *old_ctx = dir_offsets(old_dir);
	struct offset_ctx *new_ctx = dir_offsets(new_dir);
	simple_offset_remove(old_ctx, old_dentry);
	// A name that replaces another takes its place in listings.
	unsigned long target = dentry2offset(new_dentry);
	if (target) {
		offset_set(new_dentry, 0);
		return offset_store_at(new_ctx, old_dentry, target);
	}
	return simple_offset_add(new_ctx, old_dentry);
}

extern "C" int simple_offset_rename_exchange(struct inode *old_dir, struct dentry *old_dentry,
					     struct inode *new_dir, struct dentry *new_dentry)
{
	struct offset_ctx *old_ctx = dir_offsets(old_dir);
	struct offset_ctx *new_ctx = dir_offsets(new_dir);
	unsigned long old_index = dentry2offset(old_dentry);
	unsigned long new_index = dentry2offset(new_dentry);
	simple_offset_remove(old_ctx, old_dentry);
	simple_offset_remove(new_ctx, new_dentry);
	int ret = offset_store_at(new_ctx, old_dentry, new_index);
	if (ret)
		goto out_restore;
	ret = offset_store_at(old_ctx, new_dentry, old_index);
	if (ret) {
		simple_offset_remove(new_ctx, old_dentry);
		goto out_restore;
	}
	ret = simple_rename_exchange(old_dir, old_dentry, new_dir, new_dentry);
	if (ret) {
		simple_offset_remove(new_ctx, old_dentry);
		simple_offset_remove(old_ctx, new_dentry);
		goto out_restore;
	}
	return 0;

out_restore:
	// Each name back under its own number.
	(void)offset_store_at(old_ctx, old_dentry, old_index);
	(void)offset_store_at(new_ctx, new_dentry, new_index);
	return ret;
}

extern "C" void simple_offset_destroy(struct offset_ctx *octx) { mtree_destroy(&octx->mt); }

extern "C" loff_t offset_dir_llseek(struct file *file, loff_t offset, int whence)
{
	offset = dir_seek_target(file, offset, whence);
	if (offset < 0)
		return offset;
	// The number is looked up when the listing resumes.
	file->f_pos = offset;
	return offset;
}

// The first present child at or after p in list order (p null: the start
// of the list), with a reference.
static struct dentry *offset_next_positive(struct dentry *parent, struct dentry *p)
{
	struct dentry *found = nullptr;
	dcache_lock_acquire();
	struct list_head *pos = p ? &p->d_child : parent->d_subdirs.next;
	for (; pos != &parent->d_subdirs; pos = pos->next) {
		struct dentry *d = list_entry(pos, struct dentry, d_child);
		if (d->d_inode && !d_unhashed(d)) {
			found = d;
			break;
		}
	}
	dcache_lock_release();
	return found ? dget(found) : nullptr;
}

// Where a listing at position pos resumes: the entry with the greatest
// number not above pos, or the one after it in list order if that entry
// has gone.
static struct dentry *offset_find_start(struct dentry *parent, loff_t pos)
{
	if ((unsigned long)pos == DIR_OFFSET_FIRST)
		return offset_next_positive(parent, nullptr);
	struct offset_ctx *octx = dir_offsets(parent->d_inode);
	MA_STATE(mas, &octx->mt, (unsigned long)pos, (unsigned long)pos);
	rcu_read_lock();
	auto *child = static_cast<struct dentry *>(mas_find_rev(&mas, DIR_OFFSET_MIN));
	rcu_read_unlock();
	// The directory's lock, held shared, keeps its entries from going.
	return child ? offset_next_positive(parent, child) : nullptr;
}

extern "C" int offset_readdir(struct file *file, struct dir_context *ctx)
{
	struct dentry *dir = file->f_path.dentry;
	if (!dir_emit_dots(file, ctx))
		return 0;
	if (ctx->pos == DIR_OFFSET_EOD)
		return 0;
	struct dentry *child = offset_find_start(dir, ctx->pos);
	while (child) {
		ctx->pos = (loff_t)dentry2offset(child);
		if (!ctx->actor(ctx, reinterpret_cast<const char *>(child->d_name.name), child->d_name.len, ctx->pos,
				child->d_inode->i_ino, fs_umode_to_dtype(child->d_inode->i_mode))) {
			// Full: the next listing starts again at this entry.
			dput(child);
			return 0;
		}
		dcache_lock_acquire();
		struct dentry *after = child->d_child.next == &dir->d_subdirs
					       ? nullptr
					       : list_entry(child->d_child.next, struct dentry, d_child);
		dcache_lock_release();
		struct dentry *next = after ? offset_next_positive(dir, after) : nullptr;
		dput(child);
		child = next;
	}
	ctx->pos = DIR_OFFSET_EOD;
	return 0;
}

const struct file_operations simple_offset_dir_operations = {
	.llseek = offset_dir_llseek,
	.read = generic_read_dir,
	.iterate_shared = offset_readdir,
	.fsync = noop_fsync,
};

extern "C" const char *simple_get_link(struct dentry *, struct inode *inode, void *)
{
	return inode->i_link;
}

const struct inode_operations simple_symlink_inode_operations = {.get_link = simple_get_link};

extern "C" ssize_t simple_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from,
					   size_t available)
{
	loff_t pos = *ppos;
	if (pos < 0)
		return -EINVAL;
	if ((size_t)pos >= available || !count)
		return 0;
	if (count > available - pos)
		count = available - pos;
	memcpy(to, static_cast<const char *>(from) + pos, count);
	*ppos = pos + count;
	return count;
}

extern "C" ssize_t simple_write_to_buffer(void *to, size_t available, loff_t *ppos,
					  const void *from, size_t count)
{
	loff_t pos = *ppos;
	if (pos < 0)
		return -EINVAL;
	if ((size_t)pos >= available || !count)
		return 0;
	if (count > available - pos)
		count = available - pos;
	memcpy(static_cast<char *>(to) + pos, from, count);
	*ppos = pos + count;
	return count;
}

// --- Transaction files ---

static_assert(SIMPLE_TRANSACTION_LIMIT + sizeof(ssize_t) == PAGE_SIZE);

static DEFINE_SPINLOCK(simple_transaction_lock);

extern "C" char *simple_transaction_get(struct file *file, const char *buf, size_t size)
{
	if (size >= SIMPLE_TRANSACTION_LIMIT)
		return static_cast<char *>(ERR_PTR(-EFBIG));
	auto *ar = reinterpret_cast<struct simple_transaction_argresp *>(get_zeroed_page(GFP_KERNEL));
	if (!ar)
		return static_cast<char *>(ERR_PTR(-ENOMEM));
	bool busy;
	{
		SpinLockGuard<spinlock_t> g(&simple_transaction_lock);
		// One transaction per open file: a second request finds the first.
		busy = file->private_data != nullptr;
		if (!busy)
			file->private_data = ar;
	}
	if (busy) {
		free_page((unsigned long)ar);
		return static_cast<char *>(ERR_PTR(-EBUSY));
	}
	memcpy(ar->data, buf, size);
	return ar->data;
}

extern "C" void simple_transaction_set(struct file *file, size_t n)
{
	auto *ar = static_cast<struct simple_transaction_argresp *>(file->private_data);
	BUG_ON(n > SIMPLE_TRANSACTION_LIMIT);
	// A reader that sees the length sees the reply written before it.
	smp_mb();
	WRITE_ONCE(ar->size, (ssize_t)n);
}

extern "C" ssize_t simple_transaction_read(struct file *file, char *buf, size_t size, loff_t *pos)
{
	auto *ar = static_cast<struct simple_transaction_argresp *>(file->private_data);
	if (!ar)
		return 0;
	return simple_read_from_buffer(buf, size, pos, ar->data, READ_ONCE(ar->size));
}

extern "C" int simple_transaction_release(struct inode *, struct file *file)
{
	if (file->private_data)
		free_page((unsigned long)file->private_data);
	return 0;
}

// --- Attribute files ---

struct simple_attr {
	int (*get)(void *, u64 *);
	int (*set)(void *, u64);
	char get_buf[24]; // the value as the last read formatted it
	char set_buf[24];
	void *data;
	const char *fmt;
	struct mutex mutex; // one reader or writer of this open file at a time
};

extern "C" int simple_attr_open(struct inode *inode, struct file *file, int (*get)(void *, u64 *),
				int (*set)(void *, u64), const char *fmt)
{
	auto *attr = static_cast<struct simple_attr *>(kzalloc(sizeof(struct simple_attr), GFP_KERNEL));
	if (!attr)
		return -ENOMEM;
	attr->get = get;
	attr->set = set;
	attr->data = inode->i_private;
	attr->fmt = fmt;
	mutex_init(&attr->mutex);
	file->private_data = attr;
	return nonseekable_open(inode, file);
}

extern "C" int simple_attr_release(struct inode *, struct file *file)
{
	kfree(file->private_data);
	return 0;
}

extern "C" ssize_t simple_attr_read(struct file *file, char *buf, size_t len, loff_t *ppos)
{
	auto *attr = static_cast<struct simple_attr *>(file->private_data);
	if (!attr->get)
		return -EACCES;
	if (mutex_lock_interruptible(&attr->mutex))
		return -EINTR;
	ssize_t ret;
	size_t size;
	if (*ppos && attr->get_buf[0]) {
		// A read in pieces goes on with the value its first piece saw.
		size = strlen(attr->get_buf);
	} else {
		u64 val = 0;
		ret = attr->get(attr->data, &val);
		if (ret)
			goto out;
		size = (size_t)scnprintf(attr->get_buf, sizeof(attr->get_buf), attr->fmt,
					 (unsigned long long)val);
	}
	ret = simple_read_from_buffer(buf, len, ppos, attr->get_buf, size);
out:
	mutex_unlock(&attr->mutex);
	return ret;
}

static ssize_t simple_attr_write_xsigned(struct file *file, const char *buf, size_t len,
					 bool is_signed)
{
	auto *attr = static_cast<struct simple_attr *>(file->private_data);
	if (!attr->set)
		return -EACCES;
	if (mutex_lock_interruptible(&attr->mutex))
		return -EINTR;
	// Only the first 23 characters count; the rest of a longer write is
	// taken without being read.
	size_t size = min(sizeof(attr->set_buf) - 1, len);
	memcpy(attr->set_buf, buf, size);
	attr->set_buf[size] = '\0';
	u64 val;
	ssize_t ret;
	if (is_signed)
		ret = kstrtoll(attr->set_buf, 0, reinterpret_cast<long long *>(&val));
	else
		ret = kstrtoull(attr->set_buf, 0, reinterpret_cast<unsigned long long *>(&val));
	if (!ret)
		ret = attr->set(attr->data, val);
	if (!ret)
		ret = (ssize_t)len;
	mutex_unlock(&attr->mutex);
	return ret;
}

extern "C" ssize_t simple_attr_write(struct file *file, const char *buf, size_t len, loff_t *)
{
	return simple_attr_write_xsigned(file, buf, len, false);
}

extern "C" ssize_t simple_attr_write_signed(struct file *file, const char *buf, size_t len,
					    loff_t *)
{
	return simple_attr_write_xsigned(file, buf, len, true);
}

// User-space reads and writes go through a buffer of the value's size.
extern "C" ssize_t simple_attr_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
	char buf[24];
	loff_t pos = iocb->ki_pos;
	ssize_t n = simple_attr_read(iocb->ki_filp, buf, min(sizeof(buf), iov_iter_count(to)), &pos);
	if (n <= 0)
		return n;
	size_t copied = copy_to_iter(buf, (size_t)n, to);
	if (!copied)
		return -EFAULT;
	iocb->ki_pos += (loff_t)copied;
	return (ssize_t)copied;
}

static ssize_t simple_attr_write_iter_xsigned(struct kiocb *iocb, struct iov_iter *from,
					      bool is_signed)
{
	char buf[24];
	size_t len = iov_iter_count(from);
	size_t want = min(sizeof(buf) - 1, len);
	if (copy_from_iter(buf, want, from) != want)
		return -EFAULT;
	ssize_t ret = simple_attr_write_xsigned(iocb->ki_filp, buf, len, is_signed);
	if (ret > 0)
		iov_iter_advance(from, len - want);
	return ret;
}

extern "C" ssize_t simple_attr_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	return simple_attr_write_iter_xsigned(iocb, from, false);
}

extern "C" ssize_t simple_attr_write_signed_iter(struct kiocb *iocb, struct iov_iter *from)
{
	return simple_attr_write_iter_xsigned(iocb, from, true);
}

// --- Page data of in-memory files ---
//
// A file's data are the folios of its page cache; a page that was never
// written reads as zeroes. There is no write-back: these folios are the
// data.

const struct address_space_operations ram_aops = {
	.read_folio = simple_read_folio,
	.dirty_folio = noop_dirty_folio,
	.write_begin = simple_write_begin,
	.write_end = simple_write_end,
};

extern "C" void mapping_set_unevictable(struct address_space *mapping)
{
	mapping->flags |= 1UL << AS_UNEVICTABLE;
}

extern "C" void mapping_set_gfp_mask(struct address_space *m, gfp_t mask) { m->gfp_mask = mask; }

// Symbolic links whose text is a page of the file's data.
extern "C" int page_symlink(struct inode *inode, const char *symname, int len)
{
	char *text = static_cast<char *>(kmemdup(symname, len, GFP_KERNEL));
	if (!text)
		return -ENOMEM;
	inode->i_link = text;
	i_size_write(inode, len - 1);
	return 0;
}

extern "C" const char *page_get_link(struct dentry *, struct inode *inode, void *)
{
	return inode->i_link ? inode->i_link : static_cast<const char *>(ERR_PTR(-EIO));
}

const struct inode_operations page_symlink_inode_operations = {
	.get_link = page_get_link,
};

// --- Pseudo file systems and anonymous inodes ---
//
// A pseudo file system exists only to give kernel objects inodes; user
// space can never mount it.

const struct super_operations simple_super_operations = {
	.statfs = simple_statfs,
};

static int pseudo_fs_fill_super(struct super_block *s, struct fs_context *fc)
{
	struct pseudo_fs_context *ctx = static_cast<struct pseudo_fs_context *>(fc->fs_private);
	s->s_maxbytes = LLONG_MAX;
	s->s_blocksize = PAGE_SIZE;
	s->s_blocksize_bits = PAGE_SHIFT;
	s->s_magic = ctx->magic;
	s->s_op = ctx->ops ? ctx->ops : &simple_super_operations;
	s->s_time_gran = 1;
	struct inode *root = new_inode(s);
	if (!root)
		return -ENOMEM;
	root->i_ino = 1;
	root->i_mode = S_IFDIR | S_IRUSR | S_IWUSR;
	root->i_atime = root->i_mtime = root->i_ctime = current_time(root);
	s->s_root = d_make_root(root);
	if (!s->s_root)
		return -ENOMEM;
	s->s_d_op = ctx->dops;
	return 0;
}

static int pseudo_fs_get_tree(struct fs_context *fc)
{
	return get_tree_nodev(fc, pseudo_fs_fill_super);
}

static void pseudo_fs_free(struct fs_context *fc) { kfree(fc->fs_private); }

static const struct fs_context_operations pseudo_fs_context_ops = {
	.free = pseudo_fs_free,
	.get_tree = pseudo_fs_get_tree,
};

extern "C" struct pseudo_fs_context *init_pseudo(struct fs_context *fc, unsigned long magic)
{
	struct pseudo_fs_context *ctx =
		static_cast<struct pseudo_fs_context *>(kzalloc(sizeof(*ctx), GFP_KERNEL));
	if (ctx) {
		ctx->magic = magic;
		fc->fs_private = ctx;
		fc->ops = &pseudo_fs_context_ops;
		fc->sb_flags |= SB_NOUSER;
	}
	return ctx;
}

static const struct address_space_operations anon_aops = {
	.dirty_folio = noop_dirty_folio,
};

// An unhashed inode of its own for an anonymous object; marked dirty from
// the start so that it never waits for write-back.
extern "C" struct inode *alloc_anon_inode(struct super_block *s)
{
	struct inode *inode = new_inode_pseudo(s);
	if (!inode)
		return static_cast<struct inode *>(ERR_PTR(-ENOMEM));
	inode->i_ino = get_next_ino();
	inode->i_mapping->a_ops = &anon_aops;
	inode->i_state = I_DIRTY_SYNC | I_DIRTY_DATASYNC | I_DIRTY_PAGES;
	inode->i_mode = S_IRUSR | S_IWUSR;
	inode->i_uid = current_fsuid();
	inode->i_gid = current_fsgid();
	inode->i_flags |= S_PRIVATE;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
	return inode;
}

// --- Permanently empty directories ---
//
// A fixed mount point inside a pseudo file system: nothing can be created
// in it, nothing is ever found in it, its attributes cannot be changed.

static struct dentry *empty_dir_lookup(struct inode *, struct dentry *, unsigned int)
{
	return static_cast<struct dentry *>(ERR_PTR(-ENOENT));
}

static int empty_dir_setattr(struct mnt_idmap *, struct dentry *, struct iattr *) { return -EPERM; }

static int empty_dir_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat,
			     u32 request_mask, unsigned int)
{
	generic_fillattr(idmap, request_mask, path->dentry->d_inode, stat);
	return 0;
}

static loff_t empty_dir_llseek(struct file *file, loff_t offset, int whence)
{
	// Two entries, "." and "..": positions 0 to 2.
	return generic_file_llseek_size(file, offset, whence, 2, 2);
}

static int empty_dir_readdir(struct file *file, struct dir_context *ctx)
{
	dir_emit_dots(file, ctx);
	return 0;
}

static const struct inode_operations empty_dir_inode_operations = {
	.lookup = empty_dir_lookup,
	.permission = generic_permission,
	.setattr = empty_dir_setattr,
	.getattr = empty_dir_getattr,
};

static const struct file_operations empty_dir_operations = {
	.llseek = empty_dir_llseek,
	.read = generic_read_dir,
	.iterate_shared = empty_dir_readdir,
	.fsync = noop_fsync,
};

extern "C" void make_empty_dir_inode(struct inode *inode)
{
	set_nlink(inode, 2);
	inode->i_mode = S_IFDIR | 0555;
	inode->i_uid = GLOBAL_ROOT_UID;
	inode->i_gid = GLOBAL_ROOT_GID;
	inode->i_rdev = 0;
	inode->i_size = 0;
	inode->i_blkbits = PAGE_SHIFT;
	inode->i_blocks = 0;
	inode->i_op = &empty_dir_inode_operations;
	inode->i_fop = &empty_dir_operations;
}

extern "C" bool is_empty_dir_inode(struct inode *inode)
{
	return inode->i_fop == &empty_dir_operations && inode->i_op == &empty_dir_inode_operations;
}

// --- One shared entry per kernel object ---
//
// File systems that give kernel objects (namespaces, processes) an inode
// keep, in the object, the one entry that currently stands for it: every
// open of the object reuses it while it lives, so all its files have the
// same inode. The slot only changes by compare-and-exchange; an entry
// leaves it when it is killed (stashed_dentry_prune), which clears the slot
// only if it still holds that entry.

extern "C" int path_from_stashed(struct dentry **stashed, struct vfsmount *mnt, void *data,
				 struct path *path)
{
	auto *sops = static_cast<const struct stashed_operations *>(mnt->mnt_sb->s_fs_info);
	struct dentry *dentry = nullptr;
	{
		RcuReadGuard g;
		struct dentry *d = READ_ONCE(*stashed);
		if (d && dget_not_dead(d))
			dentry = d;
	}
	if (dentry) {
		// The live entry's inode already holds the object.
		sops->put_data(data);
	} else {
		struct inode *inode = new_inode_pseudo(mnt->mnt_sb);
		if (!inode) {
			sops->put_data(data);
			return -ENOMEM;
		}
		inode->i_flags |= S_IMMUTABLE;
		inode->i_mode = S_IFREG;
		inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
		int err = sops->init_inode(inode, data);
		if (err) {
			iput(inode);
			return err;
		}
		WARN_ON(!IS_IMMUTABLE(inode) || !S_ISREG(inode->i_mode));
		struct dentry *fresh = d_alloc_anon(mnt->mnt_sb);
		if (!fresh) {
			iput(inode); // the inode owns the object now
			return -ENOMEM;
		}
		fresh->d_fsdata = stashed;
		d_instantiate(fresh, inode);
		for (;;) {
			struct dentry *old = cmpxchg(stashed, (struct dentry *)nullptr, fresh);
			if (!old) {
				dentry = fresh;
				break;
			}
			// Someone else installed one first: theirs it is, while it lives.
			if (dget_not_dead(old)) {
				dentry = old;
				dput(fresh);
				break;
			}
			if (cmpxchg(stashed, old, fresh) == old) {
				dentry = fresh;
				break;
			}
		}
	}
	WARN_ON(dentry->d_fsdata != stashed);
	WARN_ON(d_inode(dentry)->i_private != data);
	path->mnt = mntget(mnt);
	path->dentry = dentry;
	return 0;
}

extern "C" void stashed_dentry_prune(struct dentry *dentry)
{
	auto **stashed = static_cast<struct dentry **>(dentry->d_fsdata);
	if (WARN_ON(!stashed))
		return;
	if (!dentry->d_inode)
		return;
	cmpxchg(stashed, dentry, (struct dentry *)nullptr);
}
