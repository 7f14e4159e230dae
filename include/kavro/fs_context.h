/* Mount contexts: what a file system is mounted with, built up before the mount. */
#pragma once

#include <kavro/mutex.h>

#include <kavro/types.h>

struct dentry;
struct file_system_type;
struct super_block;
struct fs_context;
struct fs_parameter;

enum fs_context_purpose {
	FS_CONTEXT_FOR_MOUNT,
	FS_CONTEXT_FOR_SUBMOUNT,
	FS_CONTEXT_FOR_RECONFIGURE,
};

enum fs_value_type {
	fs_value_is_undefined,
	fs_value_is_flag,
	fs_value_is_string,
};

struct fs_parameter {
	const char *key;
	enum fs_value_type type;
	char *string;
	size_t size;
};

struct fs_context_operations {
	void (*free)(struct fs_context *fc);
	int (*parse_param)(struct fs_context *fc, struct fs_parameter *param);
	int (*parse_monolithic)(struct fs_context *fc, void *data);
	int (*get_tree)(struct fs_context *fc);
	int (*reconfigure)(struct fs_context *fc);
};

// Where a context stands in the descriptor-based mount calls.
enum fs_context_phase {
	FS_CONTEXT_CREATE_PARAMS,
	FS_CONTEXT_CREATING,
	FS_CONTEXT_AWAITING_MOUNT,
	FS_CONTEXT_AWAITING_RECONF,
	FS_CONTEXT_RECONF_PARAMS,
	FS_CONTEXT_RECONFIGURING,
	FS_CONTEXT_FAILED,
};

// Messages for the requester of a mount, read from the context's
// descriptor: a ring of eight, oldest lost first.
#define FC_LOG_SLOTS 8
struct fc_log {
	u8 head;
	u8 tail;
	u8 need_free; // which slots hold allocated text
	char *buffer[FC_LOG_SLOTS];
};

struct fs_context {
	const struct fs_context_operations *ops;
	struct file_system_type *fs_type;
	void *fs_private;
	void *s_fs_info;
	struct dentry *root;
	const char *source;
	unsigned int sb_flags;
	unsigned int sb_flags_mask;
	unsigned int s_iflags;
	enum fs_context_purpose purpose;
	bool need_free;
	enum fs_context_phase phase;
	struct fc_log *log;       // contexts of fsopen and fspick only
	struct mutex uapi_mutex;  // serialises the descriptor's users
};

/* Parameter descriptions and the parse result. */
enum fs_param_kind {
	fs_param_is_flag,
	fs_param_is_u32,   /* base in the spec's data: 8 for octal, 0 for C notation */
	fs_param_is_u64,
	fs_param_is_string,
	fs_param_is_size,  /* a number with a K, M or G suffix */
};

struct fs_parameter_spec {
	const char *name;
	enum fs_param_kind kind;
	u8 base;
	u8 opt;
};

struct fs_parse_result {
	bool negated;
	union {
		bool boolean;
		u32 uint_32;
		u64 uint_64;
	};
};

#define fsparam_u32oct(name, opt) {name, fs_param_is_u32, 8, opt}
#define fsparam_u32(name, opt) {name, fs_param_is_u32, 0, opt}
#define fsparam_u64(name, opt) {name, fs_param_is_u64, 0, opt}
#define fsparam_string(name, opt) {name, fs_param_is_string, 0, opt}
#define fsparam_flag(name, opt) {name, fs_param_is_flag, 0, opt}
#define fsparam_size(name, opt) {name, fs_param_is_size, 0, opt}

/* The private part of a pseudo file system's mount context. */
struct super_operations;
struct xattr_handler;
struct dentry_operations;
struct pseudo_fs_context {
	const struct super_operations *ops;
	const struct xattr_handler *const *xattr;
	const struct dentry_operations *dops;
	unsigned long magic;
};

extern "C" {
struct pseudo_fs_context *init_pseudo(struct fs_context *fc, unsigned long magic);
void vfs_clean_context(struct fs_context *fc);
void logfc(struct fs_context *fc, char level, const char *fmt, ...) __printf(3, 4);
struct fs_context *fs_context_for_mount(struct file_system_type *fs_type,
					unsigned int sb_flags);
void put_fs_context(struct fs_context *fc);
struct fs_context *fs_context_for_reconfigure(struct dentry *dentry, unsigned int sb_flags,
					      unsigned int sb_flags_mask);
int reconfigure_super(struct fs_context *fc);
int vfs_parse_fs_param(struct fs_context *fc, struct fs_parameter *param);
int vfs_parse_fs_string(struct fs_context *fc, const char *key, const char *value, size_t v_size);
int vfs_parse_fs_param_source(struct fs_context *fc, struct fs_parameter *param);
int generic_parse_monolithic(struct fs_context *fc, void *data);
int parse_monolithic_mount_data(struct fs_context *fc, void *data);
int vfs_get_tree(struct fs_context *fc);
/* The option's index in desc (its opt value), or -ENOPARAM when unknown. */
int fs_parse(struct fs_context *fc, const struct fs_parameter_spec *desc,
	     struct fs_parameter *param, struct fs_parse_result *result);
}

#define ENOPARAM 519
