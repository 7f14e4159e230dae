/*
 * Clocks a driver provides through a character device. User space opens
 * the device and turns the descriptor into a clock id (the complemented
 * descriptor shifted left by 3, low bits 3); the clock calls on that id and
 * read, poll and ioctl on the open file are forwarded to the driver.
 *
 * Every operation holds the clock's rwsem for reading; unregistering takes
 * it for writing and marks the clock a zombie, so once it returns no
 * driver operation runs and none starts. Files left open keep the driver's
 * object alive through their device references and only get errors.
 */
#include <kavro/device.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/fs.h>
#include <kavro/posix-clock.h>
#include <kavro/posix-timers.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/time64.h>

namespace {

// The clock behind an open file, read-locked; null (unlocked) when the
// driver has unregistered it.
struct posix_clock *get_posix_clock(struct file *fp)
{
	auto *pccontext = static_cast<struct posix_clock_context *>(fp->private_data);
	struct posix_clock *clk = pccontext->clk;

	down_read(&clk->rwsem);
	if (clk->zombie) {
		up_read(&clk->rwsem);
		return nullptr;
	}
	return clk;
}

void put_posix_clock(struct posix_clock *clk)
{
	up_read(&clk->rwsem);
}

ssize_t posix_clock_read(struct file *fp, char *buf, size_t count, loff_t *)
{
	auto *pccontext = static_cast<struct posix_clock_context *>(fp->private_data);
	struct posix_clock *clk = get_posix_clock(fp);

	if (!clk)
		return -ENODEV;
	ssize_t err = -EINVAL;
	if (clk->ops.read)
		err = clk->ops.read(pccontext, fp->f_flags, buf, count);
	put_posix_clock(clk);
	return err;
}

unsigned int posix_clock_poll(struct file *fp, struct poll_table_struct *wait)
{
	auto *pccontext = static_cast<struct posix_clock_context *>(fp->private_data);
	struct posix_clock *clk = get_posix_clock(fp);

	if (!clk)
		return POLLERR;
	__poll_t result = 0;
	if (clk->ops.poll)
		result = clk->ops.poll(pccontext, fp, wait);
	put_posix_clock(clk);
	return result;
}

long posix_clock_ioctl(struct file *fp, unsigned int cmd, unsigned long arg)
{
	auto *pccontext = static_cast<struct posix_clock_context *>(fp->private_data);
	struct posix_clock *clk = get_posix_clock(fp);

	if (!clk)
		return -ENODEV;
	long err = -ENOTTY;
	if (clk->ops.ioctl)
		err = clk->ops.ioctl(pccontext, cmd, arg);
	put_posix_clock(clk);
	return err;
}

int posix_clock_open(struct inode *inode, struct file *fp)
{
	struct posix_clock *clk = container_of(inode->i_cdev, struct posix_clock, cdev);
	int err = 0;

	down_read(&clk->rwsem);
	if (clk->zombie) {
		err = -ENODEV;
		goto out;
	}
	{
		auto *pccontext = static_cast<struct posix_clock_context *>(
			kzalloc(sizeof(struct posix_clock_context), GFP_KERNEL));
		if (!pccontext) {
			err = -ENOMEM;
			goto out;
		}
		pccontext->clk = clk;
		if (clk->ops.open) {
			err = clk->ops.open(pccontext, fp->f_mode);
			if (err) {
				kfree(pccontext);
				goto out;
			}
		}
		fp->private_data = pccontext;
		get_device(clk->dev);
	}
out:
	up_read(&clk->rwsem);
	return err;
}

int posix_clock_release(struct inode *, struct file *fp)
{
	auto *pccontext = static_cast<struct posix_clock_context *>(fp->private_data);

	if (!pccontext)
		return -ENODEV;
	struct posix_clock *clk = pccontext->clk;
	int err = 0;
	if (clk->ops.release)
		err = clk->ops.release(pccontext);
	put_device(clk->dev);
	kfree(pccontext);
	fp->private_data = nullptr;
	return err;
}

const struct file_operations posix_clock_file_operations = [] {
	struct file_operations f = {};
	f.read = posix_clock_read;
	f.open = posix_clock_open;
	f.release = posix_clock_release;
	f.poll = posix_clock_poll;
	f.unlocked_ioctl = posix_clock_ioctl;
	f.compat_ioctl = posix_clock_ioctl;
	return f;
}();

inline unsigned int clockid_to_fd(const clockid_t clk)
{
	return (unsigned int)~(clk >> 3);
}

// A clock id resolved to its open file and clock; the caller holds both
// (the file reference and the read lock) until put_clock_desc.
struct posix_clock_desc {
	struct file *fp;
	struct posix_clock *clk;
};

int get_clock_desc(const clockid_t id, struct posix_clock_desc *cd)
{
	struct file *fp = fget(clockid_to_fd(id));

	if (!fp)
		return -EINVAL;
	int err = -EINVAL;
	if (fp->f_op->open != posix_clock_open || !fp->private_data)
		goto out;
	cd->fp = fp;
	cd->clk = get_posix_clock(fp);
	err = cd->clk ? 0 : -ENODEV;
out:
	if (err)
		fput(fp);
	return err;
}

void put_clock_desc(struct posix_clock_desc *cd)
{
	put_posix_clock(cd->clk);
	fput(cd->fp);
}

// The clock behind the id runs fn; setting and adjusting need the
// descriptor open for writing.
template <typename Fn> int pc_clock_call(clockid_t id, bool needs_write, Fn fn)
{
	struct posix_clock_desc cd;
	int err = get_clock_desc(id, &cd);

	if (err)
		return err;
	if (needs_write && (cd.fp->f_mode & FMODE_WRITE) == 0)
		err = -EACCES;
	else
		err = fn(cd.clk);
	put_clock_desc(&cd);
	return err;
}

int pc_clock_adjtime(clockid_t id, struct __kernel_timex *tx)
{
	return pc_clock_call(id, true, [tx](struct posix_clock *clk) {
		return clk->ops.clock_adjtime ? clk->ops.clock_adjtime(clk, tx) : -EOPNOTSUPP;
	});
}

int pc_clock_gettime(clockid_t id, struct timespec64 *ts)
{
	return pc_clock_call(id, false, [ts](struct posix_clock *clk) {
		return clk->ops.clock_gettime ? clk->ops.clock_gettime(clk, ts) : -EOPNOTSUPP;
	});
}

int pc_clock_getres(clockid_t id, struct timespec64 *ts)
{
	return pc_clock_call(id, false, [ts](struct posix_clock *clk) {
		return clk->ops.clock_getres ? clk->ops.clock_getres(clk, ts) : -EOPNOTSUPP;
	});
}

int pc_clock_settime(clockid_t id, const struct timespec64 *ts)
{
	// Checked before the descriptor is even looked up.
	if (!timespec64_valid_strict(ts))
		return -EINVAL;
	return pc_clock_call(id, true, [ts](struct posix_clock *clk) {
		return clk->ops.clock_settime ? clk->ops.clock_settime(clk, ts) : -EOPNOTSUPP;
	});
}

} // namespace

extern "C" int posix_clock_register(struct posix_clock *clk, struct device *dev)
{
	init_rwsem(&clk->rwsem);
	cdev_init(&clk->cdev, &posix_clock_file_operations);
	int err = cdev_device_add(&clk->cdev, dev);
	if (err) {
		pr_err("%s unable to add device %d:%d\n", dev_name(dev), MAJOR(dev->devt),
		       MINOR(dev->devt));
		return err;
	}
	clk->cdev.owner = clk->ops.owner;
	clk->dev = dev;
	return 0;
}

extern "C" void posix_clock_unregister(struct posix_clock *clk)
{
	cdev_device_del(&clk->cdev, clk->dev);

	down_write(&clk->rwsem);
	clk->zombie = true;
	up_write(&clk->rwsem);

	// The driver's own reference: its object goes with the last open file.
	put_device(clk->dev);
}

constexpr struct k_clock clock_posix_dynamic = {
	.clock_getres = pc_clock_getres,
	.clock_set = pc_clock_settime,
	.clock_get_timespec = pc_clock_gettime,
	.clock_adj = pc_clock_adjtime,
};
