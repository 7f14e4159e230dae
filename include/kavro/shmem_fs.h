/*
 * shmem: the memory-backed file system behind tmpfs. Its files keep their
 * data only in the page cache; each mount may limit its size in pages and
 * its inode space.
 */
#pragma once

struct vm_area_struct;

#include <kavro/fs.h>
#include <kavro/pagemap.h>
#include <kavro/percpu_counter.h>
#include <kavro/spinlock.h>

#define TMPFS_MAGIC 0x01021994
#define SHMEM_INODE_COST 1024
#define SHMEM_MAX_INODES_LIMIT ((1UL << 54) - 1)

/* Per-file flags (shmem_inode_info.flags). */
#define VM_LOCKED 0x00002000UL
#define VM_NORESERVE 0x00200000UL

/* Memfd seals. */
#define SEAL_NO_MORE_SEALS 0x0001
#define SEAL_NO_SHRINK 0x0002
#define SEAL_NO_GROW 0x0004
#define SEAL_NO_WRITE 0x0008
#define SEAL_NO_NEW_WRITE 0x0010

/* Inode attribute flags tmpfs keeps. */
#define INODE_ATTR_IMMUTABLE 0x10
#define INODE_ATTR_APPEND 0x20
#define INODE_ATTR_NODUMP 0x40
#define INODE_ATTR_NOATIME 0x80

struct shmem_inode_info {
	spinlock_t lock;
	unsigned int seals;
	unsigned long flags;
	unsigned long alloced;
	unsigned long swapped;
	struct list_head shrinklist;
	struct list_head swaplist;
	struct timespec64 i_crtime;
	unsigned long fallocend;
	unsigned int fsflags;
	atomic_t stop_eviction;
	struct offset_ctx dir_offsets; /* a directory's entry numbers */
	struct inode vfs_inode;
};

struct shmem_sb_info {
	unsigned long max_blocks;
	struct percpu_counter used_blocks;
	unsigned long max_inodes;
	unsigned long free_ispace;
	raw_spinlock_t stat_lock;
	umode_t mode;
	unsigned char huge;
	kuid_t uid;
	kgid_t gid;
	bool full_inums;
	bool noswap;
	unsigned long next_ino;
	spinlock_t shrinklist_lock;
	struct list_head shrinklist;
	unsigned long shrinklist_len;
	u8 uuid[16];
};

static inline struct shmem_inode_info *SHMEM_I(struct inode *inode)
{
	return container_of(inode, struct shmem_inode_info, vfs_inode);
}
static inline struct shmem_sb_info *SHMEM_SB(struct super_block *sb)
{
	return static_cast<struct shmem_sb_info *>(sb->s_fs_info);
}

/* How a folio request treats holes and end of file. */
enum sgp_type {
	SGP_READ,    /* never allocate; a hole gives no folio */
	SGP_NOALLOC, /* never allocate; a hole is -ENOENT */
	SGP_CACHE,   /* allocate and zero within end of file */
	SGP_WRITE,   /* allocate, also past end of file, for the writer to fill */
	SGP_FALLOC,  /* allocate past end of file, left for fallocate */
};

extern "C" {
extern struct vfsmount *shm_mnt;
extern const struct address_space_operations shmem_aops;
int shmem_get_folio_gfp(struct inode *inode, unsigned long index, loff_t write_end,
			struct folio **foliop, enum sgp_type sgp, gfp_t gfp, void *vmf,
			unsigned int *fault_type);
int shmem_get_folio(struct inode *inode, unsigned long index, loff_t write_end,
		    struct folio **foliop, enum sgp_type sgp);
int shmem_inode_acct_blocks(struct inode *inode, long pages);
void shmem_inode_unacct_blocks(struct inode *inode, long pages);
void shmem_recalc_inode(struct inode *inode, long alloced, long swapped);
bool shmem_charge(struct inode *inode, long pages);
void shmem_uncharge(struct inode *inode, long pages);
void shmem_truncate_range(struct inode *inode, loff_t lstart, loff_t lend);
int shmem_init_fs_context(struct fs_context *fc);
void shmem_init(void);
struct file *shmem_file_setup(const char *name, loff_t size, unsigned long flags);
int shmem_zero_setup(struct vm_area_struct *vma);
bool vma_is_shmem(const struct vm_area_struct *vma);
bool vma_is_anon_shmem(const struct vm_area_struct *vma);
}
