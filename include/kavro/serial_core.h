/*
 * The serial core: UART drivers, their ports and the operations a UART
 * driver provides; the tty, console and baud-rate helpers the core gives
 * UART drivers in return.
 */
#pragma once

#include <kavro/compiler.h>
#include <kavro/console.h>
#include <kavro/spinlock.h>
#include <kavro/tty.h>
#include <kavro/tty_port.h>
#include <kavro/types.h>

struct uart_port;
struct attribute_group;
struct serial_port_device;
struct serial_struct;
struct device;
struct module;

struct uart_ops {
	unsigned int (*tx_empty)(struct uart_port *);
	void (*set_mctrl)(struct uart_port *, unsigned int mctrl);
	unsigned int (*get_mctrl)(struct uart_port *);
	void (*stop_tx)(struct uart_port *);
	void (*start_tx)(struct uart_port *);
	void (*throttle)(struct uart_port *);
	void (*unthrottle)(struct uart_port *);
	void (*send_xchar)(struct uart_port *, char ch);
	void (*stop_rx)(struct uart_port *);
	void (*start_rx)(struct uart_port *);
	void (*enable_ms)(struct uart_port *);
	void (*break_ctl)(struct uart_port *, int ctl);
	int (*startup)(struct uart_port *);
	void (*shutdown)(struct uart_port *);
	void (*flush_buffer)(struct uart_port *);
	void (*set_termios)(struct uart_port *, struct ktermios *new_termios,
			    const struct ktermios *old);
	void (*set_ldisc)(struct uart_port *, struct ktermios *);
	void (*pm)(struct uart_port *, unsigned int state, unsigned int oldstate);
	const char *(*type)(struct uart_port *);
	void (*release_port)(struct uart_port *);
	int (*request_port)(struct uart_port *);
	void (*config_port)(struct uart_port *, int);
	int (*verify_port)(struct uart_port *, struct serial_struct *);
	int (*ioctl)(struct uart_port *, unsigned int, unsigned long);
};

struct uart_icount {
	u32 cts;
	u32 dsr;
	u32 rng;
	u32 dcd;
	u32 rx;
	u32 tx;
	u32 frame;
	u32 parity;
	u32 overrun;
	u32 brk;
	u32 buf_overrun;
};

/* uart_port.iotype */
#define UART_IO_PORT 0
#define UART_IO_HUB6 1
#define UART_IO_MEM 2
#define UART_IO_MEM32 3
#define UART_IO_AU 4
#define UART_IO_TSI 5
#define UART_IO_MEM32BE 6
#define UART_IO_MEM16 7
#define UART_IO_UNKNOWN 0xff

/* uart_port.flags (user-visible port flags) */
#define UART_FLAG_HUP_NOTIFY (1UL << 0)
#define UART_FLAG_FOURPORT (1UL << 1)
#define UART_FLAG_SAK (1UL << 2)
#define UART_FLAG_ALT_57600 (1UL << 4)
#define UART_FLAG_ALT_115200 (1UL << 5)
#define UART_FLAG_ALT_CUSTOM (0x0030UL)
#define UART_FLAG_ALT_230400 (1UL << 12)
#define UART_FLAG_ALT_460800 (0x1010UL)
#define UART_FLAG_ALT_SPEED_MASK (0x1030UL)
#define UART_FLAG_NO_LOOP_TEST (1UL << 6)
#define UART_FLAG_PROBE_IRQ (1UL << 7)
#define UART_FLAG_PPS_ON_DCD (1UL << 11)
#define UART_FLAG_LOW_LATENCY (1UL << 13)
#define UART_FLAG_BUGGY (1UL << 14)
#define UART_FLAG_EXTRA_BAUD (1UL << 16)
#define UART_FLAG_NO_THRE_TEST (1UL << 19)
#define UART_FLAG_HW_CTS (1UL << 20)
#define UART_FLAG_HW_RTS (1UL << 21)
#define UART_FLAG_HW_XONXOFF (1UL << 22)
#define UART_FLAG_CONSOLE_FLOW (1UL << 23)
#define UART_FLAG_SHARED_IRQ (1UL << 24)
#define UART_FLAG_EXAR_EFR (1UL << 25)
#define UART_FLAG_THRE_BUG (1UL << 26)
#define UART_FLAG_FIXED_TYPE (1UL << 27)
#define UART_FLAG_AUTOCONF_ON_ADD (1UL << 28)
#define UART_FLAG_FIXED_ADDRESS (1UL << 29)
#define UART_FLAG_DEAD (1UL << 30)
#define UART_FLAG_REMAP (1UL << 31)
#define UART_FLAG_FULL_PROBE (1UL << 32)
#define UART_FLAG_CHANGE_MASK (0x17fffUL)
#define UART_FLAG_USR_MASK (UART_FLAG_ALT_SPEED_MASK | UART_FLAG_LOW_LATENCY)

/* uart_port.quirks */
#define UART_QUIRK_NO_TXEN_TEST (1U << 0)

/* uart_port.status */
#define UART_STAT_CTS_FLOW (1U << 0)
#define UART_STAT_DCD_WATCH (1U << 1)
#define UART_STAT_HW_RTS (1U << 2)
#define UART_STAT_HW_CTS (1U << 3)
#define UART_STAT_HW_XOFF (1U << 4)
#define UART_STAT_SYNC_FIFO (1U << 5)

/* uart_port.type: the 8250 family's codes */
#define PORT_UNKNOWN 0
#define PORT_8250 1
#define PORT_16450 2
#define PORT_16550 3
#define PORT_16550A 4
#define PORT_CIRRUS 5
#define PORT_16650 6
#define PORT_16650V2 7
#define PORT_16750 8
#define PORT_STARTECH 9
#define PORT_16C950 10
#define PORT_16654 11
#define PORT_16850 12
#define PORT_RSA 13
#define PORT_MAX_8250 13

#define UART_CONFIG_TYPE (1 << 0)
#define UART_CONFIG_IRQ (1 << 1)

struct uart_state;

/* RS485 settings of a line (user ABI). */
struct serial_rs485 {
	u32 flags;
	u32 delay_rts_before_send;
	u32 delay_rts_after_send;
	union {
		u32 padding[5];
		struct {
			u8 addr_recv;
			u8 addr_dest;
			u8 padding0[2];
			u32 padding1[4];
		};
	};
};
static_assert(sizeof(struct serial_rs485) == 32);

#define SER_RS485_ENABLED (1U << 0)
#define SER_RS485_RTS_ON_SEND (1U << 1)
#define SER_RS485_RTS_AFTER_SEND (1U << 2)
#define SER_RS485_RX_DURING_TX (1U << 4)
#define SER_RS485_TERMINATE_BUS (1U << 5)
#define SER_RS485_ADDRB (1U << 6)
#define SER_RS485_ADDR_RECV (1U << 7)
#define SER_RS485_ADDR_DEST (1U << 8)
#define SER_RS485_MODE_RS422 (1U << 9)
/* Accepted from user space even where a driver cannot do them. */
#define SER_RS485_LEGACY_FLAGS                                                                     \
	(SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND | SER_RS485_RX_DURING_TX | \
	 SER_RS485_TERMINATE_BUS)

/* ISO 7816 (smart card) settings of a line (user ABI). */
struct serial_iso7816 {
	u32 flags;
	u32 tg;
	u32 sc_fi;
	u32 sc_di;
	u32 clk;
	u32 reserved[5];
};
static_assert(sizeof(struct serial_iso7816) == 40);

struct uart_port {
	spinlock_t lock;
	unsigned long iobase;
	unsigned char *membase;
	unsigned int (*serial_in)(struct uart_port *, int);
	void (*serial_out)(struct uart_port *, int, int);
	void (*set_termios)(struct uart_port *, struct ktermios *new_termios,
			    const struct ktermios *old);
	void (*set_mctrl)(struct uart_port *, unsigned int);
	unsigned int (*get_mctrl)(struct uart_port *);
	int (*startup)(struct uart_port *port);
	void (*shutdown)(struct uart_port *port);
	int (*handle_irq)(struct uart_port *);
	unsigned int ctrl_id;
	unsigned int port_id;
	unsigned int irq;
	unsigned long irqflags;
	unsigned int uartclk;
	unsigned int fifosize;
	unsigned char x_char;
	unsigned char regshift;
	unsigned char iotype;
	unsigned char quirks;
	unsigned int read_status_mask;
	unsigned int ignore_status_mask;
	struct uart_state *state;
	struct uart_icount icount;
	struct console *cons;
	unsigned long sysrq;
	u8 sysrq_ch;
	unsigned char has_sysrq;
	unsigned long flags;
	unsigned int status;
	bool hw_stopped;
	unsigned int mctrl;
	unsigned int frame_time;
	unsigned int type;
	const struct uart_ops *ops;
	unsigned int custom_divisor;
	unsigned int line;
	unsigned int minor;
	resource_size_t mapbase;
	resource_size_t mapsize;
	struct device *dev;
	struct serial_port_device *port_dev; // the port's device on the serial base bus
	unsigned long timeout;
	unsigned char hub6;
	unsigned char suspended;
	unsigned char console_reinit;
	const char *name;
	/* A group of attributes the driver adds to the line's tty device, and
	   the groups the core builds from it (its own first). */
	const struct attribute_group *attr_group;
	const struct attribute_group **tty_groups;
	void *private_data;
	int (*rs485_config)(struct uart_port *, struct ktermios *termios, struct serial_rs485 *rs485);
	int (*iso7816_config)(struct uart_port *, struct serial_iso7816 *iso7816);
	struct serial_rs485 rs485;
	struct serial_rs485 rs485_supported;
	struct serial_iso7816 iso7816;
};

/* Modem-control bits (the tty ioctl encoding). */
/* How long a break keeps SysRq armed: 5 seconds. */
#define SYSRQ_TIMEOUT (HZ * 5)

#define UART_MCTRL_DTR TIOCM_DTR
#define UART_MCTRL_RTS TIOCM_RTS

enum uart_pm_state {
	UART_PM_STATE_ON = 0,
	UART_PM_STATE_OFF = 3,
	UART_PM_STATE_UNDEFINED,
};

struct uart_state {
	struct tty_port port;
	enum uart_pm_state pm_state;
	atomic_t refcount;
	wait_queue_head_t remove_wait;
	struct uart_port *uart_port;
};

#define UART_XMIT_SIZE PAGE_SIZE
#define WAKEUP_CHARS 256

struct uart_driver {
	struct module *owner;
	const char *driver_name;
	const char *dev_name;
	int major;
	int minor;
	int nr;
	struct console *cons;
	struct uart_state *state;
	struct tty_driver *tty_driver;
};

static inline bool uart_console(const struct uart_port *port)
{
	return port->cons && port->cons->index == (short)port->line;
}

static inline void uart_port_lock_irqsave(struct uart_port *up, unsigned long *flags)
{
	spin_lock_irqsave(&up->lock, *flags);
}

static inline void uart_port_unlock_irqrestore(struct uart_port *up, unsigned long flags)
{
	spin_unlock_irqrestore(&up->lock, flags);
}

extern "C" {
[[nodiscard]] int uart_register_driver(struct uart_driver *uart);
void uart_unregister_driver(struct uart_driver *uart);
[[nodiscard]] int uart_add_one_port(struct uart_driver *reg, struct uart_port *port);
void uart_remove_one_port(struct uart_driver *reg, struct uart_port *port);
void uart_write_wakeup(struct uart_port *port);
void uart_update_timeout(struct uart_port *port, unsigned int cflag, unsigned int baud);
unsigned int uart_get_baud_rate(struct uart_port *port, struct ktermios *termios,
				const struct ktermios *old, unsigned int min, unsigned int max);
unsigned int uart_get_divisor(struct uart_port *port, unsigned int baud);
void uart_console_write(struct uart_port *port, const char *s, unsigned int count,
			void (*putchar)(struct uart_port *, unsigned char));
void uart_parse_options(const char *options, int *baud, int *parity, int *bits, int *flow);
int uart_set_options(struct uart_port *port, struct console *co, int baud, int parity, int bits,
		     int flow);
struct tty_driver *uart_console_device(struct console *co, int *index);
/* SysRq on the console's line: a break arms it, the next character is the key. */
bool uart_handle_break(struct uart_port *port);
bool uart_try_toggle_sysrq(struct uart_port *port, u8 ch);
bool uart_prepare_sysrq_char(struct uart_port *port, u8 ch);
/* Releases the port lock, then runs a SysRq key received under it. */
void uart_unlock_and_check_sysrq_irqrestore(struct uart_port *port, unsigned long flags);
void uart_insert_char(struct uart_port *port, unsigned int status, unsigned int overrun,
		      u8 ch, u8 flag);
void uart_handle_dcd_change(struct uart_port *uport, bool active);
void uart_handle_cts_change(struct uart_port *uport, bool active);
bool uart_match_port(const struct uart_port *port1, const struct uart_port *port2);
void uart_sanitize_serial_rs485(struct uart_port *port, struct serial_rs485 *rs485);
/* Port settings from the firmware properties of port->dev: absent ones take
   their defaults, or (validate) bad ones fail the port. */
int uart_read_port_properties(struct uart_port *port);
int uart_read_and_validate_port_properties(struct uart_port *port);
/* System sleep of one port: the console may stay on, other ports (and a
   suspended console) are shut down and powered off, and come back as
   they were. */
int uart_suspend_port(struct uart_driver *drv, struct uart_port *uport);
int uart_resume_port(struct uart_driver *drv, struct uart_port *uport);
/* A hold on a line's port that the port's removal waits for; none once
   removal has begun. */
struct uart_port *uart_port_ref(struct uart_state *state);
void uart_port_deref(struct uart_port *uport);
}

/*
 * The early console: one serial port driven by polled register accesses
 * from the moment the command line is parsed until a real console takes
 * over. Only the lock, addresses, clock, register shift and access method
 * of `port` are used.
 */
struct earlycon_device {
	struct console *con;
	struct uart_port port;
	char options[32];
	unsigned int baud;
};

/* One early-console driver: chosen by name, or also by firmware
   compatible string when `compatible` is not empty. */
struct earlycon_id {
	char name[15];
	char name_term; // always 0: the name fits even at its full 15 characters
	char compatible[128];
	int (*setup)(struct earlycon_device *, const char *options);
};

// Places early-console drivers in the table the "earlycon" option searches;
// the entries of one array keep their order.
#define EARLYCON_TABLE(sym) \
	static const struct earlycon_id sym[] __used __section("__earlycon_table") __aligned(8)

extern "C" {
extern const struct earlycon_id __earlycon_table[];
extern const struct earlycon_id __earlycon_table_end[];
extern bool earlycon_acpi_spcr_enable;
int setup_earlycon(char *buf);
int uart_parse_earlycon(char *p, unsigned char *iotype, resource_size_t *addr, char **options);
int early_serial8250_setup(struct earlycon_device *device, const char *options);
int early_serial8250_rs2_setup(struct earlycon_device *device, const char *options);
void early_serial8250_write(struct console *console, const char *s, unsigned int count);
unsigned int serial8250_early_in(struct uart_port *port, int offset);
void serial8250_early_out(struct uart_port *port, int offset, int value);
}

/* How often a port without an interrupt line is looked at: half the time
   a full FIFO takes at the line's speed plus 20 ms, less two ticks, and at
   least one tick. */
static inline unsigned long uart_poll_timeout(struct uart_port *port)
{
	u64 ns = (u64)port->frame_time * port->fifosize + 20000000ULL;
	unsigned long t = (unsigned long)(ns / (1000000000ULL / HZ));
	return t > 6 ? (t / 2) - 2 : 1;
}

/* Characters still to send in the port's transmit FIFO. */
static inline unsigned int uart_circ_chars_pending(struct uart_port *port)
{
	struct __kfifo *f = &port->state->port.xmit_fifo.kfifo;
	return f->in - f->out;
}

static inline bool uart_tx_stopped(struct uart_port *port)
{
	struct tty_struct *tty = port->state->port.tty;
	if ((tty && tty->flow.stopped) || port->hw_stopped)
		return true;
	return false;
}
