// In-kernel tests of anonymous files: the shared inode, inodes of their
// own, the path text and which open flags reach the file.

#include <kavro/ktest.h>
#include <kavro/fs.h>
#include <kavro/fdtable.h>
#include <kavro/fs_syscalls.h>
#include <kavro/string.h>
#include "internal.h"

static int anon_test_releases;

static int anon_test_release(struct inode *, struct file *)
{
	anon_test_releases++;
	return 0;
}

static const struct file_operations anon_test_fops = {
	.release = anon_test_release,
};

KTEST_LATE(anon_inodes, shared_and_own_inodes_path_text_and_flags)
{
	int cookie;
	anon_test_releases = 0;
	struct file *a = anon_inode_getfile("[ktest]", &anon_test_fops, &cookie,
					    O_RDWR | O_NONBLOCK | O_CLOEXEC | O_TRUNC | O_APPEND);
	KASSERT_TRUE(!IS_ERR(a), "no anonymous file: %ld", PTR_ERR(a));
	struct file *b = anon_inode_getfile("[other]", &anon_test_fops, nullptr, O_RDONLY);
	KASSERT_TRUE(!IS_ERR(b));
	KEXPECT_TRUE(a->f_inode == anon_inode_inode && b->f_inode == anon_inode_inode,
		     "files of the shared kind have the one inode");
	KEXPECT_TRUE(a->private_data == &cookie);
	KEXPECT_EQ(a->f_flags, O_RDWR | O_NONBLOCK, "only the access mode and O_NONBLOCK reach the file");
	KEXPECT_TRUE((a->f_mode & FMODE_READ) && (a->f_mode & FMODE_WRITE));
	KEXPECT_FALSE(b->f_mode & FMODE_WRITE);
	char buf[64];
	char *p = d_path(&a->f_path, buf, sizeof(buf));
	KEXPECT_TRUE(!IS_ERR(p) && !strcmp(p, "anon_inode:[ktest]"), "path text %s",
		     IS_ERR(p) ? "(error)" : p);
	KEXPECT_TRUE(IS_ERR(d_path(&a->f_path, buf, 18)), "a short buffer is refused");

	struct file *c = anon_inode_create_getfile("[own]", &anon_test_fops, nullptr, O_RDWR, nullptr);
	struct file *d = anon_inode_create_getfile("[own]", &anon_test_fops, nullptr, O_RDWR, nullptr);
	KASSERT_TRUE(!IS_ERR(c) && !IS_ERR(d));
	KEXPECT_TRUE(c->f_inode != d->f_inode && c->f_inode != anon_inode_inode,
		     "each created file has an inode of its own");
	KEXPECT_LT(c->f_inode->i_ino, d->f_inode->i_ino, "inode numbers increase");
	KEXPECT_FALSE(c->f_inode->i_flags & S_PRIVATE, "own inodes are visible to security modules");
	KEXPECT_TRUE(anon_inode_inode->i_flags & S_PRIVATE);
	KEXPECT_EQ(c->f_inode->i_mode, (umode_t)0600);

	int count = atomic_read(&anon_inode_inode->i_count);
	fput(a);
	fput(b);
	fput(c);
	fput(d);
	KEXPECT_EQ(anon_test_releases, 4, "every file released once");
	KEXPECT_EQ(atomic_read(&anon_inode_inode->i_count), count - 2,
		   "each shared file held one reference");
}

KTEST_LATE(anon_inodes, descriptor_forms_keep_close_on_exec)
{
	anon_test_releases = 0;
	int fd = anon_inode_getfd("[fd]", &anon_test_fops, nullptr, O_RDWR | O_CLOEXEC);
	KASSERT_GE(fd, 0);
	KEXPECT_TRUE(get_close_on_exec(fd), "the descriptor honours O_CLOEXEC");
	struct file *f = fget(fd);
	KASSERT_TRUE(f != nullptr);
	KEXPECT_FALSE(f->f_flags & O_CLOEXEC);
	fput(f);
	int fd2 = anon_inode_create_getfd("[fd2]", &anon_test_fops, nullptr, O_RDONLY, nullptr);
	KASSERT_GE(fd2, 0);
	KEXPECT_FALSE(get_close_on_exec(fd2));
	KEXPECT_EQ(ksys_close(fd), 0);
	KEXPECT_EQ(ksys_close(fd2), 0);
	KEXPECT_EQ(anon_test_releases, 2);
}
