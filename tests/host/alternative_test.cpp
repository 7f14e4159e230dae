// Boot-time patching over alternatives tables built in host memory: which
// entries apply, nested entries sharing the longest length, direct calls
// through a pointer, NOP folding, and the relocation of branches and
// RIP-relative operands moved from the replacement to the site.
#include <gtest/gtest.h>
#include <cstdint>
#include <vector>

#include "kavro_host.h"
#include <asm/cpufeature.h>
#include <asm/cpuinfo.h>
#include <asm/text-patching.h>
#include <kavro/string.h>

namespace {

void direct_target(void) {}
int rip_target;

using Bytes = std::vector<u8>;

// Sites, replacements and entries in one static block, so that every
// relative offset, also to the test's functions, fits 32 bits.
alignas(64) u8 arena_mem[8192];

struct Arena {
	u8 *mem = arena_mem;
	size_t used = 0;

	u8 *put(const Bytes &b, size_t room = 0)
	{
		u8 *p = mem + used;
		memcpy(p, b.data(), b.size());
		used += std::max(room, b.size()) + 16;
		return p;
	}
};

// The entries live in the arena too.
struct Table {
	struct alt_instr *entries;
	int n = 0;

	explicit Table(Arena &arena)
		: entries(reinterpret_cast<struct alt_instr *>(arena.put({}, 8 * sizeof(struct alt_instr))))
	{
	}

	void add(u8 *site, u8 *repl, unsigned ft_flags, u8 instrlen, u8 repllen)
	{
		struct alt_instr *a = &entries[n++];
		a->instr_offset = (s32)(site - (u8 *)&a->instr_offset);
		a->repl_offset = (s32)(repl - (u8 *)&a->repl_offset);
		a->ft_flags = ft_flags;
		a->instrlen = instrlen;
		a->replacementlen = repllen;
	}
	void apply() { apply_alternatives(entries, entries + n); }
};

Bytes at(const u8 *p, size_t n)
{
	return Bytes(p, p + n);
}

s32 rel32(const u8 *p)
{
	s32 v;
	memcpy(&v, p, 4);
	return v;
}

Bytes with_rel32(Bytes head, const u8 *from_next, const void *target)
{
	s32 d = (s32)((const u8 *)target - from_next);
	head.resize(head.size() + 4);
	memcpy(&head[head.size() - 4], &d, 4);
	return head;
}

constexpr unsigned PRESENT = X86_FEATURE_ALWAYS_SET;
constexpr unsigned ABSENT = X86_FEATURE_CYRIX_ARR;

class Alternatives : public ::testing::Test {
protected:
	void SetUp() override
	{
		set_cpu_cap(&boot_cpu_data, PRESENT);
		__cap_clear(boot_cpu_data.x86_capability, ABSENT);
	}
	Arena arena;
	Table table{arena};
};

TEST_F(Alternatives, WhichEntriesApply)
{
	const Bytes orig = {0xb8, 1, 0, 0, 0}, repl = {0xb8, 2, 0, 0, 0};
	struct {
		unsigned ft_flags;
		u8 want;
	} cases[] = {
		{PRESENT, 2},
		{ALT_NOT(PRESENT), 1},
		{ABSENT, 1},
		{ALT_NOT(ABSENT), 2},
	};
	for (auto &c : cases) {
		u8 *site = arena.put(orig);
		u8 *r = arena.put(repl);
		Table t{arena};
		t.add(site, r, c.ft_flags, 5, 5);
		t.apply();
		EXPECT_EQ(site[1], c.want) << "flags " << std::hex << c.ft_flags;
	}
}

TEST_F(Alternatives, UnpatchedSiteStillGetsItsNopsFolded)
{
	u8 *site = arena.put({0xf3, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90});
	u8 *r = arena.put({0xb8, 2, 0, 0, 0});
	table.add(site, r, ABSENT, 7, 5);
	table.apply();
	// PAUSE is not a NOP; the five NOPs after it become one.
	EXPECT_EQ(at(site, 7), (Bytes{0xf3, 0x90, 0x0f, 0x1f, 0x44, 0x00, 0x00}));
}

TEST_F(Alternatives, NestedEntriesShareTheLongestLength)
{
	u8 *site = arena.put({0xb8, 1, 0, 0, 0, 0x90, 0x90});
	u8 *r1 = arena.put({0xb8, 2, 0, 0, 0});
	u8 *r2 = arena.put({0xb8, 3, 0, 0, 0, 0x90, 0x90});
	table.add(site, r1, PRESENT, 5, 5);
	table.add(site, r2, PRESENT, 7, 7);
	table.apply();
	EXPECT_EQ(table.entries[0].instrlen, 7);
	EXPECT_EQ(table.entries[1].instrlen, 7);
	EXPECT_EQ(at(site, 7), (Bytes{0xb8, 3, 0, 0, 0, 0x66, 0x90}));
}

TEST_F(Alternatives, DirectCallThroughPointer)
{
	struct {
		void (*ptr)(void);
		void (*want)(void); // nullptr: a 6-byte NOP
	} cases[] = {
		{nullptr, BUG_func},
		{direct_target, direct_target},
		{nop_func, nullptr},
	};
	for (auto &c : cases) {
		u8 *slot = arena.put({}, sizeof(c.ptr));
		memcpy(slot, &c.ptr, sizeof(c.ptr));
		u8 *site = arena.put({}, 6);
		memcpy(site, with_rel32({0xff, 0x15}, site + 6, slot).data(), 6);
		u8 *r = arena.put({}, 5);
		memcpy(r, with_rel32({0xe8}, r + 5, (const void *)BUG_func).data(), 5);
		Table t{arena};
		t.add(site, r, PRESENT | (ALT_FLAG_DIRECT_CALL << ALT_FLAGS_SHIFT), 6, 5);
		t.apply();
		if (!c.want) {
			EXPECT_EQ(at(site, 6), (Bytes{0x66, 0x0f, 0x1f, 0x44, 0x00, 0x00}));
			continue;
		}
		EXPECT_EQ(site[0], 0xe8);
		EXPECT_EQ(site + 5 + rel32(site + 1), (u8 *)c.want);
		EXPECT_EQ(site[5], 0x90);
	}
}

TEST_F(Alternatives, RipRelativeLoadAndCallWorkAtTheSite)
{
	// lea rip_target(%rip), %rdi; call direct_target -- assembled at r.
	u8 *site = arena.put(Bytes(12, 0x90));
	u8 *r = arena.put({}, 12);
	Bytes code = with_rel32({0x48, 0x8d, 0x3d}, r + 7, &rip_target);
	Bytes call = with_rel32({0xe8}, r + 12, (const void *)direct_target);
	code.insert(code.end(), call.begin(), call.end());
	memcpy(r, code.data(), code.size());
	table.add(site, r, PRESENT, 12, 12);
	table.apply();
	EXPECT_EQ(site + 7 + rel32(site + 3), (u8 *)&rip_target);
	EXPECT_EQ(site + 12 + rel32(site + 8), (u8 *)direct_target);
}

TEST_F(Alternatives, JumpsOutAreRelocatedAndShortenedJumpsInAreKept)
{
	// A near jump to 20 bytes past the site's start: at the site the
	// displacement fits a byte, so it becomes EB plus INT3 padding.
	u8 *site = arena.put(Bytes(5, 0x90));
	u8 *r = arena.put({}, 5);
	memcpy(r, with_rel32({0xe9}, r + 5, site + 20).data(), 5);
	table.add(site, r, PRESENT, 5, 5);

	// A short jump to the end of its replacement stays as it is.
	u8 *site2 = arena.put(Bytes(4, 0x90));
	u8 *r2 = arena.put({0xeb, 0x00, 0x66, 0x90});
	table.add(site2, r2, PRESENT, 4, 4);

	// A near conditional jump out of the replacement keeps its target.
	u8 *site3 = arena.put(Bytes(6, 0x90));
	u8 *r3 = arena.put({}, 6);
	memcpy(r3, with_rel32({0x0f, 0x84}, r3 + 6, (const void *)direct_target).data(), 6);
	table.add(site3, r3, PRESENT, 6, 6);

	table.apply();
	EXPECT_EQ(at(site, 5), (Bytes{0xeb, 18, 0xcc, 0xcc, 0xcc}));
	EXPECT_EQ(site + 2 + (s8)site[1], site + 20);
	EXPECT_EQ(at(site2, 4), (Bytes{0xeb, 0x00, 0x66, 0x90}));
	EXPECT_EQ(site3 + 6 + rel32(site3 + 2), (u8 *)direct_target);
}

TEST(OptimizeNops, RunsBecomeOneNopOrAJumpOverTraps)
{
	struct {
		size_t len;
		Bytes head;
	} cases[] = {
		{1, {0x90}},
		{11, {0x66, 0x66, 0x2e, 0x0f, 0x1f, 0x84, 0, 0, 0, 0, 0}},
		{13, {0xeb, 0x0b}},
		{127, {0xeb, 0x7d}},
		{128, {0xe9, 0x7b, 0, 0, 0}},
	};
	for (auto &c : cases) {
		Bytes buf(c.len, 0x90);
		optimize_nops(buf.data(), buf.data(), buf.size());
		EXPECT_EQ(Bytes(buf.begin(), buf.begin() + c.head.size()), c.head) << c.len << " NOPs";
		for (size_t i = c.head.size(); i < c.len; i++)
			EXPECT_EQ(buf[i], 0xcc) << c.len << " NOPs, byte " << i;
	}
	// Mixed long NOPs and one-byte NOPs after an instruction fold together;
	// an undecodable instruction ends the walk and leaves the rest alone.
	Bytes mixed = {0xc3, 0x0f, 0x1f, 0x00, 0x90, 0x66, 0x0f, 0x38, 0x0c, 0xc0, 0x90, 0x90};
	optimize_nops(mixed.data(), mixed.data(), mixed.size());
	EXPECT_EQ(mixed, (Bytes{0xc3, 0x0f, 0x1f, 0x40, 0x00, 0x66, 0x0f, 0x38, 0x0c, 0xc0, 0x90, 0x90}));
}

} // namespace
