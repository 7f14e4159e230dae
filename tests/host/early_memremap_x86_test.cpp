// The x86 side of early memory mappings: the protections of the explicitly
// encrypted, decrypted and write-protected forms, and the encrypted-or-shared
// choice for every early memremap, through the real generic windows.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <string>

#include "mm_test_support.h"

#include <kavro/cc_platform.h>
#include <kavro/early_ioremap.h>
#include <asm/e820/api.h>
#include <asm/early_ioremap.h>
#include <asm/fixmap.h>
#include <asm/page_cache_mode.h>
#include <asm/setup.h>

#include "../../init/boot_stages.h"

namespace {

constexpr unsigned long MiB = 1UL << 20;
constexpr u64 ENC = 1UL << 47;
constexpr u64 KERNEL_DATA = 0x8000000000000163ULL; // present, RW, A, D, global, NX

SimulatedPhysicalMemory ram(16 * MiB);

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

u64 last_prot;
bool has_mem_encrypt, has_host_encrypt, has_guest_encrypt;

} // namespace

extern "C" {
enum system_states system_state = SYSTEM_BOOTING;

// After the switch to the final tables, windows are set through here: the
// slot's host page is mapped onto simulated RAM.
void native_set_fixmap(unsigned int idx, phys_addr_t phys, pgprot_t flags)
{
	void *addr = (void *)fix_to_virt(idx);
	void *r;
	if (pgprot_val(flags)) {
		last_prot = pgprot_val(flags);
		r = ::mmap(addr, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, hosted_ram_fd,
			   (off_t)phys);
	} else {
		r = ::mmap(addr, PAGE_SIZE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
	}
	if (r == MAP_FAILED)
		std::abort();
}

bool cc_platform_has(enum cc_attr attr)
{
	switch (attr) {
	case CC_ATTR_MEM_ENCRYPT: return has_mem_encrypt;
	case CC_ATTR_HOST_MEM_ENCRYPT: return has_host_encrypt;
	case CC_ATTR_GUEST_MEM_ENCRYPT: return has_guest_encrypt;
	default: return false;
	}
}
}

namespace {

class EarlyMemremapX86 : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		sme_me_mask = ENC;
		early_ioremap_setup();
		early_ioremap_reset();
	}
	static void TearDownTestSuite()
	{
		sme_me_mask = 0;
	}
	void SetUp() override
	{
		has_mem_encrypt = has_host_encrypt = has_guest_encrypt = false;
		boot_params.hdr.setup_data = 0;
		e820_table->nr_entries = 0;
		e820__range_add(0, 15 * MiB, E820_TYPE_RAM);
		e820__range_add(15 * MiB, MiB, E820_TYPE_RESERVED);
		hosted_take_log();
	}
	void TearDown() override
	{
		EXPECT_EQ(check_early_ioremap_leak(), 0) << "a window was left mapped";
	}
};

TEST_F(EarlyMemremapX86, explicit_forms_carry_their_protections)
{
	struct {
		const char *name;
		void *(*map)(resource_size_t, unsigned long);
		u64 prot;
	} cases[] = {
		{"encrypted", early_memremap_encrypted, KERNEL_DATA | ENC},
		{"decrypted", early_memremap_decrypted, KERNEL_DATA},
	};
	for (const auto &c : cases) {
		last_prot = 0;
		void *p = c.map(0x100000, 64);
		ASSERT_NE(p, nullptr) << c.name;
		EXPECT_EQ(last_prot, c.prot) << c.name;
		early_memunmap(p, 64);
	}
}

TEST_F(EarlyMemremapX86, write_protected_forms_need_a_write_protect_slot)
{
	u16 saved_cm[_PAGE_CACHE_MODE_NUM];
	u8 saved_pte[8];
	__builtin_memcpy(saved_cm, __cachemode2pte_tbl, sizeof(saved_cm));
	__builtin_memcpy(saved_pte, __pte2cachemode_tbl, sizeof(saved_pte));

	EXPECT_EQ(early_memremap_encrypted_wp(0x100000, 64), nullptr) << "no WP slot yet";
	EXPECT_EQ(early_memremap_decrypted_wp(0x100000, 64), nullptr) << "no WP slot yet";

	update_cache_mode_entry(5, _PAGE_CACHE_MODE_WP);
	void *p = early_memremap_encrypted_wp(0x100000, 64);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(last_prot, KERNEL_DATA | ENC | 0x88);
	early_memunmap(p, 64);
	p = early_memremap_decrypted_wp(0x100000, 64);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(last_prot, KERNEL_DATA | 0x88);
	early_memunmap(p, 64);

	__builtin_memcpy(__cachemode2pte_tbl, saved_cm, sizeof(saved_cm));
	__builtin_memcpy(__pte2cachemode_tbl, saved_pte, sizeof(saved_pte));
}

// A boot-loader chain: a plain record at 2 MiB, then an indirect record at
// 3 MiB that describes 8 KiB at 5 MiB.
void build_setup_data_chain()
{
	auto *a = static_cast<struct setup_data *>(__va(2 * MiB));
	a->next = 3 * MiB;
	a->type = 1;
	a->len = 0x100;
	auto *b = static_cast<struct setup_data *>(__va(3 * MiB));
	b->next = 0;
	b->type = SETUP_INDIRECT;
	b->len = sizeof(struct setup_indirect);
	auto *ind = reinterpret_cast<struct setup_indirect *>(b->data);
	ind->type = 5;
	ind->len = 0x2000;
	ind->addr = 5 * MiB;
	boot_params.hdr.setup_data = 2 * MiB;
}

bool encrypted(resource_size_t phys)
{
	u64 prot = pgprot_val(early_memremap_pgprot_adjust(phys, 64, __pgprot(KERNEL_DATA | ENC)));
	EXPECT_EQ(prot & ~ENC, KERNEL_DATA) << "only the encryption bit may change";
	return prot & ENC;
}

TEST_F(EarlyMemremapX86, encryption_choice_by_platform_and_range)
{
	build_setup_data_chain();
	struct Case {
		const char *name;
		bool mem, host, guest;
		resource_size_t phys;
		bool encrypted;
	} cases[] = {
		{"no encryption: unchanged", false, false, false, 4 * MiB, true},
		{"host: ordinary RAM is encrypted", true, true, false, 4 * MiB, true},
		{"host: a setup_data record is shared", true, true, false, 2 * MiB, false},
		{"host: data inside a record is shared", true, true, false, 2 * MiB + 0x80, false},
		{"host: just past a record is encrypted", true, true, false, 2 * MiB + 0x200, true},
		{"host: the range an indirect record names is shared", true, true, false, 5 * MiB + 0x800, false},
		{"host: firmware-reserved memory is shared", true, true, false, 15 * MiB, false},
		{"guest: setup data is not looked for", true, false, true, 2 * MiB, true},
		{"guest: firmware-reserved memory stays encrypted", true, false, true, 15 * MiB, true},
	};
	for (const auto &c : cases) {
		has_mem_encrypt = c.mem;
		has_host_encrypt = c.host;
		has_guest_encrypt = c.guest;
		EXPECT_EQ(encrypted(c.phys), c.encrypted) << c.name;
	}
	EXPECT_EQ(hosted_take_log().find("WARNING"), std::string::npos);
}

TEST_F(EarlyMemremapX86, unmappable_setup_data_counts_as_not_setup_data)
{
	build_setup_data_chain();
	has_mem_encrypt = has_host_encrypt = true;

	void *busy[FIX_BTMAPS_SLOTS];
	for (auto &p : busy)
		p = early_memremap(8 * MiB, 16);
	hosted_take_log();
	EXPECT_TRUE(encrypted(2 * MiB + 0x80));
	std::string log = hosted_take_log();
	EXPECT_NE(log.find("failed to early memremap setup_data entry"), std::string::npos) << log;
	for (auto &p : busy)
		early_memunmap(p, 16);
}

} // namespace
