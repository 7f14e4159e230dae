// In-kernel tests of SysRq: registering and removing key operations, the
// enable mask on dispatch, /proc/sysrq-trigger with bulk mode and without
// the mask, the "sysrq" setting, and the serial break on the console's
// line arming SysRq for the next character received.

#include <kavro/console.h>
#include <kavro/ktest.h>
#include <kavro/sched.h>
#include <kavro/delay.h>
#include <kavro/err.h>
#include <kavro/fs.h>
#include <kavro/namei.h>
#include <kavro/serial_8250.h>
#include <kavro/serial_core.h>
#include <kavro/string.h>
#include <kavro/sysrq.h>
#include <kavro/tty.h>
#include <kavro/tty_port.h>

namespace {

char hits[16];
int nhits;
void record_key(u8 key)
{
	if (nhits < (int)sizeof(hits) - 1)
		hits[nhits++] = (char)key;
	hits[nhits] = 0;
}

const struct sysrq_key_op dump_op = {.handler = record_key,
				     .help_msg = "ktest-dump(x)",
				     .action_msg = "ktest dump",
				     .enable_mask = SYSRQ_ENABLE_DUMP};
const struct sysrq_key_op sync_op = {.handler = record_key,
				     .help_msg = "ktest-sync(X)",
				     .action_msg = "ktest sync",
				     .enable_mask = SYSRQ_ENABLE_SYNC};

void reset_hits()
{
	nhits = 0;
	hits[0] = 0;
}

// The trigger file and the setting come from an initcall, which this
// image may not run.
bool sysrq_ready()
{
	static bool done;
	if (!done) {
		init_mkdir("/ktest-sysrq-proc", 0755);
		if (init_mount("proc", "/ktest-sysrq-proc", "proc", 0, nullptr))
			return false;
		struct kstat st;
		if (init_stat("/ktest-sysrq-proc/sysrq-trigger", &st, 0))
			sysrq_init();
		done = true;
	}
	return done;
}

} // namespace

KTEST(sysrq, key_slots_swap_only_what_was_expected)
{
	KASSERT_EQ(register_sysrq_key('x', &dump_op), 0, "'x' was not free");
	KEXPECT_EQ(register_sysrq_key('x', &sync_op), -1, "an occupied slot was overwritten");
	KEXPECT_EQ(unregister_sysrq_key('x', &sync_op), -1, "another op was removed");
	KEXPECT_EQ(register_sysrq_key('b', &sync_op), -1, "the reboot key was replaced");
	// A key without a slot takes nothing, and says so with success.
	KEXPECT_EQ(register_sysrq_key('!', &sync_op), 0);
	KEXPECT_EQ(unregister_sysrq_key('x', &dump_op), 0);
	KEXPECT_EQ(register_sysrq_key('x', &sync_op), 0, "the slot stayed taken");
	KEXPECT_EQ(unregister_sysrq_key('x', &sync_op), 0);
}

KTEST(sysrq, dispatch_follows_the_enable_mask)
{
	KASSERT_EQ(register_sysrq_key('x', &dump_op), 0);
	KASSERT_EQ(register_sysrq_key('X', &sync_op), 0);
	int saved = sysrq_mask();
	KEXPECT_EQ(saved, SYSRQ_DEFAULT_ENABLE);

	// The default mask permits syncs but not dumps.
	reset_hits();
	handle_sysrq('x');
	handle_sysrq('X');
	KEXPECT_EQ(strcmp(hits, "X"), 0, "ran \"%s\"", hits);
	// 1 permits everything; 0 switches SysRq off.
	sysrq_toggle_support(1);
	reset_hits();
	handle_sysrq('x');
	KEXPECT_EQ(strcmp(hits, "x"), 0, "with mask 1 ran \"%s\"", hits);
	sysrq_toggle_support(0);
	reset_hits();
	handle_sysrq('X');
	KEXPECT_EQ(nhits, 0, "SysRq off still ran \"%s\"", hits);
	// Without the mask check everything runs.
	__handle_sysrq('x', false);
	KEXPECT_EQ(strcmp(hits, "x"), 0);
	sysrq_toggle_support(saved);

	unregister_sysrq_key('x', &dump_op);
	unregister_sysrq_key('X', &sync_op);
}

KTEST(sysrq, trigger_file_runs_the_first_key_or_all_in_bulk_mode)
{
	KASSERT_TRUE(sysrq_ready(), "no proc");
	KASSERT_EQ(register_sysrq_key('x', &dump_op), 0);
	KASSERT_EQ(register_sysrq_key('X', &sync_op), 0);
	const char *trigger = "/ktest-sysrq-proc/sysrq-trigger";

	static const struct {
		const char *text;
		const char *ran;
	} cases[] = {
		{"x", "x"},	 // no mask check from the file
		{"xX", "x"},	 // only the first byte
		{"_xXx", "xXx"}, // bulk mode runs every byte
		{"X_x", "X"},	 // bulk mode must come first
		{"_ax", "x"},	 // 'a' has no op: it prints the help line and goes on
	};
	for (const auto &c : cases) {
		reset_hits();
		KEXPECT_EQ(ktest_write_file(trigger, c.text), (ssize_t)strlen(c.text), "%s", c.text);
		KEXPECT_EQ(strcmp(hits, c.ran), 0, "\"%s\" ran \"%s\"", c.text, hits);
	}

	// The "sysrq" setting shows the mask and writes go through the toggle.
	char buf[32];
	KEXPECT_GT(ktest_read_file("/ktest-sysrq-proc/sys/kernel/sysrq", buf, sizeof(buf)), 0L);
	KEXPECT_EQ(strcmp(buf, "438\n"), 0, "kernel/sysrq reads \"%s\"", buf);
	KEXPECT_EQ(ktest_write_file("/ktest-sysrq-proc/sys/kernel/sysrq", "1\n"), 2L);
	KEXPECT_EQ(sysrq_mask(), 1);
	KEXPECT_EQ(ktest_write_file("/ktest-sysrq-proc/sys/kernel/sysrq", "438\n"), 4L);
	KEXPECT_EQ(sysrq_mask(), SYSRQ_DEFAULT_ENABLE);

	unregister_sysrq_key('x', &dump_op);
	unregister_sysrq_key('X', &sync_op);
}

KTEST(sysrq, break_on_the_console_line_arms_sysrq_for_the_next_character)
{
	KASSERT_EQ(serial8250_init(), 0);
	struct tty_struct *tty = tty_kopen_exclusive(MKDEV(4, 64));
	KASSERT_FALSE(IS_ERR(tty), "ttyS0 cannot be opened");
	KASSERT_EQ(tty_port_open(tty->port, tty, nullptr), 0);
	tty_unlock(tty);
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *uport = state->uart_port;
	struct uart_8250_port *up = up_to_u8250p(uport);
	KASSERT_TRUE(uart_console(uport), "ttyS0 is not the console's port");
	KASSERT_EQ(register_sysrq_key('X', &sync_op), 0);
	reset_hits();

	struct ktermios t = tty->termios;
	t.c_lflag &= ~(ECHO | ECHOE | ECHOK);
	tty_set_termios(tty, &t);
	unsigned int brk = uport->icount.brk;

	// A received break: the receive path sees it as the line status says.
	serial8250_rx_chars(up, UART_LSR_BI);
	KEXPECT_EQ(uport->icount.brk, brk + 1);
	KEXPECT_NE(uport->sysrq, 0UL, "the break did not arm SysRq");

	// The next character, looped back, is the key and is not received.
	// The console stays quiet meanwhile: what the key's handler prints
	// would come back as input too.
	console_stop(uport->cons);
	unsigned int rx = uport->icount.rx;
	tty->ops->tiocmset(tty, TIOCM_LOOP, 0);
	KEXPECT_EQ(tty->ops->write(tty, (const u8 *)"X", 1), 1);
	// On a PC the interrupt output is cut in loop-back: the receive side
	// is looked at as the polling timer does.
	for (int i = 0; i < HZ && hits[0] == 0; i++) {
		uport->handle_irq(uport);
		schedule_timeout_uninterruptible(1);
	}
	tty->ops->tiocmset(tty, 0, TIOCM_LOOP);
	console_start(uport->cons);
	KEXPECT_EQ(uport->icount.rx, rx + 1);
	KEXPECT_EQ(strcmp(hits, "X"), 0, "the key after the break ran \"%s\"", hits);
	KEXPECT_EQ(uport->sysrq, 0UL, "SysRq stayed armed");

	unregister_sysrq_key('X', &sync_op);
	tty_lock(tty);
	tty_port_close(tty->port, tty, nullptr);
	tty_unlock(tty);
	tty_kclose(tty);
}
