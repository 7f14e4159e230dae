/*
 * Directory entries: the name cache's nodes. An entry names an inode (or
 * nothing: a negative entry) under its parent directory's entry; the
 * root is its own parent.
 */
#pragma once

#include <kavro/types.h>
#include <kavro/list.h>
#include <kavro/spinlock.h>
#include <kavro/seqlock.h>
#include <kavro/rcupdate.h>

struct inode;
struct super_block;
struct dentry_operations;

/* A name with its hash and length; the name is NUL-terminated. */
struct qstr {
	union {
		struct {
			u32 hash;
			u32 len;
		};
		u64 hash_len;
	};
	const unsigned char *name;
};

#define QSTR_INIT(n, l) {{{0, (l)}}, (const unsigned char *)(n)}

/* Names up to this length live inside the entry. */
#define DNAME_INLINE_LEN 40

/* d_flags */
#define DCACHE_OP_DELETE 0x00000008
#define DCACHE_DISCONNECTED 0x00000020
#define DCACHE_MOUNTED 0x00010000
#define DCACHE_UNHASHED 0x00100000 /* not findable by name */
#define DCACHE_PINNED 0x00200000   /* an in-memory fs keeps the name alive */
#define DCACHE_LRU_LIST 0x00080000
#define DCACHE_DEAD 0x01000000     /* killed: no reference may be taken any more */
#define DCACHE_KILLED 0x02000000   /* its killer is done with it */
#define DCACHE_REFERENCED 0x00000040 /* used again while on the LRU */
#define DCACHE_SHRINK_LIST 0x00000400 /* on a private shrink list (with DCACHE_LRU_LIST) */

/*
 * d_parent and d_name may change under a concurrent rename: readers load
 * each pointer once and rely on RCU to keep the old name readable.
 */
struct dentry {
	struct dentry *d_parent;
	struct qstr d_name;
	unsigned int d_flags;
	int d_count; /* references, under d_lock */
	spinlock_t d_lock;
	struct inode *d_inode; /* null: a negative entry */
	struct super_block *d_sb;
	const struct dentry_operations *d_op;
	struct hlist_node d_hash;    /* the name hash, unless unhashed */
	struct list_head d_child;    /* in the parent's d_subdirs */
	struct list_head d_subdirs;  /* the children */
	struct hlist_node d_alias;   /* in the inode's i_dentry */
	struct list_head d_lru;
	void *d_fsdata;
	unsigned long d_time;
	/* Bumped around every change of the name, parent or inode, so that a
	 * walk that holds no reference can tell it read a stable entry. */
	seqcount_t d_seq;
	struct rcu_head d_rcu; /* freed a grace period after it was killed */
	unsigned char d_iname[DNAME_INLINE_LEN];
};

struct dentry_operations {
	int (*d_delete)(const struct dentry *);
	void (*d_release)(struct dentry *);
	char *(*d_dname)(struct dentry *, char *, int);
	/* The entry is being killed (called with the cache lock held). */
	void (*d_prune)(struct dentry *);
};

static inline bool d_unhashed(const struct dentry *d) { return d->d_flags & DCACHE_UNHASHED; }
static inline bool d_really_is_negative(const struct dentry *d) { return !d->d_inode; }
static inline bool d_really_is_positive(const struct dentry *d) { return d->d_inode; }
static inline bool d_is_negative(const struct dentry *d) { return !d->d_inode; }
static inline bool d_is_positive(const struct dentry *d) { return d->d_inode; }
static inline struct inode *d_inode(const struct dentry *d) { return d->d_inode; }
static inline struct inode *d_backing_inode(const struct dentry *d) { return d->d_inode; }
static inline bool IS_ROOT(const struct dentry *d) { return d == d->d_parent; }
static inline bool d_mountpoint(const struct dentry *d) { return d->d_flags & DCACHE_MOUNTED; }

extern "C" {
u32 full_name_hash(const void *salt, const char *name, unsigned int len);
/* Hash and length of the first path component of name (up to '/' or NUL). */
u64 hashlen_string(const void *salt, const char *name);

struct dentry *d_alloc(struct dentry *parent, const struct qstr *name);
struct dentry *d_alloc_name(struct dentry *parent, const char *name);
struct dentry *d_alloc_anon(struct super_block *sb);
struct dentry *d_alloc_pseudo(struct super_block *sb, const struct qstr *name);
char *dynamic_dname(char *buf, int buflen, const char *fmt, ...) __printf(3, 4);
char *simple_dname(struct dentry *dentry, char *buffer, int buflen);
struct dentry *d_make_root(struct inode *root_inode);
void d_instantiate(struct dentry *entry, struct inode *inode);
void d_add(struct dentry *entry, struct inode *inode);
struct dentry *d_splice_alias(struct inode *inode, struct dentry *dentry);
struct dentry *d_lookup(const struct dentry *parent, const struct qstr *name);
struct dentry *d_hash_and_lookup(struct dentry *dir, struct qstr *name);
void d_delete(struct dentry *dentry);
void d_drop(struct dentry *dentry);
void d_rehash(struct dentry *entry);
void d_move(struct dentry *dentry, struct dentry *target);
void d_exchange(struct dentry *d1, struct dentry *d2);
void d_invalidate(struct dentry *dentry);
struct dentry *dget(struct dentry *dentry);
struct dentry *dget_parent(struct dentry *dentry);
void dput(struct dentry *dentry);
struct dentry *d_find_alias(struct inode *inode);
bool is_subdir(struct dentry *new_dentry, struct dentry *old_dentry);
void shrink_dcache_sb(struct super_block *sb);
struct shrink_control;
/* The super block shrinker's halves: how many were freed. */
long prune_dcache_sb(struct super_block *sb, struct shrink_control *sc);
long prune_icache_sb(struct super_block *sb, struct shrink_control *sc);
void shrink_dentry_list(struct list_head *list);
void shrink_dcache_parent(struct dentry *parent);
/* Ends every entry of a super block being torn down, root included. */
void shrink_dcache_for_umount(struct super_block *sb);
/* Entries in the cache: all, and unused ones. */
long dcache_nr_dentry(void);
void dcache_init_early(void);
void dcache_init(void);
}
