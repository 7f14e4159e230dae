// PLDM firmware packages: a valid package drives the callbacks in order;
// each malformed header field is refused with its error before anything
// is sent; truncations and random corruption never read out of bounds.
#include <cstdint>
#include <random>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "kavro_host.h"

#include <kavro/bitops.h>
#include <kavro/errno.h>
#include <kavro/pldmfw.h>

namespace {

using Bytes = std::vector<uint8_t>;

void put16(Bytes &b, unsigned v)
{
	b.push_back(v & 0xff);
	b.push_back((v >> 8) & 0xff);
}

void put32(Bytes &b, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		b.push_back((v >> (8 * i)) & 0xff);
}

uint32_t reference_crc32(const uint8_t *p, size_t n)
{
	uint32_t crc = 0xffffffff;
	for (size_t i = 0; i < n; i++) {
		crc ^= p[i];
		for (int k = 0; k < 8; k++)
			crc = (crc >> 1) ^ (0xedb88320 & -(crc & 1));
	}
	return ~crc;
}

struct Desc {
	uint16_t type;
	Bytes data;
};

struct Record {
	std::vector<unsigned> bits;
	std::vector<Desc> descs;
	std::string version = "rec-1.0";
	Bytes package_data = {0xaa, 0xbb, 0xcc};
	int length_adjust = 0;
};

struct Component {
	uint16_t classification, identifier;
	std::string version;
	Bytes image;
};

// Builds a package; the hooks let a test damage one field.
struct Package {
	unsigned bitmap_bits = 8;
	uint8_t revision = 1;
	std::vector<Record> records;
	std::vector<Component> components;
	int header_size_adjust = 0;
	bool corrupt_crc = false;
	bool bad_uuid = false;
	uint32_t image_location_override = 0;

	Bytes build() const
	{
		Bytes h;
		const uint8_t id[16] = {0xF0, 0x18, 0x87, 0x8C, 0xCB, 0x7D, 0x49, 0x43,
					0x98, 0x00, 0xA0, 0x2F, 0x05, 0x9A, 0xCA, 0x02};
		h.insert(h.end(), id, id + 16);
		if (bad_uuid)
			h[15] ^= 1;
		h.push_back(revision);
		put16(h, 0); // header size, filled in below
		for (int i = 0; i < 13; i++)
			h.push_back(0x20 + i);
		put16(h, bitmap_bits);
		h.push_back(1);
		const std::string pkg_version = "pkg-2.3";
		h.push_back(pkg_version.size());
		h.insert(h.end(), pkg_version.begin(), pkg_version.end());
		h.push_back(records.size());
		for (const Record &r : records) {
			Bytes rec;
			put16(rec, 0);
			rec.push_back(r.descs.size());
			put32(rec, 0);
			rec.push_back(1);
			rec.push_back(r.version.size());
			put16(rec, r.package_data.size());
			Bytes bitmap(bitmap_bits / 8, 0);
			for (unsigned b : r.bits)
				bitmap[b / 8] |= 1 << (b % 8);
			rec.insert(rec.end(), bitmap.begin(), bitmap.end());
			rec.insert(rec.end(), r.version.begin(), r.version.end());
			for (const Desc &d : r.descs) {
				put16(rec, d.type);
				put16(rec, d.data.size());
				rec.insert(rec.end(), d.data.begin(), d.data.end());
			}
			rec.insert(rec.end(), r.package_data.begin(), r.package_data.end());
			unsigned len = rec.size() + r.length_adjust;
			rec[0] = len & 0xff;
			rec[1] = len >> 8;
			h.insert(h.end(), rec.begin(), rec.end());
		}
		put16(h, components.size());
		size_t entries = 0;
		for (const Component &c : components)
			entries += 22 + c.version.size();
		// Images follow the header: its size is known once the entries are.
		size_t image_at = h.size() + entries + 4;
		for (const Component &c : components) {
			put16(h, c.classification);
			put16(h, c.identifier);
			put32(h, 0x01020304);
			put16(h, 0);
			put16(h, 0);
			put32(h, image_location_override ? image_location_override : image_at);
			put32(h, c.image.size());
			h.push_back(1);
			h.push_back(c.version.size());
			h.insert(h.end(), c.version.begin(), c.version.end());
			image_at += c.image.size();
		}
		unsigned total = h.size() + 4 + header_size_adjust;
		h[17] = total & 0xff;
		h[18] = total >> 8;
		uint32_t crc = reference_crc32(h.data(), h.size());
		if (corrupt_crc)
			crc ^= 1;
		put32(h, crc);
		for (const Component &c : components)
			h.insert(h.end(), c.image.begin(), c.image.end());
		return h;
	}
};

Desc pci(uint16_t type, uint16_t value)
{
	return {type, {(uint8_t)(value & 0xff), (uint8_t)(value >> 8)}};
}

Package valid_package()
{
	Package p;
	Record other;
	other.descs = {pci(PLDM_DESC_ID_PCI_VENDOR_ID, 0x1234), pci(PLDM_DESC_ID_PCI_DEVICE_ID, 0x9999)};
	other.bits = {0};
	other.package_data = {1};
	Record mine;
	mine.descs = {pci(PLDM_DESC_ID_PCI_VENDOR_ID, 0x8086),
		      pci(PLDM_DESC_ID_PCI_DEVICE_ID, 0x1592),
		      {PLDM_DESC_ID_VENDOR_DEFINED, {1, 2, 3, 4, 5, 6, 7}},
		      {0x7777, {9}},
		      pci(PLDM_DESC_ID_PCI_SUBDEV_ID, 0)};
	mine.bits = {0, 2};
	p.records = {other, mine};
	p.components = {{10, 100, "c0", {0x10, 0x11}}, {11, 101, "c1", {0x20}}, {12, 102, "comp2", {0x30, 0x31, 0x32}}};
	return p;
}

// What the driver saw, in order.
struct Driver {
	struct pldmfw ctx;
	std::vector<std::string> calls;
	int fail_at = -1; // index of the call that fails
	uint16_t vendor = 0x8086, device = 0x1592, subvendor = 0x1, subdevice = 0x2;
	bool with_finalize = true;
};

Driver *driver_of(struct pldmfw *ctx)
{
	return reinterpret_cast<Driver *>(reinterpret_cast<char *>(ctx) - offsetof(Driver, ctx));
}

int record_call(struct pldmfw *ctx, const std::string &what)
{
	Driver *d = driver_of(ctx);
	d->calls.push_back(what);
	return (int)d->calls.size() - 1 == d->fail_at ? -EIO : 0;
}

bool match(struct pldmfw *ctx, struct pldmfw_record *record)
{
	Driver *d = driver_of(ctx);
	return pldmfw_match_pci_ids(record, d->vendor, d->device, d->subvendor, d->subdevice);
}

int send_package_data(struct pldmfw *ctx, const u8 *data, u16 len)
{
	std::string s = "package";
	for (int i = 0; i < len; i++)
		s += " " + std::to_string(data[i]);
	return record_call(ctx, s);
}

int send_component_table(struct pldmfw *ctx, struct pldmfw_component *c, u8 flag)
{
	return record_call(ctx, "table " + std::to_string(c->index) + " flag " + std::to_string(flag));
}

int flash_component(struct pldmfw *ctx, struct pldmfw_component *c)
{
	std::string s = "flash " + std::to_string(c->index) + " id " + std::to_string(c->identifier) +
			" " + std::string((const char *)c->version_string, c->version_len) + ":";
	for (u32 i = 0; i < c->component_size; i++)
		s += " " + std::to_string(c->component_data[i]);
	return record_call(ctx, s);
}

int finalize(struct pldmfw *ctx)
{
	return record_call(ctx, "finalize");
}

const struct pldmfw_ops ops_full = {match, send_package_data, send_component_table, flash_component, finalize};
const struct pldmfw_ops ops_no_finalize = {match, send_package_data, send_component_table, flash_component, nullptr};

struct device *fake_device()
{
	static char dev;
	return reinterpret_cast<struct device *>(&dev);
}

int flash(Driver &d, const Bytes &bytes)
{
	d.ctx.ops = d.with_finalize ? &ops_full : &ops_no_finalize;
	d.ctx.dev = fake_device();
	// An exact-size copy, so that ASan sees any read past the end.
	std::vector<uint8_t> *copy = new std::vector<uint8_t>(bytes);
	struct firmware fw = {copy->size(), copy->data(), nullptr};
	int ret = pldmfw_flash_image(&d.ctx, &fw);
	delete copy;
	return ret;
}

TEST(Pldmfw, valid_package_drives_the_callbacks_in_order)
{
	Driver d;
	ASSERT_EQ(flash(d, valid_package().build()), 0);
	std::vector<std::string> want = {
		"package 170 187 204",
		"table 0 flag 1",
		"table 2 flag 4",
		"flash 0 id 100 c0: 16 17",
		"flash 2 id 102 comp2: 48 49 50",
		"finalize",
	};
	EXPECT_EQ(d.calls, want);

	Driver nf;
	nf.with_finalize = false;
	ASSERT_EQ(flash(nf, valid_package().build()), 0);
	EXPECT_EQ(nf.calls.size(), 5u) << "finalize is optional";
	EXPECT_EQ(hosted_live_allocations(), 0) << "everything is freed";
}

TEST(Pldmfw, transfer_flags_follow_the_bitmap)
{
	struct {
		std::vector<unsigned> bits;
		std::vector<std::string> tables;
	} cases[] = {
		{{1}, {"table 1 flag 5"}},
		{{0, 3, 7}, {"table 0 flag 1", "table 3 flag 2", "table 7 flag 4"}},
		{{2, 5}, {"table 2 flag 1", "table 5 flag 4"}},
	};
	for (auto &c : cases) {
		Package p;
		Record r;
		r.bits = c.bits;
		p.records = {r};
		for (int i = 0; i < 8; i++)
			p.components.push_back({1, (uint16_t)i, "v", {(uint8_t)i}});
		Driver d;
		ASSERT_EQ(flash(d, p.build()), 0);
		std::vector<std::string> tables;
		for (auto &s : d.calls)
			if (s.rfind("table", 0) == 0)
				tables.push_back(s);
		EXPECT_EQ(tables, c.tables);
	}
}

TEST(Pldmfw, malformed_packages_are_refused_before_any_callback)
{
	struct Case {
		const char *what;
		void (*damage)(Package &);
		int err;
	};
	const Case cases[] = {
		{"checksum off by one bit", [](Package &p) { p.corrupt_crc = true; }, -EBADMSG},
		{"wrong identifier", [](Package &p) { p.bad_uuid = true; }, -EINVAL},
		{"revision 2", [](Package &p) { p.revision = 2; }, -EOPNOTSUPP},
		{"bitmap length not a multiple of 8", [](Package &p) { p.bitmap_bits = 12; }, -EINVAL},
		{"record length too long", [](Package &p) { p.records[1].length_adjust = 1; }, -EFAULT},
		{"record length too short", [](Package &p) { p.records[0].length_adjust = -1; }, -EFAULT},
		{"header size larger than parsed", [](Package &p) { p.header_size_adjust = 1; }, -EFAULT},
		{"header size smaller than parsed", [](Package &p) { p.header_size_adjust = -1; }, -EFAULT},
		{"header size beyond the file", [](Package &p) { p.header_size_adjust = 5000; }, -EFAULT},
		{"PCI vendor descriptor of 4 bytes",
		 [](Package &p) { p.records[1].descs[0].data = {0x86, 0x80, 0, 0}; }, -EINVAL},
		{"UUID descriptor of 15 bytes",
		 [](Package &p) { p.records[0].descs.push_back({PLDM_DESC_ID_UUID, Bytes(15)}); }, -EINVAL},
		{"revision descriptor of 2 bytes",
		 [](Package &p) { p.records[0].descs.push_back(pci(PLDM_DESC_ID_PCI_REVISION_ID, 1)); }, -EINVAL},
		{"image outside the file", [](Package &p) { p.image_location_override = 0xfffffff0; }, -EFAULT},
		{"no record matches", [](Package &p) { p.records.erase(p.records.begin() + 1); }, -ENOENT},
	};
	for (const Case &c : cases) {
		Package p = valid_package();
		c.damage(p);
		Driver d;
		EXPECT_EQ(flash(d, p.build()), c.err) << c.what;
		EXPECT_TRUE(d.calls.empty()) << c.what;
	}
	EXPECT_EQ(hosted_live_allocations(), 0);
}

TEST(Pldmfw, every_truncation_fails_cleanly)
{
	Bytes full = valid_package().build();
	// Images start after the header; any cut inside the header or the
	// images is an error, and nothing is flashed.
	for (size_t len = 1; len < full.size(); len++) {
		Driver d;
		int err = flash(d, Bytes(full.begin(), full.begin() + len));
		EXPECT_EQ(err, -EFAULT) << "cut at " << len;
		EXPECT_TRUE(d.calls.empty()) << "cut at " << len;
	}
	Driver d;
	EXPECT_EQ(flash(d, Bytes(full.begin(), full.begin() + 35)), -EFAULT) << "shorter than 36 bytes";
}

TEST(Pldmfw, callback_errors_end_the_sequence_and_are_returned)
{
	for (int fail = 0; fail < 6; fail++) {
		Driver d;
		d.fail_at = fail;
		EXPECT_EQ(flash(d, valid_package().build()), -EIO) << "failing call " << fail;
		EXPECT_EQ((int)d.calls.size(), fail + 1);
	}
	EXPECT_EQ(hosted_live_allocations(), 0);
}

TEST(Pldmfw, pci_matcher_treats_zero_and_absent_as_any)
{
	struct Case {
		std::vector<Desc> descs;
		bool match;
	};
	const Case cases[] = {
		{{pci(PLDM_DESC_ID_PCI_VENDOR_ID, 0x8086), pci(PLDM_DESC_ID_PCI_SUBDEV_ID, 0)}, true},
		{{pci(PLDM_DESC_ID_PCI_VENDOR_ID, 0x8086), pci(PLDM_DESC_ID_PCI_SUBDEV_ID, 3)}, false},
		{{}, true},
		{{pci(PLDM_DESC_ID_PCI_SUBVENDOR_ID, 0x1), pci(PLDM_DESC_ID_PCI_DEVICE_ID, 0x1592)}, true},
		{{pci(PLDM_DESC_ID_PCI_DEVICE_ID, 0x1593)}, false},
		{{{PLDM_DESC_ID_IANA_ENTERPRISE_ID, {1, 2, 3, 4}}}, true},
	};
	for (const Case &c : cases) {
		Package p;
		Record r;
		r.descs = c.descs;
		r.bits = {0};
		p.records = {r};
		p.components = {{1, 1, "v", {1}}};
		Driver d;
		EXPECT_EQ(flash(d, p.build()), c.match ? 0 : -ENOENT) << c.descs.size();
	}
}

TEST(Pldmfw, missing_device_or_data_is_refused)
{
	Driver d;
	d.ctx.ops = &ops_full;
	d.ctx.dev = nullptr;
	Bytes b = valid_package().build();
	struct firmware fw = {b.size(), b.data(), nullptr};
	hosted_take_log();
	EXPECT_EQ(pldmfw_flash_image(&d.ctx, &fw), -EINVAL);
	EXPECT_NE(hosted_take_log().find("WARNING:"), std::string::npos);
	d.ctx.dev = fake_device();
	fw.size = 0;
	EXPECT_EQ(pldmfw_flash_image(&d.ctx, &fw), -EINVAL);
	hosted_fail_allocations_after(0);
	fw.size = b.size();
	EXPECT_EQ(pldmfw_flash_image(&d.ctx, &fw), -ENOMEM);
	for (long n = 1; n < 20; n++) {
		hosted_fail_allocations_after(n);
		int err = pldmfw_flash_image(&d.ctx, &fw);
		hosted_fail_allocations_after(-1);
		EXPECT_TRUE(err == -ENOMEM || err == 0) << n;
		EXPECT_EQ(hosted_live_allocations(), 0) << "after failing allocation " << n;
	}
	hosted_fail_allocations_after(-1);
	hosted_take_log();
}

// Random corruption of a valid package, bounded: under ASan any read
// outside the buffer or leak fails the test.
TEST(Pldmfw, random_corruption_never_reads_out_of_bounds)
{
	Bytes base = valid_package().build();
	std::mt19937 rng(1234);
	int accepted = 0;
	for (int iter = 0; iter < 4000; iter++) {
		Bytes b = base;
		int edits = 1 + rng() % 4;
		for (int e = 0; e < edits; e++) {
			size_t at = rng() % b.size();
			switch (rng() % 3) {
			case 0:
				b[at] = rng();
				break;
			case 1:
				b[at] ^= 1 << (rng() % 8);
				break;
			case 2:
				b.resize(at + 1);
				break;
			}
		}
		Driver d;
		int err = flash(d, b);
		if (err == 0)
			accepted++;
		else
			EXPECT_LT(err, 0);
	}
	EXPECT_EQ(hosted_live_allocations(), 0);
	// Corrupting only the images leaves a valid header.
	EXPECT_GT(accepted, 0);
}

} // namespace
