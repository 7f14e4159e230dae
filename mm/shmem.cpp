// shmem and tmpfs: files whose data live only in the page cache, on
// mounts that may limit their size (in pages) and their inode space.
//
// Each file counts the pages charged to it in `alloced`; the mount counts
// them in `used_blocks` against `max_blocks`. Folios are charged when they
// enter the cache and given back when shmem_recalc_inode finds the cache
// smaller than the count.

#include <kavro/shmem_fs.h>
#include <kavro/seq_file.h>
#include <kavro/pagemap.h>
#include <kavro/fs.h>
#include <kavro/fs_context.h>
#include <kavro/mount.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/uio.h>
#include <kavro/splice.h>
#include <kavro/mmap.h>
#include <kavro/printk.h>
#include <kavro/bug.h>
#include <kavro/errno.h>
#include <kavro/cmdline.h>
#include <kavro/kstrtox.h>
#include <kavro/sched.h>
#include <kavro/mm.h>
#include <kavro/init.h>
#include "../fs/internal.h"
#include <uapi/kavro/fcntl.h>

static struct kmem_cache *shmem_inode_cachep;
struct vfsmount *shm_mnt;

extern const struct super_operations shmem_ops;
extern const struct inode_operations shmem_inode_operations;
extern const struct inode_operations shmem_dir_inode_operations;
extern const struct inode_operations shmem_special_inode_operations;
extern const struct inode_operations shmem_short_symlink_operations;
extern const struct inode_operations shmem_symlink_inode_operations;
extern const struct file_operations shmem_file_operations;

extern "C" bool shmem_mapping(const struct address_space *mapping)
{
	return mapping && mapping->a_ops == &shmem_aops;
}

// ---------------------------------------------------------------------------
// Block accounting

extern "C" int shmem_inode_acct_blocks(struct inode *inode, long pages)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);
	// The commit limit is not enforced yet: files charge the mount only.
	if (sbinfo->max_blocks &&
	    !percpu_counter_limited_add(&sbinfo->used_blocks, sbinfo->max_blocks, pages))
		return -ENOSPC;
	return 0;
}

extern "C" void shmem_inode_unacct_blocks(struct inode *inode, long pages)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);
	if (sbinfo->max_blocks)
		percpu_counter_sub(&sbinfo->used_blocks, pages);
}

extern "C" void shmem_recalc_inode(struct inode *inode, long alloced, long swapped)
{
	struct shmem_inode_info *info = SHMEM_I(inode);
	long freed;
	spin_lock(&info->lock);
	info->alloced += alloced;
	info->swapped += swapped;
	freed = (long)(info->alloced - info->swapped - READ_ONCE(inode->i_mapping->nrpages));
	// A page on its way to swap is counted in swapped before it leaves
	// the cache.
	if (swapped > 0)
		freed += swapped;
	if (freed > 0)
		info->alloced -= freed;
	spin_unlock(&info->lock);
	if (freed > 0)
		shmem_inode_unacct_blocks(inode, freed);
}

extern "C" bool shmem_charge(struct inode *inode, long pages)
{
	unsigned long irqflags;
	struct address_space *mapping = inode->i_mapping;
	if (shmem_inode_acct_blocks(inode, pages))
		return false;
	xa_lock_irqsave(&mapping->i_pages, irqflags);
	mapping->nrpages += pages;
	xa_unlock_irqrestore(&mapping->i_pages, irqflags);
	shmem_recalc_inode(inode, pages, 0);
	return true;
}

extern "C" void shmem_uncharge(struct inode *inode, long) { shmem_recalc_inode(inode, 0, 0); }

// ---------------------------------------------------------------------------
// Folios of a file

static int shmem_add_to_page_cache(struct folio *folio, struct address_space *mapping,
				   unsigned long index, void *expected, gfp_t gfp)
{
	unsigned long irqflags;
	long nr = folio_nr_pages(folio);
	XA_STATE(xas, &mapping->i_pages, index);
	xas_set_order(&xas, index, folio_order(folio));
	folio_ref_add(folio, (int)nr);
	folio->mapping = mapping;
	folio->index = index;
	gfp &= 0xbece0;
	do {
		xas_lock_irqsave(&xas, irqflags);
		void *entry = xas_find_conflict(&xas);
		if (entry != expected) {
			xas_set_err(&xas, -EEXIST);
			goto unlock;
		}
		if (expected && xas_find_conflict(&xas)) {
			xas_set_err(&xas, -EEXIST);
			goto unlock;
		}
		xas_store(&xas, folio);
		if (xas_error(&xas))
			goto unlock;
		mapping->nrpages += nr;
		mod_node_page_state(page_pgdat(&folio->page), NR_FILE_PAGES, nr);
		mod_node_page_state(page_pgdat(&folio->page), NR_SHMEM, nr);
unlock:
		xas_unlock_irqrestore(&xas, irqflags);
	} while (xas_nomem(&xas, gfp));
	if (xas_error(&xas)) {
		folio->mapping = nullptr;
		for (long i = 0; i < nr; i++)
			atomic_dec(&folio->_refcount);
		return xas_error(&xas);
	}
	return 0;
}

static struct folio *shmem_alloc_and_add_folio(gfp_t gfp, struct inode *inode, unsigned long index)
{
	struct address_space *mapping = inode->i_mapping;
	// Large folios need the huge-page policy, which is not built: files
	// take single pages.
	struct folio *folio = folio_alloc(gfp, 0);
	if (!folio)
		return static_cast<struct folio *>(ERR_PTR(-ENOMEM));
	long pages = folio_nr_pages(folio);
	__folio_set_locked(folio);
	__folio_set_swapbacked(folio);
	int error = shmem_add_to_page_cache(folio, mapping, index, nullptr, gfp);
	if (error)
		goto unlock;
	error = shmem_inode_acct_blocks(inode, pages);
	if (error) {
		// Give back what the cache no longer holds, then try once more.
		struct shmem_inode_info *info = SHMEM_I(inode);
		spin_lock(&info->lock);
		long freed = pages + (long)info->alloced - (long)info->swapped -
			     (long)READ_ONCE(mapping->nrpages);
		if (freed > 0)
			info->alloced -= freed;
		spin_unlock(&info->lock);
		if (freed > 0)
			shmem_inode_unacct_blocks(inode, freed);
		error = shmem_inode_acct_blocks(inode, pages);
		if (error) {
			filemap_remove_folio(folio);
			goto unlock;
		}
	}
	shmem_recalc_inode(inode, pages, 0);
	return folio;
unlock:
	folio_unlock(folio);
	folio_put(folio);
	return static_cast<struct folio *>(ERR_PTR(error));
}

extern "C" int shmem_get_folio_gfp(struct inode *inode, unsigned long index, loff_t write_end,
				   struct folio **foliop, enum sgp_type sgp, gfp_t gfp, void *,
				   unsigned int *)
{
	struct address_space *mapping = inode->i_mapping;
	struct folio *folio;
	bool alloced;
	(void)write_end;
	if (WARN_ON_ONCE(!shmem_mapping(mapping)))
		return -EINVAL;
	if (index > (MAX_LFS_FILESIZE >> PAGE_SHIFT))
		return -EFBIG;
repeat:
	if (sgp <= SGP_CACHE && ((loff_t)index << PAGE_SHIFT) >= i_size_read(inode))
		return -EINVAL;
	alloced = false;
	folio = static_cast<struct folio *>(filemap_get_entry(mapping, index));
	if (folio && xa_is_value(folio)) {
		// Swap entries are never stored: there is no swap yet.
		folio = nullptr;
	}
	if (folio) {
		folio_lock(folio);
		if (unlikely(folio->mapping != mapping)) {
			folio_unlock(folio);
			folio_put(folio);
			goto repeat;
		}
		if (sgp == SGP_WRITE)
			folio_mark_accessed(folio);
		if (folio_test_uptodate(folio))
			goto out;
		// A folio preallocated and never written.
		if (sgp != SGP_READ)
			goto clear;
		folio_unlock(folio);
		folio_put(folio);
	}

	*foliop = nullptr;
	if (sgp == SGP_READ)
		return 0;
	if (sgp == SGP_NOALLOC)
		return -ENOENT;

	folio = shmem_alloc_and_add_folio(gfp, inode, index);
	if (IS_ERR(folio)) {
		int error = PTR_ERR(folio);
		if (error == -EEXIST)
			goto repeat;
		shmem_recalc_inode(inode, 0, 0);
		return error;
	}
	alloced = true;
	if (sgp == SGP_WRITE)
		__folio_set_referenced(folio);
	if (sgp == SGP_WRITE || sgp == SGP_FALLOC)
		goto out;

clear:
	if (sgp != SGP_WRITE && !folio_test_uptodate(folio)) {
		memset(folio_address(folio), 0, folio_size(folio));
		folio_mark_uptodate(folio);
	}
	// The file may have shrunk while we slept.
	if (sgp <= SGP_CACHE && ((loff_t)index << PAGE_SHIFT) >= i_size_read(inode)) {
		if (alloced)
			filemap_remove_folio(folio);
		shmem_recalc_inode(inode, 0, 0);
		folio_unlock(folio);
		folio_put(folio);
		return -EINVAL;
	}
out:
	*foliop = folio;
	return 0;
}

extern "C" int shmem_get_folio(struct inode *inode, unsigned long index, loff_t write_end,
			       struct folio **foliop, enum sgp_type sgp)
{
	return shmem_get_folio_gfp(inode, index, write_end, foliop, sgp,
				   mapping_gfp_mask(inode->i_mapping), nullptr, nullptr);
}

// ---------------------------------------------------------------------------
// Truncation and eviction

extern "C" void shmem_truncate_range(struct inode *inode, loff_t lstart, loff_t lend)
{
	truncate_inode_pages_range(inode->i_mapping, lstart, lend);
	shmem_recalc_inode(inode, 0, 0);
}

static void shmem_free_inode(struct super_block *sb, size_t freed_ispace)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(sb);
	if (sbinfo->max_inodes) {
		raw_spin_lock(&sbinfo->stat_lock);
		sbinfo->free_ispace += SHMEM_INODE_COST + freed_ispace;
		raw_spin_unlock(&sbinfo->stat_lock);
	}
}

static void shmem_evict_inode(struct inode *inode)
{
	if (shmem_mapping(inode->i_mapping)) {
		inode->i_size = 0;
		set_bit(AS_EXITING, &inode->i_mapping->flags);
		shmem_truncate_range(inode, 0, (loff_t)-1);
	}
	WARN_ON(inode->i_blocks);
	if (S_ISDIR(inode->i_mode))
		simple_offset_destroy(&SHMEM_I(inode)->dir_offsets);
	shmem_free_inode(inode->i_sb, 0);
	clear_inode(inode);
}

// ---------------------------------------------------------------------------
// Inodes

static int shmem_reserve_inode(struct super_block *sb, unsigned long *inop)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(sb);
	raw_spin_lock(&sbinfo->stat_lock);
	if (sbinfo->max_inodes) {
		if (sbinfo->free_ispace < SHMEM_INODE_COST) {
			raw_spin_unlock(&sbinfo->stat_lock);
			return -ENOSPC;
		}
		sbinfo->free_ispace -= SHMEM_INODE_COST;
	}
	if (inop) {
		unsigned long ino = sbinfo->next_ino++;
		if (unlikely((u32)ino == 0))
			ino = sbinfo->next_ino++;
		if (!(sb->s_flags & SB_KERNMOUNT) && !sbinfo->full_inums && ino > 0xffffffffUL) {
			pr_warn("%s: inode number overflow on device %d, consider using inode64 mount option\n",
				"shmem_reserve_inode", MINOR(sb->s_dev));
			sbinfo->next_ino = 1;
			ino = sbinfo->next_ino++;
		}
		*inop = ino;
	}
	raw_spin_unlock(&sbinfo->stat_lock);
	return 0;
}

static u32 shmem_generation;

static struct inode *__shmem_get_inode(struct mnt_idmap *idmap, struct super_block *sb,
				       struct inode *dir, umode_t mode, dev_t dev,
				       unsigned long flags)
{
	unsigned long ino;
	int err = shmem_reserve_inode(sb, &ino);
	if (err)
		return static_cast<struct inode *>(ERR_PTR(err));
	struct inode *inode = new_inode(sb);
	if (!inode) {
		shmem_free_inode(sb, 0);
		return static_cast<struct inode *>(ERR_PTR(-ENOSPC));
	}
	inode->i_ino = ino;
	inode_init_owner(idmap, inode, dir, mode);
	inode->i_blocks = 0;
	inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
	inode->i_generation = __atomic_add_fetch(&shmem_generation, 0x9e3779b9U, __ATOMIC_RELAXED);
	struct shmem_inode_info *info = SHMEM_I(inode);
	info->seals = SEAL_NO_MORE_SEALS;
	info->flags = flags & VM_NORESERVE;
	info->alloced = info->swapped = 0;
	info->fallocend = 0;
	info->i_crtime = inode->i_mtime;
	info->fsflags = dir ? SHMEM_I(dir)->fsflags & (INODE_ATTR_NODUMP | INODE_ATTR_NOATIME) : 0;
	if (info->fsflags & INODE_ATTR_NOATIME)
		inode->i_flags |= S_NOATIME;
	INIT_LIST_HEAD(&info->shrinklist);
	INIT_LIST_HEAD(&info->swaplist);
	if (SHMEM_SB(sb)->noswap)
		mapping_set_unevictable(inode->i_mapping);

	switch (mode & S_IFMT) {
	default:
		inode->i_op = &shmem_special_inode_operations;
		init_special_inode(inode, mode, dev);
		break;
	case S_IFREG:
		inode->i_mapping->a_ops = &shmem_aops;
		inode->i_op = &shmem_inode_operations;
		inode->i_fop = &shmem_file_operations;
		break;
	case S_IFDIR:
		inc_nlink(inode);
		inode->i_size = 2 * 20; // "." and ".." count 20 bytes each
		inode->i_op = &shmem_dir_inode_operations;
		inode->i_fop = &simple_offset_dir_operations;
		simple_offset_init(&info->dir_offsets);
		break;
	case S_IFLNK:
		break;
	}
	return inode;
}

static inline struct inode *shmem_get_inode(struct mnt_idmap *idmap, struct super_block *sb,
					    struct inode *dir, umode_t mode, dev_t dev,
					    unsigned long flags)
{
	return __shmem_get_inode(idmap, sb, dir, mode, dev, flags);
}

extern "C" void d_make_persistent_instantiate(struct dentry *dentry, struct inode *inode);

static struct offset_ctx *shmem_get_offset_ctx(struct inode *inode)
{
	return &SHMEM_I(inode)->dir_offsets;
}

static void shmem_dir_grew(struct inode *dir)
{
	dir->i_size += 20;
	dir->i_mtime = inode_set_ctime_current(dir);
	dir->i_version++;
}

static int shmem_mknod(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry,
		       umode_t mode, dev_t dev)
{
	struct inode *inode = shmem_get_inode(idmap, dir->i_sb, dir, mode, dev, VM_NORESERVE);
	if (IS_ERR(inode))
		return PTR_ERR(inode);
	int error = simple_offset_add(shmem_get_offset_ctx(dir), dentry);
	if (error) {
		iput(inode);
		return error;
	}
	shmem_dir_grew(dir);
	d_make_persistent_instantiate(dentry, inode);
	return 0;
}

static int shmem_create(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry,
			umode_t mode, bool)
{
	return shmem_mknod(idmap, dir, dentry, mode | S_IFREG, 0);
}

static int shmem_mkdir(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry,
		       umode_t mode)
{
	int error = shmem_mknod(idmap, dir, dentry, mode | S_IFDIR, 0);
	if (error)
		return error;
	inc_nlink(dir);
	return 0;
}

static int shmem_tmpfile(struct mnt_idmap *idmap, struct inode *dir, struct file *file,
			 umode_t mode)
{
	struct inode *inode = shmem_get_inode(idmap, dir->i_sb, dir, mode, 0, VM_NORESERVE);
	if (IS_ERR(inode))
		return PTR_ERR(inode);
	// An unnamed file: no link, and no name in the cache to find it by.
	clear_nlink(inode);
	d_instantiate(file->f_path.dentry, inode);
	return finish_open_simple(file, 0);
}

static int shmem_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = old_dentry->d_inode;
	// A file made unnamed already paid for its inode space; every further
	// name costs as much as an inode.
	if (inode->i_nlink) {
		int ret = shmem_reserve_inode(inode->i_sb, nullptr);
		if (ret)
			return ret;
	}
	int ret = simple_offset_add(shmem_get_offset_ctx(dir), dentry);
	if (ret) {
		if (inode->i_nlink)
			shmem_free_inode(inode->i_sb, 0);
		return ret;
	}
	dir->i_size += 20;
	dir->i_version++;
	return simple_link(old_dentry, dir, dentry);
}

static int shmem_unlink(struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;
	if (inode->i_nlink > 1 && !S_ISDIR(inode->i_mode))
		shmem_free_inode(inode->i_sb, 0);
	simple_offset_remove(shmem_get_offset_ctx(dir), dentry);
	dir->i_size -= 20;
	dir->i_version++;
	return simple_unlink(dir, dentry);
}

static int shmem_rmdir(struct inode *dir, struct dentry *dentry)
{
	if (!simple_empty(dentry))
		return -ENOTEMPTY;
	drop_nlink(dentry->d_inode);
	drop_nlink(dir);
	return shmem_unlink(dir, dentry);
}

static int shmem_rename2(struct mnt_idmap *idmap, struct inode *old_dir,
			 struct dentry *old_dentry, struct inode *new_dir,
			 struct dentry *new_dentry, unsigned int flags)
{
	if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT))
		return -EINVAL;
	if (flags & RENAME_EXCHANGE)
		return simple_offset_rename_exchange(old_dir, old_dentry, new_dir, new_dentry);
	if (!simple_empty(new_dentry))
		return -ENOTEMPTY;
	if (flags & RENAME_WHITEOUT) {
		// A character device 0:0 with mode 0 stays under the old name.
		struct dentry *whiteout = d_alloc(old_dentry->d_parent, &old_dentry->d_name);
		if (!whiteout)
			return -ENOMEM;
		int error = shmem_mknod(idmap, old_dir, whiteout, S_IFCHR | 0, 0);
		dput(whiteout);
		if (error)
			return error;
	}
	int error = simple_offset_rename(old_dir, old_dentry, new_dir, new_dentry);
	if (error)
		return error;
	if (new_dentry->d_inode) {
		// The target's name goes; its inode space comes back.
		struct inode *target = new_dentry->d_inode;
		if (target->i_nlink > 1 && !S_ISDIR(target->i_mode))
			shmem_free_inode(target->i_sb, 0);
	} else {
		new_dir->i_size += 20;
	}
	old_dir->i_size -= 20;
	old_dir->i_version++;
	new_dir->i_version++;
	return simple_rename(idmap, old_dir, old_dentry, new_dir, new_dentry,
			     flags & RENAME_NOREPLACE);
}

static const char *shmem_get_link(struct dentry *, struct inode *inode, void *)
{
	struct folio *folio = filemap_get_folio(inode->i_mapping, 0);
	if (IS_ERR(folio) || !folio_test_uptodate(folio)) {
		if (!IS_ERR(folio))
			folio_put(folio);
		return static_cast<const char *>(ERR_PTR(-ECHILD));
	}
	// The cache keeps the folio while the inode lives; the walk holds the
	// inode.
	const char *text = static_cast<const char *>(folio_address(folio));
	folio_put(folio);
	return text;
}

static int shmem_symlink(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry,
			 const char *symname)
{
	size_t len = strlen(symname) + 1;
	if (len > PAGE_SIZE)
		return -ENAMETOOLONG;
	struct inode *inode = shmem_get_inode(idmap, dir->i_sb, dir, S_IFLNK | 0777, 0, VM_NORESERVE);
	if (IS_ERR(inode))
		return PTR_ERR(inode);
	inode->i_size = len - 1;
	if (len <= 128) {
		inode->i_link = static_cast<char *>(kmemdup(symname, len, GFP_KERNEL));
		if (!inode->i_link) {
			iput(inode);
			return -ENOMEM;
		}
		inode->i_op = &shmem_short_symlink_operations;
	} else {
		inode->i_mapping->a_ops = &shmem_aops;
		mapping_set_gfp_mask(inode->i_mapping, GFP_KERNEL);
		struct folio *folio;
		int error = shmem_get_folio(inode, 0, len, &folio, SGP_WRITE);
		if (error) {
			iput(inode);
			return error;
		}
		inode->i_op = &shmem_symlink_inode_operations;
		memcpy(folio_address(folio), symname, len);
		memset(static_cast<char *>(folio_address(folio)) + len, 0, folio_size(folio) - len);
		folio_mark_uptodate(folio);
		folio_mark_dirty(folio);
		folio_unlock(folio);
		folio_put(folio);
	}
	int error = simple_offset_add(shmem_get_offset_ctx(dir), dentry);
	if (error) {
		iput(inode);
		return error;
	}
	shmem_dir_grew(dir);
	d_make_persistent_instantiate(dentry, inode);
	return 0;
}

static int shmem_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr)
{
	struct inode *inode = dentry->d_inode;
	struct shmem_inode_info *info = SHMEM_I(inode);
	int error = setattr_prepare(idmap, dentry, attr);
	if (error)
		return error;
	if ((info->seals & SEAL_NO_MORE_SEALS) == 0 && (attr->ia_valid & ATTR_SIZE)) {
		loff_t oldsize = inode->i_size, newsize = attr->ia_size;
		if ((newsize < oldsize && (info->seals & SEAL_NO_SHRINK)) ||
		    (newsize > oldsize && (info->seals & SEAL_NO_GROW)))
			return -EPERM;
	}
	if (S_ISREG(inode->i_mode) && (attr->ia_valid & ATTR_SIZE)) {
		loff_t oldsize = inode->i_size, newsize = attr->ia_size;
		if (newsize != oldsize) {
			i_size_write(inode, newsize);
			inode->i_mtime = inode_set_ctime_current(inode);
		}
		if (newsize <= oldsize) {
			loff_t holebegin = (newsize + PAGE_SIZE - 1) & ~(loff_t)(PAGE_SIZE - 1);
			/* Every process loses the pages past the end, private copies too. */
			if (oldsize > holebegin)
				unmap_mapping_range(inode->i_mapping, holebegin, 0, 1);
			shmem_truncate_range(inode, newsize, (loff_t)-1);
			if (oldsize > holebegin)
				unmap_mapping_range(inode->i_mapping, holebegin, 0, 1);
		}
	}
	setattr_copy(idmap, inode, attr);
	return 0;
}

static int shmem_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat,
			 u32 request_mask, unsigned int)
{
	struct inode *inode = path->dentry->d_inode;
	struct shmem_inode_info *info = SHMEM_I(inode);
	if (info->alloced - info->swapped != inode->i_mapping->nrpages)
		shmem_recalc_inode(inode, 0, 0);
	generic_fillattr(idmap, request_mask, inode, stat);
	stat->blocks = (u64)info->alloced << (PAGE_SHIFT - 9);
	if (request_mask & 0x800 /* STATX_BTIME */) {
		stat->result_mask |= 0x800;
		stat->btime = info->i_crtime;
	}
	return 0;
}

static int shmem_fileattr_get(struct dentry *dentry, struct fileattr *fa)
{
	struct shmem_inode_info *info = SHMEM_I(dentry->d_inode);
	fileattr_fill_flags(fa, info->fsflags & 0x3dfff);
	return 0;
}

static int shmem_fileattr_set(struct mnt_idmap *, struct dentry *dentry, struct fileattr *fa)
{
	struct inode *inode = dentry->d_inode;
	struct shmem_inode_info *info = SHMEM_I(inode);
	const unsigned int settable =
		INODE_ATTR_IMMUTABLE | INODE_ATTR_APPEND | INODE_ATTR_NODUMP | INODE_ATTR_NOATIME;
	// Size hints, project ids and flags beyond the four are not kept.
	if (fa->fsx_valid && ((fa->fsx_xflags & ~0x82F8U) || fa->fsx_extsize ||
			      fa->fsx_projid || fa->fsx_cowextsize))
		return -EOPNOTSUPP;
	if (fa->flags & ~settable)
		return -EOPNOTSUPP;
	info->fsflags = (info->fsflags & ~settable) | (fa->flags & settable);
	inode->i_flags &= ~(S_APPEND | S_IMMUTABLE | S_NOATIME);
	if (info->fsflags & INODE_ATTR_APPEND)
		inode->i_flags |= S_APPEND;
	if (info->fsflags & INODE_ATTR_IMMUTABLE)
		inode->i_flags |= S_IMMUTABLE;
	if (info->fsflags & INODE_ATTR_NOATIME)
		inode->i_flags |= S_NOATIME;
	inode_set_ctime_current(inode);
	inode->i_version++;
	return 0;
}

// ---------------------------------------------------------------------------
// File I/O

static int shmem_write_begin(struct file *, struct address_space *mapping, loff_t pos,
			     unsigned len, struct folio **foliop, void **)
{
	struct inode *inode = mapping->host;
	struct shmem_inode_info *info = SHMEM_I(inode);
	if (unlikely(info->seals & (SEAL_NO_WRITE | SEAL_NO_NEW_WRITE)))
		return -EPERM;
	if (unlikely((info->seals & SEAL_NO_GROW) && pos + len > inode->i_size))
		return -EPERM;
	struct folio *folio;
	int ret = shmem_get_folio(inode, pos >> PAGE_SHIFT, pos + len, &folio, SGP_WRITE);
	if (ret)
		return ret;
	if (folio_test_hwpoison(folio)) {
		folio_unlock(folio);
		folio_put(folio);
		return -EIO;
	}
	*foliop = folio;
	return 0;
}

static int shmem_write_end(struct file *, struct address_space *mapping, loff_t pos, unsigned len,
			   unsigned copied, struct folio *folio, void *)
{
	struct inode *inode = mapping->host;
	if (pos + copied > inode->i_size)
		i_size_write(inode, pos + copied);
	if (!folio_test_uptodate(folio)) {
		if (copied < folio_size(folio)) {
			// What the writer did not fill reads as zeroes.
			size_t from = pos & (folio_size(folio) - 1);
			char *p = static_cast<char *>(folio_address(folio));
			memset(p, 0, from);
			memset(p + from + copied, 0, folio_size(folio) - from - copied);
		}
		folio_mark_uptodate(folio);
	}
	(void)len;
	folio_mark_dirty(folio);
	folio_unlock(folio);
	folio_put(folio);
	return copied;
}

const struct address_space_operations shmem_aops = {
	.dirty_folio = noop_dirty_folio,
	.write_begin = shmem_write_begin,
	.write_end = shmem_write_end,
	.error_remove_folio = [](struct address_space *, struct folio *) { return 0; },
};

// The folio at index for a read, unlocked, or none for a hole; past_end
// when the file ends before it; -EIO for a poisoned folio.
static int shmem_read_folio_at(struct inode *inode, unsigned long index, struct folio **foliop,
			       bool *past_end)
{
	int error = shmem_get_folio(inode, index, 0, foliop, SGP_READ);
	if (error) {
		if (error != -EINVAL)
			return error;
		*past_end = true;
		return 0;
	}
	struct folio *folio = *foliop;
	if (folio) {
		folio_unlock(folio);
		if (folio_test_hwpoison(folio)) {
			folio_put(folio);
			*foliop = nullptr;
			return -EIO;
		}
	}
	return 0;
}

static ssize_t shmem_file_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
	struct file *file = iocb->ki_filp;
	struct inode *inode = file_inode(file);
	unsigned long index = iocb->ki_pos >> PAGE_SHIFT;
	size_t offset = iocb->ki_pos & (PAGE_SIZE - 1);
	ssize_t retval = 0;
	int error = 0;
	if (iocb->ki_pos < 0)
		return -EINVAL;

	for (;;) {
		loff_t isize = i_size_read(inode);
		unsigned long end_index = isize >> PAGE_SHIFT;
		if (index > end_index)
			break;
		if (index == end_index && offset >= (size_t)(isize & (PAGE_SIZE - 1)))
			break;
		struct folio *folio = nullptr;
		bool past_end = false;
		error = shmem_read_folio_at(inode, index, &folio, &past_end);
		if (error || past_end)
			break;
		// Reads run without the inode lock: size again, after the folio.
		isize = i_size_read(inode);
		end_index = isize >> PAGE_SHIFT;
		size_t nr = PAGE_SIZE;
		if (index >= end_index) {
			if (index > end_index) {
				if (folio)
					folio_put(folio);
				break;
			}
			nr = isize & (PAGE_SIZE - 1);
			if (nr <= offset) {
				if (folio)
					folio_put(folio);
				break;
			}
		}
		nr -= offset;
		size_t ret;
		if (folio) {
			if (!offset)
				folio_mark_accessed(folio);
			ret = copy_to_iter(static_cast<char *>(folio_address(folio)) + offset, nr, to);
			folio_put(folio);
		} else {
			ret = iov_iter_zero(nr, to);
		}
		retval += ret;
		offset += ret;
		index += offset >> PAGE_SHIFT;
		offset &= PAGE_SIZE - 1;
		if (!iov_iter_count(to))
			break;
		if (ret < nr) {
			error = -EFAULT;
			break;
		}
	}
	iocb->ki_pos = ((loff_t)index << PAGE_SHIFT) + offset;
	if (!(file->f_flags & O_NOATIME))
		touch_atime(&file->f_path);
	return retval ? retval : error;
}

static ssize_t shmem_file_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	struct inode *inode = iocb->ki_filp->f_mapping->host;
	inode_lock(inode);
	ssize_t ret = generic_write_checks(iocb, from);
	if (ret <= 0)
		goto unlock;
	ret = file_remove_privs(iocb->ki_filp);
	if (ret)
		goto unlock;
	ret = file_update_time(iocb->ki_filp);
	if (ret)
		goto unlock;
	ret = generic_perform_write(iocb, from);
unlock:
	inode_unlock(inode);
	return ret;
}

static loff_t shmem_file_llseek(struct file *file, loff_t offset, int whence)
{
	struct inode *inode = file_inode(file);
	if (whence != SEEK_DATA && whence != SEEK_HOLE)
		return generic_file_llseek_size(file, offset, whence, MAX_LFS_FILESIZE,
						i_size_read(inode));
	if (offset < 0)
		return -ENXIO;
	inode_lock(inode);
	loff_t isize = i_size_read(inode);
	loff_t pos = offset;
	if (pos >= isize) {
		inode_unlock(inode);
		return -ENXIO;
	}
	// Data is an up-to-date folio; holes and preallocated folios are holes.
	for (;;) {
		struct folio *folio = filemap_get_folio(file->f_mapping, pos >> PAGE_SHIFT);
		bool data = !IS_ERR(folio) && folio_test_uptodate(folio);
		if (!IS_ERR(folio))
			folio_put(folio);
		if (data == (whence == SEEK_DATA))
			break;
		pos = (pos & ~(loff_t)(PAGE_SIZE - 1)) + PAGE_SIZE;
		if (pos >= isize) {
			pos = isize;
			break;
		}
	}
	if (pos < offset)
		pos = offset;
	inode_unlock(inode);
	if (whence == SEEK_DATA && pos >= isize)
		return -ENXIO;
	if (pos != file->f_pos) {
		file->f_pos = pos;
		file->f_version = 0;
	}
	return pos;
}

// Holes go into a pipe as the shared zero page, which is never freed.
static void zero_pipe_buf_release(struct pipe_inode_info *, struct pipe_buffer *) {}
static bool zero_pipe_buf_try_steal(struct pipe_inode_info *, struct pipe_buffer *) { return false; }
static bool zero_pipe_buf_get(struct pipe_inode_info *, struct pipe_buffer *) { return true; }

static const struct pipe_buf_operations zero_pipe_buf_ops = {
	.release = zero_pipe_buf_release,
	.try_steal = zero_pipe_buf_try_steal,
	.get = zero_pipe_buf_get,
};

static size_t splice_zeropage_into_pipe(struct pipe_inode_info *pipe, loff_t fpos, size_t size)
{
	size_t offset = fpos & (PAGE_SIZE - 1);
	if (size > PAGE_SIZE - offset)
		size = PAGE_SIZE - offset;
	if (pipe_full(pipe->head, pipe->tail, pipe->max_usage))
		return 0;
	*pipe_buf(pipe, pipe->head) = (struct pipe_buffer){
		.page = pfn_to_page(zero_pfn), .offset = (unsigned int)offset,
		.len = (unsigned int)size, .ops = &zero_pipe_buf_ops, .flags = 0, .private_ = 0};
	pipe->head++;
	return size;
}

static ssize_t shmem_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe,
				      size_t len, unsigned int)
{
	struct inode *inode = file_inode(in);
	size_t room = (size_t)pipe_free_slots(pipe) * PAGE_SIZE;
	if (len > room)
		len = room;
	ssize_t total_spliced = 0;
	int error = 0;
	do {
		if (*ppos >= i_size_read(inode))
			break;
		struct folio *folio = nullptr;
		bool past_end = false;
		error = shmem_read_folio_at(inode, *ppos >> PAGE_SHIFT, &folio, &past_end);
		if (error || past_end)
			break;
		// Reads run without the inode lock: size again, after the folio.
		loff_t isize = i_size_read(inode);
		if (unlikely(*ppos >= isize)) {
			if (folio)
				folio_put(folio);
			break;
		}
		size_t part = len < (size_t)(isize - *ppos) ? len : (size_t)(isize - *ppos);
		size_t n;
		if (folio) {
			folio_mark_accessed(folio);
			n = splice_folio_into_pipe(pipe, folio, *ppos, part);
			folio_put(folio);
		} else {
			n = splice_zeropage_into_pipe(pipe, *ppos, part);
		}
		if (!n)
			break;
		len -= n;
		total_spliced += n;
		*ppos += n;
		in->f_ra.prev_pos = *ppos;
		if (pipe_full(pipe->head, pipe->tail, pipe->max_usage))
			break;
		cond_resched();
	} while (len);
	if (!(in->f_flags & O_NOATIME))
		touch_atime(&in->f_path);
	return total_spliced ? total_spliced : error;
}

// --- Mappings ---

static vm_fault_t shmem_fault(struct vm_fault *vmf)
{
	struct inode *inode = file_inode(vmf->vma->vm_file);
	WARN_ON_ONCE(vmf->page);
	struct folio *folio = nullptr;
	int err = shmem_get_folio(inode, vmf->pgoff, 0, &folio, SGP_CACHE);
	if (err) {
		if (err == -ENOMEM)
			return VM_FAULT_OOM;
		if (err == -EHWPOISON)
			return VM_FAULT_HWPOISON;
		// Past the end of the file.
		return VM_FAULT_SIGBUS;
	}
	// Locked, with the reference the mapping takes over.
	vmf->page = folio_page(folio, vmf->pgoff - folio->index);
	return VM_FAULT_LOCKED;
}

// Named files and unnamed ones (shared anonymous memory, unlinked files)
// fault alike; which table a mapping has tells the two apart.
static const struct vm_operations_struct shmem_vm_ops = {
	.fault = shmem_fault,
};

static const struct vm_operations_struct shmem_anon_vm_ops = {
	.fault = shmem_fault,
};

extern "C" bool vma_is_shmem(const struct vm_area_struct *vma)
{
	return vma->vm_ops == &shmem_vm_ops || vma->vm_ops == &shmem_anon_vm_ops;
}

extern "C" bool vma_is_anon_shmem(const struct vm_area_struct *vma)
{
	return vma->vm_ops == &shmem_anon_vm_ops;
}

static int shmem_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct inode *inode = file_inode(file);
	if (!(file->f_flags & O_NOATIME))
		touch_atime(&file->f_path);
	vma->vm_ops = inode->i_nlink ? &shmem_vm_ops : &shmem_anon_vm_ops;
	return 0;
}

const struct file_operations shmem_file_operations = {
	.llseek = shmem_file_llseek,
	.read_iter = shmem_file_read_iter,
	.write_iter = shmem_file_write_iter,
	.open = generic_file_open,
	.fsync = noop_fsync,
	.mmap = shmem_mmap,
	.splice_read = shmem_file_splice_read,
	.splice_write = iter_file_splice_write,
};

const struct inode_operations shmem_inode_operations = {
	.setattr = shmem_setattr,
	.getattr = shmem_getattr,
	.fileattr_set = shmem_fileattr_set,
	.fileattr_get = shmem_fileattr_get,
};

const struct inode_operations shmem_dir_inode_operations = {
	.lookup = simple_lookup,
	.create = shmem_create,
	.link = shmem_link,
	.unlink = shmem_unlink,
	.symlink = shmem_symlink,
	.mkdir = shmem_mkdir,
	.rmdir = shmem_rmdir,
	.mknod = shmem_mknod,
	.rename = shmem_rename2,
	.setattr = shmem_setattr,
	.getattr = shmem_getattr,
	.tmpfile = shmem_tmpfile,
	.fileattr_set = shmem_fileattr_set,
	.fileattr_get = shmem_fileattr_get,
	.get_offset_ctx = shmem_get_offset_ctx,
};

const struct inode_operations shmem_special_inode_operations = {
	.setattr = shmem_setattr,
	.getattr = shmem_getattr,
};

const struct inode_operations shmem_short_symlink_operations = {
	.get_link = simple_get_link,
	.setattr = shmem_setattr,
	.getattr = shmem_getattr,
};

const struct inode_operations shmem_symlink_inode_operations = {
	.get_link = shmem_get_link,
	.setattr = shmem_setattr,
	.getattr = shmem_getattr,
};

// ---------------------------------------------------------------------------
// Mount options and the superblock

struct shmem_options {
	unsigned long long blocks;
	unsigned long long inodes;
	kuid_t uid;
	kgid_t gid;
	umode_t mode;
	bool full_inums;
	int huge;
	int seen;
	bool noswap;
#define SHMEM_SEEN_BLOCKS 1
#define SHMEM_SEEN_INODES 2
#define SHMEM_SEEN_HUGE 4
#define SHMEM_SEEN_INUMS 8
#define SHMEM_SEEN_NOSWAP 16
};

enum shmem_param {
	Opt_gid,
	Opt_huge,
	Opt_mode,
	Opt_mpol,
	Opt_nr_blocks,
	Opt_nr_inodes,
	Opt_size,
	Opt_uid,
	Opt_inode32,
	Opt_inode64,
	Opt_noswap,
};

static const struct fs_parameter_spec shmem_fs_parameters[] = {
	fsparam_u32("gid", Opt_gid),
	fsparam_string("huge", Opt_huge),
	fsparam_u32oct("mode", Opt_mode),
	fsparam_string("mpol", Opt_mpol),
	fsparam_string("nr_blocks", Opt_nr_blocks),
	fsparam_string("nr_inodes", Opt_nr_inodes),
	fsparam_string("size", Opt_size),
	fsparam_u32("uid", Opt_uid),
	fsparam_flag("inode32", Opt_inode32),
	fsparam_flag("inode64", Opt_inode64),
	fsparam_flag("noswap", Opt_noswap),
	{},
};

static const char *const shmem_huge_names[] = {"never", "always", "within_size", "advise"};

static int invalfc_bad_value(struct fs_context *fc, const char *key)
{
	logfc(fc, 'e', "Bad value for '%s'", key);
	return -EINVAL;
}

static int shmem_parse_one(struct fs_context *fc, struct fs_parameter *param)
{
	struct shmem_options *ctx = static_cast<struct shmem_options *>(fc->fs_private);
	struct fs_parse_result result;
	int opt = fs_parse(fc, shmem_fs_parameters, param, &result);
	if (opt < 0)
		return opt;
	char *rest;
	unsigned long long size;
	switch (opt) {
	case Opt_size:
		size = memparse(param->string, &rest);
		if (*rest == '%') {
			size <<= PAGE_SHIFT;
			size *= totalram_pages();
			size /= 100;
			rest++;
		}
		if (*rest)
			return invalfc_bad_value(fc, param->key);
		ctx->blocks = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
		ctx->seen |= SHMEM_SEEN_BLOCKS;
		break;
	case Opt_nr_blocks:
		ctx->blocks = memparse(param->string, &rest);
		if (*rest || ctx->blocks > (unsigned long long)S64_MAX)
			return invalfc_bad_value(fc, param->key);
		ctx->seen |= SHMEM_SEEN_BLOCKS;
		break;
	case Opt_nr_inodes:
		ctx->inodes = memparse(param->string, &rest);
		if (*rest || ctx->inodes > SHMEM_MAX_INODES_LIMIT)
			return invalfc_bad_value(fc, param->key);
		ctx->seen |= SHMEM_SEEN_INODES;
		break;
	case Opt_mode:
		ctx->mode = result.uint_32 & 07777;
		break;
	case Opt_uid:
		ctx->uid = KUIDT_INIT(result.uint_32);
		break;
	case Opt_gid:
		ctx->gid = KGIDT_INIT(result.uint_32);
		break;
	case Opt_huge: {
		int v = -1;
		for (int i = 0; i < 4; i++)
			if (!strcmp(param->string, shmem_huge_names[i]))
				v = i;
		if (v < 0)
			return invalfc_bad_value(fc, param->key);
		// Huge pages for files are not built.
		if (v != 0) {
			pr_err("tmpfs: Unsupported parameter '%s'\n", param->key);
			return -EINVAL;
		}
		ctx->huge = v;
		ctx->seen |= SHMEM_SEEN_HUGE;
		break;
	}
	case Opt_mpol:
		// Only the default policy exists.
		if (strcmp(param->string, "default"))
			return invalfc_bad_value(fc, param->key);
		break;
	case Opt_inode32:
		ctx->full_inums = false;
		ctx->seen |= SHMEM_SEEN_INUMS;
		break;
	case Opt_inode64:
		ctx->full_inums = true;
		ctx->seen |= SHMEM_SEEN_INUMS;
		break;
	case Opt_noswap:
		if (!capable(CAP_SYS_ADMIN)) {
			pr_err("tmpfs: Turning off swap in unprivileged tmpfs mounts unsupported\n");
			return -EINVAL;
		}
		ctx->noswap = true;
		ctx->seen |= SHMEM_SEEN_NOSWAP;
		break;
	}
	return 0;
}

static int shmem_parse_options(struct fs_context *fc, void *data)
{
	char *options = static_cast<char *>(data);
	if (!options)
		return 0;
	while (*options) {
		char *this_char = options;
		// A comma followed by a digit belongs to an mpol node list.
		for (;;) {
			options = strchr(options, ',');
			if (!options)
				break;
			options++;
			if (!(*options >= '0' && *options <= '9')) {
				options[-1] = '\0';
				break;
			}
		}
		if (*this_char) {
			char *value = strchr(this_char, '=');
			size_t len = 0;
			if (value) {
				*value++ = '\0';
				len = strlen(value);
			}
			int err = vfs_parse_fs_string(fc, this_char, value, len);
			if (err < 0)
				return err;
		}
		if (!options)
			break;
	}
	return 0;
}

static unsigned long shmem_default_max_blocks(void) { return totalram_pages() / 2; }
static unsigned long shmem_default_max_inodes(void)
{
	unsigned long nr = totalram_pages() / 2;
	return nr < SHMEM_MAX_INODES_LIMIT ? nr : SHMEM_MAX_INODES_LIMIT;
}

static int shmem_reconfigure(struct fs_context *fc)
{
	struct shmem_options *ctx = static_cast<struct shmem_options *>(fc->fs_private);
	struct shmem_sb_info *sbinfo = SHMEM_SB(fc->root->d_sb);
	const char *err = nullptr;
	raw_spin_lock(&sbinfo->stat_lock);
	unsigned long used_isp = sbinfo->max_inodes * SHMEM_INODE_COST - sbinfo->free_ispace;
	if ((ctx->seen & SHMEM_SEEN_BLOCKS) && ctx->blocks) {
		if (!sbinfo->max_blocks) {
			err = "Cannot retroactively limit size";
			goto out;
		}
		if (percpu_counter_compare(&sbinfo->used_blocks, ctx->blocks) > 0) {
			err = "Too small a size for current use";
			goto out;
		}
	}
	if ((ctx->seen & SHMEM_SEEN_INODES) && ctx->inodes) {
		if (!sbinfo->max_inodes) {
			err = "Cannot retroactively limit inodes";
			goto out;
		}
		if (ctx->inodes * SHMEM_INODE_COST < used_isp) {
			err = "Too few inodes for current use";
			goto out;
		}
	}
	if ((ctx->seen & SHMEM_SEEN_INUMS) && !ctx->full_inums && sbinfo->next_ino > 0xffffffffUL) {
		err = "Current inum too high to switch to 32-bit inums";
		goto out;
	}
	if ((ctx->seen & SHMEM_SEEN_NOSWAP) && ctx->noswap && !sbinfo->noswap) {
		err = "Cannot disable swap on remount";
		goto out;
	}
	if (!(ctx->seen & SHMEM_SEEN_NOSWAP) && !ctx->noswap && sbinfo->noswap) {
		err = "Cannot enable swap on remount if it was disabled on first mount";
		goto out;
	}
	if (ctx->seen & SHMEM_SEEN_HUGE)
		sbinfo->huge = ctx->huge;
	if (ctx->seen & SHMEM_SEEN_INUMS)
		sbinfo->full_inums = ctx->full_inums;
	if (ctx->seen & SHMEM_SEEN_BLOCKS)
		sbinfo->max_blocks = ctx->blocks;
	if (ctx->seen & SHMEM_SEEN_INODES) {
		sbinfo->max_inodes = ctx->inodes;
		sbinfo->free_ispace = ctx->inodes * SHMEM_INODE_COST - used_isp;
	}
out:
	raw_spin_unlock(&sbinfo->stat_lock);
	if (err) {
		pr_err("tmpfs: %s\n", err);
		return -EINVAL;
	}
	return 0;
}

static void shmem_put_super(struct super_block *sb)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(sb);
	if (!sbinfo)
		return;
	percpu_counter_destroy(&sbinfo->used_blocks);
	kfree(sbinfo);
	sb->s_fs_info = nullptr;
}

static int shmem_fill_super(struct super_block *sb, struct fs_context *fc)
{
	struct shmem_options *ctx = static_cast<struct shmem_options *>(fc->fs_private);
	struct shmem_sb_info *sbinfo =
		static_cast<struct shmem_sb_info *>(kzalloc(sizeof(*sbinfo), GFP_KERNEL));
	if (!sbinfo)
		return -ENOMEM;
	sb->s_fs_info = sbinfo;
	if (!(sb->s_flags & SB_KERNMOUNT)) {
		if (!(ctx->seen & SHMEM_SEEN_BLOCKS))
			ctx->blocks = shmem_default_max_blocks();
		if (!(ctx->seen & SHMEM_SEEN_INODES))
			ctx->inodes = shmem_default_max_inodes();
		if (!(ctx->seen & SHMEM_SEEN_INUMS))
			ctx->full_inums = true;
		sbinfo->noswap = ctx->noswap;
	} else {
		sb->s_flags |= SB_NOUSER;
	}
	sbinfo->max_blocks = ctx->blocks;
	sbinfo->max_inodes = ctx->inodes;
	sbinfo->free_ispace = sbinfo->max_inodes * SHMEM_INODE_COST;
	sbinfo->uid = ctx->uid;
	sbinfo->gid = ctx->gid;
	sbinfo->full_inums = ctx->full_inums;
	sbinfo->mode = ctx->mode;
	sbinfo->huge = ctx->huge;
	raw_spin_lock_init(&sbinfo->stat_lock);
	spin_lock_init(&sbinfo->shrinklist_lock);
	INIT_LIST_HEAD(&sbinfo->shrinklist);
	int error = percpu_counter_init(&sbinfo->used_blocks, 0, GFP_KERNEL);
	if (error)
		goto failed;
	sb->s_maxbytes = MAX_LFS_FILESIZE;
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = TMPFS_MAGIC;
	sb->s_op = &shmem_ops;
	sb->s_time_gran = 1;
	for (int i = 0; i < 16; i++)
		sbinfo->uuid[i] = (u8)(((uintptr_t)sbinfo >> ((i % 8) * 8)) ^ (i * 0x3b));
	{
		struct inode *inode = shmem_get_inode(&nop_mnt_idmap, sb, nullptr,
						      S_IFDIR | sbinfo->mode, 0, VM_NORESERVE);
		if (IS_ERR(inode)) {
			error = PTR_ERR(inode);
			goto failed;
		}
		inode->i_uid = sbinfo->uid;
		inode->i_gid = sbinfo->gid;
		sb->s_root = d_make_root(inode);
		if (!sb->s_root) {
			error = -ENOMEM;
			goto failed;
		}
	}
	return 0;
failed:
	shmem_put_super(sb);
	return error;
}

static int shmem_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, shmem_fill_super); }

static void shmem_free_fc(struct fs_context *fc) { kfree(fc->fs_private); }

static const struct fs_context_operations shmem_fs_context_ops = {
	.free = shmem_free_fc,
	.parse_param = shmem_parse_one,
	.parse_monolithic = shmem_parse_options,
	.get_tree = shmem_get_tree,
	.reconfigure = shmem_reconfigure,
};

extern "C" int shmem_init_fs_context(struct fs_context *fc)
{
	struct shmem_options *ctx =
		static_cast<struct shmem_options *>(kzalloc(sizeof(*ctx), GFP_KERNEL));
	if (!ctx)
		return -ENOMEM;
	ctx->mode = 01777;
	ctx->uid = current_fsuid();
	ctx->gid = current_fsgid();
	fc->fs_private = ctx;
	fc->ops = &shmem_fs_context_ops;
	return 0;
}

static int shmem_statfs(struct dentry *dentry, struct kstatfs *buf)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(dentry->d_sb);
	buf->f_type = TMPFS_MAGIC;
	buf->f_bsize = PAGE_SIZE;
	buf->f_namelen = NAME_MAX;
	if (sbinfo->max_blocks) {
		buf->f_blocks = sbinfo->max_blocks;
		buf->f_bavail = buf->f_bfree =
			sbinfo->max_blocks - percpu_counter_sum(&sbinfo->used_blocks);
	}
	if (sbinfo->max_inodes) {
		buf->f_files = sbinfo->max_inodes;
		buf->f_ffree = sbinfo->free_ispace / SHMEM_INODE_COST;
	}
	return 0;
}

static int shmem_show_options(struct seq_file *seq, struct dentry *root)
{
	struct shmem_sb_info *sbinfo = SHMEM_SB(root->d_sb);
	if (sbinfo->max_blocks != shmem_default_max_blocks())
		seq_printf(seq, ",size=%luk", sbinfo->max_blocks << (PAGE_SHIFT - 10));
	if (sbinfo->max_inodes != shmem_default_max_inodes())
		seq_printf(seq, ",nr_inodes=%lu", sbinfo->max_inodes);
	if (sbinfo->mode != 01777)
		seq_printf(seq, ",mode=%03ho", sbinfo->mode);
	if (__kuid_val(sbinfo->uid))
		seq_printf(seq, ",uid=%u", __kuid_val(sbinfo->uid));
	if (__kgid_val(sbinfo->gid))
		seq_printf(seq, ",gid=%u", __kgid_val(sbinfo->gid));
	seq_printf(seq, ",inode%d", sbinfo->full_inums ? 64 : 32);
	if (sbinfo->huge)
		seq_printf(seq, ",huge=%s",
			   sbinfo->huge < 4 ? shmem_huge_names[sbinfo->huge] : "bad_val");
	if (sbinfo->noswap)
		seq_puts(seq, ",noswap");
	return 0;
}

static struct inode *shmem_alloc_inode(struct super_block *)
{
	struct shmem_inode_info *info =
		static_cast<struct shmem_inode_info *>(kmem_cache_alloc(shmem_inode_cachep, GFP_KERNEL));
	if (!info)
		return nullptr;
	memset(info, 0, offsetof(struct shmem_inode_info, vfs_inode));
	spin_lock_init(&info->lock);
	return &info->vfs_inode;
}

static void shmem_free_in_core_inode(struct inode *inode)
{
	if (S_ISLNK(inode->i_mode) && inode->i_op == &shmem_short_symlink_operations) {
		kfree(inode->i_link);
		inode->i_link = nullptr;
	}
	kmem_cache_free(shmem_inode_cachep, SHMEM_I(inode));
}

const struct super_operations shmem_ops = {
	.alloc_inode = shmem_alloc_inode,
	.free_inode = shmem_free_in_core_inode,
	.drop_inode = generic_delete_inode,
	.evict_inode = shmem_evict_inode,
	.put_super = shmem_put_super,
	.statfs = shmem_statfs,
	.show_options = shmem_show_options,
};

static struct file_system_type shmem_fs_type = {
	.name = "tmpfs",
	.fs_flags = FS_USERNS_MOUNT | 0x20,
	.init_fs_context = shmem_init_fs_context,
	.parameters = shmem_fs_parameters,
	.kill_sb = kill_litter_super,
};

extern "C" void shmem_init(void)
{
	shmem_inode_cachep = kmem_cache_create("shmem_inode_cache", sizeof(struct shmem_inode_info),
					       0, SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	int error = register_filesystem(&shmem_fs_type);
	if (error) {
		pr_err("Could not register tmpfs\n");
		shm_mnt = static_cast<struct vfsmount *>(ERR_PTR(error));
		return;
	}
	shm_mnt = kern_mount(&shmem_fs_type);
	if (IS_ERR(shm_mnt)) {
		pr_err("Could not kern_mount tmpfs\n");
		unregister_filesystem(&shmem_fs_type);
	}
}

// An unnamed file on the internal mount, for kernel users and shared
// anonymous memory.
extern "C" struct file *shmem_file_setup(const char *name, loff_t size, unsigned long flags)
{
	if (IS_ERR(shm_mnt))
		return static_cast<struct file *>(ERR_PTR(PTR_ERR(shm_mnt)));
	if (size < 0 || size > MAX_LFS_FILESIZE)
		return static_cast<struct file *>(ERR_PTR(-EINVAL));
	struct super_block *sb = shm_mnt->mnt_sb;
	struct inode *inode = shmem_get_inode(&nop_mnt_idmap, sb, nullptr, S_IFREG | S_IRWXUGO, 0,
					      flags);
	if (IS_ERR(inode))
		return static_cast<struct file *>(ERR_PTR(PTR_ERR(inode)));
	inode->i_flags |= S_PRIVATE;
	inode->i_size = size;
	clear_nlink(inode);
	struct dentry *dentry = d_alloc_name(sb->s_root, name);
	if (!dentry) {
		iput(inode);
		return static_cast<struct file *>(ERR_PTR(-ENOMEM));
	}
	d_instantiate(dentry, inode);
	struct path path = {.mnt = shm_mnt, .dentry = dentry};
	struct file *file = dentry_open(&path, O_RDWR);
	dput(dentry);
	return file;
}

// Shared anonymous memory: the new mapping becomes one of a fresh unnamed
// file of its length.
extern "C" int shmem_zero_setup(struct vm_area_struct *vma)
{
	loff_t size = (loff_t)(vma->vm_end - vma->vm_start);
	struct file *file = shmem_file_setup("dev/zero", size, vma->vm_flags);
	if (IS_ERR(file))
		return (int)PTR_ERR(file);
	if (vma->vm_file)
		fput(vma->vm_file);
	vma->vm_file = file;
	vma->vm_ops = &shmem_anon_vm_ops;
	return 0;
}
