/*
 * The 8250/16550 UART family: the register set, the per-port record that
 * embeds the serial core's port, and the calls front ends make.
 */
#pragma once

#include <kavro/list.h>
#include <kavro/serial_core.h>
#include <kavro/timer.h>

/* Registers (numbers before the register shift). */
#define UART_RX 0
#define UART_TX 0
#define UART_DLL 0
#define UART_DLM 1
#define UART_IER 1
#define UART_IIR 2
#define UART_FCR 2
#define UART_EFR 2
#define UART_LCR 3
#define UART_MCR 4
#define UART_LSR 5
#define UART_MSR 6
#define UART_SCR 7

#define UART_IER_RDI 0x01
#define UART_IER_THRI 0x02
#define UART_IER_RLSI 0x04
#define UART_IER_MSI 0x08
#define UART_IER_ALL 0x0F

#define UART_IIR_NO_INT 0x01
#define UART_IIR_ID 0x0E
#define UART_IIR_THRI 0x02
#define UART_IIR_RDI 0x04
#define UART_IIR_RLSI 0x06
#define UART_IIR_RX_TIMEOUT 0x0C
#define UART_IIR_FIFO_MASK 0xC0
#define UART_IIR_FIFO_ENABLED_16550A 0xC0
#define UART_IIR_FIFO_ENABLED_16550 0x80
#define UART_IIR_64BYTE_FIFO 0x20

#define UART_FCR_ENABLE_FIFO 0x01
#define UART_FCR_CLEAR_RCVR 0x02
#define UART_FCR_CLEAR_XMIT 0x04
#define UART_FCR7_64BYTE 0x20
#define UART_FCR_R_TRIG_00 0x00
#define UART_FCR_R_TRIG_01 0x40
#define UART_FCR_R_TRIG_10 0x80
#define UART_FCR_R_TRIG_11 0xC0

#define UART_LCR_WLEN5 0x00
#define UART_LCR_WLEN8 0x03
#define UART_LCR_STOP 0x04
#define UART_LCR_PARITY 0x08
#define UART_LCR_EPAR 0x10
#define UART_LCR_SPAR 0x20
#define UART_LCR_SBC 0x40
#define UART_LCR_DLAB 0x80
#define UART_LCR_CONF_MODE_A UART_LCR_DLAB
#define UART_LCR_CONF_MODE_B 0xBF

#define UART_MCR_DTR 0x01
#define UART_MCR_RTS 0x02
#define UART_MCR_OUT1 0x04
#define UART_MCR_OUT2 0x08
#define UART_MCR_LOOP 0x10
#define UART_MCR_AFE 0x20

#define UART_LSR_DR 0x01
#define UART_LSR_OE 0x02
#define UART_LSR_PE 0x04
#define UART_LSR_FE 0x08
#define UART_LSR_BI 0x10
#define UART_LSR_THRE 0x20
#define UART_LSR_TEMT 0x40
#define UART_LSR_FIFOE 0x80
#define UART_LSR_BRK_ERROR_BITS 0x1E
#define UART_LSR_BOTH_EMPTY 0x60

#define UART_MSR_DCTS 0x01
#define UART_MSR_DDSR 0x02
#define UART_MSR_TERI 0x04
#define UART_MSR_DDCD 0x08
#define UART_MSR_ANY_DELTA 0x0F
#define UART_MSR_CTS 0x10
#define UART_MSR_DSR 0x20
#define UART_MSR_RI 0x40
#define UART_MSR_DCD 0x80

/* Capability bits */
#define UART_FEAT_NATSEMI (1U << 3)
#define UART_FEAT_FIFO (1U << 8)
#define UART_FEAT_EFR (1U << 9)
#define UART_FEAT_SLEEP (1U << 10)
#define UART_FEAT_AUTO_FLOW (1U << 11)
#define UART_FEAT_MINI (1U << 17)

/* Hardware errata */
#define UART_ERRATUM_DIVISOR_LOW_BYTE (1U << 0)
#define UART_ERRATUM_TX_ENABLE (1U << 1)
#define UART_ERRATUM_NO_MSR (1U << 2)
#define UART_ERRATUM_THRE (1U << 3)

struct uart_8250_port;

struct uart_8250_ops {
	int (*setup_irq)(struct uart_8250_port *);
	void (*release_irq)(struct uart_8250_port *);
	void (*setup_timer)(struct uart_8250_port *);
};

struct uart_8250_port {
	struct uart_port port;
	struct timer_list timer;
	struct list_head list;
	u32 capabilities;
	u16 bugs;
	unsigned int tx_loadsz;
	unsigned char acr;
	unsigned char fcr;
	unsigned char ier;
	unsigned char lcr;
	unsigned char mcr;
	unsigned char cur_iotype;
	unsigned int rpm_tx_active;
	unsigned char canary;
	unsigned char probe;
	void *gpios;
	u16 lsr_saved_flags;
	u16 lsr_save_mask;
	unsigned char msr_saved_flags;
	void *dma;
	const struct uart_8250_ops *ops;
	u32 (*dl_read)(struct uart_8250_port *up);
	void (*dl_write)(struct uart_8250_port *up, u32 value);
};

/*
 * One port of a board described by platform code: the "serial8250"
 * platform device carries an array of these, ended by an entry whose flags
 * are 0.
 */
struct plat_serial8250_port {
	unsigned long iobase;
	unsigned char *membase;
	resource_size_t mapbase;
	resource_size_t mapsize;
	unsigned int uartclk;
	unsigned int irq;
	unsigned long irqflags;
	void *private_data;
	unsigned char regshift;
	unsigned char iotype;
	unsigned char hub6;
	unsigned char has_sysrq;
	unsigned int type;
	unsigned long flags;
	u16 bugs;
	unsigned int (*serial_in)(struct uart_port *, int);
	void (*serial_out)(struct uart_port *, int, int);
	u32 (*dl_read)(struct uart_8250_port *up);
	void (*dl_write)(struct uart_8250_port *up, u32 value);
	void (*set_termios)(struct uart_port *, struct ktermios *new_termios, const struct ktermios *old);
	unsigned int (*get_mctrl)(struct uart_port *);
	int (*handle_irq)(struct uart_port *);
};

/* Ids of the "serial8250" platform devices; the system itself makes only
   the legacy one. */
enum {
	PLAT8250_DEV_LEGACY = -1,
	PLAT8250_DEV_PLATFORM,
	PLAT8250_DEV_PLATFORM1,
	PLAT8250_DEV_PLATFORM2,
	PLAT8250_DEV_FOURPORT,
	PLAT8250_DEV_ACCENT,
	PLAT8250_DEV_BOCA,
	PLAT8250_DEV_EXAR_ST16C554,
	PLAT8250_DEV_HUB6,
	PLAT8250_DEV_AU1X00,
	PLAT8250_DEV_SM501,
};

struct serial8250_config {
	const char *name;
	unsigned short fifo_size;
	unsigned short tx_loadsz;
	unsigned char fcr;
	unsigned char rxtrig_bytes[4];
	unsigned int flags;
};

static inline struct uart_8250_port *up_to_u8250p(struct uart_port *up)
{
	return container_of(up, struct uart_8250_port, port);
}

static inline unsigned int serial_in(struct uart_8250_port *up, int offset)
{
	return up->port.serial_in(&up->port, offset);
}

static inline void serial_out(struct uart_8250_port *up, int offset, int value)
{
	up->port.serial_out(&up->port, offset, value);
}

/* A register write that has reached a memory-mapped device before the
   caller goes on (read back through LCR); port I/O is not posted. */
static inline void serial_port_out_sync(struct uart_port *p, int offset, int value)
{
	p->serial_out(p, offset, value);
	switch (p->iotype) {
	case UART_IO_MEM:
	case UART_IO_MEM16:
	case UART_IO_MEM32:
	case UART_IO_MEM32BE:
	case UART_IO_AU:
		p->serial_in(p, UART_LCR);
		break;
	default:
		break;
	}
}

/* Change the transmit-empty interrupt enable only when it must change;
   true when IER was written. Called under the port lock. */
static inline bool serial8250_set_THRI(struct uart_8250_port *up)
{
	if (up->ier & UART_IER_THRI)
		return false;
	up->ier |= UART_IER_THRI;
	serial_out(up, UART_IER, up->ier);
	return true;
}

static inline bool serial8250_clear_THRI(struct uart_8250_port *up)
{
	if (!(up->ier & UART_IER_THRI))
		return false;
	up->ier &= (unsigned char)~UART_IER_THRI;
	serial_out(up, UART_IER, up->ier);
	return true;
}

static inline u16 serial_lsr_in(struct uart_8250_port *up)
{
	u16 lsr = up->lsr_saved_flags;
	lsr |= (u16)serial_in(up, UART_LSR);
	up->lsr_saved_flags = lsr & up->lsr_save_mask;
	return lsr;
}

extern "C" {
extern const struct serial8250_config uart_config[];
void serial8250_init_port(struct uart_8250_port *up);
void serial8250_set_defaults(struct uart_8250_port *up);
void serial8250_console_write(struct uart_8250_port *up, const char *s, unsigned int count);
int serial8250_console_setup(struct uart_port *port, char *options, bool probe);
int serial8250_console_exit(struct uart_port *port);
int serial8250_handle_irq(struct uart_port *port, unsigned int iir);
int serial8250_default_handle_irq(struct uart_port *port);
void serial8250_read_char(struct uart_8250_port *up, u16 lsr);
void serial8250_start_tx(struct uart_port *port);
void serial8250_stop_tx(struct uart_port *port);
unsigned int serial8250_tx_empty(struct uart_port *port);
int serial8250_startup(struct uart_port *port);
void serial8250_shutdown(struct uart_port *port);
struct uart_8250_port *serial8250_get_port(int line);
u16 serial8250_rx_chars(struct uart_8250_port *up, u16 lsr);
void serial8250_tx_chars(struct uart_8250_port *up);
unsigned int serial8250_modem_status(struct uart_8250_port *up);
void serial8250_clear_and_reinit_fifos(struct uart_8250_port *p);
int serial8250_do_startup(struct uart_port *port);
void serial8250_do_shutdown(struct uart_port *port);
void serial8250_do_set_termios(struct uart_port *port, struct ktermios *termios,
			       const struct ktermios *old);
void serial8250_do_set_mctrl(struct uart_port *port, unsigned int mctrl);
int serial8250_register_8250_port(const struct uart_8250_port *up);
void serial8250_unregister_port(int line);
/* System sleep of one line, keeping a console that stays on honest. */
void serial8250_suspend_port(int line);
void serial8250_resume_port(int line);
void serial8250_set_isa_configurator(void (*v)(int port, struct uart_port *up, u32 *capabilities));
int serial8250_init(void);
int univ8250_console_init(void);
}

#define UART_LCR_WLEN(x) ((x) - 5)
#define UART_DIV_MAX 0xFFFF
