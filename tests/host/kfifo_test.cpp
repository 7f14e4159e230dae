// FIFOs: sizing, wrap-around of slots and of the 32-bit counters, record
// mode, user copies that fault, and the DMA scatterlists.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <numeric>
#include <thread>
#include <vector>

#include "kavro_host.h"

#include <kavro/errno.h>
#include <kavro/gfp_types.h>
#include <kavro/kfifo.h>
#include <kavro/mm.h>
#include <kavro/scatterlist.h>
#include <kavro/string.h>
#include "user_addr.h"

extern "C" void hosted_user_fault_range(const void *start, size_t len);
extern "C" unsigned long vmemmap_base;

namespace {

// A byte FIFO of the given capacity over a caller buffer.
struct ByteFifo {
	explicit ByteFifo(unsigned capacity) : buf(capacity)
	{
		EXPECT_EQ(__kfifo_init(&f, buf.data(), capacity, 1), 0);
	}
	std::vector<unsigned char> buf;
	struct __kfifo f;
};

TEST(Kfifo, sizes_round_to_a_power_of_two)
{
	struct __kfifo f;
	ASSERT_EQ(__kfifo_alloc(&f, 5, 4, GFP_KERNEL), 0);
	EXPECT_EQ(kfifo_size(&f), 8u);
	__kfifo_free(&f);
	EXPECT_EQ(f.data, nullptr);
	EXPECT_EQ(f.mask, 0u);

	EXPECT_EQ(__kfifo_alloc(&f, 1, 4, GFP_KERNEL), -EINVAL);
	EXPECT_EQ(f.data, nullptr);
	EXPECT_EQ(__kfifo_alloc(&f, 0x80000001u, 1, GFP_KERNEL), -EINVAL)
		<< "a capacity of 2^32 cannot be expressed";
	EXPECT_EQ(__kfifo_alloc(&f, 1u << 30, 8, GFP_KERNEL), -ENOMEM)
		<< "capacity times element size overflows the ring's byte offsets";

	hosted_fail_allocations_after(0);
	EXPECT_EQ(__kfifo_alloc(&f, 16, 1, GFP_KERNEL), -ENOMEM);
	hosted_fail_allocations_after(-1);
	EXPECT_EQ(f.mask, 0u);

	char buf[100];
	ASSERT_EQ(__kfifo_init(&f, buf, sizeof(buf), 4), 0);
	EXPECT_EQ(kfifo_size(&f), 16u);
	EXPECT_EQ(__kfifo_init(&f, buf, 7, 4), -EINVAL);
	EXPECT_EQ(__kfifo_init(&f, buf, 100, 0), -EINVAL) << "element size 0 must not divide";
}

TEST(Kfifo, elements_wrap_around_the_end_of_the_ring)
{
	ByteFifo q(8);
	q.f.in = q.f.out = 6;
	const unsigned char five[] = {1, 2, 3, 4, 5};
	ASSERT_EQ(__kfifo_in(&q.f, five, 5), 5u);
	EXPECT_EQ(q.buf[6], 1);
	EXPECT_EQ(q.buf[7], 2);
	EXPECT_EQ(q.buf[0], 3);
	EXPECT_EQ(q.buf[2], 5);

	unsigned tail;
	EXPECT_EQ(__kfifo_out_linear(&q.f, &tail, 8), 2u) << "only slots 6 and 7 are contiguous";
	EXPECT_EQ(tail, 6u);

	EXPECT_EQ(__kfifo_in(&q.f, five, 5), 3u) << "only the free room is taken";
	unsigned char out[8] = {};
	EXPECT_EQ(__kfifo_out_peek(&q.f, out, 8), 8u);
	EXPECT_EQ(kfifo_len(&q.f), 8u) << "peeking consumes nothing";
	EXPECT_EQ(__kfifo_out(&q.f, out, 8), 8u);
	const unsigned char want[] = {1, 2, 3, 4, 5, 1, 2, 3};
	EXPECT_EQ(0, memcmp(out, want, 8));
	EXPECT_TRUE(kfifo_is_empty(&q.f));
}

TEST(Kfifo, counters_wrap_past_two_to_the_32)
{
	struct __kfifo f;
	ASSERT_EQ(__kfifo_alloc(&f, 8, 4, GFP_KERNEL), 0);
	f.in = 0xFFFFFFFEu;
	f.out = 0xFFFFFFFCu;
	EXPECT_EQ(kfifo_len(&f), 2u);
	const unsigned vals[] = {7, 8, 9};
	ASSERT_EQ(__kfifo_in(&f, vals, 3), 3u);
	EXPECT_EQ(f.in, 1u);
	EXPECT_EQ(kfifo_len(&f), 5u);
	EXPECT_EQ(kfifo_avail(&f), 3u);

	unsigned got[5];
	ASSERT_EQ(__kfifo_out(&f, got, 5), 5u);
	EXPECT_EQ(got[2], 7u);
	EXPECT_EQ(got[4], 9u);
	EXPECT_EQ(f.out, 1u);
	__kfifo_free(&f);
}

TEST(Kfifo, one_producer_one_consumer_need_no_lock)
{
	struct __kfifo f;
	ASSERT_EQ(__kfifo_alloc(&f, 64, sizeof(unsigned), GFP_KERNEL), 0);
	f.in = f.out = 0xFFFFFF00u; // the counters wrap during the run
	constexpr unsigned total = 200000;
	std::thread producer([&] {
		unsigned next = 0;
		while (next < total) {
			unsigned batch[7];
			unsigned n = total - next < 7 ? total - next : 7;
			for (unsigned i = 0; i < n; i++)
				batch[i] = next + i;
			next += __kfifo_in(&f, batch, n);
		}
	});
	unsigned expect = 0;
	bool in_order = true;
	while (expect < total) {
		unsigned batch[5];
		unsigned n = __kfifo_out(&f, batch, 5);
		for (unsigned i = 0; i < n; i++)
			in_order &= batch[i] == expect++;
	}
	producer.join();
	EXPECT_TRUE(in_order);
	EXPECT_TRUE(kfifo_is_empty(&f));
	__kfifo_free(&f);
}

TEST(Kfifo, records_carry_a_length_header)
{
	ByteFifo q(16);
	unsigned char rec[14];
	std::iota(rec, rec + 14, 1);
	ASSERT_EQ(__kfifo_in_r(&q.f, rec, 14, 1), 14u);
	EXPECT_EQ(kfifo_len(&q.f), 15u) << "14 bytes plus a 1-byte header";
	EXPECT_EQ(__kfifo_in_r(&q.f, rec, 1, 1), 0u) << "a record needing 2 bytes does not fit";
	EXPECT_EQ(kfifo_len(&q.f), 15u) << "nothing of a refused record is written";
	EXPECT_EQ(__kfifo_len_r(&q.f, 1), 14u);

	unsigned char out[16] = {};
	EXPECT_EQ(__kfifo_out_peek_r(&q.f, out, 16, 1), 14u);
	EXPECT_EQ(__kfifo_out_r(&q.f, out, 16, 1), 14u);
	EXPECT_EQ(0, memcmp(out, rec, 14));
	EXPECT_EQ(__kfifo_out_r(&q.f, out, 16, 1), 0u) << "empty";
}

TEST(Kfifo, a_short_read_discards_the_rest_of_the_record)
{
	ByteFifo q(64);
	const char ten[] = "0123456789";
	ASSERT_EQ(__kfifo_in_r(&q.f, ten, 10, 2), 10u);
	ASSERT_EQ(__kfifo_in_r(&q.f, "ab", 2, 2), 2u);
	char out[16] = {};
	EXPECT_EQ(__kfifo_out_r(&q.f, out, 4, 2), 4u);
	EXPECT_EQ(std::string(out, 4), "0123");
	EXPECT_EQ(__kfifo_out_r(&q.f, out, 16, 2), 2u);
	EXPECT_EQ(std::string(out, 2), "ab") << "the next read sees the following record";

	// Skipping and the linear view of a record that wraps.
	q.f.in = q.f.out = 60;
	ASSERT_EQ(__kfifo_in_r(&q.f, ten, 10, 2), 10u);
	unsigned tail;
	EXPECT_EQ(__kfifo_out_linear_r(&q.f, &tail, 100, 2), 2u);
	EXPECT_EQ(tail, 62u);
	__kfifo_skip_r(&q.f, 2);
	EXPECT_TRUE(kfifo_is_empty(&q.f));
}

TEST(Kfifo, two_byte_headers_are_low_byte_first)
{
	ByteFifo q(512);
	std::vector<unsigned char> rec(300, 0x5a);
	ASSERT_EQ(__kfifo_in_r(&q.f, rec.data(), 300, 2), 300u);
	EXPECT_EQ(q.buf[0], 0x2C);
	EXPECT_EQ(q.buf[1], 0x01);
	EXPECT_EQ(__kfifo_len_r(&q.f, 2), 300u);

	EXPECT_EQ(__kfifo_max_r(300, 1), 255u);
	EXPECT_EQ(__kfifo_max_r(70000, 2), 65535u);
	ByteFifo big(1024);
	EXPECT_EQ(__kfifo_in_r(&big.f, rec.data(), 256, 1), 0u)
		<< "a length a 1-byte header cannot hold is refused, not truncated";
	EXPECT_TRUE(kfifo_is_empty(&big.f));
}

TEST(Kfifo, user_copy_fault_keeps_what_was_copied)
{
	ByteFifo q(16);
	char user[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
	unsigned copied = 99;
	hosted_user_fault_range(user + 3, 5);
	EXPECT_EQ(__kfifo_from_user(&q.f, as_user(user), 8, &copied), -EFAULT);
	hosted_user_fault_range(nullptr, 0);
	EXPECT_EQ(copied, 3u);
	EXPECT_EQ(kfifo_len(&q.f), 3u) << "the bytes before the fault are added";

	// The same fault on the second piece of a wrapped copy, four-byte elements.
	struct __kfifo e;
	unsigned ring[8];
	ASSERT_EQ(__kfifo_init(&e, ring, sizeof(ring), 4), 0);
	e.in = e.out = 6;
	unsigned src[4] = {1, 2, 3, 4};
	hosted_user_fault_range(reinterpret_cast<char *>(src) + 9, 7);
	EXPECT_EQ(__kfifo_from_user(&e, as_user(src), sizeof(src), &copied), -EFAULT);
	hosted_user_fault_range(nullptr, 0);
	EXPECT_EQ(copied, 8u) << "two whole elements; the partial third does not count";
	EXPECT_EQ(kfifo_len(&e), 2u);

	char to[8] = {};
	hosted_user_fault_range(to + 2, 6);
	EXPECT_EQ(__kfifo_to_user(&q.f, as_user(to), 8, &copied), -EFAULT);
	hosted_user_fault_range(nullptr, 0);
	EXPECT_EQ(copied, 2u);
	EXPECT_EQ(kfifo_len(&q.f), 1u) << "only what reached the user is consumed";
	EXPECT_EQ(__kfifo_to_user(&q.f, as_user(to), 8, &copied), 0);
	EXPECT_EQ(copied, 1u);
	EXPECT_EQ(to[0], 'c');
}

TEST(Kfifo, record_user_copies_are_all_or_nothing)
{
	ByteFifo q(32);
	char user[6] = {'h', 'e', 'l', 'l', 'o', '!'};
	unsigned copied = 99;
	hosted_user_fault_range(user + 4, 2);
	EXPECT_EQ(__kfifo_from_user_r(&q.f, as_user(user), 6, &copied, 1), -EFAULT);
	hosted_user_fault_range(nullptr, 0);
	EXPECT_EQ(copied, 0u);
	EXPECT_TRUE(kfifo_is_empty(&q.f)) << "a faulting record is not added";

	ASSERT_EQ(__kfifo_from_user_r(&q.f, as_user(user), 6, &copied, 1), 0);
	EXPECT_EQ(copied, 6u);
	char to[6] = {};
	hosted_user_fault_range(to + 1, 5);
	EXPECT_EQ(__kfifo_to_user_r(&q.f, as_user(to), 6, &copied, 1), -EFAULT);
	hosted_user_fault_range(nullptr, 0);
	EXPECT_EQ(copied, 0u);
	EXPECT_EQ(kfifo_len(&q.f), 7u) << "nothing is consumed when the copy faults";
	EXPECT_EQ(__kfifo_to_user_r(&q.f, as_user(to), 3, &copied, 1), 0);
	EXPECT_EQ(copied, 3u);
	EXPECT_TRUE(kfifo_is_empty(&q.f)) << "the whole record goes";

	EXPECT_EQ(__kfifo_from_user_r(&q.f, as_user(user), 40, &copied, 1), 0);
	EXPECT_EQ(copied, 0u) << "no room: nothing copied, no error";
}

// Turns an entry back into the kernel address it describes.
const unsigned char *sg_address(struct scatterlist *sg)
{
	return static_cast<const unsigned char *>(pfn_to_kaddr(page_to_pfn(sg_page(sg)))) +
	       sg->offset;
}

class KfifoDma : public ::testing::Test {
protected:
	void SetUp() override
	{
		saved = vmemmap_base;
		vmemmap_base = 1UL << 50;
		sg_init_table(sgl, 2);
	}
	void TearDown() override { vmemmap_base = saved; }
	unsigned long saved = 0;
	struct scatterlist sgl[2];
};

TEST_F(KfifoDma, wrapped_data_needs_two_entries)
{
	alignas(64) static unsigned char ring[64];
	struct __kfifo f;
	ASSERT_EQ(__kfifo_init(&f, ring, sizeof(ring), 4), 0);
	f.in = f.out = 14;
	const unsigned vals[5] = {};
	ASSERT_EQ(__kfifo_in(&f, vals, 5), 5u);

	EXPECT_EQ(__kfifo_dma_out_prepare(&f, sgl, 2, 16, 0x1000), 2u);
	EXPECT_EQ(sg_address(&sgl[0]), ring + 56);
	EXPECT_EQ(sgl[0].length, 8u);
	EXPECT_EQ(sgl[0].dma_address, 0x1000u + 56);
	EXPECT_EQ(sg_address(&sgl[1]), ring);
	EXPECT_EQ(sgl[1].length, 12u);
	EXPECT_EQ(sgl[1].dma_length, 12u);

	EXPECT_EQ(__kfifo_dma_out_prepare(&f, sgl, 1, 16, ~0ULL), 1u);
	EXPECT_EQ(sgl[0].length, 8u) << "one entry covers only up to the end of the buffer";

	EXPECT_EQ(__kfifo_dma_in_prepare(&f, sgl, 2, 16, ~0ULL), 1u)
		<< "the 11 free elements from slot 3 are contiguous";
	EXPECT_EQ(sg_address(&sgl[0]), ring + 12);
	EXPECT_EQ(sgl[0].length, 44u);
	kfifo_dma_in_finish(&f, 11);
	EXPECT_TRUE(kfifo_is_full(&f));
}

TEST_F(KfifoDma, record_dma_writes_the_header_on_finish)
{
	alignas(64) static unsigned char ring[32];
	struct __kfifo f;
	ASSERT_EQ(__kfifo_init(&f, ring, sizeof(ring), 1), 0);
	f.in = f.out = 30;
	EXPECT_EQ(__kfifo_dma_in_prepare_r(&f, sgl, 2, 40, 1, ~0ULL), 0u) << "no room for 40 + 1";
	ASSERT_EQ(__kfifo_dma_in_prepare_r(&f, sgl, 2, 5, 1, ~0ULL), 2u);
	EXPECT_EQ(sg_address(&sgl[0]), ring + 31) << "data starts after the header slot";
	EXPECT_EQ(sgl[0].length, 1u);
	EXPECT_EQ(sgl[1].length, 4u);
	memcpy(ring + 31, "v", 1);
	memcpy(ring, "wxyz", 4);
	__kfifo_dma_in_finish_r(&f, 5, 1);
	EXPECT_EQ(ring[30], 5) << "header";

	EXPECT_EQ(__kfifo_dma_out_prepare_r(&f, sgl, 2, 5, 1, ~0ULL), 2u);
	EXPECT_EQ(__kfifo_dma_out_prepare_r(&f, sgl, 2, 6, 1, ~0ULL), 0u)
		<< "more than the record's bytes are not there";
	char out[8] = {};
	EXPECT_EQ(__kfifo_out_r(&f, out, 8, 1), 5u);
	EXPECT_STREQ(out, "vwxyz");

	hosted_take_log();
	EXPECT_EQ(__kfifo_dma_in_prepare_r(&f, sgl, 0, 5, 1, ~0ULL), 0u);
	EXPECT_NE(hosted_take_log().find("WARNING"), std::string::npos)
		<< "no entries is a caller error that is reported";
}

} // namespace
