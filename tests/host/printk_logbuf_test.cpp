// Moving the log into a larger buffer from boot memory: "log_buf_len",
// the CPUs' share, and the copy of the records written so far.
#include <sys/mman.h>
#include <string>

#include <gtest/gtest.h>

#include "kavro_host.h"
#include <kavro/console.h>
#include <kavro/memblock.h>
#include <kavro/printk.h>
#include <kavro/smp.h>

#include "../../kernel/printk/internal.h"
#include "../../kernel/printk/printk_ringbuffer.h"

extern "C" {
extern char *log_buf;
extern char __log_buf[];
extern unsigned long page_offset_base;
int log_buf_len_setup(char *str);
}

namespace {

// 64 MiB of simulated physical memory, of which [1 MiB, 64 MiB) is RAM.
class PrintkLogBuf : public ::testing::Test {
protected:
	static constexpr unsigned long bytes = 64ul << 20;
	void *mem = nullptr;

	void SetUp() override
	{
		mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
			   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
		ASSERT_NE(mem, MAP_FAILED);
		page_offset_base = (unsigned long)mem;
		ASSERT_EQ(memblock_add(1ul << 20, bytes - (1ul << 20)), 0);
		hosted_take_log();
	}

	void TearDown() override
	{
		// Back to the static buffer before the simulated memory goes; the
		// consoles' positions belong to the other buffer's numbering.
		prb = &printk_rb_static;
		log_buf = __log_buf;
		log_buf_len = 1u << 17;
		console_try_replay_all();
		munmap(mem, bytes);
	}

	std::string read(uint64_t seq)
	{
		char buf[1024];
		printk_info info;
		printk_record r;
		prb_rec_init_rd(&r, &info, buf, sizeof(buf));
		if (!prb_read_valid(prb, seq, &r) || info.seq != seq)
			return "<none>";
		return std::string(buf, info.text_len);
	}
};

TEST_F(PrintkLogBuf, log_buf_len_enlarges_and_copies_the_early_records)
{
	char small[] = "100000", huge[] = "4G", one_m[] = "1M";

	ASSERT_EQ(log_buf_len_setup(small), 0);
	setup_log_buf(1);
	EXPECT_EQ(prb, &printk_rb_static) << "100000 rounds up to the static size: no change";

	ASSERT_EQ(log_buf_len_setup(huge), 0);
	std::string log = hosted_take_log();
	EXPECT_NE(log.find("printk: log_buf over 2G is not supported.\n"), std::string::npos);
	setup_log_buf(1);
	log = hosted_take_log();
	EXPECT_NE(log.find("printk: log_buf_len: 2147483648 text bytes not available\n"), std::string::npos);
	EXPECT_EQ(prb, &printk_rb_static) << "a failed allocation keeps the static buffer";

	printk(KERN_INFO "early record\n");
	uint64_t early_count = prb_next_seq(&printk_rb_static);

	ASSERT_EQ(log_buf_len_setup(one_m), 0);
	setup_log_buf(1);
	ASSERT_EQ(prb, &printk_rb_dynamic);
	EXPECT_EQ(log_buf_len, 1048576u);
	EXPECT_EQ(prb->text_data_ring.size_bits, 20u);
	EXPECT_EQ(prb->desc_ring.count_bits, 15u) << "32768 descriptors";

	// Every early record moved over, in order, with its text.
	uint64_t first = prb_first_valid_seq(&printk_rb_static);
	EXPECT_EQ(read(early_count - first - 1), "early record");
	log = hosted_take_log();
	EXPECT_NE(log.find("printk: log_buf_len: 1048576 bytes\n"), std::string::npos);
	EXPECT_NE(log.find("printk: early log buf free: "), std::string::npos);

	uint64_t next = prb_next_seq(prb);
	printk(KERN_INFO "into the new buffer\n");
	EXPECT_EQ(read(next), "into the new buffer");
	EXPECT_NE(hosted_take_log().find("into the new buffer\n"), std::string::npos)
		<< "consoles keep printing from the new buffer";

	setup_log_buf(0);
	EXPECT_EQ(prb, &printk_rb_dynamic) << "set up once only";
}

TEST_F(PrintkLogBuf, many_cpus_get_a_share_each)
{
	unsigned int saved = nr_cpu_ids;
	nr_cpu_ids = 64;
	setup_log_buf(0);
	nr_cpu_ids = saved;

	// 63 * 4096 + 131072 = 389120, rounded up to a power of two.
	EXPECT_EQ(log_buf_len, 524288u);
	std::string log = hosted_take_log();
	EXPECT_NE(log.find("printk: log_buf_len total cpu_extra contributions: 258048 bytes\n"),
		  std::string::npos);
	EXPECT_NE(log.find("printk: log_buf_len: 524288 bytes\n"), std::string::npos);
}

} // namespace
