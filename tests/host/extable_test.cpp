#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "kavro_host.h"

#include <kavro/extable.h>
#include <kavro/module.h>

// Three entries in the image's own table, out of order, as the linker
// leaves them; their targets are the bytes of fake_text below.
extern "C" char fake_text[4096];
char fake_text[4096];
__asm__(".pushsection __ex_table, \"aw\"\n"
	".balign 4\n"
	".long fake_text + 300 - .\n .long fake_text + 3000 - .\n .long 7\n"
	".long fake_text + 100 - .\n .long fake_text + 1000 - .\n .long 8\n"
	".long fake_text + 200 - .\n .long fake_text + 2000 - .\n .long 9\n"
	".popsection\n");

namespace {

using Triple = std::tuple<unsigned long, unsigned long, int>;

unsigned long text(int off)
{
	return (unsigned long)fake_text + off;
}

void set_entry(exception_table_entry *e, unsigned long insn, unsigned long fixup, int data)
{
	e->insn = (int)(insn - (unsigned long)&e->insn);
	e->fixup = (int)(fixup - (unsigned long)&e->fixup);
	e->data = data;
}

Triple decode(const exception_table_entry *e)
{
	return {ex_to_insn(e), ex_fixup_addr(e), e->data};
}

// Entries are 32-bit displacements, so tables live next to fake_text in
// static storage, not on the heap.
exception_table_entry storage[512];

struct Table {
	exception_table_entry *e;
	size_t n;
	exception_table_entry *data() { return e; }
	size_t size() const { return n; }
	exception_table_entry &operator[](size_t i) { return e[i]; }
	exception_table_entry *begin() { return e; }
	exception_table_entry *end() { return e + n; }
};

// A table whose entry i points at insn_offsets[i], with a fixup and data
// derived from it so that a mixed-up swap shows.
Table table(const std::vector<int> &insn_offsets)
{
	Table t{storage, insn_offsets.size()};
	for (size_t i = 0; i < t.size(); i++)
		set_entry(&t[i], text(insn_offsets[i]), text(insn_offsets[i] + 2048), insn_offsets[i]);
	return t;
}

TEST(Extable, SortKeepsEveryEntryPointingAtItsTargets)
{
	std::vector<std::vector<int>> orders = {
		{},
		{5},
		{9, 1},
		{1, 2, 3, 4},
		{40, 30, 20, 10, 0},
		{7, 3, 7, 1, 9, 3, 2},
	};
	std::mt19937 rng(1);
	std::vector<int> many(300);
	for (size_t i = 0; i < many.size(); i++)
		many[i] = (int)i * 6;
	std::shuffle(many.begin(), many.end(), rng);
	orders.push_back(many);

	for (const auto &order : orders) {
		auto t = table(order);
		std::multiset<Triple> before;
		for (const auto &e : t)
			before.insert(decode(&e));
		sort_extable(t.data(), t.data() + t.size());
		std::multiset<Triple> after;
		for (size_t i = 0; i < t.size(); i++) {
			after.insert(decode(&t[i]));
			if (i)
				EXPECT_LE(ex_to_insn(&t[i - 1]), ex_to_insn(&t[i])) << "entry " << i;
			EXPECT_EQ(ex_fixup_addr(&t[i]), ex_to_insn(&t[i]) + 2048) << "entry " << i;
		}
		EXPECT_EQ(before, after) << "entries changed while moving, " << order.size();
	}
}

TEST(Extable, SearchFindsExactInstructionsOnly)
{
	auto t = table({60, 10, 40, 20, 50, 30});
	sort_extable(t.data(), t.data() + t.size());
	for (int off = 0; off <= 70; off++) {
		const exception_table_entry *e = search_extable(t.data(), t.size(), text(off));
		if (off % 10 == 0 && off >= 10 && off <= 60) {
			ASSERT_NE(e, nullptr) << off;
			EXPECT_EQ(ex_to_insn(e), text(off));
			EXPECT_EQ(e->data, off);
		} else {
			EXPECT_EQ(e, nullptr) << off;
		}
	}
	EXPECT_EQ(search_extable(t.data(), 0, text(10)), nullptr) << "empty table";
}

struct TrimCase {
	std::vector<int> offsets; // below 1000: init text; 1000 and above: core
	std::vector<int> kept;
};

TEST(Extable, TrimDropsInitEntriesAtTheEndsOnly)
{
	std::vector<TrimCase> cases = {
		{{}, {}},
		{{1000, 1100}, {1000, 1100}},
		{{10, 20}, {}},
		{{10, 1000, 20, 1100, 30}, {1000, 20, 1100}},
		{{10, 1000}, {1000}},
		{{1000, 10}, {1000}},
	};
	for (const auto &c : cases) {
		auto t = table(c.offsets);
		module m = {};
		m.mem[MOD_INIT_TEXT] = {fake_text, 1000};
		m.mem[MOD_TEXT] = {fake_text + 1000, 1000};
		m.extable = t.data();
		m.num_exentries = t.size();
		trim_init_extable(&m);
		std::vector<int> kept;
		for (unsigned int i = 0; i < m.num_exentries; i++)
			kept.push_back(m.extable[i].data);
		EXPECT_EQ(kept, c.kept);
	}

	// Init data and init read-only data count as init memory too.
	auto t = table({3500, 1000, 3100});
	module m = {};
	m.mem[MOD_INIT_DATA] = {fake_text + 3000, 200};
	m.mem[MOD_INIT_RODATA] = {fake_text + 3400, 200};
	m.extable = t.data();
	m.num_exentries = t.size();
	trim_init_extable(&m);
	EXPECT_EQ(m.num_exentries, 1u);
	EXPECT_EQ(m.extable, t.data() + 1);
}

TEST(Extable, KernelTableIsSortedAtBootAndSearched)
{
	hosted_take_log();
	sort_main_extable();
	EXPECT_NE(hosted_take_log().find("Sorting __ex_table...\n"), std::string::npos);
	for (int off : {100, 200, 300}) {
		const exception_table_entry *e = search_exception_tables(text(off));
		ASSERT_NE(e, nullptr) << off;
		EXPECT_EQ(ex_fixup_addr(e), text(off * 10));
		EXPECT_EQ(e->data, off == 100 ? 8 : off == 200 ? 9 : 7) << "the entry keeps its data";
	}
	EXPECT_EQ(search_exception_tables(text(150)), nullptr);
	EXPECT_EQ(search_kernel_exception_table(text(200)), search_exception_tables(text(200)));
}

} // namespace
