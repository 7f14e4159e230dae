/*
 * The tty core: driver registration and line naming, the tty object of an
 * open line (creation on first open, reopen, release, the deferred final
 * free), the tty file operations with their ioctl dispatch, hang-up and
 * the secure attention key, and the fixed /dev/tty and /dev/console nodes.
 */
#include <kavro/bug.h>
#include <kavro/bitops.h>
#include <kavro/console.h>
#include <kavro/cdev.h>
#include <kavro/ctype.h>
#include <kavro/device.h>
#include <kavro/dump_stack.h>
#include <kavro/panic.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/init.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/kstrtox.h>
#include <kavro/list.h>
#include <kavro/mutex.h>
#include <kavro/poll.h>
#include <kavro/printk.h>
#include <kavro/ratelimit.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/timekeeping.h>
#include <kavro/tty.h>
#include <kavro/tty_port.h>
#include <kavro/uaccess.h>
#include <kavro/uio.h>
#include <kavro/workqueue.h>
#include <uapi/asm/signal.h>
#include <uapi/kavro/fcntl.h>

#include "tty_internal.h"

extern "C" {
bool capable(int cap);
void put_pid(struct pid *pid);
}

#define TTY_PARANOIA_CHECK 1
#define TTY_WRITE_CHUNK 2048
#define TTY_WRITE_CHUNK_NOSPLIT 65536

struct ktermios tty_std_termios = {
	.c_iflag = ICRNL | IXON,
	.c_oflag = OPOST | ONLCR,
	.c_cflag = B38400 | CS8 | CREAD | HUPCL,
	.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCONTROL | ECHOKILLERASE | IEXTEN,
	.c_line = N_TTY,
	.c_cc = {0x03, 0x1c, 0x7f, 0x15, 0x04, 0, 1, 0, 0x11, 0x13, 0x1a, 0, 0x12, 0x0f, 0x17, 0x16, 0,
		 0, 0},
	.c_ispeed = 38400,
	.c_ospeed = 38400,
};

LIST_HEAD(tty_drivers);
DEFINE_MUTEX(tty_mutex);
bool tty_legacy_tiocsti = false;

struct class_ *tty_class;

static DEFINE_SPINLOCK(redirect_lock);
static struct file *redirect;

static void release_tty(struct tty_struct *tty, int idx);
static ssize_t tty_read(struct kiocb *iocb, struct iov_iter *to);
static ssize_t tty_write(struct kiocb *iocb, struct iov_iter *from);
static unsigned int tty_poll(struct file *filp, poll_table *wait);
static long tty_compat_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
static int tty_fasync(int fd, struct file *filp, int on);

/* ---- Names ---- */

extern "C" const char *tty_name(const struct tty_struct *tty)
{
	if (!tty)
		return "NULL tty";
	return tty->name;
}

extern "C" const char *tty_driver_name(const struct tty_struct *tty)
{
	if (!tty || !tty->driver)
		return "";
	return tty->driver->name;
}

// The name of line `index` as a tty: "%s%d", or the bare name for an
// unnumbered node.
static void tty_line_name_plain(struct tty_driver *driver, int index, char *p)
{
	if (driver->flags & TTYDRV_F_UNNUMBERED_NODE)
		strscpy(p, driver->name, TTY_NAME_LEN);
	else
		snprintf(p, TTY_NAME_LEN, "%s%d", driver->name, index + driver->name_base);
}

// The node name of a registered line; pty lines use the lettered form.
static void pty_line_name(struct tty_driver *driver, int index, char *p)
{
	static const char ptychar[] = "pqrstuvwxyzabcde";
	int i = index + driver->name_base;
	snprintf(p, TTY_NAME_LEN, "%s%c%x",
		 driver->subtype == TTYDRV_SUB_PTY_SLAVE ? "tty" : driver->name,
		 ptychar[(i >> 4) & 0xf], i & 0xf);
}

extern "C" void tty_line_name(struct tty_driver *driver, int index, char *p)
{
	if (driver->type == TTYDRV_TYPE_PTY && !(driver->flags & TTYDRV_F_UNNUMBERED_NODE))
		pty_line_name(driver, index, p);
	else
		tty_line_name_plain(driver, index, p);
}

extern "C" dev_t tty_devnum(struct tty_struct *tty)
{
	return MKDEV(tty->driver->major, tty->driver->minor_start) + tty->index;
}

extern "C" int tty_dev_name_to_number(const char *name, dev_t *number)
{
	const char *str;
	for (str = name; *str && !isdigit(*str); str++)
		;
	if (!*str)
		return -EINVAL;

	int index;
	int ret = kstrtoint(str, 10, &index);
	if (ret)
		return ret;

	size_t prefix_length = str - name;
	MutexGuard g(&tty_mutex);
	struct tty_driver *p;
	list_for_each_entry(p, &tty_drivers, tty_drivers) {
		if (prefix_length == strlen(p->name) && strncmp(name, p->name, prefix_length) == 0 &&
		    (unsigned int)index < p->num) {
			*number = MKDEV(p->major, p->minor_start) + index;
			return 0;
		}
	}
	return -ENODEV;
}

/* ---- Drivers ---- */

extern "C" struct tty_driver *__tty_alloc_driver(unsigned int lines, struct module *owner,
						 unsigned long flags)
{
	struct tty_driver *driver;
	unsigned int cdevs = 1;
	int err;

	if (!lines || ((flags & TTYDRV_F_UNNUMBERED_NODE) && lines > 1))
		return (struct tty_driver *)ERR_PTR(-EINVAL);

	driver = (struct tty_driver *)kzalloc(sizeof(*driver), GFP_KERNEL);
	if (!driver)
		return (struct tty_driver *)ERR_PTR(-ENOMEM);

	kref_init(&driver->kref);
	driver->num = lines;
	driver->owner = owner;
	driver->flags = flags;
	INIT_LIST_HEAD(&driver->tty_drivers);

	if (!(flags & TTYDRV_F_DEVPTS_MEM)) {
		driver->ttys = (struct tty_struct **)kcalloc(lines, sizeof(*driver->ttys), GFP_KERNEL);
		driver->termios = (struct ktermios **)kcalloc(lines, sizeof(*driver->termios), GFP_KERNEL);
		if (!driver->ttys || !driver->termios) {
			err = -ENOMEM;
			goto err_free_all;
		}
	}

	if (!(flags & TTYDRV_F_DYNAMIC_ALLOC)) {
		driver->ports = (struct tty_port **)kcalloc(lines, sizeof(*driver->ports), GFP_KERNEL);
		if (!driver->ports) {
			err = -ENOMEM;
			goto err_free_all;
		}
		cdevs = lines;
	}

	driver->cdevs = (struct cdev **)kcalloc(cdevs, sizeof(*driver->cdevs), GFP_KERNEL);
	if (!driver->cdevs) {
		err = -ENOMEM;
		goto err_free_all;
	}
	return driver;

err_free_all:
	kfree(driver->ports);
	kfree(driver->ttys);
	kfree(driver->termios);
	kfree(driver->cdevs);
	kfree(driver);
	return (struct tty_driver *)ERR_PTR(err);
}

static void destruct_tty_driver(struct kref *kref)
{
	struct tty_driver *driver = container_of(kref, struct tty_driver, kref);

	if (driver->flags & TTYDRV_F_INSTALLED) {
		for (unsigned int i = 0; i < driver->num; i++) {
			if (driver->termios) {
				kfree(driver->termios[i]);
				driver->termios[i] = nullptr;
			}
			if (!(driver->flags & TTYDRV_F_DYNAMIC_DEV))
				tty_unregister_device(driver, i);
		}
		if (driver->flags & TTYDRV_F_DYNAMIC_ALLOC)
			cdev_del(driver->cdevs[0]);
	}
	kfree(driver->cdevs);
	kfree(driver->ports);
	kfree(driver->termios);
	kfree(driver->ttys);
	kfree(driver);
}

extern "C" void tty_driver_kref_put(struct tty_driver *driver)
{
	kref_put(&driver->kref, destruct_tty_driver);
}

static struct tty_driver *tty_driver_kref_get(struct tty_driver *d)
{
	kref_get(&d->kref);
	return d;
}

static int tty_cdev_add(struct tty_driver *driver, dev_t dev, unsigned int index,
			unsigned int count)
{
	driver->cdevs[index] = cdev_alloc();
	if (!driver->cdevs[index])
		return -ENOMEM;
	cdev_init(driver->cdevs[index], &tty_fops);
	int err = cdev_add(driver->cdevs[index], dev, count);
	if (err) {
		cdev_del(driver->cdevs[index]);
		driver->cdevs[index] = nullptr;
	}
	return err;
}

extern "C" struct device *tty_register_device_attr(struct tty_driver *driver, unsigned index,
						   struct device *device, void *drvdata,
						   const struct attribute_group **attr_grp)
{
	char name[TTY_NAME_LEN];
	dev_t devt = MKDEV(driver->major, driver->minor_start) + index;

	if (index >= driver->num) {
		printk(KERN_ERR "%s: Attempt to register invalid tty line number (%d)\n", driver->name,
		       index);
		return (struct device *)ERR_PTR(-EINVAL);
	}

	tty_line_name(driver, index, name);

	// Lines registered before the tty class exists get no class device.
	struct device *dev = nullptr;
	if (tty_class) {
		dev = device_create_with_groups(tty_class, device, devt, drvdata, attr_grp, "%s", name);
		if (IS_ERR(dev))
			return dev;
	}

	if (!(driver->flags & TTYDRV_F_DYNAMIC_ALLOC)) {
		// The line starts again from the driver's initial termios.
		if (driver->termios) {
			kfree(driver->termios[index]);
			driver->termios[index] = nullptr;
		}
		int retval = tty_cdev_add(driver, devt, index, 1);
		if (retval) {
			if (tty_class)
				device_destroy(tty_class, devt);
			return (struct device *)ERR_PTR(retval);
		}
	}
	return dev;
}

extern "C" struct device *tty_register_device(struct tty_driver *driver, unsigned index,
					      struct device *device)
{
	return tty_register_device_attr(driver, index, device, nullptr, nullptr);
}

extern "C" void tty_unregister_device(struct tty_driver *driver, unsigned index)
{
	if (tty_class)
		device_destroy(tty_class, MKDEV(driver->major, driver->minor_start) + index);
	if (!(driver->flags & TTYDRV_F_DYNAMIC_ALLOC) && driver->cdevs[index]) {
		cdev_del(driver->cdevs[index]);
		driver->cdevs[index] = nullptr;
	}
}

extern "C" int tty_register_driver(struct tty_driver *driver)
{
	int error;
	unsigned int i;
	dev_t dev;

	if (!driver->major) {
		error = alloc_chrdev_region(&dev, driver->minor_start, driver->num, driver->name);
		if (!error) {
			driver->major = MAJOR(dev);
			driver->minor_start = MINOR(dev);
		}
	} else {
		dev = MKDEV(driver->major, driver->minor_start);
		error = register_chrdev_region(dev, driver->num, driver->name);
	}
	if (error < 0)
		goto err;

	if (driver->flags & TTYDRV_F_DYNAMIC_ALLOC) {
		error = tty_cdev_add(driver, dev, 0, driver->num);
		if (error)
			goto err_unreg_char;
	}

	{
		MutexGuard g(&tty_mutex);
		list_add(&driver->tty_drivers, &tty_drivers);
	}
	proc_tty_register_driver(driver);

	if (!(driver->flags & TTYDRV_F_DYNAMIC_DEV)) {
		for (i = 0; i < driver->num; i++) {
			struct device *d = tty_register_device(driver, i, nullptr);
			if (IS_ERR(d)) {
				error = (int)PTR_ERR(d);
				goto err_unreg_devs;
			}
		}
	}
	driver->flags |= TTYDRV_F_INSTALLED;
	return 0;

err_unreg_devs:
	while (i-- > 0)
		tty_unregister_device(driver, i);
	proc_tty_unregister_driver(driver);
	{
		MutexGuard g(&tty_mutex);
		list_del(&driver->tty_drivers);
	}
	if (driver->flags & TTYDRV_F_DYNAMIC_ALLOC) {
		cdev_del(driver->cdevs[0]);
		driver->cdevs[0] = nullptr;
	}
err_unreg_char:
	unregister_chrdev_region(dev, driver->num);
err:
	return error;
}

extern "C" void tty_unregister_driver(struct tty_driver *driver)
{
	proc_tty_unregister_driver(driver);
	unregister_chrdev_region(MKDEV(driver->major, driver->minor_start), driver->num);
	MutexGuard g(&tty_mutex);
	list_del(&driver->tty_drivers);
}

/* ---- The tty lock ---- */

extern "C" {

void tty_lock(struct tty_struct *tty)
{
	tty_kref_get(tty);
	mutex_lock(&tty->legacy_mutex);
}

int tty_lock_interruptible(struct tty_struct *tty)
{
	// Sleeping locks here cannot be interrupted yet; the lock is taken.
	tty_lock(tty);
	return 0;
}

void tty_unlock(struct tty_struct *tty)
{
	mutex_unlock(&tty->legacy_mutex);
	tty_kref_put(tty);
}

void tty_lock_slave(struct tty_struct *tty)
{
	if (tty && tty != tty->link)
		tty_lock(tty);
}

void tty_unlock_slave(struct tty_struct *tty)
{
	if (tty && tty != tty->link)
		tty_unlock(tty);
}

void tty_set_lock_subclass(struct tty_struct *tty) {}

} // extern "C"

/* ---- Objects ---- */

static inline bool is_pty_master(const struct tty_struct *tty)
{
	return tty->driver->type == TTYDRV_TYPE_PTY && tty->driver->subtype == TTYDRV_SUB_PTY_MASTER;
}

static inline bool is_pty_slave(const struct tty_struct *tty)
{
	return tty->driver->type == TTYDRV_TYPE_PTY && tty->driver->subtype == TTYDRV_SUB_PTY_SLAVE;
}

extern "C" struct tty_struct *tty_file_tty(struct file *file)
{
	struct tty_file_private *priv = (struct tty_file_private *)file->private_data;
	return priv ? priv->tty : nullptr;
}

extern "C" int tty_alloc_file(struct file *file)
{
	struct tty_file_private *priv = (struct tty_file_private *)kmalloc(sizeof(*priv), GFP_KERNEL);
	if (!priv)
		return -ENOMEM;
	file->private_data = priv;
	return 0;
}

extern "C" void tty_add_file(struct tty_struct *tty, struct file *file)
{
	struct tty_file_private *priv = (struct tty_file_private *)file->private_data;
	priv->tty = tty;
	priv->file = file;
	SpinLockGuard<spinlock_t> g(&tty->files_lock);
	list_add(&priv->list, &tty->tty_files);
}

extern "C" void tty_free_file(struct file *file)
{
	struct tty_file_private *priv = (struct tty_file_private *)file->private_data;
	file->private_data = nullptr;
	kfree(priv);
}

static void tty_del_file(struct file *file)
{
	struct tty_file_private *priv = (struct tty_file_private *)file->private_data;
	struct tty_struct *tty = priv->tty;
	{
		SpinLockGuard<spinlock_t> g(&tty->files_lock);
		list_del(&priv->list);
	}
	tty_free_file(file);
}

extern "C" bool check_tty_count(struct tty_struct *tty, const char *routine)
{
	struct list_head *p;
	int count = 0, kopen_count = 0;

	{
		SpinLockGuard<spinlock_t> g(&tty->files_lock);
		list_for_each(p, &tty->tty_files)
			count++;
	}
	if (is_pty_slave(tty) && tty->link && tty->link->count)
		count++;
	if (tty->port && test_bit(TTY_PORT_FLAG_KOPENED, &tty->port->iflags))
		kopen_count++;
	if (tty->count != (count + kopen_count)) {
		tty_warn(tty, "%s: tty->count(%d) != (#fd's(%d) + #kopen's(%d))\n", routine,
			 tty->count, count, kopen_count);
		return true;
	}
	return false;
}

static void do_tty_hangup(struct work_struct *work);
static void do_SAK_work(struct work_struct *work);

extern "C" struct tty_struct *alloc_tty_struct(struct tty_driver *driver, int idx)
{
	struct tty_struct *tty = (struct tty_struct *)kzalloc(sizeof(*tty), GFP_KERNEL);
	if (!tty)
		return nullptr;

	kref_init(&tty->kref);
	init_ldsem(&tty->ldisc_sem);
	if (tty_ldisc_init(tty)) {
		kfree(tty);
		return nullptr;
	}
	tty->ctrl.session = nullptr;
	tty->ctrl.pgrp = nullptr;
	mutex_init(&tty->legacy_mutex);
	mutex_init(&tty->throttle_mutex);
	init_rwsem(&tty->termios_rwsem);
	mutex_init(&tty->winsize_mutex);
	init_waitqueue_head(&tty->write_wait);
	init_waitqueue_head(&tty->read_wait);
	INIT_WORK(&tty->hangup_work, do_tty_hangup);
	mutex_init(&tty->atomic_write_lock);
	spin_lock_init(&tty->ctrl.lock);
	spin_lock_init(&tty->flow.lock);
	spin_lock_init(&tty->files_lock);
	INIT_LIST_HEAD(&tty->tty_files);
	INIT_WORK(&tty->SAK_work, do_SAK_work);

	tty->driver = driver;
	tty->ops = driver->ops;
	tty->index = idx;
	tty_line_name_plain(driver, idx, tty->name);
	tty->dev = nullptr;
	return tty;
}

static void free_tty_struct(struct tty_struct *tty)
{
	tty_ldisc_deinit(tty);
	kvfree(tty->write_buf);
	kfree(tty);
}

extern "C" void tty_init_termios(struct tty_struct *tty)
{
	struct ktermios *tp;
	int idx = tty->index;

	if (tty->driver->flags & TTYDRV_F_RESET_TERMIOS) {
		tty->termios = tty->driver->init_termios;
	} else {
		tp = tty->driver->termios[idx];
		if (tp != nullptr) {
			tty->termios = *tp;
			tty->termios.c_line = tty->driver->init_termios.c_line;
		} else {
			tty->termios = tty->driver->init_termios;
		}
	}
	tty->termios.c_ispeed = tty_termios_input_baud_rate(&tty->termios);
	tty->termios.c_ospeed = tty_termios_baud_rate(&tty->termios);
}

extern "C" int tty_standard_install(struct tty_driver *driver, struct tty_struct *tty)
{
	tty_init_termios(tty);
	tty_driver_kref_get(driver);
	tty->count++;
	driver->ttys[tty->index] = tty;
	return 0;
}

static int tty_driver_install_tty(struct tty_driver *driver, struct tty_struct *tty)
{
	return driver->ops->install ? driver->ops->install(driver, tty)
				    : tty_standard_install(driver, tty);
}

static void tty_driver_remove_tty(struct tty_driver *driver, struct tty_struct *tty)
{
	if (driver->ops->remove)
		driver->ops->remove(driver, tty);
	else
		driver->ttys[tty->index] = nullptr;
}

static struct tty_struct *tty_driver_lookup_tty(struct tty_driver *driver, struct file *file,
					       int idx)
{
	struct tty_struct *tty;

	if (driver->ops->lookup) {
		if (!file)
			tty = (struct tty_struct *)ERR_PTR(-EIO);
		else
			tty = driver->ops->lookup(driver, file, idx);
	} else {
		if ((unsigned int)idx >= driver->num)
			return (struct tty_struct *)ERR_PTR(-EINVAL);
		tty = driver->ttys[idx];
	}
	if (!IS_ERR(tty))
		tty_kref_get(tty);
	return tty;
}

extern "C" void tty_save_termios(struct tty_struct *tty)
{
	int idx = tty->index;

	if (tty->driver->flags & TTYDRV_F_RESET_TERMIOS)
		return;
	struct ktermios *tp = tty->driver->termios[idx];
	if (tp == nullptr) {
		tp = (struct ktermios *)kmalloc(sizeof(*tp), GFP_KERNEL);
		if (tp == nullptr)
			return;
		tty->driver->termios[idx] = tp;
	}
	*tp = tty->termios;
}

extern "C" struct tty_struct *tty_init_dev(struct tty_driver *driver, int idx)
{
	struct tty_struct *tty;
	int retval;

	tty = alloc_tty_struct(driver, idx);
	if (!tty)
		return (struct tty_struct *)ERR_PTR(-ENOMEM);

	tty_lock(tty);
	retval = tty_driver_install_tty(driver, tty);
	if (retval < 0) {
		tty_unlock(tty);
		free_tty_struct(tty);
		return (struct tty_struct *)ERR_PTR(retval);
	}

	if (!tty->port)
		tty->port = driver->ports ? driver->ports[idx] : nullptr;

	if (!tty->port) {
		static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
		if (__ratelimit(&rs)) {
			printk(KERN_WARNING
			       "%s: %s driver does not set tty->port. This would crash the kernel. Fix the driver!\n",
			       "tty_init_dev", driver->name);
			dump_stack();
		}
		retval = -EINVAL;
		goto err_release_lock;
	}

	retval = tty_ldisc_lock(tty, TTY_LDISC_LOCK_TIMEOUT);
	if (retval)
		goto err_release_lock;
	tty->port->itty = tty;

	retval = tty_ldisc_setup(tty, tty->link);
	if (retval)
		goto err_release_tty;
	tty_ldisc_unlock(tty);
	return tty;

err_release_tty:
	tty_ldisc_unlock(tty);
	{
		static DEFINE_RATELIMIT_STATE(rs2, 5 * HZ, 10);
		if (__ratelimit(&rs2))
			tty_info(tty, "ldisc open failed (%d), clearing slot %d\n", retval, idx);
	}
err_release_lock:
	tty_unlock(tty);
	release_tty(tty, idx);
	return (struct tty_struct *)ERR_PTR(retval);
}

static void release_one_tty(struct work_struct *work)
{
	struct tty_struct *tty = container_of(work, struct tty_struct, hangup_work);
	struct tty_driver *driver = tty->driver;

	if (tty->ops->cleanup)
		tty->ops->cleanup(tty);

	tty_driver_kref_put(driver);
	{
		SpinLockGuard<spinlock_t> g(&tty->files_lock);
		list_del_init(&tty->tty_files);
	}
	put_pid(tty->ctrl.pgrp);
	put_pid(tty->ctrl.session);
	free_tty_struct(tty);
}

static void queue_release_one_tty(struct kref *kref)
{
	struct tty_struct *tty = container_of(kref, struct tty_struct, kref);

	// The final free may sleep; the last reference may be dropped where
	// that is not allowed, so it always runs from the work queue.
	INIT_WORK(&tty->hangup_work, release_one_tty);
	schedule_work(&tty->hangup_work);
}

extern "C" void tty_kref_put(struct tty_struct *tty)
{
	if (tty)
		kref_put(&tty->kref, queue_release_one_tty);
}

static void release_tty(struct tty_struct *tty, int idx)
{
	WARN_ON(tty->index != idx);
	WARN_ON(!mutex_is_locked(&tty_mutex));
	if (tty->ops->shutdown)
		tty->ops->shutdown(tty);
	tty_save_termios(tty);
	tty_driver_remove_tty(tty->driver, tty);
	if (tty->port)
		tty->port->itty = nullptr;
	if (tty->link)
		tty->link->port->itty = nullptr;
	if (tty->port)
		tty_buffer_cancel_work(tty->port);
	if (tty->link)
		tty_buffer_cancel_work(tty->link->port);

	tty_kref_put(tty->link);
	tty_kref_put(tty);
}

extern "C" void tty_release_struct(struct tty_struct *tty, int idx)
{
	tty_ldisc_release(tty);

	// Wait for pending work before the tty goes.
	flush_work(&tty->hangup_work);
	flush_work(&tty->SAK_work);
	if (tty->link) {
		flush_work(&tty->link->hangup_work);
		flush_work(&tty->link->SAK_work);
	}

	MutexGuard g(&tty_mutex);
	release_tty(tty, idx);
}

static int tty_release_checks(struct tty_struct *tty, int idx)
{
	if (idx < 0 || (unsigned int)idx >= tty->driver->num) {
		tty_debug(tty, "bad idx %d\n", idx);
		return -1;
	}
	if (tty->driver->flags & TTYDRV_F_DEVPTS_MEM)
		return 0;
	if (tty != tty->driver->ttys[idx]) {
		tty_debug(tty, "bad driver table[%d] = %p\n", idx, tty->driver->ttys[idx]);
		return -1;
	}
	if (tty->driver->other) {
		struct tty_struct *o_tty = tty->link;
		if (o_tty != tty->driver->other->ttys[idx]) {
			tty_debug(tty, "bad other table[%d] = %p\n", idx, tty->driver->other->ttys[idx]);
			return -1;
		}
		if (o_tty->link != tty) {
			tty_debug(tty, "bad link = %p\n", o_tty->link);
			return -1;
		}
	}
	return 0;
}

extern "C" int tty_release(struct inode *inode, struct file *filp)
{
	struct tty_struct *tty = tty_file_tty(filp);
	struct tty_struct *o_tty = nullptr;
	int do_sleep, final;
	int idx;
	long timeout = 0;
	int once = 1;

	if (!tty) {
		if (inode)
			printk(KERN_WARNING "(%d:%d): %s: NULL tty\n", MAJOR(inode->i_rdev),
			       MINOR(inode->i_rdev), "tty_release");
		return 0;
	}

	tty_lock(tty);
	check_tty_count(tty, "tty_release");
	tty_fasync(-1, filp, 0);

	idx = tty->index;
	if (is_pty_master(tty))
		o_tty = tty->link;

	if (tty_release_checks(tty, idx)) {
		tty_unlock(tty);
		return 0;
	}

	if (tty->ops->close)
		tty->ops->close(tty, filp);

	tty_lock_slave(o_tty);

	// Sleepers on the last open must leave before the tty goes; wake them
	// until none is left, with growing pauses.
	while (1) {
		do_sleep = 0;
		if (tty->count <= 1) {
			if (waitqueue_active(&tty->read_wait)) {
				wake_up_poll(&tty->read_wait, POLLIN);
				do_sleep++;
			}
			if (waitqueue_active(&tty->write_wait)) {
				wake_up_poll(&tty->write_wait, POLLOUT);
				do_sleep++;
			}
		}
		if (o_tty && o_tty->count <= 1) {
			if (waitqueue_active(&o_tty->read_wait)) {
				wake_up_poll(&o_tty->read_wait, POLLIN);
				do_sleep++;
			}
			if (waitqueue_active(&o_tty->write_wait)) {
				wake_up_poll(&o_tty->write_wait, POLLOUT);
				do_sleep++;
			}
		}
		if (!do_sleep)
			break;

		if (once) {
			once = 0;
			tty_warn(tty, "read/write wait queue active!\n");
		}
		__set_current_state(TASK_KILLABLE);
		schedule_timeout(timeout);
		if (timeout < 120 * HZ)
			timeout = 2 * timeout + 1;
		else
			timeout = MAX_SCHEDULE_TIMEOUT;
	}

	if (o_tty) {
		if (--o_tty->count < 0) {
			tty_warn(tty, "bad slave count (%d)\n", o_tty->count);
			o_tty->count = 0;
		}
	}
	if (--tty->count < 0) {
		tty_warn(tty, "bad tty->count (%d)\n", tty->count);
		tty->count = 0;
	}

	tty_del_file(filp);

	if (!tty->count) {
		session_clear_tty(tty->ctrl.session);
		if (o_tty)
			session_clear_tty(o_tty->ctrl.session);
	}

	final = !tty->count && !(o_tty && o_tty->count);

	tty_unlock_slave(o_tty);
	tty_unlock(tty);

	if (!final)
		return 0;

	tty_release_struct(tty, idx);
	return 0;
}

static int tty_reopen(struct tty_struct *tty)
{
	struct tty_driver *driver = tty->driver;
	struct tty_ldisc *ld;
	int retval = 0;

	if (is_pty_master(tty))
		return -EIO;
	if (!tty->count)
		return -EAGAIN;
	if (tty_test_flag(tty, TTY_FLAG_EXCLUSIVE) && !capable(TTY_CAP_SYS_ADMIN))
		return -EBUSY;
	(void)driver;

	ld = tty_ldisc_ref_wait(tty);
	if (ld) {
		tty_ldisc_deref(ld);
	} else {
		retval = tty_ldisc_lock(tty, TTY_LDISC_LOCK_TIMEOUT);
		if (retval)
			return retval;
		if (!tty->ldisc)
			retval = tty_ldisc_reinit(tty, tty->termios.c_line);
		tty_ldisc_unlock(tty);
	}

	if (retval == 0)
		tty->count++;
	return retval;
}

static struct tty_driver *tty_lookup_driver(dev_t device, struct file *filp, int *index)
{
	struct tty_driver *driver = nullptr;

	switch (device) {
	case MKDEV(5, 1): {
		struct tty_driver *console_driver = console_device(index);
		if (console_driver) {
			driver = tty_driver_kref_get(console_driver);
			if (driver && filp) {
				// /dev/console never blocks.
				filp->f_flags |= O_NONBLOCK;
				break;
			}
		}
		if (driver)
			tty_driver_kref_put(driver);
		return (struct tty_driver *)ERR_PTR(-ENODEV);
	}
	default: {
		struct tty_driver *p;
		list_for_each_entry(p, &tty_drivers, tty_drivers) {
			dev_t base = MKDEV(p->major, p->minor_start);
			if (device < base || device >= base + p->num)
				continue;
			*index = device - base;
			driver = tty_driver_kref_get(p);
			break;
		}
		if (!driver)
			return (struct tty_driver *)ERR_PTR(-ENODEV);
		break;
	}
	}
	return driver;
}

static struct tty_struct *tty_kopen(dev_t device, int shared)
{
	struct tty_struct *tty;
	struct tty_driver *driver;
	int index = -1;

	MutexGuard g(&tty_mutex);
	driver = tty_lookup_driver(device, nullptr, &index);
	if (IS_ERR(driver))
		return (struct tty_struct *)driver;

	tty = tty_driver_lookup_tty(driver, nullptr, index);
	if (IS_ERR(tty) || shared)
		goto out;

	if (tty) {
		tty_kref_put(tty);
		tty = (struct tty_struct *)ERR_PTR(-EBUSY);
	} else {
		tty = tty_init_dev(driver, index);
		if (IS_ERR(tty))
			goto out;
		set_bit(TTY_PORT_FLAG_KOPENED, &tty->port->iflags);
	}
out:
	tty_driver_kref_put(driver);
	return tty;
}

extern "C" struct tty_struct *tty_kopen_exclusive(dev_t device)
{
	return tty_kopen(device, 0);
}

extern "C" struct tty_struct *tty_kopen_shared(dev_t device)
{
	return tty_kopen(device, 1);
}

extern "C" void tty_kclose(struct tty_struct *tty)
{
	tty_ldisc_release(tty);
	flush_work(&tty->hangup_work);
	flush_work(&tty->SAK_work);
	if (tty->link) {
		flush_work(&tty->link->hangup_work);
		flush_work(&tty->link->SAK_work);
	}
	MutexGuard g(&tty_mutex);
	if (tty->port)
		clear_bit(TTY_PORT_FLAG_KOPENED, &tty->port->iflags);
	release_tty(tty, tty->index);
}

static struct tty_struct *tty_open_current_tty(dev_t device, struct file *filp)
{
	if (device != MKDEV(5, 0))
		return nullptr;

	struct tty_struct *tty = get_current_tty();
	if (!tty)
		return (struct tty_struct *)ERR_PTR(-ENXIO);

	filp->f_flags |= O_NONBLOCK;
	tty_lock(tty);
	tty_kref_put(tty);

	int retval = tty_reopen(tty);
	if (retval < 0) {
		tty_unlock(tty);
		tty = (struct tty_struct *)ERR_PTR(retval);
	}
	return tty;
}

static struct tty_struct *tty_open_by_driver(dev_t device, struct file *filp)
{
	struct tty_struct *tty;
	struct tty_driver *driver = nullptr;
	int index = -1;
	int retval;

	mutex_lock(&tty_mutex);
	driver = tty_lookup_driver(device, filp, &index);
	if (IS_ERR(driver)) {
		mutex_unlock(&tty_mutex);
		return (struct tty_struct *)driver;
	}

	tty = tty_driver_lookup_tty(driver, filp, index);
	if (IS_ERR(tty)) {
		mutex_unlock(&tty_mutex);
		goto out;
	}

	if (tty) {
		if (tty->port && test_bit(TTY_PORT_FLAG_KOPENED, &tty->port->iflags)) {
			tty_kref_put(tty);
			mutex_unlock(&tty_mutex);
			tty = (struct tty_struct *)ERR_PTR(-EBUSY);
			goto out;
		}
		mutex_unlock(&tty_mutex);
		retval = tty_lock_interruptible(tty);
		tty_kref_put(tty);
		if (retval) {
			if (retval == -EINTR)
				retval = -ERESTARTSYS;
			tty = (struct tty_struct *)ERR_PTR(retval);
			goto out;
		}
		retval = tty_reopen(tty);
		if (retval < 0) {
			tty_unlock(tty);
			tty = (struct tty_struct *)ERR_PTR(retval);
		}
	} else {
		tty = tty_init_dev(driver, index);
		mutex_unlock(&tty_mutex);
	}
out:
	tty_driver_kref_put(driver);
	return tty;
}

extern "C" int tty_open(struct inode *inode, struct file *filp)
{
	struct tty_struct *tty;
	int noctty, retval;
	dev_t device = inode->i_rdev;
	unsigned saved_flags = filp->f_flags;

	filp->f_mode &= ~(FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE);

retry_open:
	retval = tty_alloc_file(filp);
	if (retval)
		return -ENOMEM;

	tty = tty_open_current_tty(device, filp);
	if (!tty)
		tty = tty_open_by_driver(device, filp);

	if (IS_ERR(tty)) {
		tty_free_file(filp);
		retval = (int)PTR_ERR(tty);
		if (retval != -EAGAIN || signal_pending(current))
			return retval;
		schedule();
		goto retry_open;
	}

	tty_add_file(tty, filp);
	check_tty_count(tty, "tty_open");

	if (tty->ops->open)
		retval = tty->ops->open(tty, filp);
	else
		retval = -ENODEV;
	filp->f_flags = saved_flags;

	if (retval) {
		tty_unlock(tty);
		tty_release(inode, filp);
		if (retval != -ERESTARTSYS)
			return retval;
		if (signal_pending(current))
			return retval;
		schedule();
		// A hang-up meanwhile replaced the file operations.
		if (tty_hung_up_p(filp))
			filp->f_op = &tty_fops;
		goto retry_open;
	}
	clear_bit(TTY_FLAG_HUNG_UP, &tty->flags);

	noctty = (filp->f_flags & O_NOCTTY) || device == MKDEV(4, 0) || device == MKDEV(5, 1) ||
		 is_pty_master(tty);
	if (!noctty)
		tty_open_proc_set_tty(filp, tty);
	tty_unlock(tty);
	return 0;
}

/* ---- Reads, writes, poll ---- */

static inline int tty_paranoia_check(struct tty_struct *tty, struct inode *inode, const char *routine)
{
	if (!tty) {
		if (inode)
			printk(KERN_WARNING "(%d:%d): %s: NULL tty\n", MAJOR(inode->i_rdev),
			       MINOR(inode->i_rdev), routine);
		else
			printk(KERN_WARNING "(%d:%d): %s: NULL tty\n", 0, 0, routine);
		return 1;
	}
	return 0;
}

static void tty_update_time(struct tty_struct *tty, bool mtime)
{
	time64_t sec = ktime_get_real_seconds();
	struct tty_file_private *priv;

	SpinLockGuard<spinlock_t> g(&tty->files_lock);
	list_for_each_entry(priv, &tty->tty_files, list) {
		struct inode *inode = file_inode(priv->file);
		if (!inode)
			continue;
		struct timespec64 *time = mtime ? &inode->i_mtime : &inode->i_atime;
		// Only when the tty was not touched in the same 8-second window.
		if ((sec ^ time->tv_sec) & ~7) {
			time->tv_sec = sec;
			time->tv_nsec = 0;
		}
	}
}

// The read loop over a kernel destination; the count copied, or an error.
static ssize_t iterate_tty_read(struct tty_ldisc *ld, struct tty_struct *tty, struct file *file,
				struct iov_iter *to)
{
	void *cookie = nullptr;
	unsigned long offset = 0;
	u8 kernel_buf[64];
	ssize_t retval = 0;
	size_t copied, count = iov_iter_count(to);

	do {
		ssize_t size = count > sizeof(kernel_buf) ? sizeof(kernel_buf) : count;

		size = ld->ops->read(tty, file, kernel_buf, size, &cookie, offset);
		if (!size)
			break;

		if (size < 0) {
			if (!retval)
				retval = size;
			if (size == -EOVERFLOW)
				offset = 0;
			break;
		}

		copied = size <= (ssize_t)sizeof(kernel_buf) ? copy_to_iter(kernel_buf, size, to) : 0;
		offset += copied;
		count -= copied;

		if (unlikely(copied != (size_t)size)) {
			count = 0;
			retval = -EFAULT;
		}
	} while (cookie);

	// Reads may carry unechoed input such as passwords.
	memset(kernel_buf, 0, sizeof(kernel_buf));
	return offset ? (ssize_t)offset : retval;
}

static ssize_t tty_read(struct kiocb *iocb, struct iov_iter *to)
{
	struct file *file = iocb->ki_filp;
	struct inode *inode = file_inode(file);
	struct tty_struct *tty = tty_file_tty(file);
	struct tty_ldisc *ld;
	ssize_t ret;

	if (tty_paranoia_check(tty, inode, "tty_read"))
		return -EIO;
	if (!tty || tty_io_error(tty))
		return -EIO;

	ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return 0; // hung up
	ret = -EIO;
	if (ld->ops->read)
		ret = iterate_tty_read(ld, tty, file, to);
	tty_ldisc_deref(ld);

	if (ret > 0)
		tty_update_time(tty, false);
	return ret;
}

extern "C" void tty_write_unlock(struct tty_struct *tty)
{
	mutex_unlock(&tty->atomic_write_lock);
	wake_up_interruptible_poll(&tty->write_wait, POLLOUT);
}

extern "C" int tty_write_lock(struct tty_struct *tty, bool ndelay)
{
	if (!mutex_trylock(&tty->atomic_write_lock)) {
		if (ndelay)
			return -EAGAIN;
		mutex_lock(&tty->atomic_write_lock);
	}
	return 0;
}

static ssize_t iterate_tty_write(struct tty_ldisc *ld, struct tty_struct *tty, struct file *file,
				 struct iov_iter *from)
{
	size_t chunk, count = iov_iter_count(from);
	ssize_t ret, written = 0;

	ret = tty_write_lock(tty, file && (file->f_flags & O_NONBLOCK));
	if (ret < 0)
		return ret;

	chunk = tty_test_flag(tty, TTY_FLAG_NO_WRITE_SPLIT) ? TTY_WRITE_CHUNK_NOSPLIT : TTY_WRITE_CHUNK;
	if (count < chunk)
		chunk = count;

	if (tty->write_cnt < (int)chunk) {
		size_t want = chunk < 1024 ? 1024 : chunk;
		u8 *buf_chunk = (u8 *)kvmalloc(want, GFP_KERNEL | __GFP_NORETRY);
		if (!buf_chunk) {
			ret = -ENOMEM;
			goto out;
		}
		kvfree(tty->write_buf);
		tty->write_cnt = (int)want;
		tty->write_buf = buf_chunk;
	}

	for (;;) {
		size_t size = count < chunk ? count : chunk;

		ret = -EFAULT;
		if (copy_from_iter(tty->write_buf, size, from) != size)
			break;

		ret = ld->ops->write(tty, file, tty->write_buf, size);
		if (ret <= 0)
			break;

		written += ret;
		if ((size_t)ret > size)
			break;

		// The discipline took less: give the rest back to the iterator.
		if ((size_t)ret != size)
			iov_iter_revert(from, size - ret);

		count -= ret;
		if (!count)
			break;
		ret = -ERESTARTSYS;
		if (signal_pending(current))
			break;
	}
	if (written) {
		tty_update_time(tty, true);
		ret = written;
	}
out:
	tty_write_unlock(tty);
	return ret;
}

static ssize_t file_tty_write(struct file *file, struct tty_struct *tty, struct iov_iter *from)
{
	struct tty_ldisc *ld;
	ssize_t ret;

	if (tty_paranoia_check(tty, file_inode(file), "tty_write"))
		return -EIO;
	if (!tty || !tty->ops->write || tty_io_error(tty))
		return -EIO;
	if (tty->ops->write_room == nullptr)
		tty_err(tty, "missing write_room method\n");
	ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return -EIO;
	if (!ld->ops->write)
		ret = -EIO;
	else
		ret = iterate_tty_write(ld, tty, file, from);
	tty_ldisc_deref(ld);
	return ret;
}

static ssize_t tty_write(struct kiocb *iocb, struct iov_iter *from)
{
	return file_tty_write(iocb->ki_filp, tty_file_tty(iocb->ki_filp), from);
}

extern "C" ssize_t redirected_tty_write(struct kiocb *iocb, struct iov_iter *iter)
{
	struct file *p = nullptr;

	{
		SpinLockGuard<spinlock_t> g(&redirect_lock);
		if (redirect)
			p = get_file(redirect);
	}
	if (p) {
		ssize_t res = file_tty_write(p, tty_file_tty(p), iter);
		fput(p);
		return res;
	}
	return tty_write(iocb, iter);
}

extern "C" bool tty_file_is_console(struct file *file)
{
	return file->f_op && file->f_op->write_iter == redirected_tty_write;
}

// Kernel-side reads and writes of an open tty file, for callers without a
// user buffer.
extern "C" ssize_t tty_write_kernel(struct file *file, const u8 *buf, size_t count)
{
	struct kvec kv = {.iov_base = (void *)buf, .iov_len = count};
	struct iov_iter it;
	struct kiocb kiocb = {.ki_filp = file, .ki_pos = 0, .ki_flags = 0};
	iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, count);
	if (!file->f_op->write_iter)
		return -EINVAL;
	return file->f_op->write_iter(&kiocb, &it);
}

extern "C" ssize_t tty_read_kernel(struct file *file, u8 *buf, size_t count)
{
	struct kvec kv = {.iov_base = buf, .iov_len = count};
	struct iov_iter it;
	struct kiocb kiocb = {.ki_filp = file, .ki_pos = 0, .ki_flags = 0};
	iov_iter_kvec(&it, ITER_DEST, &kv, 1, count);
	if (!file->f_op->read_iter)
		return -EINVAL;
	return file->f_op->read_iter(&kiocb, &it);
}

static unsigned int tty_poll(struct file *filp, poll_table *wait)
{
	struct tty_struct *tty = tty_file_tty(filp);
	struct tty_ldisc *ld;
	unsigned int ret = 0;

	if (tty_paranoia_check(tty, file_inode(filp), "tty_poll"))
		return 0;

	ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return POLLIN | POLLOUT | POLLERR | POLLHUP | POLLRDNORM | POLLWRNORM;
	if (ld->ops->poll)
		ret = ld->ops->poll(tty, filp, wait);
	tty_ldisc_deref(ld);
	return ret;
}

// Asynchronous notification needs the file layer's owner records, which do
// not exist yet: switching it on is refused, switching it off succeeds.
static int tty_fasync(int fd, struct file *filp, int on)
{
	struct tty_struct *tty = tty_file_tty(filp);
	if (tty_paranoia_check(tty, file_inode(filp), "tty_fasync"))
		return 0;
	if (tty_hung_up_p(filp))
		return -ENOTTY;
	return on ? -EINVAL : 0;
}

/* ---- Driver-facing calls ---- */

extern "C" {

void tty_wakeup(struct tty_struct *tty)
{
	if (tty_test_flag(tty, TTY_FLAG_WRITE_WAKEUP)) {
		struct tty_ldisc *ld = tty_ldisc_ref(tty);
		if (ld) {
			if (ld->ops->write_wakeup)
				ld->ops->write_wakeup(tty);
			tty_ldisc_deref(ld);
		}
	}
	wake_up_interruptible_poll(&tty->write_wait, POLLOUT);
}

int tty_put_char(struct tty_struct *tty, u8 ch)
{
	if (tty->ops->put_char)
		return tty->ops->put_char(tty, ch);
	return (int)tty->ops->write(tty, &ch, 1);
}

void __stop_tty(struct tty_struct *tty)
{
	if (tty->flow.stopped)
		return;
	tty->flow.stopped = true;
	if (tty->ops->stop)
		tty->ops->stop(tty);
}

void stop_tty(struct tty_struct *tty)
{
	SpinLockIrqSaveGuard g(&tty->flow.lock);
	__stop_tty(tty);
}

void __start_tty(struct tty_struct *tty)
{
	if (!tty->flow.stopped || tty->flow.tco_stopped)
		return;
	tty->flow.stopped = false;
	if (tty->ops->start)
		tty->ops->start(tty);
	tty_wakeup(tty);
}

void start_tty(struct tty_struct *tty)
{
	SpinLockIrqSaveGuard g(&tty->flow.lock);
	__start_tty(tty);
}

int tty_send_xchar(struct tty_struct *tty, u8 ch)
{
	bool was_stopped = tty->flow.stopped;

	if (tty->ops->send_xchar) {
		ReadSemGuard g(&tty->termios_rwsem);
		tty->ops->send_xchar(tty, ch);
		return 0;
	}

	if (tty_write_lock(tty, false) < 0)
		return -ERESTARTSYS;

	{
		ReadSemGuard g(&tty->termios_rwsem);
		if (was_stopped)
			start_tty(tty);
		tty->ops->write(tty, &ch, 1);
		if (was_stopped)
			stop_tty(tty);
	}
	tty_write_unlock(tty);
	return 0;
}

int tty_do_resize(struct tty_struct *tty, struct winsize *ws)
{
	MutexGuard g(&tty->winsize_mutex);
	if (!memcmp(ws, &tty->winsize, sizeof(*ws)))
		return 0;
	tty_signal_pgrp(tty, SIGWINCH);
	tty->winsize = *ws;
	return 0;
}

int tty_get_icount(struct tty_struct *tty, struct serial_icounter_struct *icount)
{
	memset(icount, 0, sizeof(*icount));
	if (tty->ops->get_icount)
		return tty->ops->get_icount(tty, icount);
	return -ENOTTY;
}

int tty_get_tiocm(struct tty_struct *tty)
{
	if (!tty->ops->tiocmget)
		return -ENOTTY;
	return tty->ops->tiocmget(tty);
}

int tty_set_serial(struct tty_struct *tty, struct serial_struct *ss)
{
	char comm[TASK_COMM_LEN];
	int flags = ss->flags & 0x8708;

	if (flags) {
		static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
		if (__ratelimit(&rs)) {
			strscpy(comm, current->comm, sizeof(comm));
			printk(KERN_WARNING "%s: '%s' is using deprecated serial flags (with no effect): %.8x\n",
			       "tty_set_serial", comm, flags);
		}
	}
	if (!tty->ops->set_serial)
		return -ENOTTY;
	return tty->ops->set_serial(tty, ss);
}

} // extern "C"

/* ---- ioctl ---- */

static int tiocgwinsz(struct tty_struct *tty, UserPtr<struct winsize> arg)
{
	struct winsize ws;
	{
		MutexGuard g(&tty->winsize_mutex);
		ws = tty->winsize;
	}
	return copy_to_user(arg, &ws, sizeof(ws)) ? -EFAULT : 0;
}

static int tiocswinsz(struct tty_struct *tty, UserPtr<const struct winsize> arg)
{
	struct winsize tmp_ws;
	if (copy_from_user(&tmp_ws, arg, sizeof(tmp_ws)))
		return -EFAULT;
	if (tty->ops->resize)
		return tty->ops->resize(tty, &tmp_ws);
	return tty_do_resize(tty, &tmp_ws);
}

static int tioccons(struct file *file)
{
	if (!capable(TTY_CAP_SYS_ADMIN))
		return -EPERM;
	if (file->f_op->write_iter == redirected_tty_write) {
		struct file *f;
		{
			SpinLockGuard<spinlock_t> g(&redirect_lock);
			f = redirect;
			redirect = nullptr;
		}
		if (f)
			fput(f);
		return 0;
	}
	if (file->f_op->write_iter != tty_write)
		return -ENOTTY;
	if (!(file->f_mode & FMODE_WRITE))
		return -EBADF;
	if (!(file->f_mode & FMODE_CAN_WRITE))
		return -EINVAL;
	SpinLockGuard<spinlock_t> g(&redirect_lock);
	if (redirect)
		return -EBUSY;
	redirect = get_file(file);
	return 0;
}

static int tiocsti(struct tty_struct *tty, UserPtr<const char> p)
{
	u8 ch;
	struct tty_ldisc *ld;

	if (!tty_legacy_tiocsti && !capable(TTY_CAP_SYS_ADMIN))
		return -EIO;
	if (!tty_jobctrl_is_ctty(tty) && !capable(TTY_CAP_SYS_ADMIN))
		return -EPERM;
	if (get_user(ch, p))
		return -EFAULT;
	ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return -EIO;
	tty_buffer_lock_exclusive(tty->port);
	if (ld->ops->receive_buf)
		ld->ops->receive_buf(tty, &ch, nullptr, 1);
	tty_buffer_unlock_exclusive(tty->port);
	tty_ldisc_deref(ld);
	return 0;
}

static int send_break(struct tty_struct *tty, unsigned int duration)
{
	int retval;

	if (tty->ops->break_ctl == nullptr)
		return 0;
	if (tty->driver->flags & TTYDRV_F_HARDWARE_BREAK)
		return tty->ops->break_ctl(tty, (int)duration);

	if (tty_write_lock(tty, false) < 0)
		return -EINTR;
	retval = tty->ops->break_ctl(tty, -1);
	if (!retval) {
		tty_sleep_interruptible((long)(duration * HZ / 1000));
		retval = tty->ops->break_ctl(tty, 0);
	} else if (retval == -EOPNOTSUPP) {
		retval = 0;
	}
	tty_write_unlock(tty);
	if (signal_pending(current))
		retval = -EINTR;
	return retval;
}

static int tty_tiocmget(struct tty_struct *tty, UserPtr<int> p)
{
	int retval = -ENOTTY;
	if (tty->ops->tiocmget) {
		retval = tty->ops->tiocmget(tty);
		if (retval >= 0)
			retval = put_user(retval, p);
	}
	return retval;
}

static int tty_tiocmset(struct tty_struct *tty, unsigned int cmd, UserPtr<const unsigned int> p)
{
	unsigned int set, clear, val;

	if (tty->ops->tiocmset == nullptr)
		return -ENOTTY;
	if (get_user(val, p))
		return -EFAULT;

	switch (cmd) {
	case TTYIOC_MODEM_SET_BITS:
		set = val;
		clear = 0;
		break;
	case TTYIOC_MODEM_CLEAR_BITS:
		set = 0;
		clear = val;
		break;
	case TTYIOC_MODEM_SET:
	default:
		set = val;
		clear = ~val;
		break;
	}
	set &= TIOCM_DTR | TIOCM_RTS | TIOCM_OUT1 | TIOCM_OUT2 | TIOCM_LOOP;
	clear &= TIOCM_DTR | TIOCM_RTS | TIOCM_OUT1 | TIOCM_OUT2 | TIOCM_LOOP;
	return tty->ops->tiocmset(tty, set, clear);
}

static int tty_tiocgicount(struct tty_struct *tty, UserPtr<struct serial_icounter_struct> arg)
{
	struct serial_icounter_struct icount;
	int retval = tty_get_icount(tty, &icount);
	if (retval != 0)
		return retval;
	if (copy_to_user(arg, &icount, sizeof(icount)))
		return -EFAULT;
	return 0;
}

static int tty_tiocsserial(struct tty_struct *tty, UserPtr<const struct serial_struct> ss)
{
	struct serial_struct v;
	if (copy_from_user(&v, ss, sizeof(v)))
		return -EFAULT;
	return tty_set_serial(tty, &v);
}

static int tty_tiocgserial(struct tty_struct *tty, UserPtr<struct serial_struct> ss)
{
	struct serial_struct v;
	int err;

	memset(&v, 0, sizeof(v));
	if (!tty->ops->get_serial)
		return -ENOTTY;
	err = tty->ops->get_serial(tty, &v);
	if (!err && copy_to_user(ss, &v, sizeof(v)))
		err = -EFAULT;
	return err;
}

static struct tty_struct *tty_pair_get_tty(struct tty_struct *tty)
{
	if (is_pty_master(tty))
		tty = tty->link;
	return tty;
}


extern "C" int ptm_open_peer(struct file *master, struct tty_struct *tty, int flags);

extern "C" long tty_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct tty_struct *tty = tty_file_tty(file);
	struct tty_struct *real_tty;
	struct tty_ldisc *ld;
	int retval;
	UserPtr<void> p = UserPtr<void>::from_addr(arg);

	if (tty_paranoia_check(tty, file_inode(file), "tty_ioctl"))
		return -EINVAL;

	real_tty = tty_pair_get_tty(tty);

	switch (cmd) {
	case TTYIOC_SEND_BREAK:
	case TTYIOC_SEND_BREAK_DECI:
	case TTYIOC_SET_LDISC:
	case TTYIOC_BREAK_ON:
	case TTYIOC_BREAK_OFF:
		retval = tty_check_change(tty);
		if (retval)
			return retval;
		if (cmd != TTYIOC_BREAK_OFF) {
			tty_wait_until_sent(tty, 0);
			if (signal_pending(current))
				return -EINTR;
		}
		break;
	}

	switch (cmd) {
	case TIOCSTI:
		return tiocsti(tty, user_ptr_cast<const char>(p));
	case TTYIOC_GET_WINSIZE:
		return tiocgwinsz(real_tty, user_ptr_cast<struct winsize>(p));
	case TTYIOC_SET_WINSIZE:
		return tiocswinsz(real_tty, user_ptr_cast<const struct winsize>(p));
	case TTYIOC_CONSOLE_REDIRECT:
		return real_tty != tty ? -EINVAL : tioccons(file);
	case TTYIOC_SET_EXCLUSIVE:
		set_bit(TTY_FLAG_EXCLUSIVE, &tty->flags);
		return 0;
	case TTYIOC_CLEAR_EXCLUSIVE:
		clear_bit(TTY_FLAG_EXCLUSIVE, &tty->flags);
		return 0;
	case TTYIOC_GET_EXCLUSIVE: {
		int excl = tty_test_flag(tty, TTY_FLAG_EXCLUSIVE);
		return put_user(excl, user_ptr_cast<int>(p));
	}
	case TTYIOC_GET_LDISC: {
		int ret;
		ld = tty_ldisc_ref_wait(tty);
		if (!ld)
			return -EIO;
		ret = put_user(ld->ops->num, user_ptr_cast<int>(p));
		tty_ldisc_deref(ld);
		return ret;
	}
	case TTYIOC_SET_LDISC: {
		int ldisc;
		if (get_user(ldisc, user_ptr_cast<const int>(p)))
			return -EFAULT;
		return tty_set_ldisc(tty, ldisc);
	}
	case TTYIOC_BREAK_ON:
		if (tty->ops->break_ctl)
			return tty->ops->break_ctl(tty, -1);
		return 0;
	case TTYIOC_BREAK_OFF:
		if (tty->ops->break_ctl)
			return tty->ops->break_ctl(tty, 0);
		return 0;
	case TTYIOC_SEND_BREAK:
		if (!arg)
			return send_break(tty, 250);
		return 0;
	case TTYIOC_SEND_BREAK_DECI:
		return send_break(tty, arg ? (unsigned int)arg * 100 : 250);
	case TTYIOC_MODEM_GET:
		return tty_tiocmget(tty, user_ptr_cast<int>(p));
	case TTYIOC_MODEM_SET:
	case TTYIOC_MODEM_CLEAR_BITS:
	case TTYIOC_MODEM_SET_BITS:
		return tty_tiocmset(tty, cmd, user_ptr_cast<const unsigned int>(p));
	case TTYIOC_GET_ICOUNT:
		return tty_tiocgicount(tty, user_ptr_cast<struct serial_icounter_struct>(p));
	case TTYIOC_VHANGUP:
		if (!capable(TTY_CAP_SYS_ADMIN))
			return -EPERM;
		tty_vhangup(tty);
		return 0;
	case TTYIOC_GET_DEVICE:
		return put_user(new_encode_dev(tty_devnum(real_tty)), user_ptr_cast<unsigned int>(p));
	case TTYIOC_OPEN_PEER:
		return ptm_open_peer(file, tty, (int)arg);
	case TTYIOC_FLUSH:
		switch (arg) {
		case TCIFLUSH:
		case TCIOFLUSH:
			tty_buffer_flush(tty, nullptr);
			break;
		}
		break;
	case TTYIOC_SET_SERIAL:
		return tty_tiocsserial(tty, user_ptr_cast<const struct serial_struct>(p));
	case TTYIOC_GET_SERIAL:
		return tty_tiocgserial(tty, user_ptr_cast<struct serial_struct>(p));
	default:
		retval = (int)tty_jobctrl_ioctl(tty, real_tty, file, cmd, arg);
		if (retval != -ENOIOCTLCMD)
			return retval;
	}
	if (tty->ops->ioctl) {
		retval = tty->ops->ioctl(tty, cmd, arg);
		if (retval != -ENOIOCTLCMD)
			return retval;
	}
	ld = tty_ldisc_ref_wait(tty);
	if (!ld)
		return cmd == TTYIOC_SET_PGRP ? -ENOTTY : -EIO;
	retval = -EINVAL;
	if (ld->ops->ioctl) {
		retval = ld->ops->ioctl(tty, cmd, arg);
		if (retval == -ENOIOCTLCMD)
			retval = -ENOTTY;
	}
	tty_ldisc_deref(ld);
	return retval;
}

// 32-bit callers: the commands whose argument is an address get it
// narrowed; the rest pass unchanged. The serial-information pair has a
// layout of its own and is not offered to 32-bit callers yet.
static long tty_compat_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct tty_struct *tty = tty_file_tty(file);
	if (tty_paranoia_check(tty, file_inode(file), "tty_ioctl"))
		return -EINVAL;

	switch (cmd) {
	case TTYIOC_GET_SERIAL:
	case TTYIOC_SET_SERIAL:
		return -ENOIOCTLCMD;
	default:
		return tty_ioctl(file, cmd, (unsigned long)(u32)arg);
	}
}

/* ---- Hang-up ---- */

static ssize_t hung_up_tty_read(struct kiocb *iocb, struct iov_iter *to)
{
	return 0;
}

static ssize_t hung_up_tty_write(struct kiocb *iocb, struct iov_iter *from)
{
	return -EIO;
}

static unsigned int hung_up_tty_poll(struct file *filp, poll_table *wait)
{
	return POLLIN | POLLOUT | POLLERR | POLLHUP | POLLRDNORM | POLLWRNORM;
}

static long hung_up_tty_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	return cmd == TTYIOC_SET_PGRP ? -ENOTTY : -EIO;
}

static int hung_up_tty_fasync(int fd, struct file *file, int on)
{
	return -ENOTTY;
}

const struct file_operations hung_up_tty_fops = {
	.read_iter = hung_up_tty_read,
	.write_iter = hung_up_tty_write,
	.release = tty_release,
	.poll = hung_up_tty_poll,
	.unlocked_ioctl = hung_up_tty_ioctl,
	.compat_ioctl = hung_up_tty_ioctl,
	.fasync = hung_up_tty_fasync,
};

const struct file_operations tty_fops = {
	.read_iter = tty_read,
	.write_iter = tty_write,
	.open = tty_open,
	.release = tty_release,
	.poll = tty_poll,
	.unlocked_ioctl = tty_ioctl,
	.compat_ioctl = tty_compat_ioctl,
	.fasync = tty_fasync,
};

const struct file_operations console_fops = {
	.read_iter = tty_read,
	.write_iter = redirected_tty_write,
	.open = tty_open,
	.release = tty_release,
	.poll = tty_poll,
	.unlocked_ioctl = tty_ioctl,
	.compat_ioctl = tty_compat_ioctl,
	.fasync = tty_fasync,
};

extern "C" void tty_default_fops(struct file_operations *fops)
{
	*fops = tty_fops;
}

extern "C" bool tty_hung_up_p(struct file *filp)
{
	return filp && filp->f_op == &hung_up_tty_fops;
}

extern "C" void __tty_hangup(struct tty_struct *tty, int exit_session)
{
	struct file *cons_filp = nullptr;
	struct file *f = nullptr;
	struct tty_file_private *priv;
	int closecount = 0, n;
	int refs;

	if (!tty)
		return;

	{
		SpinLockGuard<spinlock_t> g(&redirect_lock);
		if (redirect && tty_file_tty(redirect) == tty) {
			f = redirect;
			redirect = nullptr;
		}
	}

	tty_lock(tty);

	if (tty_test_flag(tty, TTY_FLAG_HUNG_UP)) {
		tty_unlock(tty);
		if (f)
			fput(f);
		return;
	}

	// N_TTY readers stop waiting while this is set.
	set_bit(TTY_FLAG_HANGING_UP, &tty->flags);

	check_tty_count(tty, "tty_hangup");

	{
		SpinLockGuard<spinlock_t> g(&tty->files_lock);
		list_for_each_entry(priv, &tty->tty_files, list) {
			struct file *filp = priv->file;
			if (filp->f_op->write_iter == redirected_tty_write)
				cons_filp = filp;
			if (filp->f_op->write_iter != tty_write)
				continue;
			closecount++;
			filp->f_op = &hung_up_tty_fops;
		}
	}

	refs = tty_signal_session_leader(tty, exit_session);
	while (refs--)
		tty_kref_put(tty);

	tty_ldisc_hangup(tty, cons_filp != nullptr);

	{
		SpinLockIrqSaveGuard g(&tty->ctrl.lock);
		clear_bit(TTY_FLAG_THROTTLED, &tty->flags);
		clear_bit(TTY_FLAG_WRITE_WAKEUP, &tty->flags);
		put_pid(tty->ctrl.session);
		put_pid(tty->ctrl.pgrp);
		tty->ctrl.session = nullptr;
		tty->ctrl.pgrp = nullptr;
		tty->ctrl.pktstatus = 0;
	}

	// The driver keeps its own open count in step with the tty's: one
	// close per switched file when a console file stays open.
	if (cons_filp) {
		if (tty->ops->close)
			for (n = 0; n < closecount; n++)
				tty->ops->close(tty, cons_filp);
	} else if (tty->ops->hangup) {
		tty->ops->hangup(tty);
	}

	set_bit(TTY_FLAG_HUNG_UP, &tty->flags);
	clear_bit(TTY_FLAG_HANGING_UP, &tty->flags);
	tty_unlock(tty);

	if (f)
		fput(f);
}

static void do_tty_hangup(struct work_struct *work)
{
	struct tty_struct *tty = container_of(work, struct tty_struct, hangup_work);
	__tty_hangup(tty, 0);
}

extern "C" {

void tty_hangup(struct tty_struct *tty)
{
	schedule_work(&tty->hangup_work);
}

void tty_vhangup(struct tty_struct *tty)
{
	__tty_hangup(tty, 0);
}

void tty_vhangup_self(void)
{
	struct tty_struct *tty = get_current_tty();
	if (tty) {
		tty_vhangup(tty);
		tty_kref_put(tty);
	}
}

void tty_vhangup_session(struct tty_struct *tty)
{
	__tty_hangup(tty, 1);
}

// Whether the file reads this tty through the normal operations (a
// hung-up file no longer does).
bool tty_file_reads(struct file *file, struct tty_struct *tty)
{
	return file->f_op->read_iter == tty_read && tty_file_tty(file) == tty;
}

void do_SAK(struct tty_struct *tty)
{
	if (!tty)
		return;
	schedule_work(&tty->SAK_work);
}

} // extern "C"

static void do_SAK_work(struct work_struct *work)
{
	struct tty_struct *tty = container_of(work, struct tty_struct, SAK_work);
	__do_SAK(tty);
}

/* ---- Boot set-up ---- */

static struct cdev *tty_cdev, *console_cdev;

extern "C" void console_sysfs_notify(void) {}

// The tty class, before any driver registers its lines.
static int __init tty_class_init(void)
{
	struct class_ *cls = class_create("tty");
	if (IS_ERR(cls))
		return (int)PTR_ERR(cls);
	tty_class = cls;
	return 0;
}
postcore_initcall(tty_class_init);

extern "C" int tty_init(void)
{

	tty_cdev = cdev_alloc();
	if (!tty_cdev)
		panic("Couldn't register /dev/tty driver\n");
	cdev_init(tty_cdev, &tty_fops);
	if (cdev_add(tty_cdev, MKDEV(5, 0), 1) || register_chrdev_region(MKDEV(5, 0), 1, "/dev/tty") < 0)
		panic("Couldn't register /dev/tty driver\n");
	device_create_with_groups(tty_class, nullptr, MKDEV(5, 0), nullptr, nullptr, "tty");

	console_cdev = cdev_alloc();
	if (!console_cdev)
		panic("Couldn't register /dev/console driver\n");
	cdev_init(console_cdev, &console_fops);
	if (cdev_add(console_cdev, MKDEV(5, 1), 1) ||
	    register_chrdev_region(MKDEV(5, 1), 1, "/dev/console") < 0)
		panic("Couldn't register /dev/console driver\n");
	device_create_with_groups(tty_class, nullptr, MKDEV(5, 1), nullptr, nullptr, "console");
	return 0;
}
