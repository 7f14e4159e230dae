// Dynamic debug: the query grammar, what each query does to the sites'
// flags, class parameters, the control interface and the message prefix.
#include <cstring>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "kavro_host.h"

#include <kavro/dynamic_debug.h>
#include <kavro/init.h>
#include <kavro/moduleparam.h>
#include <kavro/preempt.h>
#include <kavro/printk.h>
#include <kavro/sched.h>
#include <kavro/spinlock.h>

namespace {

const struct kernel_param *find_param(const char *name)
{
	for (const struct kernel_param *kp = __start___param; kp < __stop___param; kp++)
		if (std::string(kp->name) == name)
			return kp;
	return nullptr;
}

void set_verbose(int level)
{
	const struct kernel_param *kp = find_param("dynamic_debug.verbose");
	ASSERT_NE(kp, nullptr) << "dynamic_debug.verbose is a parameter";
	ASSERT_EQ(kp->ops->set(std::to_string(level).c_str(), kp), 0);
}

int exec(const char *text, const char *modname = nullptr)
{
	std::string copy(text);
	return ddebug_exec_queries(copy.data(), modname);
}

// Module names are compared by pointer on removal: keep them in one place.
const char mod_kobject[] = "kobject";
const char mod_uevent[] = "kobject_uevent";
const char mod_drm[] = "drm";

#define SITE(mod, func, file, fmt, line)                                       \
	{mod, func, file, fmt, line, _DPRINTK_CLASS_DFLT, 0, {}}
#define CSITE(mod, func, file, fmt, line, cls)                                 \
	{mod, func, file, fmt, line, cls, 0, {}}

struct _ddebug kobject_sites[] = {
	SITE(mod_kobject, "kobject_add", "lib/kobject.cpp", "adding %s\n", 50),
	SITE(mod_kobject, "kobject_add", "lib/kobject.cpp", "hello parent %s\n", 100),
	SITE(mod_kobject, "kobject_del", "lib/kobject.cpp", "say hello\n", 150),
	SITE(mod_kobject, "kobject_release", "lib/kobject.cpp", "release\twith tab\n", 200),
	SITE(mod_kobject, "kset_register", "lib/kobject.cpp", "kset \"%s\"\n", 250),
};
struct _ddebug uevent_sites[] = {
	SITE(mod_uevent, "kobject_uevent_env", "lib/kobject_uevent.cpp", "uevent %s\n", 7),
	SITE(mod_uevent, "add_uevent_var", "lib/kobject_uevent.cpp", "too long\n", 12),
};
// Classes 0..3 of a disjoint map "D0".."D3" at base 0, and a level map
// "L0".."L2" at base 10; class 20 belongs to no map.
struct _ddebug drm_sites[] = {
	CSITE(mod_drm, "drm_a", "drivers/drm.cpp", "d0\n", 1, 0),
	CSITE(mod_drm, "drm_b", "drivers/drm.cpp", "d1\n", 2, 1),
	CSITE(mod_drm, "drm_c", "drivers/drm.cpp", "d2\n", 3, 2),
	CSITE(mod_drm, "drm_d", "drivers/drm.cpp", "d3\n", 4, 3),
	CSITE(mod_drm, "drm_l0", "drivers/drm.cpp", "l0\n", 5, 10),
	CSITE(mod_drm, "drm_l1", "drivers/drm.cpp", "l1\n", 6, 11),
	CSITE(mod_drm, "drm_l2", "drivers/drm.cpp", "l2\n", 7, 12),
	CSITE(mod_drm, "drm_x", "drivers/drm.cpp", "x\n", 8, 20),
	SITE(mod_drm, "drm_plain", "drivers/drm.cpp", "plain\n", 9),
};

const char *disjoint_names[] = {"D0", "D1", "D2", "D3"};
const char *level_names[] = {"L0", "L1", "L2"};
struct ddebug_class_map drm_maps[] = {
	{{nullptr, nullptr}, nullptr, mod_drm, disjoint_names, 4, 0, DD_CLASS_TYPE_DISJOINT_BITS},
	{{nullptr, nullptr}, nullptr, mod_drm, level_names, 3, 10, DD_CLASS_TYPE_LEVEL_NUM},
};

unsigned int flags_of(const struct _ddebug *d)
{
	return d->flags;
}

void clear_all(struct _ddebug *sites, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		sites[i].flags = 0;
		atomic_set(&sites[i].key.enabled, 0);
	}
}

class DynamicDebug : public ::testing::Test {
protected:
	void SetUp() override
	{
		clear_all(kobject_sites, ARRAY_SIZE(kobject_sites));
		clear_all(uevent_sites, ARRAY_SIZE(uevent_sites));
		clear_all(drm_sites, ARRAY_SIZE(drm_sites));
		struct _ddebug_info k = {kobject_sites, nullptr, ARRAY_SIZE(kobject_sites), 0};
		struct _ddebug_info u = {uevent_sites, nullptr, ARRAY_SIZE(uevent_sites), 0};
		struct _ddebug_info d = {drm_sites, drm_maps, ARRAY_SIZE(drm_sites),
					 ARRAY_SIZE(drm_maps)};
		ASSERT_EQ(ddebug_add_module(&k, mod_kobject), 0);
		ASSERT_EQ(ddebug_add_module(&u, mod_uevent), 0);
		ASSERT_EQ(ddebug_add_module(&d, mod_drm), 0);
		set_verbose(0);
		hosted_take_log();
	}
	void TearDown() override
	{
		set_verbose(0);
		EXPECT_EQ(ddebug_remove_module(mod_kobject), 0);
		EXPECT_EQ(ddebug_remove_module(mod_uevent), 0);
		EXPECT_EQ(ddebug_remove_module(mod_drm), 0);
	}
};

TEST_F(DynamicDebug, queries_select_sites_and_set_flags)
{
	struct Case {
		const char *query;
		int result;
		// Expected flags of the five kobject sites and the two uevent sites.
		unsigned int kobject[5], uevent[2];
	};
	const unsigned p = 0x01, m = 0x02, f = 0x04, l = 0x08, t = 0x10, s = 0x20;
	const Case cases[] = {
		{"module kobject +p", 5, {p, p, p, p, p}, {0, 0}},
		{"module kobject* +p", 7, {p, p, p, p, p}, {p, p}},
		{"module kobject +p\nfile kobject.cpp:100-200 -p", 8, {p, 0, 0, 0, p}, {0, 0}},
		{"file lib/kobject.cpp line 150 +mf", 1, {0, 0, m | f, 0, 0}, {0, 0}},
		{"func kobject_* =pmf", 5, {p | m | f, p | m | f, p | m | f, p | m | f, 0}, {p | m | f, 0}},
		{"file kobject.cpp:kobject_del +p", 1, {0, 0, p, 0, 0}, {0, 0}},
		{"format ^hello +p", 1, {0, p, 0, 0, 0}, {0, 0}},
		{"format hello +p", 2, {0, p, p, 0, 0}, {0, 0}},
		{"format 'say hello' +l", 1, {0, 0, l, 0, 0}, {0, 0}},
		{"format release\\twith +s", 1, {0, 0, 0, s, 0}, {0, 0}},
		{"line 200- +t", 2, {0, 0, 0, t, t}, {0, 0}},
		{"module kobject line -100 +p", 2, {p, p, 0, 0, 0}, {0, 0}},
		{"module kobject_uevent line 7 =p", 1, {0, 0, 0, 0, 0}, {p, 0}},
		{"func add_uevent_var +pmflst", 1, {0, 0, 0, 0, 0}, {0, p | m | f | l | s | t}},
		{"module kobject =_", 5, {0, 0, 0, 0, 0}, {0, 0}},
		{"  # a comment\n ; module kobject +p # trailing comment", 5, {p, p, p, p, p}, {0, 0}},
		{"module nothing +p", 0, {0, 0, 0, 0, 0}, {0, 0}},
		{"module \"kobject\" +p", 5, {p, p, p, p, p}, {0, 0}},
		{"module kobject +p; module kobject -p", 10, {0, 0, 0, 0, 0}, {0, 0}},
		// Errors, each leaving the flags alone.
		{"module kobject", -EINVAL, {}, {}},
		{"module kobject +x", -EINVAL, {}, {}},
		{"module kobject !p", -EINVAL, {}, {}},
		{"module +p", -EINVAL, {}, {}},
		{"modules kobject +p", -EINVAL, {}, {}},
		{"line 7-3 +p", -EINVAL, {}, {}},
		{"line 1x +p", -EINVAL, {}, {}},
		{"line 1 line 2 +p", -EINVAL, {}, {}},
		{"file kobject.cpp:5 line 2 +p", -EINVAL, {}, {}},
		{"module kobject module kobject +p", -EINVAL, {}, {}},
		{"module 'kobject +p", -EINVAL, {}, {}},
		{"a b c d e f g h i +p", -EINVAL, {}, {}},
		{"", 0, {}, {}},
		{"#", 0, {}, {}},
	};
	for (const Case &c : cases) {
		clear_all(kobject_sites, 5);
		clear_all(uevent_sites, 2);
		EXPECT_EQ(exec(c.query), c.result) << c.query;
		for (int i = 0; i < 5; i++) {
			EXPECT_EQ(flags_of(&kobject_sites[i]), c.kobject[i]) << c.query << ": kobject site " << i;
			EXPECT_EQ(ddebug_key_enabled(&kobject_sites[i]), (bool)(c.kobject[i] & p))
				<< c.query << ": key of kobject site " << i;
		}
		for (int i = 0; i < 2; i++)
			EXPECT_EQ(flags_of(&uevent_sites[i]), c.uevent[i]) << c.query << ": uevent site " << i;
		for (auto &d : drm_sites)
			EXPECT_EQ(flags_of(&d), 0U) << c.query << ": drm sites are classed or unmatched";
	}
}

TEST_F(DynamicDebug, errors_are_logged_and_later_queries_still_run)
{
	struct {
		const char *query;
		const char *message;
	} cases[] = {
		{"module kobject", "dyndbg: bad flag-op k, at start of kobject"},
		{"module kobject +x", "dyndbg: unknown flag 'x'"},
		{"module kobject +x", "dyndbg: flags parse failed"},
		{"module +p", "dyndbg: expecting pairs of match-spec <value>"},
		{"modules kobject +p", "dyndbg: unknown keyword \"modules\""},
		{"line 7-3 +p", "dyndbg: last-line:3 < 1st-line:7"},
		{"line 7-3 +p", "dyndbg: query parse failed"},
		{"line 1x +p", "dyndbg: bad line-number: 1x"},
		{"line 1 line 2 +p", "dyndbg: match-spec: line used 2x"},
		{"func a func b +p", "dyndbg: match-spec:func val:a overridden by b"},
		{"module 'kobject +p", "dyndbg: unclosed quote: kobject +p"},
		{"module 'kobject +p", "dyndbg: tokenize failed"},
		{"a b c d e f g h i +p", "dyndbg: too many words, legal max <=9"},
	};
	for (auto &c : cases) {
		hosted_take_log();
		EXPECT_EQ(exec(c.query), -EINVAL) << c.query;
		std::string log = hosted_take_log();
		EXPECT_NE(log.find(c.message), std::string::npos) << c.query << ":\n" << log;
	}
	// The error of an earlier query is the result; the later query ran.
	EXPECT_EQ(exec("bogus; module kobject +p"), -EINVAL);
	EXPECT_EQ(flags_of(&kobject_sites[0]), 1U);
}

TEST_F(DynamicDebug, query_with_only_flags_touches_every_unclassed_site)
{
	EXPECT_GE(exec("+p"), 8);
	for (auto &d : kobject_sites)
		EXPECT_EQ(flags_of(&d), 1U);
	for (auto &d : uevent_sites)
		EXPECT_EQ(flags_of(&d), 1U);
	for (auto &d : drm_sites)
		EXPECT_EQ(flags_of(&d), d.class_id == _DPRINTK_CLASS_DFLT ? 1U : 0U) << d.function;
	exec("-p");
}

TEST_F(DynamicDebug, module_name_of_a_parameter_is_the_default_module)
{
	EXPECT_EQ(exec("func kobject_uevent_env +p", mod_uevent), 1);
	EXPECT_EQ(exec("+p", mod_kobject), 5);
	EXPECT_EQ(flags_of(&uevent_sites[1]), 0U);
	// An explicit module wins over the parameter's.
	EXPECT_EQ(exec("module kobject_uevent =p", mod_kobject), 2);

	clear_all(kobject_sites, 5);
	char p1[] = "kobject.dyndbg", v1[] = "func kobject_del +p";
	EXPECT_EQ(ddebug_dyndbg_module_param_cb(p1, v1, "ignored"), 0);
	EXPECT_EQ(flags_of(&kobject_sites[2]), 1U);
	char p2[] = "dyndbg";
	EXPECT_EQ(ddebug_dyndbg_module_param_cb(p2, nullptr, mod_kobject), 0);
	for (auto &d : kobject_sites)
		EXPECT_EQ(flags_of(&d), 1U) << "a missing value means +p";
	char p3[] = "other";
	EXPECT_EQ(ddebug_dyndbg_module_param_cb(p3, nullptr, mod_kobject), -ENOENT);
	char p4[] = "dyndbg", v4[] = "garbage here";
	EXPECT_EQ(ddebug_dyndbg_module_param_cb(p4, v4, mod_kobject), 0) << "query errors never fail";
}

unsigned long disjoint_bits;
unsigned int level;
struct ddebug_class_param disjoint_param = {{&disjoint_bits}, "p", &drm_maps[0]};
struct ddebug_class_param level_param = {{nullptr}, "p", &drm_maps[1]};
const struct kernel_param disjoint_kp = {"drm.debug", nullptr, &param_ops_dyndbg_classes, 0644, -1, 0, {&disjoint_param}};
const struct kernel_param level_kp = {"drm.level", nullptr, &param_ops_dyndbg_classes, 0644, -1, 0, {&level_param}};

std::vector<unsigned> drm_flags()
{
	std::vector<unsigned> v;
	for (auto &d : drm_sites)
		v.push_back(d.flags);
	return v;
}

TEST_F(DynamicDebug, class_queries_touch_only_their_class)
{
	EXPECT_EQ(exec("class D1 +p"), 1);
	EXPECT_EQ(drm_flags(), (std::vector<unsigned>{0, 1, 0, 0, 0, 0, 0, 0, 0}));
	EXPECT_EQ(exec("class L2 +p"), 1);
	EXPECT_EQ(exec("class nosuch +p"), 0);
	EXPECT_EQ(exec("module kobject class D1 +p"), 0) << "kobject has no such class";
}

TEST_F(DynamicDebug, disjoint_bits_parameter_switches_classes)
{
	level_param.lvl = &level;
	disjoint_bits = 0;
	EXPECT_EQ(param_set_dyndbg_classes("0x3", &disjoint_kp), 0);
	EXPECT_EQ(drm_flags(), (std::vector<unsigned>{1, 1, 0, 0, 0, 0, 0, 0, 0}));
	EXPECT_EQ(disjoint_bits, 0x3UL);
	EXPECT_EQ(param_set_dyndbg_classes("0x6\n", &disjoint_kp), 0);
	EXPECT_EQ(drm_flags(), (std::vector<unsigned>{0, 1, 1, 0, 0, 0, 0, 0, 0}));

	hosted_take_log();
	EXPECT_EQ(param_set_dyndbg_classes("0x18", &disjoint_kp), 0);
	EXPECT_NE(hosted_take_log().find("dyndbg: drm.debug: input: 0x18 exceeds mask: 0xf, masking"),
		  std::string::npos);
	EXPECT_EQ(disjoint_bits, 0x8UL);
	EXPECT_EQ(drm_flags(), (std::vector<unsigned>{0, 0, 0, 1, 0, 0, 0, 0, 0}));

	EXPECT_EQ(param_set_dyndbg_classes("lots", &disjoint_kp), -EINVAL);
	EXPECT_NE(hosted_take_log().find("dyndbg: expecting numeric input: lots > drm.debug"),
		  std::string::npos);

	char buf[4096];
	EXPECT_EQ(param_get_dyndbg_classes(buf, &disjoint_kp), 4);
	EXPECT_STREQ(buf, "0x8\n");
	disjoint_bits = 0;
}

TEST_F(DynamicDebug, level_parameter_turns_on_classes_below_the_level)
{
	level = 0;
	level_param.lvl = &level;
	EXPECT_EQ(param_set_dyndbg_classes("2", &level_kp), 0);
	EXPECT_EQ(drm_flags(), (std::vector<unsigned>{0, 0, 0, 0, 1, 1, 0, 0, 0}));
	EXPECT_EQ(param_set_dyndbg_classes("1", &level_kp), 0);
	EXPECT_EQ(drm_flags(), (std::vector<unsigned>{0, 0, 0, 0, 1, 0, 0, 0, 0}));
	hosted_take_log();
	EXPECT_EQ(param_set_dyndbg_classes("9", &level_kp), 0);
	EXPECT_NE(hosted_take_log().find("dyndbg: drm.level: level:9 exceeds max:3, clamping"),
		  std::string::npos);
	EXPECT_EQ(level, 3U);
	EXPECT_EQ(drm_flags(), (std::vector<unsigned>{0, 0, 0, 0, 1, 1, 1, 0, 0}));
	char buf[4096];
	EXPECT_EQ(param_get_dyndbg_classes(buf, &level_kp), 2);
	EXPECT_STREQ(buf, "3\n");
	EXPECT_EQ(param_set_dyndbg_classes("0", &level_kp), 0);
	EXPECT_EQ(drm_flags(), (std::vector<unsigned>(9, 0)));
}

TEST_F(DynamicDebug, class_name_parameters)
{
	const char *dn[] = {"D0", "D1", "D2", "D3"};
	struct ddebug_class_map names_map = {{nullptr, nullptr}, nullptr, mod_drm, dn, 4, 0,
					     DD_CLASS_TYPE_DISJOINT_NAMES};
	const char *ln[] = {"L0", "L1", "L2"};
	struct ddebug_class_map level_names_map = {{nullptr, nullptr}, nullptr, mod_drm, ln, 3, 10,
						   DD_CLASS_TYPE_LEVEL_NAMES};
	unsigned long bits = 0;
	unsigned int lvl = 0;
	struct ddebug_class_param np = {{&bits}, "p", &names_map};
	struct ddebug_class_param lp = {{nullptr}, "p", &level_names_map};
	lp.lvl = &lvl;
	const struct kernel_param nkp = {"drm.names", nullptr, &param_ops_dyndbg_classes, 0644, -1, 0, {&np}};
	const struct kernel_param lkp = {"drm.lnames", nullptr, &param_ops_dyndbg_classes, 0644, -1, 0, {&lp}};

	EXPECT_EQ(param_set_dyndbg_classes("D1,+D3\n", &nkp), 0);
	EXPECT_EQ(bits, 0xaUL);
	EXPECT_EQ(drm_flags(), (std::vector<unsigned>{0, 1, 0, 1, 0, 0, 0, 0, 0}));
	hosted_take_log();
	EXPECT_EQ(param_set_dyndbg_classes("-D1,nosuch,D0", &nkp), 0);
	EXPECT_NE(hosted_take_log().find("dyndbg: nosuch unknown to drm.names"), std::string::npos);
	EXPECT_EQ(bits, 0x9UL);
	EXPECT_EQ(drm_flags(), (std::vector<unsigned>{1, 0, 0, 1, 0, 0, 0, 0, 0}));

	EXPECT_EQ(param_set_dyndbg_classes("L1", &lkp), 0);
	EXPECT_EQ(lvl, 2U);
	EXPECT_EQ(drm_flags(), (std::vector<unsigned>{1, 0, 0, 1, 1, 1, 0, 0, 0}));
	EXPECT_EQ(param_set_dyndbg_classes("-L1", &lkp), 0);
	EXPECT_EQ(lvl, 1U);
	EXPECT_EQ(drm_flags(), (std::vector<unsigned>{1, 0, 0, 1, 1, 0, 0, 0, 0}));
	char buf[4096];
	param_get_dyndbg_classes(buf, &lkp);
	EXPECT_STREQ(buf, "1\n");
	exec("class D0 -p; class D3 -p; class L0 -p");
}

TEST_F(DynamicDebug, control_listing)
{
	exec("module kobject line 200 +pmf");
	size_t need = ddebug_control_read(nullptr, 0);
	std::string all(need + 1, '\0');
	EXPECT_EQ(ddebug_control_read(all.data(), all.size()), need);
	all.resize(need);

	EXPECT_EQ(all.rfind("# filename:lineno [module]function flags format\n", 0), 0U) << all;
	// Within a table the sites are listed from last to first.
	size_t a = all.find("lib/kobject.cpp:250 [kobject]kset_register =_ \"kset \"%s\"\\n\"\n");
	size_t b = all.find("lib/kobject.cpp:200 [kobject]kobject_release =pmf \"release\\twith tab\\n\"\n");
	size_t c = all.find("lib/kobject.cpp:50 [kobject]kobject_add =_ \"adding %s\\n\"\n");
	EXPECT_NE(a, std::string::npos) << all;
	EXPECT_NE(b, std::string::npos) << all;
	EXPECT_NE(c, std::string::npos) << all;
	EXPECT_LT(a, b);
	EXPECT_LT(b, c);
	EXPECT_NE(all.find("drivers/drm.cpp:2 [drm]drm_b =_ \"d1\\n\" class:D1\n"), std::string::npos) << all;
	EXPECT_NE(all.find("drivers/drm.cpp:6 [drm]drm_l1 =_ \"l1\\n\" class:L1\n"), std::string::npos) << all;
	EXPECT_NE(all.find("drivers/drm.cpp:8 [drm]drm_x =_ \"x\\n\" class unknown, _id:20\n"), std::string::npos) << all;
	// Tables in registration order.
	EXPECT_LT(all.find("[kobject]"), all.find("[kobject_uevent]"));
	EXPECT_LT(all.find("[kobject_uevent]"), all.find("[drm]"));

	// A short buffer is cut and terminated, and the full length returned.
	char small[20];
	EXPECT_EQ(ddebug_control_read(small, sizeof(small)), need);
	EXPECT_EQ(std::string(small), all.substr(0, 19));
}

TEST_F(DynamicDebug, control_write_limits)
{
	std::string ok = "module kobject +p\n#";
	ok.resize(4095, 'x');
	EXPECT_EQ(ddebug_control_write(ok.data(), ok.size()), 4095);
	EXPECT_EQ(flags_of(&kobject_sites[0]), 1U);

	std::string big = ok + "x";
	hosted_take_log();
	EXPECT_EQ(ddebug_control_write(big.data(), big.size()), -E2BIG);
	EXPECT_NE(hosted_take_log().find("dyndbg: expected <4096 bytes into control"), std::string::npos);
	EXPECT_EQ(ddebug_control_write("", 0), 0);
	const char bad[] = "module kobject +q";
	EXPECT_EQ(ddebug_control_write(bad, sizeof(bad) - 1), -EINVAL);
	// Not NUL-terminated input is copied, not read past its length.
	const char unterminated[] = {'-', 'p'};
	EXPECT_EQ(ddebug_control_write(unterminated, 2), 2);
	EXPECT_EQ(flags_of(&kobject_sites[0]), 0U);
}

TEST_F(DynamicDebug, prefix_order_and_interrupt_marker)
{
	struct _ddebug *d = &kobject_sites[1];
	bool saved = ignore_loglevel;
	ignore_loglevel = true;

	exec("module kobject line 100 =pmflt");
	hosted_take_log();
	__dynamic_pr_debug(d, "value %d\n", 42);
	std::string log = hosted_take_log();
	std::string want = "[" + std::to_string(current->pid) + "] kobject:kobject_add:100: value 42\n";
	EXPECT_NE(log.find(want), std::string::npos) << log << "\nwanted: " << want;

	*preempt_count_ptr() += HARDIRQ_OFFSET;
	__dynamic_pr_debug(d, "in irq\n");
	*preempt_count_ptr() -= HARDIRQ_OFFSET;
	log = hosted_take_log();
	EXPECT_NE(log.find("<intr> kobject:kobject_add:100: in irq\n"), std::string::npos) << log;

	exec("module kobject line 100 =ps");
	__dynamic_pr_debug(d, "src\n");
	log = hosted_take_log();
	EXPECT_NE(log.find("lib/kobject.cpp: src\n"), std::string::npos) << log;

	exec("module kobject line 100 =pt");
	__dynamic_pr_debug(d, "tid only\n");
	log = hosted_take_log();
	EXPECT_NE(log.find("] tid only\n"), std::string::npos) << "no blank after a thread-only prefix: " << log;

	exec("module kobject line 100 =p");
	__dynamic_pr_debug(d, "plain\n");
	log = hosted_take_log();
	EXPECT_NE(log.find("] plain\n"), std::string::npos) << log;
	EXPECT_EQ(log.find("kobject:"), std::string::npos) << log;
	ignore_loglevel = saved;
}

TEST_F(DynamicDebug, verbose_levels_log_the_query_steps)
{
	set_verbose(3);
	hosted_take_log();
	EXPECT_EQ(exec("module kobject format 'hello\\n' line 10- +p"), 1);
	std::string log = hosted_take_log();
	for (const char *msg : {"dyndbg: query 0: \"module kobject format 'hello\\n' line 10- +p\" mod:*",
				"dyndbg: split into words: \"module\" \"kobject\" \"format\" \"hello\\n\" \"line\" \"10-\" \"+p\"",
				"dyndbg: op='+'", "dyndbg: flags=0x1", "dyndbg: *flagsp=0x1 *maskp=0xffffffff",
				"dyndbg: parsed line 10--1", // printed signed, as the message is defined
				"dyndbg: parsed: func=\"\" file=\"\" module=\"kobject\" format=\"hello\" lineno=10-4294967295 class=",
				"dyndbg: applied: func=",
				"dyndbg: processed 1 queries, with 1 matches, 0 errs"})
		EXPECT_NE(log.find(msg), std::string::npos) << msg << "\n" << log;
	set_verbose(4);
	exec("module kobject line 200 +p");
	log = hosted_take_log();
	EXPECT_NE(log.find("dyndbg: changed lib/kobject.cpp:200 [kobject]kobject_release _ => p"), std::string::npos) << log;
	set_verbose(1);
	exec("module none +p");
	EXPECT_NE(hosted_take_log().find("dyndbg: no matches for query"), std::string::npos);
}

// Sites compiled with the call-site macro live in this program's section;
// start-up gathers them into a table named after this file.
void site_in_this_file(int v)
{
	dynamic_pr_debug("from the macro %d\n", v);
}

TEST(DynamicDebugStartup, builtin_sites_form_tables_and_switch_on)
{
	ASSERT_GT(__stop___dyndbg - __start___dyndbg, 0);
	// Boot parameters act once the tables exist; others are ignored.
	std::string cmdline = "quiet dynamic_debug_test.dyndbg=\"func site_in_this_file +p\" x.y=1";
	boot_command_line[cmdline.copy(boot_command_line, cmdline.size())] = '\0';
	EXPECT_EQ(dynamic_debug_init(), 0);
	boot_command_line[0] = '\0';
	EXPECT_EQ(__start___dyndbg[0].flags, 1U) << "enabled by the boot parameter";
	EXPECT_EQ(exec("module dynamic_debug_test -p"), 1);
	EXPECT_TRUE(ddebug_init_success);
	EXPECT_EQ(dynamic_debug_init_control(), 0);

	bool saved = ignore_loglevel;
	ignore_loglevel = true;
	hosted_take_log();
	site_in_this_file(1);
	EXPECT_EQ(hosted_take_log().find("from the macro"), std::string::npos) << "silent by default";
	EXPECT_EQ(exec("module dynamic_debug_test func site_in_this_file +pm"), 1);
	site_in_this_file(2);
	EXPECT_NE(hosted_take_log().find("dynamic_debug_test: from the macro 2\n"), std::string::npos);
	EXPECT_EQ(exec("module dynamic_debug_test -p"), 1);
	site_in_this_file(3);
	EXPECT_EQ(hosted_take_log().find("from the macro"), std::string::npos);
	ignore_loglevel = saved;
	EXPECT_EQ(ddebug_remove_module(__start___dyndbg[0].modname), 0);
}

TEST(DynamicDebugStartup, empty_section_or_failed_allocation)
{
	// A failed table allocation during start-up removes every table again.
	hosted_fail_allocations_after(0);
	EXPECT_EQ(dynamic_debug_init(), 0);
	hosted_fail_allocations_after(-1);
	EXPECT_EQ(exec("module dynamic_debug_test +p"), 0);
	EXPECT_EQ(ddebug_remove_module(__start___dyndbg[0].modname), -ENOENT);
}

} // namespace
