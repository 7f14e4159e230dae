/*
 * Clocks a driver provides through a character device. User space opens
 * the device and turns the descriptor into a clock id; the clock calls on
 * that id and read, poll and ioctl on the open file reach the driver's
 * operations. The clock is embedded in the driver's object, which lives
 * as long as `dev` (one reference per open file plus the driver's own).
 */
#pragma once

#include <kavro/cdev.h>
#include <kavro/poll.h>
#include <kavro/rwsem.h>
#include <kavro/time64.h>
#include <kavro/types.h>

struct device;
struct file;
struct module;
struct __kernel_timex;
struct posix_clock;
struct posix_clock_context;

/* What the driver does; any of them may be absent. */
struct posix_clock_operations {
	struct module *owner;
	int (*clock_adjtime)(struct posix_clock *pc, struct __kernel_timex *tx);
	int (*clock_gettime)(struct posix_clock *pc, struct timespec64 *ts);
	int (*clock_getres)(struct posix_clock *pc, struct timespec64 *ts);
	int (*clock_settime)(struct posix_clock *pc, const struct timespec64 *ts);
	long (*ioctl)(struct posix_clock_context *pccontext, unsigned int cmd, unsigned long arg);
	int (*open)(struct posix_clock_context *pccontext, unsigned int f_mode);
	__poll_t (*poll)(struct posix_clock_context *pccontext, struct file *file,
			 struct poll_table_struct *wait);
	int (*release)(struct posix_clock_context *pccontext);
	ssize_t (*read)(struct posix_clock_context *pccontext, unsigned int flags, char *buf,
			size_t cnt);
};

struct posix_clock {
	struct posix_clock_operations ops;
	struct cdev cdev;
	struct device *dev;
	/* Shared by every operation in progress, exclusive for unregistering. */
	struct rw_semaphore rwsem;
	bool zombie;
};

/* One per open file. */
struct posix_clock_context {
	struct posix_clock *clk;
	void *private_clkdata;
};

extern "C" {
int posix_clock_register(struct posix_clock *clk, struct device *dev);
void posix_clock_unregister(struct posix_clock *clk);
}
