// What the proc files share among themselves.
#pragma once

#include <kavro/atomic.h>
#include <kavro/completion.h>
#include <kavro/fs.h>
#include <kavro/process.h>
#include <kavro/proc_fs.h>
#include <kavro/rbtree.h>
#include <kavro/refcount.h>
#include <kavro/spinlock.h>

struct ctl_table_header;
struct ctl_table;

struct proc_dir_entry {
	// Callers inside the entry's operations; removal adds a large
	// negative bias, after which nobody enters any more.
	atomic_t in_use;
	refcount_t refcnt;
	struct list_head pde_openers;
	spinlock_t pde_unload_lock;
	struct completion *pde_unload_completion;
	const struct inode_operations *proc_iops;
	union {
		const struct proc_ops *proc_ops;
		const struct file_operations *proc_dir_ops;
	};
	const struct dentry_operations *proc_dops;
	union {
		const struct seq_operations *seq_ops;
		int (*single_show)(struct seq_file *, void *);
	};
	proc_write_t write;
	void *data;
	unsigned int state_size;
	unsigned int low_ino;
	unsigned int nlink;
	kuid_t uid;
	kgid_t gid;
	loff_t size;
	struct proc_dir_entry *parent;
	struct rb_root subdir;
	struct rb_node subdir_node;
	char *name;
	umode_t mode;
	u8 flags;
	u8 namelen;
	char inline_name[];
};

#define SIZEOF_PDE (sizeof(struct proc_dir_entry) + 16)
#define SIZEOF_PDE_INLINE_NAME (SIZEOF_PDE - sizeof(struct proc_dir_entry))

enum {
	PROC_ENTRY_proc_read_iter = 1U << 1,
	PROC_ENTRY_proc_compat_ioctl = 1U << 2,
	PROC_ENTRY_proc_lseek = 1U << 3,
};

static inline bool pde_is_permanent(const struct proc_dir_entry *pde)
{
	return pde->flags & PROC_ENTRY_PERMANENT;
}

static inline bool pde_has_proc_read_iter(const struct proc_dir_entry *pde)
{
	return pde->flags & PROC_ENTRY_proc_read_iter;
}

static inline bool pde_has_proc_lseek(const struct proc_dir_entry *pde)
{
	return pde->flags & PROC_ENTRY_proc_lseek;
}

struct pid;
struct pid_namespace;
struct task_struct;

union proc_op {
	int (*proc_get_link)(struct dentry *, struct path *);
	int (*proc_show)(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
			 struct task_struct *task);
	int lsmid; /* the security module an attribute file asks */
};

struct proc_inode {
	struct pid *pid;
	unsigned int fd;
	union proc_op op;
	struct proc_dir_entry *pde;
	struct ctl_table_header *sysctl;
	const struct ctl_table *sysctl_entry;
	struct hlist_node sibling_inodes;
	const void *ns_ops;
	struct inode vfs_inode;
};

static inline struct proc_inode *PROC_I(const struct inode *inode)
{
	return container_of(const_cast<struct inode *>(inode), struct proc_inode, vfs_inode);
}

static inline struct pid *proc_pid(const struct inode *inode)
{
	return PROC_I(inode)->pid;
}

static inline struct task_struct *get_proc_task(const struct inode *inode)
{
	return get_pid_task(proc_pid(inode), PIDTYPE_PID);
}

enum proc_hidepid {
	HIDEPID_OFF = 0,
	HIDEPID_NO_ACCESS = 1,
	HIDEPID_INVISIBLE = 2,
	HIDEPID_NOT_PTRACEABLE = 4,
};

enum proc_pidonly {
	PROC_PIDONLY_OFF = 0,
	PROC_PIDONLY_ON = 1,
};

// One per proc super block: what the process directories of this mount
// show, and to whom.
struct proc_fs_info {
	struct pid_namespace *pid_ns;
	struct dentry *proc_self;
	struct dentry *proc_thread_self;
	kgid_t pid_gid;
	enum proc_hidepid hide_pid;
	enum proc_pidonly pidonly;
	struct callback_head rcu;
};

static inline struct proc_fs_info *proc_sb_info(struct super_block *sb)
{
	return static_cast<struct proc_fs_info *>(sb->s_fs_info);
}

// Root positions below this belong to the registered entries.
#define FIRST_PROCESS_ENTRY 256

typedef struct dentry *instantiate_t(struct dentry *, struct task_struct *, const void *);

static inline struct proc_dir_entry *PDE(const struct inode *inode)
{
	return PROC_I(inode)->pde;
}

static inline struct proc_dir_entry *pde_get(struct proc_dir_entry *pde)
{
	refcount_inc(&pde->refcnt);
	return pde;
}

struct pde_opener {
	struct list_head lh;
	struct file *file;
	bool closing;
	struct completion *c;
};

extern "C" {
extern struct proc_dir_entry proc_root;
extern const struct inode_operations proc_link_inode_operations;
extern const struct inode_operations proc_root_inode_operations;
extern const struct file_operations proc_root_operations;
extern struct kmem_cache *proc_dir_entry_cache;
void pde_put(struct proc_dir_entry *pde);
struct inode *proc_get_inode(struct super_block *sb, struct proc_dir_entry *de);
struct dentry *proc_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
struct dentry *proc_lookup_de(struct inode *dir, struct dentry *dentry, struct proc_dir_entry *de);
int proc_readdir(struct file *file, struct dir_context *ctx);
int proc_readdir_de(struct file *file, struct dir_context *ctx, struct proc_dir_entry *de);
void proc_init_kmemcache(void);
void proc_entry_rundown(struct proc_dir_entry *de);
unsigned int name_to_int(const struct qstr *qstr);
int proc_sys_init(void);
void proc_sys_evict_inode(struct inode *inode, struct ctl_table_header *head);
void proc_tty_init(void);
void proc_net_init(void);
struct proc_dir_entry *__proc_create_seq(const char *name, umode_t mode,
					 struct proc_dir_entry *parent, const struct proc_ops *pops,
					 const struct seq_operations *ops, unsigned int state_size,
					 void *data);
struct proc_dir_entry *__proc_create_single(const char *name, umode_t mode,
					    struct proc_dir_entry *parent,
					    const struct proc_ops *pops,
					    int (*show)(struct seq_file *, void *), void *data);
extern const struct dentry_operations proc_net_dentry_ops;
void proc_self_init(void);
void proc_thread_self_init(void);
int proc_setup_self(struct super_block *s);
int proc_setup_thread_self(struct super_block *s);
extern unsigned int self_inum;
extern unsigned int thread_self_inum;
extern const struct super_operations proc_sops;

// The per-process directories (base.cpp).
void set_proc_pid_nlink(void);
struct dentry *proc_pid_lookup(struct dentry *dentry, unsigned int flags);
int proc_pid_readdir(struct file *file, struct dir_context *ctx);
struct inode *proc_pid_make_inode(struct super_block *sb, struct task_struct *task, umode_t mode);
void pid_update_inode(struct task_struct *task, struct inode *inode);
void task_dump_owner(struct task_struct *task, umode_t mode, kuid_t *ruid, kgid_t *rgid);
bool proc_fill_cache(struct file *file, struct dir_context *ctx, const char *name,
		     unsigned int len, instantiate_t instantiate, struct task_struct *task,
		     const void *ptr);
bool has_pid_permissions(struct proc_fs_info *fs_info, struct task_struct *task,
			 enum proc_hidepid hide_pid_min);
int pid_getattr(struct mnt_idmap *idmap, const struct path *path, struct kstat *stat,
		u32 request_mask, unsigned int query_flags);
int proc_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr);
int proc_pid_permission(struct mnt_idmap *idmap, struct inode *inode, int mask);
struct mm_struct *proc_mem_open(struct inode *inode, unsigned int mode);
void proc_task_name(struct seq_file *m, struct task_struct *p, bool escape);
struct file *get_task_exe_file(struct task_struct *task);
extern const struct inode_operations proc_pid_link_inode_operations;

// The descriptor directories (fd.cpp).
extern const struct inode_operations proc_fd_inode_operations;
extern const struct file_operations proc_fd_operations;
extern const struct inode_operations proc_fdinfo_inode_operations;
extern const struct file_operations proc_fdinfo_operations;
int proc_fd_permission(struct mnt_idmap *idmap, struct inode *inode, int mask);

// The namespace links (namespaces.cpp).
extern const struct inode_operations proc_ns_dir_inode_operations;
extern const struct file_operations proc_ns_dir_operations;

// The mapping links (map_files.cpp).
extern const struct inode_operations proc_map_files_inode_operations;
extern const struct file_operations proc_map_files_operations;

// The task state files (array.cpp).
int proc_tgid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
		   struct task_struct *task);
int proc_tid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
		  struct task_struct *task);
int proc_pid_status(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
		    struct task_struct *task);
int proc_pid_statm(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
		   struct task_struct *task);
extern const struct file_operations proc_tid_children_operations;

// The address space figures and maps (task_mmu.cpp).
void task_mem(struct seq_file *m, struct mm_struct *mm);
unsigned long task_vsize(struct mm_struct *mm);
unsigned long task_statm(struct mm_struct *mm, unsigned long *shared, unsigned long *text,
			 unsigned long *data, unsigned long *resident);
extern const struct file_operations proc_pid_maps_operations;
}

static inline bool proc_emit(struct dir_context *ctx, const char *name, int len, u64 ino,
			     unsigned int type)
{
	return ctx->actor(ctx, name, len, ctx->pos, ino, type);
}
