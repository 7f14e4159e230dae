/* The part every namespace kind embeds: what its namespace file needs. */
#pragma once

#include <kavro/atomic.h>

struct dentry;
struct proc_ns_operations;

struct ns_common {
	/* The one dentry that stands for the namespace in the namespace file
	 * system while anyone holds it, or NULL; see path_from_stashed. */
	struct dentry *stashed;
	const struct proc_ns_operations *ops;
	/* The inode number of the namespace file: equal numbers, same namespace. */
	unsigned int inum;
	atomic_t count;
};
