/* A location in the name space: a mount and an entry within it. */
#pragma once

struct dentry;
struct vfsmount;

struct path {
	struct vfsmount *mnt;
	struct dentry *dentry;
};
