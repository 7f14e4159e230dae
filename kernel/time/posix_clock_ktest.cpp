// In-kernel tests of driver clocks reached through a character device: the
// clock calls on an id made from an open descriptor reach the driver, the
// errors for other descriptors and access modes, and what open files see
// once the driver has unregistered the clock.
#include <kavro/cdev.h>
#include <kavro/device.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/fs.h>
#include <kavro/ktest.h>
#include <kavro/posix-clock.h>
#include <kavro/posix-timers.h>
#include <kavro/slab.h>
#include <uapi/kavro/fcntl.h>

namespace {

struct test_clock {
	struct posix_clock clk;
	struct device dev;
	int opens;
	int releases;
	int *freed;
};

test_clock *to_tc(struct posix_clock *pc)
{
	return container_of(pc, struct test_clock, clk);
}

int tc_gettime(struct posix_clock *, struct timespec64 *ts)
{
	ts->tv_sec = 1234;
	ts->tv_nsec = 5678;
	return 0;
}

int tc_open(struct posix_clock_context *ctx, unsigned int)
{
	to_tc(ctx->clk)->opens++;
	return 0;
}

int tc_release(struct posix_clock_context *ctx)
{
	to_tc(ctx->clk)->releases++;
	return 0;
}

ssize_t tc_read(struct posix_clock_context *, unsigned int, char *, size_t cnt)
{
	return (ssize_t)cnt;
}

long tc_ioctl(struct posix_clock_context *, unsigned int cmd, unsigned long)
{
	return cmd;
}

__poll_t tc_poll(struct posix_clock_context *, struct file *, struct poll_table_struct *)
{
	return POLLIN;
}

void tc_dev_release(struct device *dev)
{
	test_clock *tc = container_of(dev, struct test_clock, dev);
	*tc->freed = 1;
	kfree(tc);
}

clockid_t fd_to_clockid(int fd)
{
	return (clockid_t)((~(unsigned int)fd) << 3) | CLOCKFD;
}

int open_fd(const char *path, int flags)
{
	struct file *f = filp_open(path, flags, 0);
	if (IS_ERR(f))
		return (int)PTR_ERR(f);
	int fd = get_unused_fd_flags(0);
	if (fd < 0) {
		fput(f);
		return fd;
	}
	fd_install((unsigned int)fd, f);
	return fd;
}

} // namespace

KTEST(posix_clock, driver_clock_through_a_descriptor)
{
	const struct k_clock *kc = clockid_to_kclock(fd_to_clockid(0));
	KASSERT_TRUE(kc != nullptr, "a descriptor's clock id names no clock kind");
	KEXPECT_TRUE(kc->timer_create == nullptr && kc->nsleep == nullptr,
		     "timers or sleeps offered on a driver clock");

	dev_t devt;
	KASSERT_EQ(alloc_chrdev_region(&devt, 0, 1, "ktest-pclk"), 0);
	int freed = 0;
	auto *tc = static_cast<test_clock *>(kzalloc(sizeof(test_clock), GFP_KERNEL));
	KASSERT_TRUE(tc != nullptr);
	tc->freed = &freed;
	tc->clk.ops.clock_gettime = tc_gettime;
	tc->clk.ops.open = tc_open;
	tc->clk.ops.release = tc_release;
	tc->clk.ops.read = tc_read;
	tc->clk.ops.ioctl = tc_ioctl;
	tc->clk.ops.poll = tc_poll;
	device_initialize(&tc->dev);
	tc->dev.devt = devt;
	tc->dev.release = tc_dev_release;
	dev_set_name(&tc->dev, "ktest-pclk0");
	KASSERT_EQ(posix_clock_register(&tc->clk, &tc->dev), 0);

	init_unlink("/ktest-pclk");
	KASSERT_EQ(init_mknod("/ktest-pclk", S_IFCHR | 0600, new_encode_dev(devt)), 0);
	int rw = open_fd("/ktest-pclk", O_RDWR);
	int ro = open_fd("/ktest-pclk", O_RDONLY);
	KASSERT_GE(rw, 0);
	KASSERT_GE(ro, 0);
	KEXPECT_EQ(tc->opens, 2);

	struct timespec64 ts = {};
	KEXPECT_EQ(kc->clock_get_timespec(fd_to_clockid(rw), &ts), 0);
	KEXPECT_TRUE(ts.tv_sec == 1234 && ts.tv_nsec == 5678, "the driver's time did not come back");
	// Operations the driver lacks.
	KEXPECT_EQ(kc->clock_getres(fd_to_clockid(rw), &ts), -EOPNOTSUPP);
	struct timespec64 good = {5, 0}, bad = {5, 1000000000};
	KEXPECT_EQ(kc->clock_set(fd_to_clockid(rw), &good), -EOPNOTSUPP);
	// Setting needs a descriptor open for writing; a bad time is refused
	// before the descriptor is looked at.
	KEXPECT_EQ(kc->clock_set(fd_to_clockid(ro), &good), -EACCES);
	KEXPECT_EQ(kc->clock_set(fd_to_clockid(ro), &bad), -EINVAL);
	KEXPECT_EQ(kc->clock_adj(fd_to_clockid(ro), nullptr), -EACCES);

	// A descriptor of an ordinary file, and one not open at all.
	init_unlink("/ktest-pclk-file");
	int plain = open_fd("/ktest-pclk-file", O_RDWR | O_CREAT);
	KASSERT_GE(plain, 0);
	KEXPECT_EQ(kc->clock_get_timespec(fd_to_clockid(plain), &ts), -EINVAL);
	close_fd((unsigned int)plain);
	KEXPECT_EQ(kc->clock_get_timespec(fd_to_clockid(plain), &ts), -EINVAL);

	// File operations reach the driver.
	struct file *f = fget((unsigned int)rw);
	KASSERT_TRUE(f != nullptr);
	KEXPECT_EQ(f->f_op->unlocked_ioctl(f, 0x42, 0), 0x42L);
	KEXPECT_EQ(f->f_op->poll(f, nullptr), (unsigned int)POLLIN);
	char buf[8];
	KEXPECT_EQ(f->f_op->read(f, buf, sizeof(buf), nullptr), (ssize_t)sizeof(buf));

	// The driver goes away: the open files only get errors, closing still
	// reaches the driver's release, and the last close frees its object.
	posix_clock_unregister(&tc->clk);
	KEXPECT_EQ(freed, 0, "the clock was freed while files were open");
	KEXPECT_EQ(f->f_op->read(f, buf, sizeof(buf), nullptr), (ssize_t)-ENODEV);
	KEXPECT_EQ(f->f_op->unlocked_ioctl(f, 0x42, 0), (long)-ENODEV);
	KEXPECT_EQ(f->f_op->poll(f, nullptr), (unsigned int)POLLERR);
	KEXPECT_EQ(kc->clock_get_timespec(fd_to_clockid(rw), &ts), -ENODEV);
	fput(f);
	KEXPECT_EQ(close_fd((unsigned int)ro), 0);
	KEXPECT_EQ(freed, 0);
	KEXPECT_EQ(close_fd((unsigned int)rw), 0);
	KEXPECT_EQ(freed, 1, "the last close did not free the clock's object");

	init_unlink("/ktest-pclk");
	init_unlink("/ktest-pclk-file");
	unregister_chrdev_region(devt, 1);
}
