// Panic, the warning policy, oops bracketing and the taint mask.
//
// panic() ends in a restart or a loop for ever, so every test that panics
// runs in a death-test child and leaves through the restart or the blink
// hook, which check the log the panic wrote and turn the verdict into the
// exit code. The kernel's panic.cpp is compiled into this test alone, so
// that every other test keeps the hosted panic, which aborts.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kavro_host.h"
#include <kavro/err.h>
#include <kavro/moduleparam.h>
#include <kavro/notifier.h>
#include <kavro/panic.h>
#include <kavro/printk.h>
#include <kavro/reboot.h>

// Under its own name: the rest of the hosted kernel calls kavro_panic.
#undef panic
#include "../../kernel/panic.cpp"

namespace {

// Returns 0 when the log shows what the test expects, else a reason code.
std::function<int(const std::string &)> verdict;
int blinks;
int first_blink_state = -1;

[[noreturn]] void leave(const char *how)
{
	std::string log = hosted_take_log();
	std::fprintf(stderr, "%s\n%s\n", log.c_str(), how);
	std::fflush(stderr);
	_exit(verdict ? verdict(log) : 0);
}

long exit_on_first_blink(int state)
{
	first_blink_state = state;
	leave("blink");
}

long count_blinks(int state)
{
	if (first_blink_state < 0)
		first_blink_state = state;
	blinks++;
	return 0;
}

bool has(const std::string &log, const std::string &what)
{
	return log.find(what) != std::string::npos;
}

} // namespace

// The architecture's restart, as panic reaches it.
extern "C" void emergency_restart(void)
{
	leave("restart");
}

namespace {

class Panic : public ::testing::Test {
protected:
	void SetUp() override
	{
		GTEST_FLAG_SET(death_test_style, "threadsafe");
		hosted_take_log();
		tainted_mask = 0;
		panic_on_taint = 0;
		panic_on_taint_nousertaint = false;
		warn_limit = 0;
		panic_on_warn = 0;
		pause_on_oops = 0;
	}
	void TearDown() override { panic_cpu.counter = -1; }
};

TEST_F(Panic, negative_timeout_restarts_at_once)
{
	EXPECT_EXIT(
		{
			panic_timeout = -1;
			panic_reboot_mode = REBOOT_WARM;
			verdict = [](const std::string &log) {
				if (!has(log, "Kernel panic - not syncing: boom\n"))
					return 1;
				if (has(log, "boom\n\n"))
					return 2; // the message's own newline is dropped
				if (has(log, "Rebooting in"))
					return 3;
				if (has(log, "---[ end Kernel panic"))
					return 4;
				if (reboot_mode != REBOOT_WARM)
					return 5;
				return 0;
			};
			panic("boom\n");
		},
		::testing::ExitedWithCode(0), "restart");
}

int notified;
std::string notified_with;

int count_panic_notification(struct notifier_block *nb, unsigned long action, void *data)
{
	notified++;
	notified_with = action == 0 ? static_cast<const char *>(data) : "wrong action";
	return NOTIFY_DONE;
}

struct notifier_block counting_nb = {count_panic_notification, nullptr, 0};

TEST_F(Panic, notifiers_run_once_with_the_message)
{
	EXPECT_EXIT(
		{
			atomic_notifier_chain_register(&panic_notifier_list, &counting_nb);
			panic_timeout = -1;
			crash_kexec_post_notifiers = true;
			verdict = [](const std::string &) {
				if (notified != 1)
					return 1;
				return notified_with == "disk on fire" ? 0 : 2;
			};
			panic("disk on fire\n");
		},
		::testing::ExitedWithCode(0), "restart");
}

TEST_F(Panic, zero_timeout_prints_the_end_marker_and_blinks_for_ever)
{
	EXPECT_EXIT(
		{
			panic_timeout = 0;
			panic_blink = exit_on_first_blink;
			verdict = [](const std::string &log) {
				if (!has(log, "Kernel panic - not syncing: stuck at 42\n"))
					return 1;
				if (has(log, "Rebooting in"))
					return 2;
				if (!has(log, "---[ end Kernel panic - not syncing: stuck at 42 ]---\n"))
					return 3;
				if (first_blink_state != 1)
					return 4; // the first blink turns the indicator on
				if (!suppress_printk)
					return 5; // nothing is logged after the end marker
				return 0;
			};
			panic("stuck at %d", 42);
		},
		::testing::ExitedWithCode(0), "blink");
}

// The wait after a panic turns interrupts back on only once boot has: an
// early panic has nothing that could serve one.
TEST_F(Panic, final_wait_keeps_interrupts_off_until_boot_turned_them_on)
{
	struct Case {
		bool boot_irqs_off;
		bool irqs_on_in_wait;
	} cases[] = {
		{true, false},
		{false, true},
	};
	for (const auto &c : cases) {
		EXPECT_EXIT(
			{
				early_boot_irqs_disabled = c.boot_irqs_off;
				panic_timeout = 0;
				panic_blink = exit_on_first_blink;
				verdict = [&c](const std::string &log) {
					if (!has(log, "---[ end Kernel panic - not syncing: early ]---\n"))
						return 1;
					return irqs_disabled() == !c.irqs_on_in_wait ? 0 : 2;
				};
				panic("early");
			},
			::testing::ExitedWithCode(0), "blink")
			<< (c.boot_irqs_off ? "during early boot" : "after boot turned interrupts on");
	}
}

TEST_F(Panic, positive_timeout_waits_blinking_then_restarts)
{
	EXPECT_EXIT(
		{
			panic_timeout = 1;
			panic_blink = count_blinks;
			verdict = [](const std::string &log) {
				if (!has(log, "Rebooting in 1 seconds..\n"))
					return 1;
				if (has(log, "---[ end Kernel panic"))
					return 2;
				// One toggle every 200 ms of the 1000 ms wait.
				if (blinks != 5 || first_blink_state != 1)
					return 3;
				return 0;
			};
			std::thread([] {
				std::this_thread::sleep_for(std::chrono::seconds(5));
				_exit(99); // never restarted
			}).detach();
			panic("timed");
		},
		::testing::ExitedWithCode(0), "restart");
}

TEST_F(Panic, panic_on_a_second_cpu_parks_it_silently)
{
	EXPECT_EXIT(
		{
			panic_cpu.counter = 1000; // another CPU owns the panic
			std::thread([] { panic("second cpu"); }).detach();
			std::this_thread::sleep_for(std::chrono::milliseconds(200));
			std::string log = hosted_take_log();
			std::fprintf(stderr, "%s\nparked\n", log.c_str());
			_exit(has(log, "second cpu") ? 1 : 0);
		},
		::testing::ExitedWithCode(0), "parked");
}

TEST_F(Panic, nmi_panic_on_the_panicking_cpu_returns)
{
	panic_cpu.counter = smp_processor_id();
	nmi_panic(nullptr, "nested");
	EXPECT_EQ(panic_cpu.counter, smp_processor_id());
}

TEST_F(Panic, warn_limit_panics_at_the_limit_only)
{
	warn_limit = 0;
	for (int i = 0; i < 100; i++)
		check_panic_on_warn("kernel"); // no limit: never panics

	EXPECT_EXIT(
		{
			panic_timeout = -1;
			warn_limit = 1;
			verdict = [](const std::string &log) {
				return has(log, "Kernel panic - not syncing: kernel: system warned too "
						"often (kernel.warn_limit is 1)\n") ? 0 : 1;
			};
			check_panic_on_warn("kernel");
		},
		::testing::ExitedWithCode(0), "restart");
}

TEST_F(Panic, panic_on_warn_panics_and_is_cleared_first)
{
	EXPECT_EXIT(
		{
			panic_timeout = -1;
			panic_on_warn = 1;
			verdict = [](const std::string &log) {
				if (!has(log, "Kernel panic - not syncing: kernel: panic_on_warn set ...\n"))
					return 1;
				return panic_on_warn ? 2 : 0;
			};
			__warn("file.c", 7, nullptr, TAINT_WARN, nullptr, nullptr);
		},
		::testing::ExitedWithCode(0), "restart");
}

TEST_F(Panic, warning_report_prints_and_taints)
{
	__warn_printk("something odd: %d\n", 3);
	__warn("drivers/x.c", 12, nullptr, TAINT_WARN, nullptr, nullptr);
	std::string log = hosted_take_log();
	EXPECT_TRUE(has(log, "------------[ cut here ]------------\n"));
	EXPECT_TRUE(has(log, "something odd: 3\n"));
	EXPECT_TRUE(has(log, "WARNING: CPU: " + std::to_string(smp_processor_id()) +
				     " PID: " + std::to_string(current->pid) + " at drivers/x.c:12 "));
	EXPECT_TRUE(has(log, "---[ end trace 0000000000000000 ]---\n"));
	EXPECT_TRUE(test_taint(TAINT_WARN));
}

TEST_F(Panic, taint_strings)
{
	EXPECT_STREQ(print_tainted(), "Not tainted");
	EXPECT_STREQ(print_tainted_verbose(), "Not tainted");

	add_taint(TAINT_WARN, LOCKDEP_STILL_OK);
	EXPECT_EQ(std::string(print_tainted()), "Tainted: " + std::string(9, ' ') + "W" + std::string(9, ' '))
		<< "the letter stands at the flag's bit position";
	EXPECT_STREQ(print_tainted_verbose(), "Tainted: [W]=WARN");

	add_taint(TAINT_OOT_MODULE, LOCKDEP_STILL_OK);
	add_taint(TAINT_TEST, LOCKDEP_STILL_OK);
	EXPECT_STREQ(print_tainted_verbose(), "Tainted: [W]=WARN, [O]=OOT_MODULE, [N]=TEST");
	EXPECT_EQ(get_taint(), (1UL << 9) | (1UL << 12) | (1UL << 18));
	EXPECT_EQ(test_taint(TAINT_DIE), 0);

	// Every flag in the verbose form needs more than the 304-byte buffer:
	// the text is cut and still terminated.
	tainted_mask = TAINT_FLAGS_MAX;
	std::string all = print_tainted_verbose();
	EXPECT_EQ(all.size(), 303u);
	EXPECT_EQ(all.rfind("Tainted: [P]=PROPRIETARY_MODULE, [F]=FORCED_MODULE, ", 0), 0u);
	EXPECT_EQ(std::string(print_tainted()), "Tainted: PFSRMBUDAWCIOELKXTN");
}

TEST_F(Panic, panic_on_taint_option)
{
	char zero[] = "0", bad[] = "zz", high[] = "80000000";
	EXPECT_EQ(panic_on_taint_setup(nullptr), -EINVAL);
	EXPECT_EQ(panic_on_taint_setup(zero), -EINVAL);
	EXPECT_EQ(panic_on_taint_setup(bad), -EINVAL);
	EXPECT_EQ(panic_on_taint_setup(high), -EINVAL) << "no defined flag in the mask";
	EXPECT_EQ(panic_on_taint, 0u);

	EXPECT_EXIT(
		{
			char opt[] = "200,nousertaint";
			panic_timeout = -1;
			if (panic_on_taint_setup(opt) != 0 || panic_on_taint != 0x200 ||
			    !panic_on_taint_nousertaint)
				_exit(10);
			verdict = [](const std::string &log) {
				if (!has(log, "panic_on_taint: bitmask=0x200 nousertaint_mode=enabled\n"))
					return 1;
				if (!has(log, "Kernel panic - not syncing: panic_on_taint set ...\n"))
					return 2;
				return panic_on_taint ? 3 : 0;
			};
			add_taint(TAINT_WARN, LOCKDEP_STILL_OK);
		},
		::testing::ExitedWithCode(0), "restart");
}

TEST_F(Panic, boot_options)
{
	char panic_word[] = "panic", other[] = "other";
	char cmdline[] = "panic=-1 panic_print=0x20 crash_kexec_post_notifiers";
	const struct kernel_param params[] = {__param_panic, __param_panic_print,
					      __param_crash_kexec_post_notifiers};
	char *err = parse_args("test", cmdline, params, 3, -1, -1, nullptr, nullptr);
	EXPECT_FALSE(IS_ERR(err));
	EXPECT_EQ(panic_timeout, -1) << "a negative time-out is kept";
	EXPECT_EQ(panic_print, 0x20u);
	EXPECT_TRUE(crash_kexec_post_notifiers);
	panic_timeout = 0;
	panic_print = 0;
	crash_kexec_post_notifiers = false;

	EXPECT_EQ(oops_setup(nullptr), -EINVAL);
	EXPECT_EQ(oops_setup(other), 0);
	EXPECT_EQ(panic_on_oops, 0);
	EXPECT_EQ(oops_setup(panic_word), 0);
	EXPECT_EQ(panic_on_oops, 1);
	panic_on_oops = 0;
}

TEST_F(Panic, oops_pause_holds_printing_back)
{
	EXPECT_TRUE(oops_may_print());
	oops_enter();
	EXPECT_TRUE(oops_may_print()) << "no pausing without pause_on_oops";
	oops_exit();
	EXPECT_TRUE(has(hosted_take_log(), "---[ end trace 0000000000000000 ]---\n"));

	pause_on_oops = 1;
	oops_enter();
	EXPECT_FALSE(oops_may_print()) << "one CPU holds the permission";
	auto start = std::chrono::steady_clock::now();
	oops_exit(); // times pause_on_oops seconds, then clears it
	EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
	EXPECT_TRUE(oops_may_print());
	pause_on_oops = 0;
}

} // namespace
