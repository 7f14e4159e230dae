#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavro_host.h"

#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/moduleparam.h>
#include <kavro/slab.h>
#include <kavro/string.h>

// The allocator stage, to run charp both before and after the slab is up.
#include "../../mm/slab.h"

namespace {

int foo_bar, dashed, foobar, num, level3;
bool flag, enabled_only, inverted;
int bint_val;
unsigned int hex;
char *text;
char fixed[8];
const kparam_string fixed_str = {sizeof(fixed), fixed};
int arr[3];
unsigned int arr_num;
const kparam_array arr_desc = {3, sizeof(int), &arr_num, &param_ops_int, arr};
int unsafe_val;

const kernel_param params[] = {
	{"foo_bar", nullptr, &param_ops_int, 0644, -1, 0, {&foo_bar}},
	{"da-shed", nullptr, &param_ops_int, 0644, -1, 0, {&dashed}},
	{"foobar", nullptr, &param_ops_int, 0644, -1, 0, {&foobar}},
	{"num", nullptr, &param_ops_int, 0644, -1, 0, {&num}},
	{"level3", nullptr, &param_ops_int, 0644, 3, 0, {&level3}},
	{"flag", nullptr, &param_ops_bool, 0644, -1, 0, {&flag}},
	{"sig", nullptr, &param_ops_bool_enable_only, 0644, -1, 0, {&enabled_only}},
	{"inv", nullptr, &param_ops_invbool, 0644, -1, 0, {&inverted}},
	{"bint", nullptr, &param_ops_bint, 0, -1, 0, {&bint_val}},
	{"hex", nullptr, &param_ops_hexint, 0644, -1, 0, {&hex}},
	{"text", nullptr, &param_ops_charp, 0400, -1, 0, {&text}},
	{"fixed", nullptr, &param_ops_string, 0644, -1, 0, {(void *)&fixed_str}},
	{"arr", nullptr, &param_array_ops, 0644, -1, 0, {(void *)&arr_desc}},
	{"danger", nullptr, &param_ops_int, 0644, -1, KERNEL_PARAM_FL_UNSAFE, {&unsafe_val}},
};

struct Parse {
	char *result;
	std::string rest;
	std::string log;
};

std::vector<char> keep;

Parse parse(const char *args, s16 min = -1, s16 max = -1, parse_unknown_fn unknown = nullptr,
	    void *arg = nullptr)
{
	keep.assign(args, args + strlen(args) + 1);
	hosted_take_log();
	char *r = parse_args("test", keep.data(), params, ARRAY_SIZE(params), min, max, arg, unknown);
	Parse p{r, "", hosted_take_log()};
	if (r && !IS_ERR(r))
		p.rest = r;
	return p;
}

TEST(ParseArgs, DashesAndUnderscoresAreEqual)
{
	EXPECT_EQ(parse("foo-bar=1 da_shed=2").result, nullptr);
	EXPECT_EQ(foo_bar, 1);
	EXPECT_EQ(dashed, 2);
	foobar = 0;
	Parse p = parse("foo=1");
	EXPECT_EQ(PTR_ERR(p.result), -ENOENT);
	EXPECT_EQ(foobar, 0);
	EXPECT_NE(p.log.find("test: Unknown parameter `foo'"), std::string::npos) << p.log;
	EXPECT_TRUE(parameqn("a-b=", "a_b", 3));
	EXPECT_FALSE(parameq("a", "ab"));
}

TEST(ParseArgs, DoubleDashEndsParsing)
{
	Parse p = parse("num=1 -- b=2");
	EXPECT_EQ(p.rest, "b=2");
	EXPECT_EQ(num, 1);
	p = parse("num=x -- b=2");
	EXPECT_EQ(PTR_ERR(p.result), -EINVAL) << "the error wins over the rest";
	EXPECT_EQ(parse("   ").result, nullptr);
}

TEST(ParseArgs, ErrorsAreLoggedAndParsingGoesOn)
{
	num = 0;
	flag = false;
	Parse p = parse("num flag num2=3 num=0x10");
	EXPECT_EQ(PTR_ERR(p.result), -ENOENT) << "the last error is returned";
	EXPECT_TRUE(flag) << "a bare bool sets it";
	EXPECT_EQ(num, 16);
	EXPECT_NE(p.log.find("test: `' invalid for parameter `num'"), std::string::npos) << p.log;
	EXPECT_EQ(parse("num=010").result, nullptr);
	EXPECT_EQ(num, 8);
	p = parse("num=99999999999");
	EXPECT_EQ(PTR_ERR(p.result), -ERANGE);
	EXPECT_EQ(num, 8) << "failure leaves the value";
}

TEST(ParseArgs, LevelsOutsideTheRangeAreSkipped)
{
	level3 = 0;
	EXPECT_EQ(parse("level3=5").result, nullptr);
	EXPECT_EQ(level3, 0);
	EXPECT_EQ(parse("level3=5", 3, 3).result, nullptr);
	EXPECT_EQ(level3, 5);
}

int unknown_calls;
std::string unknown_seen;

int record_unknown(char *param, char *val, const char *doing, void *arg)
{
	unknown_calls++;
	unknown_seen += std::string(param) + "=" + (val ? val : "(none)") + ";";
	return *static_cast<int *>(arg);
}

TEST(ParseArgs, UnknownHandlerDecides)
{
	int verdict = 0;
	unknown_calls = 0;
	unknown_seen.clear();
	Parse p = parse("x=\"a b\" y", -1, -1, record_unknown, &verdict);
	EXPECT_EQ(p.result, nullptr);
	EXPECT_EQ(unknown_calls, 2);
	EXPECT_EQ(unknown_seen, "x=a b;y=(none);");
	verdict = -ENOSPC;
	p = parse("big=val", -1, -1, record_unknown, &verdict);
	EXPECT_EQ(PTR_ERR(p.result), -ENOSPC);
	EXPECT_NE(p.log.find("test: `val' too large for parameter `big'"), std::string::npos) << p.log;
}

TEST(ParamTypes, BooleanFamilies)
{
	enabled_only = true;
	Parse p = parse("sig=0");
	EXPECT_EQ(PTR_ERR(p.result), -EROFS);
	EXPECT_TRUE(enabled_only);
	enabled_only = false;
	EXPECT_EQ(parse("sig=0").result, nullptr);
	EXPECT_FALSE(enabled_only);
	EXPECT_EQ(parse("sig").result, nullptr);
	EXPECT_TRUE(enabled_only);
	EXPECT_EQ(PTR_ERR(parse("sig=maybe").result), -EINVAL);

	EXPECT_EQ(parse("inv=1").result, nullptr);
	EXPECT_FALSE(inverted);
	EXPECT_EQ(PTR_ERR(parse("inv").result), -EINVAL) << "invbool needs a value";
	EXPECT_EQ(parse("bint").result, nullptr);
	EXPECT_EQ(bint_val, 1);
	EXPECT_EQ(parse("bint=off").result, nullptr);
	EXPECT_EQ(bint_val, 0);

	char buf[4096];
	EXPECT_EQ(param_get_bool(buf, &params[5]), 2);
	EXPECT_STREQ(buf, "Y\n");
	EXPECT_EQ(param_get_invbool(buf, &params[7]), 2);
	EXPECT_STREQ(buf, "Y\n");
}

TEST(ParamTypes, GettersFormatWithNewline)
{
	char buf[4096];
	hex = 0x1f;
	EXPECT_EQ(param_get_hexint(buf, &params[9]), 9);
	EXPECT_STREQ(buf, "0x00001f\n");
	num = -3;
	param_get_int(buf, &params[3]);
	EXPECT_STREQ(buf, "-3\n");

	unsigned char b;
	const kernel_param bp = {"b", nullptr, &param_ops_byte, 0, -1, 0, {&b}};
	EXPECT_EQ(param_set_byte("256", &bp), -ERANGE);
	EXPECT_EQ(param_set_byte("0xff", &bp), 0);
	param_get_byte(buf, &bp);
	EXPECT_STREQ(buf, "255\n");
	unsigned long long ull;
	const kernel_param up = {"u", nullptr, &param_ops_ullong, 0, -1, 0, {&ull}};
	EXPECT_EQ(param_set_ullong("18446744073709551615", &up), 0);
	param_get_ullong(buf, &up);
	EXPECT_STREQ(buf, "18446744073709551615\n");

	unsigned int u = 7;
	const kernel_param mp = {"m", nullptr, &param_ops_uint, 0, -1, 0, {&u}};
	EXPECT_EQ(param_set_uint_minmax("5", &mp, 1, 10), 0);
	EXPECT_EQ(u, 5u);
	EXPECT_EQ(param_set_uint_minmax("11", &mp, 1, 10), -EINVAL);
	EXPECT_EQ(param_set_uint_minmax(nullptr, &mp, 1, 10), -EINVAL);
	EXPECT_EQ(param_set_uint_minmax("x", &mp, 1, 10), -EINVAL);
	EXPECT_EQ(u, 5u);
}

TEST(ParamTypes, CharpPointsIntoTheTextBeforeTheSlab)
{
	enum slab_state saved = slab_state;
	slab_state = DOWN;
	char early[] = "early";
	EXPECT_EQ(param_set_charp(early, &params[10]), 0);
	EXPECT_EQ(text, early);
	// Such a value is never freed: it is not on the copied-values list.
	param_free_charp(&text);
	EXPECT_STREQ(early, "early");
	text = nullptr;
	slab_state = saved;
}

TEST(ParamTypes, CharpCopiesAndFrees)
{
	enum slab_state saved = slab_state;
	slab_state = UP;
	std::string exact(1024, 'a');
	EXPECT_EQ(param_set_charp(exact.c_str(), &params[10]), 0);
	EXPECT_EQ(std::string(text), exact);
	EXPECT_NE(text, exact.c_str()) << "copied once the slab is up";

	hosted_take_log();
	std::string too_long(1025, 'b');
	EXPECT_EQ(param_set_charp(too_long.c_str(), &params[10]), -ENOSPC);
	EXPECT_NE(hosted_take_log().find("text: string parameter too long"), std::string::npos);

	EXPECT_EQ(parse("text=hello").result, nullptr);
	EXPECT_STREQ(text, "hello");
	char buf[4096];
	param_get_charp(buf, &params[10]);
	EXPECT_STREQ(buf, "hello\n");

	hosted_fail_allocations_after(0);
	EXPECT_EQ(param_set_charp("other", &params[10]), -ENOMEM);
	hosted_fail_allocations_after(-1);
	EXPECT_STREQ(text, "hello") << "a failed copy keeps the old value";

	// Replacing a value that was never copied leaves that text alone.
	char early[] = "early";
	param_free_charp(&text);
	text = early;
	EXPECT_EQ(param_set_charp("late", &params[10]), 0);
	EXPECT_STREQ(early, "early");
	destroy_params(&params[10], 1);
	text = nullptr;
	slab_state = saved;
}

TEST(ParamTypes, FixedString)
{
	hosted_take_log();
	EXPECT_EQ(param_set_copystring("1234567", &params[11]), 0);
	EXPECT_STREQ(fixed, "1234567");
	EXPECT_EQ(param_set_copystring("12345678", &params[11]), -ENOSPC);
	EXPECT_NE(hosted_take_log().find("fixed: string doesn't fit in 7 chars."), std::string::npos);
	EXPECT_STREQ(fixed, "1234567");
	char buf[4096];
	EXPECT_EQ(param_get_string(buf, &params[11]), 8);
	EXPECT_STREQ(buf, "1234567\n");
}

TEST(ParamTypes, Arrays)
{
	EXPECT_EQ(parse("arr=1,2,3").result, nullptr);
	EXPECT_EQ(arr_num, 3u);
	char buf[4096];
	EXPECT_EQ(param_array_ops.get(buf, &params[12]), 6);
	EXPECT_STREQ(buf, "1,2,3\n");

	Parse p = parse("arr=4,5,6,7");
	EXPECT_EQ(PTR_ERR(p.result), -EINVAL);
	EXPECT_NE(p.log.find("arr: can only take 3 arguments"), std::string::npos) << p.log;
	EXPECT_EQ(arr[0], 4);
	EXPECT_EQ(arr[2], 6);

	p = parse("arr=9,x");
	EXPECT_EQ(PTR_ERR(p.result), -EINVAL);
	EXPECT_EQ(arr[0], 9) << "elements before the bad one stay stored";
	EXPECT_EQ(arr_num, 1u);
	param_array_ops.get(buf, &params[12]);
	EXPECT_STREQ(buf, "9\n");
}

TEST(ParamTypes, ArrayOutputNeverPassesThePage)
{
	enum slab_state saved = slab_state;
	slab_state = UP;
	static char *strs[8];
	static const kparam_array desc = {8, sizeof(char *), nullptr, &param_ops_charp, strs};
	const kernel_param kp = {"strs", nullptr, &param_array_ops, 0444, -1, 0, {(void *)&desc}};
	std::string v(1000, 'z');
	std::string all;
	for (int i = 0; i < 8; i++)
		all += (i ? "," : "") + v;
	std::vector<char> text(all.begin(), all.end());
	text.push_back(0);
	EXPECT_EQ(param_array_ops.set(text.data(), &kp), 0);
	std::vector<char> page(4096 + 64, '#');
	int n = param_array_ops.get(page.data(), &kp);
	EXPECT_EQ(n, 4095);
	EXPECT_EQ(page[4095], '\0');
	EXPECT_EQ(page[4096], '#');
	destroy_params(&kp, 1);
	EXPECT_EQ(hosted_live_allocations(), 0);
	slab_state = saved;
}

TEST(ParamTypes, UnsafeParameterIsAcceptedWithANotice)
{
	Parse p = parse("danger=3");
	EXPECT_EQ(p.result, nullptr);
	EXPECT_EQ(unsafe_val, 3);
	EXPECT_NE(p.log.find("Setting dangerous option danger - tainting kernel"), std::string::npos)
		<< p.log;
}

// Built-in parameters declared with the macros land in "__param".
int macro_int = 5;
module_param(macro_int, int, 0644);
bool macro_bool;
core_param(macro_core, macro_bool, bool, 0444);

TEST(ModuleParamMacros, RecordsInTheSection)
{
	bool found_int = false, found_core = false;
	for (const kernel_param *kp = __start___param; kp < __stop___param; kp++) {
		if (!strcmp(kp->name, "macro_int")) {
			found_int = true;
			EXPECT_EQ(kp->ops, &param_ops_int);
			EXPECT_EQ(kp->perm, 0644);
			EXPECT_EQ(kp->level, -1);
			EXPECT_EQ(kp->arg, &macro_int);
		}
		if (!strcmp(kp->name, "macro_core")) {
			found_core = true;
			EXPECT_EQ(kp->arg, &macro_bool);
		}
	}
	EXPECT_TRUE(found_int);
	EXPECT_TRUE(found_core);
}

} // namespace
