/*
 * The 8250 core: the table of ports, registration of ports with the serial
 * core, the legacy ISA ports of the PC, and the "ttyS" console that is
 * registered during console start-up, long before the ports' tty opens.
 */
#include <kavro/console.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/kstrtox.h>
#include <kavro/mutex.h>
#include <kavro/printk.h>
#include <kavro/serial_8250.h>
#include <kavro/string.h>

#define UART_NR 32
#define CONFIG_SERIAL_8250_RUNTIME_UARTS 4

/* The PC's four legacy ports: 1.8432 MHz clock, base rate 115200. */
#define BASE_BAUD (1843200 / 16)
#define STD_COM_FLAGS (UART_FLAG_BOOT_AUTOCONF | UART_FLAG_SKIP_TEST)

struct old_serial_port {
	unsigned int uart;
	unsigned int baud_base;
	unsigned long port;
	unsigned int irq;
	unsigned long flags;
};

static constexpr struct old_serial_port old_serial_port[] = {
	{0, BASE_BAUD, 0x3F8, 4, STD_COM_FLAGS},
	{0, BASE_BAUD, 0x2F8, 3, STD_COM_FLAGS},
	{0, BASE_BAUD, 0x3E8, 4, STD_COM_FLAGS},
	{0, BASE_BAUD, 0x2E8, 3, STD_COM_FLAGS},
};

static unsigned int nr_uarts = CONFIG_SERIAL_8250_RUNTIME_UARTS;
static struct uart_8250_port serial8250_ports[UART_NR];
static DEFINE_MUTEX(serial_mutex);

extern struct console univ8250_console;

static struct uart_driver serial8250_reg = {
	.owner = nullptr,
	.driver_name = "serial",
	.dev_name = "ttyS",
	.major = 4,
	.minor = 64,
	.nr = UART_NR,
	.cons = &univ8250_console,
};

// Until interrupt lines can be requested, every port is polled.
static bool serial8250_irq_available(void)
{
	return false;
}

static void serial8250_setup_port(int index)
{
	struct uart_8250_port *up = &serial8250_ports[index];

	up->port.line = (unsigned int)index;
	serial8250_init_port(up);
	up->ops = nullptr;
	up->polled = !serial8250_irq_available();
}

static void serial8250_isa_init_ports(void)
{
	static bool first = true;

	if (!first)
		return;
	first = false;

	if (nr_uarts > UART_NR)
		nr_uarts = UART_NR;

	for (unsigned int i = 0; i < nr_uarts; i++)
		serial8250_setup_port((int)i);

	for (unsigned int i = 0; i < sizeof(old_serial_port) / sizeof(old_serial_port[0]) && i < nr_uarts; i++) {
		struct uart_8250_port *up = &serial8250_ports[i];
		struct uart_port *port = &up->port;

		port->iobase = old_serial_port[i].port;
		port->irq = old_serial_port[i].irq;
		port->irqflags = 0;
		port->uartclk = old_serial_port[i].baud_base * 16;
		port->flags = old_serial_port[i].flags;
		port->hub6 = 0;
		port->membase = nullptr;
		port->iotype = UART_IO_PORT;
		port->regshift = 0;
		serial8250_set_defaults(up);
	}
}

/* ---- Console ---- */

static void univ8250_console_write(struct console *co, const char *s, unsigned int count)
{
	serial8250_console_write(&serial8250_ports[co->index], s, count);
}

static int univ8250_console_setup(struct console *co, char *options)
{
	struct uart_port *port;

	if (co->index < 0 || co->index >= UART_NR)
		co->index = 0;

	for (; nr_uarts <= (unsigned int)co->index; nr_uarts++)
		serial8250_setup_port((int)nr_uarts);

	port = &serial8250_ports[co->index].port;
	port->cons = co;
	int retval = serial8250_console_setup(port, options, false);
	if (retval != 0)
		port->cons = nullptr;
	return retval;
}

static int univ8250_console_exit(struct console *co)
{
	return serial8250_console_exit(&serial8250_ports[co->index].port);
}

// The early console's "uart" names hand over to the port at the same
// address, at the speed the early console programmed.
static int univ8250_console_match(struct console *co, char *name, int idx, char *options)
{
	if (strncmp(name, "uart", 4) != 0)
		return -ENODEV;
	if (!options)
		return -ENODEV;

	unsigned char iotype;
	const char *p = options;
	if (strncmp(p, "io,", 3) == 0) {
		iotype = UART_IO_PORT;
		p += 3;
	} else if (strncmp(p, "mmio,", 5) == 0) {
		iotype = UART_IO_MEM;
		p += 5;
	} else if (strncmp(p, "mmio16,", 7) == 0) {
		iotype = UART_IO_MEM16;
		p += 7;
	} else if (strncmp(p, "mmio32,", 7) == 0) {
		iotype = UART_IO_MEM32;
		p += 7;
	} else if (strncmp(p, "mmio32be,", 9) == 0) {
		iotype = UART_IO_MEM32BE;
		p += 9;
	} else {
		iotype = UART_IO_MEM;
	}
	char *end;
	unsigned long addr = simple_strtoul(p, &end, 0);
	if (end == p)
		return -ENODEV;
	char *opts = *end == ',' ? end + 1 : nullptr;

	for (unsigned int i = 0; i < nr_uarts; i++) {
		struct uart_port *port = &serial8250_ports[i].port;
		if (port->iotype != iotype)
			continue;
		if ((iotype == UART_IO_MEM || iotype == UART_IO_MEM16 || iotype == UART_IO_MEM32 ||
		     iotype == UART_IO_MEM32BE) &&
		    port->mapbase != addr)
			continue;
		if (iotype == UART_IO_PORT && port->iobase != addr)
			continue;
		co->index = (short)i;
		port->cons = co;
		return serial8250_console_setup(port, opts, true);
	}
	return -ENODEV;
}

struct console univ8250_console = {
	.name = "ttyS",
	.write = univ8250_console_write,
	.device = uart_console_device,
	.setup = univ8250_console_setup,
	.exit = univ8250_console_exit,
	.match = univ8250_console_match,
	.flags = CON_PRINTBUFFER | CON_ANYTIME,
	.index = -1,
	.data = &serial8250_reg,
};

extern "C" int univ8250_console_init(void)
{
	if (nr_uarts == 0)
		return -ENODEV;
	serial8250_isa_init_ports();
	register_console(&univ8250_console);
	return 0;
}

/* ---- Registration ---- */

static struct uart_8250_port *serial8250_find_match_or_unused(const struct uart_port *port)
{
	for (unsigned int i = 0; i < nr_uarts; i++)
		if (uart_match_port(&serial8250_ports[i].port, port))
			return &serial8250_ports[i];

	for (unsigned int i = 0; i < nr_uarts; i++)
		if (serial8250_ports[i].port.type == PORT_UNKNOWN && serial8250_ports[i].port.iobase == 0 &&
		    serial8250_ports[i].port.mapbase == 0)
			return &serial8250_ports[i];
	return nullptr;
}

extern "C" int serial8250_register_8250_port(const struct uart_8250_port *up)
{
	struct uart_8250_port *uart;
	int ret = -ENOSPC;

	if (up->port.uartclk == 0)
		return -EINVAL;

	MutexGuard g(&serial_mutex);
	uart = serial8250_find_match_or_unused(&up->port);
	if (!uart)
		return ret;

	uart->port.iobase = up->port.iobase;
	uart->port.membase = up->port.membase;
	uart->port.irq = up->port.irq;
	uart->port.irqflags = up->port.irqflags;
	uart->port.uartclk = up->port.uartclk;
	uart->port.fifosize = up->port.fifosize;
	uart->port.regshift = up->port.regshift;
	uart->port.iotype = up->port.iotype;
	uart->port.flags = up->port.flags | UART_FLAG_BOOT_AUTOCONF;
	uart->port.mapbase = up->port.mapbase;
	uart->port.mapsize = up->port.mapsize;
	uart->port.dev = up->port.dev;
	uart->bugs = up->bugs;
	if (up->port.type)
		uart->port.type = up->port.type;
	serial8250_set_defaults(uart);

	ret = uart_add_one_port(&serial8250_reg, &uart->port);
	if (ret == 0)
		ret = (int)uart->port.line;
	return ret;
}

extern "C" void serial8250_unregister_port(int line)
{
	struct uart_8250_port *uart = &serial8250_ports[line];

	MutexGuard g(&serial_mutex);
	uart_remove_one_port(&serial8250_reg, &uart->port);
	uart->port.flags &= ~UART_FLAG_BOOT_AUTOCONF;
	uart->port.type = PORT_UNKNOWN;
}

static void serial8250_register_ports(struct uart_driver *drv)
{
	for (unsigned int i = 0; i < nr_uarts; i++) {
		struct uart_8250_port *up = &serial8250_ports[i];
		if (up->port.type == PORT_8250 && up->port.flags & UART_FLAG_FIXED_TYPE)
			continue;
		up->port.dev = nullptr;
		(void)uart_add_one_port(drv, &up->port);
	}
}

extern "C" int serial8250_init(void)
{
	static bool registered;
	if (registered)
		return 0;
	if (nr_uarts == 0)
		return -ENODEV;

	serial8250_isa_init_ports();

	printk(KERN_INFO "Serial: 8250/16550 driver, %u ports, IRQ sharing %s\n", nr_uarts,
	       "disabled");

	serial8250_reg.nr = UART_NR;
	int ret = uart_register_driver(&serial8250_reg);
	if (ret)
		return ret;
	registered = true;
	serial8250_register_ports(&serial8250_reg);
	return 0;
}
device_initcall(serial8250_init);
