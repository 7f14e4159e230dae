// Id mappings of mounts: extent lookups inline and binary-searched, the two
// static mappings, conversions through a mapping and through a file
// system's own namespace, copying from a namespace and reference counts.
#include <gtest/gtest.h>

#include <vector>

#include "kavro_host.h"

#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/mnt_idmapping.h>

// The calling task, as far as these tests need one: a member of group 1234;
// the user-namespace code linked in asks for credentials it never reads here.
static kgid_t test_group = {1234};
extern "C" bool in_group_p(kgid_t grp) { return grp.val == test_group.val; }
extern "C" const struct cred *current_cred(void) { return nullptr; }

namespace {

constexpr u32 kInv = 0xFFFFFFFFu;

// A namespace holding the given extents in both maps, in the inline form
// up to five, else in forward and reverse arrays.
struct Ns {
	struct user_namespace ns = {};
	std::vector<uid_gid_extent> fwd, rev;

	explicit Ns(std::vector<uid_gid_extent> ext)
	{
		fill(&ns.uid_map, ext);
		fill(&ns.gid_map, ext);
	}
	void fill(struct uid_gid_map *m, const std::vector<uid_gid_extent> &ext)
	{
		m->nr_extents = ext.size();
		if (ext.size() <= UID_GID_MAP_MAX_BASE_EXTENTS) {
			for (size_t i = 0; i < ext.size(); i++)
				m->extent[i] = ext[i];
			return;
		}
		// Callers give extents sorted by first with lower_first falling.
		fwd = ext;
		rev.assign(ext.rbegin(), ext.rend());
		m->forward = fwd.data();
		m->reverse = rev.data();
	}
};

// n extents of 10 ids each: inside 100*i.., lower 5000 - 1000*i.. (so the
// reverse order differs from the forward one).
std::vector<uid_gid_extent> ladder(u32 n)
{
	std::vector<uid_gid_extent> v;
	for (u32 i = 0; i < n; i++)
		v.push_back({100 * i, 50000 - 1000 * i, 10});
	return v;
}

TEST(MntIdmapping, InlineAndSortedLookupsAgree)
{
	for (u32 n : {1u, 5u, 6u, 17u}) {
		Ns ns(ladder(n));
		for (u32 i = 0; i < n; i++) {
			SCOPED_TRACE(testing::Message() << n << " extents, extent " << i);
			// Both ends of the extent and one past each end.
			EXPECT_EQ(map_id_down(&ns.ns.uid_map, 100 * i), 50000 - 1000 * i);
			EXPECT_EQ(map_id_down(&ns.ns.uid_map, 100 * i + 9), 50000 - 1000 * i + 9);
			EXPECT_EQ(map_id_down(&ns.ns.uid_map, 100 * i + 10), kInv);
			EXPECT_EQ(map_id_up(&ns.ns.uid_map, 50000 - 1000 * i + 9), 100 * i + 9);
			EXPECT_EQ(map_id_up(&ns.ns.uid_map, 50000 - 1000 * i + 10), kInv);
			if (i)
				EXPECT_EQ(map_id_down(&ns.ns.uid_map, 100 * i - 1), kInv);
		}
		EXPECT_EQ(map_id_down(&ns.ns.uid_map, kInv), kInv);
	}
}

TEST(MntIdmapping, FullRangeExtentDoesNotWrap)
{
	EXPECT_EQ(map_id_down(&init_user_ns.uid_map, 0), 0u);
	EXPECT_EQ(map_id_down(&init_user_ns.uid_map, 4294967294u), 4294967294u);
	EXPECT_EQ(map_id_up(&init_user_ns.gid_map, 12345), 12345u);
	struct uid_gid_map empty = {};
	EXPECT_EQ(map_id_down(&empty, 0), kInv);
}

TEST(MntIdmapping, StaticMappings)
{
	for (u32 id : {0u, 5u, 100000u, kInv}) {
		EXPECT_EQ(__vfsuid_val(make_vfsuid(&nop_mnt_idmap, &init_user_ns, KUIDT_INIT(id))), id);
		EXPECT_EQ(__kgid_val(from_vfsgid(&nop_mnt_idmap, &init_user_ns, vfsgid_t{id})), id);
		EXPECT_FALSE(vfsuid_valid(make_vfsuid(&invalid_mnt_idmap, &init_user_ns, KUIDT_INIT(id))));
		EXPECT_FALSE(gid_valid(from_vfsgid(&invalid_mnt_idmap, &init_user_ns, vfsgid_t{id})));
	}
	// Never counted, never freed.
	EXPECT_EQ(mnt_idmap_get(&nop_mnt_idmap), &nop_mnt_idmap);
	mnt_idmap_put(&nop_mnt_idmap);
	mnt_idmap_put(&invalid_mnt_idmap);
	EXPECT_EQ(refcount_read(&nop_mnt_idmap.count), 0u);
}

TEST(MntIdmapping, MappedMountConvertsBothWays)
{
	Ns userns({{0, 100000, 1000}});
	struct mnt_idmap *m = alloc_mnt_idmap(&userns.ns);
	ASSERT_FALSE(IS_ERR(m));
	struct inode inode = {};
	inode.i_uid = KUIDT_INIT(5);
	inode.i_gid = KGIDT_INIT(6);
	EXPECT_EQ(__vfsuid_val(i_uid_into_vfsuid(m, &inode)), 100005u);
	EXPECT_EQ(__vfsgid_val(i_gid_into_vfsgid(m, &inode)), 100006u);
	EXPECT_EQ(__kuid_val(from_vfsuid(m, &init_user_ns, vfsuid_t{100007})), 7u);
	// 5 is outside the mapped range: it has no file-system id.
	EXPECT_FALSE(vfsuid_has_fsmapping(m, &init_user_ns, vfsuid_t{5}));
	inode.i_uid = KUIDT_INIT(1000);
	EXPECT_FALSE(vfsuid_valid(i_uid_into_vfsuid(m, &inode)));

	// The change stores the file-system id of the requested owner.
	struct iattr ia = {};
	ia.ia_valid = ATTR_UID | ATTR_GID;
	ia.ia_uid = KUIDT_INIT(100042);
	ia.ia_gid = KGIDT_INIT(100043);
	i_uid_update(m, &ia, &inode);
	i_gid_update(m, &ia, &inode);
	EXPECT_EQ(__kuid_val(inode.i_uid), 42u);
	EXPECT_EQ(__kgid_val(inode.i_gid), 43u);

	// A file system whose own namespace shifts ids by 10: kernel 15 is 5 inside it.
	Ns fsns({{0, 10, 100}});
	EXPECT_EQ(__vfsuid_val(make_vfsuid(m, &fsns.ns, KUIDT_INIT(15))), 100005u);
	EXPECT_EQ(__kuid_val(from_vfsuid(m, &fsns.ns, vfsuid_t{100005})), 15u);
	EXPECT_FALSE(vfsuid_valid(make_vfsuid(m, &fsns.ns, KUIDT_INIT(3))));
	mnt_idmap_put(m);
}

TEST(MntIdmapping, CopyOfManyExtentsOutlivesTheNamespace)
{
	struct mnt_idmap *m;
	{
		Ns userns(ladder(8));
		m = alloc_mnt_idmap(&userns.ns);
		ASSERT_FALSE(IS_ERR(m));
		EXPECT_NE(m->uid_map.forward, userns.ns.uid_map.forward);
	}
	EXPECT_EQ(__vfsuid_val(make_vfsuid(m, &init_user_ns, KUIDT_INIT(705))), 43005u);
	EXPECT_EQ(__kgid_val(from_vfsgid(m, &init_user_ns, vfsgid_t{43005})), 705u);
	EXPECT_EQ(mnt_idmap_get(m), m);
	EXPECT_EQ(refcount_read(&m->count), 2u);
	mnt_idmap_put(m);
	mnt_idmap_put(m); // the last put frees the arrays; ASan checks it
}

TEST(MntIdmapping, UnwrittenMapIsInvalid)
{
	Ns only_uids({{0, 1000, 10}});
	only_uids.ns.gid_map.nr_extents = 0;
	EXPECT_EQ(PTR_ERR(alloc_mnt_idmap(&only_uids.ns)), -EINVAL);
	Ns many(ladder(7));
	many.ns.gid_map.nr_extents = 0; // uid arrays copied, then dropped again
	EXPECT_EQ(PTR_ERR(alloc_mnt_idmap(&many.ns)), -EINVAL);
	struct user_namespace none = {};
	EXPECT_EQ(PTR_ERR(alloc_mnt_idmap(&none)), -EINVAL);
}

TEST(MntIdmapping, Comparisons)
{
	EXPECT_TRUE(vfsuid_eq(vfsuid_t{3}, vfsuid_t{3}));
	EXPECT_FALSE(vfsuid_eq(INVALID_VFSUID, INVALID_VFSUID));
	EXPECT_TRUE(vfsuid_eq_kuid(vfsuid_t{3}, KUIDT_INIT(3)));
	EXPECT_FALSE(vfsuid_eq_kuid(INVALID_VFSUID, INVALID_UID));
	EXPECT_TRUE(vfsgid_in_group_p(vfsgid_t{1234}));
	EXPECT_FALSE(vfsgid_in_group_p(vfsgid_t{1235}));
}

} // namespace
