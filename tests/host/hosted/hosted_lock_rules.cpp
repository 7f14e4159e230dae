// Hosted layer: a broken lock rule fails the test program. The kernel's
// lock-rule assertions (<kavro/lockdep.h>) warn and carry on, as in a debug
// kernel; here every such warning that the test did not take itself
// (hosted_take_lock_rule_breaks) is charged to the test it happened in and
// fails the program when the tests are done.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "hosted_api.h"

namespace {

std::string broken_in;

class LockRuleListener : public testing::EmptyTestEventListener {
	void OnTestEnd(const testing::TestInfo &info) override
	{
		long n = hosted_take_lock_rule_breaks();
		if (!n)
			return;
		std::string name = std::string(info.test_suite_name()) + "." + info.name();
		std::fprintf(stderr, "%ld lock rule(s) broken in %s (see the warnings above)\n", n,
			     name.c_str());
		broken_in += "\n  " + name;
	}
};

class LockRuleCheck : public testing::Environment {
	void TearDown() override
	{
		if (hosted_take_lock_rule_breaks())
			broken_in += "\n  (outside any test)";
		EXPECT_TRUE(broken_in.empty()) << "lock rules broken in:" << broken_in;
	}
};

const bool registered = [] {
	testing::UnitTest::GetInstance()->listeners().Append(new LockRuleListener);
	testing::AddGlobalTestEnvironment(new LockRuleCheck);
	return true;
}();

} // namespace
