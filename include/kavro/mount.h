/* Mounts: a file system's tree attached at a place in the name space. */
#pragma once

#include <kavro/types.h>

struct dentry;
struct super_block;
struct mnt_idmap;
struct file_system_type;
struct path;

#define MNT_NOSUID 0x01
#define MNT_NODEV 0x02
#define MNT_NOEXEC 0x04
#define MNT_NOATIME 0x08
#define MNT_NODIRATIME 0x10
#define MNT_RELATIME 0x20
#define MNT_READONLY 0x40
#define MNT_NOSYMFOLLOW 0x80
#define MNT_ATIME_MASK (MNT_NOATIME | MNT_NODIRATIME | MNT_RELATIME)
#define MNT_SHRINKABLE 0x100
#define MNT_WRITE_HOLD 0x200 /* new write access waits while writers are counted */
#define MNT_SHARED 0x1000
#define MNT_UNBINDABLE 0x2000
#define MNT_INTERNAL 0x4000
#define MNT_LOCK_ATIME 0x040000
#define MNT_LOCK_NOEXEC 0x080000
#define MNT_LOCK_NOSUID 0x100000
#define MNT_LOCK_NODEV 0x200000
#define MNT_LOCK_READONLY 0x400000
#define MNT_LOCKED 0x800000
#define MNT_DOOMED 0x1000000
#define MNT_SYNC_UMOUNT 0x2000000
#define MNT_MARKED 0x4000000 /* a master group already served by one propagation */
#define MNT_UMOUNT 0x8000000

struct vfsmount {
	struct dentry *mnt_root;
	struct super_block *mnt_sb;
	int mnt_flags;
	struct mnt_idmap *mnt_idmap;
};

/* The id mapping every change and check through mnt goes through. */
struct mnt_idmap;
extern "C" struct mnt_idmap nop_mnt_idmap;
static inline struct mnt_idmap *mnt_idmap(const struct vfsmount *mnt)
{
	struct mnt_idmap *idmap = __atomic_load_n(&mnt->mnt_idmap, __ATOMIC_ACQUIRE);
	return idmap ? idmap : &nop_mnt_idmap;
}

extern "C" {
struct vfsmount *mntget(struct vfsmount *mnt);
void mntput(struct vfsmount *mnt);
struct vfsmount *vfs_kern_mount(struct file_system_type *type, int flags, const char *name,
				void *data);
struct vfsmount *kern_mount(struct file_system_type *type);
void kern_unmount(struct vfsmount *mnt);
struct vfsmount *fc_mount(struct fs_context *fc);
struct vfsmount *vfs_create_mount(struct fs_context *fc);
int mnt_want_write(struct vfsmount *mnt);
void mnt_drop_write(struct vfsmount *mnt);
int mnt_get_write_access(struct vfsmount *mnt);
void mnt_put_write_access(struct vfsmount *mnt);
bool __mnt_is_readonly(struct vfsmount *mnt);
bool mnt_is_readonly(struct vfsmount *mnt);
int sb_prepare_remount_readonly(struct super_block *sb);
struct vfsmount *lookup_mnt(const struct path *path);
/* Kernel-internal mount and unmount, as the mount and umount calls do them. */
int path_mount(const char *dev_name, struct path *path, const char *type_page,
	       unsigned long flags, void *data_page);
int path_umount(struct path *path, int flags);
bool may_umount_tree(struct vfsmount *mnt);
long nr_mounts(void);

/* The mount listings ("mounts", "mountinfo", "mountstats") for proc. */
struct seq_file;
int show_vfsmnt(struct seq_file *m, struct vfsmount *mnt);
int show_mountinfo(struct seq_file *m, struct vfsmount *mnt);
int show_vfsstat(struct seq_file *m, struct vfsmount *mnt);
int mounts_open_common(struct inode *inode, struct file *file,
		       int (*show)(struct seq_file *, struct vfsmount *));
int mounts_release(struct inode *inode, struct file *file);
extern const struct file_operations proc_mounts_operations;
extern const struct file_operations proc_mountinfo_operations;
extern const struct file_operations proc_mountstats_operations;
}
