// In-kernel tests of the 8250 driver on the machine's first serial port:
// the legacy ports register and are detected as what the emulated UART
// is; a line opened through the tty layer sends through the transmit FIFO
// of the serial core; with the UART in loop-back, what the line sends
// comes back through the receive path, the flip buffers and N_TTY as a
// line. Without a scheduler nothing may wait, so the cases write through
// the driver (no writer sleeps on the line) and read only what is there.
#include <kavro/delay.h>
#include <kavro/err.h>
#include <kavro/fs.h>
#include <kavro/ktest.h>
#include <kavro/printk.h>
#include <kavro/serial_8250.h>
#include <kavro/string.h>
#include <kavro/tty.h>
#include <kavro/tty_port.h>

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

	static const char msg[] = "serial8250: line output through ttyS0\r\n";
	ssize_t n = tty->ops->write(tty, (const u8 *)msg, sizeof(msg) - 1);
	KEXPECT_EQ(n, (ssize_t)(sizeof(msg) - 1), "the transmit FIFO took only part of the line");
	KEXPECT_EQ(tty_chars_in_buffer(tty), 0u, "the polled port left characters unsent");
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

	tty->ops->tiocmset(tty, TIOCM_LOOP, 0);
	struct tty_ldisc *ld = tty_ldisc_ref(tty);
	KASSERT_TRUE(ld);
	ssize_t n = tty->ops->write(tty, (const u8 *)"ping\r", 5);
	KEXPECT_EQ(n, 5);

	// What the polled port received goes through the flip buffers.
	for (int i = 0; i < 10000 && !(serial_in(up_to_u8250p(uport), UART_LSR) & UART_LSR_DR); i++)
		udelay(1);
	serial8250_handle_irq(uport, 0);
	tty->ops->tiocmset(tty, 0, TIOCM_LOOP);
	tty_flip_buffer_run(tty->port);

	u8 buf[16] = {};
	void *cookie = nullptr;
	ssize_t got = ld->ops->read(tty, nullptr, buf, sizeof(buf), &cookie, 0);
	tty_ldisc_deref(ld);
	KEXPECT_EQ(got, 5, "the looped-back line did not arrive whole");
	KEXPECT_EQ(memcmp(buf, "ping\n", 5), 0, "CR did not become NL: %s", (const char *)buf);
	KEXPECT_EQ(uport->icount.rx, 5u, "ping and CR should have been received");
	close_ttyS0(tty);
}
