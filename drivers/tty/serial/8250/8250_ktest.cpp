// In-kernel tests of the 8250 driver on the machine's first serial port:
// the legacy ports register and are detected as what the emulated UART
// is; a line opened through the tty layer sends through the transmit FIFO
// of the serial core, fed by the UART's transmit interrupt; with the UART
// in loop-back, what the line sends comes back through the receive path,
// the flip buffers and N_TTY as a line; the line's interrupt chain and the
// polling interval.
#include <kavro/console.h>
#include <kavro/platform_device.h>
#include <kavro/delay.h>
#include <kavro/sched.h>
#include <kavro/irq.h>
#include <kavro/jiffies.h>
#include <kavro/err.h>
#include <kavro/fs.h>
#include <kavro/ktest.h>
#include <kavro/printk.h>
#include <kavro/serial_8250.h>
#include <kavro/string.h>
#include <kavro/tty.h>
#include <kavro/tty_port.h>
#include <kavro/workqueue.h>

#include "../serial_base.h"

namespace {

struct tty_struct *open_ttyS0(struct ktest_result *__ktest)
{
	struct tty_struct *tty = tty_kopen_exclusive(MKDEV(4, 64));
	KEXPECT_FALSE(IS_ERR(tty), "ttyS0 cannot be opened from inside the kernel");
	if (IS_ERR(tty))
		return nullptr;
	int err = tty_port_open(tty->port, tty, nullptr);
	KEXPECT_EQ(err, 0, "the port's start-up failed");
	tty_unlock(tty);
	return tty;
}

void close_ttyS0(struct tty_struct *tty)
{
	tty_lock(tty);
	tty_port_close(tty->port, tty, nullptr);
	tty_unlock(tty);
	tty_kclose(tty);
}

// Waits up to about a second for `done`, a tick at a time.
template <typename F> bool wait_until(F done)
{
	for (int i = 0; i < HZ; i++) {
		if (done())
			return true;
		schedule_timeout_uninterruptible(1);
	}
	return done();
}

} // namespace

KTEST(serial8250, legacy_ports_register_and_ttyS0_is_a_16550A)
{
	KASSERT_EQ(serial8250_init(), 0, "the 8250 driver did not register");
	dev_t number;
	KASSERT_EQ(tty_dev_name_to_number("ttyS0", &number), 0, "ttyS0 has no device number");
	KEXPECT_EQ(number, MKDEV(4, 64));
	KEXPECT_EQ(tty_dev_name_to_number("ttyS", &number), -EINVAL);
}

KTEST(serial8250, write_through_the_line_reaches_the_wire)
{
	KASSERT_EQ(serial8250_init(), 0);
	struct tty_struct *tty = open_ttyS0(__ktest);
	KASSERT_TRUE(tty);

	struct uart_port *uport = ((struct uart_state *)tty->driver_data)->uart_port;
	KEXPECT_EQ(uport->irq, 4u, "ttyS0 is not on its ISA line");
	unsigned int irqs = kstat_irqs_usr(uport->irq);
	u32 tx = uport->icount.tx;

	// More than the UART's FIFO holds: the rest waits for the transmit
	// interrupt, and the writer does not.
	static char msg[1024];
	for (size_t i = 0; i < sizeof(msg) - 2; i++)
		msg[i] = (char)('a' + i % 26);
	memcpy(msg + sizeof(msg) - 2, "\r\n", 2);
	ssize_t n = tty->ops->write(tty, (const u8 *)msg, sizeof(msg));
	KEXPECT_EQ(n, (ssize_t)sizeof(msg), "the transmit FIFO took only part of the text");
	KEXPECT_TRUE(wait_until([&] { return tty_chars_in_buffer(tty) == 0; }),
		     "%u characters never left", tty_chars_in_buffer(tty));
	KEXPECT_EQ(uport->icount.tx - tx, (u32)sizeof(msg));
	KEXPECT_GT(kstat_irqs_usr(uport->irq), irqs, "no interrupt of ttyS0's line was counted");
	close_ttyS0(tty);
}

KTEST(serial8250, loopback_line_comes_back_as_input)
{
	KASSERT_EQ(serial8250_init(), 0);
	struct tty_struct *tty = open_ttyS0(__ktest);
	KASSERT_TRUE(tty);
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *uport = state->uart_port;

	// No echo: in loop-back it would come back as input again.
	struct ktermios t = tty->termios;
	t.c_lflag &= ~(ECHO | ECHOE | ECHOK);
	tty_set_termios(tty, &t);

	// Kernel messages printed meanwhile would come back as input too.
	console_stop(uport->cons);
	tty->ops->tiocmset(tty, TIOCM_LOOP, 0);
	struct tty_ldisc *ld = tty_ldisc_ref(tty);
	KASSERT_TRUE(ld);
	ssize_t n = tty->ops->write(tty, (const u8 *)"ping\r", 5);
	KEXPECT_EQ(n, 5);

	// On a PC the interrupt output is cut in loop-back, so the receive
	// side is looked at as the polling timer does.
	u32 rx = uport->icount.rx;
	KEXPECT_TRUE(wait_until([&] {
		uport->handle_irq(uport);
		return uport->icount.rx - rx >= 5;
	}), "only %u characters came back", uport->icount.rx - rx);
	tty->ops->tiocmset(tty, 0, TIOCM_LOOP);
	console_start(uport->cons);
	tty_flip_buffer_run(tty->port);

	u8 buf[16] = {};
	void *cookie = nullptr;
	ssize_t got = ld->ops->read(tty, nullptr, buf, sizeof(buf), &cookie, 0);
	tty_ldisc_deref(ld);
	KEXPECT_EQ(got, 5, "the looped-back line did not arrive whole");
	KEXPECT_EQ(memcmp(buf, "ping\n", 5), 0, "CR did not become NL: %s", (const char *)buf);
	KEXPECT_EQ(uport->icount.rx - rx, 5u, "ping and CR should have been received");
	close_ttyS0(tty);
}

// At 9600 baud, 8N1 and a 16-byte FIFO a port without a line is looked at
// every 2 ticks; at 115200 every tick.
KTEST(serial8250, polling_interval_follows_the_line_speed)
{
	struct uart_port p = {};
	p.fifosize = 16;
	p.frame_time = 1041667;
	KEXPECT_EQ(uart_poll_timeout(&p), 2ul);
	p.frame_time = 86806;
	KEXPECT_EQ(uart_poll_timeout(&p), 1ul);
	p.fifosize = 2048;
	p.frame_time = 1041667;
	KEXPECT_EQ(uart_poll_timeout(&p), (2048ul * 1041667 + 20000000) / (1000000000 / HZ) / 2 - 2);
}

// Two ports on one line: the first start-up requests the line, the second
// joins its chain; the handler serves both, and the last one out frees the
// line. Ports 2 and 3 share the lines of ports 0 and 1 on a PC.
KTEST(serial8250, ports_on_one_line_share_its_chain)
{
	KASSERT_EQ(serial8250_init(), 0);
	struct uart_8250_port *a = serial8250_get_port(1), *b = serial8250_get_port(3);
	KASSERT_EQ(a->port.irq, b->port.irq);
	unsigned int irq = a->port.irq;
	KEXPECT_TRUE(a->port.irqflags & IRQ_REQ_SHARED, "legacy ports are not marked as sharing");
	struct irq_desc *desc = irq_to_desc(irq);
	KASSERT_TRUE(desc);
	KEXPECT_TRUE(!desc->action, "line %u is in use before the test", irq);

	KEXPECT_EQ(a->ops->setup_irq(a), 0);
	KEXPECT_TRUE(desc->action, "the first port did not request its line");
	struct irqaction *first = desc->action;
	KEXPECT_EQ(b->ops->setup_irq(b), 0);
	KEXPECT_EQ(desc->action, first, "the second port requested the line again");
	KEXPECT_TRUE(!first->next, "the line has two actions");
	KEXPECT_EQ(a->list.next, &b->list, "the second port is not in the chain");
	KEXPECT_EQ(b->list.next, &a->list);

	b->ops->release_irq(b);
	KEXPECT_EQ(desc->action, first, "the line went while a port was on it");
	KEXPECT_TRUE(list_empty(&a->list));
	a->ops->release_irq(a);
	KEXPECT_TRUE(!desc->action, "the last port out did not free the line");
}

namespace {

const char *port_device_name(const struct uart_port *port)
{
	return port->port_dev ? dev_name(&port->port_dev->dev) : "(none)";
}

} // namespace

// A board's "serial8250" device describes its ports as platform data: a
// port at a legacy slot's address takes that slot over from the legacy
// device, under a controller of its own; when the board's device goes, the
// slot returns to the legacy pool. An array that starts with its end
// registers nothing.
KTEST(serial8250, platform_ports_take_over_legacy_slots_and_give_them_back)
{
	KASSERT_EQ(serial8250_init(), 0);
	struct uart_8250_port *slot = serial8250_get_port(3);
	struct device *legacy = slot->port.dev;
	KASSERT_TRUE(legacy, "the legacy slot has no device");
	KEXPECT_EQ(strcmp(dev_name(legacy), "serial8250"), 0, "legacy device %s", dev_name(legacy));
	KEXPECT_EQ(strcmp(port_device_name(&slot->port), "serial8250:0.3"), 0, "legacy port device %s",
		   port_device_name(&slot->port));

	static const struct plat_serial8250_port empty[] = {{}};
	struct platform_device *none = platform_device_register_data(
		nullptr, "serial8250", PLAT8250_DEV_PLATFORM1, empty, sizeof(empty));
	KASSERT_FALSE(IS_ERR(none));
	KEXPECT_EQ(slot->port.dev, legacy, "an empty array took a slot");
	platform_device_unregister(none);

	static const struct plat_serial8250_port board[] = {
		{.iobase = 0x2e8, .uartclk = 1843200, .irq = 3, .iotype = UART_IO_PORT,
		 .flags = UART_FLAG_AUTOCONF_ON_ADD | UART_FLAG_NO_LOOP_TEST},
		{},
	};
	struct platform_device *pdev = platform_device_register_data(
		nullptr, "serial8250", PLAT8250_DEV_PLATFORM, board, sizeof(board));
	KASSERT_FALSE(IS_ERR(pdev));
	KEXPECT_EQ(slot->port.dev, &pdev->dev, "the board's port did not take slot 3");
	KEXPECT_EQ(slot->port.line, 3u);
	KEXPECT_TRUE(slot->port.irqflags & IRQ_REQ_SHARED, "the shared-line flag was not added");
	KEXPECT_EQ(strcmp(port_device_name(&slot->port), "serial8250.0:0.0"), 0, "board port device %s",
		   port_device_name(&slot->port));
	dev_t number;
	KEXPECT_EQ(tty_dev_name_to_number("ttyS3", &number), 0, "ttyS3 went away");

	platform_device_unregister(pdev);
	KEXPECT_EQ(slot->port.dev, legacy, "the slot did not return to the legacy device");
	KEXPECT_EQ(strcmp(port_device_name(&slot->port), "serial8250:0.3"), 0, "returned port device %s",
		   port_device_name(&slot->port));
	KEXPECT_EQ(tty_dev_name_to_number("ttyS3", &number), 0, "ttyS3 is not back");
}

namespace {

struct removal {
	struct work_struct work;
	struct platform_device *pdev;
	bool done;
};

void remove_board(struct work_struct *work)
{
	struct removal *r = container_of(work, struct removal, work);
	platform_device_unregister(r->pdev);
	WRITE_ONCE(r->done, true);
}

} // namespace

// A port's removal waits for everyone holding the port without the line's
// mutex to let go.
KTEST(serial8250, removal_waits_for_port_holders)
{
	KASSERT_EQ(serial8250_init(), 0);
	static const struct plat_serial8250_port board[] = {
		{.iobase = 0x2e8, .uartclk = 1843200, .irq = 3, .iotype = UART_IO_PORT,
		 .flags = UART_FLAG_AUTOCONF_ON_ADD | UART_FLAG_NO_LOOP_TEST},
		{},
	};
	struct platform_device *pdev = platform_device_register_data(
		nullptr, "serial8250", PLAT8250_DEV_PLATFORM2, board, sizeof(board));
	KASSERT_FALSE(IS_ERR(pdev));
	struct uart_8250_port *slot = serial8250_get_port(3);
	KASSERT_EQ(slot->port.dev, &pdev->dev, "the board's port did not take slot 3");
	struct uart_state *state = slot->port.state;

	struct uart_port *held = uart_port_ref(state);
	KASSERT_EQ(held, &slot->port, "no hold on an attached port");

	static struct removal r;
	r = {};
	r.pdev = pdev;
	INIT_WORK(&r.work, remove_board);
	schedule_work(&r.work);
	schedule_timeout_uninterruptible(HZ / 10);
	KEXPECT_FALSE(READ_ONCE(r.done), "the port was removed under its holder");

	uart_port_deref(held);
	flush_work(&r.work);
	KEXPECT_TRUE(READ_ONCE(r.done), "the removal did not finish after the hold was dropped");
	KEXPECT_NE(slot->port.dev, &pdev->dev, "the slot still belongs to the removed board");
	KEXPECT_EQ(state->uart_port, &slot->port, "the legacy port is not back on its line");
}

namespace {

// The divisor the UART runs at, read from its latch.
unsigned int read_divisor(struct uart_8250_port *up)
{
	unsigned long flags;
	uart_port_lock_irqsave(&up->port, &flags);
	unsigned int lcr = serial_in(up, UART_LCR);
	serial_out(up, UART_LCR, (int)(lcr | UART_LCR_DLAB));
	unsigned int quot = serial_in(up, UART_DLL) | serial_in(up, UART_DLM) << 8;
	serial_out(up, UART_LCR, (int)lcr);
	uart_port_unlock_irqrestore(&up->port, flags);
	return quot;
}

void set_speed(struct tty_struct *tty, speed_t speed)
{
	struct ktermios t = tty->termios;
	t.c_cflag = (t.c_cflag & ~CSPEEDMASK) | speed;
	tty_set_termios(tty, &t);
}

} // namespace

// The open console line goes through sleep: shut down and powered off,
// then started again at the speed it had, with its interrupts, and the
// console prints again.
KTEST(serial8250, a_suspended_line_comes_back_as_it_was)
{
	KASSERT_EQ(serial8250_init(), 0);
	struct tty_struct *tty = open_ttyS0(__ktest);
	KASSERT_TRUE(tty);
	struct uart_8250_port *up = serial8250_get_port(0);
	struct tty_port *port = tty->port;
	tcflag_t old_cflag = tty->termios.c_cflag;
	set_speed(tty, B38400);
	KEXPECT_EQ(read_divisor(up), 3u, "115200 / 38400");
	unsigned int lcr = serial_in(up, UART_LCR);

	KASSERT_TRUE(console_suspend_enabled);
	serial8250_suspend_port(0);
	KEXPECT_TRUE(test_bit(TTY_PORT_FLAG_SUSPENDED, &port->iflags), "the line is not marked suspended");
	KEXPECT_FALSE(tty_port_initialized(port), "the line still counts as started");
	KEXPECT_EQ(up->port.suspended, 1);
	KEXPECT_FALSE(up->port.cons->flags & CON_ENABLED, "the console prints while asleep");
	KEXPECT_EQ(serial_in(up, UART_IER), 0u, "interrupts left on in sleep");

	// What the firmware might leave behind.
	unsigned long flags;
	uart_port_lock_irqsave(&up->port, &flags);
	serial_out(up, UART_LCR, UART_LCR_DLAB);
	serial_out(up, UART_DLL, 1);
	serial_out(up, UART_DLM, 0);
	serial_out(up, UART_LCR, 0);
	uart_port_unlock_irqrestore(&up->port, flags);

	serial8250_resume_port(0);
	KEXPECT_FALSE(test_bit(TTY_PORT_FLAG_SUSPENDED, &port->iflags));
	KEXPECT_TRUE(tty_port_initialized(port), "the line was not started again");
	KEXPECT_EQ(up->port.suspended, 0);
	KEXPECT_EQ(read_divisor(up), 3u, "the line's speed was not restored");
	KEXPECT_EQ(serial_in(up, UART_LCR), lcr, "the frame format was not restored");
	KEXPECT_TRUE(serial_in(up, UART_IER) & UART_IER_RDI, "receive interrupts are off");
	KEXPECT_TRUE(up->port.cons->flags & CON_ENABLED, "the console was not started again");
	pr_info("ktest: the console prints after resume\n");

	struct ktermios t = tty->termios;
	t.c_cflag = old_cflag;
	tty_set_termios(tty, &t);
	close_ttyS0(tty);
}

// With console suspension off the console stays up through sleep; a UART
// that lost power meanwhile (its scratch mark gone) is programmed again by
// the next console write.
KTEST(serial8250, a_console_that_stays_on_survives_a_power_loss)
{
	KASSERT_EQ(serial8250_init(), 0);
	struct tty_struct *tty = open_ttyS0(__ktest);
	KASSERT_TRUE(tty);
	struct uart_8250_port *up = serial8250_get_port(0);
	unsigned int quot = read_divisor(up);
	unsigned int lcr = serial_in(up, UART_LCR);

	console_suspend_enabled = false;
	serial8250_suspend_port(0);
	KEXPECT_EQ(up->canary, 0xa5, "no scratch mark");
	KEXPECT_TRUE(tty_port_initialized(tty->port), "the console line was shut down");
	KEXPECT_TRUE(up->port.cons->flags & CON_ENABLED, "the console was stopped");

	// Power lost: registers back to reset values.
	unsigned long flags;
	uart_port_lock_irqsave(&up->port, &flags);
	serial_out(up, UART_SCR, 0);
	serial_out(up, UART_LCR, UART_LCR_DLAB);
	serial_out(up, UART_DLL, 12);
	serial_out(up, UART_DLM, 0);
	serial_out(up, UART_LCR, 0);
	uart_port_unlock_irqrestore(&up->port, flags);
	pr_info("ktest: the console prints after a power loss\n");
	KEXPECT_EQ(up->canary, 0, "the writer did not notice the power loss");
	KEXPECT_EQ(read_divisor(up), quot, "the console's speed was not restored");
	KEXPECT_EQ(serial_in(up, UART_LCR), lcr, "the console's frame format was not restored");

	serial8250_resume_port(0);
	console_suspend_enabled = true;
	KEXPECT_TRUE(serial_in(up, UART_IER) & UART_IER_RDI, "input was not started again");
	close_ttyS0(tty);
}

// The receive trigger level of a 16550A is offered on its tty device and
// rounds a request down to the nearest level it has; a port without a
// FIFO type has no such file.
KTEST(serial8250, rx_trigger_level_is_chosen_through_sysfs)
{
	KASSERT_EQ(serial8250_init(), 0);
	init_mkdir("/ktest-8250-sys", 0755);
	KASSERT_EQ(init_mount("sysfs", "/ktest-8250-sys", "sysfs", 0, nullptr), 0);
	static const char file[] = "/ktest-8250-sys/class/tty/ttyS0/rx_trig_bytes";
	char buf[16];
	KASSERT_EQ(ktest_read_file(file, buf, sizeof(buf)), 2, "ttyS0 offers no trigger level");
	KEXPECT_EQ(strcmp(buf, "8\n"), 0, "a 16550A starts at 8 bytes: %s", buf);
	struct uart_8250_port *up = serial8250_get_port(0);
	static const struct {
		const char *write;
		ssize_t ret;
		const char *read;
		unsigned char code;
	} cases[] = {
		{"10", 2, "8\n", 0x80}, {"0", 1, "1\n", 0x00}, {"4", 1, "4\n", 0x40},
		{"300", -ERANGE, "4\n", 0x40}, {"14", 2, "14\n", 0xc0}, {"8", 1, "8\n", 0x80},
	};
	for (const auto &c : cases) {
		KEXPECT_EQ(ktest_write_file(file, c.write), c.ret, "writing %s", c.write);
		KEXPECT_GT(ktest_read_file(file, buf, sizeof(buf)), 0);
		KEXPECT_EQ(strcmp(buf, c.read), 0, "after %s: %s", c.write, buf);
		KEXPECT_EQ(up->fcr & 0xc0, c.code, "after %s: FCR trigger bits", c.write);
	}
	struct kstat st;
	KEXPECT_EQ(init_stat("/ktest-8250-sys/class/tty/ttyS3/rx_trig_bytes", &st, 0), -ENOENT,
		   "a port with no UART offers a trigger level");
	init_umount("/ktest-8250-sys", 0);
}
