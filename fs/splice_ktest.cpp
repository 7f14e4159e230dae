// In-kernel tests of splice and tee through kernel files: page-cache
// files of ramfs and tmpfs to and from pipes, pipe to pipe, and the
// argument errors. Nothing here may block, since no other task runs to
// wake it.

#include <kavro/ktest.h>
#include <kavro/fs.h>
#include <kavro/fs_syscalls.h>
#include <kavro/pipe_fs_i.h>
#include <kavro/splice.h>
#include <kavro/string.h>
#include <kavro/slab.h>
#include <kavro/mm.h>
#include <kavro/sprintf.h>
#include "internal.h"

namespace {

unsigned int slots_used(struct file *f)
{
	struct pipe_inode_info *p = get_pipe_info(f, false);
	return pipe_occupancy(p->head, p->tail);
}

ssize_t pipe_put(struct file *w, const void *buf, size_t n)
{
	loff_t pos = 0;
	return kernel_write(w, buf, n, &pos);
}

// Fills a pattern where byte i is (i * 7 + seed) mod 251, so shifted or
// repeated data show.
void pattern(char *buf, size_t n, loff_t from, int seed)
{
	for (size_t i = 0; i < n; i++)
		buf[i] = (char)(((from + (loff_t)i) * 7 + seed) % 251);
}

// Moves a file's bytes [off, off + len) through a pipe into a new file of
// the same directory and checks them.
void round_trip(struct ktest_result *__ktest, const char *dir, const char *fstype)
{
	char src_name[64], dst_name[64];
	snprintf(src_name, sizeof(src_name), "%s/src", dir);
	snprintf(dst_name, sizeof(dst_name), "%s/dst", dir);
	const size_t size = 5 * PAGE_SIZE + 123;
	char *data = static_cast<char *>(kmalloc(size, GFP_KERNEL));
	char *back = static_cast<char *>(kmalloc(size, GFP_KERNEL));
	KASSERT_TRUE(data && back);
	pattern(data, size, 0, 3);
	struct file *src = filp_open(src_name, O_RDWR | O_CREAT | O_TRUNC, 0600);
	struct file *dst = filp_open(dst_name, O_RDWR | O_CREAT | O_TRUNC, 0600);
	KASSERT_TRUE(!IS_ERR(src) && !IS_ERR(dst), "%s files", fstype);
	loff_t pos = 0;
	KEXPECT_EQ(kernel_write(src, data, size, &pos), (ssize_t)size);
	struct file *p[2];
	KASSERT_EQ(create_pipe_files(p, O_NONBLOCK), 0);

	// An unaligned start: buffers carry an offset into the first page.
	loff_t off_in = 100;
	ssize_t n = do_splice(src, &off_in, p[1], nullptr, size, 0);
	KEXPECT_EQ(n, (ssize_t)(size - 100), "%s: file to pipe", fstype);
	KEXPECT_EQ(off_in, (loff_t)size, "%s: the input offset follows", fstype);
	KEXPECT_EQ(src->f_pos, 0, "%s: an explicit offset leaves f_pos alone", fstype);
	KEXPECT_EQ(slots_used(p[1]), 6u, "%s: one slot per page touched", fstype);
	KEXPECT_EQ(do_splice(src, &off_in, p[1], nullptr, size, 0), 0, "%s: end of file", fstype);

	// Out of the pipe into the other file through its position.
	n = do_splice(p[0], nullptr, dst, nullptr, size, 0);
	KEXPECT_EQ(n, (ssize_t)(size - 100), "%s: pipe to file", fstype);
	KEXPECT_EQ(dst->f_pos, (loff_t)(size - 100));
	KEXPECT_EQ(slots_used(p[0]), 0u, "%s: the pipe drained", fstype);
	pos = 0;
	KEXPECT_EQ(kernel_read(dst, back, size, &pos), (ssize_t)(size - 100));
	KEXPECT_TRUE(!memcmp(back, data + 100, size - 100), "%s: data changed on the way", fstype);

	// A short splice leaves the rest of a buffer in the pipe.
	off_in = 0;
	KEXPECT_EQ(do_splice(src, &off_in, p[1], nullptr, 3000, 0), 3000);
	loff_t off_out = 10;
	KEXPECT_EQ(do_splice(p[0], nullptr, dst, &off_out, 1000, 0), 1000);
	KEXPECT_EQ(off_out, 1010);
	memset(back, 0, 3000);
	KEXPECT_EQ(kernel_read(p[0], back, 3000, &pos), 2000, "%s: the rest stayed", fstype);
	KEXPECT_TRUE(!memcmp(back, data + 1000, 2000));

	// A page-cache page lent to the pipe still reads its data when the
	// file is written over afterwards: the pipe holds the page, not a copy,
	// so it sees the new bytes.
	off_in = 0;
	KEXPECT_EQ(do_splice(src, &off_in, p[1], nullptr, 10, 0), 10);
	pos = 0;
	KEXPECT_EQ(kernel_write(src, "ZZZZZZZZZZ", 10, &pos), 10);
	memset(back, 0, 10);
	KEXPECT_EQ(kernel_read(p[0], back, 10, &pos), 10);
	KEXPECT_TRUE(!memcmp(back, "ZZZZZZZZZZ", 10), "%s: the pipe holds the cached page", fstype);

	fput(p[0]);
	fput(p[1]);
	fput(src);
	fput(dst);
	init_unlink(src_name);
	init_unlink(dst_name);
	kfree(data);
	kfree(back);
}

} // namespace

KTEST(splice, file_pipe_file_on_ramfs_and_tmpfs)
{
	KASSERT_EQ(init_mkdir("/ktest-splice", 0755), 0);
	KASSERT_EQ(init_mount("none", "/ktest-splice", "ramfs", 0, nullptr), 0);
	round_trip(__ktest, "/ktest-splice", "ramfs");
	KEXPECT_EQ(init_umount("/ktest-splice", 0), 0);
	KASSERT_EQ(init_mount("none", "/ktest-splice", "tmpfs", 0, nullptr), 0);
	round_trip(__ktest, "/ktest-splice", "tmpfs");

	// A tmpfs hole goes into the pipe as zeros.
	struct file *f = filp_open("/ktest-splice/sparse", O_RDWR | O_CREAT, 0600);
	KASSERT_TRUE(!IS_ERR(f));
	loff_t pos = 3 * PAGE_SIZE;
	KEXPECT_EQ(kernel_write(f, "end", 3, &pos), 3);
	struct file *p[2];
	KASSERT_EQ(create_pipe_files(p, O_NONBLOCK), 0);
	loff_t off = PAGE_SIZE - 2;
	KEXPECT_EQ(do_splice(f, &off, p[1], nullptr, 6, 0), 6);
	char buf[8] = {1, 1, 1, 1, 1, 1, 1, 1};
	pos = 0;
	KEXPECT_EQ(kernel_read(p[0], buf, 8, &pos), 6);
	static const char zeros[6] = {};
	KEXPECT_TRUE(!memcmp(buf, zeros, 6), "a hole did not read as zeros");
	fput(p[0]);
	fput(p[1]);
	fput(f);
	KEXPECT_EQ(init_umount("/ktest-splice", 0), 0);
	init_rmdir("/ktest-splice");
}

KTEST(splice, argument_errors)
{
	struct file *p[2], *q[2];
	KASSERT_EQ(create_pipe_files(p, O_NONBLOCK), 0);
	KASSERT_EQ(create_pipe_files(q, 0), 0);
	struct file *f = filp_open("/ktest-splice-file", O_RDWR | O_CREAT | O_TRUNC, 0600);
	struct file *app = filp_open("/ktest-splice-file", O_WRONLY | O_APPEND, 0);
	struct file *ro = filp_open("/ktest-splice-file", O_RDONLY, 0);
	KASSERT_TRUE(!IS_ERR(f) && !IS_ERR(app) && !IS_ERR(ro));
	loff_t off = 0;
	struct {
		const char *what;
		struct file *in;
		loff_t *off_in;
		struct file *out;
		loff_t *off_out;
		unsigned int flags;
		ssize_t want;
	} cases[] = {
		{"a pipe into itself", p[0], nullptr, p[1], nullptr, 0, -EINVAL},
		{"an offset for the input pipe", p[0], &off, f, nullptr, 0, -ESPIPE},
		{"an offset for the output pipe", f, nullptr, p[1], &off, 0, -ESPIPE},
		{"an offset for both pipes", p[0], &off, q[1], nullptr, 0, -ESPIPE},
		{"neither end a pipe", f, nullptr, f, nullptr, 0, -EINVAL},
		{"an O_APPEND output", p[0], nullptr, app, nullptr, 0, -EINVAL},
		{"an output not open for writing", p[0], nullptr, ro, nullptr, 0, -EBADF},
		{"an input not open for reading", app, nullptr, p[1], nullptr, 0, -EBADF},
		{"the read end of a pipe as output", f, nullptr, p[0], nullptr, 0, -EBADF},
		{"an empty non-blocking pipe", p[0], nullptr, f, nullptr, 0, -EAGAIN},
		{"an empty pipe with SPLICE_F_NONBLOCK", q[0], nullptr, f, nullptr, SPLICE_F_NONBLOCK,
		 -EAGAIN},
	};
	for (auto &c : cases)
		KEXPECT_EQ(do_splice(c.in, c.off_in, c.out, c.off_out, 100, c.flags), c.want, "%s",
			   c.what);
	// The call's own checks: len 0 before the descriptors, flags before len
	// for tee.
	KEXPECT_EQ(ksys_splice(-1, UserPtr<loff_t>{}, -1, UserPtr<loff_t>{}, 0, 0), 0);
	KEXPECT_EQ(ksys_splice(-1, UserPtr<loff_t>{}, -1, UserPtr<loff_t>{}, 1, 0x10), -EINVAL);
	KEXPECT_EQ(ksys_splice(-1, UserPtr<loff_t>{}, -1, UserPtr<loff_t>{}, 1, 0), -EBADF);
	KEXPECT_EQ(ksys_tee(-1, -1, 0, 0x10), -EINVAL);
	KEXPECT_EQ(ksys_tee(-1, -1, 0, 0), 0);
	KEXPECT_EQ(do_tee(p[0], f, 10, 0), -EINVAL, "tee needs two pipes");
	KEXPECT_EQ(do_tee(p[0], p[1], 10, 0), -EINVAL, "tee needs two distinct pipes");

	// A full output pipe with SPLICE_F_NONBLOCK; a pipe whose writers are
	// gone reads as end of data.
	static char pg[PAGE_SIZE];
	loff_t pos = 0;
	KEXPECT_EQ(kernel_write(f, pg, sizeof(pg), &pos), (ssize_t)sizeof(pg));
	while (pipe_put(p[1], pg, sizeof(pg)) > 0)
		;
	off = 0;
	KEXPECT_EQ(do_splice(f, &off, p[1], nullptr, 100, SPLICE_F_NONBLOCK), -EAGAIN);
	fput(q[1]);
	KEXPECT_EQ(do_splice(q[0], nullptr, f, nullptr, 100, 0), 0, "no writers: end of data");
	fput(q[0]);
	fput(p[0]);
	fput(p[1]);
	fput(f);
	fput(app);
	fput(ro);
	init_unlink("/ktest-splice-file");
}

KTEST(splice, tee_links_and_pipe_to_pipe_moves)
{
	struct file *a[2], *b[2];
	KASSERT_EQ(create_pipe_files(a, O_NONBLOCK), 0);
	KASSERT_EQ(create_pipe_files(b, O_NONBLOCK), 0);
	static char pg[PAGE_SIZE];
	pattern(pg, sizeof(pg), 0, 9);
	KEXPECT_EQ(pipe_put(a[1], pg, sizeof(pg)), (ssize_t)PAGE_SIZE);
	KEXPECT_EQ(pipe_put(a[1], pg, sizeof(pg)), (ssize_t)PAGE_SIZE);

	// tee of 100 bytes links one buffer cut to 100 and consumes nothing.
	KEXPECT_EQ(do_tee(a[0], b[1], 100, 0), 100);
	unsigned int nread = 0;
	KEXPECT_EQ(pipe_ioctl_nread(a[0], &nread), 0);
	KEXPECT_EQ(nread, 2u * PAGE_SIZE, "tee consumed its input");
	KEXPECT_EQ(pipe_ioctl_nread(b[0], &nread), 0);
	KEXPECT_EQ(nread, 100u);
	char buf[128];
	loff_t pos = 0;
	KEXPECT_EQ(kernel_read(b[0], buf, sizeof(buf), &pos), 100);
	KEXPECT_TRUE(!memcmp(buf, pg, 100));

	// A whole buffer moves: the input is one slot shorter.
	KEXPECT_EQ(do_splice(a[0], nullptr, b[1], nullptr, PAGE_SIZE, 0), (ssize_t)PAGE_SIZE);
	KEXPECT_EQ(slots_used(a[0]), 1u);
	KEXPECT_EQ(slots_used(b[0]), 1u);
	// Part of one is shared: both pipes then hold pieces of one page.
	KEXPECT_EQ(do_splice(a[0], nullptr, b[1], nullptr, 10, 0), 10);
	KEXPECT_EQ(pipe_ioctl_nread(a[0], &nread), 0);
	KEXPECT_EQ(nread, PAGE_SIZE - 10u);
	KEXPECT_EQ(pipe_ioctl_nread(b[0], &nread), 0);
	KEXPECT_EQ(nread, PAGE_SIZE + 10u);
	// Moved data append without merging into a spliced buffer.
	KEXPECT_EQ(pipe_put(b[1], "x", 1), 1);
	KEXPECT_EQ(slots_used(b[0]), 3u, "a write merged into a spliced buffer");
	char *all = static_cast<char *>(kmalloc(2 * PAGE_SIZE, GFP_KERNEL));
	KASSERT_TRUE(all);
	KEXPECT_EQ(kernel_read(b[0], all, 2 * PAGE_SIZE, &pos), (ssize_t)PAGE_SIZE + 11);
	KEXPECT_TRUE(!memcmp(all, pg, PAGE_SIZE) && !memcmp(all + PAGE_SIZE, pg, 10) &&
		     all[PAGE_SIZE + 10] == 'x');
	KEXPECT_EQ(kernel_read(a[0], all, 2 * PAGE_SIZE, &pos), (ssize_t)PAGE_SIZE - 10);
	KEXPECT_TRUE(!memcmp(all, pg + 10, PAGE_SIZE - 10));
	kfree(all);
	// An empty input pipe without writers moves nothing.
	fput(a[1]);
	KEXPECT_EQ(do_splice(a[0], nullptr, b[1], nullptr, 10, 0), 0);
	KEXPECT_EQ(do_tee(a[0], b[1], 10, 0), 0);
	fput(a[0]);
	fput(b[0]);
	fput(b[1]);
}
