// In-kernel tests of descriptor tables, on the boot's own table.

#include <kavro/ktest.h>
#include <kavro/fs.h>
#include <kavro/fdtable.h>
#include <kavro/namei.h>
#include <kavro/fs_syscalls.h>
#include "internal.h"

KTEST(fdtable, lowest_free_number_install_dup_close)
{
	struct file *f = filp_open("/", O_RDONLY | O_DIRECTORY, 0);
	KASSERT_TRUE(!IS_ERR(f));
	int a = get_unused_fd_flags(0);
	KASSERT_TRUE(a >= 0, "no descriptor: %d", a);
	fd_install(a, f);
	int b = get_unused_fd_flags(O_CLOEXEC);
	KASSERT_TRUE(b > a, "the lowest free number was not taken");
	KEXPECT_TRUE(get_close_on_exec(b));
	put_unused_fd(b);
	KEXPECT_EQ(get_unused_fd_flags(0), b, "a released number is not reused");
	put_unused_fd(b);
	struct file *g = fget(a);
	KEXPECT_TRUE(g == f, "lookup found another file");
	if (g)
		fput(g);
	KEXPECT_TRUE(fget(a + 100) == nullptr);
	// Duplicates: the lowest free, an exact number, the argument errors.
	long d = ksys_dup(a);
	KEXPECT_EQ(d, (long)b);
	KEXPECT_EQ(ksys_dup3(a, 40, O_CLOEXEC), 40);
	KEXPECT_TRUE(get_close_on_exec(40));
	KEXPECT_EQ(ksys_dup3(a, a, 0), -EINVAL);
	KEXPECT_EQ(ksys_dup3(a, 41, O_RDWR), -EINVAL);
	KEXPECT_EQ(ksys_dup2(a, a), a, "dup2 onto itself returns the number");
	KEXPECT_EQ(ksys_dup2(77, 78), -EBADF);
	KEXPECT_EQ(ksys_dup3(a, 1U << 30, 0), -EBADF);
	KEXPECT_EQ(atomic_long_read(&f->f_count), 3, "three descriptors, three references");
	// Seeking through a descriptor.
	KEXPECT_EQ(ksys_lseek(a, 0, SEEK_SET), 0);
	KEXPECT_EQ(ksys_lseek(a, 0, 17), -EINVAL);
	KEXPECT_EQ(ksys_lseek(99, 0, SEEK_SET), -EBADF);
	KEXPECT_EQ(ksys_close(40), 0);
	KEXPECT_EQ(ksys_close(40), -EBADF);
	KEXPECT_EQ(ksys_close(d), 0);
	KEXPECT_EQ(ksys_close(a), 0);
	// Descriptor-relative lookups go through the table.
	struct path p;
	KEXPECT_EQ(fd_get_path(a, &p, true), -EBADF);
}

KTEST(fdtable, table_grows_and_limit_holds)
{
	struct file *f = filp_open("/", O_RDONLY | O_DIRECTORY, 0);
	KASSERT_TRUE(!IS_ERR(f));
	int fds[200];
	int n = 0;
	for (; n < 200; n++) {
		fds[n] = get_unused_fd_flags(0);
		if (fds[n] < 0)
			break;
		fd_install(fds[n], get_file(f));
	}
	KEXPECT_EQ(n, 200, "the table did not grow past its first size");
	unsigned int saved = current_files()->nofile;
	current_files()->nofile = fds[n - 1] + 1;
	KEXPECT_EQ(get_unused_fd_flags(0), -EMFILE, "the descriptor limit was passed");
	current_files()->nofile = saved;
	for (int i = 0; i < n; i++)
		KEXPECT_EQ(close_fd(fds[i]), 0);
	KEXPECT_EQ(atomic_long_read(&f->f_count), 1, "closing left references");
	fput(f);
}
