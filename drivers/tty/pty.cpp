// Pseudo-terminals: pairs of ttys joined back to back, so that what one
// end writes arrives as input at the other. Opening /dev/ptmx makes a pair
// with the slave locked; the slave's node appears in the devpts instance
// the ptmx file belongs to, named by the pair's index.

#include <kavro/cdev.h>
#include <kavro/device.h>
#include <kavro/devpts_fs.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/fdtable.h>
#include <kavro/fs.h>
#include <kavro/init.h>
#include <kavro/lock_guard.h>
#include <kavro/mount.h>
#include <kavro/mutex.h>
#include <kavro/panic.h>
#include <kavro/poll.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/seq_file.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/tty.h>
#include <kavro/tty_port.h>
#include <kavro/uaccess.h>
#include <uapi/asm/signal.h>
#include "tty_internal.h"

extern "C" void put_pid(struct pid *pid);

// Orders index allocation, slave lookup and slave node removal.
static DEFINE_MUTEX(devpts_mutex);

static struct tty_driver *ptm_driver;
static struct tty_driver *pts_driver;

/* Flip-buffer memory each end may hold before the writer must wait. */
static constexpr int PTY_BUFFER_LIMIT = 8192;

static bool pty_is_master(const struct tty_struct *tty)
{
	return tty->driver->subtype == TTYDRV_SUB_PTY_MASTER;
}

// ---- Open and close ----

static int pty_open(struct tty_struct *tty, struct file *filp)
{
	if (!tty || !tty->link)
		return -ENODEV;

	if (tty_test_flag(tty, TTY_FLAG_OTHER_CLOSED) ||
	    tty_test_flag(tty->link, TTY_FLAG_PTY_LOCKED) ||
	    (tty->driver->subtype == TTYDRV_SUB_PTY_SLAVE && tty->link->count != 1)) {
		set_bit(TTY_FLAG_IO_ERROR, &tty->flags);
		return -EIO;
	}

	clear_bit(TTY_FLAG_IO_ERROR, &tty->flags);
	clear_bit(TTY_FLAG_OTHER_CLOSED, &tty->link->flags);
	set_bit(TTY_FLAG_THROTTLED, &tty->flags);
	return 0;
}

static void pty_close(struct tty_struct *tty, struct file *filp)
{
	if (pty_is_master(tty)) {
		if (tty->count > 1)
			tty_warn(tty, "master close with count %d\n", tty->count);
	} else {
		// The master's open counts as one; more means other slave files.
		if (tty_io_error(tty) || tty->count > 2)
			return;
	}

	set_bit(TTY_FLAG_IO_ERROR, &tty->flags);
	wake_up_interruptible(&tty->read_wait);
	wake_up_interruptible(&tty->write_wait);
	{
		SpinLockIrqGuard g(&tty->ctrl.lock);
		tty->ctrl.packet = false;
	}
	if (!tty->link)
		return;
	set_bit(TTY_FLAG_OTHER_CLOSED, &tty->link->flags);
	wake_up_interruptible(&tty->link->read_wait);
	wake_up_interruptible(&tty->link->write_wait);
	if (pty_is_master(tty)) {
		set_bit(TTY_FLAG_OTHER_CLOSED, &tty->flags);
		{
			MutexGuard g(&devpts_mutex);
			if (tty->link->driver_data)
				devpts_pty_kill((struct dentry *)tty->link->driver_data);
			tty->link->driver_data = nullptr;
		}
		tty_vhangup(tty->link);
	}
}

static void pty_cleanup(struct tty_struct *tty)
{
	tty_port_put(tty->port);
}

// ---- Data ----

static ssize_t pty_write(struct tty_struct *tty, const u8 *buf, size_t count)
{
	if (tty->flow.stopped || !count)
		return 0;
	return tty_insert_flip_string_and_push_buffer(tty->link->port, buf, count);
}

static unsigned int pty_write_room(struct tty_struct *tty)
{
	if (tty->flow.stopped)
		return 0;
	return tty_buffer_space_avail(tty->link->port);
}

// This end's reader has room again: the other end's writers may go on.
// Pty ttys stay nominally throttled, so the discipline keeps calling here.
static void pty_unthrottle(struct tty_struct *tty)
{
	tty_wakeup(tty->link);
	set_bit(TTY_FLAG_THROTTLED, &tty->flags);
}

// This end's output is the other end's input.
static void pty_flush_buffer(struct tty_struct *tty)
{
	struct tty_struct *to = tty->link;
	if (!to)
		return;
	tty_buffer_flush(to, nullptr);
	if (to->ctrl.packet) {
		{
			SpinLockIrqGuard g(&tty->ctrl.lock);
			tty->ctrl.pktstatus |= TTYPKT_FLUSHWRITE;
		}
		wake_up_interruptible(&to->read_wait);
	}
}

// Packet-mode status of the slave's output flow, for the master to read.
static void pty_report_flow(struct tty_struct *tty, u8 clear, u8 set)
{
	if (!tty->link->ctrl.packet)
		return;
	{
		SpinLockIrqSaveGuard g(&tty->ctrl.lock);
		tty->ctrl.pktstatus &= ~clear;
		tty->ctrl.pktstatus |= set;
	}
	wake_up_interruptible_poll(&tty->link->read_wait, POLLIN);
}

static void pty_stop(struct tty_struct *tty)
{
	pty_report_flow(tty, TTYPKT_START, TTYPKT_STOP);
}

static void pty_start(struct tty_struct *tty)
{
	pty_report_flow(tty, TTYPKT_STOP, TTYPKT_START);
}

static void pty_set_termios(struct tty_struct *tty, const struct ktermios *old)
{
	if (tty->link->ctrl.packet) {
		int extproc = (old->c_lflag & EXTERNALPROC) | L_FLAG(tty, EXTERNALPROC);
		bool old_flow = (old->c_iflag & IXON) && old->c_cc[VSTOP] == '\023' &&
				old->c_cc[VSTART] == '\021';
		bool new_flow = I_FLAG(tty, IXON) && CC_CHAR(tty, VSTOP) == '\023' &&
				CC_CHAR(tty, VSTART) == '\021';
		if (old_flow != new_flow || extproc) {
			{
				SpinLockIrqGuard g(&tty->ctrl.lock);
				if (old_flow != new_flow) {
					tty->ctrl.pktstatus &= ~(TTYPKT_DOSTOP | TTYPKT_NOSTOP);
					tty->ctrl.pktstatus |= new_flow ? TTYPKT_DOSTOP : TTYPKT_NOSTOP;
				}
				if (extproc)
					tty->ctrl.pktstatus |= TTYPKT_IOCTL;
			}
			wake_up_interruptible(&tty->link->read_wait);
		}
	}
	tty->termios.c_cflag &= ~(CSIZE | PARENB);
	tty->termios.c_cflag |= (CS8 | CREAD);
}

static int pty_resize(struct tty_struct *tty, struct winsize *ws)
{
	struct tty_struct *pty = tty->link;
	MutexGuard g(&tty->winsize_mutex);
	if (!memcmp(ws, &tty->winsize, sizeof(*ws)))
		return 0;

	struct pid *pgrp = tty_get_pgrp(tty);
	struct pid *rpgrp = tty_get_pgrp(pty);
	if (pgrp)
		tty_signal_pgrp(tty, SIGWINCH);
	if (rpgrp && rpgrp != pgrp)
		tty_signal_pgrp(pty, SIGWINCH);
	put_pid(pgrp);
	put_pid(rpgrp);

	tty->winsize = *ws;
	pty->winsize = *ws;
	return 0;
}

// ---- Master ioctls ----

static int pty_set_lock(struct tty_struct *tty, UserPtr<const int> arg)
{
	int val;
	if (get_user(val, arg))
		return -EFAULT;
	if (val)
		set_bit(TTY_FLAG_PTY_LOCKED, &tty->flags);
	else
		clear_bit(TTY_FLAG_PTY_LOCKED, &tty->flags);
	return 0;
}

static int pty_set_pktmode(struct tty_struct *tty, UserPtr<const int> arg)
{
	int want;
	if (get_user(want, arg))
		return -EFAULT;
	SpinLockIrqGuard g(&tty->ctrl.lock);
	if (!want) {
		tty->ctrl.packet = false;
	} else if (!tty->ctrl.packet) {
		tty->link->ctrl.pktstatus = 0;
		smp_mb();
		tty->ctrl.packet = true;
	}
	return 0;
}

static int pty_signal(struct tty_struct *tty, int sig)
{
	if (sig != SIGINT && sig != SIGQUIT && sig != SIGTSTP)
		return -EINVAL;
	if (tty->link)
		tty_signal_pgrp(tty->link, sig);
	return 0;
}

static int pty_unix98_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
	UserPtr<int> p = UserPtr<int>::from_addr(arg);
	switch (cmd) {
	case TTYIOC_SET_PTY_LOCK:
		return pty_set_lock(tty, p);
	case TTYIOC_GET_PTY_LOCK:
		return put_user(tty_test_flag(tty, TTY_FLAG_PTY_LOCKED) ? 1 : 0, p);
	case TTYIOC_PACKET:
		return pty_set_pktmode(tty, p);
	case TTYIOC_GET_PACKET:
		return put_user(tty->ctrl.packet ? 1 : 0, p);
	case TTYIOC_GET_PTY_NUMBER:
		return put_user((unsigned int)tty->index, user_ptr_cast<unsigned int>(p));
	case TTYIOC_PTY_SIGNAL:
		return pty_signal(tty, (int)arg);
	}
	return -ENOIOCTLCMD;
}

// A 32-bit caller's argument is a 32-bit address, except for the signal.
static long pty_unix98_compat_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
	if (cmd != TTYIOC_PTY_SIGNAL)
		arg = (unsigned long)(u32)arg;
	return pty_unix98_ioctl(tty, cmd, arg);
}

static void pty_show_fdinfo(struct tty_struct *tty, struct seq_file *m)
{
	seq_printf(m, "tty-index:\t%d\n", tty->index);
}

// ---- Pairs ----

static struct tty_struct *ptm_unix98_lookup(struct tty_driver *driver, struct file *file, int idx)
{
	// Masters come only from /dev/ptmx.
	return (struct tty_struct *)ERR_PTR(-EIO);
}

static struct tty_struct *pts_unix98_lookup(struct tty_driver *driver, struct file *file, int idx)
{
	MutexGuard g(&devpts_mutex);
	struct tty_struct *tty = (struct tty_struct *)devpts_get_priv(file->f_path.dentry);
	return tty ? tty : (struct tty_struct *)ERR_PTR(-EIO);
}

static int pty_unix98_install(struct tty_driver *driver, struct tty_struct *tty)
{
	if (driver != ptm_driver)
		return -EIO;

	int idx = tty->index;
	struct tty_port *ports[2];
	ports[0] = (struct tty_port *)kmalloc(sizeof(struct tty_port), GFP_KERNEL);
	ports[1] = (struct tty_port *)kmalloc(sizeof(struct tty_port), GFP_KERNEL);
	if (!ports[0] || !ports[1]) {
		kfree(ports[0]);
		kfree(ports[1]);
		return -ENOMEM;
	}

	struct tty_struct *o_tty = alloc_tty_struct(driver->other, idx);
	if (!o_tty) {
		kfree(ports[0]);
		kfree(ports[1]);
		return -ENOMEM;
	}

	memset(&tty->termios_locked, 0, sizeof(tty->termios_locked));
	memset(&o_tty->termios_locked, 0, sizeof(o_tty->termios_locked));
	tty->termios = driver->init_termios;
	o_tty->termios = driver->other->init_termios;

	kref_get(&driver->other->kref);
	tty->link = o_tty;
	o_tty->link = tty;
	tty_port_init(ports[0]);
	tty_port_init(ports[1]);
	tty_buffer_set_limit(ports[0], PTY_BUFFER_LIMIT);
	tty_buffer_set_limit(ports[1], PTY_BUFFER_LIMIT);
	o_tty->port = ports[0];
	tty->port = ports[1];
	o_tty->port->itty = o_tty;

	kref_get(&driver->kref);
	tty->count++;
	o_tty->count++;
	return 0;
}

static void pty_unix98_remove(struct tty_driver *driver, struct tty_struct *tty)
{
	struct pts_fs_info *fsi;
	if (tty->driver->subtype == TTYDRV_SUB_PTY_MASTER)
		fsi = (struct pts_fs_info *)tty->driver_data;
	else
		fsi = (struct pts_fs_info *)tty->link->driver_data;
	if (fsi) {
		devpts_kill_index(fsi, tty->index);
		devpts_release(fsi);
	}
}

static const struct tty_operations ptm_unix98_ops = {
	.lookup = ptm_unix98_lookup,
	.install = pty_unix98_install,
	.remove = pty_unix98_remove,
	.open = pty_open,
	.close = pty_close,
	.cleanup = pty_cleanup,
	.write = pty_write,
	.write_room = pty_write_room,
	.ioctl = pty_unix98_ioctl,
	.compat_ioctl = pty_unix98_compat_ioctl,
	.unthrottle = pty_unthrottle,
	.flush_buffer = pty_flush_buffer,
	.resize = pty_resize,
	.show_fdinfo = pty_show_fdinfo,
};

static const struct tty_operations pty_unix98_ops = {
	.lookup = pts_unix98_lookup,
	.install = pty_unix98_install,
	.remove = pty_unix98_remove,
	.open = pty_open,
	.close = pty_close,
	.cleanup = pty_cleanup,
	.write = pty_write,
	.write_room = pty_write_room,
	.set_termios = pty_set_termios,
	.unthrottle = pty_unthrottle,
	.stop = pty_stop,
	.start = pty_start,
	.flush_buffer = pty_flush_buffer,
};

// ---- /dev/ptmx ----

static int ptmx_open(struct inode *inode, struct file *filp)
{
	nonseekable_open(inode, filp);

	int retval = tty_alloc_file(filp);
	if (retval)
		return retval;

	struct pts_fs_info *fsi = devpts_acquire(filp);
	if (IS_ERR(fsi)) {
		retval = (int)PTR_ERR(fsi);
		goto out_free_file;
	}

	int index;
	{
		MutexGuard g(&devpts_mutex);
		index = devpts_new_index(fsi);
	}
	retval = index;
	if (index < 0)
		goto out_put_fsi;

	struct tty_struct *tty;
	{
		MutexGuard g(&tty_mutex);
		tty = tty_init_dev(ptm_driver, index);
	}
	if (IS_ERR(tty)) {
		retval = (int)PTR_ERR(tty);
		goto out;
	}

	// From here the tty owns the index and the instance reference.
	set_bit(TTY_FLAG_PTY_LOCKED, &tty->flags);
	tty->driver_data = fsi;
	tty_add_file(tty, filp);

	{
		struct dentry *dentry = devpts_pty_new(fsi, index, tty->link);
		if (IS_ERR(dentry)) {
			retval = (int)PTR_ERR(dentry);
			goto err_release;
		}
		tty->link->driver_data = dentry;
	}

	retval = ptm_driver->ops->open(tty, filp);
	if (retval)
		goto err_release;

	tty_unlock(tty);
	return 0;

err_release:
	tty_unlock(tty);
	// The ordinary release gives the index and the instance back.
	tty_release(inode, filp);
	return retval;
out:
	devpts_kill_index(fsi, index);
out_put_fsi:
	devpts_release(fsi);
out_free_file:
	tty_free_file(filp);
	return retval;
}

static struct file_operations ptmx_fops;
static struct cdev ptmx_cdev;

extern "C" int ptm_open_peer(struct file *master, struct tty_struct *tty, int flags)
{
	if (tty->driver != ptm_driver)
		return -EIO;

	int fd = get_unused_fd_flags(flags);
	if (fd < 0)
		return fd;

	struct vfsmount *mnt = devpts_mntget(master, (struct pts_fs_info *)tty->driver_data);
	if (IS_ERR(mnt)) {
		put_unused_fd(fd);
		return (int)PTR_ERR(mnt);
	}
	struct path path = {.mnt = mnt, .dentry = (struct dentry *)tty->link->driver_data};
	struct file *filp = path.dentry ? dentry_open(&path, flags)
					: (struct file *)ERR_PTR(-EIO);
	mntput(mnt);
	if (IS_ERR(filp)) {
		put_unused_fd(fd);
		return (int)PTR_ERR(filp);
	}
	fd_install(fd, filp);
	return fd;
}

// ---- Start-up ----

static struct tty_driver *pty_alloc_driver(const char *what)
{
	struct tty_driver *d =
		__tty_alloc_driver(NR_UNIX98_PTY_MAX, nullptr,
				   TTYDRV_F_RESET_TERMIOS | TTYDRV_F_REAL_RAW | TTYDRV_F_DYNAMIC_DEV |
					   TTYDRV_F_DEVPTS_MEM | TTYDRV_F_DYNAMIC_ALLOC);
	if (IS_ERR(d))
		panic("Couldn't allocate Unix98 %s driver", what);
	return d;
}

static void pty_fill_driver(struct tty_driver *d, const char *driver_name, const char *name,
			    int major, short subtype, const struct tty_operations *ops)
{
	d->driver_name = driver_name;
	d->name = name;
	d->major = major;
	d->minor_start = 0;
	d->type = TTYDRV_TYPE_PTY;
	d->subtype = subtype;
	d->init_termios = tty_std_termios;
	d->init_termios.c_cflag = B38400 | CS8 | CREAD;
	d->init_termios.c_ispeed = 38400;
	d->init_termios.c_ospeed = 38400;
	d->ops = ops;
}

extern "C" int __init pty_init(void)
{
	ptm_driver = pty_alloc_driver("ptm");
	pts_driver = pty_alloc_driver("pts");

	pty_fill_driver(ptm_driver, "pty_master", "ptm", UNIX98_PTY_MASTER_MAJOR,
			TTYDRV_SUB_PTY_MASTER, &ptm_unix98_ops);
	ptm_driver->init_termios.c_iflag = 0;
	ptm_driver->init_termios.c_oflag = 0;
	ptm_driver->init_termios.c_lflag = 0;
	ptm_driver->other = pts_driver;

	pty_fill_driver(pts_driver, "pty_slave", "pts", UNIX98_PTY_SLAVE_MAJOR,
			TTYDRV_SUB_PTY_SLAVE, &pty_unix98_ops);
	pts_driver->other = ptm_driver;

	if (tty_register_driver(ptm_driver))
		panic("Couldn't register Unix98 ptm driver");
	if (tty_register_driver(pts_driver))
		panic("Couldn't register Unix98 pts driver");

	tty_default_fops(&ptmx_fops);
	ptmx_fops.open = ptmx_open;

	cdev_init(&ptmx_cdev, &ptmx_fops);
	if (cdev_add(&ptmx_cdev, MKDEV(PTMX_MAJOR, PTMX_MINOR), 1) ||
	    register_chrdev_region(MKDEV(PTMX_MAJOR, PTMX_MINOR), 1, "/dev/ptmx") < 0)
		panic("Couldn't register /dev/ptmx driver");
	device_create(tty_class, nullptr, MKDEV(PTMX_MAJOR, PTMX_MINOR), nullptr, "ptmx");
	return 0;
}
device_initcall(pty_init);
