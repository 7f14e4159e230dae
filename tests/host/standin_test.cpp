#include <gtest/gtest.h>

#include <string>

#include "kavro_host.h"

#include <kavro/standin.h>

namespace {

size_t count(const std::string &s, const std::string &what)
{
	size_t n = 0;
	for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
		n++;
	return n;
}

extern "C" bool queue_thing(int *pending)
{
	STANDIN_WARN_ONCE("nothing runs the thing");
	*pending = 1;
	return true;
}

extern "C" void drop_thing(void)
{
	STANDIN_WARN_ONCE("the thing is dropped");
}

TEST(Standin, warns_once_naming_itself_and_what_is_missing)
{
	hosted_take_log();
	int pending = 0;
	for (int i = 0; i < 3; i++)
		EXPECT_TRUE(queue_thing(&pending)) << "the stand-in's own answer is unchanged";
	EXPECT_EQ(pending, 1);
	std::string log = hosted_take_log();
	EXPECT_EQ(count(log, "standin: queue_thing reached: nothing runs the thing\n"), 1u)
		<< "expected exactly one warning, log was:\n" << log;
	queue_thing(&pending);
	EXPECT_EQ(hosted_take_log(), "") << "a later call warned again";
}

TEST(Standin, each_standin_warns_for_itself)
{
	hosted_take_log();
	drop_thing();
	drop_thing();
	std::string log = hosted_take_log();
	EXPECT_EQ(count(log, "standin: drop_thing reached: the thing is dropped\n"), 1u)
		<< "a stand-in's warning was swallowed by another's or repeated, log was:\n" << log;
}

} // namespace
