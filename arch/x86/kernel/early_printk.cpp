// The early console: a 16550 serial port or the VGA text screen, usable
// before any driver exists, chosen by "earlyprintk=".

#include <kavro/console.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/kstrtox.h>
#include <kavro/string.h>
#include <asm/early_ioremap.h>
#include <asm/io.h>
#include <asm/page.h>
#include <asm/pci-direct.h>
#include <asm/processor.h>
#include <asm/setup.h>

extern "C" {
struct console *early_console;
}

// 16550 registers.
#define TXR 0  /* transmit */
#define IER 1  /* interrupt enable */
#define FCR 2  /* FIFO control */
#define LCR 3  /* line control */
#define MCR 4  /* modem control */
#define LSR 5  /* line status */
#define DLL 0  /* divisor latch low */
#define DLH 1  /* divisor latch high */
#define XMTRDY 0x20
#define DLAB 0x80
#define DEFAULT_BAUD 9600
#define BASE_BAUD 115200

static unsigned long early_serial_base = 0x3f8;

static unsigned int io_serial_in(unsigned long addr, int offset)
{
	return inb(addr + offset);
}

static void io_serial_out(unsigned long addr, int offset, int value)
{
	outb(value, addr + offset);
}

static unsigned int mem32_serial_in(unsigned long addr, int offset)
{
	return readl(reinterpret_cast<u32 *>(addr) + offset);
}

static void mem32_serial_out(unsigned long addr, int offset, int value)
{
	writel(value, reinterpret_cast<u32 *>(addr) + offset);
}

static unsigned int (*serial_in)(unsigned long addr, int offset) = io_serial_in;
static void (*serial_out)(unsigned long addr, int offset, int value) = io_serial_out;

static int early_serial_putc(unsigned char ch)
{
	unsigned int timeout = 0xffff;
	// A UART that never empties costs each character the full wait, but
	// output goes on.
	while ((serial_in(early_serial_base, LSR) & XMTRDY) == 0 && --timeout)
		cpu_relax();
	serial_out(early_serial_base, TXR, ch);
	return timeout ? 0 : -1;
}

static void early_serial_write(struct console *con, const char *s, unsigned int n)
{
	while (*s && n-- > 0) {
		if (*s == '\n')
			early_serial_putc('\r');
		early_serial_putc(*s);
		s++;
	}
}

static void early_serial_hw_init(unsigned int divisor)
{
	serial_out(early_serial_base, LCR, 0x3); /* 8n1 */
	serial_out(early_serial_base, IER, 0);   /* no interrupts */
	serial_out(early_serial_base, FCR, 0);   /* no FIFO */
	serial_out(early_serial_base, MCR, 0x3); /* DTR + RTS */

	unsigned int c = serial_in(early_serial_base, LCR);
	serial_out(early_serial_base, LCR, c | DLAB);
	serial_out(early_serial_base, DLL, divisor & 0xff);
	serial_out(early_serial_base, DLH, (divisor >> 8) & 0xff);
	serial_out(early_serial_base, LCR, c & ~DLAB);
}

static const char *skip_past_comma(const char *s)
{
	const char *c = strchr(s, ',');
	return c ? c + 1 : s + strlen(s);
}

static void early_serial_init(const char *s)
{
	unsigned long baud = DEFAULT_BAUD;
	char *e;

	if (*s == ',')
		++s;

	if (*s) {
		unsigned int port;
		if (!strncmp(s, "0x", 2)) {
			early_serial_base = simple_strtoul(s, &e, 16);
		} else {
			static const unsigned short bases[] = {0x3f8, 0x2f8};
			if (!strncmp(s, "ttyS", 4))
				s += 4;
			port = simple_strtoul(s, &e, 10);
			if (port > 1 || s == e)
				port = 0;
			early_serial_base = bases[port];
		}
		s = skip_past_comma(s);
	}

	if (*s) {
		baud = simple_strtoull(s, &e, 0);
		if (baud == 0 || s == e)
			baud = DEFAULT_BAUD;
	}

	serial_in = io_serial_in;
	serial_out = io_serial_out;
	early_serial_hw_init(BASE_BAUD / baud);
}

static bool early_pci_serial_init(char *s)
{
	unsigned int divisor;
	unsigned long baud = DEFAULT_BAUD;
	bool force = false;
	char *e;

	if (*s == ',')
		++s;
	if (*s == 0)
		return true;

	if (!strncmp(s, "force,", 6)) {
		force = true;
		s += 6;
	}

	u8 bus = simple_strtoul(s, &e, 16);
	s = e;
	if (*s != ':')
		return false;
	u8 slot = simple_strtoul(++s, &e, 16);
	s = e;
	if (*s != '.')
		return false;
	u8 func = simple_strtoul(++s, &e, 16);
	s = e;
	if (*s == ',')
		s++;

	u16 cmdreg = read_pci_config(bus, slot, func, 4);
	u32 classcode = read_pci_config(bus, slot, func, 8);
	u32 bar0 = read_pci_config(bus, slot, func, 0x10);

	// A 16550-compatible serial controller or modem, unless forced.
	if ((classcode >> 16 != 0x0700 && classcode >> 16 != 0x0703) ||
	    ((classcode >> 8) & 0xff) != 0x02) {
		if (!force)
			return false;
	}

	if (bar0 & 0x01) {
		serial_in = io_serial_in;
		serial_out = io_serial_out;
		early_serial_base = bar0 & 0xfffffffc;
		write_pci_config(bus, slot, func, 4, cmdreg | 1);
	} else {
		serial_in = mem32_serial_in;
		serial_out = mem32_serial_out;
		early_serial_base =
			(unsigned long)early_ioremap(bar0 & 0xfffffff0, 0x10);
		write_pci_config(bus, slot, func, 4, cmdreg | 2);
	}

	if (*s) {
		if (!strcmp(s, "nocfg"))
			return true;
		baud = simple_strtoull(s, &e, 0);
		if (baud == 0 || s == e)
			baud = DEFAULT_BAUD;
	}

	divisor = BASE_BAUD / baud;
	early_serial_hw_init(divisor);
	return true;
}

static struct console early_serial_console = {
	.name = "earlyser",
	.write = early_serial_write,
	.flags = CON_PRINTBUFFER,
	.index = -1,
};

// The VGA text screen.
static int max_ypos = 25, max_xpos = 80;
static int current_ypos = 25, current_xpos;

static void early_vga_write(struct console *con, const char *str, unsigned int n)
{
	auto *screen = static_cast<volatile u16 *>(__va(0xb8000));
	char c;

	while ((c = *str++) != '\0' && n-- > 0) {
		if (current_ypos >= max_ypos) {
			for (int k = 1; k < max_ypos; k++)
				for (int j = 0; j < max_xpos; j++)
					screen[(k - 1) * max_xpos + j] = screen[k * max_xpos + j];
			for (int j = 0; j < max_xpos; j++)
				screen[(max_ypos - 1) * max_xpos + j] = 0x0720;
			current_ypos = max_ypos - 1;
		}
		if (c == '\n') {
			current_xpos = 0;
			current_ypos++;
		} else if (c != '\r') {
			screen[current_ypos * max_xpos + current_xpos] = (0x07 << 8) | (unsigned char)c;
			if (++current_xpos >= max_xpos) {
				current_xpos = 0;
				current_ypos++;
			}
		}
	}
}

static struct console early_vga_console = {
	.name = "earlyvga",
	.write = early_vga_write,
	.flags = CON_PRINTBUFFER,
	.index = -1,
};

static void __init early_console_register(struct console *con, int keep_early)
{
	if (con->index != -1) {
		pr_crit("ERROR: earlyprintk= %s already used\n", con->name);
		return;
	}
	early_console = con;
	if (keep_early)
		early_console->flags &= ~CON_BOOT;
	else
		early_console->flags |= CON_BOOT;
	register_console(early_console);
}

extern "C" int __init setup_early_printk(char *buf)
{
	if (!buf)
		return 0;
	if (early_console)
		return 0;

	int keep = (strstr(buf, "keep") != nullptr);

	while (*buf != '\0') {
		if (!strncmp(buf, "serial", 6)) {
			buf += 6;
			early_serial_init(buf);
			early_console_register(&early_serial_console, keep);
			if (!strncmp(buf, ",ttyS", 5))
				buf += 5;
		}
		if (!strncmp(buf, "ttyS", 4)) {
			early_serial_init(buf + 4);
			early_console_register(&early_serial_console, keep);
		}
		if (!strncmp(buf, "pciserial", 9)) {
			buf += 9;
			if (early_pci_serial_init(buf))
				early_console_register(&early_serial_console, keep);
		}
		if (!strncmp(buf, "vga", 3) && boot_params.screen_info.orig_video_isVGA == 1) {
			max_xpos = boot_params.screen_info.orig_video_cols;
			max_ypos = boot_params.screen_info.orig_video_lines;
			current_ypos = boot_params.screen_info.orig_y;
			early_console_register(&early_vga_console, keep);
		}
		// A form above may have consumed the value to its end; the words
		// after it belong to other options.
		if (*buf == '\0')
			break;
		buf++;
	}
	return 0;
}
early_param("earlyprintk", setup_early_printk);
