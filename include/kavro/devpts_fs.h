/*
 * Devpts: the file system of pseudo-terminal slave nodes. Each mount is an
 * instance with its own index space; the pty driver allocates indexes and
 * creates and removes the nodes through these calls.
 */
#pragma once

#include <kavro/types.h>

struct file;
struct dentry;
struct vfsmount;
struct pts_fs_info;

#define DEVPTS_SUPER_MAGIC 0x1cd1
#define PTMX_MAJOR 5
#define PTMX_MINOR 2
#define UNIX98_PTY_MASTER_MAJOR 128
#define UNIX98_PTY_SLAVE_MAJOR 136
#define NR_UNIX98_PTY_MAX (1 << 20)
#define NR_UNIX98_PTY_DEFAULT_LIMIT 4096
#define NR_UNIX98_PTY_DEFAULT_RESERVE 1024

extern "C" {
/* The instance an opened ptmx file belongs to, with an active reference. */
struct pts_fs_info *devpts_acquire(struct file *filp);
void devpts_release(struct pts_fs_info *fsi);
[[nodiscard]] int devpts_new_index(struct pts_fs_info *fsi);
void devpts_kill_index(struct pts_fs_info *fsi, int idx);
/* The slave node of index, carrying priv; its reference is held until devpts_pty_kill. */
struct dentry *devpts_pty_new(struct pts_fs_info *fsi, int index, void *priv);
void *devpts_get_priv(struct dentry *dentry);
void devpts_pty_kill(struct dentry *dentry);
/* The devpts mount of fsi reachable from an opened ptmx file, with a reference. */
struct vfsmount *devpts_mntget(struct file *filp, struct pts_fs_info *fsi);
int init_devpts_fs(void);
}
