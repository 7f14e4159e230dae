/*
 * Early consoles: "earlycon=name[,method,address[,baud[,clock]]]" prints the
 * kernel's messages on a serial port from the moment the command line is
 * parsed, long before the UART drivers run. The console is a boot console:
 * it leaves when a real console registers.
 */
#include <kavro/console.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/kstrtox.h>
#include <kavro/printk.h>
#include <kavro/serial_core.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>
#include <asm/fixmap.h>
#include <asm/page.h>

static struct console early_con = {
	.name = "uart", // named after the chosen driver when it is set up
	.flags = CON_PRINTBUFFER | CON_BOOT,
	.index = 0,
};

static struct earlycon_device early_console_dev = {
	.con = &early_con,
};

extern "C" bool earlycon_acpi_spcr_enable;
bool earlycon_acpi_spcr_enable;

// The registers of a memory-mapped port are reached through a fixed
// mapping until the real driver maps them for itself.
static void *earlycon_map(resource_size_t paddr, size_t size)
{
	(void)size;
	set_fixmap_io(FIX_EARLYCON_MEM_BASE, paddr & PAGE_MASK);
	auto base = reinterpret_cast<char *>(fix_to_virt(FIX_EARLYCON_MEM_BASE));
	return base + (paddr & ~PAGE_MASK);
}

// The console takes the driver's name: trailing digits become its index,
// so "uart8250" is console "uart" with index 8250.
static void earlycon_init(struct earlycon_device *device, const char *name)
{
	struct console *earlycon = device->con;
	size_t len = strlen(name);
	size_t digits = len;

	while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9')
		digits--;
	unsigned long idx = 0;
	if (digits < len)
		idx = simple_strtoul(name + digits, nullptr, 10);
	earlycon->index = (short)idx;

	len = digits < sizeof(earlycon->name) - 1 ? digits : sizeof(earlycon->name) - 1;
	memcpy(earlycon->name, name, len);
	earlycon->name[len] = 0;
	earlycon->data = &early_console_dev;
}

// Reads the method, address, baud rate and clock of the options into the
// device. A text that is not an address is left to the driver whole.
static int parse_options(struct earlycon_device *device, char *options)
{
	struct uart_port *port = &device->port;
	resource_size_t addr;
	int ret = uart_parse_earlycon(options, &port->iotype, &addr, &options);
	if (ret)
		return ret;

	switch (port->iotype) {
	case UART_IO_MEM:
		port->mapbase = addr;
		break;
	case UART_IO_MEM16:
		port->regshift = 1;
		port->mapbase = addr;
		break;
	case UART_IO_MEM32:
	case UART_IO_MEM32BE:
		port->regshift = 2;
		port->mapbase = addr;
		break;
	case UART_IO_PORT:
		port->iobase = (unsigned long)addr;
		break;
	default:
		return -EINVAL;
	}

	if (options) {
		char *clock;
		device->baud = (unsigned int)simple_strtoul(options, nullptr, 0);
		clock = strchr(options, ',');
		if (clock) {
			char *end;
			unsigned long uartclk = simple_strtoul(clock + 1, &end, 0);
			if (end == clock + 1)
				pr_warn("earlycon: [%s] unsupported earlycon uart clkrate option\n", options);
			else
				port->uartclk = (unsigned int)uartclk;
		}
		size_t length = strcspn(options, " ");
		if (length > sizeof(device->options) - 1)
			length = sizeof(device->options) - 1;
		memcpy(device->options, options, length);
		device->options[length] = 0;
	}
	return 0;
}

static int __init register_earlycon(char *buf, const struct earlycon_id *match)
{
	struct earlycon_device *device = &early_console_dev;
	struct uart_port *port = &device->port;
	int err;

	if (buf && !parse_options(device, buf))
		buf = nullptr;

	spin_lock_init(&port->lock);
	if (!port->uartclk)
		port->uartclk = 115200 * 16;
	if (port->mapbase)
		port->membase = static_cast<unsigned char *>(earlycon_map(port->mapbase, 64));

	earlycon_init(device, match->name);
	err = match->setup(device, buf);

	if (port->iotype == UART_IO_MEM || port->iotype == UART_IO_MEM16 ||
	    port->iotype == UART_IO_MEM32 || port->iotype == UART_IO_MEM32BE) {
		const char *width = port->iotype == UART_IO_MEM16	  ? "16"
				    : port->iotype == UART_IO_MEM32	  ? "32"
				    : port->iotype == UART_IO_MEM32BE ? "32be"
								      : "";
		pr_info("earlycon: %s%d at MMIO%s %pa (options '%s')\n", early_con.name, early_con.index,
			width, &port->mapbase, device->options);
	} else {
		pr_info("earlycon: %s%d at I/O port 0x%lx (options '%s')\n", early_con.name,
			early_con.index, port->iobase, device->options);
	}
	if (err < 0)
		return err;
	if (!early_con.write)
		return -ENODEV;

	register_console(&early_con);
	return 0;
}

// An entry matches a text that starts with its name followed by the end or
// by a comma and options. Entries chosen by name only are preferred over
// those that also answer to a firmware compatible string.
extern "C" int __init setup_earlycon(char *buf)
{
	if (!buf || !buf[0])
		return -EINVAL;
	if (console_is_registered(&early_con))
		return -EALREADY;

	for (int pass = 0; pass < 2; pass++) {
		for (const struct earlycon_id *match = __earlycon_table; match < __earlycon_table_end;
		     match++) {
			size_t len = strlen(match->name);
			if (pass == 0 && match->compatible[0])
				continue;
			if (strncmp(buf, match->name, len) != 0)
				continue;
			if (buf[len]) {
				if (buf[len] != ',')
					continue;
				return register_earlycon(buf + len + 1, match);
			}
			return register_earlycon(nullptr, match);
		}
	}
	return -ENOENT;
}

// "earlycon" alone asks the firmware's serial console table for the port;
// an unknown driver or a second early console is no reason to stop a boot.
static int __init param_setup_earlycon(char *buf)
{
	if (!buf || !buf[0]) {
		earlycon_acpi_spcr_enable = true;
		return 0;
	}
	int err = setup_earlycon(buf);
	if (err == -ENOENT || err == -EALREADY)
		return 0;
	return err;
}
early_param("earlycon", param_setup_earlycon);
