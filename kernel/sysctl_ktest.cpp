// In-kernel tests of the sysctl value handlers: what a write of good and
// bad text does to the value (a refused write leaves it as it was), and
// how each kind reads back.

#include <kavro/ktest.h>
#include <kavro/errno.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/string.h>
#include <kavro/sysctl.h>

namespace {

// Writes `text` at position 0 through the entry's handler; the result.
int write_text(const struct ctl_table *t, const char *text)
{
	char buf[64];
	size_t len = strlen(text);
	memcpy(buf, text, len + 1);
	loff_t pos = 0;
	return t->proc_handler(t, 1, buf, &len, &pos);
}

// What a read from position 0 gives, without its newline.
const char *read_text(const struct ctl_table *t)
{
	static char buf[64];
	size_t len = sizeof(buf) - 1;
	loff_t pos = 0;
	memset(buf, 0, sizeof(buf));
	if (t->proc_handler(t, 0, buf, &len, &pos))
		return "(error)";
	if (len && buf[len - 1] == '\n')
		buf[len - 1] = 0;
	return buf;
}

struct write_case {
	const char *text;
	int ret;
	const char *after; // the value read back
};

void run_cases(struct ktest_result *__ktest, const struct ctl_table *t, const write_case *cases, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		KEXPECT_EQ(write_text(t, cases[i].text), cases[i].ret, "%s: writing \"%s\"", t->procname,
			   cases[i].text);
		KEXPECT_EQ(strcmp(read_text(t), cases[i].after), 0, "%s: after \"%s\" reads \"%s\", want \"%s\"",
			   t->procname, cases[i].text, read_text(t), cases[i].after);
	}
}

} // namespace

KTEST(sysctl, bounded_int_refuses_garbage_and_out_of_range_and_keeps_its_value)
{
	static int v = 5, lo = -1, hi = 10;
	static const struct ctl_table t = {"bounded", &v, sizeof(int), 0644, proc_dointvec_minmax, nullptr, &lo, &hi};
	static const write_case cases[] = {
		{"7\n", 0, "7"},       {"abc", -EINVAL, "7"}, {"4x", -EINVAL, "7"},  {"11", -EINVAL, "7"},
		{"-2", -EINVAL, "7"},  {"", -EINVAL, "7"},    {"\n", -EINVAL, "7"},  {"99999999999", -EINVAL, "7"},
		{"1 2", -EINVAL, "7"}, {"-1", 0, "-1"},       {" 10 \n", 0, "10"},
	};
	run_cases(__ktest, &t, cases, ARRAY_SIZE(cases));
}

KTEST(sysctl, int_vectors_are_written_whole_or_not_at_all)
{
	static int v[3] = {1, 2, 3};
	static const struct ctl_table t = {"vec", v, sizeof(v), 0644, proc_dointvec, nullptr, nullptr, nullptr};
	static const write_case cases[] = {
		{"4 5 6", 0, "4\t5\t6"},
		{"7 x 9", -EINVAL, "4\t5\t6"},
		{"8", 0, "8\t5\t6"}, // fewer values change only the first ones
		{"1 2 3 4", -EINVAL, "8\t5\t6"},
	};
	run_cases(__ktest, &t, cases, ARRAY_SIZE(cases));
}

KTEST(sysctl, unsigned_kinds_refuse_negatives_and_values_past_their_width)
{
	static unsigned int u = 3, umax = 100;
	static const struct ctl_table ut = {"uint", &u, sizeof(u), 0644, proc_douintvec_minmax, nullptr, nullptr, &umax};
	static const write_case ucases[] = {
		{"-1", -EINVAL, "3"}, {"101", -EINVAL, "3"}, {"4294967296", -EINVAL, "3"}, {"100", 0, "100"},
	};
	run_cases(__ktest, &ut, ucases, ARRAY_SIZE(ucases));

	static u8 b = 1;
	static const struct ctl_table bt = {"u8", &b, 1, 0644, proc_dou8vec_minmax, nullptr, nullptr, nullptr};
	static const write_case bcases[] = {{"256", -EINVAL, "1"}, {"255", 0, "255"}, {"z", -EINVAL, "255"}};
	run_cases(__ktest, &bt, bcases, ARRAY_SIZE(bcases));

	static unsigned long l = 120, lmax = 1000;
	static const struct ctl_table lt = {"ulong", &l, sizeof(l), 0644, proc_doulongvec_minmax, nullptr, nullptr,
					    &lmax};
	static const write_case lcases[] = {{"-5", -EINVAL, "120"}, {"1001", -EINVAL, "120"}, {"0", 0, "0"}};
	run_cases(__ktest, &lt, lcases, ARRAY_SIZE(lcases));
}

KTEST(sysctl, bool_and_jiffies_values)
{
	static bool flag = false;
	static const struct ctl_table bt = {"bool", &flag, 1, 0644, proc_dobool, nullptr, nullptr, nullptr};
	static const write_case bcases[] = {{"1", 0, "1"}, {"maybe", -EINVAL, "1"}, {"n", 0, "0"}};
	run_cases(__ktest, &bt, bcases, ARRAY_SIZE(bcases));

	// Seconds in, jiffies stored: a number of seconds whose jiffies would
	// not fit is refused, not wrapped.
	static int j = 2 * HZ;
	static const struct ctl_table jt = {"secs", &j, sizeof(j), 0644, proc_dointvec_jiffies, nullptr, nullptr,
					    nullptr};
	static const write_case jcases[] = {
		{"3", 0, "3"}, {"9223372036854775807", -EINVAL, "3"}, {"8589935", -EINVAL, "3"}, {"-4", 0, "-4"},
	};
	run_cases(__ktest, &jt, jcases, ARRAY_SIZE(jcases));
	KEXPECT_EQ(j, -4 * HZ);

	// Milliseconds in: a count past what the conversion takes is refused
	// instead of wrapping to a small value.
	static int m = 0;
	static const struct ctl_table mt = {"ms", &m, sizeof(m), 0644, proc_dointvec_ms_jiffies, nullptr, nullptr,
					    nullptr};
	static const write_case mcases[] = {{"1000", 0, "1000"}, {"4294967396", -EINVAL, "1000"}, {"-8", 0, "-8"}};
	run_cases(__ktest, &mt, mcases, ARRAY_SIZE(mcases));
	KEXPECT_EQ(m, -(int)msecs_to_jiffies(8));
}

KTEST(sysctl, strings_are_replaced_whole_and_cut_to_their_size)
{
	static char s[8] = "old";
	static const struct ctl_table t = {"str", s, sizeof(s), 0644, proc_dostring, nullptr, nullptr, nullptr};
	static const write_case cases[] = {{"new\n", 0, "new"}, {"much-too-long", 0, "much-to"}, {"a\nb", 0, "a"}};
	run_cases(__ktest, &t, cases, ARRAY_SIZE(cases));
}

KTEST(sysctl, a_write_past_the_start_is_taken_and_ignored)
{
	static int v = 9;
	static const struct ctl_table t = {"int", &v, sizeof(int), 0644, proc_dointvec, nullptr, nullptr, nullptr};
	char buf[8] = "5";
	size_t len = 1;
	loff_t pos = 3;
	KEXPECT_EQ(t.proc_handler(&t, 1, buf, &len, &pos), 0);
	KEXPECT_EQ(pos, 4);
	KEXPECT_EQ(v, 9);
}
