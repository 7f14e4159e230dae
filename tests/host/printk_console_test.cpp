// The console registry and legacy console output: formatted lines with
// the time prefix, level filtering, boot-console replay and hand-over to
// a real console, dropped-record notices and "console=" matching.
#include <string>

#include <gtest/gtest.h>

#include "kavro_host.h"
#include "hosted_printk.h"
#include <kavro/console.h>
#include <kavro/errno.h>
#include <kavro/printk.h>

#include "../../kernel/printk/internal.h"
#include "../../kernel/printk/printk_ringbuffer.h"

namespace {

// A console whose output the test reads back.
struct TestConsole {
	struct console con;
	std::string out;
	std::string options_seen;
	int setups = 0;

	static TestConsole *of(struct console *c) { return reinterpret_cast<TestConsole *>(c); }

	static void write(struct console *c, const char *s, unsigned int n) { of(c)->out.append(s, n); }

	static int setup(struct console *c, char *options)
	{
		of(c)->setups++;
		of(c)->options_seen = options ? options : "(none)";
		return 0;
	}

	TestConsole(const char *name, short flags, short index = -1) : con{}
	{
		static_assert(offsetof(TestConsole, con) == 0);
		__builtin_strncpy(con.name, name, sizeof(con.name) - 1);
		con.write = write;
		con.setup = setup;
		con.flags = flags;
		con.index = index;
	}

	// The registry must let go before the console's memory does.
	~TestConsole() { (void)unregister_console(&con); }

	std::string take()
	{
		std::string s;
		s.swap(out);
		return s;
	}
};

class PrintkConsole : public ::testing::Test {
protected:
	void SetUp() override
	{
		// Each test starts with the hosted console alone, caught up.
		hosted_set_local_clock(0);
		printk_time = true;
		hosted_take_log();
	}
	void TearDown() override { hosted_set_local_clock(0); }

	void reg(TestConsole &c) { register_console(&c.con); }
};

TEST_F(PrintkConsole, registered_console_receives_prefixed_lines)
{
	TestConsole c("tcon", CON_ENABLED);
	reg(c);
	EXPECT_NE(c.take().find("printk: legacy console [tcon0] enabled\n"), std::string::npos);

	hosted_set_local_clock(1500000000ULL);
	printk(KERN_INFO "hello\n");
	EXPECT_EQ(c.take(), "[    1.500000] hello\n");

	hosted_set_local_clock(2000123456ULL);
	printk(KERN_INFO "one\ntwo\nthree\n");
	EXPECT_EQ(c.take(), "[    2.000123] one\n[    2.000123] two\n[    2.000123] three\n")
		<< "every line of a record gets the same prefix";

	printk(KERN_INFO "\n");
	EXPECT_EQ(c.take(), "[    2.000123] \n") << "an empty record still prints its prefix";

	printk_time = false;
	printk(KERN_INFO "no time\n");
	EXPECT_EQ(c.take(), "no time\n");
}

TEST_F(PrintkConsole, time_prefix_format)
{
	struct {
		unsigned long long ns;
		const char *prefix;
	} cases[] = {
		{0, "[    0.000000] "},
		{999, "[    0.000000] "},
		{1000, "[    0.000001] "},
		{123456789012ULL, "[  123.456789] "},
		{99999999999999ULL, "[99999.999999] "},
		{100000000000000ULL, "[100000.000000] "},
	};
	for (auto &c : cases) {
		printk_info info{};
		info.ts_nsec = c.ns;
		char buf[PRINTK_PREFIX_MAX];
		size_t n = info_print_prefix(&info, false, true, buf);
		EXPECT_EQ(std::string(buf, n), c.prefix) << c.ns;
	}

	printk_info info{};
	info.level = 6;
	info.facility = 1;
	char buf[PRINTK_PREFIX_MAX];
	size_t n = info_print_prefix(&info, true, true, buf);
	EXPECT_EQ(std::string(buf, n), "<14>[    0.000000] ") << "syslog form: facility * 8 + level";
}

TEST_F(PrintkConsole, records_at_or_above_the_console_level_are_not_printed)
{
	TestConsole c("tlvl", CON_ENABLED);
	reg(c);
	c.take();

	printk(KERN_DEBUG "debug\n");
	printk(KERN_ERR "error\n");
	EXPECT_EQ(c.take(), "[    0.000000] error\n");

	ignore_loglevel = true;
	printk(KERN_DEBUG "debug again\n");
	ignore_loglevel = false;
	EXPECT_EQ(c.take(), "[    0.000000] debug again\n");
}

TEST_F(PrintkConsole, boot_console_replays_the_log_and_hands_over_to_a_real_console)
{
	ASSERT_EQ(unregister_console(&hosted_console), 0);
	printk(KERN_INFO "before any console\n");

	TestConsole boot("tboot", CON_BOOT | CON_PRINTBUFFER);
	reg(boot);
	std::string replay = boot.take();
	EXPECT_NE(replay.find("before any console\n"), std::string::npos) << "boot consoles start at the syslog position";
	EXPECT_NE(replay.find("printk: legacy bootconsole [tboot0] enabled\n"), std::string::npos);

	printk(KERN_INFO "while booting\n");
	EXPECT_EQ(boot.take(), "[    0.000000] while booting\n");

	// A real console: starts where the boot console stands, no replay.
	TestConsole real("treal", CON_PRINTBUFFER);
	real.con.device = [](struct console *, int *) -> struct tty_driver * { return nullptr; };
	reg(real);
	std::string first = real.take();
	EXPECT_EQ(first.find("before any console"), std::string::npos) << "no replay after a boot console";
	const std::string enabled = "printk: legacy console [treal0] enabled\n";
	size_t at = first.find(enabled);
	ASSERT_NE(at, std::string::npos);
	EXPECT_EQ(first.find(enabled, at + enabled.size()), std::string::npos) << "enabled message once";
	EXPECT_NE(first.find("printk: legacy bootconsole [tboot0] disabled\n"), std::string::npos);
	EXPECT_NE(boot.take().find("printk: legacy console [treal0] enabled\n"), std::string::npos)
		<< "the boot console shows the hand-over itself";
	EXPECT_FALSE(boot.con.flags & CON_ENABLED);
	EXPECT_FALSE(have_boot_console);
	EXPECT_TRUE(real.con.flags & CON_CONSDEV);

	printk(KERN_INFO "after\n");
	EXPECT_EQ(real.take(), "[    0.000000] after\n");
	EXPECT_EQ(boot.take(), "");

	TestConsole too_late("tlate2", CON_BOOT);
	reg(too_late);
	EXPECT_FALSE(too_late.con.flags & CON_ENABLED) << "a boot console after a real one is refused";
	EXPECT_NE(real.take().find("Too late to register bootconsole tlate2"), std::string::npos);

	EXPECT_EQ(unregister_console(&real.con), 0);
	register_console(&hosted_console);
	EXPECT_TRUE(hosted_console.flags & CON_ENABLED);
}

TEST_F(PrintkConsole, unregistering_an_unknown_console_fails_and_disables_it)
{
	TestConsole c("tunk", CON_ENABLED);
	EXPECT_EQ(unregister_console(&c.con), -ENODEV);
	EXPECT_FALSE(c.con.flags & CON_ENABLED);

	TestConsole d("tdup", CON_ENABLED);
	reg(d);
	d.take();
	register_console(&d.con);
	EXPECT_NE(d.take().find("console 'tdup0' already registered"), std::string::npos);
}

TEST_F(PrintkConsole, console_that_fell_behind_reports_dropped_records)
{
	TestConsole c("tdrop", CON_ENABLED);
	reg(c);
	c.take();

	// Stored without printing until far more than the ring holds.
	printk_deferred_enter();
	for (int i = 0; i < 5000; i++)
		printk(KERN_INFO "filler %d\n", i);
	printk_deferred_exit();
	printk(KERN_INFO "caught up\n");

	std::string out = c.take();
	ASSERT_EQ(out.rfind("** ", 0), 0u) << out.substr(0, 80);
	unsigned long dropped = std::strtoul(out.c_str() + 3, nullptr, 10);
	EXPECT_GT(dropped, 5000u - 4096u);
	EXPECT_NE(out.find(" printk messages dropped **\n[    0.000000] filler "), std::string::npos);
	EXPECT_NE(out.find("filler 4999\n[    0.000000] caught up\n"), std::string::npos);
}

TEST_F(PrintkConsole, console_option_selects_name_index_and_options)
{
	char opt1[] = "ttyS0,115200";
	char opt2[] = "1";
	ASSERT_EQ(console_setup(opt1), 1);
	ASSERT_EQ(console_setup(opt2), 1);

	TestConsole s0("ttyS", 0);
	reg(s0);
	EXPECT_EQ(s0.con.index, 0) << "the index comes from the option";
	EXPECT_EQ(s0.options_seen, "115200");
	EXPECT_TRUE(s0.con.flags & CON_ENABLED);
	EXPECT_FALSE(s0.con.flags & CON_CONSDEV) << "the later option is preferred";

	TestConsole s1("ttyS", 0, 1);
	reg(s1);
	EXPECT_EQ(s1.options_seen, "(none)");
	EXPECT_TRUE(s1.con.flags & CON_CONSDEV) << "ttyS1 was given last";

	TestConsole other("ttyX", 0);
	reg(other);
	EXPECT_FALSE(other.con.flags & CON_ENABLED) << "with console= given, unnamed consoles stay off";
}

TEST_F(PrintkConsole, devname_option_matches_once_tied_to_a_console)
{
	char opt[] = "ttyDEV:0.0";
	ASSERT_EQ(console_setup(opt), 1);

	TestConsole d("ttyQ", 0);
	reg(d);
	EXPECT_FALSE(d.con.flags & CON_ENABLED);
	EXPECT_EQ(unregister_console(&d.con), -ENODEV);

	EXPECT_EQ(match_devname_and_update_preferred_console("ttyDEV:0.0", "ttyQ", 3), 0);
	EXPECT_EQ(match_devname_and_update_preferred_console("nope", "ttyQ", 3), -ENOENT);
	EXPECT_EQ(match_devname_and_update_preferred_console("", "ttyQ", 3), -EINVAL);

	TestConsole q("ttyQ", 0);
	reg(q);
	EXPECT_TRUE(q.con.flags & CON_ENABLED);
	EXPECT_EQ(q.con.index, 3);
}

TEST_F(PrintkConsole, record_text_that_does_not_fit_is_cut_after_a_whole_line)
{
	struct {
		const char *text;
		size_t size;
		const char *out;
	} cases[] = {
		{"first\nsecond\nthird line that is long", 64,
		 "[    0.000000] first\n[    0.000000] second\n"},
		{"first\nsecond line that is much too long to fit anywhere", 64,
		 "[    0.000000] first\n"},
		{"a\nb", 64, "[    0.000000] a\n[    0.000000] b\n"},
	};
	for (auto &c : cases) {
		char buf[128];
		printk_info info{};
		printk_record r;

		info.text_len = __builtin_strlen(c.text);
		__builtin_memcpy(buf, c.text, info.text_len);
		prb_rec_init_rd(&r, &info, buf, c.size);
		size_t n = record_print_text(&r, false, true);
		EXPECT_EQ(std::string(buf, n), c.out) << c.text;
		EXPECT_EQ(buf[n], 0) << c.text;
	}
}

} // namespace
