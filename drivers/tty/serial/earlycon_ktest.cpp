// In-kernel tests of the early console's option parsing and of the early
// 8250 set-up on a memory-mapped register file of our own.
#include <kavro/errno.h>
#include <kavro/ktest.h>
#include <kavro/serial_8250.h>
#include <kavro/serial_core.h>
#include <kavro/string.h>

namespace {

struct parse_case {
	const char *text;
	int want_ret;
	unsigned char want_iotype;
	resource_size_t want_addr;
	const char *want_options; // nullptr: none
};

} // namespace

KTEST(earlycon, address_options_are_parsed_by_method)
{
	static const parse_case cases[] = {
		{"io,0x3f8,115200n8", 0, UART_IO_PORT, 0x3f8, "115200n8"},
		{"io,1016", 0, UART_IO_PORT, 1016, nullptr},
		{"io,010", 0, UART_IO_PORT, 8, nullptr}, // a leading 0 is octal
		{"0xfe000000", 0, UART_IO_MEM, 0xfe000000, nullptr},
		{"mmio,0x1000,9600", 0, UART_IO_MEM, 0x1000, "9600"},
		{"mmio16,0x2000", 0, UART_IO_MEM16, 0x2000, nullptr},
		{"mmio32,0x3000,115200,48000000", 0, UART_IO_MEM32, 0x3000, "115200,48000000"},
		{"mmio32be,0x4000", 0, UART_IO_MEM32BE, 0x4000, nullptr},
		{"mmio32native,0x5000,1200", 0, UART_IO_MEM32, 0x5000, "1200"},
		{"pci,00:1f.0", -EINVAL, 0x77, 0x77, nullptr},
		{"3f8", -EINVAL, 0x77, 0x77, nullptr},
	};
	for (const auto &c : cases) {
		char buf[64];
		strscpy(buf, c.text, sizeof(buf));
		unsigned char iotype = 0x77;
		resource_size_t addr = 0x77;
		char *options = nullptr;
		int ret = uart_parse_earlycon(buf, &iotype, &addr, &options);
		KEXPECT_EQ(ret, c.want_ret, "%s: result", c.text);
		KEXPECT_EQ(iotype, c.want_iotype, "%s: method", c.text);
		KEXPECT_EQ(addr, c.want_addr, "%s: address", c.text);
		if (c.want_options)
			KEXPECT_TRUE(options && strcmp(options, c.want_options) == 0, "%s: options %s", c.text,
				     options ? options : "(none)");
		else if (ret == 0)
			KEXPECT_TRUE(options == nullptr, "%s: no options", c.text);
	}
}

namespace {

struct setup_case {
	const char *what;
	unsigned char iotype, regshift;
	unsigned int baud, uartclk;
	u8 ier_before;
	u8 want_dll, want_dlm, want_ier, want_lcr, want_mcr;
};

} // namespace

// The register file is plain memory: the divisor latch and the data and
// interrupt-enable registers share their offsets, so what stays is the
// last write to each.
KTEST(earlycon, early_8250_setup_programs_the_line_from_the_options)
{
	static const setup_case cases[] = {
		{"115200 from the default clock", UART_IO_MEM, 0, 115200, 1843200, 0x4f, 1, 0, 0, 3, 3},
		{"9600 rounds to divisor 12", UART_IO_MEM, 0, 9600, 1843200, 0x4f, 12, 0, 0, 3, 3},
		{"300 needs the high byte", UART_IO_MEM, 0, 300, 1843200, 0x00, 0x80, 1, 0, 3, 3},
		{"registers four bytes apart", UART_IO_MEM32, 2, 115200, 1843200, 0x4f, 1, 0, 0, 3, 3},
		{"no speed: the line stays, interrupts go", UART_IO_MEM, 0, 0, 1843200, 0x4f, 0x4f, 0x40,
		 0x40, 0x11, 0x22},
	};
	for (const auto &c : cases) {
		alignas(8) u8 regs[64] = {};
		unsigned int stride = 1U << c.regshift;
		regs[UART_DLL * stride] = 0x4f;
		regs[UART_IER * stride] = c.ier_before;
		regs[UART_LCR * stride] = 0x11;
		regs[UART_MCR * stride] = 0x22;

		struct console con = {};
		struct earlycon_device dev = {};
		dev.con = &con;
		dev.port.iotype = c.iotype;
		dev.port.regshift = c.regshift;
		dev.port.membase = regs;
		dev.port.uartclk = c.uartclk;
		dev.baud = c.baud;
		KEXPECT_EQ(early_serial8250_setup(&dev, nullptr), 0, "%s: set-up", c.what);
		KEXPECT_TRUE(con.write == early_serial8250_write, "%s: writer installed", c.what);
		if (c.baud) {
			KEXPECT_EQ(regs[UART_DLL * stride], c.want_dll, "%s: DLL", c.what);
			KEXPECT_EQ(regs[UART_DLM * stride], c.want_dlm, "%s: DLM", c.what);
		} else {
			KEXPECT_EQ(regs[UART_IER * stride], c.want_ier, "%s: IER", c.what);
		}
		KEXPECT_EQ(regs[UART_LCR * stride], c.want_lcr, "%s: LCR", c.what);
		KEXPECT_EQ(regs[UART_MCR * stride], c.want_mcr, "%s: MCR", c.what);
	}

	struct earlycon_device none = {};
	KEXPECT_EQ(early_serial8250_setup(&none, nullptr), -ENODEV, "a port without address");
}

KTEST(earlycon, big_endian_registers_are_swapped)
{
	alignas(8) u32 regs[8] = {};
	struct uart_port port = {};
	port.iotype = UART_IO_MEM32BE;
	port.regshift = 2;
	port.membase = reinterpret_cast<unsigned char *>(regs);
	serial8250_early_out(&port, UART_LCR, 0x83);
	KEXPECT_EQ(regs[UART_LCR], 0x83000000u, "the byte lies at the register's far end");
	KEXPECT_EQ(serial8250_early_in(&port, UART_LCR), 0x83u, "and reads back as written");
}
