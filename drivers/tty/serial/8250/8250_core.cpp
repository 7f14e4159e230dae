/*
 * The 8250 core: the table of ports, registration of ports with the serial
 * core, the legacy ISA ports of the PC, and the "ttyS" console that is
 * registered during console start-up, long before the ports' tty opens.
 */
#define MODULE_PARAM_PREFIX "8250."
#include <kavro/bug.h>
#include <kavro/console.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/interrupt.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/kstrtox.h>
#include <kavro/list.h>
#include <kavro/lock_guard.h>
#include <kavro/moduleparam.h>
#include <kavro/platform_device.h>
#include <kavro/mutex.h>
#include <kavro/printk.h>
#include <kavro/serial_8250.h>
#include <kavro/slab.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>
#include <kavro/timer.h>

#define UART_NR 32
#define CONFIG_SERIAL_8250_RUNTIME_UARTS 4

/* The PC's four legacy ports: 1.8432 MHz clock, base rate 115200. */
#define BASE_BAUD (1843200 / 16)
#define STD_COM_FLAGS (UART_FLAG_AUTOCONF_ON_ADD | UART_FLAG_NO_LOOP_TEST)
#define STD_COM4_FLAGS UART_FLAG_AUTOCONF_ON_ADD

// Legacy and platform ports may share their interrupt line.
static unsigned int share_irqs = 1;
module_param(share_irqs, uint, 0644);
// Non-zero: every port registered afterwards skips the transmitter-enable
// test of start-up.
static unsigned int skip_txen_test;
module_param(skip_txen_test, uint, 0644);

struct old_serial_port {
	unsigned int uart;
	unsigned int baud_base;
	unsigned int port;
	unsigned int irq;
	unsigned long flags;
	u8 io_type;
	unsigned char *iomem_base;
	u16 iomem_reg_shift;
};

static constexpr struct old_serial_port old_serial_port[] = {
	{0, BASE_BAUD, 0x3F8, 4, STD_COM_FLAGS, UART_IO_PORT, nullptr, 0},
	{0, BASE_BAUD, 0x2F8, 3, STD_COM_FLAGS, UART_IO_PORT, nullptr, 0},
	{0, BASE_BAUD, 0x3E8, 4, STD_COM_FLAGS, UART_IO_PORT, nullptr, 0},
	{0, BASE_BAUD, 0x2E8, 3, STD_COM4_FLAGS, UART_IO_PORT, nullptr, 0},
};

// A slot kept for an infrared receiver: never a tty.
#define PORT_8250_CIR 23

static unsigned int nr_uarts = CONFIG_SERIAL_8250_RUNTIME_UARTS;
module_param(nr_uarts, uint, 0644);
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

/* ---- Interrupt lines shared by ports ---- */

// One record per interrupt line in use: the ports on it form a circular
// list, walked by the line's handler.
struct irq_info {
	struct hlist_node node;
	int irq;
	spinlock_t lock;
	struct list_head *head;
};

#define NR_IRQ_HASH 32
#define PASS_LIMIT 512
static struct hlist_head irq_lists[NR_IRQ_HASH];
static DEFINE_MUTEX(hash_mutex);

// Walks the ports of the line until one whole lap finds none with work;
// the pass limit bounds the time spent on a source that never goes quiet.
static irqreturn_t serial8250_interrupt(int irq, void *dev_id)
{
	struct irq_info *i = static_cast<struct irq_info *>(dev_id);
	struct list_head *l, *end = nullptr;
	int pass_counter = 0, handled = 0;

	pr_debug("%s(%d): start\n", __func__, irq);
	spin_lock(&i->lock);
	l = i->head;
	do {
		struct uart_8250_port *up = list_entry(l, struct uart_8250_port, list);
		struct uart_port *port = &up->port;

		if (port->handle_irq(port)) {
			handled = 1;
			end = nullptr;
		} else if (end == nullptr) {
			end = l;
		}
		l = l->next;
		if (l == i->head && pass_counter++ > PASS_LIMIT)
			break;
	} while (l != end);
	spin_unlock(&i->lock);
	pr_debug("%s(%d): end\n", __func__, irq);
	return IRQ_RETVAL(handled);
}

// Unlinks a port from its line's chain; the record goes with the last port.
static void serial_do_unlink(struct irq_info *i, struct uart_8250_port *up)
{
	{
		SpinLockIrqGuard g(&i->lock);
		if (!list_empty(i->head)) {
			if (i->head == &up->list)
				i->head = i->head->next;
			list_del(&up->list);
		} else {
			BUG_ON(i->head != &up->list);
			i->head = nullptr;
		}
	}
	if (i->head == nullptr) {
		hlist_del(&i->node);
		kfree(i);
	}
}

static struct irq_info *serial_get_or_create_irq_info(const struct uart_8250_port *up)
{
	struct hlist_head *h = &irq_lists[up->port.irq % NR_IRQ_HASH];
	struct irq_info *i;

	MutexGuard g(&hash_mutex);
	hlist_for_each_entry(i, h, node)
		if (i->irq == (int)up->port.irq)
			return i;
	i = static_cast<struct irq_info *>(kzalloc(sizeof(*i), GFP_KERNEL));
	if (i == nullptr)
		return static_cast<struct irq_info *>(ERR_PTR(-ENOMEM));
	spin_lock_init(&i->lock);
	i->irq = (int)up->port.irq;
	hlist_add_head(&i->node, h);
	return i;
}

static int serial_link_irq_chain(struct uart_8250_port *up)
{
	struct irq_info *i = serial_get_or_create_irq_info(up);
	if (IS_ERR(i))
		return (int)PTR_ERR(i);

	{
		SpinLockIrqGuard g(&i->lock);
		if (i->head) {
			list_add(&up->list, i->head);
			return 0;
		}
		INIT_LIST_HEAD(&up->list);
		i->head = &up->list;
	}
	int ret = request_irq(up->port.irq, serial8250_interrupt, up->port.irqflags,
			      up->port.name ? up->port.name : "serial", i);
	if (ret < 0) {
		MutexGuard g(&hash_mutex);
		serial_do_unlink(i, up);
	}
	return ret;
}

static void serial_unlink_irq_chain(struct uart_8250_port *up)
{
	struct irq_info *i = nullptr, *pos;
	struct hlist_head *h = &irq_lists[up->port.irq % NR_IRQ_HASH];

	MutexGuard g(&hash_mutex);
	hlist_for_each_entry(pos, h, node)
		if (pos->irq == (int)up->port.irq) {
			i = pos;
			break;
		}
	BUG_ON(i == nullptr);
	BUG_ON(i->head == nullptr);
	if (list_empty(i->head))
		free_irq(up->port.irq, i);
	serial_do_unlink(i, up);
}

/* ---- Timers: ports without a line, and UARTs that lose THRE ---- */

static void serial8250_timeout(struct timer_list *t)
{
	struct uart_8250_port *up = container_of(t, struct uart_8250_port, timer);

	up->port.handle_irq(&up->port);
	mod_timer(&up->timer, jiffies + uart_poll_timeout(&up->port));
}

// A UART that does not raise THRE again is looked at as if it had: when it
// has room and there is something to send, the transmitter is fed.
static void serial8250_backup_timeout(struct timer_list *t)
{
	struct uart_8250_port *up = container_of(t, struct uart_8250_port, timer);
	unsigned int iir, ier = 0;
	unsigned long flags;
	u16 lsr;

	uart_port_lock_irqsave(&up->port, &flags);
	if (up->port.irq) {
		ier = serial_in(up, UART_IER);
		serial_out(up, UART_IER, 0);
	}
	iir = serial_in(up, UART_IIR);
	lsr = serial_lsr_in(up);
	if ((iir & UART_IIR_NO_INT) && (up->ier & UART_IER_THRI) &&
	    (up->port.x_char || uart_circ_chars_pending(&up->port)) && (lsr & UART_LSR_THRE)) {
		iir &= ~(UART_IIR_ID | UART_IIR_NO_INT);
		iir |= UART_IIR_THRI;
	}
	if (!(iir & UART_IIR_NO_INT))
		serial8250_tx_chars(up);
	if (up->port.irq)
		serial_out(up, UART_IER, (int)ier);
	uart_port_unlock_irqrestore(&up->port, flags);

	mod_timer(&up->timer, jiffies + uart_poll_timeout(&up->port) + HZ / 5);
}

static int univ8250_setup_irq(struct uart_8250_port *up)
{
	if (!up->port.irq)
		return 0;
	return serial_link_irq_chain(up);
}

static void univ8250_release_irq(struct uart_8250_port *up)
{
	timer_delete_sync(&up->timer);
	up->timer.function = serial8250_timeout;
	if (up->port.irq)
		serial_unlink_irq_chain(up);
}

static void univ8250_setup_timer(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;

	if (up->bugs & UART_ERRATUM_THRE) {
		pr_debug("%s - using backup timer\n", port->name ? port->name : "ttyS");
		up->timer.function = serial8250_backup_timeout;
		mod_timer(&up->timer, jiffies + uart_poll_timeout(port) + HZ / 5);
	}
	// A port without a line is looked at every polling interval.
	if (!port->irq)
		mod_timer(&up->timer, jiffies + uart_poll_timeout(port));
}

static const struct uart_8250_ops univ8250_driver_ops = {
	.setup_irq = univ8250_setup_irq,
	.release_irq = univ8250_release_irq,
	.setup_timer = univ8250_setup_timer,
};

extern "C" struct uart_8250_port *serial8250_get_port(int line)
{
	return &serial8250_ports[line];
}

static struct uart_8250_port *serial8250_setup_port(int index)
{
	if (index >= UART_NR)
		return nullptr;
	struct uart_8250_port *up = &serial8250_ports[index];

	up->port.line = (unsigned int)index;
	up->port.port_id = (unsigned int)index;
	serial8250_init_port(up);
	timer_setup(&up->timer, serial8250_timeout, 0);
	up->ops = &univ8250_driver_ops;
	serial8250_set_defaults(up);
	return up;
}

// The legacy platform device owns every slot no front end has taken; null
// once the family is shut down.
static struct platform_device *serial8250_isa_devs;

// Platform code may adjust each legacy port and each registered port.
static void (*serial8250_isa_config)(int port, struct uart_port *up, u32 *capabilities);

extern "C" void serial8250_set_isa_configurator(void (*v)(int port, struct uart_port *up,
							   u32 *capabilities))
{
	serial8250_isa_config = v;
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

	unsigned long irqflag = share_irqs ? IRQ_REQ_SHARED : 0;
	for (unsigned int i = 0; i < ARRAY_SIZE(old_serial_port) && i < nr_uarts; i++) {
		struct uart_8250_port *up = &serial8250_ports[i];
		struct uart_port *port = &up->port;

		port->iobase = old_serial_port[i].port;
		// IRQ 2 is the cascade of the PC's interrupt controllers: the
		// line wired to it arrives as IRQ 9.
		port->irq = old_serial_port[i].irq == 2 ? 9 : old_serial_port[i].irq;
		port->irqflags = irqflag;
		port->uartclk = old_serial_port[i].baud_base * 16;
		port->flags = old_serial_port[i].flags;
		port->hub6 = 0;
		port->membase = old_serial_port[i].iomem_base;
		port->iotype = old_serial_port[i].io_type;
		port->regshift = (unsigned char)old_serial_port[i].iomem_reg_shift;
		serial8250_set_defaults(up);
		if (serial8250_isa_config)
			serial8250_isa_config((int)i, port, &up->capabilities);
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
		if (!serial8250_setup_port((int)nr_uarts))
			return -ENODEV;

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
	resource_size_t addr;
	char *opts;
	if (uart_parse_earlycon(options, &iotype, &addr, &opts))
		return -ENODEV;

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

// The slot a port description goes to: the one already describing the same
// hardware, else the slot of its line, else a free one, else a new one.
static struct uart_8250_port *serial8250_find_match_or_unused(const struct uart_port *port)
{
	for (unsigned int i = 0; i < nr_uarts; i++)
		if (uart_match_port(&serial8250_ports[i].port, port))
			return &serial8250_ports[i];

	unsigned int line = port->line;
	if (line < nr_uarts && serial8250_ports[line].port.type == PORT_UNKNOWN &&
	    serial8250_ports[line].port.iobase == 0)
		return &serial8250_ports[line];

	for (unsigned int i = 0; i < nr_uarts; i++)
		if (serial8250_ports[i].port.type == PORT_UNKNOWN && serial8250_ports[i].port.iobase == 0)
			return &serial8250_ports[i];

	for (unsigned int i = 0; i < nr_uarts; i++)
		if (serial8250_ports[i].port.type == PORT_UNKNOWN)
			return &serial8250_ports[i];

	struct uart_8250_port *up = serial8250_setup_port((int)nr_uarts);
	if (up)
		nr_uarts++;
	return up;
}

static void serial8250_apply_quirks(struct uart_8250_port *up)
{
	if (skip_txen_test)
		up->port.quirks |= UART_QUIRK_NO_TXEN_TEST;
}

extern "C" int serial8250_register_8250_port(const struct uart_8250_port *up)
{
	struct uart_8250_port *uart;
	int ret;

	if (up->port.uartclk == 0)
		return -EINVAL;

	MutexGuard g(&serial_mutex);
	uart = serial8250_find_match_or_unused(&up->port);
	if (!uart || uart->port.type == PORT_8250_CIR)
		return -ENOSPC;

	// The slot's earlier description (a legacy port, or the same
	// hardware registered before) gives way to the new one.
	if (uart->port.dev)
		uart_remove_one_port(&serial8250_reg, &uart->port);

	uart->port.ctrl_id = up->port.ctrl_id;
	uart->port.port_id = up->port.port_id;
	uart->port.iobase = up->port.iobase;
	uart->port.membase = up->port.membase;
	uart->port.irq = up->port.irq;
	uart->port.irqflags = up->port.irqflags;
	uart->port.uartclk = up->port.uartclk;
	uart->port.fifosize = up->port.fifosize;
	uart->port.regshift = up->port.regshift;
	uart->port.iotype = up->port.iotype;
	uart->port.flags = up->port.flags | UART_FLAG_AUTOCONF_ON_ADD;
	uart->bugs = up->bugs;
	uart->port.mapbase = up->port.mapbase;
	uart->port.mapsize = up->port.mapsize;
	uart->port.private_data = up->port.private_data;
	uart->tx_loadsz = up->tx_loadsz;
	uart->capabilities = up->capabilities;
	uart->port.rs485_config = up->port.rs485_config;
	uart->port.rs485_supported = up->port.rs485_supported;
	uart->port.rs485 = up->port.rs485;
	uart->lsr_save_mask = up->lsr_save_mask;
	uart->dma = up->dma;
	if (uart->port.fifosize && !uart->tx_loadsz)
		uart->tx_loadsz = uart->port.fifosize;
	if (up->port.dev)
		uart->port.dev = up->port.dev;
	if (up->port.flags & UART_FLAG_FIXED_TYPE)
		uart->port.type = up->port.type;

	serial8250_set_defaults(uart);
	if (up->port.serial_in)
		uart->port.serial_in = up->port.serial_in;
	if (up->port.serial_out)
		uart->port.serial_out = up->port.serial_out;
	if (up->port.handle_irq)
		uart->port.handle_irq = up->port.handle_irq;
	if (up->port.set_termios)
		uart->port.set_termios = up->port.set_termios;
	if (up->port.get_mctrl)
		uart->port.get_mctrl = up->port.get_mctrl;
	if (up->port.set_mctrl)
		uart->port.set_mctrl = up->port.set_mctrl;
	if (up->port.startup)
		uart->port.startup = up->port.startup;
	if (up->port.shutdown)
		uart->port.shutdown = up->port.shutdown;
	if (up->dl_read)
		uart->dl_read = up->dl_read;
	if (up->dl_write)
		uart->dl_write = up->dl_write;

	if (serial8250_isa_config)
		serial8250_isa_config(0, &uart->port, &uart->capabilities);
	serial8250_apply_quirks(uart);
	ret = uart_add_one_port(&serial8250_reg, &uart->port);
	if (ret)
		uart->port.dev = nullptr;
	else
		ret = (int)uart->port.line;

	if (!uart->lsr_save_mask)
		uart->lsr_save_mask = UART_LSR_BRK_ERROR_BITS;
	return ret;
}

// A port a front end gives up returns to the legacy pool: its ttyS device
// stays, without hardware, until another front end takes the slot.
extern "C" void serial8250_unregister_port(int line)
{
	struct uart_8250_port *uart = &serial8250_ports[line];

	MutexGuard g(&serial_mutex);
	uart_remove_one_port(&serial8250_reg, &uart->port);
	if (serial8250_isa_devs) {
		uart->port.flags &= ~UART_FLAG_AUTOCONF_ON_ADD;
		uart->port.type = PORT_UNKNOWN;
		uart->port.dev = &serial8250_isa_devs->dev;
		uart->port.port_id = (unsigned int)line;
		uart->capabilities = 0;
		serial8250_init_port(uart);
		serial8250_apply_quirks(uart);
		(void)uart_add_one_port(&serial8250_reg, &uart->port);
	} else {
		uart->port.dev = nullptr;
	}
}

static void serial8250_register_ports(struct uart_driver *drv, struct device *dev)
{
	for (unsigned int i = 0; i < nr_uarts; i++) {
		struct uart_8250_port *up = &serial8250_ports[i];
		if (up->port.type == PORT_8250_CIR || up->port.dev)
			continue;
		up->port.dev = dev;
		serial8250_apply_quirks(up);
		(void)uart_add_one_port(drv, &up->port);
	}
}

/* ---- The platform driver: boards that describe their ports ---- */

static int serial8250_probe_platform(struct platform_device *dev, const struct plat_serial8250_port *p)
{
	struct uart_8250_port uart = {};
	unsigned long irqflag = share_irqs ? IRQ_REQ_SHARED : 0;

	for (int i = 0; p && p->flags != 0; p++, i++) {
		uart.port.iobase = p->iobase;
		uart.port.membase = p->membase;
		uart.port.irq = p->irq;
		uart.port.irqflags = p->irqflags | irqflag;
		uart.port.uartclk = p->uartclk;
		uart.port.regshift = p->regshift;
		uart.port.iotype = p->iotype;
		uart.port.flags = p->flags;
		uart.port.mapbase = p->mapbase;
		uart.port.mapsize = p->mapsize;
		uart.port.hub6 = p->hub6;
		uart.port.has_sysrq = p->has_sysrq;
		uart.port.private_data = p->private_data;
		uart.port.type = p->type;
		uart.bugs = p->bugs;
		uart.port.serial_in = p->serial_in;
		uart.port.serial_out = p->serial_out;
		uart.dl_read = p->dl_read;
		uart.dl_write = p->dl_write;
		uart.port.handle_irq = p->handle_irq;
		uart.port.set_termios = p->set_termios;
		uart.port.get_mctrl = p->get_mctrl;
		uart.port.dev = &dev->dev;
		int ret = serial8250_register_8250_port(&uart);
		if (ret < 0)
			dev_err(&dev->dev, "unable to register port at index %d (IO%lx MEM%llx IRQ%d): %d\n", i,
				p->iobase, (unsigned long long)p->mapbase, p->irq, ret);
	}
	return 0;
}

static int serial8250_probe(struct platform_device *dev)
{
	auto *p = static_cast<const struct plat_serial8250_port *>(dev_get_platdata(&dev->dev));
	if (p)
		return serial8250_probe_platform(dev, p);
	return 0;
}

static void serial8250_remove(struct platform_device *dev)
{
	for (unsigned int i = 0; i < nr_uarts; i++) {
		struct uart_8250_port *up = &serial8250_ports[i];
		if (up->port.dev == &dev->dev)
			serial8250_unregister_port((int)i);
	}
}

// A console that stays on through sleep gets a mark in its scratch
// register: the console writer sees it gone if the UART lost power, and
// programs the line again before printing.
extern "C" void serial8250_suspend_port(int line)
{
	struct uart_8250_port *up = &serial8250_ports[line];
	struct uart_port *port = &up->port;
	if (!console_suspend_enabled && uart_console(port) && port->type != PORT_8250) {
		serial_out(up, UART_SCR, 0xa5);
		if (serial_in(up, UART_SCR) == 0xa5)
			up->canary = 0xa5;
	}
	uart_suspend_port(&serial8250_reg, port);
}

extern "C" void serial8250_resume_port(int line)
{
	struct uart_8250_port *up = &serial8250_ports[line];
	up->canary = 0;
	uart_resume_port(&serial8250_reg, &up->port);
}

// The legacy sleep hooks of the platform driver: every detected port that
// belongs to the device.
static int serial8250_suspend(struct platform_device *dev, pm_message_t)
{
	for (int i = 0; i < UART_NR; i++) {
		struct uart_8250_port *up = &serial8250_ports[i];
		if (up->port.type != PORT_UNKNOWN && up->port.dev == &dev->dev)
			uart_suspend_port(&serial8250_reg, &up->port);
	}
	return 0;
}

static int serial8250_resume(struct platform_device *dev)
{
	for (int i = 0; i < UART_NR; i++) {
		struct uart_8250_port *up = &serial8250_ports[i];
		if (up->port.type != PORT_UNKNOWN && up->port.dev == &dev->dev)
			serial8250_resume_port(i);
	}
	return 0;
}

static struct platform_driver serial8250_isa_driver = {
	.probe = serial8250_probe,
	.remove = serial8250_remove,
	.suspend = serial8250_suspend,
	.resume = serial8250_resume,
	.driver = {
		.name = "serial8250",
	},
};

extern "C" int serial8250_init(void)
{
	// In-kernel tests start the family before its initcall runs.
	static bool registered;
	int ret;

	if (registered)
		return 0;
	if (nr_uarts == 0)
		return -ENODEV;

	serial8250_isa_init_ports();

	printk(KERN_INFO "Serial: 8250/16550 driver, %u ports, IRQ sharing %s\n", nr_uarts,
	       share_irqs ? "enabled" : "disabled");

	serial8250_reg.nr = UART_NR;
	ret = uart_register_driver(&serial8250_reg);
	if (ret)
		return ret;

	serial8250_isa_devs = platform_device_alloc("serial8250", PLAT8250_DEV_LEGACY);
	if (!serial8250_isa_devs) {
		ret = -ENOMEM;
		goto unreg_uart_drv;
	}
	ret = platform_device_add(serial8250_isa_devs);
	if (ret)
		goto put_dev;

	serial8250_register_ports(&serial8250_reg, &serial8250_isa_devs->dev);

	ret = platform_driver_register(&serial8250_isa_driver);
	if (ret == 0) {
		registered = true;
		return 0;
	}

	platform_device_del(serial8250_isa_devs);
put_dev:
	platform_device_put(serial8250_isa_devs);
	serial8250_isa_devs = nullptr;
unreg_uart_drv:
	uart_unregister_driver(&serial8250_reg);
	return ret;
}
device_initcall(serial8250_init);
