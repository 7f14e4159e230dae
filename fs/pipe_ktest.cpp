// In-kernel tests of pipes and FIFOs, through their open files: nothing
// here may block, since no other task runs to wake it.

#include <kavro/ktest.h>
#include <kavro/fs.h>
#include <kavro/pipe_fs_i.h>
#include <kavro/string.h>
#include <kavro/slab.h>
#include "internal.h"

namespace {

ssize_t put(struct file *f, const void *buf, size_t n)
{
	loff_t pos = 0;
	return kernel_write(f, buf, n, &pos);
}

ssize_t get(struct file *f, void *buf, size_t n)
{
	loff_t pos = 0;
	return kernel_read(f, buf, n, &pos);
}

unsigned int slots_used(struct file *f)
{
	struct pipe_inode_info *p = get_pipe_info(f, false);
	return pipe_occupancy(p->head, p->tail);
}

} // namespace

KTEST(pipe, data_order_merging_and_capacity)
{
	struct file *fds[2];
	KASSERT_EQ(create_pipe_files(fds, O_NONBLOCK), 0);
	struct file *r = fds[0], *w = fds[1];
	KEXPECT_EQ(vfs_llseek(r, 0, SEEK_SET), -ESPIPE, "a pipe is not seekable");
	char buf[128];
	KEXPECT_EQ(get(r, buf, sizeof(buf)), -EAGAIN, "an empty pipe with a writer must not read 0");
	// Small writes merge into one page; a page-sized one takes its own.
	KEXPECT_EQ(put(w, "a", 1), 1);
	KEXPECT_EQ(put(w, "bc", 2), 2);
	KEXPECT_EQ(slots_used(w), 1u, "small writes did not merge");
	static char page[PIPE_BUF];
	memset(page, 'p', sizeof(page));
	KEXPECT_EQ(put(w, page, sizeof(page)), (ssize_t)sizeof(page));
	KEXPECT_EQ(slots_used(w), 2u, "a PIPE_BUF write was split");
	unsigned int nread = 0;
	KEXPECT_EQ(pipe_ioctl_nread(r, &nread), 0);
	KEXPECT_EQ(nread, 3u + PIPE_BUF);
	KEXPECT_EQ(get(r, buf, 5), 5);
	KEXPECT_TRUE(memcmp(buf, "abcpp", 5) == 0, "data out of order");
	// Drain, then fill: a non-blocking write takes what fits.
	char *big = static_cast<char *>(kmalloc(70000, GFP_KERNEL));
	KASSERT_TRUE(big);
	while (get(r, big, 70000) > 0)
		;
	KEXPECT_EQ(put(w, big, 70000), 65536, "a default pipe holds 16 pages");
	KEXPECT_EQ(put(w, "x", 1), -EAGAIN);
	KEXPECT_EQ(pipe_fcntl(w, F_SETPIPE_SZ, 4096), -EBUSY, "shrinking below the data held");
	KEXPECT_EQ(get(r, big, 70000), 65536);
	kfree(big);
	// Sizes round up to a power of two of pages.
	struct {
		unsigned int arg;
		long want;
	} sizes[] = {{5000, 8192}, {0, 4096}, {0x80000001u, -EINVAL}, {65536, 65536}};
	for (auto &s : sizes)
		KEXPECT_EQ(pipe_fcntl(w, F_SETPIPE_SZ, s.arg), s.want, "set size %#x", s.arg);
	KEXPECT_EQ(pipe_fcntl(r, F_GETPIPE_SZ, 0), 65536);
	KEXPECT_EQ(pipe_fcntl(r, 9999, 0), -EINVAL);
	// The last writer gone: end of file. The last reader gone: -EPIPE.
	fput(w);
	KEXPECT_EQ(get(r, buf, 10), 0, "no end of file after the writer closed");
	fput(r);
	KASSERT_EQ(create_pipe_files(fds, 0), 0);
	fput(fds[0]);
	KEXPECT_EQ(put(fds[1], "x", 1), -EPIPE);
	fput(fds[1]);
}

KTEST(pipe, packet_mode_reads_whole_packets)
{
	struct file *fds[2];
	KASSERT_EQ(create_pipe_files(fds, O_NONBLOCK | O_DIRECT), 0);
	static char data[100];
	memset(data, 'd', sizeof(data));
	KEXPECT_EQ(put(fds[1], data, 100), 100);
	KEXPECT_EQ(put(fds[1], "next", 4), 4);
	char buf[16];
	KEXPECT_EQ(get(fds[0], buf, 10), 10, "a short read of a packet");
	KEXPECT_EQ(get(fds[0], buf, 16), 4, "the rest of the first packet was not discarded");
	KEXPECT_TRUE(memcmp(buf, "next", 4) == 0);
	fput(fds[0]);
	fput(fds[1]);
	KEXPECT_EQ(create_pipe_files(fds, 0x80), -ENOPKG);
}

KTEST(pipe, fifo_opens_by_mode)
{
	KASSERT_EQ(init_mkdir("/ktest-fifo", 0755), 0);
	KASSERT_EQ(init_mknod("/ktest-fifo/f", S_IFIFO | 0600, 0), 0);
	struct file *f = filp_open("/ktest-fifo/f", O_WRONLY | O_NONBLOCK, 0);
	KEXPECT_EQ(PTR_ERR(f), -ENXIO, "a non-blocking writer opened without a reader");
	struct file *r = filp_open("/ktest-fifo/f", O_RDONLY | O_NONBLOCK, 0);
	KASSERT_TRUE(!IS_ERR(r), "a non-blocking reader must open alone: %ld", PTR_ERR(r));
	struct file *w = filp_open("/ktest-fifo/f", O_WRONLY | O_NONBLOCK, 0);
	KASSERT_TRUE(!IS_ERR(w), "a writer with a reader present: %ld", PTR_ERR(w));
	KEXPECT_EQ(put(w, "fifo", 4), 4);
	char buf[8] = {};
	KEXPECT_EQ(get(r, buf, 8), 4);
	KEXPECT_TRUE(strcmp(buf, "fifo") == 0);
	fput(w);
	fput(r);
	// Read-write never waits; the data go with the last close.
	struct file *rw = filp_open("/ktest-fifo/f", O_RDWR, 0);
	KASSERT_TRUE(!IS_ERR(rw));
	KEXPECT_EQ(put(rw, "x", 1), 1);
	fput(rw);
	rw = filp_open("/ktest-fifo/f", O_RDWR | O_NONBLOCK, 0);
	KASSERT_TRUE(!IS_ERR(rw));
	KEXPECT_EQ(get(rw, buf, 8), -EAGAIN, "a FIFO kept data past its last close");
	fput(rw);
	KEXPECT_EQ(init_unlink("/ktest-fifo/f"), 0);
	KEXPECT_EQ(init_rmdir("/ktest-fifo"), 0);
}
