/*
 * The early console of 16550-compatible UARTs: a few polled register
 * accesses, no interrupts, no FIFO; usable from the command line's parsing
 * until the 8250 driver's console takes over.
 */
#include <kavro/byteorder.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/serial_8250.h>
#include <kavro/serial_core.h>
#include <asm/io.h>
#include <asm/processor.h>

extern "C" unsigned int serial8250_early_in(struct uart_port *port, int offset)
{
	unsigned int off = (unsigned int)offset << port->regshift;

	switch (port->iotype) {
	case UART_IO_MEM:
		return readb(port->membase + off);
	case UART_IO_MEM16:
		return readw(port->membase + off);
	case UART_IO_MEM32:
		return readl(port->membase + off);
	case UART_IO_MEM32BE:
		return be32_to_cpu(readl(port->membase + off));
	case UART_IO_PORT:
		return inb((u16)(port->iobase + off));
	default:
		return 0;
	}
}

extern "C" void serial8250_early_out(struct uart_port *port, int offset, int value)
{
	unsigned int off = (unsigned int)offset << port->regshift;

	switch (port->iotype) {
	case UART_IO_MEM:
		writeb((u8)value, port->membase + off);
		break;
	case UART_IO_MEM16:
		writew((u16)value, port->membase + off);
		break;
	case UART_IO_MEM32:
		writel((u32)value, port->membase + off);
		break;
	case UART_IO_MEM32BE:
		writel(cpu_to_be32((u32)value), port->membase + off);
		break;
	case UART_IO_PORT:
		outb((u8)value, (u16)(port->iobase + off));
		break;
	default:
		break;
	}
}

static void serial_putc(struct uart_port *port, unsigned char c)
{
	serial8250_early_out(port, UART_TX, c);
	for (;;) {
		unsigned int status = serial8250_early_in(port, UART_LSR);
		if ((status & UART_LSR_BOTH_EMPTY) == UART_LSR_BOTH_EMPTY)
			break;
		cpu_relax();
	}
}

extern "C" void early_serial8250_write(struct console *console, const char *s, unsigned int count)
{
	auto *device = static_cast<struct earlycon_device *>(console->data);
	uart_console_write(&device->port, s, count, serial_putc);
}

// XScale-type UARTs keep their unit enabled through IER: that bit alone
// survives, every interrupt is off.
#define UART_IER_UUE 0x40

static void init_port(struct earlycon_device *device)
{
	struct uart_port *port = &device->port;

	serial8250_early_out(port, UART_LCR, UART_LCR_WLEN8);
	unsigned int ier = serial8250_early_in(port, UART_IER);
	serial8250_early_out(port, UART_IER, (int)(ier & UART_IER_UUE));
	serial8250_early_out(port, UART_FCR, 0);
	serial8250_early_out(port, UART_MCR, UART_MCR_DTR | UART_MCR_RTS);

	if (port->uartclk) {
		unsigned int divisor = (port->uartclk + 8 * device->baud) / (16 * device->baud);
		unsigned int c = serial8250_early_in(port, UART_LCR);
		serial8250_early_out(port, UART_LCR, (int)(c | UART_LCR_DLAB));
		serial8250_early_out(port, UART_DLL, (int)(divisor & 0xff));
		serial8250_early_out(port, UART_DLM, (int)((divisor >> 8) & 0xff));
		serial8250_early_out(port, UART_LCR, (int)(c & ~UART_LCR_DLAB));
	}
}

extern "C" int early_serial8250_setup(struct earlycon_device *device, const char *options)
{
	(void)options;
	struct uart_port *port = &device->port;

	if (!(device->port.membase || device->port.iobase))
		return -ENODEV;

	if (!device->baud) {
		// No speed given: the firmware set the line up; only interrupts
		// are turned off.
		unsigned int ier = serial8250_early_in(port, UART_IER);
		serial8250_early_out(port, UART_IER, (int)(ier & UART_IER_UUE));
	} else {
		init_port(device);
	}

	device->con->write = early_serial8250_write;
	device->con->read = nullptr;
	return 0;
}

// Boards whose registers lie four bytes apart.
extern "C" int early_serial8250_rs2_setup(struct earlycon_device *device, const char *options)
{
	device->port.regshift = 2;
	return early_serial8250_setup(device, options);
}

// Entries with a compatible string also answer to firmware descriptions;
// a name on the command line finds the plain entries first.
EARLYCON_TABLE(early_serial8250_ids) = {
	{"uart", 0, "mrvl,pxa-uart", early_serial8250_rs2_setup},
	{"uart", 0, "mrvl,mmp-uart", early_serial8250_rs2_setup},
	{"uart", 0, "intel,xscale-uart", early_serial8250_rs2_setup},
	{"uart", 0, "snps,dw-apb-uart", early_serial8250_setup},
	{"uart", 0, "nvidia,tegra20-uart", early_serial8250_setup},
	{"ns16550a", 0, "ns16550a", early_serial8250_setup},
	{"ns16550", 0, "ns16550", early_serial8250_setup},
	{"uart", 0, "", early_serial8250_setup},
	{"uart8250", 0, "", early_serial8250_setup},
};
