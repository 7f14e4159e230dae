/*
 * The serial core: a UART driver's lines as a tty driver, each line a tty
 * port whose hardware is started at the first open and stopped at the
 * last close; output goes through a 4,096-byte transmit FIFO that the UART
 * driver drains; console, option-parsing and baud-rate helpers.
 */
#include <kavro/bitops.h>
#include <kavro/bug.h>
#include <kavro/console.h>
#include <kavro/device.h>
#include <kavro/delay.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/interrupt.h>
#include <kavro/irq.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/kfifo.h>
#include <kavro/kstrtox.h>
#include <kavro/mutex.h>
#include <kavro/platform_device.h>
#include <kavro/printk.h>
#include <kavro/property.h>
#include <kavro/ratelimit.h>
#include <kavro/sched.h>
#include <kavro/security.h>
#include <kavro/wait.h>
#include <kavro/seq_file.h>
#include <kavro/serial_core.h>
#include <kavro/sysrq.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/sysfs.h>
#include <kavro/tty.h>
#include <kavro/tty_port.h>
#include <uapi/kavro/fcntl.h>

#include "../tty_internal.h"
#include "serial_base.h"

extern "C" bool capable(int cap);

static DEFINE_MUTEX(port_mutex);

static inline struct uart_state *tty_uart_state(struct tty_struct *tty)
{
	return (struct uart_state *)tty->driver_data;
}

static inline struct uart_port *uart_port_of(struct tty_struct *tty)
{
	struct uart_state *state = tty_uart_state(tty);
	return state ? state->uart_port : nullptr;
}

/*
 * A hold on a line's port that its removal waits for: paths that use the
 * port without the line's mutex (writes, flow control, carrier checks) take
 * one, and find no port once removal has begun.
 */
extern "C" struct uart_port *uart_port_ref(struct uart_state *state)
{
	if (atomic_inc_not_zero(&state->refcount))
		return state->uart_port;
	return nullptr;
}

extern "C" void uart_port_deref(struct uart_port *uport)
{
	if (atomic_dec_and_test(&uport->state->refcount))
		wake_up(&uport->state->remove_wait);
}

// A port reference for a scope: null when no port is attached.
class UartPortRef {
public:
	explicit UartPortRef(struct uart_state *state) : port_(state ? uart_port_ref(state) : nullptr) {}
	~UartPortRef()
	{
		if (port_)
			uart_port_deref(port_);
	}
	UartPortRef(const UartPortRef &) = delete;
	UartPortRef &operator=(const UartPortRef &) = delete;
	struct uart_port *get() const { return port_; }

private:
	struct uart_port *port_;
};

// A port reference and the port lock for a scope.
class UartPortRefLock {
public:
	explicit UartPortRefLock(struct uart_state *state) : ref_(state)
	{
		if (ref_.get())
			uart_port_lock_irqsave(ref_.get(), &flags_);
	}
	~UartPortRefLock()
	{
		if (ref_.get())
			uart_port_unlock_irqrestore(ref_.get(), flags_);
	}
	UartPortRefLock(const UartPortRefLock &) = delete;
	UartPortRefLock &operator=(const UartPortRefLock &) = delete;
	struct uart_port *get() const { return ref_.get(); }

private:
	UartPortRef ref_;
	unsigned long flags_ = 0;
};

static unsigned int fifo_len(struct uart_state *state)
{
	struct __kfifo *f = &state->port.xmit_fifo.kfifo;
	return f->data ? f->in - f->out : 0;
}

static unsigned int fifo_avail(struct uart_state *state)
{
	struct __kfifo *f = &state->port.xmit_fifo.kfifo;
	return f->data ? (f->mask + 1) - (f->in - f->out) : 0;
}

// Powers the port up or down through its driver, once per change.
static void uart_change_pm(struct uart_state *state, enum uart_pm_state pm_state)
{
	struct uart_port *port = state->uart_port;

	if (state->pm_state != pm_state) {
		if (port && port->ops->pm)
			port->ops->pm(port, pm_state, (unsigned int)state->pm_state);
		state->pm_state = pm_state;
	}
}

extern "C" void uart_write_wakeup(struct uart_port *port)
{
	struct uart_state *state = port->state;
	BUG_ON(!state);
	tty_port_tty_wakeup(&state->port);
}

static void uart_stop(struct tty_struct *tty)
{
	UartPortRefLock port(tty_uart_state(tty));
	if (port.get())
		port.get()->ops->stop_tx(port.get());
}

static void __uart_start(struct uart_state *state)
{
	struct uart_port *port = state->uart_port;
	if (port && !uart_tx_stopped(port))
		port->ops->start_tx(port);
}

static void uart_start(struct tty_struct *tty)
{
	struct uart_state *state = tty_uart_state(tty);
	UartPortRefLock port(state);
	if (port.get())
		__uart_start(state);
}

static void uart_update_mctrl(struct uart_port *port, unsigned int set, unsigned int clear)
{
	unsigned long flags;
	uart_port_lock_irqsave(port, &flags);
	unsigned int old = port->mctrl;
	port->mctrl = (old & ~clear) | set;
	if (old != port->mctrl)
		port->ops->set_mctrl(port, port->mctrl);
	uart_port_unlock_irqrestore(port, flags);
}

#define uart_set_mctrl(port, set) uart_update_mctrl(port, set, 0)
#define uart_clear_mctrl(port, clear) uart_update_mctrl(port, 0, clear)

static void uart_port_dtr_rts(struct uart_port *uport, bool active)
{
	if (active)
		uart_set_mctrl(uport, TIOCM_DTR | TIOCM_RTS);
	else
		uart_clear_mctrl(uport, TIOCM_DTR | TIOCM_RTS);
}

static void uart_change_line_settings(struct tty_struct *tty, struct uart_state *state,
				      const struct ktermios *old_termios)
{
	struct uart_port *uport = state->uart_port;
	struct ktermios *termios = &tty->termios;

	if (!uport)
		return;
	uport->ops->set_termios(uport, termios, old_termios);

	unsigned long flags;
	uart_port_lock_irqsave(uport, &flags);
	if (termios->c_cflag & CHWFLOW)
		uport->status |= UART_STAT_CTS_FLOW;
	else
		uport->status &= ~UART_STAT_CTS_FLOW;
	if (termios->c_cflag & CLOCAL)
		uport->status &= ~UART_STAT_DCD_WATCH;
	else
		uport->status |= UART_STAT_DCD_WATCH;
	uart_port_unlock_irqrestore(uport, flags);
}

// Starts the hardware of a line at its first open (port mutex held).
static int uart_port_startup(struct tty_struct *tty, struct uart_state *state, bool init_hw)
{
	struct uart_port *uport = state->uart_port;
	int retval;

	if (uport->type == PORT_UNKNOWN)
		return 1;

	uart_change_pm(state, UART_PM_STATE_ON);
	retval = tty_port_alloc_xmit_buf(&state->port);
	if (retval)
		return retval;

	retval = uport->ops->startup(uport);
	if (retval == 0) {
		if (uart_console(uport) && uport->cons->cflag) {
			tty->termios.c_cflag = uport->cons->cflag;
			tty->termios.c_ispeed = uport->cons->ispeed;
			tty->termios.c_ospeed = uport->cons->ospeed;
			uport->cons->cflag = 0;
			uport->cons->ispeed = 0;
			uport->cons->ospeed = 0;
		}
		uart_change_line_settings(tty, state, nullptr);
		if (init_hw && C_FLAG(tty, CSPEEDMASK))
			uart_port_dtr_rts(uport, true);
	}

	// An administrator may still open a line whose start-up failed, to
	// reconfigure it.
	if (retval && capable(TTY_CAP_SYS_ADMIN))
		return 1;
	return retval;
}

static int uart_startup(struct tty_struct *tty, struct uart_state *state, bool init_hw)
{
	struct tty_port *port = &state->port;
	if (!tty_port_initialized(port)) {
		int retval = uart_port_startup(tty, state, init_hw);
		if (retval) {
			set_bit(TTY_FLAG_IO_ERROR, &tty->flags);
			return retval;
		}
	}
	if (!state->uart_port)
		return -EIO;
	serial_base_port_startup(state->uart_port);
	return 0;
}

// Modem-status waiters must not sleep on a port whose interrupt goes away;
// the console writer does not need the port started.
static void uart_port_shutdown(struct tty_port *port)
{
	struct uart_state *state = container_of(port, struct uart_state, port);
	struct uart_port *uport = state->uart_port;

	wake_up_interruptible(&port->delta_msr_wait);
	if (uport) {
		uport->ops->shutdown(uport);
		if (uport->irq)
			synchronize_irq(uport->irq);
	}
}

static void uart_shutdown(struct tty_struct *tty, struct uart_state *state)
{
	struct uart_port *uport = state->uart_port;
	struct tty_port *port = &state->port;

	if (tty)
		set_bit(TTY_FLAG_IO_ERROR, &tty->flags);
	if (uport)
		serial_base_port_shutdown(uport);

	if (tty_port_initialized(port)) {
		clear_bit(TTY_PORT_FLAG_INITIALIZED, &port->iflags);
		if (uport) {
			// The console keeps the line settings for the next open.
			if (uart_console(uport) && tty) {
				uport->cons->cflag = (int)tty->termios.c_cflag;
				uport->cons->ispeed = tty->termios.c_ispeed;
				uport->cons->ospeed = tty->termios.c_ospeed;
			}
			if (!tty || C_FLAG(tty, HUPCL))
				uart_port_dtr_rts(uport, false);
		}
		uart_port_shutdown(port);
	}
	clear_bit(TTY_PORT_FLAG_SUSPENDED, &port->iflags);
	tty_port_free_xmit_buf(port);
}

static ssize_t uart_write(struct tty_struct *tty, const u8 *buf, size_t count)
{
	struct uart_state *state = tty_uart_state(tty);
	size_t ret = 0;

	if (WARN_ON(!state))
		return -EL3HLT;

	UartPortRefLock port(state);
	if (!port.get() || !state->port.xmit_fifo.kfifo.data)
		return 0;
	ret = __kfifo_in(&state->port.xmit_fifo.kfifo, buf, (unsigned int)count);
	__uart_start(state);
	return (ssize_t)ret;
}

static int uart_put_char(struct tty_struct *tty, u8 c)
{
	struct uart_state *state = tty_uart_state(tty);
	UartPortRefLock port(state);

	if (!port.get() || !state->port.xmit_fifo.kfifo.data)
		return 0;
	return (int)__kfifo_in(&state->port.xmit_fifo.kfifo, &c, 1);
}

static void uart_flush_chars(struct tty_struct *tty)
{
	uart_start(tty);
}

static unsigned int uart_write_room(struct tty_struct *tty)
{
	struct uart_state *state = tty_uart_state(tty);
	UartPortRefLock port(state);

	return port.get() ? fifo_avail(state) : 0;
}

static unsigned int uart_chars_in_buffer(struct tty_struct *tty)
{
	struct uart_state *state = tty_uart_state(tty);
	UartPortRefLock port(state);

	return port.get() ? fifo_len(state) : 0;
}

static void uart_flush_buffer(struct tty_struct *tty)
{
	struct uart_state *state = tty_uart_state(tty);

	if (WARN_ON(!state))
		return;
	{
		UartPortRefLock port(state);
		if (!port.get())
			return;
		state->port.xmit_fifo.kfifo.in = state->port.xmit_fifo.kfifo.out;
		if (port.get()->ops->flush_buffer)
			port.get()->ops->flush_buffer(port.get());
	}
	tty_port_tty_wakeup(&state->port);
}

static void uart_send_xchar(struct tty_struct *tty, u8 ch)
{
	UartPortRef ref(tty_uart_state(tty));
	struct uart_port *port = ref.get();
	unsigned long flags;

	if (!port)
		return;
	if (port->ops->send_xchar) {
		port->ops->send_xchar(port, (char)ch);
	} else {
		uart_port_lock_irqsave(port, &flags);
		port->x_char = ch;
		if (ch)
			port->ops->start_tx(port);
		uart_port_unlock_irqrestore(port, flags);
	}
}

// A port whose hardware does its own flow control (or that wants every
// throttle) gets the driver's hook; the core does the rest by hand.
static unsigned int uart_throttle_mask(struct tty_struct *tty)
{
	unsigned int mask = UART_STAT_SYNC_FIFO;
	if (I_FLAG(tty, IXOFF))
		mask |= UART_STAT_HW_XOFF;
	if (C_FLAG(tty, CHWFLOW))
		mask |= UART_STAT_HW_RTS;
	return mask;
}

static void uart_throttle(struct tty_struct *tty)
{
	UartPortRef ref(tty_uart_state(tty));
	struct uart_port *port = ref.get();
	if (!port)
		return;
	unsigned int mask = uart_throttle_mask(tty);
	if (port->status & mask) {
		port->ops->throttle(port);
		mask &= ~port->status;
	}
	if (mask & UART_STAT_HW_RTS)
		uart_clear_mctrl(port, TIOCM_RTS);
	if (mask & UART_STAT_HW_XOFF)
		uart_send_xchar(tty, CC_CHAR(tty, VSTOP));
}

static void uart_unthrottle(struct tty_struct *tty)
{
	UartPortRef ref(tty_uart_state(tty));
	struct uart_port *port = ref.get();
	if (!port)
		return;
	unsigned int mask = uart_throttle_mask(tty);
	if (port->status & mask) {
		port->ops->unthrottle(port);
		mask &= ~port->status;
	}
	if (mask & UART_STAT_HW_RTS)
		uart_set_mctrl(port, TIOCM_RTS);
	if (mask & UART_STAT_HW_XOFF)
		uart_send_xchar(tty, CC_CHAR(tty, VSTART));
}

static int uart_tiocmget(struct tty_struct *tty)
{
	struct uart_state *state = tty_uart_state(tty);
	struct tty_port *port = &state->port;
	struct uart_port *uport = state->uart_port;
	int result = -EIO;

	MutexGuard g(&port->mutex);
	if (!uport || tty_io_error(tty))
		return result;
	unsigned long flags;
	uart_port_lock_irqsave(uport, &flags);
	result = (int)uport->mctrl;
	result |= (int)uport->ops->get_mctrl(uport);
	uart_port_unlock_irqrestore(uport, flags);
	return result;
}

static int uart_tiocmset(struct tty_struct *tty, unsigned int set, unsigned int clear)
{
	struct uart_state *state = tty_uart_state(tty);
	struct tty_port *port = &state->port;
	struct uart_port *uport = state->uart_port;

	MutexGuard g(&port->mutex);
	if (!uport || tty_io_error(tty))
		return -EIO;
	uart_update_mctrl(uport, set, clear);
	return 0;
}

static int uart_break_ctl(struct tty_struct *tty, int break_state)
{
	struct uart_state *state = tty_uart_state(tty);
	struct tty_port *port = &state->port;
	struct uart_port *uport = state->uart_port;

	MutexGuard g(&port->mutex);
	if (!uport)
		return -EIO;
	if (uport->type != PORT_UNKNOWN && uport->ops->break_ctl)
		uport->ops->break_ctl(uport, break_state);
	return 0;
}

static int uart_get_info(struct tty_port *port, struct serial_struct *retinfo)
{
	struct uart_state *state = container_of(port, struct uart_state, port);
	struct uart_port *uport;

	memset(retinfo, 0, sizeof(*retinfo));
	MutexGuard g(&port->mutex);
	uport = state->uart_port;
	if (!uport)
		return -ENODEV;
	retinfo->type = (int)uport->type;
	retinfo->line = (int)uport->line;
	retinfo->port = (unsigned int)uport->iobase;
	retinfo->port_high = (unsigned int)((u64)uport->iobase >> 32);
	retinfo->irq = (int)uport->irq;
	retinfo->flags = (int)uport->flags;
	retinfo->xmit_fifo_size = (int)uport->fifosize;
	retinfo->baud_base = (int)(uport->uartclk / 16);
	retinfo->close_delay = (unsigned short)(port->close_delay * 100 / HZ);
	retinfo->closing_wait = port->closing_wait == TTY_PORT_CLOSING_WAIT_NONE
					? TTY_PORT_CLOSING_WAIT_NONE
					: (unsigned short)(port->closing_wait * 100 / HZ);
	retinfo->custom_divisor = (int)uport->custom_divisor;
	retinfo->hub6 = uport->hub6;
	retinfo->io_type = (char)uport->iotype;
	retinfo->iomem_reg_shift = uport->regshift;
	retinfo->iomem_base = (unsigned char *)(unsigned long)uport->mapbase;
	return 0;
}

static int uart_get_serial(struct tty_struct *tty, struct serial_struct *ss)
{
	struct uart_state *state = tty_uart_state(tty);
	return uart_get_info(&state->port, ss);
}

static void uart_set_termios(struct tty_struct *tty, const struct ktermios *old_termios)
{
	struct uart_state *state = tty_uart_state(tty);
	struct uart_port *uport = state->uart_port;
	unsigned int cflag = tty->termios.c_cflag;

	if (!uport)
		return;

	// Nothing the hardware cares about changed.
	if ((cflag ^ old_termios->c_cflag) == 0 && tty->termios.c_ospeed == old_termios->c_ospeed &&
	    tty->termios.c_ispeed == old_termios->c_ispeed &&
	    ((tty->termios.c_iflag ^ old_termios->c_iflag) & (IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK)) == 0)
		return;

	uart_change_line_settings(tty, state, old_termios);
	cflag = tty->termios.c_cflag;

	// Dropping to B0 lowers the modem lines; leaving it raises them.
	if ((old_termios->c_cflag & CSPEEDMASK) && !(cflag & CSPEEDMASK)) {
		uart_clear_mctrl(uport, TIOCM_RTS | TIOCM_DTR);
	} else if (!(old_termios->c_cflag & CSPEEDMASK) && (cflag & CSPEEDMASK)) {
		unsigned int mask = TIOCM_DTR;
		if (!(cflag & CHWFLOW) || !tty_throttled(tty))
			mask |= TIOCM_RTS;
		uart_set_mctrl(uport, mask);
	}
}

static void uart_close(struct tty_struct *tty, struct file *filp)
{
	struct uart_state *state = tty_uart_state(tty);
	if (!state)
		return;
	tty_port_close(tty->port, tty, filp);
}

static void uart_tty_port_shutdown(struct tty_port *port)
{
	struct uart_state *state = container_of(port, struct uart_state, port);
	struct uart_port *uport = state->uart_port;

	if (WARN(!uport, "detached port still initialized!\n"))
		return;
	{
		unsigned long flags;
		uart_port_lock_irqsave(uport, &flags);
		if (uport->ops->stop_rx)
			uport->ops->stop_rx(uport);
		uart_port_unlock_irqrestore(uport, flags);
	}
	uart_shutdown(nullptr, state);
	uart_change_pm(state, UART_PM_STATE_OFF);
}

// Sleeps a fifth of a character time between looks at the transmitter;
// without CTS flow control (which may hold the line for ever) it gives up
// after twice the time a full FIFO takes.
static void uart_wait_until_sent(struct tty_struct *tty, int timeout)
{
	UartPortRef ref(tty_uart_state(tty));
	struct uart_port *port = ref.get();

	if (!port || port->type == PORT_UNKNOWN || port->fifosize == 0)
		return;

	unsigned long char_time = nsecs_to_jiffies(port->frame_time / 5);
	if (!char_time)
		char_time = 1;
	if (timeout && (unsigned long)timeout < char_time)
		char_time = (unsigned long)timeout;

	if (!(port->status & UART_STAT_CTS_FLOW)) {
		unsigned long fifo_time =
			nsecs_to_jiffies((u64)port->frame_time * port->fifosize + 20000000ULL);
		if (!fifo_time)
			fifo_time = 1;
		if (timeout == 0 || (unsigned long)timeout > 2 * fifo_time)
			timeout = (int)(2 * fifo_time);
	}
	unsigned long expire = jiffies + (unsigned long)timeout;

	while (!port->ops->tx_empty(port)) {
		schedule_timeout_interruptible((long)char_time);
		if (signal_pending(current))
			break;
		if (timeout && time_after(jiffies, expire))
			break;
	}
}

static void uart_hangup(struct tty_struct *tty)
{
	struct uart_state *state = tty_uart_state(tty);
	struct tty_port *port = &state->port;

	MutexGuard g(&port->mutex);
	if (tty_port_active(port)) {
		uart_flush_buffer(tty);
		uart_shutdown(tty, state);
		{
			SpinLockIrqSaveGuard lg(&port->lock);
			port->count = 0;
		}
		clear_bit(TTY_PORT_FLAG_ACTIVE, &port->iflags);
		tty_port_tty_set(port, nullptr);
		if (state->uart_port && !uart_console(state->uart_port))
			uart_change_pm(state, UART_PM_STATE_OFF);
		wake_up_interruptible(&port->open_wait);
		wake_up_interruptible(&port->delta_msr_wait);
	}
}

static bool uart_carrier_raised(struct tty_port *port)
{
	struct uart_state *state = container_of(port, struct uart_state, port);
	UartPortRefLock uport(state);

	// Without a port an open waiting for carrier would wait for ever.
	if (WARN_ON(!uport.get()))
		return true;
	if (uport.get()->ops->enable_ms)
		uport.get()->ops->enable_ms(uport.get());
	return (uport.get()->ops->get_mctrl(uport.get()) & TIOCM_CD) != 0;
}

static void uart_dtr_rts(struct tty_port *port, bool active)
{
	UartPortRef uport(container_of(port, struct uart_state, port));
	if (uport.get())
		uart_port_dtr_rts(uport.get(), active);
}

static int uart_install(struct tty_driver *driver, struct tty_struct *tty)
{
	struct uart_driver *drv = (struct uart_driver *)driver->driver_state;
	struct uart_state *state = drv->state + tty->index;

	tty->driver_data = state;
	return tty_standard_install(driver, tty);
}

static int uart_open(struct tty_struct *tty, struct file *filp)
{
	struct uart_state *state = tty_uart_state(tty);
	int retval = tty_port_open(&state->port, tty, filp);
	if (retval > 0)
		retval = 0;
	return retval;
}

static int uart_port_activate(struct tty_port *port, struct tty_struct *tty)
{
	struct uart_state *state = container_of(port, struct uart_state, port);
	struct uart_port *uport = state->uart_port;

	if (!uport || uport->flags & UART_FLAG_DEAD)
		return -ENXIO;
	return uart_startup(tty, state, true);
}

static int uart_get_icount(struct tty_struct *tty, struct serial_icounter_struct *icount)
{
	struct uart_port *uport = uart_port_of(tty);
	struct uart_icount cnow;
	unsigned long flags;

	if (!uport)
		return -EIO;
	uart_port_lock_irqsave(uport, &flags);
	memcpy(&cnow, &uport->icount, sizeof(cnow));
	uart_port_unlock_irqrestore(uport, flags);

	icount->cts = (int)cnow.cts;
	icount->dsr = (int)cnow.dsr;
	icount->rng = (int)cnow.rng;
	icount->dcd = (int)cnow.dcd;
	icount->rx = (int)cnow.rx;
	icount->tx = (int)cnow.tx;
	icount->frame = (int)cnow.frame;
	icount->overrun = (int)cnow.overrun;
	icount->parity = (int)cnow.parity;
	icount->brk = (int)cnow.brk;
	icount->buf_overrun = (int)cnow.buf_overrun;
	return 0;
}

// Users of a line: its opens and the openers waiting for carrier.
static int uart_port_users(struct tty_port *port)
{
	return port->count + port->blocked_open;
}

// Starts a line again after its settings changed; a port that has no
// type to start is not an error.
static int uart_restart_line(struct tty_struct *tty, struct uart_state *state)
{
	int ret = uart_startup(tty, state, true);
	if (ret == 0)
		set_bit(TTY_PORT_FLAG_INITIALIZED, &state->port.iflags);
	return ret > 0 ? 0 : ret;
}

// Takes what a set-serial asks for, under the termios lock and the line's
// mutex. An unprivileged caller may change only the speed flags and the
// custom divisor.
static int uart_set_info(struct tty_struct *tty, struct tty_port *port, struct uart_state *state,
			 struct serial_struct *new_info)
{
	struct uart_port *uport = state->uart_port;
	unsigned long new_port;
	unsigned int change_irq, change_port, closing_wait;
	unsigned int old_custom_divisor, close_delay;
	u64 old_flags, new_flags;
	int retval;

	if (!uport)
		return -EIO;

	new_port = (unsigned long)new_info->port;
	new_port += (unsigned long)new_info->port_high << 32;

	new_info->irq = new_info->irq == 2 ? 9 : new_info->irq;
	close_delay = (unsigned int)new_info->close_delay * HZ / 100;
	closing_wait = new_info->closing_wait == TTY_PORT_CLOSING_WAIT_NONE
			       ? TTY_PORT_CLOSING_WAIT_NONE
			       : (unsigned int)new_info->closing_wait * HZ / 100;

	change_irq = !(uport->flags & UART_FLAG_FIXED_ADDRESS) && new_info->irq != (int)uport->irq;
	change_port = !(uport->flags & UART_FLAG_FIXED_ADDRESS) &&
		      (new_port != uport->iobase ||
		       (unsigned long)new_info->iomem_base != uport->mapbase ||
		       new_info->hub6 != uport->hub6 || (unsigned char)new_info->io_type != uport->iotype ||
		       new_info->iomem_reg_shift != uport->regshift ||
		       (unsigned int)new_info->type != uport->type);

	old_flags = uport->flags;
	new_flags = (u64)(s64)new_info->flags;
	old_custom_divisor = uport->custom_divisor;

	if (!(uport->flags & UART_FLAG_FIXED_ADDRESS)) {
		unsigned int uartclk = (unsigned int)new_info->baud_base * 16;
		if (uartclk == 0)
			return -EINVAL;
	}

	if (!capable(TTY_CAP_SYS_ADMIN)) {
		if (change_irq || change_port ||
		    (unsigned int)new_info->baud_base != uport->uartclk / 16 ||
		    close_delay != port->close_delay || closing_wait != port->closing_wait ||
		    (new_info->xmit_fifo_size && (unsigned int)new_info->xmit_fifo_size != uport->fifosize) ||
		    ((new_flags ^ old_flags) & ~UART_FLAG_USR_MASK))
			return -EPERM;
		uport->flags = (uport->flags & ~UART_FLAG_USR_MASK) | (new_flags & UART_FLAG_USR_MASK);
		uport->custom_divisor = (unsigned int)new_info->custom_divisor;
		goto check_and_exit;
	}

	if (change_irq || change_port) {
		retval = security_locked_down(LOCKDOWN_TIOCSSERIAL);
		if (retval)
			return retval;
	}

	retval = 0;
	if (uport->ops->verify_port)
		retval = uport->ops->verify_port(uport, new_info);
	if (new_info->irq >= nr_irqs || new_info->irq < 0 || new_info->baud_base < 9600)
		retval = -EINVAL;
	if (retval)
		return retval;

	if (change_port || change_irq) {
		// The line must be idle for its hardware to move.
		if (uart_port_users(port) > 1)
			return -EBUSY;
		uart_shutdown(tty, state);
	}

	if (change_port) {
		unsigned long old_iobase = uport->iobase;
		resource_size_t old_mapbase = uport->mapbase;
		unsigned int old_type = uport->type;
		unsigned char old_hub6 = uport->hub6;
		unsigned char old_iotype = uport->iotype;
		unsigned char old_shift = uport->regshift;

		if (old_type != PORT_UNKNOWN && uport->ops->release_port)
			uport->ops->release_port(uport);

		uport->iobase = new_port;
		uport->type = (unsigned int)new_info->type;
		uport->hub6 = (unsigned char)new_info->hub6;
		uport->iotype = (unsigned char)new_info->io_type;
		uport->regshift = (unsigned char)new_info->iomem_reg_shift;
		uport->mapbase = (unsigned long)new_info->iomem_base;

		if (uport->type != PORT_UNKNOWN && uport->ops->request_port) {
			retval = uport->ops->request_port(uport);
		} else {
			retval = 0;
		}
		if (retval) {
			// Put the old address back and take its resources again.
			uport->iobase = old_iobase;
			uport->type = old_type;
			uport->hub6 = old_hub6;
			uport->iotype = old_iotype;
			uport->regshift = old_shift;
			uport->mapbase = old_mapbase;
			if (old_type != PORT_UNKNOWN) {
				retval = uport->ops->request_port ? uport->ops->request_port(uport) : 0;
				if (retval)
					uport->type = PORT_UNKNOWN;
				return -EBUSY;
			}
			return retval;
		}
	}

	if (change_irq)
		uport->irq = (unsigned int)new_info->irq;
	if (!(uport->flags & UART_FLAG_FIXED_ADDRESS))
		uport->uartclk = (unsigned int)new_info->baud_base * 16;
	uport->flags = (uport->flags & ~UART_FLAG_CHANGE_MASK) | (new_flags & UART_FLAG_CHANGE_MASK);
	uport->custom_divisor = (unsigned int)new_info->custom_divisor;
	port->close_delay = close_delay;
	port->closing_wait = closing_wait;
	if (new_info->xmit_fifo_size)
		uport->fifosize = (unsigned int)new_info->xmit_fifo_size;

check_and_exit:
	if (uport->type == PORT_UNKNOWN)
		return 0;
	if (tty_port_initialized(port)) {
		if (((old_flags ^ uport->flags) & UART_FLAG_ALT_SPEED_MASK) ||
		    old_custom_divisor != uport->custom_divisor) {
			if (uport->flags & UART_FLAG_ALT_SPEED_MASK)
				pr_notice_ratelimited("%s sets custom speed on %s. This is deprecated.\n",
						      current->comm, tty_name(tty));
			uart_change_line_settings(tty, state, nullptr);
		}
		return 0;
	}
	return uart_restart_line(tty, state);
}

static int uart_set_info_user(struct tty_struct *tty, struct serial_struct *ss)
{
	struct uart_state *state = tty_uart_state(tty);
	struct tty_port *port = &state->port;

	WriteSemGuard t(&tty->termios_rwsem);
	MutexGuard g(&port->mutex);
	return uart_set_info(tty, port, state, ss);
}

// Detects the port's type again, on a line opened only by the caller.
static int uart_do_autoconfig(struct tty_struct *tty, struct uart_state *state)
{
	struct tty_port *port = &state->port;
	int flags;

	if (!capable(TTY_CAP_SYS_ADMIN))
		return -EPERM;
	MutexGuard g(&port->mutex);
	struct uart_port *uport = state->uart_port;
	if (!uport)
		return -EIO;
	if (uart_port_users(port) != 1)
		return -EBUSY;

	uart_shutdown(tty, state);
	if (uport->type != PORT_UNKNOWN && uport->ops->release_port)
		uport->ops->release_port(uport);
	flags = UART_CONFIG_TYPE;
	if (uport->flags & UART_FLAG_PROBE_IRQ)
		flags |= UART_CONFIG_IRQ;
	uport->ops->config_port(uport, flags);

	return uart_restart_line(tty, state);
}

// Sleeps until one of the modem lines in `arg` changes, as the counters
// that the driver's modem-status handling raises show.
static int uart_wait_modem_status(struct uart_state *state, unsigned long arg)
{
	struct uart_port *uport = state->uart_port;
	struct tty_port *port = &state->port;
	struct uart_icount cprev, cnow;
	unsigned long flags;
	int ret;

	if (!uport)
		return -EIO;
	uart_port_lock_irqsave(uport, &flags);
	memcpy(&cprev, &uport->icount, sizeof(cprev));
	if (uport->ops->enable_ms)
		uport->ops->enable_ms(uport);
	uart_port_unlock_irqrestore(uport, flags);

	struct wait_queue_entry wait;
	init_wait_entry(&wait, 0);
	for (;;) {
		prepare_to_wait(&port->delta_msr_wait, &wait, TASK_INTERRUPTIBLE);
		uart_port_lock_irqsave(uport, &flags);
		memcpy(&cnow, &uport->icount, sizeof(cnow));
		uart_port_unlock_irqrestore(uport, flags);
		if (((arg & TIOCM_RI) && cnow.rng != cprev.rng) ||
		    ((arg & TIOCM_DSR) && cnow.dsr != cprev.dsr) ||
		    ((arg & TIOCM_CD) && cnow.dcd != cprev.dcd) ||
		    ((arg & TIOCM_CTS) && cnow.cts != cprev.cts)) {
			ret = 0;
			break;
		}
		schedule();
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		cprev = cnow;
	}
	finish_wait(&port->delta_msr_wait, &wait);
	return ret;
}

static int uart_get_lsr_info(struct tty_struct *tty, struct uart_state *state, UserPtr<unsigned int> value)
{
	struct uart_port *uport = state->uart_port;
	unsigned int result = uport->ops->tx_empty(uport);

	// Characters still queued, or an XON/XOFF waiting, mean the line is
	// not idle whatever the transmitter says.
	if (uport->x_char ||
	    (uart_circ_chars_pending(uport) > 0 && !uart_tx_stopped(uport)))
		result &= ~TTYIOC_LSR_TEMT;
	return put_user(result, value);
}

extern "C" void uart_sanitize_serial_rs485(struct uart_port *port, struct serial_rs485 *rs485)
{
	u32 supported_flags = port->rs485_supported.flags;

	if (!(rs485->flags & SER_RS485_ENABLED)) {
		memset(rs485, 0, sizeof(*rs485));
		return;
	}
	if (rs485->flags & SER_RS485_MODE_RS422) {
		rs485->flags &= (SER_RS485_ENABLED | SER_RS485_MODE_RS422 | SER_RS485_TERMINATE_BUS);
		return;
	}
	rs485->flags &= supported_flags;

	// Exactly one RTS mode.
	if (!(rs485->flags & SER_RS485_RTS_ON_SEND) == !(rs485->flags & SER_RS485_RTS_AFTER_SEND)) {
		if (supported_flags & SER_RS485_RTS_ON_SEND) {
			rs485->flags |= SER_RS485_RTS_ON_SEND;
			rs485->flags &= ~SER_RS485_RTS_AFTER_SEND;
			pr_warn_ratelimited("%s (%u): invalid RTS setting, using RTS_ON_SEND instead\n",
					    port->name ? port->name : "uart", port->line);
		} else {
			rs485->flags |= SER_RS485_RTS_AFTER_SEND;
			rs485->flags &= ~SER_RS485_RTS_ON_SEND;
			pr_warn_ratelimited("%s (%u): invalid RTS setting, using RTS_AFTER_SEND instead\n",
					    port->name ? port->name : "uart", port->line);
		}
	}

	struct {
		u32 *delay;
		u32 supported;
		const char *what;
	} delays[] = {
		{&rs485->delay_rts_before_send, port->rs485_supported.delay_rts_before_send, "before"},
		{&rs485->delay_rts_after_send, port->rs485_supported.delay_rts_after_send, "after"},
	};
	for (auto &d : delays) {
		if (!d.supported) {
			if (*d.delay)
				pr_warn_ratelimited("%s (%u): RTS delay %s sending not supported\n",
						    port->name ? port->name : "uart", port->line, d.what);
			*d.delay = 0;
		} else if (*d.delay > 100) {
			*d.delay = 100;
			pr_warn_ratelimited("%s (%u): RTS delay %s sending clamped to %u ms\n",
					    port->name ? port->name : "uart", port->line, d.what, *d.delay);
		}
	}
	memset(rs485->padding0, 0, sizeof(rs485->padding0));
	memset(rs485->padding1, 0, sizeof(rs485->padding1));
}

static int uart_check_rs485_flags(struct uart_port *port, const struct serial_rs485 *rs485)
{
	u32 flags = rs485->flags;

	// Flags the port cannot do are an error, except the old ones.
	if ((flags & ~port->rs485_supported.flags) & ~SER_RS485_LEGACY_FLAGS)
		return -EINVAL;
	if ((flags & (SER_RS485_ADDR_RECV | SER_RS485_ADDR_DEST)) && !(flags & SER_RS485_ADDRB))
		return -EINVAL;
	if (rs485->addr_recv && !(flags & SER_RS485_ADDR_RECV))
		return -EINVAL;
	if (rs485->addr_dest && !(flags & SER_RS485_ADDR_DEST))
		return -EINVAL;
	return 0;
}

static int uart_set_rs485_config(struct tty_struct *tty, struct uart_port *port,
				 UserPtr<struct serial_rs485> rs485_user)
{
	struct serial_rs485 rs485;
	unsigned long flags;
	int ret;

	if (!(port->rs485_supported.flags & SER_RS485_ENABLED))
		return -ENOTTY;
	if (copy_from_user(&rs485, rs485_user, sizeof(rs485)))
		return -EFAULT;
	ret = uart_check_rs485_flags(port, &rs485);
	if (ret)
		return ret;
	uart_sanitize_serial_rs485(port, &rs485);

	uart_port_lock_irqsave(port, &flags);
	ret = port->rs485_config ? port->rs485_config(port, &tty->termios, &rs485) : -ENOTTY;
	if (!ret) {
		port->rs485 = rs485;
		if (!(rs485.flags & SER_RS485_ENABLED))
			port->ops->set_mctrl(port, port->mctrl);
	}
	uart_port_unlock_irqrestore(port, flags);
	if (ret)
		return ret;
	if (copy_to_user(rs485_user, &port->rs485, sizeof(port->rs485)))
		return -EFAULT;
	return 0;
}

static int uart_get_iso7816_config(struct uart_port *port, UserPtr<struct serial_iso7816> iso7816)
{
	struct serial_iso7816 aux;
	unsigned long flags;

	if (!port->iso7816_config)
		return -ENOTTY;
	uart_port_lock_irqsave(port, &flags);
	aux = port->iso7816;
	uart_port_unlock_irqrestore(port, flags);
	if (copy_to_user(iso7816, &aux, sizeof(aux)))
		return -EFAULT;
	return 0;
}

static int uart_set_iso7816_config(struct uart_port *port, UserPtr<struct serial_iso7816> iso7816_user)
{
	struct serial_iso7816 iso7816;
	unsigned long flags;
	int ret;

	if (!port->iso7816_config)
		return -ENOTTY;
	if (copy_from_user(&iso7816, iso7816_user, sizeof(iso7816)))
		return -EFAULT;
	for (u32 r : iso7816.reserved)
		if (r)
			return -EINVAL;
	uart_port_lock_irqsave(port, &flags);
	ret = port->iso7816_config(port, &iso7816);
	uart_port_unlock_irqrestore(port, flags);
	if (ret)
		return ret;
	if (copy_to_user(iso7816_user, &port->iso7816, sizeof(port->iso7816)))
		return -EFAULT;
	return 0;
}

static int uart_ioctl_port(struct tty_struct *tty, struct uart_state *state, unsigned int cmd,
			   unsigned long arg)
{
	struct tty_port *port = &state->port;
	UserPtr<void> uarg = UserPtr<void>::from_addr(arg);

	MutexGuard g(&port->mutex);
	struct uart_port *uport = state->uart_port;
	if (!uport || tty_io_error(tty))
		return -EIO;

	switch (cmd) {
	case TTYIOC_GET_LSR:
		return uart_get_lsr_info(tty, state, user_ptr_cast<unsigned int>(uarg));
	case TTYIOC_GET_RS485: {
		unsigned long flags;
		struct serial_rs485 aux;
		uart_port_lock_irqsave(uport, &flags);
		aux = uport->rs485;
		uart_port_unlock_irqrestore(uport, flags);
		return copy_to_user(user_ptr_cast<struct serial_rs485>(uarg), &aux, sizeof(aux)) ? -EFAULT : 0;
	}
	case TTYIOC_SET_RS485:
		return uart_set_rs485_config(tty, uport, user_ptr_cast<struct serial_rs485>(uarg));
	case TTYIOC_GET_ISO7816:
		return uart_get_iso7816_config(uport, user_ptr_cast<struct serial_iso7816>(uarg));
	case TTYIOC_SET_ISO7816:
		return uart_set_iso7816_config(uport, user_ptr_cast<struct serial_iso7816>(uarg));
	default:
		if (uport->ops->ioctl)
			return uport->ops->ioctl(uport, cmd, arg);
		return -ENOIOCTLCMD;
	}
}

static int uart_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
	struct uart_state *state = tty_uart_state(tty);

	if (cmd == TTYIOC_SERIAL_CONFIG) {
		WriteSemGuard t(&tty->termios_rwsem);
		return uart_do_autoconfig(tty, state);
	}
	if (tty_io_error(tty))
		return -EIO;
	if (cmd == TTYIOC_MODEM_WAIT)
		return uart_wait_modem_status(state, arg);
	if (cmd == TTYIOC_SET_RS485) {
		WriteSemGuard t(&tty->termios_rwsem);
		return uart_ioctl_port(tty, state, cmd, arg);
	}
	return uart_ioctl_port(tty, state, cmd, arg);
}

// One line of /proc/tty/driver/<driver> per port: where it is, and for
// the administrator its counters and modem lines.
static void uart_line_info(struct seq_file *m, struct uart_driver *drv, int i)
{
	struct uart_state *state = drv->state + i;
	struct tty_port *port = &state->port;
	unsigned int status;
	char stat_buf[32];

	MutexGuard g(&port->mutex);
	struct uart_port *uport = state->uart_port;
	if (!uport)
		return;

	bool mmio = uport->iotype >= UART_IO_MEM;
	const char *type = uport->ops->type ? uport->ops->type(uport) : nullptr;
	seq_printf(m, "%u: uart:%s %s%08llX irq:%u", uport->line, type ? type : "unknown",
		   mmio ? "mmio:0x" : "port:",
		   mmio ? (unsigned long long)uport->mapbase : (unsigned long long)uport->iobase, uport->irq);
	if (uport->type == PORT_UNKNOWN || !capable(TTY_CAP_SYS_ADMIN)) {
		seq_putc(m, '\n');
		return;
	}

	unsigned long flags;
	uart_port_lock_irqsave(uport, &flags);
	status = uport->ops->get_mctrl(uport);
	uart_port_unlock_irqrestore(uport, flags);

	seq_printf(m, " tx:%u rx:%u", uport->icount.tx, uport->icount.rx);
	if (uport->icount.frame)
		seq_printf(m, " fe:%u", uport->icount.frame);
	if (uport->icount.parity)
		seq_printf(m, " pe:%u", uport->icount.parity);
	if (uport->icount.brk)
		seq_printf(m, " brk:%u", uport->icount.brk);
	if (uport->icount.overrun)
		seq_printf(m, " oe:%u", uport->icount.overrun);
	if (uport->icount.buf_overrun)
		seq_printf(m, " bo:%u", uport->icount.buf_overrun);

	stat_buf[0] = 0;
	stat_buf[1] = 0;
	auto add = [&](bool on, const char *name) {
		if (on)
			strlcat(stat_buf, name, sizeof(stat_buf) - 2);
	};
	add(uport->mctrl & TIOCM_RTS, "|RTS");
	add(status & TIOCM_CTS, "|CTS");
	add(uport->mctrl & TIOCM_DTR, "|DTR");
	add(status & TIOCM_DSR, "|DSR");
	add(status & TIOCM_CD, "|CD");
	add(status & TIOCM_RI, "|RI");
	if (stat_buf[0])
		stat_buf[0] = ' ';
	seq_puts(m, stat_buf);
	seq_putc(m, '\n');
}

static int uart_proc_show(struct seq_file *m, void *v)
{
	struct tty_driver *ttydrv = static_cast<struct tty_driver *>(m->priv);
	struct uart_driver *drv = static_cast<struct uart_driver *>(ttydrv->driver_state);

	seq_printf(m, "serinfo:1.0 driver%s%s revision:%s\n", "", "", "");
	for (int i = 0; i < drv->nr; i++)
		uart_line_info(m, drv, i);
	return 0;
}

/* ---- Attributes of a serial tty device ---- */

// Every numeric attribute prints one field of the line's serial
// information, as the get-serial call would give it.
enum serial_attr_kind { SA_DEC, SA_UDEC, SA_HEX, SA_HEXL };

struct serial_attr_field {
	const char *name;
	enum serial_attr_kind kind;
	long (*get)(const struct serial_struct *ss);
};

static constexpr struct serial_attr_field serial_attr_fields[] = {
	{"uartclk", SA_DEC, [](const struct serial_struct *ss) -> long { return (long)ss->baud_base * 16; }},
	{"type", SA_DEC, [](const struct serial_struct *ss) -> long { return ss->type; }},
	{"line", SA_DEC, [](const struct serial_struct *ss) -> long { return ss->line; }},
	{"port", SA_HEXL,
	 [](const struct serial_struct *ss) -> long {
		 return (long)(((unsigned long)ss->port_high << 32) | ss->port);
	 }},
	{"irq", SA_DEC, [](const struct serial_struct *ss) -> long { return ss->irq; }},
	{"flags", SA_HEX, [](const struct serial_struct *ss) -> long { return (unsigned int)ss->flags; }},
	{"xmit_fifo_size", SA_DEC, [](const struct serial_struct *ss) -> long { return ss->xmit_fifo_size; }},
	{"close_delay", SA_UDEC, [](const struct serial_struct *ss) -> long { return ss->close_delay; }},
	{"closing_wait", SA_UDEC, [](const struct serial_struct *ss) -> long { return ss->closing_wait; }},
	{"custom_divisor", SA_DEC, [](const struct serial_struct *ss) -> long { return ss->custom_divisor; }},
	{"io_type", SA_UDEC, [](const struct serial_struct *ss) -> long { return (unsigned char)ss->io_type; }},
	{"iomem_base", SA_HEXL, [](const struct serial_struct *ss) -> long { return (long)ss->iomem_base; }},
	{"iomem_reg_shift", SA_UDEC, [](const struct serial_struct *ss) -> long { return ss->iomem_reg_shift; }},
};

static ssize_t serial_field_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct tty_port *port = static_cast<struct tty_port *>(dev_get_drvdata(dev));
	struct serial_struct ss;

	(void)uart_get_info(port, &ss);
	for (const auto &f : serial_attr_fields) {
		if (strcmp(f.name, attr->attr.name) != 0)
			continue;
		long v = f.get(&ss);
		switch (f.kind) {
		case SA_DEC:
			return sysfs_emit(buf, "%d\n", (int)v);
		case SA_UDEC:
			return sysfs_emit(buf, "%u\n", (unsigned int)v);
		case SA_HEX:
			return sysfs_emit(buf, "0x%X\n", (unsigned int)v);
		case SA_HEXL:
			return sysfs_emit(buf, "0x%lX\n", (unsigned long)v);
		}
	}
	return -EIO;
}

static ssize_t console_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct tty_port *port = static_cast<struct tty_port *>(dev_get_drvdata(dev));
	struct uart_state *state = container_of(port, struct uart_state, port);
	bool console = false;

	MutexGuard g(&port->mutex);
	struct uart_port *uport = state->uart_port;
	if (uport)
		console = uart_console(uport) && console_is_registered(uport->cons);
	return sysfs_emit(buf, "%c\n", console ? 'Y' : 'N');
}

// Takes the console off its port, or puts it back on the port it belongs to.
static ssize_t console_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct tty_port *port = static_cast<struct tty_port *>(dev_get_drvdata(dev));
	struct uart_state *state = container_of(port, struct uart_state, port);
	bool user;
	int ret = kstrtobool(buf, &user);
	if (ret)
		return ret;

	MutexGuard g(&port->mutex);
	struct uart_port *uport = state->uart_port;
	if (!uport)
		return -ENXIO;
	bool oldconsole = uart_console(uport) && console_is_registered(uport->cons);
	if (oldconsole && !user) {
		ret = unregister_console(uport->cons);
	} else if (!oldconsole && user) {
		if (uart_console(uport)) {
			uport->console_reinit = 1;
			register_console(uport->cons);
		} else {
			ret = -ENOENT;
		}
	}
	return ret < 0 ? ret : (ssize_t)count;
}

#define SERIAL_FIELD_ATTR(_name) \
	static struct device_attribute dev_attr_##_name = __ATTR(_name, 0444, serial_field_show, nullptr)
SERIAL_FIELD_ATTR(uartclk);
SERIAL_FIELD_ATTR(type);
SERIAL_FIELD_ATTR(line);
SERIAL_FIELD_ATTR(port);
SERIAL_FIELD_ATTR(irq);
SERIAL_FIELD_ATTR(flags);
SERIAL_FIELD_ATTR(xmit_fifo_size);
SERIAL_FIELD_ATTR(close_delay);
SERIAL_FIELD_ATTR(closing_wait);
SERIAL_FIELD_ATTR(custom_divisor);
SERIAL_FIELD_ATTR(io_type);
SERIAL_FIELD_ATTR(iomem_base);
SERIAL_FIELD_ATTR(iomem_reg_shift);
static DEVICE_ATTR_RW(console);

static struct attribute *tty_dev_attrs[] = {
	&dev_attr_uartclk.attr,	      &dev_attr_type.attr,	    &dev_attr_line.attr,
	&dev_attr_port.attr,	      &dev_attr_irq.attr,	    &dev_attr_flags.attr,
	&dev_attr_xmit_fifo_size.attr, &dev_attr_close_delay.attr,	    &dev_attr_closing_wait.attr,
	&dev_attr_custom_divisor.attr, &dev_attr_io_type.attr,	    &dev_attr_iomem_base.attr,
	&dev_attr_iomem_reg_shift.attr, &dev_attr_console.attr,	    nullptr,
};

static const struct attribute_group tty_dev_attr_group = {
	.attrs = tty_dev_attrs,
};


static const struct tty_operations uart_ops = {
	.install = uart_install,
	.open = uart_open,
	.close = uart_close,
	.write = uart_write,
	.put_char = uart_put_char,
	.flush_chars = uart_flush_chars,
	.write_room = uart_write_room,
	.chars_in_buffer = uart_chars_in_buffer,
	.ioctl = uart_ioctl,
	.set_termios = uart_set_termios,
	.throttle = uart_throttle,
	.unthrottle = uart_unthrottle,
	.stop = uart_stop,
	.start = uart_start,
	.hangup = uart_hangup,
	.break_ctl = uart_break_ctl,
	.flush_buffer = uart_flush_buffer,
	.wait_until_sent = uart_wait_until_sent,
	.send_xchar = uart_send_xchar,
	.tiocmget = uart_tiocmget,
	.tiocmset = uart_tiocmset,
	.get_icount = uart_get_icount,
	.get_serial = uart_get_serial,
	.set_serial = uart_set_info_user,
	.proc_show = uart_proc_show,
};

static const struct tty_port_operations uart_port_ops = {
	.carrier_raised = uart_carrier_raised,
	.dtr_rts = uart_dtr_rts,
	.shutdown = uart_tty_port_shutdown,
	.activate = uart_port_activate,
};

extern "C" {

int uart_register_driver(struct uart_driver *drv)
{
	struct tty_driver *normal;
	int retval = -ENOMEM;

	BUG_ON(drv->state);

	drv->state = (struct uart_state *)kcalloc((size_t)drv->nr, sizeof(struct uart_state), GFP_KERNEL);
	if (!drv->state)
		goto out;

	normal = __tty_alloc_driver((unsigned int)drv->nr, drv->owner,
				    TTYDRV_F_REAL_RAW | TTYDRV_F_DYNAMIC_DEV);
	if (IS_ERR(normal)) {
		retval = (int)PTR_ERR(normal);
		goto out_kfree;
	}
	drv->tty_driver = normal;

	normal->driver_name = drv->driver_name;
	normal->name = drv->dev_name;
	normal->major = drv->major;
	normal->minor_start = drv->minor;
	normal->type = TTYDRV_TYPE_SERIAL;
	normal->subtype = TTYDRV_SUB_SERIAL_NORMAL;
	normal->init_termios = tty_std_termios;
	normal->init_termios.c_cflag = B9600 | CS8 | CREAD | HUPCL | CLOCAL;
	normal->init_termios.c_ispeed = normal->init_termios.c_ospeed = 9600;
	normal->driver_state = drv;
	normal->ops = &uart_ops;

	for (int i = 0; i < drv->nr; i++) {
		struct uart_state *state = drv->state + i;
		struct tty_port *port = &state->port;

		tty_port_init(port);
		port->ops = &uart_port_ops;
	}

	retval = tty_register_driver(normal);
	if (retval >= 0)
		return retval;

	for (int i = 0; i < drv->nr; i++)
		tty_port_destroy(&drv->state[i].port);
	tty_driver_kref_put(normal);
out_kfree:
	kfree(drv->state);
	drv->state = nullptr;
out:
	return retval;
}

void uart_unregister_driver(struct uart_driver *drv)
{
	struct tty_driver *p = drv->tty_driver;

	tty_unregister_driver(p);
	tty_driver_kref_put(p);
	for (int i = 0; i < drv->nr; i++)
		tty_port_destroy(&drv->state[i].port);
	kfree(drv->state);
	drv->state = nullptr;
	drv->tty_driver = nullptr;
}

struct tty_driver *uart_console_device(struct console *co, int *index)
{
	struct uart_driver *p = (struct uart_driver *)co->data;
	*index = co->index;
	return p->tty_driver;
}

} // extern "C"

static const char *uart_type(struct uart_port *port)
{
	const char *str = nullptr;
	if (port->ops->type)
		str = port->ops->type(port);
	if (!str)
		str = "unknown";
	return str;
}

static void uart_report_port(struct uart_driver *drv, struct uart_port *port)
{
	char address[64];

	switch (port->iotype) {
	case UART_IO_PORT:
		snprintf(address, sizeof(address), "I/O 0x%lx", port->iobase);
		break;
	case UART_IO_HUB6:
		snprintf(address, sizeof(address), "I/O 0x%lx offset 0x%x", port->iobase, port->hub6);
		break;
	case UART_IO_MEM:
	case UART_IO_MEM16:
	case UART_IO_MEM32:
	case UART_IO_MEM32BE:
		snprintf(address, sizeof(address), "MMIO 0x%llx", (unsigned long long)port->mapbase);
		break;
	default:
		strscpy(address, "*unknown*", sizeof(address));
		break;
	}

	printk(KERN_INFO "%s%s%s at %s (irq = %u, base_baud = %u) is a %s\n", port->dev ? dev_name(port->dev) : "",
	       port->dev ? ": " : "", port->name, address, port->irq, port->uartclk / 16, uart_type(port));
}

static void uart_configure_port(struct uart_driver *drv, struct uart_state *state,
				struct uart_port *port)
{
	unsigned int flags;

	if (!port->iobase && !port->mapbase && !port->membase)
		return;

	flags = 0;
	if (port->flags & UART_FLAG_PROBE_IRQ)
		flags |= UART_CONFIG_IRQ;
	if (port->flags & UART_FLAG_AUTOCONF_ON_ADD) {
		if (!(port->flags & UART_FLAG_FIXED_TYPE)) {
			port->type = PORT_UNKNOWN;
			flags |= UART_CONFIG_TYPE;
		}
		port->ops->config_port(port, (int)flags);
	}

	if (port->type != PORT_UNKNOWN) {
		unsigned long lflags;

		uart_report_port(drv, port);

		uart_change_pm(state, UART_PM_STATE_ON);
		// Keep the modem lines as they are on a console port.
		uart_port_lock_irqsave(port, &lflags);
		port->ops->set_mctrl(port, port->mctrl & TIOCM_DTR);
		uart_port_unlock_irqrestore(port, lflags);

		// A console that registered before its port was known is
		// registered now.
		if (port->cons && !(port->cons->flags & CON_ENABLED))
			register_console(port->cons);

		// The console goes on printing; any other port sleeps until
		// it is opened.
		if (!uart_console(port))
			uart_change_pm(state, UART_PM_STATE_OFF);
	}
}

// Attaches a port whose base-bus devices exist to its line: configures it
// and registers the line's tty device below the port device.
static int serial_core_add_one_port(struct uart_driver *drv, struct uart_port *uport)
{
	if (uport->line >= (unsigned int)drv->nr)
		return -EINVAL;

	struct uart_state *state = drv->state + uport->line;
	struct tty_port *port = &state->port;

	MutexGuard pg(&port->mutex);
	if (state->uart_port)
		return -EINVAL;

	atomic_set(&state->refcount, 1);
	init_waitqueue_head(&state->remove_wait);
	state->uart_port = uport;
	uport->state = state;

	// A console already printing through this port keeps its lock as it is.
	if (!uart_console(uport) || !(uport->cons && console_is_registered(uport->cons)))
		spin_lock_init(&uport->lock);
	state->pm_state = UART_PM_STATE_UNDEFINED;
	{
		SpinLockIrqGuard g(&uport->lock);
		uport->cons = drv->cons;
	}
	uport->minor = (unsigned int)drv->tty_driver->minor_start + uport->line;
	// The port's own name, as its tty device is called.
	uport->name = kasprintf(GFP_KERNEL, "%s%d", drv->dev_name, drv->tty_driver->name_base + (int)uport->line);
	if (!uport->name)
		return -ENOMEM;

	tty_port_link_device(port, drv->tty_driver, uport->line);
	uart_configure_port(drv, state, uport);

	port->console = uart_console(uport);

	// The core's attributes, then the driver's own group if it has one.
	uport->tty_groups = static_cast<const struct attribute_group **>(
		kcalloc(uport->attr_group ? 3 : 2, sizeof(*uport->tty_groups), GFP_KERNEL));
	if (!uport->tty_groups)
		return -ENOMEM;
	uport->tty_groups[0] = &tty_dev_attr_group;
	if (uport->attr_group)
		uport->tty_groups[1] = uport->attr_group;

	uport->flags &= ~UART_FLAG_DEAD;
	struct device *tty_dev = tty_port_register_device_attr(port, drv->tty_driver, uport->line,
							       &uport->port_dev->dev, port, uport->tty_groups);
	if (IS_ERR(tty_dev)) {
		// The line stays attached, unusable, rather than half removed.
		dev_err(uport->dev, "Cannot register tty device on line %u\n", uport->line);
		uport->flags |= UART_FLAG_DEAD;
	}
	return 0;
}

// The controller device of another port of the same physical device and
// controller number, if one is attached.
static struct serial_ctrl_device *serial_core_ctrl_find(struct uart_driver *drv, struct device *phys_dev,
							 unsigned int ctrl_id)
{
	for (int i = 0; i < drv->nr; i++) {
		struct uart_state *state = drv->state + i;
		MutexGuard g(&state->port.mutex);
		struct uart_port *port = state->uart_port;
		if (!port || !port->port_dev)
			continue;
		if (port->dev == phys_dev && port->ctrl_id == ctrl_id && port->port_dev->dev.parent)
			return to_serial_base_ctrl_device(port->port_dev->dev.parent);
	}
	return nullptr;
}

extern "C" int serial_core_register_port(struct uart_driver *drv, struct uart_port *port)
{
	struct serial_ctrl_device *ctrl_dev, *new_ctrl_dev = nullptr;
	struct serial_port_device *port_dev;
	int ret;

	MutexGuard g(&port_mutex);

	// Nothing uses the port until it is fully added.
	port->flags |= UART_FLAG_DEAD;

	ctrl_dev = serial_core_ctrl_find(drv, port->dev, port->ctrl_id);
	if (!ctrl_dev) {
		new_ctrl_dev = serial_base_ctrl_add(port, port->dev);
		if (IS_ERR(new_ctrl_dev))
			return (int)PTR_ERR(new_ctrl_dev);
		ctrl_dev = new_ctrl_dev;
	}

	port_dev = serial_base_port_add(port, ctrl_dev);
	if (IS_ERR(port_dev)) {
		ret = (int)PTR_ERR(port_dev);
		goto err_unregister_ctrl_dev;
	}
	port->port_dev = port_dev;

	ret = serial_base_match_and_update_preferred_console(drv, port);
	if (ret)
		goto err_unregister_port_dev;

	ret = serial_core_add_one_port(drv, port);
	if (ret)
		goto err_unregister_port_dev;
	return 0;

err_unregister_port_dev:
	serial_base_port_device_remove(port_dev);
	port->port_dev = nullptr;
err_unregister_ctrl_dev:
	serial_base_ctrl_device_remove(new_ctrl_dev);
	return ret;
}

extern "C" void serial_core_unregister_port(struct uart_driver *drv, struct uart_port *uport)
{
	struct uart_state *state = drv->state + uport->line;
	struct tty_port *port = &state->port;
	struct serial_port_device *port_dev = uport->port_dev;
	struct serial_ctrl_device *ctrl_dev =
		port_dev ? to_serial_base_ctrl_device(port_dev->dev.parent) : nullptr;
	struct device *phys_dev = uport->dev;
	unsigned int ctrl_id = uport->ctrl_id;

	MutexGuard g(&port_mutex);
	uport->flags |= UART_FLAG_DEAD;

	bool attached;
	{
		MutexGuard pg(&port->mutex);
		if (state->uart_port != uport)
			printk(KERN_ALERT "Removing wrong port: %p != %p\n", state->uart_port, uport);
		attached = state->uart_port != nullptr;
	}

	if (attached) {
		tty_port_unregister_device(port, drv->tty_driver, uport->line);
		struct tty_struct *tty = tty_port_tty_get(port);
		if (tty) {
			tty_vhangup(tty);
			tty_kref_put(tty);
		}
		if (uart_console(uport))
			(void)unregister_console(uport->cons);
		if (uport->type != PORT_UNKNOWN && uport->ops->release_port)
			uport->ops->release_port(uport);
		kfree(uport->tty_groups);
		uport->tty_groups = nullptr;
		kfree(const_cast<char *>(uport->name));
		uport->name = nullptr;
		uport->type = PORT_UNKNOWN;
		uport->port_dev = nullptr;

		// Users that took the port without the line's mutex let go first.
		MutexGuard pg(&port->mutex);
		WARN_ON(atomic_dec_return(&state->refcount) < 0);
		wait_event(state->remove_wait, !atomic_read(&state->refcount));
		state->uart_port = nullptr;
	}

	serial_base_port_device_remove(port_dev);
	if (ctrl_dev && !serial_core_ctrl_find(drv, phys_dev, ctrl_id))
		serial_base_ctrl_device_remove(ctrl_dev);
}

extern "C" int uart_add_one_port(struct uart_driver *drv, struct uart_port *uport)
{
	return serial_ctrl_register_port(drv, uport);
}

extern "C" void uart_remove_one_port(struct uart_driver *drv, struct uart_port *uport)
{
	serial_ctrl_unregister_port(drv, uport);
}

/* ---- Helpers for UART drivers ---- */

extern "C" void uart_update_timeout(struct uart_port *port, unsigned int cflag, unsigned int baud)
{
	unsigned int size = tty_get_frame_size(cflag) * port->fifosize;
	u64 frame_time = (u64)tty_get_frame_size(cflag) * 1000000000ULL;

	if (baud) {
		port->frame_time = (unsigned int)((frame_time + baud - 1) / baud);
		// Time for a full FIFO, in jiffies, plus a margin of 20 ms.
		port->timeout = ((unsigned long)size * HZ + baud - 1) / baud + HZ / 50;
	}
}

extern "C" unsigned int uart_get_baud_rate(struct uart_port *port, struct ktermios *termios,
					   const struct ktermios *old, unsigned int min,
					   unsigned int max)
{
	unsigned int try_, baud, altbaud = 38400;
	bool hung_up = false;
	unsigned long flags = port->flags & UART_FLAG_ALT_SPEED_MASK;

	switch (flags) {
	case UART_FLAG_ALT_57600:
		altbaud = 57600;
		break;
	case UART_FLAG_ALT_115200:
		altbaud = 115200;
		break;
	case UART_FLAG_ALT_230400:
		altbaud = 230400;
		break;
	case UART_FLAG_ALT_460800:
		altbaud = 460800;
		break;
	default:
		altbaud = 38400;
		break;
	}

	for (try_ = 0; try_ < 2; try_++) {
		baud = tty_termios_baud_rate(termios);

		// The old "38400 means the custom speed" convention.
		if (try_ == 0 && baud == 38400)
			baud = altbaud;

		// B0 is a hang-up: keep the line at 9600 meanwhile.
		if (baud == 0) {
			hung_up = true;
			baud = 9600;
		}

		if (baud >= min && baud <= max)
			return baud;

		// Out of range: fall back to the old speed, then to the limits.
		termios->c_cflag &= ~CSPEEDMASK;
		if (old) {
			baud = tty_termios_baud_rate(old);
			if (!hung_up)
				tty_termios_encode_baud_rate(termios, baud, baud);
			old = nullptr;
			continue;
		}

		if (!hung_up) {
			if (baud <= min)
				tty_termios_encode_baud_rate(termios, min + 1, min + 1);
			else
				tty_termios_encode_baud_rate(termios, max - 1, max - 1);
		}
	}
	return 0;
}

extern "C" unsigned int uart_get_divisor(struct uart_port *port, unsigned int baud)
{
	if (baud == 38400 && (port->flags & UART_FLAG_ALT_SPEED_MASK) == UART_FLAG_ALT_CUSTOM)
		return port->custom_divisor;
	return (port->uartclk + 8 * baud) / (16 * baud);
}

extern "C" void uart_console_write(struct uart_port *port, const char *s, unsigned int count,
				   void (*putchar)(struct uart_port *, unsigned char))
{
	for (unsigned int i = 0; i < count; i++, s++) {
		if (*s == '\n')
			putchar(port, '\r');
		putchar(port, (unsigned char)*s);
	}
}

extern "C" void uart_parse_options(const char *options, int *baud, int *parity, int *bits,
				   int *flow)
{
	const char *s = options;

	*baud = 0;
	while (*s >= '0' && *s <= '9')
		*baud = *baud * 10 + (*s++ - '0');
	if (*s)
		*parity = *s++;
	if (*s)
		*bits = *s++ - '0';
	if (*s)
		*flow = *s;
}

// The address part of an early console's options: an access method and an
// address, then after a comma whatever the console itself takes.
extern "C" int uart_parse_earlycon(char *p, unsigned char *iotype, resource_size_t *addr,
				   char **options)
{
	static constexpr struct {
		const char *prefix;
		unsigned char iotype;
		bool keep; // the prefix is part of the address
	} methods[] = {
		{"mmio,", UART_IO_MEM, false},	   {"mmio16,", UART_IO_MEM16, false},
		{"mmio32,", UART_IO_MEM32, false},	   {"mmio32be,", UART_IO_MEM32BE, false},
		{"mmio32native,", UART_IO_MEM32, false}, {"io,", UART_IO_PORT, false},
		{"0x", UART_IO_MEM, true},
	};
	const auto *m = methods;
	for (; m != methods + ARRAY_SIZE(methods); m++)
		if (strncmp(p, m->prefix, strlen(m->prefix)) == 0)
			break;
	if (m == methods + ARRAY_SIZE(methods))
		return -EINVAL;
	*iotype = m->iotype;
	if (!m->keep)
		p += strlen(m->prefix);

	*addr = simple_strtoull(p, nullptr, 0);
	p = strchr(p, ',');
	*options = p ? p + 1 : nullptr;
	return 0;
}

extern "C" int uart_set_options(struct uart_port *port, struct console *co, int baud, int parity,
				int bits, int flow)
{
	struct ktermios termios;
	static struct ktermios dummy;

	memset(&termios, 0, sizeof(struct ktermios));

	termios.c_cflag |= CREAD | HUPCL | CLOCAL;
	tty_termios_encode_baud_rate(&termios, (speed_t)baud, (speed_t)baud);

	if (bits == 7)
		termios.c_cflag |= CS7;
	else
		termios.c_cflag |= CS8;

	switch (parity) {
	case 'o':
	case 'O':
		termios.c_cflag |= PARODD;
		fallthrough;
	case 'e':
	case 'E':
		termios.c_cflag |= PARENB;
		break;
	}

	if (flow == 'r')
		termios.c_cflag |= CHWFLOW;

	// The port lock is set up here for a console that is used before its
	// port is registered.
	port->mctrl |= TIOCM_DTR;
	port->ops->set_termios(port, &termios, &dummy);

	// The tty takes the console's settings at its first open.
	if (co) {
		co->cflag = (int)termios.c_cflag;
		co->ispeed = termios.c_ispeed;
		co->ospeed = termios.c_ospeed;
	}
	return 0;
}

extern "C" void uart_insert_char(struct uart_port *port, unsigned int status, unsigned int overrun,
				 u8 ch, u8 flag)
{
	struct tty_port *tport = &port->state->port;

	if ((status & port->ignore_status_mask & ~overrun) == 0)
		if (tty_insert_flip_char(tport, ch, flag) == 0)
			++port->icount.buf_overrun;

	// An overrun is reported after the character that caused it.
	if (status & ~port->ignore_status_mask & overrun)
		if (tty_insert_flip_char(tport, 0, TTY_CHAR_OVERRUN) == 0)
			++port->icount.buf_overrun;
}

// A break on the console's line arms SysRq for five seconds and is
// dropped; a second break disarms it and is received. The secure-attention
// key follows on ports that ask for it. Returns whether to drop the break.
extern "C" bool uart_handle_break(struct uart_port *port)
{
	if (port->has_sysrq && uart_console(port)) {
		if (!port->sysrq) {
			port->sysrq = jiffies + SYSRQ_TIMEOUT;
			return true;
		}
		port->sysrq = 0;
	}
	if (port->flags & UART_FLAG_SAK) {
		struct tty_struct *tty = port->state->port.tty;
		if (tty)
			do_SAK(tty);
	}
	return false;
}

// Break-then-key sequences that switch SysRq on are not supported.
extern "C" bool uart_try_toggle_sysrq(struct uart_port *port, u8 ch)
{
	return false;
}

// The character after an arming break is the SysRq key: it is kept for
// the handler, which runs once the port lock is released, and dropped from
// the input. Returns whether it was taken.
extern "C" bool uart_prepare_sysrq_char(struct uart_port *port, u8 ch)
{
	if (!port->sysrq)
		return false;
	if (ch && time_before(jiffies, port->sysrq)) {
		if (sysrq_mask()) {
			port->sysrq_ch = ch;
			port->sysrq = 0;
			return true;
		}
		if (uart_try_toggle_sysrq(port, ch))
			return true;
	}
	port->sysrq = 0;
	return false;
}

extern "C" void uart_unlock_and_check_sysrq_irqrestore(struct uart_port *port, unsigned long flags)
{
	u8 sysrq_ch = 0;
	if (port->has_sysrq) {
		sysrq_ch = port->sysrq_ch;
		port->sysrq_ch = 0;
	}
	uart_port_unlock_irqrestore(port, flags);
	if (sysrq_ch)
		handle_sysrq(sysrq_ch);
}

extern "C" void uart_handle_dcd_change(struct uart_port *uport, bool active)
{
	struct tty_port *port = &uport->state->port;
	uport->icount.dcd++;
	if (uport->status & UART_STAT_DCD_WATCH) {
		if (active)
			wake_up_interruptible(&port->open_wait);
		else
			tty_port_tty_hangup(port, false);
	}
}

extern "C" void uart_handle_cts_change(struct uart_port *uport, bool active)
{
	uport->icount.cts++;
	if (uport->status & UART_STAT_CTS_FLOW) {
		if (uport->hw_stopped) {
			if (active) {
				uport->hw_stopped = false;
				uport->ops->start_tx(uport);
				uart_write_wakeup(uport);
			}
		} else if (!active) {
			uport->hw_stopped = true;
			uport->ops->stop_tx(uport);
		}
	}
}

extern "C" bool uart_match_port(const struct uart_port *port1, const struct uart_port *port2)
{
	if (port1->iotype != port2->iotype)
		return false;
	switch (port1->iotype) {
	case UART_IO_PORT:
		return port1->iobase == port2->iobase;
	case UART_IO_HUB6:
		return port1->iobase == port2->iobase && port1->hub6 == port2->hub6;
	default:
		return port1->mapbase == port2->mapbase;
	}
}

// --- Port settings from firmware properties ---

// The port's interrupt: a platform device's first one, else its node's.
static int uart_get_irq(struct device *dev)
{
	if (dev->bus == &platform_bus_type)
		return platform_get_irq_optional(to_platform_device(dev), 0);
	return fwnode_irq_get(__dev_fwnode(dev), 0);
}

// In defaults mode what is absent takes its default and a bad value is
// only marked; in validate mode a bad value fails the port.
static int __uart_read_properties(struct uart_port *port, bool use_defaults)
{
	struct device *dev = port->dev;
	u32 value;
	int ret;

	// A clock given here overrides the driver's; no default.
	device_property_read_u32(dev, "clock-frequency", &port->uartclk);

	ret = device_property_read_u32(dev, "reg-shift", &value);
	if (!ret)
		port->regshift = (unsigned char)value;
	else if (use_defaults)
		port->regshift = 0;

	ret = device_property_read_u32(dev, "reg-io-width", &value);
	if (ret) {
		port->iotype = port->iobase ? UART_IO_PORT : UART_IO_MEM;
	} else {
		switch (value) {
		case 1:
			port->iotype = UART_IO_MEM;
			break;
		case 2:
			port->iotype = UART_IO_MEM16;
			break;
		case 4:
			port->iotype = fwnode_property_present(__dev_fwnode(dev), "big-endian")
					       ? UART_IO_MEM32BE
					       : UART_IO_MEM32;
			break;
		default:
			port->iotype = UART_IO_UNKNOWN;
			if (!use_defaults) {
				dev_err(dev, "Unsupported reg-io-width (%u)\n", value);
				return -EINVAL;
			}
			break;
		}
	}

	value = 0;
	device_property_read_u32(dev, "reg-offset", &value);
	if (!use_defaults && value > port->mapsize) {
		dev_err(dev, "reg-offset %u exceeds region size %pa\n", value, &port->mapsize);
		return -EINVAL;
	}
	port->mapbase += value;
	port->mapsize -= value;

	device_property_read_u32(dev, "fifo-size", &port->fifosize);

	if (device_property_read_bool(dev, "no-loopback-test"))
		port->flags |= UART_FLAG_NO_LOOP_TEST;

	ret = uart_get_irq(dev);
	if (ret == -EPROBE_DEFER)
		return ret;
	if (ret > 0)
		port->irq = (unsigned int)ret;
	else if (use_defaults)
		return ret; // 0 (no line) is success with nothing changed
	else
		port->irq = 0;

	port->flags |= UART_FLAG_SHARED_IRQ;
	return 0;
}

extern "C" int uart_read_port_properties(struct uart_port *port)
{
	return __uart_read_properties(port, true);
}

extern "C" int uart_read_and_validate_port_properties(struct uart_port *port)
{
	return __uart_read_properties(port, false);
}

// --- System sleep ---

// Applies the stored RS485 settings again; a driver that refuses them now
// leaves the port with RS485 off rather than half set.
static void uart_rs485_config(struct uart_port *port)
{
	struct serial_rs485 *rs485 = &port->rs485;
	if (!(rs485->flags & SER_RS485_ENABLED) || !port->rs485_config)
		return;
	uart_sanitize_serial_rs485(port, rs485);
	unsigned long flags;
	uart_port_lock_irqsave(port, &flags);
	int ret = port->rs485_config(port, nullptr, rs485);
	uart_port_unlock_irqrestore(port, flags);
	if (ret)
		memset(rs485, 0, sizeof(*rs485));
}

// No device can wake the system here (there are no wake-up sources), so a
// port is never left running as one: it is either the console that stays
// on, or it is shut down and powered off.
extern "C" int uart_suspend_port(struct uart_driver *drv, struct uart_port *uport)
{
	struct uart_state *state = drv->state + uport->line;
	struct tty_port *port = &state->port;
	MutexGuard g(&port->mutex);

	if (!console_suspend_enabled && uart_console(uport)) {
		// The console goes on printing through sleep; only input stops.
		if (uport->ops->start_rx) {
			unsigned long flags;
			uart_port_lock_irqsave(uport, &flags);
			uport->ops->stop_rx(uport);
			uart_port_unlock_irqrestore(uport, flags);
		}
		return 0;
	}

	uport->suspended = 1;
	if (tty_port_initialized(port)) {
		const struct uart_ops *ops = uport->ops;
		set_bit(TTY_PORT_FLAG_SUSPENDED, &port->iflags);
		clear_bit(TTY_PORT_FLAG_INITIALIZED, &port->iflags);

		unsigned long flags;
		uart_port_lock_irqsave(uport, &flags);
		ops->stop_tx(uport);
		if (!(uport->rs485.flags & SER_RS485_ENABLED))
			ops->set_mctrl(uport, 0);
		// The lines are put back as they were at resume.
		unsigned int mctrl = uport->mctrl;
		uport->mctrl = 0;
		ops->stop_rx(uport);
		uart_port_unlock_irqrestore(uport, flags);

		// What is still in the transmitter gets a little time to go.
		int tries;
		for (tries = 3; !ops->tx_empty(uport) && tries; tries--)
			schedule_timeout_uninterruptible(msecs_to_jiffies(10));
		if (!tries)
			dev_err(uport->dev, "%s: Unable to drain transmitter\n", uport->name);

		ops->shutdown(uport);
		uport->mctrl = mctrl;
	}

	if (uart_console(uport))
		console_stop(uport->cons);
	uart_change_pm(state, UART_PM_STATE_OFF);
	return 0;
}

extern "C" int uart_resume_port(struct uart_driver *drv, struct uart_port *uport)
{
	struct uart_state *state = drv->state + uport->line;
	struct tty_port *port = &state->port;
	MutexGuard g(&port->mutex);

	uport->suspended = 0;

	// The console's own line settings come back first, so that it prints
	// correctly as soon as it is started again.
	if (uart_console(uport)) {
		struct ktermios termios = {};
		termios.c_cflag = (tcflag_t)uport->cons->cflag;
		termios.c_ispeed = uport->cons->ispeed;
		termios.c_ospeed = uport->cons->ospeed;
		struct tty_struct *tty = tty_port_tty_get(port);
		if (termios.c_cflag == 0 && tty)
			termios = tty->termios;
		tty_kref_put(tty);
		if (console_suspend_enabled)
			uart_change_pm(state, UART_PM_STATE_ON);
		uport->ops->set_termios(uport, &termios, nullptr);
		if (!console_suspend_enabled && uport->ops->start_rx) {
			unsigned long flags;
			uart_port_lock_irqsave(uport, &flags);
			uport->ops->start_rx(uport);
			uart_port_unlock_irqrestore(uport, flags);
		}
		if (console_suspend_enabled)
			console_start(uport->cons);
	}

	if (test_bit(TTY_PORT_FLAG_SUSPENDED, &port->iflags)) {
		const struct uart_ops *ops = uport->ops;
		uart_change_pm(state, UART_PM_STATE_ON);
		unsigned long flags;
		uart_port_lock_irqsave(uport, &flags);
		if (!(uport->rs485.flags & SER_RS485_ENABLED))
			ops->set_mctrl(uport, 0);
		uart_port_unlock_irqrestore(uport, flags);
		if (console_suspend_enabled || !uart_console(uport)) {
			struct tty_struct *tty = tty_port_tty_get(port);
			int ret = ops->startup(uport);
			if (ret == 0) {
				if (tty)
					uart_change_line_settings(tty, state, nullptr);
				uart_rs485_config(uport);
				uart_port_lock_irqsave(uport, &flags);
				if (!(uport->rs485.flags & SER_RS485_ENABLED))
					ops->set_mctrl(uport, uport->mctrl);
				ops->start_tx(uport);
				uart_port_unlock_irqrestore(uport, flags);
				set_bit(TTY_PORT_FLAG_INITIALIZED, &port->iflags);
			} else {
				// Leave the line down for good: it is not shut
				// down in the hardware a second time.
				uart_shutdown(tty, state);
			}
			tty_kref_put(tty);
		}
		clear_bit(TTY_PORT_FLAG_SUSPENDED, &port->iflags);
	}
	return 0;
}
