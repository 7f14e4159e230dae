#include <gtest/gtest.h>

#include <cstdarg>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kavro_host.h"

#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/io.h>
#include <kavro/ioport.h>
#include <kavro/sprintf.h>

// A small device model: managed records with their release routines and
// names, claimed memory regions, and mappings, enough to watch what the
// managed mapping calls leave behind.
typedef void (*dr_release_t)(struct device *dev, void *res);
typedef int (*dr_match_t)(struct device *dev, void *res, void *match_data);

struct devres_record {
	dr_release_t release;
	std::string name;
	std::vector<unsigned char> data;
	bool added = false;
};

struct device {
	std::string name;
	std::list<devres_record *> records; // newest first
	std::vector<std::unique_ptr<std::string>> strings;
	std::vector<std::string> log;
};

namespace {
std::map<void *, devres_record *> by_data;
struct region {
	resource_size_t start, n;
	std::string name;
	device *owner;
};
std::vector<region> regions;
std::map<unsigned long, resource_size_t> mappings; // address -> physical
unsigned long next_map = 0x100000000UL;
int live_records;
std::vector<std::pair<resource_size_t, resource_size_t>> wc_reserved;
std::vector<int> wc_handles;

// Runs the release routines newest first, as the device core does on unbind.
void release_all(device *dev)
{
	while (!dev->records.empty()) {
		devres_record *r = dev->records.front();
		dev->records.pop_front();
		r->release(dev, r->data.data());
		by_data.erase(r->data.data());
		delete r;
		live_records--;
	}
	for (auto it = regions.begin(); it != regions.end();)
		it = it->owner == dev ? regions.erase(it) : it + 1;
}
} // namespace

extern struct resource iomem_resource;
struct resource iomem_resource = {0, ~0ULL, "PCI mem", IORESOURCE_MEM, 0, nullptr, nullptr, nullptr};

extern "C" {
void *__devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int nid, const char *name)
{
	auto *r = new devres_record{release, name, std::vector<unsigned char>(size)};
	by_data[r->data.data()] = r;
	live_records++;
	return r->data.data();
}

void devres_add(struct device *dev, void *res)
{
	devres_record *r = by_data.at(res);
	r->added = true;
	dev->records.push_front(r);
}

void devres_free(void *res)
{
	devres_record *r = by_data.at(res);
	by_data.erase(res);
	delete r;
	live_records--;
}

int devres_destroy(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	for (auto it = dev->records.begin(); it != dev->records.end(); ++it) {
		devres_record *r = *it;
		if (r->release == release && match(dev, r->data.data(), match_data)) {
			dev->records.erase(it);
			by_data.erase(r->data.data());
			delete r;
			live_records--;
			return 0;
		}
	}
	return -ENOENT;
}

int dev_err_probe(const struct device *dev, int err, const char *fmt, ...)
{
	char buf[256];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	const_cast<device *>(dev)->log.push_back(buf);
	return err;
}

char *devm_kasprintf(struct device *dev, gfp_t gfp, const char *fmt, ...)
{
	char buf[256];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	dev->strings.push_back(std::make_unique<std::string>(buf));
	return dev->strings.back()->data();
}

char *devm_kstrdup(struct device *dev, const char *s, gfp_t gfp)
{
	dev->strings.push_back(std::make_unique<std::string>(s));
	return dev->strings.back()->data();
}

const char *dev_name(const struct device *dev)
{
	return dev->name.c_str();
}

struct resource *__devm_request_region(struct device *dev, struct resource *parent,
				       resource_size_t start, resource_size_t n, const char *name)
{
	for (const auto &r : regions)
		if (start < r.start + r.n && r.start < start + n)
			return nullptr;
	regions.push_back({start, n, name, dev});
	return &iomem_resource;
}

void __devm_release_region(struct device *dev, struct resource *parent, resource_size_t start,
			   resource_size_t n)
{
	for (auto it = regions.begin(); it != regions.end(); ++it)
		if (it->start == start && it->n == n) {
			regions.erase(it);
			return;
		}
}

static void __iomem *map(resource_size_t offset, unsigned long size)
{
	if (offset == 0xdead0000)
		return nullptr; // a range the mapping code refuses
	unsigned long a = next_map;
	next_map += 0x10000;
	mappings[a] = offset;
	return (void __iomem *)a;
}

void __iomem *ioremap(resource_size_t offset, unsigned long size)
{
	return map(offset, size);
}

void __iomem *ioremap_wc(resource_size_t offset, unsigned long size)
{
	return map(offset, size);
}

void iounmap(volatile void __iomem *addr)
{
	mappings.erase((unsigned long)addr);
}

int arch_phys_wc_add(unsigned long base, unsigned long size)
{
	if (!size)
		return -EINVAL;
	wc_handles.push_back((int)wc_handles.size() + 1);
	return wc_handles.back();
}

void arch_phys_wc_del(int handle)
{
	for (auto &h : wc_handles)
		if (h == handle)
			h = 0;
}

int arch_io_reserve_memtype_wc(resource_size_t start, resource_size_t size)
{
	wc_reserved.push_back({start, size});
	return 0;
}

void arch_io_free_memtype_wc(resource_size_t start, resource_size_t size)
{
	for (auto it = wc_reserved.begin(); it != wc_reserved.end(); ++it)
		if (it->first == start && it->second == size) {
			wc_reserved.erase(it);
			return;
		}
}
}

namespace {

struct Devres : ::testing::Test {
	void SetUp() override
	{
		dev.name = "0000:00:02.0";
		mappings.clear();
		regions.clear();
		wc_reserved.clear();
		wc_handles.clear();
		live_records = 0;
	}
	void TearDown() override
	{
		release_all(&dev);
		EXPECT_EQ(live_records, 0) << "a record leaked";
	}
	static resource mem(resource_size_t start, resource_size_t end, const char *name,
			    unsigned long flags = IORESOURCE_MEM)
	{
		return resource{start, end, name, flags, 0, nullptr, nullptr, nullptr};
	}
	device dev;
};

TEST_F(Devres, ResourceIsClaimedMappedAndUndoneOnUnbind)
{
	resource bar = mem(0xfe000000, 0xfe000fff, "bar0");
	void __iomem *p = devm_ioremap_resource(&dev, &bar);
	ASSERT_FALSE(IS_ERR(p));
	ASSERT_EQ(mappings.count((unsigned long)p), 1u);
	EXPECT_EQ(mappings[(unsigned long)p], 0xfe000000u);
	ASSERT_EQ(regions.size(), 1u);
	EXPECT_EQ(regions[0].name, "0000:00:02.0 bar0");
	EXPECT_EQ(regions[0].n, 0x1000u);
	ASSERT_EQ(dev.records.size(), 1u);
	EXPECT_EQ(dev.records.front()->name, "devm_ioremap_release");

	release_all(&dev);
	EXPECT_TRUE(mappings.empty()) << "the mapping is gone after unbind";
	EXPECT_TRUE(regions.empty()) << "the region is free again";
}

TEST_F(Devres, ResourceFailures)
{
	resource bar = mem(0xfe000000, 0xfe000fff, nullptr);
	void __iomem *p = devm_ioremap_resource_wc(&dev, &bar);
	ASSERT_FALSE(IS_ERR(p));
	EXPECT_EQ(regions[0].name, "0000:00:02.0") << "no resource name: the device name alone";

	resource io = {0x3f8, 0x3ff, "io", IORESOURCE_IO, 0, nullptr, nullptr, nullptr};
	resource nonposted = mem(0xfd000000, 0xfd000fff, "np", IORESOURCE_MEM | 0x20);
	resource refused = mem(0xdead0000, 0xdead0fff, "bad");
	struct {
		const char *what;
		const resource *res;
		int err;
		const char *message;
	} cases[] = {
		{"missing resource", nullptr, -EINVAL, "invalid resource (null)\n"},
		{"port resource", &io, -EINVAL, "invalid resource [io  0x03f8-0x03ff]\n"},
		{"mapped twice", &bar, -EBUSY,
		 "can't request region for resource [mem 0xfe000000-0xfe000fff]\n"},
		{"non-posted memory", &nonposted, -ENOMEM,
		 "ioremap failed for resource [mem 0xfd000000-0xfd000fff]\n"},
		{"mapping refused", &refused, -ENOMEM,
		 "ioremap failed for resource [mem 0xdead0000-0xdead0fff]\n"},
	};
	for (const auto &c : cases) {
		dev.log.clear();
		size_t claimed = regions.size();
		void __iomem *q = devm_ioremap_resource(&dev, c.res);
		ASSERT_TRUE(IS_ERR(q)) << c.what;
		EXPECT_EQ(PTR_ERR(q), c.err) << c.what;
		ASSERT_EQ(dev.log.size(), 1u) << c.what;
		EXPECT_EQ(dev.log[0], c.message) << c.what;
		EXPECT_EQ(regions.size(), claimed) << c.what << ": nothing stays claimed";
	}
	EXPECT_EQ(dev.records.size(), 1u);
}

TEST_F(Devres, PlainMappingsAndExplicitUnmap)
{
	void __iomem *a = devm_ioremap(&dev, 0x1000, 0x100);
	void __iomem *b = devm_ioremap_wc(&dev, 0x2000, 0x100);
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	EXPECT_EQ(devm_ioremap_uc(&dev, 0x3000, 0x100), nullptr) << "no strongly uncached mapping here";
	EXPECT_EQ(devm_ioremap(&dev, 0xdead0000, 0x100), nullptr);
	EXPECT_EQ(dev.records.size(), 2u) << "failed mappings leave no record";

	devm_iounmap(&dev, a);
	EXPECT_EQ(mappings.count((unsigned long)a), 0u);
	EXPECT_EQ(dev.records.size(), 1u);

	// Not mapped through the managed call: a warning, and it is unmapped anyway.
	void __iomem *raw = ioremap(0x4000, 0x100);
	hosted_take_log();
	devm_iounmap(&dev, raw);
	EXPECT_NE(hosted_take_log().find("WARNING"), std::string::npos);
	EXPECT_EQ(mappings.count((unsigned long)raw), 0u);
}

TEST_F(Devres, PortMappings)
{
	void __iomem *p = devm_ioport_map(&dev, 0x3f8, 8);
	EXPECT_EQ(p, (void __iomem *)0x103f8);
	EXPECT_EQ(dev.records.front()->name, "devm_ioport_map_release");
	EXPECT_EQ(devm_ioport_map(&dev, 0x10000, 1), nullptr);
	EXPECT_EQ(dev.records.size(), 1u);
	devm_ioport_unmap(&dev, p);
	EXPECT_TRUE(dev.records.empty());
	hosted_take_log();
	devm_ioport_unmap(&dev, p);
	EXPECT_NE(hosted_take_log().find("WARNING"), std::string::npos) << "no record left to remove";
}

TEST_F(Devres, WriteCombiningRangesAndReservations)
{
	int h = devm_arch_phys_wc_add(&dev, 0xe0000000, 0x100000);
	EXPECT_EQ(h, 1);
	EXPECT_EQ(devm_arch_phys_wc_add(&dev, 0xe0000000, 0), -EINVAL) << "the range's own error";
	EXPECT_EQ(devm_arch_io_reserve_memtype_wc(&dev, 0xe0000000, 0x100000), 0);
	ASSERT_EQ(dev.records.size(), 2u);
	EXPECT_EQ(dev.records.front()->name, "devm_arch_io_free_memtype_wc_release");
	EXPECT_EQ(dev.records.back()->name, "devm_arch_phys_ac_add_release");
	release_all(&dev);
	EXPECT_TRUE(wc_reserved.empty());
	EXPECT_EQ(wc_handles[0], 0) << "the write-combining range was deleted";
}

TEST_F(Devres, DeviceTreeMappingIsUnsupported)
{
	void __iomem *p = devm_of_iomap(&dev, nullptr, 0, nullptr);
	EXPECT_EQ(PTR_ERR(p), -EINVAL);
}

} // namespace
