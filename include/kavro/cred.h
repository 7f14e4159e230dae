/*
 * Credentials: what decides what a task may do. A published record is
 * never changed; a task edits a private copy (prepare_creds) and installs
 * it (commit_creds) or throws it away (abort_creds).
 */
#pragma once

#include <kavro/atomic.h>
#include <kavro/compiler.h>
#include <kavro/types.h>
#include <kavro/uidgid.h>

struct task_struct;
struct inode;
struct key;
struct user_struct;
struct user_namespace;
struct ucounts;

typedef struct {
	u64 val;
} kernel_cap_t;

#define CAP_CHOWN 0
#define CAP_DAC_OVERRIDE 1
#define CAP_DAC_READ_SEARCH 2
#define CAP_FOWNER 3
#define CAP_FSETID 4
#define CAP_KILL 5
#define CAP_SETGID 6
#define CAP_SETUID 7
#define CAP_SETPCAP 8
#define CAP_NET_ADMIN 12
#define CAP_NET_RAW 13
#define CAP_IPC_LOCK 14
#define CAP_SYS_RAWIO 17
#define CAP_SYS_CHROOT 18
#define CAP_SYS_PTRACE 19
#define CAP_SYS_ADMIN 21
#define CAP_SYS_BOOT 22
#define CAP_SYS_NICE 23
#define CAP_SYS_RESOURCE 24
#define CAP_SYS_TIME 25
#define CAP_AUDIT_CONTROL 30
#define CAP_CHECKPOINT_RESTORE 40
#define CAP_LAST_CAP 40
#define CAP_FULL_SET ((kernel_cap_t){((1ULL << (CAP_LAST_CAP + 1)) - 1)})
#define CAP_EMPTY_SET ((kernel_cap_t){0})

/* Supplementary groups, sorted. */
struct group_info {
	atomic_t usage;
	int ngroups;
	kgid_t gid[];
};

struct cred {
	atomic_long_t usage;
	kuid_t uid;
	kgid_t gid;
	kuid_t suid;
	kgid_t sgid;
	kuid_t euid;
	kgid_t egid;
	kuid_t fsuid;
	kgid_t fsgid;
	u32 securebits;
	kernel_cap_t cap_inheritable;
	kernel_cap_t cap_permitted;
	kernel_cap_t cap_effective;
	kernel_cap_t cap_bset;
	kernel_cap_t cap_ambient;
	u8 jit_keyring;
	struct key *session_keyring;
	struct key *process_keyring;
	struct key *thread_keyring;
	struct key *request_key_auth;
	void *security;
	struct user_struct *user;
	struct user_namespace *user_ns;
	struct ucounts *ucounts;
	struct group_info *group_info;
	union {
		int non_rcu;
		struct callback_head rcu;
	};
};

static inline bool uid_eq(kuid_t a, kuid_t b) { return a.val == b.val; }
static inline bool gid_eq(kgid_t a, kgid_t b) { return a.val == b.val; }
static inline bool uid_valid(kuid_t u) { return u.val != (uid_t)-1; }
static inline bool gid_valid(kgid_t g) { return g.val != (gid_t)-1; }
#define INVALID_UID KUIDT_INIT((uid_t)-1)
#define INVALID_GID KGIDT_INIT((gid_t)-1)

/* Which id-setting call changed the user ids. */
#define LSM_SETID_ID 1
#define LSM_SETID_RE 2
#define LSM_SETID_RES 4
#define LSM_SETID_FS 8

extern "C" {
int cap_task_fix_setuid(struct cred *nw, const struct cred *old, int flags);
int security_task_fix_setuid(struct cred *nw, const struct cred *old, int flags);
}

static inline bool cap_raised(kernel_cap_t c, int cap)
{
	return (c.val >> cap) & 1;
}

extern "C" {
extern struct cred init_cred;
extern struct group_info init_groups;

struct cred *prepare_creds(void);
int commit_creds(struct cred *new_cred);
void abort_creds(struct cred *new_cred);
const struct cred *override_creds(const struct cred *new_cred);
void revert_creds(const struct cred *old);
const struct cred *get_task_cred(struct task_struct *task);
[[nodiscard]] int copy_creds(struct task_struct *p, unsigned long clone_flags);
void exit_creds(struct task_struct *tsk);
struct cred *prepare_exec_creds(void);
struct cred *prepare_kernel_cred(struct task_struct *daemon);
struct cred *cred_alloc_blank(void);
int set_create_files_as(struct cred *new_cred, struct inode *inode);
int cred_fscmp(const struct cred *a, const struct cred *b);
void __put_cred(struct cred *cred);

/* The running task's subjective credentials. */
const struct cred *current_cred(void);
kuid_t current_uid(void);
kgid_t current_gid(void);
kuid_t current_euid(void);
kgid_t current_egid(void);
kuid_t current_fsuid(void);
kgid_t current_fsgid(void);
bool in_group_p(kgid_t grp);
bool in_egroup_p(kgid_t grp);
bool capable(int cap);
/* Whether the caller holds cap over objects of user namespace ns. */
bool ns_capable(struct user_namespace *ns, int cap);
bool ns_capable_noaudit(struct user_namespace *ns, int cap);
bool groups_search(const struct group_info *group_info, kgid_t grp);
struct group_info *groups_alloc(int gidsetsize);
void groups_free(struct group_info *gi);
void groups_sort(struct group_info *gi);
}

/* The user namespace of the caller's subjective credentials. */
static inline struct user_namespace *current_user_ns(void) { return current_cred()->user_ns; }

static inline struct cred *get_new_cred(struct cred *cred)
{
	atomic_long_inc(&cred->usage);
	return cred;
}

static inline const struct cred *get_cred(const struct cred *cred)
{
	struct cred *c = const_cast<struct cred *>(cred);
	if (!c)
		return c;
	c->non_rcu = 0;
	return get_new_cred(c);
}

static inline void put_cred_many(const struct cred *cred, int n)
{
	struct cred *c = const_cast<struct cred *>(cred);
	if (c && atomic_long_sub_return(n, &c->usage) == 0)
		__put_cred(c);
}

static inline void put_cred(const struct cred *cred)
{
	put_cred_many(cred, 1);
}

static inline struct group_info *get_group_info(struct group_info *gi)
{
	atomic_inc(&gi->usage);
	return gi;
}

static inline void put_group_info(struct group_info *gi)
{
	if (atomic_dec_and_test(&gi->usage))
		groups_free(gi);
}
