// The symbol table end to end: the link-time generator (scripts/kallsyms.py)
// run over tests/host/kallsyms_fixture.nm, read back by the kernel's lookup
// code. The fixture's addresses stand in for a linked image.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kavro_host.h"

#include <kavro/kallsyms.h>
#include <asm/sections.h>

extern "C" {
int ksym_sprint_symbol(char *buffer, unsigned long address);
int ksym_sprint_symbol_no_offset(char *buffer, unsigned long address);
int ksym_sprint_backtrace(char *buffer, unsigned long address);
extern const unsigned int kallsyms_num_syms;
}

namespace {

constexpr unsigned long text = 0xffffffff81000000UL;
constexpr unsigned long image_end = 0xffffffff81006000UL;
constexpr unsigned long last_symbol = 0xffffffff81005970UL;

struct fixture_symbol {
	unsigned long addr;
	char type;
	std::string name;
};

// The fixture as the generator should keep it: image symbols only.
std::vector<fixture_symbol> fixture()
{
	std::vector<fixture_symbol> v;
	std::ifstream in(KAVRO_SOURCE_DIR "/tests/host/kallsyms_fixture.nm");
	std::string line;
	while (std::getline(in, line)) {
		std::istringstream ls(line);
		std::string addr, type, name;
		ls >> addr >> type >> name;
		if (type == "a" || name.rfind(".L", 0) == 0)
			continue;
		v.push_back({std::stoul(addr, nullptr, 16), type[0], name});
	}
	return v;
}

class Kallsyms : public ::testing::Test {
protected:
	void SetUp() override
	{
		hosted_ksym_image = {text, image_end, 0, 0, 0, 0};
	}
};

std::string sym(int (*fn)(char *, unsigned long), unsigned long addr)
{
	char buf[KSYM_SYMBOL_LEN];
	fn(buf, addr);
	return buf;
}

TEST_F(Kallsyms, every_symbol_expands_to_its_name_in_address_order)
{
	auto want = fixture();
	struct seen {
		std::vector<std::pair<std::string, unsigned long>> v;
	} s;
	kallsyms_on_each_symbol(
		[](void *d, const char *name, unsigned long addr) {
			static_cast<seen *>(d)->v.emplace_back(name, addr);
			return 0;
		},
		&s);
	ASSERT_EQ(s.v.size(), kallsyms_num_syms);
	ASSERT_EQ(s.v.size(), want.size()) << "absolute symbols and local labels are left out";
	for (size_t i = 0; i < want.size(); i++) {
		std::string name = want[i].name;
		if (name.size() > 511)
			name.resize(511);
		if (name.rfind("_Z", 0) == 0)
			continue; // demangled: checked below
		EXPECT_EQ(s.v[i].first, name) << "symbol " << i;
		EXPECT_EQ(s.v[i].second, want[i].addr) << name;
		EXPECT_EQ(kallsyms_sym_address(i), want[i].addr) << name;
		EXPECT_EQ(kallsyms_symbol_type(i), want[i].type) << name << ": type letter";
	}
}

TEST_F(Kallsyms, address_lookups_give_name_offset_and_size)
{
	struct lookup_case {
		const char *what;
		unsigned long addr;
		const char *symbol;	// sprint_symbol
		const char *backtrace;	// sprint_backtrace
		const char *no_offset;	// sprint_symbol_no_offset
	} cases[] = {
		{"start of text, first of three aliases", text, "_text+0x0/0x40", "0xffffffff81000000",
		 "_text"},
		{"inside a function", text + 0x44, "first_alias+0x4/0x30", "first_alias+0x4/0x30",
		 "first_alias"},
		{"return address at the next function's start names the caller", text + 0x70,
		 "print_trace+0x0/0x100", "first_alias+0x30/0x30", "print_trace"},
		{"C++ names are demangled without parameters", text + 0x171, "get_stack+0x1/0x20",
		 "get_stack+0x1/0x20", "get_stack"},
		{"the last symbol runs to the image end", last_symbol + 5, "last_symbol+0x5/0x690",
		 "last_symbol+0x5/0x690", "last_symbol"},
		{"just past the image: only a return address still has a caller", image_end,
		 "0xffffffff81006000", "last_symbol+0x690/0x690", "0xffffffff81006000"},
		{"below the image", text - 1, "0xffffffff80ffffff", "0xffffffff80ffffff",
		 "0xffffffff80ffffff"},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(sym(ksym_sprint_symbol, c.addr), c.symbol) << c.what;
		EXPECT_EQ(sym(ksym_sprint_backtrace, c.addr), c.backtrace) << c.what;
		EXPECT_EQ(sym(ksym_sprint_symbol_no_offset, c.addr), c.no_offset) << c.what;
	}
}

TEST_F(Kallsyms, init_text_symbol_ends_at_the_end_of_init_text)
{
	// Pretend the last symbol lies in init text that ends 0x20 bytes on.
	hosted_ksym_image = {text, image_end, last_symbol, last_symbol + 0x20, last_symbol, image_end};
	unsigned long size = 0, offset = 0;
	ASSERT_EQ(kallsyms_lookup_size_offset(last_symbol + 3, &size, &offset), 1);
	EXPECT_EQ(size, 0x20UL);
	EXPECT_EQ(offset, 3UL);
}

TEST_F(Kallsyms, names_resolve_to_addresses)
{
	auto f = fixture();
	std::map<std::string, unsigned long> first;
	for (const auto &s : f)
		first.emplace(s.name, s.addr);
	struct name_case {
		const char *name;
		unsigned long want;
	} cases[] = {
		{"", 0},
		{"no_such_symbol", 0},
		{"second_alias", text + 0x40},
		{"dup_static", first["dup_static"]},
		{"print_trace", text + 0x70},
		{"last_symbol", last_symbol},
		{"filler_0300_init", first.count("filler_0300_init") ? first["filler_0300_init"] : 0},
		{"filler_0699_walk", first.count("filler_0699_walk") ? first["filler_0699_walk"] : 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(kallsyms_lookup_name(c.name), c.want) << "'" << c.name << "'";

	// Every filler, wherever its 256-symbol block starts.
	for (const auto &s : f) {
		if (s.name.rfind("filler_", 0) == 0)
			ASSERT_EQ(kallsyms_lookup_name(s.name.c_str()), s.addr) << s.name;
	}

	unsigned int start, end;
	ASSERT_EQ(kallsyms_lookup_names("dup_static", &start, &end), 0);
	EXPECT_EQ(end - start, 1u) << "both copies of a duplicated static name are found";
	EXPECT_EQ(kallsyms_lookup_names("nothing", &start, &end), -ESRCH);

	std::vector<unsigned long> matches;
	kallsyms_on_each_match_symbol(
		[](void *d, unsigned long addr) {
			static_cast<std::vector<unsigned long> *>(d)->push_back(addr);
			return 0;
		},
		"dup_static", &matches);
	ASSERT_EQ(matches.size(), 2u);
	EXPECT_EQ(matches[0], first["dup_static"]) << "name-order positions follow address order";
}

TEST_F(Kallsyms, long_names_keep_511_characters)
{
	auto f = fixture();
	for (const auto &s : f) {
		if (s.name.size() < 500)
			continue;
		char buf[KSYM_NAME_LEN];
		ASSERT_EQ(lookup_symbol_name(s.addr, buf), 0);
		EXPECT_EQ(std::string(buf), s.name.substr(0, 511))
			<< "a " << s.name.size() << "-character name";
	}
	char buf[KSYM_NAME_LEN];
	EXPECT_EQ(lookup_symbol_name(image_end + 1, buf), -ERANGE);
	EXPECT_STREQ(buf, "");
}

} // namespace
