// In-kernel tests of the serial core's RS485 settings: what a request is
// cleaned to before a driver sees it.
#include <kavro/ktest.h>
#include <kavro/err.h>
#include <kavro/platform_device.h>
#include <kavro/property.h>
#include <kavro/serial_core.h>
#include <kavro/slab.h>
#include <kavro/string.h>

#include "serial_base.h"

namespace {

struct rs485_case {
	const char *what;
	u32 supported, supported_before, supported_after; // the port's flags and delays
	u32 flags, before, after;			  // the request
	u32 want_flags, want_before, want_after;
};

} // namespace

KTEST(serial_core, rs485_requests_are_cleaned_to_what_the_port_can_do)
{
	constexpr u32 EN = SER_RS485_ENABLED, ON = SER_RS485_RTS_ON_SEND, AFTER = SER_RS485_RTS_AFTER_SEND;
	constexpr u32 RS422 = SER_RS485_MODE_RS422, RXTX = SER_RS485_RX_DURING_TX;
	static const rs485_case cases[] = {
		{"no RTS mode takes RTS on send", EN | ON | AFTER, 0, 0, EN, 0, 0, EN | ON, 0, 0},
		{"both RTS modes on an after-only port", EN | AFTER, 0, 0, EN | ON | AFTER, 0, 0, EN | AFTER, 0, 0},
		{"a long delay is clamped", EN | ON | AFTER, 1, 1, EN | ON, 500, 50, EN | ON, 100, 50},
		{"delays the port cannot do are dropped", EN | ON | AFTER, 0, 0, EN | ON, 500, 7, EN | ON, 0, 0},
		{"RS422 keeps its own flags and delays", EN | ON | RS422 | RXTX, 0, 0, EN | RS422 | RXTX, 9, 9,
		 EN | RS422, 9, 9},
		{"unsupported receive-during-send is dropped", EN | ON, 0, 0, EN | ON | RXTX, 0, 0, EN | ON, 0, 0},
		{"disabled clears everything", EN | ON, 1, 1, ON, 5, 5, 0, 0, 0},
	};
	for (const auto &c : cases) {
		struct uart_port port = {};
		port.rs485_supported.flags = c.supported;
		port.rs485_supported.delay_rts_before_send = c.supported_before;
		port.rs485_supported.delay_rts_after_send = c.supported_after;
		struct serial_rs485 r = {};
		r.flags = c.flags;
		r.delay_rts_before_send = c.before;
		r.delay_rts_after_send = c.after;
		r.padding1[2] = 0xdead;
		uart_sanitize_serial_rs485(&port, &r);
		KEXPECT_EQ(r.flags, c.want_flags, "%s: flags", c.what);
		KEXPECT_EQ(r.delay_rts_before_send, c.want_before, "%s: delay before", c.what);
		KEXPECT_EQ(r.delay_rts_after_send, c.want_after, "%s: delay after", c.what);
		if (c.flags & EN && !(c.flags & RS422))
			KEXPECT_EQ(r.padding1[2], 0u, "%s: padding kept", c.what);
	}
}

// Ports on the serial base bus: one controller per physical device and
// controller number, port numbers from the controller's allocator, exactly
// the one asked for when a port asks; a number comes free with its port.
KTEST(serial_core, base_bus_names_ports_after_their_device_and_controller)
{
	struct platform_device *phys = platform_device_register_simple("serial-ktest", -1, nullptr, 0);
	KASSERT_FALSE(IS_ERR(phys));

	constexpr int nr = 5;
	auto *ports = static_cast<struct uart_port *>(kcalloc(nr, sizeof(struct uart_port), GFP_KERNEL));
	KASSERT_TRUE(ports);
	for (int i = 0; i < nr; i++) {
		ports[i].dev = &phys->dev;
		ports[i].ctrl_id = 2;
	}
	ports[2].port_id = 3;
	ports[3].port_id = 3;

	struct serial_ctrl_device *ctrl = serial_base_ctrl_add(&ports[0], &phys->dev);
	KASSERT_FALSE(IS_ERR(ctrl));
	KEXPECT_EQ(strcmp(dev_name(&ctrl->dev), "serial-ktest:2"), 0, "controller %s", dev_name(&ctrl->dev));

	static const struct {
		int port;
		const char *want; // nullptr: refused
	} adds[] = {
		{0, "serial-ktest:2.0"},
		{1, "serial-ktest:2.1"},
		{2, "serial-ktest:2.3"},
		{3, nullptr},
	};
	struct serial_port_device *devs[5] = {};
	for (const auto &a : adds) {
		devs[a.port] = serial_base_port_add(&ports[a.port], ctrl);
		if (!a.want) {
			KEXPECT_TRUE(IS_ERR(devs[a.port]), "port %d got a number already taken", a.port);
			devs[a.port] = nullptr;
			continue;
		}
		KASSERT_FALSE(IS_ERR(devs[a.port]), "port %d: %ld", a.port, PTR_ERR(devs[a.port]));
		KEXPECT_EQ(strcmp(dev_name(&devs[a.port]->dev), a.want), 0, "port %d is %s", a.port,
			   dev_name(&devs[a.port]->dev));
		KEXPECT_EQ(devs[a.port]->dev.parent, &ctrl->dev, "port %d is not below its controller", a.port);
	}

	serial_base_port_device_remove(devs[1]);
	devs[1] = nullptr;
	devs[4] = serial_base_port_add(&ports[4], ctrl);
	KASSERT_FALSE(IS_ERR(devs[4]));
	KEXPECT_EQ(ports[4].port_id, 1u, "the freed number was not given again");

	for (auto *d : devs)
		serial_base_port_device_remove(d);
	serial_base_ctrl_device_remove(ctrl);
	serial_base_ctrl_device_remove(nullptr);
	serial_base_port_device_remove(nullptr);
	platform_device_unregister(phys);
	kfree(ports);
}

namespace {

struct port_props_case {
	const char *what;
	struct property_entry props[6];
	bool with_irq;
	bool validate;
	int want_ret;
	unsigned int want_iotype, want_regshift, want_uartclk, want_irq;
	u64 want_mapbase;
	bool want_shared, want_no_loop;
};

} // namespace

// A board device describes its UART with properties; what the port ends
// up with, in the mode that fills defaults and in the one that refuses bad
// values.
KTEST(serial_core, a_port_takes_its_settings_from_its_device_properties)
{
	static const port_props_case cases[] = {
		{"all given", {PROPERTY_ENTRY_U32("clock-frequency", 7372800), PROPERTY_ENTRY_U32("reg-shift", 2),
			       PROPERTY_ENTRY_U32("reg-io-width", 4), PROPERTY_ENTRY_U32("reg-offset", 0x40),
			       PROPERTY_ENTRY_BOOL("no-loopback-test"), {}},
		 true, true, 0, UART_IO_MEM32, 2, 7372800, 9, 0xfed00040, true, true},
		{"nothing given, defaults", {{}}, true, false, 0, UART_IO_MEM, 0, 1843200, 9, 0xfed00000, true, false},
		{"nothing given, validated", {{}}, true, true, 0, UART_IO_MEM, 5, 1843200, 9, 0xfed00000, true, false},
		{"16-bit registers", {PROPERTY_ENTRY_U32("reg-io-width", 2), {}}, true, false, 0, UART_IO_MEM16, 0,
		 1843200, 9, 0xfed00000, true, false},
		{"8-byte registers marked", {PROPERTY_ENTRY_U32("reg-io-width", 8), {}}, true, false, 0, UART_IO_UNKNOWN,
		 0, 1843200, 9, 0xfed00000, true, false},
		{"8-byte registers refused", {PROPERTY_ENTRY_U32("reg-io-width", 8), {}}, true, true, -EINVAL,
		 UART_IO_UNKNOWN, 5, 1843200, 7, 0xfed00000, false, false},
		{"offset past the window refused", {PROPERTY_ENTRY_U32("reg-offset", 0x2000), {}}, true, true, -EINVAL,
		 UART_IO_MEM, 5, 1843200, 7, 0xfed00000, false, false},
		{"no interrupt, defaults", {{}}, false, false, -ENXIO, UART_IO_MEM, 0, 1843200, 7, 0xfed00000, false,
		 false},
		{"no interrupt, validated: polled", {{}}, false, true, 0, UART_IO_MEM, 5, 1843200, 0, 0xfed00000, true,
		 false},
	};
	for (const auto &c : cases) {
		struct resource res[2] = {DEFINE_RES_NAMED(0xfed00000, 0x1000, nullptr, IORESOURCE_MEM),
					  DEFINE_RES_NAMED(9, 1, nullptr, IORESOURCE_IRQ)};
		struct platform_device_info info = {};
		info.name = "serial-props-ktest";
		info.id = PLATFORM_DEVID_NONE;
		info.res = res;
		info.num_res = c.with_irq ? 2 : 1;
		info.properties = c.props;
		struct platform_device *pdev = platform_device_register_full(&info);
		KASSERT_FALSE(IS_ERR(pdev), "%s: register", c.what);
		struct uart_port port = {};
		port.dev = &pdev->dev;
		port.mapbase = 0xfed00000;
		port.mapsize = 0x1000;
		port.uartclk = 1843200;
		port.regshift = 5;
		port.irq = 7;
		int ret = c.validate ? uart_read_and_validate_port_properties(&port) : uart_read_port_properties(&port);
		KEXPECT_EQ(ret, c.want_ret, "%s: result", c.what);
		KEXPECT_EQ((unsigned int)port.iotype, c.want_iotype, "%s: access method", c.what);
		KEXPECT_EQ((unsigned int)port.regshift, c.want_regshift, "%s: register shift", c.what);
		KEXPECT_EQ(port.uartclk, c.want_uartclk, "%s: clock", c.what);
		KEXPECT_EQ(port.irq, c.want_irq, "%s: interrupt", c.what);
		KEXPECT_EQ((u64)port.mapbase, c.want_mapbase, "%s: registers", c.what);
		KEXPECT_EQ(!!(port.flags & UART_FLAG_SHARED_IRQ), c.want_shared, "%s: shared line", c.what);
		KEXPECT_EQ(!!(port.flags & UART_FLAG_NO_LOOP_TEST), c.want_no_loop, "%s: loop test", c.what);
		platform_device_unregister(pdev);
	}
}
