/*
 * Id mappings of mounts: how the owners stored in a file system appear to
 * the tasks using one mount. A mount-relative id (vfsuid_t, vfsgid_t) is
 * its own type so it never mixes with a kernel id without a conversion.
 */
#pragma once

#include <kavro/cred.h>
#include <kavro/fs.h>
#include <kavro/refcount.h>
#include <kavro/user_namespace.h>

struct mnt_idmap {
	struct uid_gid_map uid_map;
	struct uid_gid_map gid_map;
	refcount_t count;
};

#define VFSUIDT_INIT(v) (vfsuid_t){__kuid_val(v)}
#define VFSGIDT_INIT(v) (vfsgid_t){__kgid_val(v)}
#define INVALID_VFSUID (vfsuid_t){(uid_t)-1}
#define INVALID_VFSGID (vfsgid_t){(gid_t)-1}

#ifdef __cplusplus
extern "C" {
#endif

extern struct mnt_idmap nop_mnt_idmap;
extern struct mnt_idmap invalid_mnt_idmap;

vfsuid_t make_vfsuid(struct mnt_idmap *idmap, struct user_namespace *fs_userns, kuid_t kuid);
vfsgid_t make_vfsgid(struct mnt_idmap *idmap, struct user_namespace *fs_userns, kgid_t kgid);
kuid_t from_vfsuid(struct mnt_idmap *idmap, struct user_namespace *fs_userns, vfsuid_t vfsuid);
kgid_t from_vfsgid(struct mnt_idmap *idmap, struct user_namespace *fs_userns, vfsgid_t vfsgid);
bool vfsgid_in_group_p(vfsgid_t vfsgid);
struct mnt_idmap *alloc_mnt_idmap(struct user_namespace *mnt_userns);
struct mnt_idmap *mnt_idmap_get(struct mnt_idmap *idmap);
void mnt_idmap_put(struct mnt_idmap *idmap);

#ifdef __cplusplus
}
#endif

static inline uid_t __vfsuid_val(vfsuid_t uid) { return uid.val; }
static inline gid_t __vfsgid_val(vfsgid_t gid) { return gid.val; }
static inline bool vfsuid_valid(vfsuid_t uid) { return uid.val != (uid_t)-1; }
static inline bool vfsgid_valid(vfsgid_t gid) { return gid.val != (gid_t)-1; }
static inline bool vfsuid_eq(vfsuid_t a, vfsuid_t b) { return vfsuid_valid(a) && a.val == b.val; }
static inline bool vfsgid_eq(vfsgid_t a, vfsgid_t b) { return vfsgid_valid(a) && a.val == b.val; }
static inline bool vfsuid_eq_kuid(vfsuid_t v, kuid_t k) { return vfsuid_valid(v) && v.val == __kuid_val(k); }
static inline bool vfsgid_eq_kgid(vfsgid_t v, kgid_t k) { return vfsgid_valid(v) && v.val == __kgid_val(k); }
static inline kuid_t vfsuid_into_kuid(vfsuid_t v) { return KUIDT_INIT(v.val); }
static inline kgid_t vfsgid_into_kgid(vfsgid_t v) { return KGIDT_INIT(v.val); }

static inline bool vfsuid_has_fsmapping(struct mnt_idmap *idmap, struct user_namespace *fs_userns,
					vfsuid_t v)
{
	return uid_valid(from_vfsuid(idmap, fs_userns, v));
}
static inline bool vfsgid_has_fsmapping(struct mnt_idmap *idmap, struct user_namespace *fs_userns,
					vfsgid_t v)
{
	return gid_valid(from_vfsgid(idmap, fs_userns, v));
}

/* Callers acting on an inode without a mount pass no mapping: the identity. */
static inline struct mnt_idmap *mnt_idmap_or_nop(struct mnt_idmap *idmap)
{
	return idmap ? idmap : &nop_mnt_idmap;
}

/*
 * Superblocks carry no user namespace of their own yet: every file system
 * stores ids of the initial namespace.
 */
static inline struct user_namespace *i_user_ns(const struct inode *) { return &init_user_ns; }

static inline vfsuid_t i_uid_into_vfsuid(struct mnt_idmap *idmap, const struct inode *inode)
{
	return make_vfsuid(idmap, i_user_ns(inode), inode->i_uid);
}
static inline vfsgid_t i_gid_into_vfsgid(struct mnt_idmap *idmap, const struct inode *inode)
{
	return make_vfsgid(idmap, i_user_ns(inode), inode->i_gid);
}

/* Store the requested owner (a mount-relative id) when the change asks for it. */
static inline void i_uid_update(struct mnt_idmap *idmap, const struct iattr *attr, struct inode *inode)
{
	if (attr->ia_valid & ATTR_UID)
		inode->i_uid = from_vfsuid(idmap, i_user_ns(inode), attr->ia_vfsuid);
}
static inline void i_gid_update(struct mnt_idmap *idmap, const struct iattr *attr, struct inode *inode)
{
	if (attr->ia_valid & ATTR_GID)
		inode->i_gid = from_vfsgid(idmap, i_user_ns(inode), attr->ia_vfsgid);
}
