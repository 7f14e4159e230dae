/* Path walk: from a name to a place in the name space. */
#pragma once

#include <kavro/fs.h>
#include <kavro/seqlock.h>
#include <kavro/user_ptr.h>

/* Lookup flags. */
#define LOOKUP_FOLLOW 0x0001
#define LOOKUP_DIRECTORY 0x0002
#define LOOKUP_AUTOMOUNT 0x0004
#define LOOKUP_EMPTY 0x4000
#define LOOKUP_DOWN 0x8000
#define LOOKUP_MOUNTPOINT 0x0080
#define LOOKUP_PARENT 0x0010
#define LOOKUP_REVAL 0x0020 /* trust no cached state: the file system called it stale */
#define LOOKUP_RCU 0x0040
#define LOOKUP_OPEN 0x0100
#define LOOKUP_CREATE 0x0200
#define LOOKUP_EXCL 0x0400
#define LOOKUP_RENAME_TARGET 0x0800
#define LOOKUP_NO_SYMLINKS 0x010000
#define LOOKUP_NO_XDEV 0x040000
#define LOOKUP_BENEATH 0x080000
#define LOOKUP_IN_ROOT 0x100000

enum { LAST_NORM, LAST_ROOT, LAST_DOT, LAST_DOTDOT };

/* A path name taken from a caller, with its length. */
struct filename {
	const char *name;
	int refcnt;
	char iname[];
};

struct fs_struct {
	spinlock_t lock;
	seqcount_t seq; /* bumped under lock around changes of root and pwd */
	struct path root;
	struct path pwd;
	int users;
	int umask;
};

extern "C" {
struct fs_struct *current_fs_struct(void);
extern struct fs_struct init_fs;
void get_fs_root(struct fs_struct *fs, struct path *root);
void get_fs_pwd(struct fs_struct *fs, struct path *pwd);
void set_fs_root(struct fs_struct *fs, const struct path *path);
void set_fs_pwd(struct fs_struct *fs, const struct path *path);
/* A private copy with one user, or NULL; and the release of one nobody uses. */
struct fs_struct *copy_fs_struct(struct fs_struct *old);
void free_fs_struct(struct fs_struct *fs);
void chroot_fs_refs(const struct path *old_root, const struct path *new_root);

void path_get(const struct path *path);
void path_put(const struct path *path);
bool path_equal(const struct path *a, const struct path *b);

struct filename *getname_kernel(const char *name);
struct filename *getname_flags(UserPtr<const char> name, int flags);
int user_path_at(int dfd, UserPtr<const char> name, unsigned int flags, struct path *path);
void putname(struct filename *name);

int kern_path(const char *name, unsigned int flags, struct path *path);
int vfs_path_lookup(struct dentry *dentry, struct vfsmount *mnt, const char *name,
		    unsigned int flags, struct path *path);
int filename_lookup(int dfd, struct filename *name, unsigned int flags, struct path *path,
		    struct path *root);
struct dentry *kern_path_create(int dfd, const char *pathname, struct path *path,
				unsigned int lookup_flags);
void done_path_create(struct path *path, struct dentry *dentry);
struct dentry *lookup_one_len(const char *name, struct dentry *base, int len);
struct dentry *lookup_one_qstr_excl(const struct qstr *name, struct dentry *base,
				    unsigned int flags);
int follow_up(struct path *path);
int follow_down_one(struct path *path);
/* Moves path to the entry "pts" of its directory, onto any mount there. */
int path_pts(struct path *path);
struct file *do_filp_open(int dfd, struct filename *pathname, int flags, umode_t mode);
struct dentry *lock_rename(struct dentry *p1, struct dentry *p2);
void unlock_rename(struct dentry *p1, struct dentry *p2);
char *d_path(const struct path *path, char *buf, int buflen);
/* From a get_link: the walk goes on at path (a reference passed on). */
int nd_jump_link(const struct path *path);
char *__d_path(const struct path *path, const struct path *root, char *buf, int buflen);
char *dentry_path_raw(const struct dentry *dentry, char *buf, int buflen);

/* System-call bodies on names */
long do_mkdirat(int dfd, struct filename *name, umode_t mode);
long do_mknodat(int dfd, struct filename *name, umode_t mode, unsigned int dev);
long do_symlinkat(struct filename *from, int newdfd, struct filename *to);
long do_linkat(int olddfd, struct filename *old, int newdfd, struct filename *new_name,
	       int flags);
long do_unlinkat(int dfd, struct filename *name);
long do_rmdir(int dfd, struct filename *name);
long do_renameat2(int olddfd, struct filename *from, int newdfd, struct filename *to,
		  unsigned int flags);
}
