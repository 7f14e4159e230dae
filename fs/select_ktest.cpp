// In-kernel tests of poll over pipes: readiness as each end sees it,
// invalid and negative descriptors, and a zero timeout that neither waits
// nor leaves a registration behind on the pipe's wait queues.
#include <kavro/fdtable.h>
#include <kavro/fs.h>
#include <kavro/ktest.h>
#include <kavro/pipe_fs_i.h>
#include <kavro/poll.h>
#include <kavro/poll_wait.h>
#include <kavro/string.h>
#include <uapi/kavro/fcntl.h>


namespace {

struct PipeFds {
	int rfd = -1, wfd = -1;
	struct file *files[2] = {};
};

bool open_pipe(struct ktest_result *__ktest, PipeFds &p)
{
	KEXPECT_EQ(create_pipe_files(p.files, O_NONBLOCK), 0, "no pipe");
	if (!p.files[0])
		return false;
	p.rfd = get_unused_fd_flags(0);
	fd_install((unsigned int)p.rfd, p.files[0]);
	p.wfd = get_unused_fd_flags(0);
	fd_install((unsigned int)p.wfd, p.files[1]);
	return true;
}

void close_pipe(PipeFds &p)
{
	close_fd((unsigned int)p.rfd);
	close_fd((unsigned int)p.wfd);
}

} // namespace

KTEST(poll, pipe_readiness_follows_its_contents)
{
	PipeFds p;
	KASSERT_TRUE(open_pipe(__ktest, p));
	struct timespec64 now = {0, 0};

	struct pollfd fds[2] = {{p.rfd, POLLIN, 0}, {p.wfd, POLLOUT, 0}};
	KEXPECT_EQ(poll_kernel(fds, 2, &now), 1, "only the write end should be ready");
	KEXPECT_EQ(fds[0].revents, 0);
	KEXPECT_EQ(fds[1].revents, POLLOUT, "only the requested events are reported");

	loff_t pos = 0;
	KEXPECT_EQ(kernel_write(p.files[1], "x", 1, &pos), 1);
	KEXPECT_EQ(poll_kernel(fds, 2, &now), 2, "both ends should be ready");
	KEXPECT_EQ(fds[0].revents, POLLIN);

	KEXPECT_FALSE(waitqueue_active(&p.files[0]->f_inode->i_pipe->rd_wait),
		      "a zero timeout left a registration on the pipe");
	close_pipe(p);
}

KTEST(poll, closed_writer_reports_hang_up_and_bad_descriptors_report_invalid)
{
	PipeFds p;
	KASSERT_TRUE(open_pipe(__ktest, p));
	struct timespec64 now = {0, 0};

	close_fd((unsigned int)p.wfd);
	struct pollfd fds[3] = {{p.rfd, POLLIN, 0}, {-1, POLLIN, 0}, {1000, POLLIN, 0}};
	KEXPECT_EQ(poll_kernel(fds, 3, &now), 2);
	KEXPECT_TRUE(fds[0].revents & POLLHUP, "no hang-up after the writer closed");
	KEXPECT_EQ(fds[1].revents, 0, "a negative descriptor is skipped");
	KEXPECT_EQ(fds[2].revents, POLLNVAL, "a closed descriptor is invalid");
	close_fd((unsigned int)p.rfd);
}
