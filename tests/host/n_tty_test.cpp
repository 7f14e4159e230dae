// N_TTY over a fake serial line: canonical reads one line at a time with
// erase, word erase, kill and end of file; echo and output processing as
// the driver sees it; non-canonical MIN/TIME reads; marked input errors;
// the interrupt character's flush; flip-buffer sizing and line speeds.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "kavro_host.h"

#include <kavro/errno.h>
#include <kavro/fs.h>
#include <kavro/jiffies.h>
#include <kavro/string.h>
#include <kavro/tty.h>
#include <kavro/tty_port.h>
#include <uapi/kavro/fcntl.h>

extern "C" long hosted_run_work(void);
extern "C" struct tty_struct *tty_file_tty(struct file *file);

namespace {

// What the fake driver was given to send, and how much room it offers.
struct FakeWire {
	std::string out;
	long budget = -1; // bytes it will still take; -1: unlimited
};

FakeWire *wire;
struct tty_port fake_port;

ssize_t fake_write(struct tty_struct *, const u8 *buf, size_t n)
{
	if (wire->budget >= 0 && (long)n > wire->budget)
		n = (size_t)wire->budget;
	wire->out.append((const char *)buf, n);
	if (wire->budget >= 0)
		wire->budget -= (long)n;
	return (ssize_t)n;
}

unsigned int fake_write_room(struct tty_struct *)
{
	return wire->budget < 0 ? 4096 : (unsigned int)wire->budget;
}

int fake_install(struct tty_driver *driver, struct tty_struct *tty)
{
	return tty_port_install(&fake_port, driver, tty);
}

int fake_open(struct tty_struct *, struct file *)
{
	return 0;
}

const struct tty_operations fake_ops = {
	.install = fake_install,
	.open = fake_open,
	.write = fake_write,
	.write_room = fake_write_room,
};

struct tty_driver *fake_driver()
{
	static struct tty_driver *drv;
	if (drv)
		return drv;
	n_tty_init();
	tty_ldisc_begin();
	drv = __tty_alloc_driver(1, nullptr, TTYDRV_F_REAL_RAW);
	EXPECT_FALSE(IS_ERR(drv));
	drv->driver_name = "fake";
	drv->name = "ttyF";
	drv->major = 200;
	drv->minor_start = 0;
	drv->type = TTYDRV_TYPE_SERIAL;
	drv->subtype = TTYDRV_SUB_SERIAL_NORMAL;
	drv->init_termios = tty_std_termios;
	drv->ops = &fake_ops;
	EXPECT_EQ(tty_register_driver(drv), 0);
	return drv;
}

// One open of the fake line; closed again by the destructor.
class Line : public ::testing::Test {
protected:
	void SetUp() override
	{
		wire = &w;
		struct tty_driver *drv = fake_driver();
		tty_port_init(&fake_port);
		memset(&inode, 0, sizeof(inode));
		memset(&file, 0, sizeof(file));
		inode.i_rdev = MKDEV(drv->major, drv->minor_start);
		file.f_inode = &inode;
		file.f_op = &tty_fops;
		file.f_flags = O_RDWR | O_NONBLOCK;
		file.f_mode = FMODE_READ | FMODE_WRITE | FMODE_CAN_READ | FMODE_CAN_WRITE;
		ASSERT_EQ(tty_open(&inode, &file), 0);
		tty = tty_file_tty(&file);
		ASSERT_NE(tty, nullptr);
		// The line keeps its termios across closes; each case starts
		// from the standard one.
		struct ktermios std_termios = tty_std_termios;
		tty_set_termios(tty, &std_termios);
	}

	void TearDown() override
	{
		tty_release(&inode, &file);
		hosted_run_work();
		tty_port_destroy(&fake_port);
	}

	// Characters arriving on the wire, delivered to the discipline.
	void type(const std::string &s)
	{
		tty_insert_flip_string(&fake_port, (const u8 *)s.data(), s.size());
		tty_flip_buffer_push(&fake_port);
		hosted_run_work();
	}

	void type_flagged(u8 c, u8 flag)
	{
		tty_insert_flip_char(&fake_port, c, flag);
		tty_flip_buffer_push(&fake_port);
		hosted_run_work();
	}

	// One read of up to n bytes: the bytes, or "<errno>" on an error.
	std::string read(size_t n = 100)
	{
		std::string buf(n, '\0');
		ssize_t r = tty_read_kernel(&file, (u8 *)buf.data(), n);
		if (r < 0)
			return "<" + std::to_string(-r) + ">";
		buf.resize((size_t)r);
		return buf;
	}

	ssize_t write(const std::string &s)
	{
		return tty_write_kernel(&file, (const u8 *)s.data(), s.size());
	}

	void modes(tcflag_t iclear, tcflag_t iset, tcflag_t lclear, tcflag_t lset, cc_t vmin = 1,
		   cc_t vtime = 0)
	{
		struct ktermios t = tty->termios;
		t.c_iflag = (t.c_iflag & ~iclear) | iset;
		t.c_lflag = (t.c_lflag & ~lclear) | lset;
		t.c_cc[VMIN] = vmin;
		t.c_cc[VTIME] = vtime;
		tty_set_termios(tty, &t);
	}

	FakeWire w;
	struct inode inode;
	struct file file;
	struct tty_struct *tty = nullptr;
};

TEST_F(Line, canonical_read_returns_one_line_per_call)
{
	type("ab\ncd\nef");
	EXPECT_EQ(read(), "ab\n");
	EXPECT_EQ(read(), "cd\n");
	EXPECT_EQ(read(), "<" + std::to_string(EAGAIN) + ">") << "a partial line must not be readable";
}

TEST_F(Line, canonical_read_in_small_pieces_keeps_the_line_whole)
{
	type("abcdefgh\nz\n");
	EXPECT_EQ(read(3), "abc");
	EXPECT_EQ(read(100), "defgh\n");
	EXPECT_EQ(read(), "z\n");
}

TEST_F(Line, line_editing_characters)
{
	struct Case {
		const char *typed;
		const char *line;
	} cases[] = {
		{"abc\x7f\x7f" "d\n", "ad\n"},	       // ERASE takes one character each
		{"abc\x15xy\n", "xy\n"},	       // KILL takes the whole line
		{"foo bar  \x17x\n", "foo x\n"},       // WORDERASE takes blanks and the word
		{"\x7f\x7fq\n", "q\n"},		       // ERASE on an empty line does nothing
		{"a\x16\x7f\n", "a\x7f\n"},	       // LITNEXT quotes the next character
	};
	for (const auto &c : cases) {
		type(c.typed);
		EXPECT_EQ(read(), c.line) << "typed " << testing::PrintToString(std::string(c.typed));
	}
}

TEST_F(Line, end_of_file_character)
{
	type("\x04");
	EXPECT_EQ(read(), "") << "EOF at the start of a line is a zero-length read";
	type("ab\x04");
	EXPECT_EQ(read(), "ab") << "EOF after characters returns them without the EOF";
}

TEST_F(Line, echo_shows_edits_as_the_terminal_needs_them)
{
	type("ab\x7f");
	EXPECT_EQ(w.out, "ab\b \b");
	w.out.clear();
	type("c\n");
	EXPECT_EQ(w.out, "c\r\n") << "NL is echoed as CR NL with ONLCR";
	EXPECT_EQ(read(), "ac\n");

	w.out.clear();
	modes(0, 0, ISIG, 0);
	type("\x03");
	EXPECT_EQ(w.out, "^C") << "a control character echoes as ^X with ECHOCONTROL";

	w.out.clear();
	modes(0, 0, ECHO, 0);
	type("secret\n");
	EXPECT_EQ(w.out, "") << "nothing is echoed without ECHO";
}

TEST_F(Line, kill_without_echokillerase_echoes_the_kill_character)
{
	modes(0, 0, ECHOKILLERASE, 0);
	type("xy\x15");
	EXPECT_EQ(w.out, "xy^U\r\n");
}

TEST_F(Line, interrupt_character_discards_pending_input)
{
	type("abc\x03");
	type("d\n");
	EXPECT_EQ(read(), "d\n");
}

TEST_F(Line, input_translation)
{
	type("a\rb\n");
	EXPECT_EQ(read(), "a\n") << "ICRNL turns CR into NL";
	EXPECT_EQ(read(), "b\n");
	modes(ICRNL, IGNCR, 0, 0);
	type("c\rd\n");
	EXPECT_EQ(read(), "cd\n") << "IGNCR drops CR";
}

TEST_F(Line, marked_input_errors_with_parmrk)
{
	modes(ICRNL | IXON, PARMRK | INPCK, ICANON | ECHO | ISIG | IEXTEN, 0);
	type("\xff");
	type_flagged('a', TTY_CHAR_PARITY);
	type_flagged(0, TTY_CHAR_BREAK);
	EXPECT_EQ(read(), std::string("\xff\xff" "\xff\x00" "a" "\xff\x00\x00", 8));
}

TEST_F(Line, raw_read_with_vmin_0_vtime_0_returns_at_once)
{
	modes(0, 0, ICANON | ECHO, 0, 0, 0);
	file.f_flags &= ~O_NONBLOCK;
	EXPECT_EQ(read(), "");
	type("xy");
	EXPECT_EQ(read(), "xy");
}

TEST_F(Line, raw_read_with_vtime_gives_up_after_the_timeout)
{
	modes(0, 0, ICANON | ECHO, 0, 0, 2); // 0.2 s
	file.f_flags &= ~O_NONBLOCK;
	auto t0 = std::chrono::steady_clock::now();
	EXPECT_EQ(read(), "");
	auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
			  std::chrono::steady_clock::now() - t0)
			  .count();
	EXPECT_GE(ms, 150) << "returned before VTIME passed";
	EXPECT_LT(ms, 5000);
}

TEST_F(Line, raw_read_with_vmin_waits_for_that_many_bytes)
{
	modes(0, 0, ICANON | ECHO, 0, 3, 0);
	file.f_flags &= ~O_NONBLOCK;
	std::string got;
	std::thread reader([&] { got = read(); });
	type("a");
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_EQ(got, "") << "returned with fewer than VMIN bytes";
	type("bc");
	reader.join();
	EXPECT_EQ(got, "abc");
}

TEST_F(Line, output_processing)
{
	EXPECT_EQ(write("a\nb"), 3);
	EXPECT_EQ(w.out, "a\r\nb");

	w.out.clear();
	struct ktermios t = tty->termios;
	t.c_oflag |= TAB3;
	tty_set_termios(tty, &t);
	EXPECT_EQ(write("\rabc\tx"), 6);
	EXPECT_EQ(w.out, "\rabc     x") << "TAB3 at column 3 becomes 5 spaces";
}

TEST_F(Line, nonblocking_write_stops_where_the_driver_has_no_room)
{
	w.budget = 2;
	EXPECT_EQ(write("a\nb"), 1) << "CR NL needs 2 bytes of room";
	EXPECT_EQ(w.out, "a");
}

TEST_F(Line, canonical_line_longer_than_the_ring_still_ends_at_nl)
{
	std::string big(5000, 'x');
	type(big);
	type("\n");
	std::string got;
	for (int i = 0; i < 100; i++) {
		std::string part = read(4096);
		if (part.empty() || part[0] == '<')
			break;
		got += part;
		if (got.back() == '\n')
			break;
	}
	ASSERT_FALSE(got.empty());
	EXPECT_EQ(got.back(), '\n') << "the NL after a full ring must still end the line";
	EXPECT_LE(got.size(), 4096u);
}

TEST(FlipBuffer, sizes_of_buffers)
{
	struct tty_port port;
	tty_port_init(&port);
	std::string s(3000, 'q');
	EXPECT_EQ(tty_insert_flip_string(&port, (const u8 *)s.data(), s.size()), 3000u);
	EXPECT_EQ(port.buf.tail->size, 1792u) << "3000 characters fit one 1792-character buffer";
	EXPECT_FALSE(port.buf.tail->flags) << "normal characters need no flag array";
	EXPECT_EQ(port.buf.tail->used, 3000u);

	EXPECT_EQ(tty_insert_flip_char(&port, 'e', TTY_CHAR_FRAME), 1u);
	EXPECT_TRUE(port.buf.tail->flags) << "an error flag forces a buffer with flags";
	EXPECT_EQ(port.buf.tail->size, 256u);

	EXPECT_EQ(tty_buffer_set_limit(&port, 255), -EINVAL);
	EXPECT_EQ(tty_buffer_set_limit(&port, 256), 0);
	tty_port_destroy(&port);
}

TEST(LineSpeed, encode_and_decode)
{
	struct Case {
		speed_t ibaud, obaud;
		tcflag_t ocode, icode; // icode already shifted
		speed_t odecoded;      // what the output code reads back as
	} cases[] = {
		{115200, 115200, B115200, 0, 115200},
		{9600, 115200, B115200, B9600 << CINSPEEDSHIFT, 115200},
		{100000, 100000, CSPEEDOTHER, 0, 100000}, // no entry within 2 %
		{114000, 114000, B115200, 0, 115200},	  // 115200 is within 2 %
		{112500, 112500, CSPEEDOTHER, 0, 112500},
	};
	for (const auto &c : cases) {
		struct ktermios t = {};
		tty_termios_encode_baud_rate(&t, c.ibaud, c.obaud);
		EXPECT_EQ(t.c_cflag & CSPEEDMASK, c.ocode) << c.obaud;
		EXPECT_EQ(t.c_cflag & CINSPEEDMASK, c.icode) << c.ibaud;
		EXPECT_EQ(tty_termios_baud_rate(&t), c.odecoded) << c.obaud;
		EXPECT_EQ(tty_termios_input_baud_rate(&t), c.icode ? c.ibaud : c.odecoded) << c.ibaud;
	}
	struct ktermios t = {};
	t.c_cflag = B500000;
	EXPECT_EQ(tty_termios_baud_rate(&t), 500000u);
	EXPECT_EQ(tty_get_frame_size(CS7 | PARENB | CSTOPB), 11);
}

} // namespace
