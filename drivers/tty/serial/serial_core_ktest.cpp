// In-kernel tests of the serial core's RS485 settings: what a request is
// cleaned to before a driver sees it.
#include <kavro/ktest.h>
#include <kavro/serial_core.h>
#include <kavro/string.h>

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
