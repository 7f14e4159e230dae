#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hosted_ports.h"
#include "kavro_host.h"

#include <kavro/iomap.h>

namespace {

void *cookie(unsigned long v)
{
	return reinterpret_cast<void *>(v);
}

size_t count(const std::string &s, const std::string &what)
{
	size_t n = 0;
	for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
		n++;
	return n;
}

// Runs first: the report budget is shared by the whole program.
TEST(Iomap, BadCookiesWarnTenTimesThenStaySilent)
{
	hosted_take_log();
	EXPECT_EQ(ioread32(cookie(0x100)), 0xffffffffu);
	std::string log = hosted_take_log();
	EXPECT_EQ(count(log, "Bad IO access at port 0x100 (return inl(port))\n"), 1u) << log;
	EXPECT_NE(log.find("WARNING"), std::string::npos) << "raised as a warning: " << log;

	// Readers give all ones of their width; writers and string forms do nothing.
	EXPECT_EQ(ioread8(ioport_map(0, 1)), 0xff) << "port 0 encodes as 0x10000, which is refused";
	EXPECT_EQ(ioread16(cookie(0)), 0xffff);
	EXPECT_EQ(ioread64_hi_lo(cookie(0x3)), ~0ULL);
	iowrite32(1, cookie(0x10000));
	u8 buf[4] = {1, 2, 3, 4};
	ioread8_rep(cookie(0x20), buf, 4);
	EXPECT_EQ(buf[0], 1) << "a refused string read leaves the buffer alone";
	iowrite64be_hi_lo(5, cookie(0x40));
	EXPECT_TRUE(hosted_take_port_writes().empty());
	log = hosted_take_log();
	EXPECT_EQ(count(log, "Bad IO access at port 0x10000 (return inb(port))\n"), 1u) << log;
	EXPECT_EQ(count(log, "Bad IO access at port 0x10000 (outl(val,port))\n"), 1u) << log;
	EXPECT_EQ(count(log, "Bad IO access at port 0x20 (insb(port,dst,count))\n"), 1u) << log;
	EXPECT_EQ(count(log, "Bad IO access at port 0x40 (pio_write64be_hi_lo(val, port))\n"), 1u)
		<< log;

	// Seven reports so far; three more are allowed, the rest are silent.
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(ioread32be(cookie(0x100)), 0xffffffffu);
	log = hosted_take_log();
	EXPECT_EQ(count(log, "Bad IO access"), 3u) << log;
}

TEST(Iomap, PortMapping)
{
	EXPECT_EQ(ioport_map(0x3f8, 8), cookie(0x103f8));
	EXPECT_EQ(ioport_map(0xffff, 1), cookie(0x1ffff));
	EXPECT_EQ(ioport_map(0x10000, 1), nullptr);
	ioport_unmap(ioport_map(0x3f8, 8));
	pci_iounmap(nullptr, ioport_map(0x3f8, 8));
}

TEST(Iomap, PortAccessorsUseTheLowSixteenBits)
{
	void *p = ioport_map(0x1000, 8);
	hosted_set_port_value(0x1000, 0x11223344);
	hosted_set_port_value(0x1004, 0x55667788);
	hosted_take_port_reads();

	struct {
		const char *what;
		u64 value;
		u64 want;
		std::vector<uint16_t> order;
	} reads[] = {
		{"ioread8", ioread8(p), 0x44, {0x1000}},
		{"ioread16", ioread16(p), 0x3344, {0x1000}},
		{"ioread16be", ioread16be(p), 0x4433, {0x1000}},
		{"ioread32", ioread32(p), 0x11223344, {0x1000}},
		{"ioread32be", ioread32be(p), 0x44332211, {0x1000}},
		{"ioread64_lo_hi", ioread64_lo_hi(p), 0x5566778811223344ULL, {0x1000, 0x1004}},
		{"ioread64_hi_lo", ioread64_hi_lo(p), 0x5566778811223344ULL, {0x1004, 0x1000}},
		{"ioread64be_lo_hi", ioread64be_lo_hi(p), 0x4433221188776655ULL, {0x1004, 0x1000}},
		{"ioread64be_hi_lo", ioread64be_hi_lo(p), 0x4433221188776655ULL, {0x1000, 0x1004}},
	};
	auto all = hosted_take_port_reads();
	size_t at = 0;
	for (const auto &r : reads) {
		EXPECT_EQ(r.value, r.want) << r.what;
		for (uint16_t port : r.order) {
			ASSERT_LT(at, all.size()) << r.what;
			EXPECT_EQ(all[at++].port, port) << r.what << ": wrong port order";
		}
	}
	EXPECT_EQ(at, all.size());
}

TEST(Iomap, PortWritesInOrder)
{
	void *p = ioport_map(0x2000, 8);
	hosted_take_port_writes();
	iowrite8(0xab, p);
	iowrite16be(0x1234, p);
	iowrite32be(0x11223344, p);
	iowrite64_lo_hi(0x1111111122222222ULL, p);
	iowrite64_hi_lo(0x1111111122222222ULL, p);
	iowrite64be_lo_hi(0x1111111122222222ULL, p);
	iowrite64be_hi_lo(0x1111111122222222ULL, p);
	std::vector<std::tuple<uint16_t, uint32_t, int>> want = {
		{0x2000, 0xab, 1},
		{0x2000, 0x3412, 2},
		{0x2000, 0x44332211, 4},
		{0x2000, 0x22222222, 4}, {0x2004, 0x11111111, 4},
		{0x2004, 0x11111111, 4}, {0x2000, 0x22222222, 4},
		{0x2004, 0x22222222, 4}, {0x2000, 0x11111111, 4},
		{0x2000, 0x11111111, 4}, {0x2004, 0x22222222, 4},
	};
	auto got = hosted_take_port_writes();
	ASSERT_EQ(got.size(), want.size());
	for (size_t i = 0; i < want.size(); i++) {
		EXPECT_EQ(got[i].port, std::get<0>(want[i])) << "write " << i;
		EXPECT_EQ(got[i].value, std::get<1>(want[i])) << "write " << i;
		EXPECT_EQ(got[i].width, std::get<2>(want[i])) << "write " << i;
	}
}

TEST(Iomap, PortStringForms)
{
	void *p = ioport_map(0x3000, 1);
	hosted_set_port_value(0x3000, 0xa1b2c3d4);
	u16 in[3] = {};
	ioread16_rep(p, in, 3);
	EXPECT_EQ(in[0], 0xc3d4);
	EXPECT_EQ(in[2], 0xc3d4);
	EXPECT_EQ(hosted_take_port_reads().size(), 3u);
	const u32 out[2] = {7, 8};
	hosted_take_port_writes();
	iowrite32_rep(p, out, 2);
	auto w = hosted_take_port_writes();
	ASSERT_EQ(w.size(), 2u);
	EXPECT_EQ(w[1].value, 8u);
	EXPECT_EQ(w[1].port, 0x3000);
}

TEST(Iomap, MemoryMappedAccess)
{
	alignas(8) static u8 regs[64];
	void *p = regs;
	ASSERT_GE((unsigned long)p, 0x40000UL);
	iowrite32(0x11223344, p);
	EXPECT_EQ(ioread8(p), 0x44);
	EXPECT_EQ(ioread16be(p), 0x4433);
	EXPECT_EQ(ioread32be(p), 0x44332211u);
	iowrite64_hi_lo(0x0102030405060708ULL, p);
	EXPECT_EQ(ioread64_lo_hi(p), 0x0102030405060708ULL);
	EXPECT_EQ(ioread64be_hi_lo(p), 0x0807060504030201ULL);
	iowrite64be_lo_hi(0x0102030405060708ULL, p);
	EXPECT_EQ(regs[0], 0x01);
	iowrite16be(0xbeef, p);
	EXPECT_EQ(ioread16(p), 0xefbe);

	// String forms hit the same address every time.
	u8 src[3] = {1, 2, 3};
	iowrite8_rep(p, src, 3);
	EXPECT_EQ(regs[0], 3);
	EXPECT_EQ(regs[1], 0xef) << "nothing beyond the one register";
	u8 dst[3] = {};
	ioread8_rep(p, dst, 3);
	EXPECT_EQ(dst[2], 3);
	ioread8_rep(p, dst, (unsigned long)-1);
	iowrite8_rep(p, src, 0x80000000UL);
	EXPECT_EQ(regs[0], 3) << "counts that are negative as 32-bit numbers transfer nothing";

	u32 words[4];
	__ioread32_copy(words, regs, 2);
	EXPECT_EQ(words[0], *(u32 *)regs);
	const u64 q[2] = {0xaaaa, 0xbbbb};
	__iowrite64_copy(regs + 8, q, 2);
	EXPECT_EQ(*(u64 *)(regs + 16), 0xbbbbu);
}

TEST(Iomap, SignatureCheck)
{
	static const u8 rom[] = {'$', 'P', 'I', 'R', 0};
	EXPECT_EQ(check_signature(rom, (const unsigned char *)"$PIR", 4), 1);
	EXPECT_EQ(check_signature(rom, (const unsigned char *)"$PIX", 4), 0);
	EXPECT_EQ(check_signature(nullptr, (const unsigned char *)"x", 0), 1) << "zero reads nothing";
	EXPECT_EQ(check_signature(nullptr, (const unsigned char *)"x", -3), 1);
}

} // namespace
