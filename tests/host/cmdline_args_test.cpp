// The command-line words nothing claims: they become the first program's
// arguments and environment, within fixed limits.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "kavro_host.h"
#include <kavro/init.h>
#include <kavro/err.h>
#include <kavro/sprintf.h>
#include <kavro/memblock.h>
#include <kavro/moduleparam.h>
#include "../../init/cmdline_args.h"

namespace {

static int seen_hook;
static int __init test_hook(char *val)
{
	seen_hook++;
	return 1;
}
__setup("kavrotest_hook=", test_hook);

struct Boot {
	std::string line;
	std::vector<std::string> argv, envp;
	std::string log;
};

// Runs the start routine's passes over a command line, as at boot.
Boot boot(const char *cmdline)
{
	static char buf[2048];
	for (auto &a : argv_init)
		a = nullptr;
	for (auto &e : envp_init)
		e = nullptr;
	argv_init[0] = "init";
	envp_init[0] = "HOME=/";
	envp_init[1] = "TERM=kavro";
	panic_later = panic_param = nullptr;

	snprintf(buf, sizeof(buf), "%s", cmdline);
	hosted_take_log();
	char *after = parse_kernel_args(buf);
	print_unknown_bootoptions();
	if (!IS_ERR_OR_NULL(after))
		parse_init_args(after);

	Boot b;
	for (const char *const *p = argv_init; *p; p++)
		b.argv.push_back(*p);
	for (const char *const *p = envp_init; *p; p++)
		b.envp.push_back(*p);
	b.log = hosted_take_log();
	return b;
}

class CmdlineArgs : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		// Memory for the notice's buffer: "physical" addresses are host
		// addresses in the hosted layer.
		static char arena[1 << 16] __attribute__((aligned(4096)));
		memblock_add((phys_addr_t)(uintptr_t)arena, sizeof(arena));
	}
};

TEST_F(CmdlineArgs, words_after_dashes_and_unknown_words_reach_init)
{
	Boot b = boot("foo bar=1 -- -s baz");
	EXPECT_EQ(b.argv, (std::vector<std::string>{"init", "foo", "-s", "baz"}));
	EXPECT_EQ(b.envp, (std::vector<std::string>{"HOME=/", "TERM=kavro", "bar=1"}));
	EXPECT_NE(b.log.find("Unknown kernel command line parameters \"foo bar=1\", will be passed "
			     "to user space."),
		  std::string::npos)
		<< b.log;
}

TEST_F(CmdlineArgs, later_environment_word_replaces_earlier)
{
	Boot b = boot("FOO=1 FOO=2");
	EXPECT_EQ(b.envp, (std::vector<std::string>{"HOME=/", "TERM=kavro", "FOO=2"}));
}

TEST_F(CmdlineArgs, dotted_words_and_loader_words_are_dropped)
{
	Boot b = boot("a.b=1 BOOT_IMAGE=/vmlinuz kexec_jump plain");
	EXPECT_EQ(b.argv, (std::vector<std::string>{"init", "plain"}));
	EXPECT_EQ(b.envp.size(), 2u);
}

TEST_F(CmdlineArgs, setup_hooks_claim_their_words)
{
	seen_hook = 0;
	Boot b = boot("kavrotest_hook=1 other");
	EXPECT_EQ(seen_hook, 1);
	EXPECT_EQ(b.argv, (std::vector<std::string>{"init", "other"}));
	EXPECT_EQ(b.envp.size(), 2u);
}

TEST_F(CmdlineArgs, quoted_value_is_rejoined_without_its_quote)
{
	Boot b = boot("msg=\"hello world\"");
	EXPECT_EQ(b.envp.back(), "msg=hello world");
}

TEST_F(CmdlineArgs, too_many_words_defer_a_panic)
{
	std::string args, envs;
	for (int i = 0; i < 33; i++)
		args += "w" + std::to_string(i) + " ";
	boot(args.c_str());
	ASSERT_NE(panic_later, nullptr);
	EXPECT_STREQ(panic_later, "init");
	EXPECT_STREQ(panic_param, "w32");

	// Two defaults plus 31 words fill the table; the 32nd word overflows.
	for (int i = 0; i < 31; i++)
		envs += "E" + std::to_string(i) + "=x ";
	Boot full = boot(envs.c_str());
	EXPECT_EQ(panic_later, nullptr) << "31 extra environment words still fit";
	EXPECT_EQ(full.envp.size(), 33u);
	envs += "E31=x";
	boot(envs.c_str());
	ASSERT_NE(panic_later, nullptr);
	EXPECT_STREQ(panic_later, "env");
	EXPECT_STREQ(panic_param, "E31=x");
}

TEST_F(CmdlineArgs, init_equals_drops_earlier_arguments)
{
	Boot b = boot("early1 early2 init=/bin/sh later");
	EXPECT_STREQ(execute_command, "/bin/sh");
	EXPECT_EQ(b.argv, (std::vector<std::string>{"init", "later"}));
}

} // namespace
