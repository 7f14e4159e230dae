// In-kernel tests of attribute changes through a mount with an id
// mapping: owners requested and compared as the mount shows them, stored
// as the file system's own ids, refused when either side has no id.

#include <kavro/ktest.h>
#include <kavro/cred.h>
#include <kavro/err.h>
#include <kavro/fs.h>
#include <kavro/mnt_idmapping.h>
#include <kavro/mount.h>
#include <kavro/namei.h>
#include <kavro/string.h>
#include <kavro/user_namespace.h>
#include <uapi/kavro/fcntl.h>
#include "internal.h"

namespace {

#define DIR_ "/ktest-idmap"
#define FILE_ DIR_ "/f"

// Ids 0-999 of the file system show as 100000-100999 through the mount.
constexpr u32 SHIFT = 100000;

struct idmapped_mount {
	struct user_namespace ns = {};
	struct mnt_idmap *idmap = nullptr;
	struct path dir = {};
	bool ok = false;

	idmapped_mount()
	{
		struct uid_gid_map *maps[] = {&ns.uid_map, &ns.gid_map};
		for (struct uid_gid_map *m : maps) {
			m->extent[0] = {0, SHIFT, 1000};
			m->nr_extents = 1;
		}
		if (init_mkdir(DIR_, 0755) || ktest_mount("tmpfs", DIR_, "tmpfs", 0, nullptr))
			return;
		if (kern_path(DIR_, LOOKUP_FOLLOW, &dir))
			return;
		idmap = alloc_mnt_idmap(&ns);
		if (IS_ERR(idmap)) {
			idmap = nullptr;
			return;
		}
		// Nothing attaches a mapping to a mount yet: the test does it by hand.
		dir.mnt->mnt_idmap = idmap;
		ok = true;
	}
	~idmapped_mount()
	{
		if (idmap) {
			dir.mnt->mnt_idmap = &nop_mnt_idmap;
			mnt_idmap_put(idmap);
		}
		if (dir.mnt)
			path_put(&dir);
		init_unlink(FILE_);
		init_umount(DIR_, 0);
		init_rmdir(DIR_);
	}
};

// The file's path on the mapped mount, its inode set to owner and group.
bool file_at(struct path *p, kuid_t uid, kgid_t gid, umode_t mode)
{
	struct file *f = filp_open(FILE_, O_CREAT | O_WRONLY, 0644);
	if (IS_ERR(f))
		return false;
	fput(f);
	if (kern_path(FILE_, 0, p))
		return false;
	struct inode *inode = d_inode(p->dentry);
	inode->i_uid = uid;
	inode->i_gid = gid;
	inode->i_mode = S_IFREG | mode;
	return true;
}

// Credentials of a task without capabilities whose file-system ids are
// the ones given (kernel ids).
const struct cred *become(u32 fsuid, u32 fsgid)
{
	struct cred *c = prepare_creds();
	if (!c)
		return nullptr;
	c->fsuid = KUIDT_INIT(fsuid);
	c->fsgid = KGIDT_INIT(fsgid);
	c->cap_effective = CAP_EMPTY_SET;
	const struct cred *old = override_creds(c);
	put_cred(c);
	return old;
}

} // namespace

KTEST(idmapped_attr, owners_are_requested_and_stored_through_the_mapping)
{
	idmapped_mount m;
	KASSERT_TRUE(m.ok, "no mapped mount to test on");
	struct path p;
	KASSERT_TRUE(file_at(&p, KUIDT_INIT(0), KGIDT_INIT(0), 0644));
	struct inode *inode = d_inode(p.dentry);

	// The mount shows file-system id 42 as 100042: that is what a caller
	// names, and 42 is what the file system stores.
	KEXPECT_EQ(chown_common(&p, SHIFT + 42, SHIFT + 43), 0);
	KEXPECT_EQ(__kuid_val(inode->i_uid), 42U);
	KEXPECT_EQ(__kgid_val(inode->i_gid), 43U);
	// Ids the mount cannot map back are refused and change nothing.
	KEXPECT_EQ(chown_common(&p, 5, (gid_t)-1), -EOVERFLOW);
	KEXPECT_EQ(chown_common(&p, (uid_t)-1, SHIFT + 1000), -EOVERFLOW);
	KEXPECT_EQ(__kuid_val(inode->i_uid), 42U);
	KEXPECT_EQ(__kgid_val(inode->i_gid), 43U);

	// An owner change drops set-user-id, and set-group-id with group
	// execute; a later mode change keeps what it is given.
	KEXPECT_EQ(chmod_common(&p, 06755), 0);
	KEXPECT_EQ(inode->i_mode & 07777, 06755U);
	KEXPECT_EQ(chown_common(&p, SHIFT + 7, (gid_t)-1), 0);
	KEXPECT_EQ(inode->i_mode & 07777, 0755U, "set-id bits left after an owner change");
	KEXPECT_EQ(__kuid_val(inode->i_uid), 7U);
	path_put(&p);
}

KTEST(idmapped_attr, a_file_whose_owner_the_mount_cannot_show_changes_only_by_getting_one)
{
	idmapped_mount m;
	KASSERT_TRUE(m.ok, "no mapped mount to test on");
	struct path p;
	// File-system uid 2000 is outside the mapping.
	KASSERT_TRUE(file_at(&p, KUIDT_INIT(2000), KGIDT_INIT(0), 0644));
	struct inode *inode = d_inode(p.dentry);

	KEXPECT_EQ(chmod_common(&p, 0600), -EOVERFLOW);
	KEXPECT_EQ(vfs_utimes(&p, nullptr), -EOVERFLOW);
	KEXPECT_EQ(vfs_truncate(&p, 0), -EOVERFLOW);
	KEXPECT_EQ(chown_common(&p, (uid_t)-1, SHIFT + 3), -EOVERFLOW, "a group change keeps the unmapped owner");
	KEXPECT_EQ(inode->i_mode & 07777, 0644U);
	// Giving it an owner the mount can show works, and then the rest does.
	KEXPECT_EQ(chown_common(&p, SHIFT + 1, (gid_t)-1), 0);
	KEXPECT_EQ(__kuid_val(inode->i_uid), 1U);
	KEXPECT_EQ(chmod_common(&p, 0600), 0);
	KEXPECT_EQ(inode->i_mode & 07777, 0600U);
	path_put(&p);
}

KTEST(idmapped_attr, ownership_checks_compare_the_ids_the_mount_shows)
{
	idmapped_mount m;
	KASSERT_TRUE(m.ok, "no mapped mount to test on");
	struct path p;
	// Stored as 42:43, shown as 100042:100043.
	KASSERT_TRUE(file_at(&p, KUIDT_INIT(42), KGIDT_INIT(43), 02644));
	struct inode *inode = d_inode(p.dentry);

	// A caller whose file-system id is the shown owner is the owner here,
	// without any capability: it may change the mode and set explicit
	// times, and give the file to itself again.
	const struct cred *old = become(SHIFT + 42, SHIFT + 43);
	KASSERT_TRUE(old != nullptr);
	KEXPECT_EQ(chmod_common(&p, 02640), 0);
	KEXPECT_EQ(inode->i_mode & 07777, 02640U, "in the file's group: set-group-id stays");
	struct timespec64 times[2] = {{1000, 0}, {2000, 0}};
	KEXPECT_EQ(vfs_utimes(&p, times), 0);
	KEXPECT_EQ(inode->i_mtime.tv_sec, 2000);
	KEXPECT_EQ(chown_common(&p, SHIFT + 42, SHIFT + 43), 0);
	// Not to someone else, nor to a group it is not in.
	KEXPECT_EQ(chown_common(&p, SHIFT + 41, (gid_t)-1), -EPERM);
	KEXPECT_EQ(chown_common(&p, (uid_t)-1, SHIFT + 44), -EPERM);
	revert_creds(old);

	// The stored ids themselves mean nothing through this mount: a caller
	// with file-system id 42 is not the owner.
	old = become(42, 43);
	KASSERT_TRUE(old != nullptr);
	KEXPECT_EQ(chmod_common(&p, 0600), -EPERM);
	KEXPECT_EQ(vfs_utimes(&p, times), -EPERM);
	revert_creds(old);

	// A mode change by the owner outside the file's group loses set-group-id.
	old = become(SHIFT + 42, SHIFT + 7);
	KASSERT_TRUE(old != nullptr);
	KEXPECT_EQ(chmod_common(&p, 02640), 0);
	KEXPECT_EQ(inode->i_mode & 07777, 0640U);
	revert_creds(old);
	path_put(&p);
}

KTEST(idmapped_attr, walks_and_opens_check_permission_through_the_mapping)
{
	idmapped_mount m;
	KASSERT_TRUE(m.ok, "no mapped mount to test on");
	KASSERT_EQ(init_mkdir(DIR_ "/d", 0700), 0);
	struct file *f = filp_open(DIR_ "/d/x", O_CREAT | O_WRONLY, 0600);
	KASSERT_TRUE(!IS_ERR(f));
	fput(f);
	struct path d, x;
	KASSERT_EQ(kern_path(DIR_ "/d", 0, &d), 0);
	KASSERT_EQ(kern_path(DIR_ "/d/x", 0, &x), 0);
	// Both stored as owned by 42, shown as 100042.
	d_inode(d.dentry)->i_uid = KUIDT_INIT(42);
	d_inode(x.dentry)->i_uid = KUIDT_INIT(42);

	// The owner through the mount may search the directory and open the
	// file; the stored id means no one here.
	const struct cred *old = become(SHIFT + 42, SHIFT + 1);
	KASSERT_TRUE(old != nullptr);
	struct path p;
	int err = kern_path(DIR_ "/d/x", 0, &p);
	KEXPECT_EQ(err, 0);
	if (!err)
		path_put(&p);
	f = filp_open(DIR_ "/d/x", O_RDONLY, 0);
	KEXPECT_TRUE(!IS_ERR(f), "the owner seen through the mount cannot open: %ld", PTR_ERR(f));
	if (!IS_ERR(f))
		fput(f);
	revert_creds(old);

	old = become(42, 1);
	KASSERT_TRUE(old != nullptr);
	KEXPECT_EQ(kern_path(DIR_ "/d/x", 0, &p), -EACCES);
	f = filp_open(DIR_ "/d/x", O_RDONLY, 0);
	KEXPECT_EQ(PTR_ERR(f), (long)-EACCES);
	if (!IS_ERR(f))
		fput(f);
	revert_creds(old);

	path_put(&x);
	path_put(&d);
	init_unlink(DIR_ "/d/x");
	init_rmdir(DIR_ "/d");
}
