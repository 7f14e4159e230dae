/* The UTS name record that uname reports. */
#pragma once

#include <kavro/atomic.h>
#include <kavro/ns_common.h>
#include <kavro/rwsem.h>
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

struct user_namespace;
struct ucounts;

struct uts_namespace {
	struct new_utsname name;
	struct user_namespace *user_ns;
	struct ucounts *ucounts;
	struct ns_common ns;
};

/* The identification strings published as sysctl files under kernel/. */
enum uts_proc {
	UTS_PROC_ARCH,
	UTS_PROC_OSTYPE,
	UTS_PROC_OSRELEASE,
	UTS_PROC_VERSION,
	UTS_PROC_HOSTNAME,
	UTS_PROC_DOMAINNAME,
};

extern "C" {
extern struct uts_namespace init_uts_ns;
/* Guards the strings of every UTS namespace. */
extern struct rw_semaphore uts_sem;
/* Wakes pollers of the sysctl file of one string after it changed. */
void uts_proc_notify(enum uts_proc proc);
extern const char kavro_banner[];
extern const char kavro_proc_banner[];
}

/* The running task's strings: every task shares the initial namespace. */
static inline struct new_utsname *utsname(void)
{
	return &init_uts_ns.name;
}
