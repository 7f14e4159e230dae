// Early cpio search over archives built here in the "newc" format, and
// the firmware subtable walker over hand-built ACPI and CDAT tables.
#include <cstdint>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "kavro_host.h"

#include <kavro/earlycpio.h>
#include <kavro/errno.h>
#include <kavro/fw_table.h>

namespace {

using Bytes = std::vector<uint8_t>;

void pad4(Bytes &b)
{
	while (b.size() % 4)
		b.push_back(0);
}

void add_entry(Bytes &b, const std::string &name, unsigned mode, const std::string &data,
	       const char *magic = "070701", int namesize_adjust = 0)
{
	std::string hdr = magic;
	for (unsigned v : {1u, mode, 0u, 0u, 1u, 0u, (unsigned)data.size(), 0u, 0u, 0u, 0u,
			   (unsigned)(name.size() + 1 + namesize_adjust), 0u})
		for (int shift = 28; shift >= 0; shift -= 4)
			hdr += "0123456789ABCDEF"[(v >> shift) & 0xf];
	b.insert(b.end(), hdr.begin(), hdr.end());
	b.insert(b.end(), name.begin(), name.end());
	b.push_back(0);
	pad4(b);
	b.insert(b.end(), data.begin(), data.end());
	pad4(b);
}

void add_trailer(Bytes &b)
{
	add_entry(b, "TRAILER!!!", 0, "");
}

constexpr unsigned REG = 0100644, DIR = 040755;

Bytes sample_archive()
{
	Bytes b;
	add_entry(b, "kernel", DIR, "");
	add_entry(b, "kernel/x86", DIR, "");
	add_entry(b, "kernel/x86/microcode", DIR, "");
	add_entry(b, "kernel/x86/microcode/", DIR, "");
	add_entry(b, "kernel/x86/microcode/GenuineIntel.bin", REG, "intel-ucode");
	add_entry(b, "kernel/x86/microcode/AuthenticAMD.bin", REG, "amd");
	add_trailer(b);
	return b;
}

std::string contents(const struct cpio_data &cd)
{
	return std::string((const char *)cd.data, cd.size);
}

TEST(EarlyCpio, finds_regular_file_under_prefix_and_skips_directories)
{
	Bytes b = sample_archive();
	long next = -1;
	struct cpio_data cd = find_cpio_data("kernel/x86/microcode/", b.data(), b.size(), &next);
	ASSERT_NE(cd.data, nullptr);
	EXPECT_EQ(std::string(cd.name), "GenuineIntel.bin");
	EXPECT_EQ(contents(cd), "intel-ucode");
	EXPECT_EQ(next % 4, 0);

	// Continue after the found file.
	struct cpio_data cd2 = find_cpio_data("kernel/x86/microcode/", b.data() + next, b.size() - next, nullptr);
	ASSERT_NE(cd2.data, nullptr);
	EXPECT_EQ(std::string(cd2.name), "AuthenticAMD.bin");
	EXPECT_EQ(contents(cd2), "amd");

	EXPECT_EQ(find_cpio_data("kernel/arm/", b.data(), b.size(), nullptr).data, nullptr);
	struct cpio_data exact = find_cpio_data("kernel/x86/microcode/AuthenticAMD.bin", b.data(), b.size(), nullptr);
	ASSERT_NE(exact.data, nullptr);
	EXPECT_EQ(std::string(exact.name), "");
}

TEST(EarlyCpio, leading_and_inter_archive_zero_padding_is_skipped)
{
	Bytes b(8, 0);
	Bytes first;
	add_entry(first, "a/one", REG, "1");
	add_trailer(first);
	b.insert(b.end(), first.begin(), first.end());
	b.insert(b.end(), 12, 0);
	Bytes second;
	add_entry(second, "b/two", REG, "22");
	add_trailer(second);
	b.insert(b.end(), second.begin(), second.end());

	long next = -1;
	struct cpio_data cd = find_cpio_data("a/", b.data(), b.size(), &next);
	ASSERT_NE(cd.data, nullptr);
	EXPECT_EQ((uint8_t *)cd.data - b.data(), 8 + 116) << "found as if the archive started 8 bytes later";
	EXPECT_EQ(contents(cd), "1");
	cd = find_cpio_data("b/", b.data(), b.size(), nullptr);
	ASSERT_NE(cd.data, nullptr);
	EXPECT_EQ(contents(cd), "22");
}

TEST(EarlyCpio, damaged_or_truncated_archives_are_not_found)
{
	Bytes good;
	add_entry(good, "dir/file", REG, "0123456789");
	add_trailer(good);
	struct Case {
		const char *what;
		Bytes bytes;
	};
	std::vector<Case> cases;
	cases.push_back({"data running past the length", Bytes(good.begin(), good.begin() + 125)});
	Bytes bad_magic;
	add_entry(bad_magic, "dir/file", REG, "x", "070703");
	cases.push_back({"unknown magic", bad_magic});
	Bytes bad_digit = good;
	bad_digit[20] = 'g';
	cases.push_back({"non-hex header character", bad_digit});
	Bytes huge_name;
	add_entry(huge_name, "dir/file", REG, "x", "070701", 0x7ffffff0);
	cases.push_back({"name size far past the end", huge_name});
	cases.push_back({"header only", Bytes(good.begin(), good.begin() + 110)});
	for (auto &c : cases) {
		// Exact-size heap copy: ASan reports any read past the end.
		std::vector<uint8_t> *copy = new std::vector<uint8_t>(c.bytes);
		EXPECT_EQ(find_cpio_data("dir/", copy->data(), copy->size(), nullptr).data, nullptr) << c.what;
		delete copy;
	}

	Bytes crc_magic;
	add_entry(crc_magic, "dir/file", REG, "crc", "070702");
	EXPECT_NE(find_cpio_data("dir/", crc_magic.data(), crc_magic.size(), nullptr).data, nullptr)
		<< "070702 (with checksums) is accepted";
}

TEST(EarlyCpio, long_names_are_cut_with_a_warning)
{
	Bytes b;
	add_entry(b, "p/0123456789abcdefXYZ", REG, "d");
	add_trailer(b);
	hosted_take_log();
	struct cpio_data cd = find_cpio_data("p/", b.data(), b.size(), nullptr);
	ASSERT_NE(cd.data, nullptr);
	EXPECT_EQ(std::string(cd.name), "0123456789abcdefX");
	EXPECT_NE(hosted_take_log().find("File p/0123456789abcdefXYZ exceeding MAX_CPIO_FILE_NAME [18]"),
		  std::string::npos);

	// 16 characters after the prefix (17 with the NUL) do not warn.
	Bytes fits;
	add_entry(fits, "p/0123456789abcdef", REG, "d");
	cd = find_cpio_data("p/", fits.data(), fits.size(), nullptr);
	EXPECT_EQ(std::string(cd.name), "0123456789abcdef");
	EXPECT_EQ(hosted_take_log().find("exceeding"), std::string::npos);
}

// ---- Subtable walker ----

struct Table {
	Bytes b;
	explicit Table(const char *sig, size_t header = 36)
	{
		b.resize(header, 0);
		if (header == 36)
			std::copy(sig, sig + 4, b.begin());
	}
	void entry_common(uint8_t type, uint8_t len)
	{
		b.push_back(type);
		b.push_back(len);
		b.resize(b.size() + len - 2, 0xee);
	}
	void entry16(uint8_t type, uint16_t len, bool prmt = false)
	{
		if (prmt) {
			b.push_back(1);
			b.push_back(0);
		} else {
			b.push_back(type);
			b.push_back(0);
		}
		b.push_back(len & 0xff);
		b.push_back(len >> 8);
		if (len >= 4)
			b.resize(b.size() + len - 4, 0xee);
	}
	void entry_hmat(uint16_t type, uint32_t len)
	{
		b.push_back(type & 0xff);
		b.push_back(type >> 8);
		b.push_back(0);
		b.push_back(0);
		for (int i = 0; i < 4; i++)
			b.push_back((len >> (8 * i)) & 0xff);
		b.resize(b.size() + len - 8, 0xee);
	}
	union fw_table_header *finish(bool cdat = false)
	{
		uint32_t len = b.size();
		size_t at = cdat ? 0 : 4;
		for (int i = 0; i < 4; i++)
			b[at + i] = (len >> (8 * i)) & 0xff;
		return reinterpret_cast<union fw_table_header *>(b.data());
	}
};

std::vector<unsigned long> seen;

int record_handler(union acpi_subtable_headers *h, const unsigned long end)
{
	seen.push_back((unsigned long)h);
	return 0;
}

int failing_handler(union acpi_subtable_headers *h, const unsigned long end)
{
	return -5;
}

int arg_handler(union acpi_subtable_headers *h, void *arg, const unsigned long end)
{
	++*static_cast<int *>(arg);
	return 0;
}

TEST(FwTable, common_entries_are_dispatched_by_type)
{
	Table t("APIC", 44);
	std::copy("APIC", "APIC" + 4, t.b.begin());
	t.entry_common(0, 8);
	t.entry_common(1, 12);
	t.entry_common(0, 8);
	t.entry_common(9, 16);
	union fw_table_header *h = t.finish();
	int ones = 0;
	struct acpi_subtable_proc proc[2] = {{0, record_handler, nullptr, nullptr, 0},
					      {1, nullptr, arg_handler, &ones, 0}};
	seen.clear();
	EXPECT_EQ(acpi_parse_entries_array("APIC", 44, h, 0, proc, 2, 0), 3);
	EXPECT_EQ(proc[0].count, 2);
	EXPECT_EQ(proc[1].count, 1);
	EXPECT_EQ(ones, 1);
	ASSERT_EQ(seen.size(), 2u);
	EXPECT_EQ(seen[0], (unsigned long)t.b.data() + 44);
	EXPECT_EQ(seen[1], (unsigned long)t.b.data() + 44 + 20);

	// max_length cuts the walk short.
	proc[0].count = proc[1].count = 0;
	EXPECT_EQ(acpi_parse_entries_array("APIC", 44, h, 44 + 8 + 12, proc, 2, 0), 2);
}

TEST(FwTable, entry_limit_counts_all_and_warns)
{
	Table t("SRAT");
	for (int i = 0; i < 5; i++)
		t.entry_common(3, 10);
	union fw_table_header *h = t.finish();
	struct acpi_subtable_proc proc = {3, record_handler, nullptr, nullptr, 0};
	seen.clear();
	hosted_take_log();
	EXPECT_EQ(acpi_parse_entries_array("SRAT", 36, h, 0, &proc, 1, 2), 5);
	EXPECT_EQ(seen.size(), 2u) << "handler runs for the first two only";
	EXPECT_EQ(proc.count, 5);
	EXPECT_NE(hosted_take_log().find("[SRAT:0x03] ignored 3 entries of 5 found"), std::string::npos);
}

TEST(FwTable, zero_length_and_failing_handlers_end_the_walk)
{
	Table t("CEDT");
	t.entry16(1, 8);
	t.entry16(1, 0);
	t.entry16(1, 8);
	union fw_table_header *h = t.finish();
	struct acpi_subtable_proc proc = {1, record_handler, nullptr, nullptr, 0};
	seen.clear();
	hosted_take_log();
	EXPECT_EQ(acpi_parse_entries_array("CEDT", 36, h, 0, &proc, 1, 0), -EINVAL);
	EXPECT_EQ(seen.size(), 2u) << "the first and the zero-length entry were handled";
	EXPECT_NE(hosted_take_log().find("[CEDT:0x01] Invalid zero length"), std::string::npos);

	Table f("CEDT");
	f.entry16(1, 8);
	h = f.finish();
	struct acpi_subtable_proc failing = {1, failing_handler, nullptr, nullptr, 0};
	EXPECT_EQ(acpi_parse_entries_array("CEDT", 36, h, 0, &failing, 1, 0), -EINVAL);
	struct acpi_subtable_proc none = {1, nullptr, nullptr, nullptr, 0};
	EXPECT_EQ(acpi_parse_entries_array("CEDT", 36, h, 0, &none, 1, 0), -EINVAL)
		<< "an entry with no handler at all";
}

TEST(FwTable, hmat_prmt_and_cdat_entry_headers)
{
	Table hm("HMAT", 40);
	std::copy("HMAT", "HMAT" + 4, hm.b.begin());
	hm.entry_hmat(0x0102, 16);
	hm.entry_hmat(2, 300);
	hm.entry_hmat(0x0102, 12);
	union fw_table_header *h = hm.finish();
	struct acpi_subtable_proc proc = {0x0102, record_handler, nullptr, nullptr, 0};
	EXPECT_EQ(acpi_parse_entries_array("HMAT", 40, h, 0, &proc, 1, 0), 2);

	Table pr("PRMT", 36 + 16);
	std::copy("PRMT", "PRMT" + 4, pr.b.begin());
	pr.entry16(0, 20, true);
	pr.entry16(0, 24, true);
	pr.entry16(0, 8, true);
	h = pr.finish();
	struct acpi_subtable_proc p0 = {0, record_handler, nullptr, nullptr, 0};
	EXPECT_EQ(acpi_parse_entries_array("PRMT", 36 + 16, h, 0, &p0, 1, 0), 3) << "every PRMT entry has type 0";

	Table cd("", 16);
	cd.entry16(ACPI_CDAT_TYPE_DSMAS, 24);
	cd.entry16(ACPI_CDAT_TYPE_DSLBIS, 24);
	cd.entry16(ACPI_CDAT_TYPE_DSMAS, 24);
	h = cd.finish(true);
	int n = 0;
	EXPECT_EQ(cdat_table_parse(ACPI_CDAT_TYPE_DSMAS, arg_handler, &n, &h->cdat, cd.b.size()), 2);
	EXPECT_EQ(n, 2);
	n = 0;
	EXPECT_EQ(cdat_table_parse(ACPI_CDAT_TYPE_DSMAS, arg_handler, &n, &h->cdat, 16 + 24 + 24), 1)
		<< "the given length bounds the walk";
	EXPECT_EQ(cdat_table_parse(ACPI_CDAT_TYPE_DSMAS, nullptr, &n, &h->cdat, cd.b.size()), -EINVAL);
}

} // namespace
