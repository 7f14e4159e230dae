#include <gtest/gtest.h>

#include <sys/mman.h>
#include <map>
#include <string>
#include <vector>

#include "mm_test_support.h"

#include <kavro/early_ioremap.h>
#include <asm/fixmap.h>

#include "../../init/boot_stages.h"

namespace {

constexpr unsigned long MiB = 1UL << 20;
constexpr u64 ENC = 1UL << 47; // a memory-encryption bit, to see who adds it

SimulatedPhysicalMemory ram(16 * MiB);

// The fixmap area: host address space whose pages the setters below map
// onto simulated RAM, like the kernel's setters map them onto memory.
struct FixmapArea {
	FixmapArea()
	{
		size_t bytes = (size_t)__end_of_fixed_addresses << PAGE_SHIFT;
		void *p = ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (p == MAP_FAILED)
			std::abort();
		hosted_fixaddr_top = (unsigned long)p + bytes - PAGE_SIZE;
	}
} area;

struct SetCall {
	bool late;
	unsigned int idx;
	u64 phys;
	u64 prot;
};
std::vector<SetCall> calls;
std::map<unsigned int, u64> live; // idx -> phys of the entries now set
int adjust_calls;

void set_entry(bool late, unsigned int idx, u64 phys, pgprot_t prot)
{
	calls.push_back({late, idx, phys, pgprot_val(prot)});
	void *addr = (void *)fix_to_virt(idx);
	void *r;
	if (pgprot_val(prot)) {
		r = ::mmap(addr, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, hosted_ram_fd,
			   (off_t)phys);
		live[idx] = phys;
	} else {
		r = ::mmap(addr, PAGE_SIZE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
		live.erase(idx);
	}
	if (r == MAP_FAILED)
		std::abort();
}

} // namespace

// The architecture's side, as the kernel's x86 code provides it.
extern "C" {
enum system_states system_state = SYSTEM_BOOTING;

void __early_set_fixmap(enum fixed_addresses idx, phys_addr_t phys, pgprot_t flags)
{
	set_entry(false, idx, phys, flags);
}

void native_set_fixmap(unsigned int idx, phys_addr_t phys, pgprot_t flags)
{
	set_entry(true, idx, phys, flags);
}

pgprot_t early_memremap_pgprot_adjust(resource_size_t phys_addr, unsigned long size, pgprot_t prot)
{
	adjust_calls++;
	return prot;
}
}

namespace {

std::string take_log()
{
	return hosted_take_log();
}

bool has(const std::string &log, const std::string &what)
{
	return log.find(what) != std::string::npos;
}

// Fills simulated RAM at phys with a recognisable pattern.
void fill(u64 phys, size_t len)
{
	auto *p = static_cast<unsigned char *>(__va(phys));
	for (size_t i = 0; i < len; i++)
		p[i] = (unsigned char)((phys + i) * 7 + 3);
}

unsigned char expected(u64 phys)
{
	return (unsigned char)(phys * 7 + 3);
}

class EarlyIoremap : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		// The hosted paging state has no encryption bit; turn one on to
		// see which protections carry it.
		sme_me_mask = ENC;
		early_ioremap_setup();
	}
	void SetUp() override
	{
		calls.clear();
		adjust_calls = 0;
		take_log();
	}
	void TearDown() override
	{
		EXPECT_EQ(check_early_ioremap_leak(), 0) << "a test left a window mapped";
		EXPECT_TRUE(live.empty()) << live.size() << " fixmap entries left set";
	}
};

TEST_F(EarlyIoremap, last_byte_of_a_page_uses_one_page_of_the_first_window)
{
	const u64 phys = 0x123fff;
	fill(phys, 1);
	auto *p = static_cast<unsigned char *>(early_memremap(phys, 1));
	ASSERT_NE(p, nullptr);
	EXPECT_EQ((unsigned long)p, fix_to_virt(FIX_BTMAP_BEGIN) + 0xfff);
	EXPECT_EQ(*p, expected(phys));
	ASSERT_EQ(calls.size(), 1u);
	EXPECT_EQ(calls[0].idx, 0x5ffu);
	EXPECT_EQ(calls[0].phys, 0x123000u);

	early_memunmap(p, 1);
	ASSERT_EQ(calls.size(), 2u);
	EXPECT_EQ(calls[1].idx, 0x5ffu);
	EXPECT_EQ(calls[1].prot, 0u) << "unmapping writes an empty entry";
	EXPECT_EQ(take_log(), "");
}

TEST_F(EarlyIoremap, multi_page_range_is_contiguous_in_ascending_addresses)
{
	const u64 phys = 0x200010;
	const size_t len = 3 * PAGE_SIZE;
	fill(phys, len);
	auto *p = static_cast<unsigned char *>(early_memremap(phys, len));
	ASSERT_NE(p, nullptr);
	ASSERT_EQ(calls.size(), 4u) << "an offset of 16 bytes spills into a fourth page";
	for (unsigned int k = 0; k < 4; k++) {
		EXPECT_EQ(calls[k].idx, 0x5ffu - k);
		EXPECT_EQ(calls[k].phys, 0x200000u + k * PAGE_SIZE);
	}
	bool same = true;
	for (size_t i = 0; i < len; i++)
		same &= p[i] == expected(phys + i);
	EXPECT_TRUE(same) << "bytes read through the window differ from RAM";
	early_memunmap(p, len);
	EXPECT_EQ(calls.size(), 8u);
}

TEST_F(EarlyIoremap, windows_are_256k_apart_and_a_ninth_mapping_finds_no_slot)
{
	std::vector<void *> maps;
	for (int i = 0; i < FIX_BTMAPS_SLOTS; i++) {
		void *p = early_ioremap(0x300000 + i * PAGE_SIZE, 8);
		ASSERT_NE(p, nullptr);
		EXPECT_EQ((unsigned long)p, fix_to_virt(FIX_BTMAP_BEGIN) + i * 256 * 1024);
		maps.push_back(p);
	}
	EXPECT_EQ(early_ioremap(0x400000, 8), nullptr);
	std::string log = take_log();
	// (The address itself is printed by the kernel's %pa, not the host's printf.)
	EXPECT_TRUE(has(log, "__early_ioremap(")) << log;
	EXPECT_TRUE(has(log, ", 00000008) not found slot")) << log;
	EXPECT_TRUE(has(log, "WARNING")) << log;

	// A freed window is the next one handed out.
	early_iounmap(maps[3], 8);
	void *again = early_ioremap(0x500000, 8);
	EXPECT_EQ(again, maps[3]);
	for (void *p : maps)
		early_iounmap(p, 8);
}

TEST_F(EarlyIoremap, more_than_64_pages_fails_but_copy_splits_into_windows)
{
	const u64 src = 0x200001;
	const size_t len = 256 * 1024; // 65 pages from one byte into a page
	EXPECT_EQ(early_memremap(src, len), nullptr);
	EXPECT_TRUE(has(take_log(), "WARNING"));
	EXPECT_TRUE(calls.empty());

	fill(src, len);
	std::vector<unsigned char> buf(len);
	copy_from_early_mem(buf.data(), src, len);
	bool same = true;
	for (size_t i = 0; i < len; i++)
		same &= buf[i] == expected(src + i);
	EXPECT_TRUE(same);
	size_t mapped = 0;
	for (const auto &c : calls)
		mapped += c.prot != 0;
	EXPECT_EQ(mapped, 65u) << "one full window and one more page";
	EXPECT_EQ(take_log(), "");
}

TEST_F(EarlyIoremap, empty_and_wrapping_ranges_are_refused)
{
	EXPECT_EQ(early_memremap(0x1000, 0), nullptr);
	EXPECT_TRUE(has(take_log(), "WARNING"));
	EXPECT_EQ(early_memremap(~0ULL - 10, 100), nullptr);
	EXPECT_TRUE(has(take_log(), "WARNING"));
	EXPECT_TRUE(calls.empty());
}

TEST_F(EarlyIoremap, unmap_with_another_size_warns_and_keeps_the_window)
{
	void *p = early_memremap(0x100000, 100);
	ASSERT_NE(p, nullptr);
	early_memunmap(p, 200);
	std::string log = take_log();
	EXPECT_TRUE(has(log, "size not consistent 00000064")) << log;
	EXPECT_EQ(live.size(), 1u) << "the entry stays";

	EXPECT_EQ(check_early_ioremap_leak(), 1);
	log = take_log();
	EXPECT_TRUE(has(log, "Debug warning: early ioremap leak of 1 areas detected.")) << log;

	early_memunmap(p, 100);
	EXPECT_EQ(take_log(), "");
}

TEST_F(EarlyIoremap, unmap_of_an_unknown_address_warns)
{
	void *p = early_memremap(0x100000, 100);
	early_memunmap(static_cast<char *>(p) + 1, 100);
	EXPECT_TRUE(has(take_log(), "not found slot"));
	early_memunmap(p, 100);
}

TEST_F(EarlyIoremap, each_form_maps_with_its_own_protection)
{
	struct {
		const char *name;
		void *(*map)(resource_size_t, unsigned long);
		u64 prot;
		int adjusted;
	} cases[] = {
		{"early_ioremap", early_ioremap, pgprot_val(FIXMAP_PAGE_IO), 0},
		{"early_memremap", early_memremap, pgprot_val(PAGE_KERNEL), 1},
		{"early_memremap_ro", early_memremap_ro, pgprot_val(PAGE_KERNEL_RO), 1},
	};
	for (const auto &c : cases) {
		calls.clear();
		adjust_calls = 0;
		void *p = c.map(0x180000, 16);
		ASSERT_FALSE(calls.empty()) << c.name;
		EXPECT_EQ(calls[0].prot, c.prot) << c.name;
		EXPECT_EQ(adjust_calls, c.adjusted) << c.name;
		early_memunmap(p, 16);
	}
	EXPECT_FALSE(pgprot_val(FIXMAP_PAGE_IO) & ENC) << "device memory is never encrypted";
	EXPECT_TRUE(pgprot_val(PAGE_KERNEL) & ENC);

	calls.clear();
	adjust_calls = 0;
	void *p = early_memremap_prot(0x180000, 16, 0x63);
	EXPECT_EQ(calls[0].prot, 0x63u) << "raw protection, not adjusted";
	EXPECT_EQ(adjust_calls, 0);
	early_memunmap(p, 16);
}

TEST_F(EarlyIoremap, mapping_while_running_warns)
{
	system_state = SYSTEM_RUNNING;
	void *p = early_memremap(0x100000, 8);
	system_state = SYSTEM_BOOTING;
	EXPECT_TRUE(has(take_log(), "WARNING"));
	EXPECT_NE(p, nullptr) << "the warning does not refuse the mapping";
	early_memunmap(p, 8);
}

// Must stay last: the switch to the final page tables cannot be undone.
TEST_F(EarlyIoremap, zz_after_reset_entries_go_through_the_ordinary_setter)
{
	early_ioremap_reset();
	fill(0x140000, 8);
	auto *p = static_cast<unsigned char *>(early_memremap(0x140000, 8));
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(p[0], expected(0x140000));
	early_memunmap(p, 8);
	ASSERT_EQ(calls.size(), 2u);
	EXPECT_TRUE(calls[0].late && calls[1].late);
	EXPECT_EQ(calls[1].prot, 0u);
}

} // namespace
