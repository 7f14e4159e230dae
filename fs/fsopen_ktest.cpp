// In-kernel tests of the descriptor-based mount calls, with their string
// arguments in a user address space: a tmpfs context configured, created,
// mounted detached and attached, reconfigured through its descriptor and
// through fspick, the message log, detached copies from open_tree, and
// the argument errors.

#include <kavro/ktest.h>
#include <kavro/ktest_user.h>
#include <kavro/fs.h>
#include <kavro/fs_syscalls.h>
#include <kavro/fdtable.h>
#include <kavro/namei.h>
#include <kavro/mount.h>
#include <kavro/string.h>
#include <kavro/uaccess.h>
#include <kavro/err.h>
#include <uapi/kavro/fcntl.h>
#include <uapi/kavro/mount.h>
#include "internal.h"

using ktest::map_anon;
using ktest::uptr;
using ktest::UserSpace;

namespace {

// Strings placed one after another in a user page.
struct UserStrings {
	unsigned long base = 0, next = 0;
	UserPtr<const char> operator()(const char *s)
	{
		size_t n = strlen(s) + 1;
		if (copy_to_user(uptr(next), s, n))
			return UserPtr<const char>{};
		unsigned long at = next;
		next += n;
		return UserPtr<const char>::from_addr(at);
	}
};

constexpr UserPtr<const char> NO_KEY = UserPtr<const char>{};
constexpr UserPtr<const void> NO_VALUE = UserPtr<const void>{};

UserPtr<const void> val(UserPtr<const char> s) { return s; }

u64 blocks_at(const char *name)
{
	struct kstatfs st;
	return ktest_statfs(name, &st) ? ~0ULL : st.f_blocks;
}

} // namespace

KTEST_LATE(fsopen, context_create_mount_move_and_reconfigure)
{
	UserSpace us;
	KASSERT_TRUE(us.mm());
	unsigned long page = map_anon(2 * PAGE_SIZE, PROT_READ | PROT_WRITE);
	KASSERT_FALSE(IS_ERR_VALUE(page));
	UserStrings str{page, page};
	UserPtr<char> ubuf = UserPtr<char>::from_addr(page + PAGE_SIZE);
	KASSERT_EQ(init_mkdir("/ktest-fsmnt", 0755), 0);

	KEXPECT_EQ(ksys_fsopen(str("nosuchfs"), 0), -ENODEV);
	KEXPECT_EQ(ksys_fsopen(str("tmpfs"), 2), -EINVAL);
	long fd = ksys_fsopen(str("tmpfs"), FSOPEN_CLOEXEC);
	KASSERT_GE(fd, 0);
	KEXPECT_TRUE(get_close_on_exec((unsigned int)fd));

	// Arguments each command takes, before the descriptor is looked at.
	auto key = str("size");
	struct {
		int fd;
		unsigned int cmd;
		UserPtr<const char> key;
		UserPtr<const void> value;
		int aux;
		long want;
	} args[] = {
		{-1, 99, NO_KEY, NO_VALUE, 0, -EINVAL},
		{(int)fd, 9, NO_KEY, NO_VALUE, 0, -EOPNOTSUPP},
		{(int)fd, FSCONFIG_SET_FLAG, key, val(key), 0, -EINVAL},
		{(int)fd, FSCONFIG_SET_STRING, key, NO_VALUE, 0, -EINVAL},
		{(int)fd, FSCONFIG_SET_BINARY, key, val(key), 0, -EINVAL},
		{(int)fd, FSCONFIG_SET_BINARY, key, val(key), 1048577, -EINVAL},
		{(int)fd, FSCONFIG_SET_BINARY, key, val(key), 1048576, -EOPNOTSUPP},
		{(int)fd, FSCONFIG_SET_FD, key, NO_VALUE, -1, -EINVAL},
		{(int)fd, FSCONFIG_CMD_CREATE, key, NO_VALUE, 0, -EINVAL},
		{1000, FSCONFIG_CMD_CREATE, NO_KEY, NO_VALUE, 0, -EBADF},
	};
	for (auto &a : args)
		KEXPECT_EQ(ksys_fsconfig(a.fd, a.cmd, a.key, a.value, a.aux), a.want, "command %u", a.cmd);

	// The message log: empty, then one message per read.
	KEXPECT_EQ(ksys_read((unsigned int)fd, ubuf, 200), -ENODATA);
	KEXPECT_EQ(ksys_fsconfig((int)fd, FSCONFIG_SET_STRING, str("nosuchoption"), val(str("1")), 0),
		   -EINVAL);
	KEXPECT_EQ(ksys_read((unsigned int)fd, ubuf, 1), -EMSGSIZE, "a short buffer takes nothing");
	long n = ksys_read((unsigned int)fd, ubuf, 200);
	char msg[200] = {};
	KASSERT_GT(n, 0);
	KEXPECT_EQ(copy_from_user(msg, ubuf, n), 0ul);
	KEXPECT_TRUE(!strcmp(msg, "e tmpfs: Unknown parameter 'nosuchoption'\n"), "message \"%s\"", msg);
	KEXPECT_EQ(ksys_read((unsigned int)fd, ubuf, 200), -ENODATA);

	// Configure, create; no second creation and no more parameters.
	KEXPECT_EQ(ksys_fsmount((int)fd, 0, 0), -EINVAL, "nothing created yet");
	KEXPECT_EQ(ksys_fsconfig((int)fd, FSCONFIG_SET_STRING, str("size"), val(str("64k")), 0), 0);
	KEXPECT_EQ(ksys_fsconfig((int)fd, FSCONFIG_CMD_CREATE, NO_KEY, NO_VALUE, 0), 0);
	KEXPECT_EQ(ksys_fsconfig((int)fd, FSCONFIG_CMD_CREATE, NO_KEY, NO_VALUE, 0), -EBUSY);
	KEXPECT_EQ(ksys_fsconfig((int)fd, FSCONFIG_SET_STRING, str("size"), val(str("8k")), 0), -EBUSY);

	// A detached mount with its attributes, then attached.
	KEXPECT_EQ(ksys_fsmount((int)fd, 2, 0), -EINVAL);
	KEXPECT_EQ(ksys_fsmount((int)fd, 0, 0x30), -EINVAL);
	long before = nr_mounts();
	long mfd = ksys_fsmount((int)fd, FSMOUNT_CLOEXEC, MOUNT_ATTR_NODEV | MOUNT_ATTR_NOATIME);
	KASSERT_GE(mfd, 0);
	KEXPECT_EQ(nr_mounts(), before + 1);
	KEXPECT_EQ(ksys_fsmount((int)fd, 0, 0), -EBUSY, "a context mounts once");
	struct file *mf = fget_raw((unsigned int)mfd);
	KASSERT_TRUE(mf);
	struct mount *m = real_mount(mf->f_path.mnt);
	KEXPECT_TRUE(m->mnt_ns && m->mnt_ns->seq == 0 && !mnt_has_parent(m), "not a detached tree");
	KEXPECT_EQ(m->mnt.mnt_flags & (MNT_NODEV | MNT_NOATIME), MNT_NODEV | MNT_NOATIME);
	fput(mf);
	KEXPECT_EQ(ksys_move_mount((int)mfd, str(""), AT_FDCWD, str("/ktest-fsmnt"), 0x1000), -EINVAL);
	KEXPECT_EQ(ksys_move_mount((int)mfd, str(""), AT_FDCWD, str("/ktest-fsmnt"),
				   MOVE_MOUNT_F_EMPTY_PATH),
		   0);
	KEXPECT_EQ(blocks_at("/ktest-fsmnt"), 16ull, "the new tmpfs is not at the target");
	KEXPECT_TRUE(m->mnt_ns == current_mnt_ns());
	// Closing the descriptor no longer takes the attached mount down.
	KEXPECT_EQ(ksys_close((unsigned int)mfd), 0);
	KEXPECT_EQ(nr_mounts(), before + 1);

	// The context now reconfigures the new superblock.
	KEXPECT_EQ(ksys_fsconfig((int)fd, FSCONFIG_SET_STRING, str("size"), val(str("128k")), 0), 0);
	KEXPECT_EQ(ksys_fsconfig((int)fd, FSCONFIG_CMD_RECONFIGURE, NO_KEY, NO_VALUE, 0), 0);
	KEXPECT_EQ(blocks_at("/ktest-fsmnt"), 32ull);
	KEXPECT_EQ(ksys_close((unsigned int)fd), 0);

	// fspick: only a mount's root.
	KASSERT_EQ(init_mkdir("/ktest-fsmnt/sub", 0755), 0);
	KEXPECT_EQ(ksys_fspick(AT_FDCWD, str("/ktest-fsmnt/sub"), 0), -EINVAL);
	KEXPECT_EQ(ksys_fspick(AT_FDCWD, str("/ktest-fsmnt"), 0x10), -EINVAL);
	long pfd = ksys_fspick(AT_FDCWD, str("/ktest-fsmnt"), 0);
	KASSERT_GE(pfd, 0);
	KEXPECT_EQ(ksys_fsconfig((int)pfd, FSCONFIG_CMD_CREATE, NO_KEY, NO_VALUE, 0), -EBUSY);
	KEXPECT_EQ(ksys_fsconfig((int)pfd, FSCONFIG_SET_STRING, str("size"), val(str("4k")), 0), 0);
	KEXPECT_EQ(ksys_fsconfig((int)pfd, FSCONFIG_CMD_RECONFIGURE, NO_KEY, NO_VALUE, 0), 0);
	KEXPECT_EQ(blocks_at("/ktest-fsmnt"), 1ull);
	KEXPECT_EQ(ksys_close((unsigned int)pfd), 0);

	// open_tree: a plain path descriptor, or a detached copy that goes
	// with its last descriptor.
	KEXPECT_EQ(ksys_open_tree(AT_FDCWD, str("/ktest-fsmnt"), AT_RECURSIVE), -EINVAL);
	KEXPECT_EQ(ksys_open_tree(AT_FDCWD, str("/ktest-fsmnt"), 0x4), -EINVAL);
	long tfd = ksys_open_tree(AT_FDCWD, str("/ktest-fsmnt"), 0);
	KASSERT_GE(tfd, 0);
	KEXPECT_EQ(nr_mounts(), before + 1, "a plain open_tree made a mount");
	KEXPECT_EQ(ksys_close((unsigned int)tfd), 0);
	tfd = ksys_open_tree(AT_FDCWD, str("/ktest-fsmnt"), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC);
	KASSERT_GE(tfd, 0);
	KEXPECT_TRUE(get_close_on_exec((unsigned int)tfd));
	KEXPECT_EQ(nr_mounts(), before + 2);
	KEXPECT_EQ(ksys_close((unsigned int)tfd), 0);
	KEXPECT_EQ(nr_mounts(), before + 1, "the detached copy outlived its descriptor");

	KEXPECT_EQ(init_umount("/ktest-fsmnt", 0), 0);
	KEXPECT_EQ(nr_mounts(), before);
	init_rmdir("/ktest-fsmnt");
}
