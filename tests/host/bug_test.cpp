#include <gtest/gtest.h>

#include <string>

#include "kavro_host.h"

#include <kavro/bug.h>

namespace {

size_t count(const std::string &s, const std::string &what)
{
	size_t n = 0;
	for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
		n++;
	return n;
}

// Each helper is its own call site, so its table record is its own.
bool warn_on(bool c)
{
	return WARN_ON(c);
}

bool warn_on_once(bool c)
{
	return WARN_ON_ONCE(c);
}

bool warn_with_message(bool c, int v)
{
	return WARN(c, "value %d is odd\n", v);
}

TEST(Warn, ReportsAndContinues)
{
	hosted_take_log();
	EXPECT_FALSE(warn_on(false));
	EXPECT_EQ(hosted_take_log(), "") << "a false condition reports nothing";
	EXPECT_TRUE(warn_on(true));
	std::string log = hosted_take_log();
	EXPECT_EQ(count(log, "------------[ cut here ]------------"), 1u) << log;
	EXPECT_NE(log.find("WARNING:"), std::string::npos) << log;
	EXPECT_NE(log.find("bug_test.cpp"), std::string::npos) << log;
	EXPECT_TRUE(warn_on(true));
	EXPECT_NE(hosted_take_log().find("WARNING:"), std::string::npos) << "every time";
}

TEST(Warn, OnceOnlyUntilCleared)
{
	hosted_take_log();
	EXPECT_TRUE(warn_on_once(true));
	EXPECT_NE(hosted_take_log().find("WARNING:"), std::string::npos);
	EXPECT_TRUE(warn_on_once(true)) << "the condition is still returned";
	EXPECT_EQ(hosted_take_log(), "") << "second hit is silent";
	generic_bug_clear_once();
	EXPECT_TRUE(warn_on_once(true));
	EXPECT_NE(hosted_take_log().find("WARNING:"), std::string::npos) << "re-armed";
}

TEST(Warn, MessageSitePrintsOneCutHereLine)
{
	hosted_take_log();
	EXPECT_TRUE(warn_with_message(true, 3));
	std::string log = hosted_take_log();
	EXPECT_NE(log.find("value 3 is odd"), std::string::npos) << log;
	EXPECT_EQ(count(log, "cut here"), 1u) << log;
	EXPECT_LT(log.find("value 3 is odd"), log.find("WARNING:")) << log;
}

// "ud2" bytes that no table record describes.
const unsigned char stray_trap[2] = {0x0f, 0x0b};

TEST(ReportBug, TrapsWithoutRecordsAreNotAssertions)
{
	hosted_take_log();
	EXPECT_EQ(report_bug((unsigned long)stray_trap, nullptr), BUG_TRAP_TYPE_NONE);
	const unsigned char not_trap[2] = {0x90, 0x90};
	EXPECT_EQ(report_bug((unsigned long)not_trap, nullptr), BUG_TRAP_TYPE_NONE);
	EXPECT_EQ(find_bug((unsigned long)stray_trap), nullptr);
	EXPECT_EQ(hosted_take_log(), "");
}

TEST(ReportBug, TableRecordsDecodeToTheirSites)
{
	bool saw_bug = false;
	for (struct bug_entry *b = __start___bug_table; b < __stop___bug_table; b++) {
		const char *file;
		unsigned int line;
		bug_get_file_line(b, &file, &line);
		ASSERT_NE(file, nullptr);
		EXPECT_GT(line, 0u);
		EXPECT_TRUE(is_valid_bugaddr(bug_addr(b))) << file << ":" << line;
		EXPECT_EQ(find_bug(bug_addr(b)), b);
		if (!(b->flags & BUGFLAG_WARNING) && std::string(file).find("bug_test.cpp") != std::string::npos)
			saw_bug = true;
	}
	EXPECT_TRUE(saw_bug) << "the BUG_ON site below has a record";
}

void bug_on(bool c)
{
	BUG_ON(c);
}

TEST(ReportBugDeathTest, BugStopsTheContext)
{
	bug_on(false);
	EXPECT_DEATH(bug_on(true), "BUG trap");
}

} // namespace
