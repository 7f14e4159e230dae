/*
 * 8250/16550 UART ports: register access, type detection, start-up and
 * shutdown, receive and transmit, line settings, modem control, and the
 * polled console writer.
 */
#include <kavro/device.h>
#include <kavro/bug.h>
#include <kavro/bust_spinlocks.h>
#include <kavro/delay.h>
#include <kavro/errno.h>
#include <kavro/io.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/interrupt.h>
#include <kavro/irq.h>
#include <kavro/printk.h>
#include <kavro/ratelimit.h>
#include <kavro/serial_8250.h>
#include <kavro/mutex.h>
#include <kavro/sysfs.h>
#include <kavro/kstrtox.h>
#include <kavro/string.h>
#include <kavro/timer.h>
#include <kavro/tty_port.h>

#include <asm/io.h>

extern "C" const struct serial8250_config uart_config[] = {
	[PORT_UNKNOWN] = {.name = "unknown", .fifo_size = 1, .tx_loadsz = 1},
	[PORT_8250] = {.name = "8250", .fifo_size = 1, .tx_loadsz = 1},
	[PORT_16450] = {.name = "16450", .fifo_size = 1, .tx_loadsz = 1},
	[PORT_16550] = {.name = "16550", .fifo_size = 1, .tx_loadsz = 1},
	[PORT_16550A] = {.name = "16550A",
			 .fifo_size = 16,
			 .tx_loadsz = 16,
			 .fcr = UART_FCR_ENABLE_FIFO | UART_FCR_R_TRIG_10,
			 .rxtrig_bytes = {1, 4, 8, 14},
			 .flags = UART_FEAT_FIFO},
	[PORT_CIRRUS] = {.name = "Cirrus", .fifo_size = 1, .tx_loadsz = 1},
	[PORT_16650] = {.name = "ST16650", .fifo_size = 1, .tx_loadsz = 1,
			.flags = UART_FEAT_FIFO | UART_FEAT_EFR | UART_FEAT_SLEEP},
	[PORT_16650V2] = {.name = "ST16650V2",
			  .fifo_size = 32,
			  .tx_loadsz = 16,
			  .fcr = UART_FCR_ENABLE_FIFO | UART_FCR_R_TRIG_01 | 0x30,
			  .rxtrig_bytes = {8, 16, 24, 28},
			  .flags = UART_FEAT_FIFO | UART_FEAT_EFR | UART_FEAT_SLEEP},
	[PORT_16750] = {.name = "TI16750",
			.fifo_size = 64,
			.tx_loadsz = 64,
			.fcr = UART_FCR_ENABLE_FIFO | UART_FCR_R_TRIG_10 | UART_FCR7_64BYTE,
			.rxtrig_bytes = {1, 16, 32, 56},
			.flags = UART_FEAT_FIFO | UART_FEAT_SLEEP | UART_FEAT_AUTO_FLOW},
	[PORT_STARTECH] = {.name = "Startech", .fifo_size = 1, .tx_loadsz = 1},
	[PORT_16C950] = {.name = "16C950/954",
			 .fifo_size = 128,
			 .tx_loadsz = 128,
			 .fcr = UART_FCR_ENABLE_FIFO | UART_FCR_R_TRIG_01,
			 .rxtrig_bytes = {16, 32, 112, 120},
			 .flags = UART_FEAT_FIFO | UART_FEAT_SLEEP},
	[PORT_16654] = {.name = "ST16654",
			.fifo_size = 64,
			.tx_loadsz = 32,
			.fcr = UART_FCR_ENABLE_FIFO | UART_FCR_R_TRIG_10 | 0x10,
			.rxtrig_bytes = {8, 16, 56, 60},
			.flags = UART_FEAT_FIFO | UART_FEAT_EFR | UART_FEAT_SLEEP},
	[PORT_16850] = {.name = "XR16850",
			.fifo_size = 128,
			.tx_loadsz = 128,
			.fcr = UART_FCR_ENABLE_FIFO | UART_FCR_R_TRIG_10,
			.flags = UART_FEAT_FIFO | UART_FEAT_EFR | UART_FEAT_SLEEP},
	[PORT_RSA] = {.name = "RSA",
		      .fifo_size = 2048,
		      .tx_loadsz = 2048,
		      .fcr = UART_FCR_ENABLE_FIFO | UART_FCR_R_TRIG_11,
		      .flags = UART_FEAT_FIFO},
};

/* ---- Register access ---- */

static unsigned int io_serial_in(struct uart_port *p, int offset)
{
	offset = offset << p->regshift;
	return inb((u16)(p->iobase + offset));
}

static void io_serial_out(struct uart_port *p, int offset, int value)
{
	offset = offset << p->regshift;
	outb((u8)value, (u16)(p->iobase + offset));
}

static unsigned int hub6_serial_in(struct uart_port *p, int offset)
{
	offset = offset << p->regshift;
	outb((u8)(p->hub6 - 1 + offset), (u16)p->iobase);
	return inb((u16)(p->iobase + 1));
}

static void hub6_serial_out(struct uart_port *p, int offset, int value)
{
	offset = offset << p->regshift;
	outb((u8)(p->hub6 - 1 + offset), (u16)p->iobase);
	outb((u8)value, (u16)(p->iobase + 1));
}

static unsigned int mem_serial_in(struct uart_port *p, int offset)
{
	offset = offset << p->regshift;
	return readb(p->membase + offset);
}

static void mem_serial_out(struct uart_port *p, int offset, int value)
{
	offset = offset << p->regshift;
	writeb((u8)value, p->membase + offset);
}

static unsigned int mem16_serial_in(struct uart_port *p, int offset)
{
	offset = offset << p->regshift;
	return readw(p->membase + offset);
}

static void mem16_serial_out(struct uart_port *p, int offset, int value)
{
	offset = offset << p->regshift;
	writew((u16)value, p->membase + offset);
}

static unsigned int mem32_serial_in(struct uart_port *p, int offset)
{
	offset = offset << p->regshift;
	return readl(p->membase + offset);
}

static void mem32_serial_out(struct uart_port *p, int offset, int value)
{
	offset = offset << p->regshift;
	writel((u32)value, p->membase + offset);
}

static unsigned int mem32be_serial_in(struct uart_port *p, int offset)
{
	offset = offset << p->regshift;
	return __builtin_bswap32(readl(p->membase + offset));
}

static void mem32be_serial_out(struct uart_port *p, int offset, int value)
{
	offset = offset << p->regshift;
	writel(__builtin_bswap32((u32)value), p->membase + offset);
}

static u32 default_serial_dl_read(struct uart_8250_port *up)
{
	// Assumes DLAB is set.
	unsigned char dll = (unsigned char)serial_in(up, UART_DLL);
	unsigned char dlm = (unsigned char)serial_in(up, UART_DLM);
	return dll | (u32)dlm << 8;
}

static void default_serial_dl_write(struct uart_8250_port *up, u32 value)
{
	serial_out(up, UART_DLL, (int)(value & 0xff));
	serial_out(up, UART_DLM, (int)(value >> 8 & 0xff));
}

static void set_io_from_upio(struct uart_port *p)
{
	struct uart_8250_port *up = up_to_u8250p(p);

	up->dl_read = default_serial_dl_read;
	up->dl_write = default_serial_dl_write;

	switch (p->iotype) {
	case UART_IO_HUB6:
		p->serial_in = hub6_serial_in;
		p->serial_out = hub6_serial_out;
		break;
	case UART_IO_MEM:
		p->serial_in = mem_serial_in;
		p->serial_out = mem_serial_out;
		break;
	case UART_IO_MEM16:
		p->serial_in = mem16_serial_in;
		p->serial_out = mem16_serial_out;
		break;
	case UART_IO_MEM32:
		p->serial_in = mem32_serial_in;
		p->serial_out = mem32_serial_out;
		break;
	case UART_IO_MEM32BE:
		p->serial_in = mem32be_serial_in;
		p->serial_out = mem32be_serial_out;
		break;
	default:
		p->serial_in = io_serial_in;
		p->serial_out = io_serial_out;
		break;
	}
	up->cur_iotype = p->iotype;
	p->handle_irq = serial8250_default_handle_irq;
}

static void serial_dl_write(struct uart_8250_port *up, u32 value)
{
	up->dl_write(up, value);
}

static void serial8250_clear_fifos(struct uart_8250_port *p)
{
	if (p->capabilities & UART_FEAT_FIFO) {
		serial_out(p, UART_FCR, UART_FCR_ENABLE_FIFO);
		serial_out(p, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
		serial_out(p, UART_FCR, 0);
	}
}

extern "C" void serial8250_clear_and_reinit_fifos(struct uart_8250_port *p)
{
	serial8250_clear_fifos(p);
	serial_out(p, UART_FCR, p->fcr);
}

static void serial8250_clear_IER(struct uart_8250_port *up)
{
	serial_out(up, UART_IER, 0);
}

static void serial8250_out_MCR(struct uart_8250_port *up, int value)
{
	serial_out(up, UART_MCR, value);
}

static unsigned int serial8250_in_MCR(struct uart_8250_port *up)
{
	return serial_in(up, UART_MCR);
}

/* ---- Type detection ---- */

// Distinguishes the FIFO-less parts by the scratch register and the
// FIFO parts by what the FIFO bits of IIR read back.
static void autoconfig_16550a(struct uart_8250_port *up)
{
	up->port.type = PORT_16550A;
	up->capabilities |= UART_FEAT_FIFO;

	// A 64-byte FIFO shows in IIR once enabled with DLAB set.
	serial_out(up, UART_LCR, 0);
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
	unsigned int status1 = serial_in(up, UART_IIR) & (UART_IIR_64BYTE_FIFO | UART_IIR_FIFO_ENABLED_16550A);
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
	serial_out(up, UART_LCR, UART_LCR_CONF_MODE_A);
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR7_64BYTE);
	unsigned int status2 = serial_in(up, UART_IIR) & (UART_IIR_64BYTE_FIFO | UART_IIR_FIFO_ENABLED_16550A);
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
	serial_out(up, UART_LCR, 0);

	if (status1 == UART_IIR_FIFO_ENABLED_16550A &&
	    status2 == (UART_IIR_64BYTE_FIFO | UART_IIR_FIFO_ENABLED_16550A)) {
		up->port.type = PORT_16750;
		up->capabilities |= UART_FEAT_SLEEP | UART_FEAT_AUTO_FLOW;
	}
}

static void autoconfig(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;
	unsigned char status1, scratch, scratch2, scratch3;
	unsigned char save_lcr, save_mcr;
	unsigned long flags;

	if (!port->iobase && !port->mapbase && !port->membase)
		return;

	uart_port_lock_irqsave(port, &flags);

	up->capabilities = 0;
	up->bugs = 0;

	if (!(port->flags & UART_FLAG_BUGGY)) {
		// A UART has an IER that keeps its low four bits.
		scratch = (unsigned char)serial_in(up, UART_IER);
		serial_out(up, UART_IER, 0);
		scratch2 = (unsigned char)(serial_in(up, UART_IER) & 0x0f);
		serial_out(up, UART_IER, 0x0F);
		scratch3 = (unsigned char)(serial_in(up, UART_IER) & 0x0f);
		serial_out(up, UART_IER, scratch);
		if (scratch2 != 0 || scratch3 != 0x0F)
			goto out;
	}

	save_mcr = (unsigned char)serial8250_in_MCR(up);
	save_lcr = (unsigned char)serial_in(up, UART_LCR);

	// Loop-back: the modem outputs come back as the inputs.
	if (!(port->flags & UART_FLAG_NO_LOOP_TEST)) {
		serial8250_out_MCR(up, UART_MCR_LOOP | 0x0A);
		status1 = (unsigned char)(serial_in(up, UART_MSR) & 0xF0);
		serial8250_out_MCR(up, save_mcr);
		if (status1 != 0x90)
			goto out;
	}

	serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
	serial_out(up, UART_EFR, 0);
	serial_out(up, UART_LCR, 0);

	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
	scratch = (unsigned char)(serial_in(up, UART_IIR) >> 6);

	switch (scratch) {
	case 0: {
		// No FIFO: an 8250 has no scratch register.
		serial_out(up, UART_SCR, 0xa5);
		status1 = (unsigned char)serial_in(up, UART_SCR);
		serial_out(up, UART_SCR, 0x5a);
		unsigned char status2 = (unsigned char)serial_in(up, UART_SCR);
		port->type = (status1 == 0xa5 && status2 == 0x5a) ? PORT_16450 : PORT_8250;
		break;
	}
	case 1:
		port->type = PORT_UNKNOWN;
		break;
	case 2:
		port->type = PORT_16550;
		break;
	case 3:
		autoconfig_16550a(up);
		break;
	}

	serial_out(up, UART_LCR, save_lcr);

	port->fifosize = uart_config[up->port.type].fifo_size;
	up->capabilities |= uart_config[port->type].flags;
	up->tx_loadsz = uart_config[port->type].tx_loadsz;

	if (port->type == PORT_UNKNOWN)
		goto out_unlock;

	// Reset the UART.
	serial8250_out_MCR(up, save_mcr);
	serial8250_clear_fifos(up);
	serial_in(up, UART_RX);
	serial8250_clear_IER(up);

out_unlock:
	uart_port_unlock_irqrestore(port, flags);
	return;
out:
	port->type = PORT_UNKNOWN;
	uart_port_unlock_irqrestore(port, flags);
}

/* ---- Transfer ---- */

static inline void __stop_tx(struct uart_8250_port *p)
{
	serial8250_clear_THRI(p);
}

extern "C" void serial8250_stop_tx(struct uart_port *port)
{
	__stop_tx(up_to_u8250p(port));
}

// Waits for the transmit holding register to empty; false after about
// 10 ms without it.
static bool wait_for_lsr(struct uart_8250_port *up, int bits)
{
	for (unsigned int tmout = 10000; tmout; tmout--) {
		u16 lsr = serial_lsr_in(up);
		if ((lsr & bits) == bits)
			return true;
		udelay(1);
	}
	return false;
}

extern "C" void serial8250_tx_chars(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;
	struct __kfifo *xmit = &port->state->port.xmit_fifo.kfifo;
	int count;

	if (port->x_char) {
		serial_out(up, UART_TX, port->x_char);
		port->icount.tx++;
		port->x_char = 0;
		return;
	}
	if (uart_tx_stopped(port) || !xmit->data) {
		serial8250_stop_tx(port);
		return;
	}
	if (xmit->in == xmit->out) {
		__stop_tx(up);
		return;
	}

	count = (int)up->tx_loadsz;
	do {
		unsigned char c;
		if (!__kfifo_out(xmit, &c, 1))
			break;
		serial_out(up, UART_TX, c);
		port->icount.tx++;
		if ((up->capabilities & UART_FEAT_MINI) && !(serial_in(up, UART_LSR) & UART_LSR_THRE))
			break;
	} while (--count > 0);

	if (xmit->in - xmit->out < WAKEUP_CHARS)
		uart_write_wakeup(port);

	if (xmit->in == xmit->out)
		__stop_tx(up);
}

// The transmit-empty interrupt moves the FIFO into the UART. A UART that
// raises no interrupt when THRI is enabled over an already empty
// transmitter is fed at once.
static void __start_tx(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	if (serial8250_set_THRI(up) && (up->bugs & UART_ERRATUM_TX_ENABLE)) {
		u16 lsr = serial_lsr_in(up);
		if (lsr & UART_LSR_THRE)
			serial8250_tx_chars(up);
	}
}

extern "C" void serial8250_start_tx(struct uart_port *port)
{
	struct __kfifo *xmit = &port->state->port.xmit_fifo.kfifo;

	if (!port->x_char && (!xmit->data || xmit->in == xmit->out))
		return;
	__start_tx(port);
}

static void serial8250_stop_rx(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	up->ier &= (unsigned char)~(UART_IER_RLSI | UART_IER_RDI);
	port->read_status_mask &= ~UART_LSR_DR;
	serial_out(up, UART_IER, up->ier);
}

static void serial8250_enable_ms(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	if (up->bugs & UART_ERRATUM_NO_MSR)
		return;
	up->ier |= UART_IER_MSI;
	serial_out(up, UART_IER, up->ier);
}

extern "C" void serial8250_read_char(struct uart_8250_port *up, u16 lsr)
{
	struct uart_port *port = &up->port;
	u8 ch, flag = TTY_CHAR_NORMAL;

	if (likely(lsr & UART_LSR_DR))
		ch = (u8)serial_in(up, UART_RX);
	else
		ch = 0;

	port->icount.rx++;

	lsr |= up->lsr_saved_flags;
	up->lsr_saved_flags = 0;

	if (unlikely(lsr & UART_LSR_BRK_ERROR_BITS)) {
		if (lsr & UART_LSR_BI) {
			lsr &= ~(UART_LSR_FE | UART_LSR_PE);
			port->icount.brk++;
			if (uart_handle_break(port))
				return;
		} else if (lsr & UART_LSR_PE) {
			port->icount.parity++;
		} else if (lsr & UART_LSR_FE) {
			port->icount.frame++;
		}
		if (lsr & UART_LSR_OE)
			port->icount.overrun++;

		lsr &= (u16)port->read_status_mask;

		if (lsr & UART_LSR_BI)
			flag = TTY_CHAR_BREAK;
		else if (lsr & UART_LSR_PE)
			flag = TTY_CHAR_PARITY;
		else if (lsr & UART_LSR_FE)
			flag = TTY_CHAR_FRAME;
	}
	if (uart_prepare_sysrq_char(port, ch))
		return;
	uart_insert_char(port, lsr, UART_LSR_OE, ch, flag);
}

extern "C" u16 serial8250_rx_chars(struct uart_8250_port *up, u16 lsr)
{
	// A bounded batch: a flood of input must not hold the CPU here.
	int max_count = 256;

	do {
		serial8250_read_char(up, lsr);
		if (--max_count == 0)
			break;
		lsr = (u16)serial_in(up, UART_LSR);
	} while (lsr & (UART_LSR_DR | UART_LSR_BI));

	tty_flip_buffer_push(&up->port.state->port);
	return lsr;
}

extern "C" unsigned int serial8250_modem_status(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;
	unsigned int status = serial_in(up, UART_MSR);

	status |= up->msr_saved_flags;
	up->msr_saved_flags = 0;
	if (status & UART_MSR_ANY_DELTA && up->ier & UART_IER_MSI && port->state != nullptr) {
		if (status & UART_MSR_TERI)
			port->icount.rng++;
		if (status & UART_MSR_DDSR)
			port->icount.dsr++;
		if (status & UART_MSR_DDCD)
			uart_handle_dcd_change(port, status & UART_MSR_DCD);
		if (status & UART_MSR_DCTS)
			uart_handle_cts_change(port, status & UART_MSR_CTS);
		wake_up_interruptible(&port->state->port.delta_msr_wait);
	}
	return status;
}

extern "C" int serial8250_handle_irq(struct uart_port *port, unsigned int iir)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned long flags;
	u16 status;

	if (iir & UART_IIR_NO_INT)
		return 0;

	uart_port_lock_irqsave(port, &flags);
	status = serial_lsr_in(up);
	// With receive stopped under hardware flow control the FIFO is left
	// full, so that the UART holds the sender off; errors still drain it.
	bool skip_rx = !(status & (UART_LSR_FIFOE | UART_LSR_BRK_ERROR_BITS)) &&
		       (port->status & (UART_STAT_HW_RTS | UART_STAT_HW_CTS)) &&
		       !(port->read_status_mask & UART_LSR_DR);
	if ((status & (UART_LSR_DR | UART_LSR_BI)) && !skip_rx)
		status = serial8250_rx_chars(up, status);
	serial8250_modem_status(up);
	if ((status & UART_LSR_THRE) && (up->ier & UART_IER_THRI))
		serial8250_tx_chars(up);
	uart_unlock_and_check_sysrq_irqrestore(port, flags);
	return 1;
}

extern "C" int serial8250_default_handle_irq(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned int iir = serial_in(up, UART_IIR);
	return serial8250_handle_irq(port, iir);
}

extern "C" unsigned int serial8250_tx_empty(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned long flags;
	u16 lsr;

	uart_port_lock_irqsave(port, &flags);
	lsr = serial_lsr_in(up);
	uart_port_unlock_irqrestore(port, flags);
	return (lsr & UART_LSR_BOTH_EMPTY) == UART_LSR_BOTH_EMPTY ? 1 : 0;
}

static unsigned int serial8250_get_mctrl(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned int status = serial8250_modem_status(up);
	unsigned int val = 0;

	if (status & UART_MSR_DCD)
		val |= TIOCM_CD;
	if (status & UART_MSR_RI)
		val |= TIOCM_RI;
	if (status & UART_MSR_DSR)
		val |= TIOCM_DSR;
	if (status & UART_MSR_CTS)
		val |= TIOCM_CTS;
	return val;
}

extern "C" void serial8250_do_set_mctrl(struct uart_port *port, unsigned int mctrl)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned char mcr = 0;

	if (mctrl & TIOCM_RTS)
		mcr |= UART_MCR_RTS;
	if (mctrl & TIOCM_DTR)
		mcr |= UART_MCR_DTR;
	if (mctrl & TIOCM_OUT1)
		mcr |= UART_MCR_OUT1;
	if (mctrl & TIOCM_OUT2)
		mcr |= UART_MCR_OUT2;
	if (mctrl & TIOCM_LOOP)
		mcr |= UART_MCR_LOOP;
	mcr |= up->mcr;
	serial8250_out_MCR(up, mcr);
}

static void serial8250_set_mctrl(struct uart_port *port, unsigned int mctrl)
{
	if (port->set_mctrl)
		port->set_mctrl(port, mctrl);
	else
		serial8250_do_set_mctrl(port, mctrl);
}

static void serial8250_break_ctl(struct uart_port *port, int break_state)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned long flags;

	uart_port_lock_irqsave(port, &flags);
	if (break_state == -1)
		up->lcr |= UART_LCR_SBC;
	else
		up->lcr &= (unsigned char)~UART_LCR_SBC;
	serial_out(up, UART_LCR, up->lcr);
	uart_port_unlock_irqrestore(port, flags);
}

// Waits for the transmitter as the console writer does.
static void wait_for_xmitr(struct uart_8250_port *up, int bits)
{
	wait_for_lsr(up, bits);
}

extern "C" int serial8250_do_startup(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned long flags;
	int retval;

	if (!port->fifosize)
		port->fifosize = uart_config[port->type].fifo_size;
	if (!up->tx_loadsz)
		up->tx_loadsz = uart_config[port->type].tx_loadsz;
	if (!up->capabilities)
		up->capabilities = uart_config[port->type].flags;
	up->mcr = 0;
	if (port->iotype != up->cur_iotype)
		set_io_from_upio(port);

	// Clear the FIFOs and every pending interrupt source.
	serial8250_clear_fifos(up);
	serial_in(up, UART_LSR);
	serial_in(up, UART_RX);
	serial_in(up, UART_IIR);
	serial_in(up, UART_MSR);

	// A port that reads all ones is not there.
	if (!(port->flags & UART_FLAG_BUGGY) && serial_in(up, UART_LSR) == 0xff) {
		printk_ratelimited(KERN_INFO "%s: LSR safety check engaged!\n",
				   port->name ? port->name : "ttyS");
		return -ENODEV;
	}

	if (port->irq && (up->port.flags & UART_FLAG_SHARED_IRQ))
		up->port.irqflags |= IRQ_REQ_SHARED;

	retval = up->ops->setup_irq(up);
	if (retval)
		return retval;

	// Some UARTs do not raise THRE again once it has been read: find out
	// by enabling the interrupt twice over an empty transmitter. Such a
	// port is driven by a backup timer.
	if (port->irq && !(up->port.flags & UART_FLAG_NO_THRE_TEST)) {
		unsigned char iir1, iir;

		if (port->irqflags & IRQ_REQ_SHARED)
			disable_irq_nosync(port->irq);
		uart_port_lock_irqsave(port, &flags);
		wait_for_xmitr(up, UART_LSR_THRE);
		serial_port_out_sync(port, UART_IER, UART_IER_THRI);
		udelay(1);
		iir1 = (unsigned char)serial_in(up, UART_IIR);
		serial_out(up, UART_IER, 0);
		serial_port_out_sync(port, UART_IER, UART_IER_THRI);
		udelay(1);
		iir = (unsigned char)serial_in(up, UART_IIR);
		serial_out(up, UART_IER, 0);
		uart_port_unlock_irqrestore(port, flags);
		if (port->irqflags & IRQ_REQ_SHARED)
			enable_irq(port->irq);

		if ((!(iir1 & UART_IIR_NO_INT) && (iir & UART_IIR_NO_INT)) ||
		    (up->port.flags & UART_FLAG_THRE_BUG))
			up->bugs |= UART_ERRATUM_THRE;
	}

	up->ops->setup_timer(up);

	serial_out(up, UART_LCR, UART_LCR_WLEN8);

	uart_port_lock_irqsave(port, &flags);
	// On PC ports OUT2 gates the UART's interrupt onto its line.
	if (port->flags & UART_FLAG_FOURPORT) {
		if (!port->irq)
			port->mctrl |= TIOCM_OUT1;
	} else if (port->irq) {
		port->mctrl |= TIOCM_OUT2;
	}
	serial8250_set_mctrl(port, port->mctrl);

	// Does the UART raise an interrupt when THRI is enabled over an empty
	// transmitter? If not, the writer feeds it when it starts sending.
	if (!(port->quirks & UART_QUIRK_NO_TXEN_TEST)) {
		serial_out(up, UART_IER, UART_IER_THRI);
		u16 lsr = (u16)serial_in(up, UART_LSR);
		unsigned int iir = serial_in(up, UART_IIR);
		serial_out(up, UART_IER, 0);
		if ((lsr & UART_LSR_TEMT) && (iir & UART_IIR_NO_INT)) {
			if (!(up->bugs & UART_ERRATUM_TX_ENABLE)) {
				up->bugs |= UART_ERRATUM_TX_ENABLE;
				pr_debug("%s - enabling bad tx status workarounds\n",
					 port->name ? port->name : "ttyS");
			}
		} else {
			up->bugs &= (u16)~UART_ERRATUM_TX_ENABLE;
		}
	}
	uart_port_unlock_irqrestore(port, flags);

	// Errors the first reads saw are stale.
	serial_in(up, UART_LSR);
	serial_in(up, UART_RX);
	serial_in(up, UART_IIR);
	serial_in(up, UART_MSR);
	up->lsr_saved_flags = 0;
	up->msr_saved_flags = 0;

	// Received data and line status; the line settings write the register.
	up->ier = UART_IER_RLSI | UART_IER_RDI;

	if (port->flags & UART_FLAG_FOURPORT) {
		unsigned long icp = (port->iobase & 0xfe0) | 0x01f;
		outb(0x80, icp);
		inb(icp);
	}
	return 0;
}

extern "C" int serial8250_startup(struct uart_port *port)
{
	if (port->startup)
		return port->startup(port);
	return serial8250_do_startup(port);
}

extern "C" void serial8250_do_shutdown(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned long flags;

	uart_port_lock_irqsave(port, &flags);
	up->ier = 0;
	serial_out(up, UART_IER, 0);
	uart_port_unlock_irqrestore(port, flags);
	if (port->irq)
		synchronize_irq(port->irq);

	uart_port_lock_irqsave(port, &flags);
	if (port->flags & UART_FLAG_FOURPORT) {
		inb((port->iobase & 0xfe0) | 0x1f);
		port->mctrl |= TIOCM_OUT1;
	} else {
		port->mctrl &= ~TIOCM_OUT2;
	}
	serial8250_set_mctrl(port, port->mctrl);
	uart_port_unlock_irqrestore(port, flags);

	serial_out(up, UART_LCR, serial_in(up, UART_LCR) & ~UART_LCR_SBC);
	serial8250_clear_fifos(up);
	serial_in(up, UART_RX);
	up->ops->release_irq(up);
}

extern "C" void serial8250_shutdown(struct uart_port *port)
{
	if (port->shutdown)
		port->shutdown(port);
	else
		serial8250_do_shutdown(port);
}

static unsigned char serial8250_compute_lcr(struct uart_8250_port *up, tcflag_t c_cflag)
{
	unsigned char cval = (unsigned char)UART_LCR_WLEN(tty_get_char_size(c_cflag));

	if (c_cflag & CSTOPB)
		cval |= UART_LCR_STOP;
	if (c_cflag & PARENB)
		cval |= UART_LCR_PARITY;
	if (!(c_cflag & PARODD))
		cval |= UART_LCR_EPAR;
	if (c_cflag & CSTICKPAR)
		cval |= UART_LCR_SPAR;
	return cval;
}

extern "C" void serial8250_do_set_termios(struct uart_port *port, struct ktermios *termios,
					  const struct ktermios *old)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned long flags;
	unsigned int baud, quot;

	// A mini UART knows 7 and 8 data bits, no parity and one stop bit.
	if (up->capabilities & UART_FEAT_MINI) {
		termios->c_cflag &= ~(CSTOPB | PARENB | PARODD | CSTICKPAR);
		if ((termios->c_cflag & CSIZE) == CS5 || (termios->c_cflag & CSIZE) == CS6)
			termios->c_cflag = (termios->c_cflag & ~CSIZE) | CS7;
	}

	unsigned char cval = serial8250_compute_lcr(up, termios->c_cflag);
	baud = uart_get_baud_rate(port, termios, old, port->uartclk / 16 / UART_DIV_MAX,
				  port->uartclk / 16);
	quot = uart_get_divisor(port, baud);
	if ((up->bugs & UART_ERRATUM_DIVISOR_LOW_BYTE) && (quot & 0xff) == 0)
		quot++;

	if (up->capabilities & UART_FEAT_FIFO && port->fifosize > 1) {
		// A FIFO trigger too deep for slow lines loses the interactive feel.
		if (baud < 2400 && !up->dma)
			up->fcr = (unsigned char)((up->fcr & ~UART_FCR_R_TRIG_11) | UART_FCR_R_TRIG_00);
	}

	uart_port_lock_irqsave(port, &flags);

	uart_update_timeout(port, termios->c_cflag, baud);

	port->read_status_mask = UART_LSR_OE | UART_LSR_THRE | UART_LSR_DR;
	if (termios->c_iflag & INPCK)
		port->read_status_mask |= UART_LSR_FE | UART_LSR_PE;
	if (termios->c_iflag & (IGNBRK | BRKINT | PARMRK))
		port->read_status_mask |= UART_LSR_BI;

	port->ignore_status_mask = 0;
	if (termios->c_iflag & IGNPAR)
		port->ignore_status_mask |= UART_LSR_PE | UART_LSR_FE;
	if (termios->c_iflag & IGNBRK) {
		port->ignore_status_mask |= UART_LSR_BI;
		if (termios->c_iflag & IGNPAR)
			port->ignore_status_mask |= UART_LSR_OE;
	}
	if ((termios->c_cflag & CREAD) == 0)
		port->ignore_status_mask |= UART_LSR_DR;

	up->ier &= (unsigned char)~UART_IER_MSI;
	if (!(up->bugs & UART_ERRATUM_NO_MSR) && (up->port.status & (UART_STAT_CTS_FLOW | UART_STAT_DCD_WATCH)))
		up->ier |= UART_IER_MSI;
	serial_out(up, UART_IER, up->ier);

	serial_out(up, UART_LCR, cval | UART_LCR_DLAB);
	serial_dl_write(up, quot);
	serial_out(up, UART_LCR, cval);
	up->lcr = cval;
	if (port->type != PORT_16750) {
		// The FIFO must be enabled before its trigger level is set.
		if (up->fcr & UART_FCR_ENABLE_FIFO)
			serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
		serial_out(up, UART_FCR, up->fcr);
	}
	serial8250_set_mctrl(port, port->mctrl);
	uart_port_unlock_irqrestore(port, flags);

	// Report back the speed the hardware runs at.
	if (tty_termios_baud_rate(termios))
		tty_termios_encode_baud_rate(termios, baud, baud);
}

static void serial8250_set_termios(struct uart_port *port, struct ktermios *termios,
				   const struct ktermios *old)
{
	if (port->set_termios)
		port->set_termios(port, termios, old);
	else
		serial8250_do_set_termios(port, termios, old);
}

static const char *serial8250_type(struct uart_port *port)
{
	unsigned int type = port->type;
	if (type >= sizeof(uart_config) / sizeof(uart_config[0]))
		type = 0;
	return uart_config[type].name;
}

static void serial8250_release_port(struct uart_port *port) {}

static int serial8250_request_port(struct uart_port *port)
{
	return 0;
}

// --- The receive trigger level, chosen from user space ---

// The line's 8250 port, from its tty device (the line's tty port is the
// device's data).
static struct uart_8250_port *rxtrig_port(struct device *dev, struct tty_port **tport)
{
	*tport = static_cast<struct tty_port *>(dev_get_drvdata(dev));
	struct uart_state *state = container_of(*tport, struct uart_state, port);
	return state->uart_port ? up_to_u8250p(state->uart_port) : nullptr;
}

static bool rxtrig_usable(struct uart_8250_port *up)
{
	return up && (up->capabilities & UART_FEAT_FIFO) && up->port.fifosize > 1;
}

static ssize_t rx_trig_bytes_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct tty_port *tport;
	struct uart_8250_port *up = rxtrig_port(dev, &tport);
	MutexGuard g(&tport->mutex);
	if (!rxtrig_usable(up))
		return -EINVAL;
	unsigned char bytes = uart_config[up->port.type].rxtrig_bytes[up->fcr >> 6];
	if (!bytes)
		return -EOPNOTSUPP;
	return sysfs_emit(buf, "%d\n", bytes);
}

// The nearest level not above the request; the lowest for smaller ones.
static ssize_t rx_trig_bytes_store(struct device *dev, struct device_attribute *, const char *buf,
				   size_t count)
{
	if (!count)
		return -EINVAL;
	u8 bytes;
	int ret = kstrtou8(buf, 10, &bytes);
	if (ret)
		return ret;
	struct tty_port *tport;
	struct uart_8250_port *up = rxtrig_port(dev, &tport);
	MutexGuard g(&tport->mutex);
	if (!rxtrig_usable(up))
		return -EINVAL;
	const unsigned char *levels = uart_config[up->port.type].rxtrig_bytes;
	if (!levels[0])
		return -EOPNOTSUPP;
	unsigned char code = bytes < levels[1] ? 0 : bytes < levels[2] ? 1 : bytes < levels[3] ? 2 : 3;
	serial8250_clear_fifos(up);
	up->fcr = (unsigned char)((up->fcr & 0x3f) | code << 6);
	serial_out(up, UART_FCR, up->fcr);
	return (ssize_t)count;
}

static DEVICE_ATTR_RW(rx_trig_bytes);

static struct attribute *serial8250_dev_attrs[] = {&dev_attr_rx_trig_bytes.attr, nullptr};

static const struct attribute_group serial8250_dev_attr_group = {
	.attrs = serial8250_dev_attrs,
};

static void serial8250_config_port(struct uart_port *port, int flags)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	if (flags & UART_CONFIG_TYPE)
		autoconfig(up);
	if (port->type == PORT_UNKNOWN)
		serial8250_release_port(port);
	// A type whose trigger level can be chosen offers the choice on its
	// tty device.
	if (uart_config[port->type].rxtrig_bytes[0])
		port->attr_group = &serial8250_dev_attr_group;
	up->fcr = uart_config[port->type].fcr;
}

static int serial8250_verify_port(struct uart_port *port, struct serial_struct *ser)
{
	if (ser->irq >= 16 || ser->irq < 0 || ser->baud_base < 9600 || ser->type < PORT_UNKNOWN ||
	    ser->type > PORT_MAX_8250 || ser->type == PORT_CIRRUS || ser->type == PORT_STARTECH)
		return -EINVAL;
	return 0;
}

static const struct uart_ops serial8250_pops = {
	.tx_empty = serial8250_tx_empty,
	.set_mctrl = serial8250_set_mctrl,
	.get_mctrl = serial8250_get_mctrl,
	.stop_tx = serial8250_stop_tx,
	.start_tx = serial8250_start_tx,
	.stop_rx = serial8250_stop_rx,
	.enable_ms = serial8250_enable_ms,
	.break_ctl = serial8250_break_ctl,
	.startup = serial8250_startup,
	.shutdown = serial8250_shutdown,
	.set_termios = serial8250_set_termios,
	.type = serial8250_type,
	.release_port = serial8250_release_port,
	.request_port = serial8250_request_port,
	.config_port = serial8250_config_port,
	.verify_port = serial8250_verify_port,
};

extern "C" void serial8250_init_port(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;

	spin_lock_init(&port->lock);
	port->ctrl_id = 0;
	port->ops = &serial8250_pops;
	port->has_sysrq = 1;
	up->cur_iotype = 0xFF;
	if (!up->lsr_save_mask)
		up->lsr_save_mask = UART_LSR_BRK_ERROR_BITS;
}

extern "C" void serial8250_set_defaults(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;

	set_io_from_upio(port);
	if (port->type < sizeof(uart_config) / sizeof(uart_config[0])) {
		if (!up->tx_loadsz)
			up->tx_loadsz = uart_config[port->type].tx_loadsz;
		if (!up->capabilities)
			up->capabilities = uart_config[port->type].flags;
	}
}

/* ---- Console ---- */

static void serial8250_console_putchar(struct uart_port *port, unsigned char ch)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	wait_for_lsr(up, UART_LSR_THRE);
	serial_out(up, UART_TX, ch);
}

// The UART lost power while the console stayed on through sleep: program
// the line again from the console's saved settings, or the open line's.
static void serial8250_console_restore(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;
	struct ktermios termios = {};
	termios.c_cflag = (tcflag_t)port->cons->cflag;
	termios.c_ispeed = port->cons->ispeed;
	termios.c_ospeed = port->cons->ospeed;
	struct tty_struct *tty = port->state ? READ_ONCE(port->state->port.tty) : nullptr;
	if (!termios.c_cflag && tty) {
		termios.c_cflag = tty->termios.c_cflag;
		termios.c_ispeed = tty->termios.c_ispeed;
		termios.c_ospeed = tty->termios.c_ospeed;
	}
	unsigned int baud = uart_get_baud_rate(port, &termios, nullptr, port->uartclk / 16 / UART_DIV_MAX,
					       port->uartclk / 16);
	unsigned int quot = uart_get_divisor(port, baud);
	serial_out(up, UART_LCR, up->lcr | UART_LCR_DLAB);
	serial_dl_write(up, quot);
	serial_out(up, UART_LCR, up->lcr);
	serial8250_out_MCR(up, up->mcr | UART_MCR_DTR | UART_MCR_RTS);
}

// The polled writer: works at any time, and leaves an open,
// interrupt-driven port as it found it.
extern "C" void serial8250_console_write(struct uart_8250_port *up, const char *s, unsigned int count)
{
	struct uart_port *port = &up->port;
	unsigned long flags;
	unsigned int ier;
	bool locked = true;

	if (oops_in_progress)
		locked = spin_trylock_irqsave(&port->lock, flags);
	else
		uart_port_lock_irqsave(port, &flags);

	ier = serial_in(up, UART_IER);
	serial8250_clear_IER(up);

	if (up->canary && up->canary != serial_in(up, UART_SCR)) {
		serial8250_console_restore(up);
		up->canary = 0;
	}

	bool fifo_mode = (up->capabilities & UART_FEAT_FIFO) && !(up->capabilities & UART_FEAT_MINI) &&
			 up->tx_loadsz > 1 && (up->fcr & UART_FCR_ENABLE_FIFO) && port->state &&
			 tty_port_initialized(&port->state->port) &&
			 !(port->flags & UART_FLAG_CONSOLE_FLOW);

	if (fifo_mode) {
		bool cr_sent = false;
		const char *end = s + count;
		unsigned int fifosize = up->tx_loadsz, i = 0;
		while (s != end) {
			for (i = 0; i < fifosize; i++)
				if (wait_for_lsr(up, UART_LSR_THRE))
					break;
			for (i = 0; i < fifosize && s != end; ++i) {
				if (*s == '\n' && !cr_sent) {
					serial_out(up, UART_TX, '\r');
					cr_sent = true;
				} else {
					serial_out(up, UART_TX, *s++);
					cr_sent = false;
				}
			}
		}
		while (i--)
			if (wait_for_lsr(up, UART_LSR_THRE))
				break;
	} else {
		uart_console_write(port, s, count, serial8250_console_putchar);
	}

	wait_for_lsr(up, UART_LSR_BOTH_EMPTY);
	serial_out(up, UART_IER, (int)ier);

	if (up->msr_saved_flags)
		serial8250_modem_status(up);

	if (locked)
		uart_port_unlock_irqrestore(port, flags);
}

static unsigned int probe_baud(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned char lcr = (unsigned char)serial_in(up, UART_LCR);

	serial_out(up, UART_LCR, lcr | UART_LCR_DLAB);
	unsigned int quot = up->dl_read(up);
	serial_out(up, UART_LCR, lcr);

	// A divisor of 0 gives no rate: keep the default.
	return quot ? (port->uartclk / 16) / quot : 9600;
}

extern "C" int serial8250_console_setup(struct uart_port *port, char *options, bool probe)
{
	int baud = 9600, bits = 8, parity = 'n', flow = 'n';

	if (!port->iobase && !port->membase)
		return -ENODEV;

	if (options)
		uart_parse_options(options, &baud, &parity, &bits, &flow);
	else if (probe)
		baud = (int)probe_baud(port);

	return uart_set_options(port, port->cons, baud, parity, bits, flow);
}

extern "C" int serial8250_console_exit(struct uart_port *port)
{
	return 0;
}
