/* The UTS name record that uname reports. */
#pragma once

#include <kavro/atomic.h>
#include <kavro/types.h>

#define __NEW_UTS_LEN 64

struct new_utsname {
	char sysname[__NEW_UTS_LEN + 1];
	char nodename[__NEW_UTS_LEN + 1];
	char release[__NEW_UTS_LEN + 1];
	char version[__NEW_UTS_LEN + 1];
	char machine[__NEW_UTS_LEN + 1];
	char domainname[__NEW_UTS_LEN + 1];
};

struct proc_ns_operations;
struct user_namespace;
struct ucounts;

/* The common part of every namespace. */
struct ns_common {
	const struct proc_ns_operations *ops;
	unsigned int inum;
	atomic_t count;
};

struct uts_namespace {
	struct new_utsname name;
	struct user_namespace *user_ns;
	struct ucounts *ucounts;
	struct ns_common ns;
};

extern "C" {
extern struct uts_namespace init_uts_ns;
extern const char kavro_banner[];
extern const char kavro_proc_banner[];
}
