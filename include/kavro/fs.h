/*
 * The virtual file system: inodes, super blocks, file-system types, open
 * files and the operations tables a file system fills in.
 */
#pragma once

#include <kavro/list_lru.h>
#include <kavro/types.h>
#include <kavro/list.h>
#include <kavro/spinlock.h>
#include <kavro/mutex.h>
#include <kavro/atomic.h>
#include <kavro/time64.h>
#include <kavro/uidgid.h>
#include <kavro/xarray.h>
#include <kavro/maple_tree.h>
#include <kavro/err.h>
#include <kavro/path.h>
#include <kavro/dcache.h>
#include <kavro/rwsem.h>
#include <kavro/rbtree_types.h>
#include <kavro/errseq.h>
#include <uapi/kavro/stat_mode.h>
#include <uapi/kavro/fcntl.h>


#define MINORBITS 20
#define MINORMASK ((1U << MINORBITS) - 1)
#define MAJOR(dev) ((unsigned int)((dev) >> MINORBITS))
#define MINOR(dev) ((unsigned int)((dev) & MINORMASK))
#define MKDEV(ma, mi) (((dev_t)(ma) << MINORBITS) | (dev_t)(mi))

/* The 32-bit external device encoding: minor split around the major. */
static inline u32 new_encode_dev(dev_t dev)
{
	unsigned int major = MAJOR(dev), minor = MINOR(dev);
	return (minor & 0xff) | (major << 8) | ((minor & ~0xffU) << 12);
}
static inline dev_t new_decode_dev(u32 dev)
{
	unsigned int major = (dev & 0xfff00) >> 8;
	unsigned int minor = (dev & 0xff) | ((dev >> 12) & 0xfff00);
	return MKDEV(major, minor);
}

#define S_IRWXUGO (S_IRWXU | S_IRWXG | S_IRWXO)
#define S_IALLUGO (S_ISUID | S_ISGID | S_ISVTX | S_IRWXUGO)
#define S_IRUGO (S_IRUSR | S_IRGRP | S_IROTH)
#define S_IXUGO (S_IXUSR | S_IXGRP | S_IXOTH)
#define S_IWUGO (S_IWUSR | S_IWGRP | S_IWOTH)

#define MAX_LFS_FILESIZE ((loff_t)0x7fffffffffffffffLL)
#define PATH_MAX 4096
#define NAME_MAX 255
#define MAXSYMLINKS 40

/* Permission masks for inode_permission. */
#define MAY_EXEC 0x00000001
#define MAY_WRITE 0x00000002
#define MAY_READ 0x00000004
#define MAY_APPEND 0x00000008
#define MAY_ACCESS 0x00000010
#define MAY_OPEN 0x00000020
#define MAY_CHDIR 0x00000040
#define MAY_NOT_BLOCK 0x00000080

/* Open-file mode bits (f_mode). */
typedef unsigned int fmode_t;
#define FMODE_READ 0x1U
#define FMODE_WRITE 0x2U
#define FMODE_LSEEK 0x4U
#define FMODE_PREAD 0x8U
#define FMODE_PWRITE 0x10U
#define FMODE_EXEC 0x20U
#define FMODE_CAN_READ 0x20000U
#define FMODE_CAN_WRITE 0x40000U
#define FMODE_OPENED 0x80000U
#define FMODE_CREATED 0x100000U
#define FMODE_PATH 0x4000U
#define FMODE_RANDOM 0x1000U /* no readahead: the reader said access is random */
#define FMODE_NOWAIT 0x8000000U
#define FMODE_NOREUSE 0x800000U /* the reader will not reuse the data: no recency */
#define FMODE_WRITER 0x10000U /* holds write access on its mount */
#define FMODE_NEED_UNMOUNT 0x10000000U /* the file of a detached mount tree */

/* Super-block flags. */
#define SB_RDONLY 1
#define SB_NOSUID 2
#define SB_NODEV 4
#define SB_NOEXEC 8
#define SB_SILENT 32768
#define SB_SYNCHRONOUS 16
#define SB_MANDLOCK 64
#define SB_DIRSYNC 128
#define SB_LAZYTIME (1 << 25)
#define SB_KERNMOUNT (1 << 22)
#define SB_NOUSER (1 << 31)
#define SB_ACTIVE (1 << 30)
#define SB_BORN (1 << 29)

/* Inode state bits (i_state). */
#define I_NEW (1 << 3)
#define I_WILL_FREE (1 << 4)
#define I_FREEING (1 << 5)
#define I_CLEAR (1 << 6)
#define I_REFERENCED (1 << 8) /* used again while on the LRU */
#define I_DONTCACHE (1 << 16) /* evict at the last put, never cache */
#define I_DIRTY_SYNC (1 << 0)
#define I_DIRTY_DATASYNC (1 << 1)
#define I_DIRTY_PAGES (1 << 2)

/* Inode flags (i_flags). */
#define S_IMMUTABLE (1 << 3)
#define S_APPEND (1 << 2)
#define S_NOATIME (1 << 1)
#define S_PRIVATE (1 << 9)
#define S_DEAD (1 << 4)

/* Attribute-change mask (ia_valid). */
#define ATTR_MODE (1 << 0)
#define ATTR_UID (1 << 1)
#define ATTR_GID (1 << 2)
#define ATTR_SIZE (1 << 3)
#define ATTR_ATIME (1 << 4)
#define ATTR_MTIME (1 << 5)
#define ATTR_CTIME (1 << 6)
#define ATTR_ATIME_SET (1 << 7)
#define ATTR_MTIME_SET (1 << 8)
#define ATTR_FORCE (1 << 9)
#define ATTR_KILL_SUID (1 << 11)
#define ATTR_KILL_SGID (1 << 12)
#define ATTR_FILE (1 << 13)
#define ATTR_KILL_PRIV (1 << 14)
#define ATTR_OPEN (1 << 15)
#define ATTR_TOUCH (1 << 17)
#define ATTR_TIMES_SET (1 << 16) // explicit times: only the owner may set them

struct inode;
struct file;
struct super_block;
struct vfsmount;
struct kstat;
struct kstatfs;
struct iov_iter;
struct fs_context;
struct seq_file;
struct dir_context;
struct offset_ctx;
struct page;

/* Inode flags as the file system hands them to the flag ioctls. */
struct fileattr {
	u32 flags;
	u32 fsx_xflags;
	u32 fsx_extsize;
	u32 fsx_nextents;
	u32 fsx_projid;
	u32 fsx_cowextsize;
	bool flags_valid : 1;
	bool fsx_valid : 1;
};
struct pipe_inode_info;
struct cdev;

/* A mount's id mapping (<kavro/mnt_idmapping.h>); most mounts carry the identity. */
struct mnt_idmap;
extern "C" struct mnt_idmap nop_mnt_idmap;

struct iattr {
	unsigned int ia_valid;
	umode_t ia_mode;
	/* The new owner and group as seen through the mount the change is
	 * made through (mount-relative ids); with the identity mapping the
	 * same numbers as kernel ids. */
	union {
		kuid_t ia_uid;
		vfsuid_t ia_vfsuid;
	};
	union {
		kgid_t ia_gid;
		vfsgid_t ia_vfsgid;
	};
	loff_t ia_size;
	struct timespec64 ia_atime;
	struct timespec64 ia_mtime;
	struct timespec64 ia_ctime;
	struct file *ia_file;
};

struct poll_table_struct;

struct kiocb {
	struct file *ki_filp;
	loff_t ki_pos;
	int ki_flags;
};
#define IOCB_APPEND (1 << 1)
#define KIOCB_NOWAIT 0x8
#define KIOCB_DIRECT 0x20000
#define KIOCB_WAITQ 0x80000
#define KIOCB_NOIO 0x100000

/*
 * The page cache of one inode: folios by page index. invalidate_lock
 * keeps folios from being added while a range is punched out.
 */
struct address_space_operations;
struct address_space {
	struct inode *host;
	struct xarray i_pages;
	struct rw_semaphore invalidate_lock;
	unsigned long nrpages;
	gfp_t gfp_mask;
	unsigned long flags;
	const struct address_space_operations *a_ops;
	errseq_t wb_err;
	void *i_private_data;
	/* Every area that maps this file, by page offset (mm/interval_tree.cpp). */
	struct rb_root_cached i_mmap;
	/* Write-held to change i_mmap, read-held to walk it. */
	struct rw_semaphore i_mmap_rwsem;
};
#define AS_UNEVICTABLE 3

struct folio;
struct readahead_control;
struct address_space_operations {
	int (*read_folio)(struct file *, struct folio *);
	/* Starts reading a batch of locked folios (readahead_folio); each is
	 * unlocked when its read completes. */
	void (*readahead)(struct readahead_control *);
	bool (*dirty_folio)(struct address_space *, struct folio *);
	int (*write_begin)(struct file *, struct address_space *, loff_t pos, unsigned len,
			   struct folio **foliop, void **fsdata);
	int (*write_end)(struct file *, struct address_space *, loff_t pos, unsigned len,
			 unsigned copied, struct folio *folio, void *fsdata);
	bool (*release_folio)(struct folio *, gfp_t);
	void (*free_folio)(struct folio *);
	int (*error_remove_folio)(struct address_space *, struct folio *);
};

/* A file's readahead window (mm/readahead.cpp): the window is size pages
 * from start, the last async_size of them read ahead of the reader, the
 * first of those carrying the readahead marker. */
struct file_ra_state {
	unsigned long start;
	unsigned int size;
	unsigned int async_size;
	unsigned int ra_pages;
	unsigned int mmap_miss;
	loff_t prev_pos;
};

struct inode_operations {
	struct dentry *(*lookup)(struct inode *, struct dentry *, unsigned int);
	/* The third argument is the caller's struct delayed_call, which frees
	 * text allocated for this one use; NULL after nd_jump_link. */
	const char *(*get_link)(struct dentry *, struct inode *, void *);
	int (*permission)(struct mnt_idmap *, struct inode *, int);
	/* Into a kernel buffer; when set, it replaces the text of get_link. */
	int (*readlink)(struct dentry *, char *, int);
	int (*create)(struct mnt_idmap *, struct inode *, struct dentry *, umode_t, bool);
	int (*link)(struct dentry *, struct inode *, struct dentry *);
	int (*unlink)(struct inode *, struct dentry *);
	int (*symlink)(struct mnt_idmap *, struct inode *, struct dentry *, const char *);
	int (*mkdir)(struct mnt_idmap *, struct inode *, struct dentry *, umode_t);
	int (*rmdir)(struct inode *, struct dentry *);
	int (*mknod)(struct mnt_idmap *, struct inode *, struct dentry *, umode_t, dev_t);
	int (*rename)(struct mnt_idmap *, struct inode *, struct dentry *, struct inode *,
		      struct dentry *, unsigned int);
	int (*setattr)(struct mnt_idmap *, struct dentry *, struct iattr *);
	int (*getattr)(struct mnt_idmap *, const struct path *, struct kstat *, u32, unsigned int);
	int (*tmpfile)(struct mnt_idmap *, struct inode *, struct file *, umode_t);
	int (*fileattr_set)(struct mnt_idmap *, struct dentry *, struct fileattr *);
	int (*fileattr_get)(struct dentry *, struct fileattr *);
	/* The stable positions of an offset directory's entries. */
	struct offset_ctx *(*get_offset_ctx)(struct inode *);
};

typedef bool (*filldir_t)(struct dir_context *, const char *, int, loff_t, u64, unsigned int);
struct dir_context {
	filldir_t actor;
	loff_t pos;
};

/* Directory-entry types reported by directory reading. */
#define DT_UNKNOWN 0
#define DT_FIFO 1
#define DT_CHR 2
#define DT_DIR 4
#define DT_BLK 6
#define DT_REG 8
#define DT_LNK 10
#define DT_SOCK 12

struct vm_area_struct;

struct file_operations {
	loff_t (*llseek)(struct file *, loff_t, int);
	ssize_t (*read)(struct file *, char *, size_t, loff_t *);
	ssize_t (*write)(struct file *, const char *, size_t, loff_t *);
	ssize_t (*read_iter)(struct kiocb *, struct iov_iter *);
	ssize_t (*write_iter)(struct kiocb *, struct iov_iter *);
	int (*iterate_shared)(struct file *, struct dir_context *);
	int (*open)(struct inode *, struct file *);
	int (*flush)(struct file *, void *);
	int (*release)(struct inode *, struct file *);
	int (*fsync)(struct file *, loff_t, loff_t, int);
	/* Readiness for poll and select; registers on the file's wait queues. */
	unsigned int (*poll)(struct file *, struct poll_table_struct *);
	long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
	long (*compat_ioctl)(struct file *, unsigned int, unsigned long);
	int (*mmap)(struct file *, struct vm_area_struct *);
	unsigned long (*get_unmapped_area)(struct file *, unsigned long, unsigned long,
					   unsigned long, unsigned long);
	int (*fasync)(int, struct file *, int);
	/* Fill a pipe from the file; drain a pipe into it; no more data follow. */
	ssize_t (*splice_read)(struct file *, loff_t *, struct pipe_inode_info *, size_t, unsigned int);
	ssize_t (*splice_write)(struct pipe_inode_info *, struct file *, loff_t *, size_t,
				unsigned int);
	void (*splice_eof)(struct file *);
};

struct inode {
	umode_t i_mode;
	unsigned short i_opflags;
	kuid_t i_uid;
	kgid_t i_gid;
	unsigned int i_flags;
	const struct inode_operations *i_op;
	struct super_block *i_sb;
	struct address_space *i_mapping;
	unsigned long i_ino;
	unsigned int i_nlink; /* read with i_nlink readers, changed under the inode lock */
	dev_t i_rdev;
	loff_t i_size;
	struct timespec64 i_atime;
	struct timespec64 i_mtime;
	struct timespec64 i_ctime;
	u8 i_blkbits;
	u8 i_write_hint;
	u64 i_blocks;
	u64 i_version;
	unsigned long i_state; /* under i_lock */
	spinlock_t i_lock;
	struct mutex i_rwsem;  /* the inode lock: directory changes, size changes */
	struct hlist_node i_hash;
	struct list_head i_sb_list;
	struct list_head i_lru;
	struct hlist_head i_dentry; /* aliases */
	atomic_t i_count;
	atomic_t i_writecount;
	const struct file_operations *i_fop;
	struct address_space i_data;
	char *i_link; /* a symbolic link's text, when kept in memory */
	struct pipe_inode_info *i_pipe; /* a FIFO's or pipe's ring while open */
	struct cdev *i_cdev;            /* a character device's driver, cached at open */
	struct list_head i_devices;     /* on the cdev's list, under cdev_lock */
	void *i_private;
	u32 i_generation;
	/* Freed a grace period after eviction: a walk without references may
	 * still be reading the mode and owner. */
	struct rcu_head i_rcu;
	void (*i_free)(struct inode *);
};

static inline void inode_lock(struct inode *inode) { mutex_lock(&inode->i_rwsem); }
static inline void inode_unlock(struct inode *inode) { mutex_unlock(&inode->i_rwsem); }
static inline void inode_lock_shared(struct inode *inode) { mutex_lock(&inode->i_rwsem); }
static inline void inode_unlock_shared(struct inode *inode) { mutex_unlock(&inode->i_rwsem); }
static inline void inode_lock_nested(struct inode *inode, unsigned int) { mutex_lock(&inode->i_rwsem); }
static inline loff_t i_size_read(const struct inode *inode) { return READ_ONCE(inode->i_size); }
static inline void i_size_write(struct inode *inode, loff_t size) { WRITE_ONCE(inode->i_size, size); }
static inline struct timespec64 inode_get_mtime(const struct inode *i) { return i->i_mtime; }
static inline struct timespec64 inode_get_atime(const struct inode *i) { return i->i_atime; }
static inline struct timespec64 inode_get_ctime(const struct inode *i) { return i->i_ctime; }
static inline void inode_set_mtime_to_ts(struct inode *i, struct timespec64 ts) { i->i_mtime = ts; }
static inline void inode_set_atime_to_ts(struct inode *i, struct timespec64 ts) { i->i_atime = ts; }
static inline struct timespec64 inode_set_ctime_to_ts(struct inode *i, struct timespec64 ts)
{
	i->i_ctime = ts;
	return ts;
}
static inline bool IS_IMMUTABLE(const struct inode *i) { return i->i_flags & S_IMMUTABLE; }
static inline bool IS_APPEND(const struct inode *i) { return i->i_flags & S_APPEND; }
static inline bool IS_DEADDIR(const struct inode *i) { return i->i_flags & S_DEAD; }

/*
 * Freezing: the level a super block's freeze reached, and who holds it.
 * Every write to a file system holds the level-1 semaphore shared, a
 * writing page fault level 2, the file system's own transactions level 3;
 * a freeze takes them exclusively, one after the other.
 */
enum {
	SB_UNFROZEN = 0,
	SB_FREEZE_WRITE = 1,
	SB_FREEZE_PAGEFAULT = 2,
	SB_FREEZE_FS = 3,
	SB_FREEZE_COMPLETE = 4,
};
#define SB_FREEZE_LEVELS (SB_FREEZE_COMPLETE - 1)

enum freeze_holder {
	FREEZE_HOLDER_KERNEL = 1U << 0,
	FREEZE_HOLDER_USERSPACE = 1U << 1,
	FREEZE_MAY_NEST = 1U << 2,
};

struct sb_writers {
	unsigned short frozen; /* SB_UNFROZEN .. SB_FREEZE_COMPLETE */
	int freeze_kcount;     /* kernel holders */
	int freeze_ucount;     /* user-space holders */
	/* One per-CPU rw semaphore per level, allocated with the super block. */
	struct percpu_rw_semaphore *rw_sem;
};

struct percpu_rw_semaphore;

struct super_operations {
	struct inode *(*alloc_inode)(struct super_block *sb);
	void (*destroy_inode)(struct inode *);
	void (*free_inode)(struct inode *);
	int (*drop_inode)(struct inode *);
	void (*evict_inode)(struct inode *);
	void (*put_super)(struct super_block *);
	int (*statfs)(struct dentry *, struct kstatfs *);
	int (*remount_fs)(struct super_block *, int *, char *);
	int (*show_options)(struct seq_file *, struct dentry *);
	int (*show_devname)(struct seq_file *, struct dentry *);
	int (*show_path)(struct seq_file *, struct dentry *);
	int (*show_stats)(struct seq_file *, struct dentry *);
	/* Freezing: a file system's own procedures, or the steps it adds. */
	int (*freeze_super)(struct super_block *, enum freeze_holder who);
	int (*freeze_fs)(struct super_block *);
	int (*thaw_super)(struct super_block *, enum freeze_holder who);
	int (*unfreeze_fs)(struct super_block *);
};

struct file_system_type {
	const char *name;
	int fs_flags;
#define FS_REQUIRES_DEV 1
#define FS_BINARY_MOUNTDATA 2
#define FS_USERNS_MOUNT 8
	int (*init_fs_context)(struct fs_context *);
	const struct fs_parameter_spec *parameters;
	void (*kill_sb)(struct super_block *);
	struct file_system_type *next;
	struct hlist_head fs_supers;
};

struct super_block {
	struct list_head s_list;
	dev_t s_dev;
	unsigned char s_blocksize_bits;
	unsigned long s_blocksize;
	loff_t s_maxbytes;
	struct file_system_type *s_type;
	const struct super_operations *s_op;
	const struct dentry_operations *s_d_op;
	unsigned long s_flags;
	unsigned long s_iflags;
	unsigned long s_magic;
	struct dentry *s_root;
	int s_count;        /* passive references, under sb_lock */
	atomic_t s_active;  /* active references: mounts */
	struct hlist_node s_instances;
	struct list_head s_inodes; /* under s_inode_list_lock */
	spinlock_t s_inode_list_lock;
	struct list_head s_mounts;
	/* Unused cached names and inodes, and the shrinker that reclaims them. */
	struct list_lru s_dentry_lru;
	struct list_lru s_inode_lru;
	struct shrinker *s_shrink;
	void *s_fs_info;
	u32 s_time_gran;
	time64_t s_time_min;
	time64_t s_time_max;
	char s_id[32];
	struct mutex s_umount;
	struct mutex s_vfs_rename_mutex;
	struct sb_writers s_writers;
	/* Set while the super block is being switched read-only: no new
	 * write access on its mounts from then on. */
	int s_readonly_remount;
};

struct file {
	struct path f_path;
	struct inode *f_inode;
	const struct file_operations *f_op;
	spinlock_t f_lock;
	atomic_long_t f_count;
	unsigned int f_flags;
	fmode_t f_mode;
	struct mutex f_pos_lock;
	loff_t f_pos;
	struct address_space *f_mapping;
	void *private_data;
	u64 f_version;
	u64 f_pipe; /* a FIFO reader's writer generation at a lone non-blocking open */
	errseq_t f_wb_err; /* the mapping's write-back error this file has reported */
	struct file_ra_state f_ra;
};

static inline struct inode *file_inode(const struct file *f) { return f->f_inode; }
static inline struct dentry *file_dentry(const struct file *f) { return f->f_path.dentry; }

struct kstat {
	u32 result_mask;
	umode_t mode;
	unsigned int nlink;
	u32 blksize;
	u64 attributes;
	u64 attributes_mask;
	u64 ino;
	dev_t dev;
	dev_t rdev;
	kuid_t uid;
	kgid_t gid;
	loff_t size;
	struct timespec64 atime;
	struct timespec64 mtime;
	struct timespec64 ctime;
	struct timespec64 btime;
	u64 blocks;
	u64 mnt_id;
};

typedef struct {
	int val[2];
} __kernel_fsid_t;

struct kstatfs {
	long f_type;
	long f_bsize;
	u64 f_blocks;
	u64 f_bfree;
	u64 f_bavail;
	u64 f_files;
	u64 f_ffree;
	__kernel_fsid_t f_fsid;
	long f_namelen;
	long f_frsize;
	long f_flags;
	long f_spare[4];
};

/* statfs flag word. */
#define ST_RDONLY 0x0001
#define ST_NOSUID 0x0002
#define ST_NODEV 0x0004
#define ST_NOEXEC 0x0008
#define ST_SYNCHRONOUS 0x0010
#define ST_VALID 0x0020
#define ST_MANDLOCK 0x0040
#define ST_NOATIME 0x0400
#define ST_NODIRATIME 0x0800
#define ST_RELATIME 0x1000
#define ST_NOSYMFOLLOW 0x2000

/* File-type code of a mode for directory listings. */
static inline unsigned char fs_umode_to_dtype(umode_t mode) { return (mode & S_IFMT) >> 12; }

extern "C" {
/* The owner a file signals with SIGIO and SIGURG. */
int f_setown(struct file *filp, int who, int force);
int f_getown(struct file *filp);
/* A descriptor of a namespace, through the namespace file system. */
struct ns_common;
int open_related_ns(struct ns_common *ns, struct ns_common *(*get_ns)(struct ns_common *ns));

/* Inodes */
struct inode *new_inode(struct super_block *sb);
struct inode *new_inode_pseudo(struct super_block *sb);
int inode_init_always(struct super_block *sb, struct inode *inode);
void inode_sb_list_add(struct inode *inode);
unsigned int get_next_ino(void);
struct inode *iget_locked(struct super_block *sb, unsigned long ino);
struct inode *ilookup(struct super_block *sb, unsigned long ino);
void unlock_new_inode(struct inode *inode);
void iget_failed(struct inode *inode);
void ihold(struct inode *inode);
struct inode *igrab(struct inode *inode);
void iput(struct inode *inode);
void clear_inode(struct inode *inode);
int generic_delete_inode(struct inode *inode);
int generic_drop_inode(struct inode *inode);
void evict_inodes(struct super_block *sb);
void init_special_inode(struct inode *inode, umode_t mode, dev_t rdev);
void inode_init_owner(struct mnt_idmap *idmap, struct inode *inode, const struct inode *dir,
		      umode_t mode);
void set_nlink(struct inode *inode, unsigned int nlink);
void inc_nlink(struct inode *inode);
void drop_nlink(struct inode *inode);
void clear_nlink(struct inode *inode);
void mark_inode_dirty(struct inode *inode);
struct timespec64 current_time(struct inode *inode);
struct timespec64 inode_set_ctime_current(struct inode *inode);
struct timespec64 timestamp_truncate(struct timespec64 t, struct inode *inode);
void touch_atime(const struct path *path);
int file_update_time(struct file *file);
int file_remove_privs(struct file *file);
void make_bad_inode(struct inode *inode);
bool is_bad_inode(struct inode *inode);
long nr_inodes_in_use(void);
void inode_init_early(void);
void inode_init(void);

/* Anonymous inodes */
struct file *anon_inode_getfile(const char *name, const struct file_operations *fops, void *priv,
				int flags);
struct file *anon_inode_getfile_fmode(const char *name, const struct file_operations *fops,
				      void *priv, int flags, fmode_t f_mode);
struct file *anon_inode_create_getfile(const char *name, const struct file_operations *fops,
				       void *priv, int flags, const struct inode *context_inode);
int anon_inode_getfd(const char *name, const struct file_operations *fops, void *priv, int flags);
int anon_inode_create_getfd(const char *name, const struct file_operations *fops, void *priv,
			    int flags, const struct inode *context_inode);
struct inode *anon_inode_make_secure_inode(struct super_block *sb, const char *name,
					   const struct inode *context_inode);
struct inode *alloc_anon_inode(struct super_block *sb);
struct file *alloc_file_pseudo(struct inode *inode, struct vfsmount *mnt, const char *name,
			       int flags, const struct file_operations *fops);
extern struct vfsmount *anon_inode_mnt;
extern struct inode *anon_inode_inode;

/* Permission and attributes */
int generic_permission(struct mnt_idmap *idmap, struct inode *inode, int mask);
int inode_permission(struct mnt_idmap *idmap, struct inode *inode, int mask);
bool inode_owner_or_capable(struct mnt_idmap *idmap, const struct inode *inode);
/* The caller is in group vfsgid, or may keep set-group-id bits on the inode. */
bool in_group_or_capable(struct mnt_idmap *idmap, const struct inode *inode, vfsgid_t vfsgid);
/* The caller holds cap in its namespace, where the inode's owner and group
 * (seen through idmap) have ids. */
bool capable_wrt_inode_uidgid(struct mnt_idmap *idmap, const struct inode *inode, int cap);
int setattr_should_drop_sgid(struct mnt_idmap *idmap, const struct inode *inode);
int setattr_should_drop_suidgid(struct mnt_idmap *idmap, struct inode *inode);
int may_setattr(struct mnt_idmap *idmap, struct inode *inode, unsigned int ia_valid);
int setattr_prepare(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr);
void setattr_copy(struct mnt_idmap *idmap, struct inode *inode, const struct iattr *attr);
int notify_change(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr,
		  struct inode **delegated_inode);
int inode_newsize_ok(const struct inode *inode, loff_t offset);
int vfs_getattr(const struct path *path, struct kstat *stat, u32 request_mask,
		unsigned int query_flags);
int vfs_getattr_nosec(const struct path *path, struct kstat *stat, u32 request_mask,
		      unsigned int query_flags);
void generic_fillattr(struct mnt_idmap *idmap, u32 request_mask, struct inode *inode,
		      struct kstat *stat);
int vfs_fstatat(int dfd, const char *filename, struct kstat *stat, int flags);
int vfs_statfs(const struct path *path, struct kstatfs *buf);
int statfs_by_dentry(struct dentry *dentry, struct kstatfs *buf);
int vfs_get_fsid(struct dentry *dentry, __kernel_fsid_t *fsid);
int vfs_utimes(const struct path *path, struct timespec64 *times);
int chmod_common(const struct path *path, umode_t mode);
int chown_common(const struct path *path, uid_t user, gid_t group);
int vfs_fchown(struct file *file, uid_t user, gid_t group);
int vfs_fchmod(struct file *file, umode_t mode);
int vfs_truncate(const struct path *path, loff_t length);
int do_truncate(struct mnt_idmap *idmap, struct dentry *dentry, loff_t length,
		unsigned int time_attrs, struct file *filp);
int vfs_readlink(struct dentry *dentry, char *buffer, int buflen);
void fileattr_fill_flags(struct fileattr *fa, u32 flags);
void fileattr_fill_xflags(struct fileattr *fa, u32 xflags);
int vfs_fileattr_get(struct dentry *dentry, struct fileattr *fa);
int vfs_fileattr_set(struct mnt_idmap *idmap, struct dentry *dentry, struct fileattr *fa);
long vfs_ioctl(struct file *filp, unsigned int cmd, unsigned long arg);

/* Name-space changes on inodes */
int vfs_create(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode,
	       bool want_excl);
int vfs_mkdir(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode);
int vfs_mknod(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode,
	      dev_t dev);
int vfs_symlink(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry,
		const char *oldname);
int vfs_link(struct dentry *old_dentry, struct mnt_idmap *idmap, struct inode *dir,
	     struct dentry *new_dentry, struct inode **delegated_inode);
int vfs_rmdir(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry);
int vfs_unlink(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry,
	       struct inode **delegated_inode);
struct renamedata {
	struct mnt_idmap *old_mnt_idmap;
	struct inode *old_dir;
	struct dentry *old_dentry;
	struct mnt_idmap *new_mnt_idmap;
	struct inode *new_dir;
	struct dentry *new_dentry;
	struct inode **delegated_inode;
	unsigned int flags;
};
int vfs_rename(struct renamedata *rd);

/* Super blocks and file-system types */
int register_filesystem(struct file_system_type *fs);
int unregister_filesystem(struct file_system_type *fs);
struct file_system_type *get_fs_type(const char *name);
void put_filesystem(struct file_system_type *fs);
void deactivate_super(struct super_block *s);
void deactivate_locked_super(struct super_block *s);
void generic_shutdown_super(struct super_block *sb);
void kill_anon_super(struct super_block *sb);
void kill_litter_super(struct super_block *sb);
int get_anon_bdev(dev_t *p);
void free_anon_bdev(dev_t dev);
int set_anon_super(struct super_block *s, void *data);
struct super_block *sget_fc(struct fs_context *fc,
			    int (*test)(struct super_block *, struct fs_context *),
			    int (*set)(struct super_block *, struct fs_context *));
int get_tree_nodev(struct fs_context *fc, int (*fill_super)(struct super_block *, struct fs_context *));
int get_tree_single(struct fs_context *fc, int (*fill_super)(struct super_block *, struct fs_context *));
void super_init(void);
/* Number of live super blocks, for tests of release. */
long nr_super_blocks(void);
struct super_block *user_get_super(dev_t dev);
void drop_super(struct super_block *sb);

/* Open files */
struct file *alloc_empty_file(int flags);
struct file *dentry_open(const struct path *path, int flags);
struct file *filp_open(const char *filename, int flags, umode_t mode);
struct file *file_open_root(const struct path *root, const char *filename, int flags, umode_t mode);
int filp_close(struct file *filp, void *id);
struct file *get_file(struct file *f);
void fput(struct file *file);
void __fput_sync(struct file *file);
void flush_delayed_fput(void);
int vfs_open(const struct path *path, struct file *file);
int finish_open_simple(struct file *file, int error);
int generic_file_open(struct inode *inode, struct file *filp);
int nonseekable_open(struct inode *inode, struct file *filp);
ssize_t kernel_read(struct file *file, void *buf, size_t count, loff_t *pos);
ssize_t kernel_write(struct file *file, const void *buf, size_t count, loff_t *pos);
ssize_t vfs_read(struct file *file, char *buf, size_t count, loff_t *pos);
ssize_t vfs_write(struct file *file, const char *buf, size_t count, loff_t *pos);
loff_t vfs_llseek(struct file *file, loff_t offset, int whence);
loff_t generic_file_llseek(struct file *file, loff_t offset, int whence);
loff_t generic_file_llseek_size(struct file *file, loff_t offset, int whence, loff_t maxsize,
				loff_t eof);
loff_t default_llseek(struct file *file, loff_t offset, int whence);
loff_t noop_llseek(struct file *file, loff_t offset, int whence);
loff_t no_llseek(struct file *file, loff_t offset, int whence);
int iterate_dir(struct file *file, struct dir_context *ctx);
int noop_fsync(struct file *file, loff_t start, loff_t end, int datasync);
void files_init(void);
long nr_open_files(void);

/* The page cache of files (the rest is in <kavro/pagemap.h>) */
ssize_t generic_file_read_iter(struct kiocb *iocb, struct iov_iter *iter);
ssize_t generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from);
void truncate_inode_pages(struct address_space *mapping, loff_t lstart);
void truncate_inode_pages_final(struct address_space *mapping);
void truncate_setsize(struct inode *inode, loff_t newsize);
void mapping_set_unevictable(struct address_space *mapping);
void mapping_set_gfp_mask(struct address_space *m, gfp_t mask);
int page_symlink(struct inode *inode, const char *symname, int len);
const char *page_get_link(struct dentry *dentry, struct inode *inode, void *done);
extern const struct inode_operations page_symlink_inode_operations;
extern const struct address_space_operations ram_aops;

/* libfs */
struct dentry *simple_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
int simple_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry);
int simple_unlink(struct inode *dir, struct dentry *dentry);
int simple_rmdir(struct inode *dir, struct dentry *dentry);
int simple_empty(struct dentry *dentry);
int simple_rename(struct mnt_idmap *idmap, struct inode *old_dir, struct dentry *old_dentry,
		  struct inode *new_dir, struct dentry *new_dentry, unsigned int flags);
int simple_rename_exchange(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			   struct dentry *new_dentry);
int simple_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *iattr);
int simple_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat,
		   u32 request_mask, unsigned int query_flags);
int simple_statfs(struct dentry *dentry, struct kstatfs *buf);
int always_delete_dentry(const struct dentry *dentry);
int dcache_dir_open(struct inode *inode, struct file *file);
int dcache_dir_close(struct inode *inode, struct file *file);
loff_t dcache_dir_lseek(struct file *file, loff_t offset, int whence);
int dcache_readdir(struct file *file, struct dir_context *ctx);
ssize_t generic_read_dir(struct file *filp, char *buf, size_t siz, loff_t *ppos);
ssize_t simple_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from,
				size_t available);
ssize_t simple_write_to_buffer(void *to, size_t available, loff_t *ppos, const void *from,
			       size_t count);
const char *simple_get_link(struct dentry *dentry, struct inode *inode, void *done);

/* Offset directories: every entry of an in-memory directory has a number of
 * its own (3 up to 0x7ffffffe, given out cyclically, kept in the entry's
 * d_fsdata), so that a listing resumes at the right entry whatever came
 * and went meanwhile. Positions 0 and 1 are "." and "..", 2 the first
 * entry, 0x7fffffff the end. */
struct offset_ctx {
	struct maple_tree mt;
	unsigned long next_offset;
};
void simple_offset_init(struct offset_ctx *octx);
/* A permanently empty directory: a fixed mount point of a pseudo file system. */
void make_empty_dir_inode(struct inode *inode);
bool is_empty_dir_inode(struct inode *inode);
/* "." and ".." at positions 0 and 1; false when the reader is full. */
bool dir_emit_dots(struct file *file, struct dir_context *ctx);
int simple_offset_add(struct offset_ctx *octx, struct dentry *dentry);
void simple_offset_remove(struct offset_ctx *octx, struct dentry *dentry);
int simple_offset_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			 struct dentry *new_dentry);
int simple_offset_rename_exchange(struct inode *old_dir, struct dentry *old_dentry,
				  struct inode *new_dir, struct dentry *new_dentry);
void simple_offset_destroy(struct offset_ctx *octx);
loff_t offset_dir_llseek(struct file *file, loff_t offset, int whence);
int offset_readdir(struct file *file, struct dir_context *ctx);
extern const struct file_operations simple_offset_dir_operations;

/* Transaction files: a write carries a request, the following read returns
 * the reply; one transaction per open file, in one page. */
#define SIMPLE_TRANSACTION_LIMIT (4096 - sizeof(ssize_t)) /* a page less the length */
struct simple_transaction_argresp {
	ssize_t size;
	char data[];
};
char *simple_transaction_get(struct file *file, const char *buf, size_t size);
void simple_transaction_set(struct file *file, size_t n);
ssize_t simple_transaction_read(struct file *file, char *buf, size_t size, loff_t *pos);
int simple_transaction_release(struct inode *inode, struct file *file);

/* Attribute files: one 64-bit value shown through a getter and a format,
 * changed through a setter. The read and write slots take kernel buffers;
 * the _iter forms serve user space. */
int simple_attr_open(struct inode *inode, struct file *file, int (*get)(void *, u64 *),
		     int (*set)(void *, u64), const char *fmt);
int simple_attr_release(struct inode *inode, struct file *file);
ssize_t simple_attr_read(struct file *file, char *buf, size_t len, loff_t *ppos);
ssize_t simple_attr_write(struct file *file, const char *buf, size_t len, loff_t *ppos);
ssize_t simple_attr_write_signed(struct file *file, const char *buf, size_t len, loff_t *ppos);
ssize_t simple_attr_read_iter(struct kiocb *iocb, struct iov_iter *to);
ssize_t simple_attr_write_iter(struct kiocb *iocb, struct iov_iter *from);
ssize_t simple_attr_write_signed_iter(struct kiocb *iocb, struct iov_iter *from);
extern const struct file_operations simple_dir_operations;
extern const struct inode_operations simple_dir_inode_operations;
extern const struct inode_operations simple_symlink_inode_operations;
extern const struct dentry_operations simple_dentry_operations;
extern const struct super_operations simple_super_operations;
struct simple_fs {
	struct vfsmount *mount;
	int count;
};
int simple_pin_fs(struct simple_fs *fs, struct file_system_type *type, struct vfsmount **mount,
		  int *count);
void simple_release_fs(struct vfsmount **mount, int *count);

/* Early-boot operations on paths, as the boot's own process. As with the
 * mount call, init_mount's data_page is a whole page the mount may write to
 * (its last byte is cleared), never a shorter buffer or a literal. */
int init_mount(const char *dev_name, const char *dir_name, const char *type_page,
	       unsigned long flags, void *data_page);
int init_umount(const char *name, int flags);
int init_chdir(const char *filename);
int init_chroot(const char *filename);
int init_chown(const char *filename, uid_t user, gid_t group, int flags);
int init_chmod(const char *filename, umode_t mode);
int init_eaccess(const char *filename);
int init_stat(const char *filename, struct kstat *stat, int flags);
int init_mknod(const char *filename, umode_t mode, unsigned int dev);
int init_link(const char *oldname, const char *newname);
int init_symlink(const char *oldname, const char *newname);
int init_unlink(const char *pathname);
int init_mkdir(const char *pathname, umode_t mode);
int init_rmdir(const char *pathname);
int init_utimes(char *filename, struct timespec64 *ts);
int init_dup(struct file *file);

/* The boot stages */
void vfs_caches_init_early(void);
void vfs_caches_init(void);
void mnt_init(void);
void init_rootfs(void);
}

extern "C" {
/* Freezing: holders, levels and the emergency thaw. */
int freeze_super(struct super_block *sb, enum freeze_holder who);
int thaw_super(struct super_block *sb, enum freeze_holder who);
void emergency_thaw_all(void);
/* Write access on an open file's mount (a writer already holds it). */
int mnt_want_write_file(struct file *file);
void mnt_drop_write_file(struct file *file);
}

/* Writers of a file system: each holds its freeze level shared. */
extern "C" {
void __sb_start_write(struct super_block *sb, int level);
bool __sb_start_write_trylock(struct super_block *sb, int level);
void __sb_end_write(struct super_block *sb, int level);
}
static inline void sb_start_write(struct super_block *sb) { __sb_start_write(sb, SB_FREEZE_WRITE); }
static inline bool sb_start_write_trylock(struct super_block *sb)
{
	return __sb_start_write_trylock(sb, SB_FREEZE_WRITE);
}
static inline void sb_end_write(struct super_block *sb) { __sb_end_write(sb, SB_FREEZE_WRITE); }
static inline void sb_start_pagefault(struct super_block *sb) { __sb_start_write(sb, SB_FREEZE_PAGEFAULT); }
static inline void sb_end_pagefault(struct super_block *sb) { __sb_end_write(sb, SB_FREEZE_PAGEFAULT); }
static inline void sb_start_intwrite(struct super_block *sb) { __sb_start_write(sb, SB_FREEZE_FS); }
static inline void sb_end_intwrite(struct super_block *sb) { __sb_end_write(sb, SB_FREEZE_FS); }

/* Only regular files' data writes wait for a freeze. */
static inline void file_start_write(struct file *file)
{
	if (S_ISREG(file_inode(file)->i_mode))
		sb_start_write(file_inode(file)->i_sb);
}
static inline void file_end_write(struct file *file)
{
	if (S_ISREG(file_inode(file)->i_mode))
		sb_end_write(file_inode(file)->i_sb);
}
