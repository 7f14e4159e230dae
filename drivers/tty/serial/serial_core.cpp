/*
 * The serial core: a UART driver's lines as a tty driver, each line a tty
 * port whose hardware is started at the first open and stopped at the
 * last close; output goes through a 4,096-byte transmit FIFO that the UART
 * driver drains; console, option-parsing and baud-rate helpers.
 */
#include <kavro/bitops.h>
#include <kavro/bug.h>
#include <kavro/console.h>
#include <kavro/delay.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/kfifo.h>
#include <kavro/mutex.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/serial_core.h>
#include <kavro/sysrq.h>
#include <kavro/slab.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>
#include <kavro/tty.h>
#include <kavro/tty_port.h>
#include <uapi/kavro/fcntl.h>

#include "../tty_internal.h"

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

extern "C" void uart_write_wakeup(struct uart_port *port)
{
	struct uart_state *state = port->state;
	BUG_ON(!state);
	tty_port_tty_wakeup(&state->port);
}

static void uart_stop(struct tty_struct *tty)
{
	struct uart_port *port = uart_port_of(tty);
	if (!port)
		return;
	unsigned long flags;
	uart_port_lock_irqsave(port, &flags);
	port->ops->stop_tx(port);
	uart_port_unlock_irqrestore(port, flags);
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
	struct uart_port *port = state->uart_port;
	if (!port)
		return;
	unsigned long flags;
	uart_port_lock_irqsave(port, &flags);
	__uart_start(state);
	uart_port_unlock_irqrestore(port, flags);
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
		uport->status |= UART_STAT_CTS_ENABLE;
	else
		uport->status &= ~UART_STAT_CTS_ENABLE;
	if (termios->c_cflag & CLOCAL)
		uport->status &= ~UART_STAT_DCD_ENABLE;
	else
		uport->status |= UART_STAT_DCD_ENABLE;
	uart_port_unlock_irqrestore(uport, flags);
}

// Starts the hardware of a line at its first open (port mutex held).
static int uart_port_startup(struct tty_struct *tty, struct uart_state *state, bool init_hw)
{
	struct uart_port *uport = state->uart_port;
	int retval;

	if (uport->type == PORT_UNKNOWN)
		return 1;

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
	if (tty_port_initialized(port))
		return 0;
	int retval = uart_port_startup(tty, state, init_hw);
	if (retval)
		set_bit(TTY_FLAG_IO_ERROR, &tty->flags);
	return retval;
}

static void uart_shutdown(struct tty_struct *tty, struct uart_state *state)
{
	struct uart_port *uport = state->uart_port;
	struct tty_port *port = &state->port;

	if (tty)
		set_bit(TTY_FLAG_IO_ERROR, &tty->flags);

	if (tty_port_initialized(port)) {
		clear_bit(TTY_PORT_FLAG_INITIALIZED, &port->iflags);
		if (uport) {
			// A console port keeps its hardware running.
			if (!uart_console(uport))
				uport->ops->shutdown(uport);
		}
	}
	tty_port_free_xmit_buf(port);
}

static ssize_t uart_write(struct tty_struct *tty, const u8 *buf, size_t count)
{
	struct uart_state *state = tty_uart_state(tty);
	struct uart_port *port;
	unsigned long flags;
	size_t ret = 0;

	if (!state)
		return -EL3HLT;

	port = state->uart_port;
	if (!port || !state->port.xmit_fifo.kfifo.data)
		return 0;
	uart_port_lock_irqsave(port, &flags);
	if (port)
		ret = __kfifo_in(&state->port.xmit_fifo.kfifo, buf, (unsigned int)count);
	__uart_start(state);
	uart_port_unlock_irqrestore(port, flags);
	return (ssize_t)ret;
}

static int uart_put_char(struct tty_struct *tty, u8 c)
{
	struct uart_state *state = tty_uart_state(tty);
	struct uart_port *port = state->uart_port;
	unsigned long flags;
	int ret = 0;

	if (!port || !state->port.xmit_fifo.kfifo.data)
		return 0;
	uart_port_lock_irqsave(port, &flags);
	ret = (int)__kfifo_in(&state->port.xmit_fifo.kfifo, &c, 1);
	uart_port_unlock_irqrestore(port, flags);
	return ret;
}

static void uart_flush_chars(struct tty_struct *tty)
{
	uart_start(tty);
}

static unsigned int uart_write_room(struct tty_struct *tty)
{
	struct uart_state *state = tty_uart_state(tty);
	struct uart_port *port = state->uart_port;
	unsigned long flags;
	unsigned int ret;

	if (!port)
		return 0;
	uart_port_lock_irqsave(port, &flags);
	ret = fifo_avail(state);
	uart_port_unlock_irqrestore(port, flags);
	return ret;
}

static unsigned int uart_chars_in_buffer(struct tty_struct *tty)
{
	struct uart_state *state = tty_uart_state(tty);
	struct uart_port *port = state->uart_port;
	unsigned long flags;
	unsigned int ret;

	if (!port)
		return 0;
	uart_port_lock_irqsave(port, &flags);
	ret = fifo_len(state);
	uart_port_unlock_irqrestore(port, flags);
	return ret;
}

static void uart_flush_buffer(struct tty_struct *tty)
{
	struct uart_state *state = tty_uart_state(tty);
	struct uart_port *port = state->uart_port;
	unsigned long flags;

	if (!port)
		return;
	uart_port_lock_irqsave(port, &flags);
	state->port.xmit_fifo.kfifo.in = state->port.xmit_fifo.kfifo.out;
	if (port->ops->flush_buffer)
		port->ops->flush_buffer(port);
	uart_port_unlock_irqrestore(port, flags);
	tty_port_tty_wakeup(&state->port);
}

static void uart_send_xchar(struct tty_struct *tty, u8 ch)
{
	struct uart_port *port = uart_port_of(tty);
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

static void uart_throttle(struct tty_struct *tty)
{
	struct uart_port *port = uart_port_of(tty);
	if (!port)
		return;
	if (I_FLAG(tty, IXOFF))
		uart_send_xchar(tty, CC_CHAR(tty, VSTOP));
	if (C_FLAG(tty, CHWFLOW))
		uart_clear_mctrl(port, TIOCM_RTS);
}

static void uart_unthrottle(struct tty_struct *tty)
{
	struct uart_port *port = uart_port_of(tty);
	if (!port)
		return;
	if (I_FLAG(tty, IXOFF))
		uart_send_xchar(tty, CC_CHAR(tty, VSTART));
	if (C_FLAG(tty, CHWFLOW))
		uart_set_mctrl(port, TIOCM_RTS);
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
	retinfo->close_delay = (unsigned short)(port->close_delay * 10 / HZ);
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
}

static void uart_wait_until_sent(struct tty_struct *tty, int timeout)
{
	struct uart_port *port = uart_port_of(tty);
	unsigned long char_time, expire;

	if (!port || port->type == PORT_UNKNOWN || port->fifosize == 0)
		return;

	char_time = port->timeout / port->fifosize ? port->timeout / port->fifosize : 1;
	if (timeout == 0 || (unsigned long)timeout > 2 * port->timeout)
		timeout = (int)(2 * port->timeout);
	expire = jiffies + (unsigned long)timeout;

	while (!port->ops->tx_empty(port)) {
		udelay(char_time * 1000000 / HZ);
		if (signal_pending(current))
			break;
		if (time_after(jiffies, expire))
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
		wake_up_interruptible(&port->open_wait);
		wake_up_interruptible(&port->delta_msr_wait);
	}
}

static bool uart_carrier_raised(struct tty_port *port)
{
	struct uart_state *state = container_of(port, struct uart_state, port);
	struct uart_port *uport = state->uart_port;
	unsigned int mctrl;

	if (WARN_ON(!uport))
		return true;
	unsigned long flags;
	uart_port_lock_irqsave(uport, &flags);
	if (uport->ops->enable_ms)
		uport->ops->enable_ms(uport);
	mctrl = uport->ops->get_mctrl(uport);
	uart_port_unlock_irqrestore(uport, flags);
	return (mctrl & TIOCM_CD) != 0;
}

static void uart_dtr_rts(struct tty_port *port, bool active)
{
	struct uart_state *state = container_of(port, struct uart_state, port);
	if (state->uart_port)
		uart_port_dtr_rts(state->uart_port, active);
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

static const struct tty_operations uart_ops = {
	.install = uart_install,
	.open = uart_open,
	.close = uart_close,
	.write = uart_write,
	.put_char = uart_put_char,
	.flush_chars = uart_flush_chars,
	.write_room = uart_write_room,
	.chars_in_buffer = uart_chars_in_buffer,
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
	.get_serial = uart_get_serial,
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

	printk(KERN_INFO "%s%d at %s (irq = %u, base_baud = %u) is a %s\n", drv->dev_name,
	       port->line, address, port->irq, port->uartclk / 16, uart_type(port));
}

static void uart_configure_port(struct uart_driver *drv, struct uart_state *state,
				struct uart_port *port)
{
	unsigned int flags;

	if (!port->iobase && !port->mapbase && !port->membase)
		return;

	flags = 0;
	if (port->flags & UART_FLAG_AUTO_IRQ)
		flags |= UART_CONFIG_IRQ;
	if (port->flags & UART_FLAG_BOOT_AUTOCONF) {
		if (!(port->flags & UART_FLAG_FIXED_TYPE)) {
			port->type = PORT_UNKNOWN;
			flags |= UART_CONFIG_TYPE;
		}
		port->ops->config_port(port, (int)flags);
	}

	if (port->type != PORT_UNKNOWN) {
		unsigned long lflags;

		uart_report_port(drv, port);

		// Keep the modem lines as they are on a console port.
		uart_port_lock_irqsave(port, &lflags);
		port->ops->set_mctrl(port, port->mctrl & TIOCM_DTR);
		uart_port_unlock_irqrestore(port, lflags);

		// A console that registered before its port was known is
		// registered now.
		if (port->cons && !(port->cons->flags & CON_ENABLED))
			register_console(port->cons);
	}
}

extern "C" int uart_add_one_port(struct uart_driver *drv, struct uart_port *uport)
{
	struct uart_state *state;
	struct tty_port *port;
	int ret = 0;

	if (uport->line >= (unsigned int)drv->nr)
		return -EINVAL;

	state = drv->state + uport->line;
	port = &state->port;

	MutexGuard g(&port_mutex);
	MutexGuard pg(&port->mutex);
	if (state->uart_port)
		return -EINVAL;

	atomic_set(&state->refcount, 1);
	init_waitqueue_head(&state->remove_wait);
	state->uart_port = uport;
	uport->state = state;

	uport->cons = drv->cons;
	uport->minor = (unsigned int)drv->tty_driver->minor_start + uport->line;
	uport->name = drv->dev_name;

	uart_configure_port(drv, state, uport);

	port->console = uart_console(uport);

	struct device *tty_dev = tty_port_register_device(port, drv->tty_driver, uport->line, uport->dev);
	if (IS_ERR(tty_dev))
		ret = 0; // the line is still usable without its class device
	return ret;
}

extern "C" void uart_remove_one_port(struct uart_driver *drv, struct uart_port *uport)
{
	struct uart_state *state = drv->state + uport->line;
	struct tty_port *port = &state->port;

	MutexGuard g(&port_mutex);
	tty_port_unregister_device(port, drv->tty_driver, uport->line);
	tty_port_tty_hangup(port, false);
	if (uart_console(uport))
		(void)unregister_console(uport->cons);
	if (uport->type != PORT_UNKNOWN && uport->ops->release_port)
		uport->ops->release_port(uport);
	uport->type = PORT_UNKNOWN;
	MutexGuard pg(&port->mutex);
	state->uart_port = nullptr;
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
	unsigned long flags = port->flags & UART_FLAG_SPD_MASK;

	switch (flags) {
	case UART_FLAG_SPD_HI:
		altbaud = 57600;
		break;
	case UART_FLAG_SPD_VHI:
		altbaud = 115200;
		break;
	case UART_FLAG_SPD_SHI:
		altbaud = 230400;
		break;
	case UART_FLAG_SPD_WARP:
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
	if (baud == 38400 && (port->flags & UART_FLAG_SPD_MASK) == UART_FLAG_SPD_CUST)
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
	if (uport->status & UART_STAT_DCD_ENABLE) {
		if (active)
			wake_up_interruptible(&port->open_wait);
		else
			tty_port_tty_hangup(port, false);
	}
}

extern "C" void uart_handle_cts_change(struct uart_port *uport, bool active)
{
	uport->icount.cts++;
	if (uport->status & UART_STAT_CTS_ENABLE) {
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
