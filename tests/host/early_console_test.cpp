// "earlyprintk=": which UART is programmed, with which divisor, and the
// PCI serial form that finds its port in configuration space.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "hosted_ports.h"
#include "kavro_host.h"
#include <kavro/console.h>

extern "C" {
int setup_early_printk(char *buf);
extern struct console *early_console;
}

namespace {

struct Programmed {
	unsigned base = 0;
	unsigned divisor = 0;
	bool seen = false;
};

// Finds the divisor latch writes: LCR with DLAB set, then DLL and DLH.
Programmed programmed_uart(const std::vector<PortWrite> &w)
{
	Programmed p;
	for (size_t i = 0; i + 2 < w.size(); i++) {
		if ((w[i].value & 0x80) && w[i + 1].port + 3 == w[i].port &&
		    w[i + 2].port == w[i + 1].port + 1) {
			p.base = w[i + 1].port;
			p.divisor = w[i + 1].value | (w[i + 2].value << 8);
			p.seen = true;
		}
	}
	return p;
}

Programmed boot_with(const char *value)
{
	early_console = nullptr;
	hosted_take_port_writes();
	hosted_set_port_value(0x3f8 + 5, 0x20);
	hosted_set_port_value(0x2f8 + 5, 0x20);
	hosted_set_port_value(0x3e8 + 5, 0x20);
	std::string copy = value;
	setup_early_printk(copy.data());
	return programmed_uart(hosted_take_port_writes());
}

TEST(EarlyConsole, serial_port_and_baud_forms)
{
	struct Case {
		const char *value;
		unsigned base, divisor;
	} cases[] = {
		// First: a bare "serial" keeps the port's initial 0x3f8 and 9600.
		{"serial", 0x3f8, 12},
		{"serial,ttyS1,115200", 0x2f8, 1},
		{"ttyS7", 0x3f8, 12}, // out-of-range index falls back to ttyS0, 9600
		{"serial,0x3e8,38400,keep", 0x3e8, 3},
		{"serial,ttyS0,0", 0x3f8, 12}, // a zero rate means the default
	};
	for (const auto &c : cases) {
		Programmed p = boot_with(c.value);
		ASSERT_TRUE(p.seen) << c.value << ": no divisor written";
		EXPECT_EQ(p.base, c.base) << c.value;
		EXPECT_EQ(p.divisor, c.divisor) << c.value;
	}
}

TEST(EarlyConsole, serial_line_is_8n1_with_dtr_rts)
{
	early_console = nullptr;
	hosted_take_port_writes();
	std::string v = "serial,ttyS0,115200";
	setup_early_printk(v.data());
	auto w = hosted_take_port_writes();
	ASSERT_GE(w.size(), 4u);
	EXPECT_EQ(w[0].port, 0x3fb);
	EXPECT_EQ(w[0].value, 3u) << "line control: 8 data bits, no parity, 1 stop bit";
	EXPECT_EQ(w[1].port, 0x3f9);
	EXPECT_EQ(w[1].value, 0u) << "no interrupts";
	EXPECT_EQ(w[3].port, 0x3fc);
	EXPECT_EQ(w[3].value, 3u) << "DTR and RTS";
}

TEST(EarlyConsole, second_selection_of_same_console_is_refused)
{
	boot_with("serial,ttyS0,115200");
	hosted_take_log();
	boot_with("serial,ttyS0,115200");
	EXPECT_NE(hosted_take_log().find("ERROR: earlyprintk= earlyser already used"), std::string::npos);
}

// The option parser cuts the command line in place: the value ends at a
// NUL and the following words come after it in the same buffer.
TEST(EarlyConsole, scan_stops_at_the_end_of_the_value)
{
	struct Case {
		const char *value, *rest;
		unsigned base, divisor;
	} cases[] = {
		{"serial", "console=ttyS1 panic=-1", 0x3f8, 12},
		{"serial,ttyS0,115200", "console=ttyS1", 0x3f8, 1},
		{"ttyS1", "serial", 0x2f8, 12},
	};
	for (const auto &c : cases) {
		early_console = nullptr;
		hosted_take_port_writes();
		std::string line = std::string(c.value) + '\0' + c.rest;
		setup_early_printk(line.data());
		auto writes = hosted_take_port_writes();
		Programmed p = programmed_uart(writes);
		ASSERT_TRUE(p.seen) << c.value;
		EXPECT_EQ(p.base, c.base) << c.value << ": a later word reprogrammed the port";
		EXPECT_EQ(p.divisor, c.divisor) << c.value;
		for (const auto &w : writes)
			EXPECT_EQ(w.port & ~7u, c.base)
				<< c.value << ": the following words were scanned as part of the value";
	}
}

TEST(EarlyConsole, pci_serial_uses_io_bar_and_enables_io_decoding)
{
	// 00:16.3: a 16550-compatible serial controller with an I/O BAR.
	hosted_set_pci_config(0, 0x16, 3, 0x04, 0x0000);
	hosted_set_pci_config(0, 0x16, 3, 0x08, 0x07000200);
	hosted_set_pci_config(0, 0x16, 3, 0x10, 0x3e9);
	hosted_set_port_value(0x3e8 + 5, 0x20);
	Programmed p = boot_with("pciserial,00:16.3,115200");
	ASSERT_TRUE(p.seen);
	EXPECT_EQ(p.base, 0x3e8u);
	EXPECT_EQ(p.divisor, 1u);
	EXPECT_EQ(hosted_get_pci_config(0, 0x16, 3, 0x04) & 1, 1u) << "I/O decoding enabled";
}

TEST(EarlyConsole, pci_device_of_another_class_is_skipped_unless_forced)
{
	hosted_set_pci_config(0, 0x1f, 0, 0x04, 0x0000);
	hosted_set_pci_config(0, 0x1f, 0, 0x08, 0x06010000); // an ISA bridge
	hosted_set_pci_config(0, 0x1f, 0, 0x10, 0x2f9);
	EXPECT_FALSE(boot_with("pciserial,00:1f.0,115200").seen);
	EXPECT_TRUE(boot_with("pciserial,force,00:1f.0,115200").seen);
}

} // namespace
