/*
 * Id mappings of mounts. A mapping is a copy of a user namespace's id maps,
 * immutable once made, so conversions take no lock. The identity and the
 * "no ids at all" mappings are static and never counted.
 */
#include <kavro/errno.h>
#include <kavro/err.h>
#include <kavro/mnt_idmapping.h>
#include <kavro/slab.h>
#include <kavro/string.h>

extern "C" {

/* Both static mappings have empty maps; only their addresses matter. */
struct mnt_idmap nop_mnt_idmap = {};
struct mnt_idmap invalid_mnt_idmap = {};

}

namespace {

constexpr u32 kInvalidId = (u32)-1;

bool is_static(const struct mnt_idmap *idmap)
{
	return idmap == &nop_mnt_idmap || idmap == &invalid_mnt_idmap;
}

/* Copy one written map; a map is never changed once its count is published. */
int copy_map(struct uid_gid_map *dst, const struct uid_gid_map *src)
{
	u32 n = __atomic_load_n(&src->nr_extents, __ATOMIC_ACQUIRE);
	if (n == 0)
		return -EINVAL;
	if (n <= UID_GID_MAP_MAX_BASE_EXTENTS) {
		memcpy(dst, src, sizeof(*dst));
		dst->nr_extents = n;
		return 0;
	}
	size_t bytes = n * sizeof(struct uid_gid_extent);
	auto *fwd = static_cast<struct uid_gid_extent *>(kmalloc(bytes, GFP_KERNEL_ACCOUNT));
	auto *rev = static_cast<struct uid_gid_extent *>(kmalloc(bytes, GFP_KERNEL_ACCOUNT));
	if (!fwd || !rev) {
		kfree(fwd);
		kfree(rev);
		return -ENOMEM;
	}
	memcpy(fwd, src->forward, bytes);
	memcpy(rev, src->reverse, bytes);
	dst->forward = fwd;
	dst->reverse = rev;
	dst->nr_extents = n;
	return 0;
}

// Ids as a file system's own user namespace stores them, and back.
kuid_t make_kuid(struct user_namespace *ns, uid_t uid) { return KUIDT_INIT(map_id_down(&ns->uid_map, uid)); }
kgid_t make_kgid(struct user_namespace *ns, gid_t gid) { return KGIDT_INIT(map_id_down(&ns->gid_map, gid)); }
uid_t from_kuid(struct user_namespace *ns, kuid_t kuid) { return map_id_up(&ns->uid_map, __kuid_val(kuid)); }
gid_t from_kgid(struct user_namespace *ns, kgid_t kgid) { return map_id_up(&ns->gid_map, __kgid_val(kgid)); }

void free_map(struct uid_gid_map *map)
{
	if (map->nr_extents > UID_GID_MAP_MAX_BASE_EXTENTS) {
		kfree(map->forward);
		kfree(map->reverse);
	}
}

void free_mnt_idmap(struct mnt_idmap *idmap)
{
	free_map(&idmap->uid_map);
	free_map(&idmap->gid_map);
	kfree(idmap);
}

} // namespace

extern "C" {

vfsuid_t make_vfsuid(struct mnt_idmap *idmap, struct user_namespace *fs_userns, kuid_t kuid)
{
	if (idmap == &nop_mnt_idmap)
		return VFSUIDT_INIT(kuid);
	if (idmap == &invalid_mnt_idmap)
		return INVALID_VFSUID;
	u32 id = fs_userns == &init_user_ns ? __kuid_val(kuid) : from_kuid(fs_userns, kuid);
	if (id == kInvalidId)
		return INVALID_VFSUID;
	return vfsuid_t{map_id_down(&idmap->uid_map, id)};
}

vfsgid_t make_vfsgid(struct mnt_idmap *idmap, struct user_namespace *fs_userns, kgid_t kgid)
{
	if (idmap == &nop_mnt_idmap)
		return VFSGIDT_INIT(kgid);
	if (idmap == &invalid_mnt_idmap)
		return INVALID_VFSGID;
	u32 id = fs_userns == &init_user_ns ? __kgid_val(kgid) : from_kgid(fs_userns, kgid);
	if (id == kInvalidId)
		return INVALID_VFSGID;
	return vfsgid_t{map_id_down(&idmap->gid_map, id)};
}

kuid_t from_vfsuid(struct mnt_idmap *idmap, struct user_namespace *fs_userns, vfsuid_t vfsuid)
{
	if (idmap == &nop_mnt_idmap)
		return KUIDT_INIT(__vfsuid_val(vfsuid));
	if (idmap == &invalid_mnt_idmap)
		return INVALID_UID;
	u32 id = map_id_up(&idmap->uid_map, __vfsuid_val(vfsuid));
	if (id == kInvalidId)
		return INVALID_UID;
	return fs_userns == &init_user_ns ? KUIDT_INIT(id) : make_kuid(fs_userns, id);
}

kgid_t from_vfsgid(struct mnt_idmap *idmap, struct user_namespace *fs_userns, vfsgid_t vfsgid)
{
	if (idmap == &nop_mnt_idmap)
		return KGIDT_INIT(__vfsgid_val(vfsgid));
	if (idmap == &invalid_mnt_idmap)
		return INVALID_GID;
	u32 id = map_id_up(&idmap->gid_map, __vfsgid_val(vfsgid));
	if (id == kInvalidId)
		return INVALID_GID;
	return fs_userns == &init_user_ns ? KGIDT_INIT(id) : make_kgid(fs_userns, id);
}

bool vfsgid_in_group_p(vfsgid_t vfsgid) { return in_group_p(vfsgid_into_kgid(vfsgid)); }

struct mnt_idmap *alloc_mnt_idmap(struct user_namespace *mnt_userns)
{
	auto *idmap = static_cast<struct mnt_idmap *>(kzalloc(sizeof(struct mnt_idmap), GFP_KERNEL_ACCOUNT));
	if (!idmap)
		return static_cast<struct mnt_idmap *>(ERR_PTR(-ENOMEM));
	refcount_set(&idmap->count, 1);
	int err = copy_map(&idmap->uid_map, &mnt_userns->uid_map);
	if (!err)
		err = copy_map(&idmap->gid_map, &mnt_userns->gid_map);
	if (err) {
		free_mnt_idmap(idmap);
		return static_cast<struct mnt_idmap *>(ERR_PTR(err));
	}
	return idmap;
}

struct mnt_idmap *mnt_idmap_get(struct mnt_idmap *idmap)
{
	if (!is_static(idmap))
		refcount_inc(&idmap->count);
	return idmap;
}

void mnt_idmap_put(struct mnt_idmap *idmap)
{
	if (!is_static(idmap) && refcount_dec_and_test(&idmap->count))
		free_mnt_idmap(idmap);
}

}
