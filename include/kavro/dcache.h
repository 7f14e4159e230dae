/*
 * Directory entries: the name cache's nodes. Only what the library's
 * readers need is defined so far; the VFS adds the rest of the entry.
 */
#pragma once

#include <kavro/types.h>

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

/*
 * d_parent and d_name may change under a concurrent rename: readers load
 * each pointer once and rely on RCU to keep the old name readable. The
 * root is its own parent.
 */
struct dentry {
	struct dentry *d_parent;
	struct qstr d_name;
};
