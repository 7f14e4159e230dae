/*
 * TTY ports: the per-line state shared by the opens of a line, with the
 * standard open (activation and the carrier wait), close (drain, shutdown)
 * and hang-up sequences drivers build on.
 */
#include <kavro/bug.h>
#include <kavro/bitops.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/mm.h>
#include <kavro/gfp.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/tty.h>
#include <kavro/tty_port.h>
#include <uapi/kavro/fcntl.h>

#include "tty_internal.h"

static size_t tty_port_default_receive_buf(struct tty_port *port, const u8 *p, const u8 *f,
					   size_t count)
{
	struct tty_struct *tty = READ_ONCE(port->itty);
	if (!tty)
		return 0;
	struct tty_ldisc *ld = tty_ldisc_ref(tty);
	if (!ld)
		return 0;
	size_t ret = tty_ldisc_receive_buf(ld, p, f, count);
	tty_ldisc_deref(ld);
	return ret;
}

static void tty_port_default_lookahead_buf(struct tty_port *port, const u8 *p, const u8 *f,
					   size_t count)
{
	struct tty_struct *tty = READ_ONCE(port->itty);
	if (!tty)
		return;
	struct tty_ldisc *ld = tty_ldisc_ref(tty);
	if (!ld)
		return;
	if (ld->ops->lookahead_buf)
		ld->ops->lookahead_buf(ld->tty, p, f, count);
	tty_ldisc_deref(ld);
}

static void tty_port_default_wakeup(struct tty_port *port)
{
	struct tty_struct *tty = tty_port_tty_get(port);
	if (tty) {
		tty_wakeup(tty);
		tty_kref_put(tty);
	}
}

extern "C" {

const struct tty_port_client_operations tty_port_default_client_ops = {
	.receive_buf = tty_port_default_receive_buf,
	.lookahead_buf = tty_port_default_lookahead_buf,
	.write_wakeup = tty_port_default_wakeup,
};

void tty_port_init(struct tty_port *port)
{
	memset(port, 0, sizeof(*port));
	tty_buffer_init(port);
	init_waitqueue_head(&port->open_wait);
	init_waitqueue_head(&port->delta_msr_wait);
	mutex_init(&port->mutex);
	mutex_init(&port->buf_mutex);
	spin_lock_init(&port->lock);
	port->close_delay = (50 * HZ) / 100;
	port->closing_wait = (3000 * HZ) / 100;
	port->client_ops = &tty_port_default_client_ops;
	kref_init(&port->kref);
}

void tty_port_link_device(struct tty_port *port, struct tty_driver *driver, unsigned index)
{
	if (WARN_ON(index >= driver->num))
		return;
	driver->ports[index] = port;
}

struct device *tty_port_register_device_attr(struct tty_port *port, struct tty_driver *driver,
					     unsigned index, struct device *device, void *drvdata,
					     const struct attribute_group **attr_grp)
{
	tty_port_link_device(port, driver, index);
	return tty_register_device_attr(driver, index, device, drvdata, attr_grp);
}

struct device *tty_port_register_device(struct tty_port *port, struct tty_driver *driver,
					unsigned index, struct device *device)
{
	return tty_port_register_device_attr(port, driver, index, device, nullptr, nullptr);
}

void tty_port_unregister_device(struct tty_port *port, struct tty_driver *driver, unsigned index)
{
	tty_unregister_device(driver, index);
}

int tty_port_alloc_xmit_buf(struct tty_port *port)
{
	MutexGuard g(&port->buf_mutex);
	if (port->xmit_buf == nullptr) {
		port->xmit_buf = (u8 *)get_zeroed_page(GFP_KERNEL);
		if (port->xmit_buf) {
			int r = __kfifo_init(&port->xmit_fifo.kfifo, port->xmit_buf, PAGE_SIZE, 1);
			(void)r;
		}
	}
	if (port->xmit_buf == nullptr)
		return -ENOMEM;
	return 0;
}

void tty_port_free_xmit_buf(struct tty_port *port)
{
	MutexGuard g(&port->buf_mutex);
	if (port->xmit_buf)
		free_page((unsigned long)port->xmit_buf);
	port->xmit_buf = nullptr;
	memset(&port->xmit_fifo, 0, sizeof(port->xmit_fifo));
	port->xmit_fifo.kfifo.esize = 1;
}

void tty_port_destroy(struct tty_port *port)
{
	tty_buffer_cancel_work(port);
	tty_buffer_free_all(port);
}

} // extern "C"

static void tty_port_destructor(struct kref *kref)
{
	struct tty_port *port = container_of(kref, struct tty_port, kref);

	// A port still seen by the receive path must not go away.
	if (WARN_ON(port->itty))
		return;
	if (port->xmit_buf)
		free_page((unsigned long)port->xmit_buf);
	tty_port_destroy(port);
	if (port->ops && port->ops->destruct)
		port->ops->destruct(port);
	else
		kfree(port);
}

extern "C" {

void tty_port_put(struct tty_port *port)
{
	if (port)
		kref_put(&port->kref, tty_port_destructor);
}

struct tty_port *tty_port_get(struct tty_port *port)
{
	if (port && kref_get_unless_zero(&port->kref))
		return port;
	return nullptr;
}

struct tty_struct *tty_port_tty_get(struct tty_port *port)
{
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	struct tty_struct *tty = tty_kref_get(port->tty);
	spin_unlock_irqrestore(&port->lock, flags);
	return tty;
}

void tty_port_tty_set(struct tty_port *port, struct tty_struct *tty)
{
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	struct tty_struct *old = port->tty;
	port->tty = tty_kref_get(tty);
	spin_unlock_irqrestore(&port->lock, flags);
	tty_kref_put(old);
}

} // extern "C"

// Stops the hardware (port mutex held); console ports stay running.
static void tty_port_shutdown(struct tty_port *port, struct tty_struct *tty)
{
	MutexGuard g(&port->mutex);
	if (port->console)
		return;
	if (tty_port_initialized(port)) {
		clear_bit(TTY_PORT_FLAG_INITIALIZED, &port->iflags);
		if (tty && C_FLAG(tty, HUPCL))
			tty_port_lower_dtr_rts(port);
		if (port->ops && port->ops->shutdown)
			port->ops->shutdown(port);
	}
}

extern "C" {

void tty_port_hangup(struct tty_port *port)
{
	struct tty_struct *tty;
	unsigned long flags;

	spin_lock_irqsave(&port->lock, flags);
	port->count = 0;
	tty = port->tty;
	if (tty)
		set_bit(TTY_FLAG_IO_ERROR, &tty->flags);
	port->tty = nullptr;
	spin_unlock_irqrestore(&port->lock, flags);
	clear_bit(TTY_PORT_FLAG_ACTIVE, &port->iflags);
	tty_port_shutdown(port, tty);
	tty_kref_put(tty);
	wake_up_interruptible(&port->open_wait);
	wake_up_interruptible(&port->delta_msr_wait);
}

void tty_port_tty_hangup(struct tty_port *port, bool check_clocal)
{
	struct tty_struct *tty = tty_port_tty_get(port);
	if (tty && (!check_clocal || !C_FLAG(tty, CLOCAL)))
		tty_hangup(tty);
	tty_kref_put(tty);
}

void tty_port_tty_wakeup(struct tty_port *port)
{
	port->client_ops->write_wakeup(port);
}

bool tty_port_carrier_raised(struct tty_port *port)
{
	if (!port->ops || !port->ops->carrier_raised)
		return true;
	return port->ops->carrier_raised(port);
}

void tty_port_raise_dtr_rts(struct tty_port *port)
{
	if (port->ops && port->ops->dtr_rts)
		port->ops->dtr_rts(port, true);
}

void tty_port_lower_dtr_rts(struct tty_port *port)
{
	if (port->ops && port->ops->dtr_rts)
		port->ops->dtr_rts(port, false);
}

int tty_port_block_til_ready(struct tty_port *port, struct tty_struct *tty, struct file *filp)
{
	int do_clocal = 0, retval;
	unsigned long flags;
	struct wait_queue_entry wait;

	if (tty_io_error(tty)) {
		set_bit(TTY_PORT_FLAG_ACTIVE, &port->iflags);
		return 0;
	}
	if (filp == nullptr || (filp->f_flags & O_NONBLOCK)) {
		if (C_FLAG(tty, CSPEEDMASK))
			tty_port_raise_dtr_rts(port);
		set_bit(TTY_PORT_FLAG_ACTIVE, &port->iflags);
		return 0;
	}

	if (C_FLAG(tty, CLOCAL))
		do_clocal = 1;

	retval = 0;
	spin_lock_irqsave(&port->lock, flags);
	port->count--;
	port->blocked_open++;
	spin_unlock_irqrestore(&port->lock, flags);

	init_wait_entry(&wait, 0);
	while (1) {
		if (C_FLAG(tty, CSPEEDMASK) && tty_port_initialized(port))
			tty_port_raise_dtr_rts(port);

		prepare_to_wait(&port->open_wait, &wait, TASK_INTERRUPTIBLE);
		if (tty_hung_up_p(filp) || !tty_port_initialized(port)) {
			if (port->flags & TTY_PORT_USERFLAG_HUP_NOTIFY)
				retval = -EAGAIN;
			else
				retval = -ERESTARTSYS;
			break;
		}
		// With CLOCAL the driver is not asked about carrier at all.
		if (do_clocal || tty_port_carrier_raised(port))
			break;
		if (signal_pending(current)) {
			retval = -ERESTARTSYS;
			break;
		}
		tty_unlock(tty);
		schedule();
		tty_lock(tty);
	}
	finish_wait(&port->open_wait, &wait);

	spin_lock_irqsave(&port->lock, flags);
	if (!tty_hung_up_p(filp))
		port->count++;
	port->blocked_open--;
	spin_unlock_irqrestore(&port->lock, flags);
	if (retval == 0)
		set_bit(TTY_PORT_FLAG_ACTIVE, &port->iflags);
	return retval;
}

} // extern "C"

static void tty_port_drain_delay(struct tty_port *port, struct tty_struct *tty)
{
	unsigned int bps = tty_get_baud_rate(tty);
	long timeout;

	if (bps > 1200) {
		timeout = (long)((HZ * 10 * (unsigned int)port->drain_delay) / bps);
		timeout = timeout > HZ / 10 ? timeout : HZ / 10;
	} else {
		timeout = 2 * HZ;
	}
	tty_sleep_interruptible(timeout);
}

extern "C" {

int tty_port_close_start(struct tty_port *port, struct tty_struct *tty, struct file *filp)
{
	unsigned long flags;

	if (tty_hung_up_p(filp))
		return 0;

	spin_lock_irqsave(&port->lock, flags);
	if (tty->count == 1 && port->count != 1) {
		tty_warn(tty, "%s: tty->count = 1 port count = %d\n", "tty_port_close_start",
			 port->count);
		port->count = 1;
	}
	if (--port->count < 0) {
		tty_warn(tty, "%s: bad port count (%d)\n", "tty_port_close_start", port->count);
		port->count = 0;
	}
	if (port->count) {
		spin_unlock_irqrestore(&port->lock, flags);
		return 0;
	}
	spin_unlock_irqrestore(&port->lock, flags);

	tty->closing = true;

	if (tty_port_initialized(port)) {
		// Do not wait on output a TCOOFF has stalled.
		if (tty->flow.tco_stopped)
			tty_driver_flush_buffer(tty);
		if (port->closing_wait != TTY_PORT_CLOSING_WAIT_NONE)
			tty_wait_until_sent(tty, port->closing_wait);
		if (port->drain_delay)
			tty_port_drain_delay(port, tty);
	}
	tty_ldisc_flush(tty);
	return 1;
}

void tty_port_close_end(struct tty_port *port, struct tty_struct *tty)
{
	unsigned long flags;

	tty_ldisc_flush(tty);
	tty->closing = false;

	spin_lock_irqsave(&port->lock, flags);
	if (port->blocked_open) {
		spin_unlock_irqrestore(&port->lock, flags);
		if (port->close_delay)
			tty_sleep_interruptible((long)port->close_delay);
		spin_lock_irqsave(&port->lock, flags);
		wake_up_interruptible(&port->open_wait);
	}
	spin_unlock_irqrestore(&port->lock, flags);
	clear_bit(TTY_PORT_FLAG_ACTIVE, &port->iflags);
}

void tty_port_close(struct tty_port *port, struct tty_struct *tty, struct file *filp)
{
	if (tty_port_close_start(port, tty, filp) == 0)
		return;
	tty_port_shutdown(port, tty);
	if (!port->console)
		set_bit(TTY_FLAG_IO_ERROR, &tty->flags);
	tty_port_close_end(port, tty);
	tty_port_tty_set(port, nullptr);
}

int tty_port_install(struct tty_port *port, struct tty_driver *driver, struct tty_struct *tty)
{
	tty->port = port;
	return tty_standard_install(driver, tty);
}

int tty_port_open(struct tty_port *port, struct tty_struct *tty, struct file *filp)
{
	{
		SpinLockIrqSaveGuard g(&port->lock);
		++port->count;
	}
	tty_port_tty_set(port, tty);

	{
		MutexGuard g(&port->mutex);
		if (!tty_port_initialized(port)) {
			clear_bit(TTY_FLAG_IO_ERROR, &tty->flags);
			if (port->ops && port->ops->activate) {
				int retval = port->ops->activate(port, tty);
				if (retval)
					return retval;
			}
			set_bit(TTY_PORT_FLAG_INITIALIZED, &port->iflags);
		}
	}
	return tty_port_block_til_ready(port, tty, filp);
}

} // extern "C"
