/*
 * N_TTY, the default terminal discipline: canonical line editing and
 * non-canonical MIN/TIME reads, input translation, flow-control and signal
 * characters, echo through an echo ring, output post-processing, poll.
 *
 * The input ring is single-producer (the flip-buffer worker, holding the
 * termios lock for reading) and single-consumer (the reader): read_head,
 * commit_head and canon_head are written only by the receiver, read_tail
 * only by the reader, each published with release ordering.
 */
#include <kavro/bug.h>
#include <kavro/bitmap.h>
#include <kavro/bitops.h>
#include <kavro/ctype.h>
#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/mutex.h>
#include <kavro/poll.h>
#include <kavro/printk.h>
#include <kavro/ratelimit.h>
#include <kavro/sched.h>
#include <kavro/slab.h>
#include <kavro/string.h>
#include <kavro/tty.h>
#include <kavro/tty_port.h>
#include <kavro/uaccess.h>
#include <kavro/vmalloc.h>
#include <uapi/asm/signal.h>
#include <uapi/kavro/fcntl.h>

#include "tty_internal.h"

#define N_TTY_BUF_SIZE 4096
#define TTY_THRESHOLD_THROTTLE 128
#define TTY_THRESHOLD_UNTHROTTLE 128

/* Echo ring operations: 0xFF followed by one of these. */
#define ECHO_OP_START 0xff
#define ECHO_OP_MOVE_BACK_COL 0x80
#define ECHO_OP_SET_CANON_COL 0x81
#define ECHO_OP_ERASE_TAB 0x82

#define ECHO_COMMIT_WATERMARK 256
#define ECHO_BLOCK 256
#define ECHO_DISCARD_WATERMARK (N_TTY_BUF_SIZE - (ECHO_BLOCK + 32))

#define MASK(x) ((x) & (N_TTY_BUF_SIZE - 1))

struct n_tty_data {
	size_t read_head;
	size_t commit_head;
	size_t canon_head;
	size_t echo_head;
	size_t echo_commit;
	size_t echo_mark;
	DECLARE_BITMAP(char_map, 256);

	unsigned long overrun_time;
	unsigned int num_overrun;

	bool no_room;

	unsigned char lnext : 1, erasing : 1, raw : 1, real_raw : 1, icanon : 1;
	unsigned char push : 1;

	u8 read_buf[N_TTY_BUF_SIZE];
	DECLARE_BITMAP(read_flags, N_TTY_BUF_SIZE);
	u8 echo_buf[N_TTY_BUF_SIZE];

	size_t read_tail;
	size_t line_start;
	size_t lookahead_count;

	unsigned int column;
	unsigned int canon_column;
	size_t echo_tail;

	struct mutex atomic_read_lock;
	struct mutex output_lock;
};

static inline struct n_tty_data *ldata_of(struct tty_struct *tty)
{
	return (struct n_tty_data *)tty->disc_data;
}

static inline size_t read_cnt(struct n_tty_data *ldata)
{
	return ldata->read_head - ldata->read_tail;
}

static inline u8 read_buf(struct n_tty_data *ldata, size_t i)
{
	return ldata->read_buf[MASK(i)];
}

static inline u8 *read_buf_addr(struct n_tty_data *ldata, size_t i)
{
	return &ldata->read_buf[MASK(i)];
}

static inline u8 echo_buf(struct n_tty_data *ldata, size_t i)
{
	smp_rmb();
	return ldata->echo_buf[MASK(i)];
}

static inline u8 *echo_buf_addr(struct n_tty_data *ldata, size_t i)
{
	return &ldata->echo_buf[MASK(i)];
}

static inline bool is_utf8_continuation(u8 c)
{
	return (c & 0xc0) == 0x80;
}

static inline bool is_continuation(u8 c, struct tty_struct *tty)
{
	return I_FLAG(tty, IUNICODE) && is_utf8_continuation(c);
}

// Zeroes copied input when canonical without echo, so that unechoed input
// (passwords) does not linger in the ring.
static void zero_buffer(const struct tty_struct *tty, u8 *buffer, size_t size)
{
	if (L_FLAG(tty, ICANON) && !L_FLAG(tty, ECHO))
		memset(buffer, 0, size);
}

static void tty_copy(const struct tty_struct *tty, void *to, size_t tail, size_t n)
{
	struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;
	size_t size = N_TTY_BUF_SIZE - tail;
	void *from = read_buf_addr(ldata, tail);

	if (n > size) {
		memcpy(to, from, size);
		zero_buffer(tty, (u8 *)from, size);
		to = (u8 *)to + size;
		n -= size;
		from = ldata->read_buf;
	}
	memcpy(to, from, n);
	zero_buffer(tty, (u8 *)from, n);
}

// Async notification of readers and writers: no subscriber list exists
// until files can ask for SIGIO.
static void tty_kill_fasync(struct tty_struct *tty, int band) {}

static void n_tty_kick_worker(struct tty_struct *tty)
{
	struct n_tty_data *ldata = ldata_of(tty);

	if (unlikely(ldata->no_room)) {
		ldata->no_room = false;
		static DEFINE_RATELIMIT_STATE(rs_itty, 5 * HZ, 10);
		static DEFINE_RATELIMIT_STATE(rs_halt, 5 * HZ, 10);
		if (!tty->port->itty && __ratelimit(&rs_itty))
			printk(KERN_WARNING "scheduling with invalid itty\n");
		if (tty_test_flag(tty, TTY_FLAG_LDISC_HALTED) && __ratelimit(&rs_halt))
			printk(KERN_WARNING "scheduling buffer work for halted ldisc\n");
		tty_buffer_restart_work(tty->port);
	}
}

static size_t chars_in_buffer(const struct tty_struct *tty)
{
	const struct n_tty_data *ldata = (const struct n_tty_data *)tty->disc_data;
	size_t head = ldata->icanon ? ldata->canon_head : ldata->commit_head;
	return head - ldata->read_tail;
}

static void n_tty_write_wakeup(struct tty_struct *tty)
{
	clear_bit(TTY_FLAG_WRITE_WAKEUP, &tty->flags);
	tty_kill_fasync(tty, POLLOUT);
}

static void n_tty_check_throttle(struct tty_struct *tty)
{
	struct n_tty_data *ldata = ldata_of(tty);

	// Canonical mode with no complete line waiting: the reader cannot
	// make room, and throttling would hang the line.
	if (ldata->icanon && ldata->canon_head == ldata->read_tail)
		return;

	while (1) {
		tty->flow_change = TTY_THROTTLE_SAFE;
		if (N_TTY_BUF_SIZE - read_cnt(ldata) >= TTY_THRESHOLD_THROTTLE)
			break;
		if (!tty_throttle_safe(tty))
			continue;
		break;
	}
	tty->flow_change = TTY_FLOW_NO_CHANGE;
}

static void n_tty_check_unthrottle(struct tty_struct *tty)
{
	if (tty->driver->type == TTYDRV_TYPE_PTY) {
		if (chars_in_buffer(tty) > TTY_THRESHOLD_UNTHROTTLE)
			return;
		n_tty_kick_worker(tty);
		tty_wakeup(tty->link);
		return;
	}

	while (1) {
		tty->flow_change = TTY_UNTHROTTLE_SAFE;
		if (chars_in_buffer(tty) > TTY_THRESHOLD_UNTHROTTLE)
			break;
		n_tty_kick_worker(tty);
		if (!tty_unthrottle_safe(tty))
			continue;
		break;
	}
	tty->flow_change = TTY_FLOW_NO_CHANGE;
}

static inline void put_tty_queue(u8 c, struct n_tty_data *ldata)
{
	*read_buf_addr(ldata, ldata->read_head) = c;
	ldata->read_head++;
}

static void reset_buffer_flags(struct n_tty_data *ldata)
{
	ldata->read_head = ldata->canon_head = ldata->read_tail = 0;
	ldata->commit_head = 0;
	ldata->line_start = 0;
	ldata->lookahead_count = 0;
	ldata->erasing = 0;
	bitmap_zero(ldata->read_flags, N_TTY_BUF_SIZE);
	ldata->push = 0;
}

static void n_tty_packet_mode_flush(struct tty_struct *tty)
{
	if (tty->link->ctrl.packet) {
		unsigned long flags;
		spin_lock_irqsave(&tty->ctrl.lock, flags);
		tty->ctrl.pktstatus |= TTYPKT_FLUSHREAD;
		spin_unlock_irqrestore(&tty->ctrl.lock, flags);
		wake_up_interruptible(&tty->link->read_wait);
	}
}

static void n_tty_flush_buffer(struct tty_struct *tty)
{
	WriteSemGuard g(&tty->termios_rwsem);
	reset_buffer_flags(ldata_of(tty));
	n_tty_kick_worker(tty);
	if (tty->link)
		n_tty_packet_mode_flush(tty);
}

/* ---- Output processing ---- */

// Outputs one character with the post-processing of the output flags;
// the driver bytes used, or -1 without room. output_lock held.
static int do_output_char(u8 c, struct tty_struct *tty, int space)
{
	struct n_tty_data *ldata = ldata_of(tty);
	int spaces;

	if (!space)
		return -1;

	switch (c) {
	case '\n':
		if (O_FLAG(tty, ONLRET))
			ldata->column = 0;
		if (O_FLAG(tty, ONLCR)) {
			if (space < 2)
				return -1;
			ldata->canon_column = ldata->column = 0;
			tty->ops->write(tty, (const u8 *)"\r\n", 2);
			return 2;
		}
		ldata->canon_column = ldata->column;
		break;
	case '\r':
		if (O_FLAG(tty, ONOCR) && ldata->column == 0)
			return 0;
		if (O_FLAG(tty, OCRNL)) {
			c = '\n';
			if (O_FLAG(tty, ONLRET))
				ldata->canon_column = ldata->column = 0;
			break;
		}
		ldata->canon_column = ldata->column = 0;
		break;
	case '\t':
		spaces = 8 - (ldata->column & 7);
		if (O_FLAG(tty, TABDLY) == TAB3) {
			if (space < spaces)
				return -1;
			ldata->column += spaces;
			tty->ops->write(tty, (const u8 *)"        ", spaces);
			return spaces;
		}
		ldata->column += spaces;
		break;
	case '\b':
		if (ldata->column > 0)
			ldata->column--;
		break;
	default:
		if (!iscntrl(c)) {
			if (O_FLAG(tty, OMAPUPPER))
				c = toupper(c);
			if (!is_continuation(c, tty))
				ldata->column++;
		}
		break;
	}

	tty_put_char(tty, c);
	return 1;
}

static int process_output(u8 c, struct tty_struct *tty)
{
	struct n_tty_data *ldata = ldata_of(tty);
	MutexGuard g(&ldata->output_lock);
	int space = (int)tty_write_room(tty);
	return do_output_char(c, tty, space) < 0 ? -1 : 0;
}

// Writes as many bytes as need no per-character processing in one driver
// call; the count taken, or a negative error.
static ssize_t process_output_block(struct tty_struct *tty, const u8 *buf, size_t nr)
{
	struct n_tty_data *ldata = ldata_of(tty);
	MutexGuard g(&ldata->output_lock);

	unsigned int space = tty_write_room(tty);
	if (space == 0)
		return 0;
	if (nr > space)
		nr = space;

	size_t i;
	for (i = 0; i < nr; i++) {
		const u8 c = buf[i];
		switch (c) {
		case '\n':
			if (O_FLAG(tty, ONLRET))
				ldata->column = 0;
			if (O_FLAG(tty, ONLCR))
				goto break_out;
			ldata->canon_column = ldata->column;
			break;
		case '\r':
			if (O_FLAG(tty, ONOCR) && ldata->column == 0)
				goto break_out;
			if (O_FLAG(tty, OCRNL))
				goto break_out;
			ldata->canon_column = ldata->column = 0;
			break;
		case '\t':
			goto break_out;
		case '\b':
			if (ldata->column > 0)
				ldata->column--;
			break;
		default:
			if (!iscntrl(c)) {
				if (O_FLAG(tty, OMAPUPPER))
					goto break_out;
				if (!is_continuation(c, tty))
					ldata->column++;
			}
			break;
		}
	}
break_out:
	return tty->ops->write(tty, buf, i);
}

// Moves committed echo bytes to the driver; the room used. output_lock held.
static size_t __process_echoes(struct tty_struct *tty)
{
	struct n_tty_data *ldata = ldata_of(tty);
	int space, old_space;
	size_t tail;
	u8 c;

	old_space = space = (int)tty_write_room(tty);

	tail = ldata->echo_tail;
	while (MASK(ldata->echo_commit) != MASK(tail)) {
		c = echo_buf(ldata, tail);
		if (c == ECHO_OP_START) {
			u8 op;
			bool space_left = true;

			// The receiver may still be writing the rest of the
			// operation: stop without discarding it.
			if (MASK(ldata->echo_commit) == MASK(tail + 1))
				goto not_yet_stored;
			op = echo_buf(ldata, tail + 1);

			switch (op) {
			case ECHO_OP_ERASE_TAB: {
				unsigned int num_chars, num_bs;

				if (MASK(ldata->echo_commit) == MASK(tail + 2))
					goto not_yet_stored;
				num_chars = echo_buf(ldata, tail + 2);

				if (!(num_chars & 0x80))
					num_chars += ldata->canon_column;
				num_bs = 8 - (num_chars & 7);

				if ((int)num_bs > space) {
					space_left = false;
					break;
				}
				space -= (int)num_bs;
				while (num_bs--) {
					tty_put_char(tty, '\b');
					if (ldata->column > 0)
						ldata->column--;
				}
				tail += 3;
				break;
			}
			case ECHO_OP_SET_CANON_COL:
				ldata->canon_column = ldata->column;
				tail += 2;
				break;
			case ECHO_OP_MOVE_BACK_COL:
				if (ldata->column > 0)
					ldata->column--;
				tail += 2;
				break;
			case ECHO_OP_START:
				if (space < 1) {
					space_left = false;
					break;
				}
				tty_put_char(tty, ECHO_OP_START);
				ldata->column++;
				space--;
				tail += 2;
				break;
			default:
				// A control character shown as ^X.
				if (space < 2) {
					space_left = false;
					break;
				}
				tty_put_char(tty, '^');
				tty_put_char(tty, op ^ 0100);
				ldata->column += 2;
				space -= 2;
				tail += 2;
				break;
			}

			if (!space_left)
				break;
		} else {
			if (O_FLAG(tty, OPOST)) {
				int retval = do_output_char(c, tty, space);
				if (retval < 0)
					break;
				space -= retval;
			} else {
				if (!space)
					break;
				tty_put_char(tty, c);
				space -= 1;
			}
			tail += 1;
		}
	}

	// With output blocked, keep the ring from overrunning: drop the oldest
	// committed echoes.
	while (ldata->echo_commit > tail && ldata->echo_commit - tail >= ECHO_DISCARD_WATERMARK) {
		if (echo_buf(ldata, tail) == ECHO_OP_START) {
			if (echo_buf(ldata, tail + 1) == ECHO_OP_ERASE_TAB)
				tail += 3;
			else
				tail += 2;
		} else {
			tail++;
		}
	}

not_yet_stored:
	ldata->echo_tail = tail;
	return (size_t)(old_space - space);
}

static void commit_echoes(struct tty_struct *tty)
{
	struct n_tty_data *ldata = ldata_of(tty);
	size_t nr, old, echoed;
	size_t head;

	MutexGuard g(&ldata->output_lock);
	head = ldata->echo_head;
	ldata->echo_mark = head;
	old = ldata->echo_commit - ldata->echo_tail;

	// Commit only whole blocks while echoes pile up, so that the driver
	// gets them in larger pieces.
	nr = head - ldata->echo_tail;
	if (nr < ECHO_COMMIT_WATERMARK || (nr % ECHO_BLOCK > old % ECHO_BLOCK))
		return;

	ldata->echo_commit = head;
	echoed = __process_echoes(tty);
	g.unlock();

	if (echoed && tty->ops->flush_chars)
		tty->ops->flush_chars(tty);
}

static void process_echoes(struct tty_struct *tty)
{
	struct n_tty_data *ldata = ldata_of(tty);
	size_t echoed;

	if (ldata->echo_mark == ldata->echo_tail)
		return;

	MutexGuard g(&ldata->output_lock);
	ldata->echo_commit = ldata->echo_mark;
	echoed = __process_echoes(tty);
	g.unlock();

	if (echoed && tty->ops->flush_chars)
		tty->ops->flush_chars(tty);
}

static void flush_echoes(struct tty_struct *tty)
{
	struct n_tty_data *ldata = ldata_of(tty);

	if ((!L_FLAG(tty, ECHO) && !L_FLAG(tty, ECHONL)) || ldata->echo_commit == ldata->echo_head)
		return;

	MutexGuard g(&ldata->output_lock);
	ldata->echo_commit = ldata->echo_head;
	__process_echoes(tty);
}

static inline void add_echo_byte(u8 c, struct n_tty_data *ldata)
{
	*echo_buf_addr(ldata, ldata->echo_head) = c;
	smp_wmb(); // the byte before the head that publishes it
	ldata->echo_head++;
}

static void echo_move_back_col(struct n_tty_data *ldata)
{
	add_echo_byte(ECHO_OP_START, ldata);
	add_echo_byte(ECHO_OP_MOVE_BACK_COL, ldata);
}

static void echo_set_canon_col(struct n_tty_data *ldata)
{
	add_echo_byte(ECHO_OP_START, ldata);
	add_echo_byte(ECHO_OP_SET_CANON_COL, ldata);
}

static void echo_erase_tab(unsigned int num_chars, int after_tab, struct n_tty_data *ldata)
{
	add_echo_byte(ECHO_OP_START, ldata);
	add_echo_byte(ECHO_OP_ERASE_TAB, ldata);
	num_chars &= 7;
	if (after_tab)
		num_chars |= 0x80;
	add_echo_byte((u8)num_chars, ldata);
}

static void echo_char_raw(u8 c, struct n_tty_data *ldata)
{
	if (c == ECHO_OP_START) {
		add_echo_byte(ECHO_OP_START, ldata);
		add_echo_byte(ECHO_OP_START, ldata);
	} else {
		add_echo_byte(c, ldata);
	}
}

static void echo_char(u8 c, const struct tty_struct *tty)
{
	struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;

	if (c == ECHO_OP_START) {
		add_echo_byte(ECHO_OP_START, ldata);
		add_echo_byte(ECHO_OP_START, ldata);
	} else {
		if (L_FLAG(tty, ECHOCONTROL) && iscntrl(c) && c != '\t')
			add_echo_byte(ECHO_OP_START, ldata);
		add_echo_byte(c, ldata);
	}
}

static inline void finish_erasing(struct n_tty_data *ldata)
{
	if (ldata->erasing) {
		echo_char_raw('/', ldata);
		ldata->erasing = 0;
	}
}

/* ---- Receive side ---- */

static void eraser(u8 c, const struct tty_struct *tty_c)
{
	struct tty_struct *tty = (struct tty_struct *)tty_c;
	struct n_tty_data *ldata = ldata_of(tty);
	enum { ERASE, WERASE, KILL } kill_type;
	size_t head;
	size_t cnt;
	int seen_alnums;

	if (ldata->read_head == ldata->canon_head)
		return;
	if (c == CC_CHAR(tty, VERASE))
		kill_type = ERASE;
	else if (c == CC_CHAR(tty, VWORDERASE))
		kill_type = WERASE;
	else {
		if (!L_FLAG(tty, ECHO)) {
			ldata->read_head = ldata->canon_head;
			return;
		}
		if (!L_FLAG(tty, ECHOK) || !L_FLAG(tty, ECHOKILLERASE) || !L_FLAG(tty, ECHOE)) {
			ldata->read_head = ldata->canon_head;
			finish_erasing(ldata);
			echo_char(CC_CHAR(tty, VKILL), tty);
			if (L_FLAG(tty, ECHOK))
				echo_char_raw('\n', ldata);
			return;
		}
		kill_type = KILL;
	}

	seen_alnums = 0;
	while (MASK(ldata->read_head) != MASK(ldata->canon_head)) {
		head = ldata->read_head;

		// Step back over one character, a multi-byte one whole.
		do {
			head--;
			c = read_buf(ldata, head);
		} while (is_continuation(c, tty) && MASK(head) != MASK(ldata->canon_head));

		// Never erase part of a character.
		if (is_continuation(c, tty))
			break;

		if (kill_type == WERASE) {
			if (isalnum(c) || c == '_')
				seen_alnums++;
			else if (seen_alnums)
				break;
		}
		cnt = ldata->read_head - head;
		ldata->read_head = head;
		if (L_FLAG(tty, ECHO)) {
			if (L_FLAG(tty, ECHOPRINT)) {
				if (!ldata->erasing) {
					echo_char_raw('\\', ldata);
					ldata->erasing = 1;
				}
				echo_char(c, tty);
				while (--cnt > 0) {
					head++;
					echo_char_raw(read_buf(ldata, head), ldata);
					echo_move_back_col(ldata);
				}
			} else if (kill_type == ERASE && !L_FLAG(tty, ECHOE)) {
				echo_char(CC_CHAR(tty, VERASE), tty);
			} else if (c == '\t') {
				unsigned int num_chars = 0;
				int after_tab = 0;
				size_t tail = ldata->read_head;

				// Columns used back to the line start or the
				// previous tab.
				while (MASK(tail) != MASK(ldata->canon_head)) {
					tail--;
					c = read_buf(ldata, tail);
					if (c == '\t') {
						after_tab = 1;
						break;
					} else if (iscntrl(c)) {
						if (L_FLAG(tty, ECHOCONTROL))
							num_chars += 2;
					} else if (!is_continuation(c, tty)) {
						num_chars++;
					}
				}
				echo_erase_tab(num_chars, after_tab, ldata);
			} else {
				if (iscntrl(c) && L_FLAG(tty, ECHOCONTROL)) {
					echo_char_raw('\b', ldata);
					echo_char_raw(' ', ldata);
					echo_char_raw('\b', ldata);
				}
				if (!iscntrl(c) || L_FLAG(tty, ECHOCONTROL)) {
					echo_char_raw('\b', ldata);
					echo_char_raw(' ', ldata);
					echo_char_raw('\b', ldata);
				}
			}
		}
		if (kill_type == ERASE)
			break;
	}
	if (ldata->read_head == ldata->canon_head && L_FLAG(tty, ECHO))
		finish_erasing(ldata);
}

static void __isig(int sig, struct tty_struct *tty)
{
	tty_signal_pgrp(tty, sig);
}

static void isig(int sig, struct tty_struct *tty)
{
	struct n_tty_data *ldata = ldata_of(tty);

	if (L_FLAG(tty, NOFLSH)) {
		__isig(sig, tty);
		return;
	}

	// The flush needs the receiver excluded: upgrade to the write side.
	up_read(&tty->termios_rwsem);
	down_write(&tty->termios_rwsem);

	__isig(sig, tty);

	{
		MutexGuard g(&ldata->output_lock);
		ldata->echo_head = ldata->echo_tail = 0;
		ldata->echo_mark = ldata->echo_commit = 0;
	}

	tty_driver_flush_buffer(tty);
	reset_buffer_flags(ldata);

	if (tty->link)
		n_tty_packet_mode_flush(tty);

	up_write(&tty->termios_rwsem);
	down_read(&tty->termios_rwsem);
}

static void n_tty_receive_break(struct tty_struct *tty)
{
	struct n_tty_data *ldata = ldata_of(tty);

	if (I_FLAG(tty, IGNBRK))
		return;
	if (I_FLAG(tty, BRKINT)) {
		isig(SIGINT, tty);
		return;
	}
	if (I_FLAG(tty, PARMRK)) {
		put_tty_queue(0xff, ldata);
		put_tty_queue('\0', ldata);
	}
	put_tty_queue('\0', ldata);
}

static void n_tty_receive_overrun(const struct tty_struct *tty_c)
{
	struct tty_struct *tty = (struct tty_struct *)tty_c;
	struct n_tty_data *ldata = ldata_of(tty);

	ldata->num_overrun++;
	if (time_after(jiffies, ldata->overrun_time + HZ)) {
		tty_warn(tty, "%u input overrun(s)\n", ldata->num_overrun);
		ldata->overrun_time = jiffies;
		ldata->num_overrun = 0;
	}
}

static void n_tty_receive_parity_error(const struct tty_struct *tty, u8 c)
{
	struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;

	if (I_FLAG(tty, INPCK)) {
		if (I_FLAG(tty, IGNPAR))
			return;
		if (I_FLAG(tty, PARMRK)) {
			put_tty_queue(0xff, ldata);
			put_tty_queue('\0', ldata);
			put_tty_queue(c, ldata);
		} else {
			put_tty_queue('\0', ldata);
		}
	} else {
		put_tty_queue(c, ldata);
	}
}

static void n_tty_receive_signal_char(struct tty_struct *tty, int signal, u8 c)
{
	isig(signal, tty);
	if (I_FLAG(tty, IXON))
		start_tty(tty);
	if (L_FLAG(tty, ECHO)) {
		echo_char(c, tty);
		commit_echoes(tty);
	} else {
		process_echoes(tty);
	}
}

static bool n_tty_is_char_flow_ctrl(struct tty_struct *tty, u8 c)
{
	return c == CC_CHAR(tty, VSTART) || c == CC_CHAR(tty, VSTOP);
}

// Flow-control characters; whether c was one. A character already acted
// on through lookahead is not acted on again.
static bool n_tty_receive_char_flow_ctrl(struct tty_struct *tty, u8 c, bool lookahead_done)
{
	if (!n_tty_is_char_flow_ctrl(tty, c))
		return false;
	if (lookahead_done)
		return true;
	if (c == CC_CHAR(tty, VSTART)) {
		start_tty(tty);
		process_echoes(tty);
		return true;
	}
	stop_tty(tty);
	return true;
}

static void n_tty_receive_handle_newline(struct tty_struct *tty, u8 c)
{
	struct n_tty_data *ldata = ldata_of(tty);

	set_bit(MASK(ldata->read_head), ldata->read_flags);
	put_tty_queue(c, ldata);
	smp_store_release(&ldata->canon_head, ldata->read_head);
	tty_kill_fasync(tty, POLLIN);
	wake_up_interruptible_poll(&tty->read_wait, POLLIN | POLLRDNORM);
}

static inline bool output_stopped_not_tco(struct tty_struct *tty)
{
	return tty->flow.stopped && !tty->flow.tco_stopped;
}

static bool n_tty_receive_char_special(struct tty_struct *tty, u8 c, bool lookahead_done)
{
	struct n_tty_data *ldata = ldata_of(tty);

	if (I_FLAG(tty, IXON) && n_tty_receive_char_flow_ctrl(tty, c, lookahead_done))
		return false;

	if (L_FLAG(tty, ISIG)) {
		if (c == CC_CHAR(tty, VINTR)) {
			n_tty_receive_signal_char(tty, SIGINT, c);
			return false;
		} else if (c == CC_CHAR(tty, VQUIT)) {
			n_tty_receive_signal_char(tty, SIGQUIT, c);
			return false;
		} else if (c == CC_CHAR(tty, VSUSP)) {
			n_tty_receive_signal_char(tty, SIGTSTP, c);
			return false;
		}
	}

	if (output_stopped_not_tco(tty) && I_FLAG(tty, IXON) && I_FLAG(tty, IXANY)) {
		start_tty(tty);
		process_echoes(tty);
	}

	if (c == '\r') {
		if (I_FLAG(tty, IGNCR))
			return false;
		if (I_FLAG(tty, ICRNL))
			c = '\n';
	} else if (c == '\n' && I_FLAG(tty, INLCR)) {
		c = '\r';
	}

	if (ldata->icanon) {
		if (c == CC_CHAR(tty, VERASE) || c == CC_CHAR(tty, VKILL) ||
		    (c == CC_CHAR(tty, VWORDERASE) && L_FLAG(tty, IEXTEN))) {
			eraser(c, tty);
			commit_echoes(tty);
			return false;
		}
		if (c == CC_CHAR(tty, VLITNEXT) && L_FLAG(tty, IEXTEN)) {
			ldata->lnext = 1;
			if (L_FLAG(tty, ECHO)) {
				finish_erasing(ldata);
				if (L_FLAG(tty, ECHOCONTROL)) {
					echo_char_raw('^', ldata);
					echo_char_raw('\b', ldata);
					commit_echoes(tty);
				}
			}
			return false;
		}
		if (c == CC_CHAR(tty, VREDRAW) && L_FLAG(tty, ECHO) && L_FLAG(tty, IEXTEN)) {
			size_t tail = ldata->canon_head;

			finish_erasing(ldata);
			echo_char(c, tty);
			echo_char_raw('\n', ldata);
			while (MASK(tail) != MASK(ldata->read_head)) {
				echo_char(read_buf(ldata, tail), tty);
				tail++;
			}
			commit_echoes(tty);
			return false;
		}
		if (c == '\n') {
			if (L_FLAG(tty, ECHO) || L_FLAG(tty, ECHONL)) {
				echo_char_raw('\n', ldata);
				commit_echoes(tty);
			}
			n_tty_receive_handle_newline(tty, c);
			return false;
		}
		if (c == CC_CHAR(tty, VEOF)) {
			c = 0; // the disabled value marks end of file
			n_tty_receive_handle_newline(tty, c);
			return false;
		}
		if ((c == CC_CHAR(tty, VEOL)) || (c == CC_CHAR(tty, VEOLSECOND) && L_FLAG(tty, IEXTEN))) {
			if (L_FLAG(tty, ECHO)) {
				if (ldata->canon_head == ldata->read_head)
					echo_set_canon_col(ldata);
				echo_char(c, tty);
				commit_echoes(tty);
			}
			if (c == 0xff && I_FLAG(tty, PARMRK))
				put_tty_queue(c, ldata);
			n_tty_receive_handle_newline(tty, c);
			return false;
		}
	}

	if (L_FLAG(tty, ECHO)) {
		finish_erasing(ldata);
		if (c == '\n') {
			echo_char_raw('\n', ldata);
		} else {
			if (ldata->canon_head == ldata->read_head)
				echo_set_canon_col(ldata);
			echo_char(c, tty);
		}
		commit_echoes(tty);
	}

	if (c == 0xff && I_FLAG(tty, PARMRK))
		put_tty_queue(c, ldata);

	put_tty_queue(c, ldata);
	return true;
}

static void n_tty_receive_char(struct tty_struct *tty, u8 c)
{
	struct n_tty_data *ldata = ldata_of(tty);

	if (output_stopped_not_tco(tty) && I_FLAG(tty, IXON) && I_FLAG(tty, IXANY)) {
		start_tty(tty);
		process_echoes(tty);
	}
	if (L_FLAG(tty, ECHO)) {
		finish_erasing(ldata);
		if (ldata->canon_head == ldata->read_head)
			echo_set_canon_col(ldata);
		echo_char(c, tty);
		commit_echoes(tty);
	}
	if (c == 0xff && I_FLAG(tty, PARMRK))
		put_tty_queue(c, ldata);
	put_tty_queue(c, ldata);
}

static void n_tty_receive_char_flagged(struct tty_struct *tty, u8 c, u8 flag)
{
	switch (flag) {
	case TTY_CHAR_BREAK:
		n_tty_receive_break(tty);
		break;
	case TTY_CHAR_PARITY:
	case TTY_CHAR_FRAME:
		n_tty_receive_parity_error(tty, c);
		break;
	case TTY_CHAR_OVERRUN:
		n_tty_receive_overrun(tty);
		break;
	default:
		tty_err(tty, "unknown flag %u\n", flag);
		break;
	}
}

static void n_tty_receive_char_lnext(struct tty_struct *tty, u8 c, u8 flag)
{
	struct n_tty_data *ldata = ldata_of(tty);

	ldata->lnext = 0;
	if (likely(flag == TTY_CHAR_NORMAL)) {
		if (I_FLAG(tty, ISTRIP))
			c &= 0x7f;
		if (I_FLAG(tty, IMAPLOWER) && L_FLAG(tty, IEXTEN))
			c = tolower(c);
		n_tty_receive_char(tty, c);
	} else {
		n_tty_receive_char_flagged(tty, c, flag);
	}
}

static void n_tty_lookahead_flow_ctrl(struct tty_struct *tty, const u8 *cp, const u8 *fp,
				      size_t count)
{
	struct n_tty_data *ldata = ldata_of(tty);
	u8 flag = TTY_CHAR_NORMAL;

	ldata->lookahead_count += count;

	if (!I_FLAG(tty, IXON))
		return;

	while (count--) {
		if (fp)
			flag = *fp++;
		if (likely(flag == TTY_CHAR_NORMAL))
			n_tty_receive_char_flow_ctrl(tty, *cp, false);
		cp++;
	}
}

static void n_tty_receive_buf_real_raw(const struct tty_struct *tty, const u8 *cp, size_t count)
{
	struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;

	// At most two pieces: up to the ring's end, then from its start.
	for (int i = 0; i < 2; i++) {
		size_t head = MASK(ldata->read_head);
		size_t n = N_TTY_BUF_SIZE - head < count ? N_TTY_BUF_SIZE - head : count;

		memcpy(read_buf_addr(ldata, head), cp, n);
		ldata->read_head += n;
		cp += n;
		count -= n;
	}
}

static void n_tty_receive_buf_raw(struct tty_struct *tty, const u8 *cp, const u8 *fp, size_t count)
{
	struct n_tty_data *ldata = ldata_of(tty);
	u8 flag = TTY_CHAR_NORMAL;

	while (count--) {
		if (fp)
			flag = *fp++;
		if (likely(flag == TTY_CHAR_NORMAL))
			put_tty_queue(*cp++, ldata);
		else
			n_tty_receive_char_flagged(tty, *cp++, flag);
	}
}

static void n_tty_receive_buf_closing(struct tty_struct *tty, const u8 *cp, const u8 *fp,
				      size_t count, bool lookahead_done)
{
	u8 flag = TTY_CHAR_NORMAL;

	while (count--) {
		u8 c = *cp++;

		if (fp)
			flag = *fp++;
		if (likely(flag != TTY_CHAR_NORMAL))
			continue;

		if (I_FLAG(tty, ISTRIP))
			c &= 0x7f;
		if (I_FLAG(tty, IMAPLOWER) && L_FLAG(tty, IEXTEN))
			c = tolower(c);

		if (I_FLAG(tty, IXON)) {
			if (!n_tty_receive_char_flow_ctrl(tty, c, lookahead_done) &&
			    output_stopped_not_tco(tty) && I_FLAG(tty, IXANY) &&
			    c != CC_CHAR(tty, VINTR) && c != CC_CHAR(tty, VQUIT) &&
			    c != CC_CHAR(tty, VSUSP)) {
				start_tty(tty);
				process_echoes(tty);
			}
		}
	}
}

static void n_tty_receive_buf_standard(struct tty_struct *tty, const u8 *cp, const u8 *fp,
				       size_t count, bool lookahead_done)
{
	struct n_tty_data *ldata = ldata_of(tty);
	u8 flag = TTY_CHAR_NORMAL;

	while (count--) {
		u8 c = *cp++;

		if (fp)
			flag = *fp++;

		if (ldata->lnext) {
			n_tty_receive_char_lnext(tty, c, flag);
			continue;
		}

		if (unlikely(flag != TTY_CHAR_NORMAL)) {
			n_tty_receive_char_flagged(tty, c, flag);
			continue;
		}

		if (I_FLAG(tty, ISTRIP))
			c &= 0x7f;
		if (I_FLAG(tty, IMAPLOWER) && L_FLAG(tty, IEXTEN))
			c = tolower(c);
		if (L_FLAG(tty, EXTERNALPROC)) {
			put_tty_queue(c, ldata);
			continue;
		}

		if (test_bit(c, ldata->char_map))
			n_tty_receive_char_special(tty, c, lookahead_done);
		else
			n_tty_receive_char(tty, c);
	}
}

static void __receive_buf(struct tty_struct *tty, const u8 *cp, const u8 *fp, size_t count)
{
	struct n_tty_data *ldata = ldata_of(tty);
	bool preops = I_FLAG(tty, ISTRIP) || (I_FLAG(tty, IMAPLOWER) && L_FLAG(tty, IEXTEN));
	size_t la_count = ldata->lookahead_count < count ? ldata->lookahead_count : count;

	if (ldata->real_raw) {
		n_tty_receive_buf_real_raw(tty, cp, count);
	} else if (ldata->raw || (L_FLAG(tty, EXTERNALPROC) && !preops)) {
		n_tty_receive_buf_raw(tty, cp, fp, count);
	} else if (tty->closing && !L_FLAG(tty, EXTERNALPROC)) {
		if (la_count > 0)
			n_tty_receive_buf_closing(tty, cp, fp, la_count, true);
		if (count > la_count)
			n_tty_receive_buf_closing(tty, cp, fp, count - la_count, false);
	} else {
		if (la_count > 0)
			n_tty_receive_buf_standard(tty, cp, fp, la_count, true);
		cp += la_count;
		if (fp)
			fp += la_count;
		count -= la_count;
		if (count > 0)
			n_tty_receive_buf_standard(tty, cp, fp, count, false);

		flush_echoes(tty);
		if (tty->ops->flush_chars)
			tty->ops->flush_chars(tty);
	}

	ldata->lookahead_count -= la_count;

	if (ldata->icanon && !L_FLAG(tty, EXTERNALPROC))
		return;

	// Publish the new input to the reader.
	smp_store_release(&ldata->commit_head, ldata->read_head);

	if (read_cnt(ldata)) {
		tty_kill_fasync(tty, POLLIN);
		wake_up_interruptible_poll(&tty->read_wait, POLLIN | POLLRDNORM);
	}
}

static size_t n_tty_receive_buf_common(struct tty_struct *tty, const u8 *cp, const u8 *fp,
				       size_t count, bool flow)
{
	struct n_tty_data *ldata = ldata_of(tty);
	size_t n, rcvd = 0;
	int room, overflow;

	down_read(&tty->termios_rwsem);

	do {
		// The reader only moves read_tail forward: room computed from a
		// stale tail is at worst too small.
		size_t tail = smp_load_acquire(&ldata->read_tail);

		room = N_TTY_BUF_SIZE - (int)(ldata->read_head - tail);
		if (I_FLAG(tty, PARMRK))
			room = (room + 2) / 3;
		room--;
		if (room <= 0) {
			// A canonical line longer than the ring with no line
			// end yet: keep taking one character at a time over
			// its last one, so that erase and NL are still seen.
			overflow = ldata->icanon && ldata->canon_head == tail;
			if (overflow && room < 0)
				ldata->read_head--;
			room = overflow;
			WRITE_ONCE(ldata->no_room, flow && !room);
		} else {
			overflow = 0;
		}

		n = count < (size_t)room ? count : (size_t)room;
		if (!n)
			break;

		// Parity-flagged input is dropped while overflowing.
		if (!overflow || !fp || *fp != TTY_CHAR_PARITY)
			__receive_buf(tty, cp, fp, n);

		cp += n;
		if (fp)
			fp += n;
		count -= n;
		rcvd += n;
	} while (!tty_test_flag(tty, TTY_FLAG_LDISC_CHANGING));

	tty->receive_room = room;

	if (tty->driver->type == TTYDRV_TYPE_PTY) {
		if (overflow) {
			tty->flow_change = TTY_UNTHROTTLE_SAFE;
			tty_unthrottle_safe(tty);
			tty->flow_change = TTY_FLOW_NO_CHANGE;
		}
	} else {
		n_tty_check_throttle(tty);
	}

	if (unlikely(ldata->no_room)) {
		// Nobody restarts the worker once the reader has nothing left.
		smp_mb();
		if (!chars_in_buffer(tty))
			n_tty_kick_worker(tty);
	}

	up_read(&tty->termios_rwsem);
	return rcvd;
}

static void n_tty_receive_buf(struct tty_struct *tty, const u8 *cp, const u8 *fp, size_t count)
{
	n_tty_receive_buf_common(tty, cp, fp, count, false);
}

static size_t n_tty_receive_buf2(struct tty_struct *tty, const u8 *cp, const u8 *fp, size_t count)
{
	return n_tty_receive_buf_common(tty, cp, fp, count, true);
}

static void n_tty_set_termios(struct tty_struct *tty, const struct ktermios *old)
{
	struct n_tty_data *ldata = ldata_of(tty);

	if (!old || (old->c_lflag ^ tty->termios.c_lflag) & (ICANON | EXTERNALPROC)) {
		bitmap_zero(ldata->read_flags, N_TTY_BUF_SIZE);
		ldata->line_start = ldata->read_tail;
		if (!L_FLAG(tty, ICANON) || !read_cnt(ldata)) {
			ldata->canon_head = ldata->read_tail;
			ldata->push = 0;
		} else {
			set_bit(MASK(ldata->read_head - 1), ldata->read_flags);
			ldata->canon_head = ldata->read_head;
			ldata->push = 1;
		}
		ldata->commit_head = ldata->read_head;
		ldata->erasing = 0;
		ldata->lnext = 0;
	}

	ldata->icanon = (L_FLAG(tty, ICANON) != 0);

	if (I_FLAG(tty, ISTRIP) || I_FLAG(tty, IMAPLOWER) || I_FLAG(tty, IGNCR) || I_FLAG(tty, ICRNL) ||
	    I_FLAG(tty, INLCR) || L_FLAG(tty, ICANON) || I_FLAG(tty, IXON) || L_FLAG(tty, ISIG) ||
	    L_FLAG(tty, ECHO) || I_FLAG(tty, PARMRK)) {
		bitmap_zero(ldata->char_map, 256);

		if (I_FLAG(tty, IGNCR) || I_FLAG(tty, ICRNL))
			set_bit('\r', ldata->char_map);
		if (I_FLAG(tty, INLCR))
			set_bit('\n', ldata->char_map);

		if (L_FLAG(tty, ICANON)) {
			set_bit(CC_CHAR(tty, VERASE), ldata->char_map);
			set_bit(CC_CHAR(tty, VKILL), ldata->char_map);
			set_bit(CC_CHAR(tty, VEOF), ldata->char_map);
			set_bit('\n', ldata->char_map);
			set_bit(CC_CHAR(tty, VEOL), ldata->char_map);
			if (L_FLAG(tty, IEXTEN)) {
				set_bit(CC_CHAR(tty, VWORDERASE), ldata->char_map);
				set_bit(CC_CHAR(tty, VLITNEXT), ldata->char_map);
				set_bit(CC_CHAR(tty, VEOLSECOND), ldata->char_map);
				if (L_FLAG(tty, ECHO))
					set_bit(CC_CHAR(tty, VREDRAW), ldata->char_map);
			}
		}
		if (I_FLAG(tty, IXON)) {
			set_bit(CC_CHAR(tty, VSTART), ldata->char_map);
			set_bit(CC_CHAR(tty, VSTOP), ldata->char_map);
		}
		if (L_FLAG(tty, ISIG)) {
			set_bit(CC_CHAR(tty, VINTR), ldata->char_map);
			set_bit(CC_CHAR(tty, VQUIT), ldata->char_map);
			set_bit(CC_CHAR(tty, VSUSP), ldata->char_map);
		}
		clear_bit(0, ldata->char_map); // 0 is the disabled value
		ldata->raw = 0;
		ldata->real_raw = 0;
	} else {
		ldata->raw = 1;
		if ((I_FLAG(tty, IGNBRK) || (!I_FLAG(tty, BRKINT) && !I_FLAG(tty, PARMRK))) &&
		    (I_FLAG(tty, IGNPAR) || !I_FLAG(tty, INPCK)) &&
		    (tty->driver->flags & TTYDRV_F_REAL_RAW))
			ldata->real_raw = 1;
		else
			ldata->real_raw = 0;
	}

	// Turning IXON off must not leave output stopped by a STOP character.
	if (!I_FLAG(tty, IXON) && old && (old->c_iflag & IXON) && !tty->flow.tco_stopped) {
		start_tty(tty);
		process_echoes(tty);
	}

	wake_up_interruptible(&tty->write_wait);
	wake_up_interruptible(&tty->read_wait);
}

static void n_tty_close(struct tty_struct *tty)
{
	if (tty->link)
		n_tty_packet_mode_flush(tty);

	WriteSemGuard g(&tty->termios_rwsem);
	struct n_tty_data *ldata = ldata_of(tty);
	kvfree(ldata);
	tty->disc_data = nullptr;
}

static int n_tty_open(struct tty_struct *tty)
{
	struct n_tty_data *ldata = (struct n_tty_data *)kvzalloc(sizeof(*ldata), GFP_KERNEL);
	if (!ldata)
		return -ENOMEM;

	ldata->overrun_time = jiffies;
	mutex_init(&ldata->atomic_read_lock);
	mutex_init(&ldata->output_lock);

	tty->disc_data = ldata;
	tty->closing = false;
	// Buffer work may run again.
	clear_bit(TTY_FLAG_LDISC_HALTED, &tty->flags);
	n_tty_set_termios(tty, nullptr);
	tty_unthrottle(tty);
	return 0;
}

/* ---- Read side ---- */

static inline bool input_available_p(const struct tty_struct *tty, int poll)
{
	const struct n_tty_data *ldata = (const struct n_tty_data *)tty->disc_data;
	int amt = poll && !TIME_CHAR(tty) && MIN_CHAR(tty) ? MIN_CHAR(tty) : 1;

	if (ldata->icanon && !L_FLAG(tty, EXTERNALPROC))
		return ldata->canon_head != ldata->read_tail;
	return ldata->commit_head - ldata->read_tail >= (size_t)amt;
}

// Copies from the ring in non-canonical mode; whether more is committed.
static bool copy_from_read_buf(const struct tty_struct *tty, u8 **kbp, size_t *nr)
{
	struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;
	size_t n;
	bool is_eof;
	size_t head = smp_load_acquire(&ldata->commit_head);
	size_t tail = MASK(ldata->read_tail);

	n = head - ldata->read_tail;
	if (N_TTY_BUF_SIZE - tail < n)
		n = N_TTY_BUF_SIZE - tail;
	if (*nr < n)
		n = *nr;
	if (!n)
		return false;

	u8 *from = read_buf_addr(ldata, tail);
	memcpy(*kbp, from, n);
	is_eof = n == 1 && *from == CC_CHAR(tty, VEOF);
	zero_buffer(tty, from, n);
	smp_store_release(&ldata->read_tail, ldata->read_tail + n);

	// A lone EOF under external processing is a zero-length read.
	if (L_FLAG(tty, EXTERNALPROC) && ldata->icanon && is_eof && head == ldata->read_tail)
		return false;

	*kbp += n;
	*nr -= n;
	return head != ldata->read_tail;
}

// Copies at most one line in canonical mode; whether more of the same
// line remains to be read.
static bool canon_copy_from_read_buf(const struct tty_struct *tty, u8 **kbp, size_t *nr)
{
	struct n_tty_data *ldata = (struct n_tty_data *)tty->disc_data;

	if (!*nr)
		return false;

	size_t canon_head = smp_load_acquire(&ldata->canon_head);
	size_t tail = ldata->read_tail;
	size_t n = *nr < canon_head - tail ? *nr : canon_head - tail;

	// The first line end within those n positions, wrapping once.
	size_t t = MASK(tail);
	size_t first = n < N_TTY_BUF_SIZE - t ? n : N_TTY_BUF_SIZE - t;
	size_t k = 0;
	bool found = false;
	size_t e = find_next_bit(ldata->read_flags, t + first, t);
	if (e < t + first) {
		found = true;
		k = e - t;
	} else if (n > first) {
		e = find_next_bit(ldata->read_flags, n - first, 0);
		if (e < n - first) {
			found = true;
			k = first + e;
		}
	}

	size_t consumed = n, handed = n;
	if (found) {
		consumed = k + 1;
		// An end-of-file marker is consumed but not handed over.
		handed = read_buf(ldata, tail + k) == 0 ? k : k + 1;
	}

	tty_copy(tty, *kbp, t, handed);
	*kbp += handed;
	*nr -= handed;

	if (found)
		clear_bit(MASK(tail + k), ldata->read_flags);
	smp_store_release(&ldata->read_tail, tail + consumed);

	if (found) {
		if (!ldata->push)
			ldata->line_start = ldata->read_tail;
		else
			ldata->push = 0;
		return false;
	}
	return ldata->read_tail != canon_head;
}

// A continuation call whose caller has no room left: skip a pending EOF
// marker so that it does not end the next read.
static void canon_skip_eof(struct n_tty_data *ldata)
{
	size_t tail, canon_head;

	canon_head = smp_load_acquire(&ldata->canon_head);
	tail = ldata->read_tail;
	if (tail == canon_head)
		return;
	tail &= (N_TTY_BUF_SIZE - 1);
	if (!test_bit(tail, ldata->read_flags) || read_buf(ldata, tail) != 0)
		return;
	clear_bit(tail, ldata->read_flags);
	smp_store_release(&ldata->read_tail, ldata->read_tail + 1);
}

static int job_control(struct tty_struct *tty, struct file *file)
{
	// The console redirection is not subject to job control.
	if (file && tty_file_is_console(file))
		return 0;
	return __tty_check_change(tty, SIGTTIN);
}

static ssize_t n_tty_read(struct tty_struct *tty, struct file *file, u8 *kbuf, size_t nr,
			  void **cookie, unsigned long offset)
{
	struct n_tty_data *ldata = ldata_of(tty);
	u8 *kb = kbuf;
	struct wait_queue_entry wait;
	int minimum, time;
	ssize_t retval;
	long timeout;
	bool packet;
	size_t old_tail;

	// A continuation: the locks are still held from the previous call.
	if (*cookie) {
		if (ldata->icanon && !L_FLAG(tty, EXTERNALPROC)) {
			if (!nr)
				canon_skip_eof(ldata);
			else if (canon_copy_from_read_buf(tty, &kb, &nr))
				return kb - kbuf;
		} else {
			if (copy_from_read_buf(tty, &kb, &nr))
				return kb - kbuf;
		}

		n_tty_kick_worker(tty);
		n_tty_check_unthrottle(tty);
		up_read(&tty->termios_rwsem);
		mutex_unlock(&ldata->atomic_read_lock);
		*cookie = nullptr;
		return kb - kbuf;
	}

	retval = job_control(tty, file);
	if (retval < 0)
		return retval;

	bool nonblock = file && (file->f_flags & O_NONBLOCK);
	if (nonblock) {
		if (!mutex_trylock(&ldata->atomic_read_lock))
			return -EAGAIN;
	} else {
		mutex_lock(&ldata->atomic_read_lock);
	}

	down_read(&tty->termios_rwsem);

	minimum = time = 0;
	timeout = MAX_SCHEDULE_TIMEOUT;
	if (!ldata->icanon) {
		minimum = MIN_CHAR(tty);
		if (minimum) {
			time = (HZ / 10) * TIME_CHAR(tty);
		} else {
			timeout = (HZ / 10) * TIME_CHAR(tty);
			minimum = 1;
		}
	}

	packet = tty->ctrl.packet;
	old_tail = ldata->read_tail;

	tty_init_woken_entry(&wait);
	add_wait_queue(&tty->read_wait, &wait);
	while (nr) {
		if (packet && tty->link->ctrl.pktstatus) {
			u8 cs;
			if (kb != kbuf)
				break;
			{
				SpinLockIrqSaveGuard g(&tty->link->ctrl.lock);
				cs = tty->link->ctrl.pktstatus;
				tty->link->ctrl.pktstatus = 0;
			}
			*kb++ = cs;
			nr--;
			break;
		}

		if (!input_available_p(tty, 0)) {
			up_read(&tty->termios_rwsem);
			tty_buffer_flush_work(tty->port);
			down_read(&tty->termios_rwsem);
			if (!input_available_p(tty, 0)) {
				if (tty_test_flag(tty, TTY_FLAG_OTHER_CLOSED)) {
					retval = -EIO;
					break;
				}
				if (file && tty_hung_up_p(file))
					break;
				// Readers of ttys that are never truly hung up
				// must not block during a hang-up.
				if (tty_test_flag(tty, TTY_FLAG_HANGING_UP))
					break;
				if (!timeout)
					break;
				if (nonblock || tty_test_flag(tty, TTY_FLAG_LDISC_CHANGING)) {
					retval = -EAGAIN;
					break;
				}
				if (signal_pending(current)) {
					retval = -ERESTARTSYS;
					break;
				}
				up_read(&tty->termios_rwsem);

				timeout = tty_wait_woken(&wait, TASK_INTERRUPTIBLE, timeout);

				down_read(&tty->termios_rwsem);
				continue;
			}
		}

		if (ldata->icanon && !L_FLAG(tty, EXTERNALPROC)) {
			if (canon_copy_from_read_buf(tty, &kb, &nr))
				goto more_to_be_read;
		} else {
			// Packet mode: data starts with a status byte of 0.
			if (packet && kb == kbuf) {
				*kb++ = TTYPKT_DATA;
				nr--;
			}
			if (copy_from_read_buf(tty, &kb, &nr) && kb - kbuf >= minimum)
				goto more_to_be_read;
		}

		n_tty_check_unthrottle(tty);

		if (kb - kbuf >= minimum)
			break;
		if (time)
			timeout = time;
	}
	if (old_tail != ldata->read_tail) {
		smp_mb();
		n_tty_kick_worker(tty);
	}
	up_read(&tty->termios_rwsem);

	remove_wait_queue(&tty->read_wait, &wait);
	mutex_unlock(&ldata->atomic_read_lock);

	if (kb - kbuf)
		retval = kb - kbuf;
	return retval;

more_to_be_read:
	// The locks stay held for the continuation call.
	remove_wait_queue(&tty->read_wait, &wait);
	*cookie = cookie;
	return kb - kbuf;
}

/* ---- Write side ---- */

static ssize_t n_tty_write(struct tty_struct *tty, struct file *file, const u8 *buf, size_t nr)
{
	const u8 *b = buf;
	struct wait_queue_entry wait;
	ssize_t num, retval = 0;

	if (L_FLAG(tty, TOSTOP) && !(file && tty_file_is_console(file))) {
		retval = tty_check_change(tty);
		if (retval)
			return retval;
	}

	down_read(&tty->termios_rwsem);
	process_echoes(tty);

	tty_init_woken_entry(&wait);
	add_wait_queue(&tty->write_wait, &wait);
	bool nonblock = file && (file->f_flags & O_NONBLOCK);
	while (1) {
		if (signal_pending(current)) {
			retval = -ERESTARTSYS;
			break;
		}
		if ((file && tty_hung_up_p(file)) || (tty->link && !tty->link->count)) {
			retval = -EIO;
			break;
		}
		if (O_FLAG(tty, OPOST)) {
			while (nr > 0) {
				num = process_output_block(tty, b, nr);
				if (num < 0) {
					if (num == -EAGAIN)
						break;
					retval = num;
					goto break_out;
				}
				b += num;
				nr -= num;
				if (nr == 0)
					break;
				if (process_output(*b, tty) < 0)
					break;
				b++;
				nr--;
			}
			if (tty->ops->flush_chars)
				tty->ops->flush_chars(tty);
		} else {
			struct n_tty_data *ldata = ldata_of(tty);

			while (nr > 0) {
				{
					MutexGuard g(&ldata->output_lock);
					num = tty->ops->write(tty, b, nr);
				}
				if (num < 0) {
					retval = num;
					goto break_out;
				}
				if (!num)
					break;
				b += num;
				nr -= num;
			}
		}
		if (!nr)
			break;
		if (nonblock || tty_test_flag(tty, TTY_FLAG_LDISC_CHANGING)) {
			retval = -EAGAIN;
			break;
		}
		up_read(&tty->termios_rwsem);
		tty_wait_woken(&wait, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
		down_read(&tty->termios_rwsem);
	}
break_out:
	remove_wait_queue(&tty->write_wait, &wait);
	if (nr && tty->fasync)
		set_bit(TTY_FLAG_WRITE_WAKEUP, &tty->flags);
	up_read(&tty->termios_rwsem);
	return (b - buf) ? b - buf : retval;
}

static unsigned int n_tty_poll(struct tty_struct *tty, struct file *file, poll_table *wait)
{
	unsigned int mask = 0;

	poll_wait(file, &tty->read_wait, wait);
	poll_wait(file, &tty->write_wait, wait);
	if (input_available_p(tty, 1)) {
		mask |= POLLIN | POLLRDNORM;
	} else {
		tty_buffer_flush_work(tty->port);
		if (input_available_p(tty, 1))
			mask |= POLLIN | POLLRDNORM;
	}
	if (tty->ctrl.packet && tty->link->ctrl.pktstatus)
		mask |= POLLPRI | POLLIN | POLLRDNORM;
	if (tty_test_flag(tty, TTY_FLAG_OTHER_CLOSED) || (file && tty_hung_up_p(file)))
		mask |= POLLHUP;
	if (tty->ops->write && !mutex_is_locked(&tty->atomic_write_lock) &&
	    tty_chars_in_buffer(tty) < 256 && tty_write_room(tty) > 0)
		mask |= POLLOUT | POLLWRNORM;
	return mask;
}

static unsigned long inq_canon(struct n_tty_data *ldata)
{
	size_t nr, head, tail;

	if (ldata->canon_head == ldata->read_tail)
		return 0;
	head = ldata->canon_head;
	tail = ldata->read_tail;
	nr = head - tail;
	// End-of-file markers are not data.
	while (MASK(head) != MASK(tail)) {
		if (test_bit(MASK(tail), ldata->read_flags) && read_buf(ldata, tail) == 0)
			nr--;
		tail++;
	}
	return nr;
}

static int n_tty_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
	struct n_tty_data *ldata = ldata_of(tty);
	unsigned int retval;

	switch (cmd) {
	case TTYIOC_OUTQ:
		return put_user((int)tty_chars_in_buffer(tty),
				UserPtr<int>::from_addr(arg));
	case TTYIOC_INQ: {
		WriteSemGuard g(&tty->termios_rwsem);
		if (L_FLAG(tty, ICANON) && !L_FLAG(tty, EXTERNALPROC))
			retval = (unsigned int)inq_canon(ldata);
		else
			retval = (unsigned int)read_cnt(ldata);
		g.unlock();
		return put_user(retval, UserPtr<unsigned int>::from_addr(arg));
	}
	default:
		return n_tty_ioctl_helper(tty, cmd, arg);
	}
}

static struct tty_ldisc_ops n_tty_ops = {
	.name = "n_tty",
	.num = N_TTY,
	.open = n_tty_open,
	.close = n_tty_close,
	.flush_buffer = n_tty_flush_buffer,
	.read = n_tty_read,
	.write = n_tty_write,
	.ioctl = n_tty_ioctl,
	.set_termios = n_tty_set_termios,
	.poll = n_tty_poll,
	.receive_buf = n_tty_receive_buf,
	.write_wakeup = n_tty_write_wakeup,
	.receive_buf2 = n_tty_receive_buf2,
	.lookahead_buf = n_tty_lookahead_flow_ctrl,
};

extern "C" void n_tty_inherit_ops(struct tty_ldisc_ops *ops)
{
	*ops = n_tty_ops;
	ops->owner = nullptr;
}

extern "C" void n_tty_init(void)
{
	if (tty_register_ldisc(&n_tty_ops))
		panic("Couldn't register N_TTY ldisc\n");
}
