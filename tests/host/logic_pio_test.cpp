#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavro_host.h"

#include <kavro/errno.h>
#include <kavro/logic_pio.h>

namespace {

char node_storage[8];

struct fwnode_handle *node(int i)
{
	return reinterpret_cast<struct fwnode_handle *>(&node_storage[i]);
}

u32 host_in(void *hostdata, unsigned long addr, size_t dwidth)
{
	return 0;
}

const struct logic_pio_host_ops host_ops = {host_in, nullptr, nullptr, nullptr};

// Every window a test registers is removed again, so tests stay independent.
struct LogicPio : ::testing::Test {
	logic_pio_hwaddr *window(int fw, resource_size_t hw_start, resource_size_t size,
				 unsigned long flags = LOGIC_PIO_CPU_MMIO)
	{
		auto *w = new logic_pio_hwaddr{};
		w->fwnode = node(fw);
		w->hw_start = hw_start;
		w->size = size;
		w->flags = flags;
		if (flags == LOGIC_PIO_INDIRECT)
			w->ops = &host_ops;
		all.push_back(w);
		return w;
	}
	int add(logic_pio_hwaddr *w)
	{
		int ret = logic_pio_register_range(w);
		if (!ret)
			registered.push_back(w);
		return ret;
	}
	void SetUp() override { hosted_take_log(); }
	void TearDown() override
	{
		for (auto *w : registered)
			logic_pio_unregister_range(w);
		for (auto *w : all)
			delete w;
	}
	std::vector<logic_pio_hwaddr *> all, registered;
};

TEST_F(LogicPio, MemoryMappedWindowsGetConsecutivePorts)
{
	auto *a = window(0, 0xe0000000, 0x1000);
	auto *b = window(1, 0xf0000000, 0x1000);
	ASSERT_EQ(add(a), 0);
	EXPECT_EQ(a->io_start, 0u);
	ASSERT_EQ(add(b), 0);
	EXPECT_EQ(b->io_start, 0x1000u);

	EXPECT_EQ(find_io_range_by_fwnode(node(1)), b);
	EXPECT_EQ(find_io_range_by_fwnode(node(5)), nullptr);

	struct {
		unsigned long pio;
		resource_size_t hw;
	} to_hw[] = {{0, 0xe0000000}, {0xfff, 0xe0000fff}, {0x1000, 0xf0000000}, {0x1abc, 0xf0000abc}};
	for (const auto &c : to_hw)
		EXPECT_EQ(logic_pio_to_hwaddr(c.pio), c.hw) << std::hex << c.pio;
	for (const auto &c : to_hw)
		EXPECT_EQ(logic_pio_trans_cpuaddr(c.hw), c.pio) << std::hex << c.hw;
	EXPECT_EQ(hosted_take_log(), "");

	EXPECT_EQ(logic_pio_to_hwaddr(0x2000), ~(resource_size_t)0);
	EXPECT_NE(hosted_take_log().find("LOGIC PIO: PIO entry token 0x2000 invalid\n"), std::string::npos);
	EXPECT_EQ(logic_pio_trans_cpuaddr(0xe0001000), ~0UL);
	EXPECT_NE(hosted_take_log().find("LOGIC PIO: addr 0x00000000e0001000 not registered in io_range_list\n"),
		  std::string::npos);
	EXPECT_EQ(logic_pio_trans_hwaddr(node(0), 0xe0000000, 1), ~0UL)
		<< "memory-mapped windows have no hardware-address translation";
	EXPECT_NE(hosted_take_log().find("LOGIC PIO: IO range not found or invalid\n"), std::string::npos);
}

TEST_F(LogicPio, RegistrationErrors)
{
	ASSERT_EQ(add(window(0, 0x10000, 0x100)), 0);
	auto *no_node = window(1, 0x90000, 0x10);
	no_node->fwnode = nullptr;
	auto *indirect_no_ops = window(2, 0, 0x10, LOGIC_PIO_INDIRECT);
	indirect_no_ops->ops = nullptr;
	struct {
		const char *what;
		logic_pio_hwaddr *w;
		int ret;
	} cases[] = {
		{"no window", nullptr, -EINVAL},
		{"no firmware node", no_node, -EINVAL},
		{"size 0", window(3, 0x90000, 0), -EINVAL},
		{"indirect without operations", indirect_no_ops, -EINVAL},
		{"same firmware node twice", window(0, 0x90000, 0x10), -EEXIST},
		{"overlaps the start", window(4, 0xff00, 0x200), -EFAULT},
		{"inside", window(4, 0x10010, 0x10), -EFAULT},
		{"ends exactly where the other starts", window(4, 0xff00, 0x100), -EFAULT},
		{"unknown kind", window(4, 0x90000, 0x10, 7), -EINVAL},
		{"too big even for 64K", window(4, 0x100000, 0x20000), -E2BIG},
	};
	for (const auto &c : cases)
		EXPECT_EQ(add(c.w), c.ret) << c.what;

	auto *after = window(5, 0x10100, 0x10);
	EXPECT_EQ(add(after), 0) << "starting at the other's end is fine";
	EXPECT_EQ(after->io_start, 0x100u);
}

TEST_F(LogicPio, OversizedFirstWindowIsCutTo64K)
{
	auto *big = window(0, 0x100000, 0x20000);
	ASSERT_EQ(add(big), 0);
	EXPECT_EQ(big->size, 0x10000u);
	EXPECT_EQ(big->io_start, 0u);
	EXPECT_NE(hosted_take_log().find("LOGIC PIO: Requested IO range too big, new size set to 64K\n"),
		  std::string::npos);
	EXPECT_EQ(add(window(1, 0x900000, 1)), -E2BIG) << "the space is full";
}

TEST_F(LogicPio, IndirectWindowsStartAtTheTopOfTheSpace)
{
	auto *host = window(0, 0x0, 1, LOGIC_PIO_INDIRECT);
	ASSERT_EQ(add(host), 0);
	EXPECT_EQ(host->io_start, 0xffffu);
	EXPECT_EQ(logic_pio_trans_hwaddr(node(0), 0x0, 1), 0xffffUL);
	EXPECT_EQ(logic_pio_to_hwaddr(0xffff), 0u);
	EXPECT_EQ(logic_pio_trans_hwaddr(node(0), 0, 2), ~0UL);
	EXPECT_NE(hosted_take_log().find("LOGIC PIO: resource size 0x0000000000000002 cannot fit in IO range size 0x0000000000000001\n"),
		  std::string::npos);
	EXPECT_EQ(add(window(1, 0x100, 1, LOGIC_PIO_INDIRECT)), -E2BIG);
}

TEST_F(LogicPio, UnregisteredWindowIsGone)
{
	auto *a = window(0, 0xe0000000, 0x1000);
	ASSERT_EQ(logic_pio_register_range(a), 0);
	logic_pio_unregister_range(a);
	EXPECT_EQ(find_io_range_by_fwnode(node(0)), nullptr);
	auto *b = window(1, 0xe0000000, 0x1000);
	ASSERT_EQ(add(b), 0);
	EXPECT_EQ(b->io_start, 0u) << "its ports are free again";
}

} // namespace
