#include <gtest/gtest.h>
#include <algorithm>
#include <cstring>
#include <vector>

/* Byte helpers from the C library, before the kernel's names take over. */
static bool same_bytes(const void *a, const void *b, size_t n) { return memcmp(a, b, n) == 0; }
static void fill_bytes(void *p, int c, size_t n) { memset(p, c, n); }
#include <cstdlib>

#include "kavro_host.h"
#include <kavro/bvec.h>
#include <kavro/err.h>
#include <kavro/slab.h>
#include <kavro/mm.h>
#include <kavro/uio.h>

#include "fake_pages.h"
#include "user_addr.h"

extern "C" void hosted_user_fault_range(const void *start, size_t len);

namespace {

struct FaultGuard {
	FaultGuard(const void *p, size_t n) { hosted_user_fault_range(p, n); }
	~FaultGuard() { hosted_user_fault_range(nullptr, 0); }
};

std::vector<char> pattern(size_t n, int seed = 1)
{
	std::vector<char> v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = (char)(i * 7 + seed);
	return v;
}

TEST(IovIter, zero_byte_copy_and_empty_cursor_change_nothing)
{
	char buf[16] = {};
	struct iov_iter it;
	iov_iter_ubuf(&it, ITER_DEST, as_user(buf), sizeof(buf));
	EXPECT_EQ(_copy_to_iter("x", 0, &it), 0u);
	EXPECT_EQ(it.count, 16u);
	EXPECT_EQ(it.iov_offset, 0u);
	iov_iter_ubuf(&it, ITER_DEST, as_user(buf), 0);
	EXPECT_EQ(_copy_to_iter("abc", 3, &it), 0u);
	EXPECT_EQ(buf[0], 0);
}

TEST(IovIter, copies_through_every_memory_kind)
{
	auto src = pattern(300);
	std::vector<char> a(100), b(50), c(150);
	struct iovec iov[4] = {{as_user(a.data()), 100}, {{}, 0}, {as_user(b.data()), 50}, {as_user(c.data()), 150}};
	struct kvec kv[4] = {{a.data(), 100}, {nullptr, 0}, {b.data(), 50}, {c.data(), 150}};

	for (int kind : {ITER_IOVEC, ITER_KVEC}) {
		std::fill(a.begin(), a.end(), 0);
		std::fill(b.begin(), b.end(), 0);
		std::fill(c.begin(), c.end(), 0);
		struct iov_iter it;
		if (kind == ITER_IOVEC)
			iov_iter_init(&it, ITER_DEST, iov, 4, 300);
		else
			iov_iter_kvec(&it, ITER_DEST, kv, 4, 300);
		EXPECT_EQ(_copy_to_iter(src.data(), 120, &it), 120u);
		EXPECT_EQ(it.nr_segs, 2u) << "cursor should stand in the third segment";
		EXPECT_EQ(it.iov_offset, 20u);
		EXPECT_EQ(_copy_to_iter(src.data() + 120, 500, &it), 180u) << "never more than count";
		EXPECT_EQ(it.count, 0u);
		EXPECT_TRUE(same_bytes(a.data(), src.data(), 100));
		EXPECT_TRUE(same_bytes(b.data(), src.data() + 100, 50));
		EXPECT_TRUE(same_bytes(c.data(), src.data() + 150, 150));

		/* And back out of the same segments as a source. */
		std::vector<char> out(300);
		if (kind == ITER_IOVEC)
			iov_iter_init(&it, ITER_SOURCE, iov, 4, 300);
		else
			iov_iter_kvec(&it, ITER_SOURCE, kv, 4, 300);
		EXPECT_EQ(_copy_from_iter(out.data(), 300, &it), 300u);
		EXPECT_EQ(out, src);
	}
}

TEST(IovIter, fault_in_second_segment_ends_copy_short_at_the_fault)
{
	std::vector<char> a(64), b(256);
	struct iovec iov[2] = {{as_user(a.data()), 64}, {as_user(b.data()), 256}};
	struct iov_iter it;
	iov_iter_init(&it, ITER_DEST, iov, 2, 320);
	auto src = pattern(320);
	FaultGuard fault(b.data() + 100, 1);
	EXPECT_EQ(_copy_to_iter(src.data(), 320, &it), 164u);
	EXPECT_EQ(it.iov_offset, 100u);
	EXPECT_EQ(it.nr_segs, 1u);
	EXPECT_EQ(it.count, 156u);
}

TEST(IovIter, short_copy_from_user_buffer_advances_by_what_moved)
{
	auto user = pattern(100);
	struct iov_iter it;
	iov_iter_ubuf(&it, ITER_SOURCE, as_user(user.data()), 100);
	char dst[100];
	FaultGuard fault(user.data() + 60, 40);
	EXPECT_EQ(_copy_from_iter(dst, 100, &it), 60u);
	EXPECT_EQ(it.iov_offset, 60u);
	EXPECT_EQ(it.count, 40u);
	EXPECT_TRUE(same_bytes(dst, user.data(), 60));
}

TEST(IovIter, user_range_beyond_the_limit_moves_nothing)
{
	char src[8] = "abcdefg";
	struct iov_iter it;
	iov_iter_ubuf(&it, ITER_DEST, user_addr(USER_ADDR_LIMIT - 4), 8);
	EXPECT_EQ(_copy_to_iter(src, 8, &it), 0u);
	EXPECT_EQ(it.count, 8u);
}

TEST(IovIter, wrong_direction_warns_and_moves_nothing)
{
	char buf[8] = {};
	struct iov_iter it;
	iov_iter_ubuf(&it, ITER_SOURCE, as_user(buf), 8);
	EXPECT_EQ(_copy_to_iter("abcdefgh", 8, &it), 0u);
	EXPECT_EQ(it.count, 8u);
	iov_iter_ubuf(&it, ITER_DEST, as_user(buf), 8);
	EXPECT_EQ(_copy_from_iter(buf, 8, &it), 0u);
	EXPECT_EQ(it.count, 8u);
}

TEST(IovIter, discard_swallows_copies_and_zeroing)
{
	struct iov_iter it;
	iov_iter_discard(&it, ITER_DEST, 100);
	EXPECT_EQ(_copy_to_iter("abc", 3, &it), 3u);
	EXPECT_EQ(iov_iter_zero(500, &it), 97u);
	EXPECT_EQ(it.count, 0u);
}

TEST(IovIter, zero_fills_user_and_kernel_kinds)
{
	std::vector<char> u(40, 'x'), k(40, 'y');
	struct iov_iter it;
	iov_iter_ubuf(&it, ITER_DEST, as_user(u.data()), 40);
	EXPECT_EQ(iov_iter_zero(40, &it), 40u);
	struct kvec kv = {k.data(), 40};
	iov_iter_kvec(&it, ITER_DEST, &kv, 1, 40);
	EXPECT_EQ(iov_iter_zero(30, &it), 30u);
	EXPECT_EQ(std::count(u.begin(), u.end(), 0), 40);
	EXPECT_EQ(std::count(k.begin(), k.end(), 0), 30);
	iov_iter_ubuf(&it, ITER_DEST, as_user(u.data()), 40);
	FaultGuard fault(u.data() + 10, 1);
	EXPECT_EQ(iov_iter_zero(40, &it), 10u);
}

TEST(IovIter, advance_and_revert_give_back_the_fields)
{
	char a[10], b[20], c[30];
	struct iovec iov[3] = {{as_user(a), 10}, {as_user(b), 20}, {as_user(c), 30}};
	struct bio_vec bv[3] = {{nullptr, 10, 0}, {nullptr, 20, 0}, {nullptr, 30, 5000}};
	for (int kind : {ITER_IOVEC, ITER_KVEC, ITER_BVEC}) {
		for (size_t step : {0, 3, 10, 15, 30, 45, 60}) {
			struct iov_iter it;
			if (kind == ITER_IOVEC)
				iov_iter_init(&it, ITER_DEST, iov, 3, 60);
			else if (kind == ITER_KVEC)
				iov_iter_kvec(&it, ITER_DEST, (const struct kvec *)iov, 3, 60);
			else
				iov_iter_bvec(&it, ITER_DEST, bv, 3, 60);
			struct iov_iter before = it;
			iov_iter_advance(&it, step);
			EXPECT_EQ(it.count, 60 - step);
			if (step == 10) {
				EXPECT_EQ(it.iov_offset, 0u) << "exact segment is skipped";
				EXPECT_EQ(it.nr_segs, 2u);
			}
			iov_iter_revert(&it, step);
			EXPECT_EQ(it.count, before.count) << kind << "/" << step;
			EXPECT_EQ(it.iov_offset, before.iov_offset) << kind << "/" << step;
			EXPECT_EQ(it.nr_segs, before.nr_segs) << kind << "/" << step;
			EXPECT_EQ(it.__iov, before.__iov) << kind << "/" << step;
		}
	}
	char u[50];
	struct iov_iter it;
	iov_iter_ubuf(&it, ITER_DEST, as_user(u), 50);
	iov_iter_advance(&it, 20);
	iov_iter_revert(&it, 20);
	EXPECT_EQ(it.iov_offset, 0u);
	EXPECT_EQ(it.count, 50u);
}

TEST(IovIter, revert_beyond_the_cap_is_refused)
{
	char u[50];
	struct iov_iter it;
	iov_iter_ubuf(&it, ITER_DEST, as_user(u), 50);
	iov_iter_advance(&it, 20);
	iov_iter_revert(&it, IO_TRANSFER_CAP + 1);
	EXPECT_EQ(it.iov_offset, 20u);
	EXPECT_EQ(it.count, 30u);
}

TEST(IovIter, restore_returns_to_a_saved_state)
{
	char a[10], b[20];
	struct iovec iov[2] = {{as_user(a), 10}, {as_user(b), 20}};
	struct iov_iter it;
	iov_iter_init(&it, ITER_DEST, iov, 2, 30);
	iov_iter_advance(&it, 3);
	struct iov_iter_state st;
	iov_iter_save_state(&it, &st);
	iov_iter_advance(&it, 20);
	iov_iter_restore(&it, &st);
	EXPECT_EQ(it.__iov, &iov[0]);
	EXPECT_EQ(it.iov_offset, 3u);
	EXPECT_EQ(it.count, 27u);
	EXPECT_EQ(it.nr_segs, 2u);
}

TEST(IovIter, queries_follow_the_segments)
{
	struct iov_iter it;
	iov_iter_ubuf(&it, ITER_DEST, user_addr(0x10fff), 2);
	EXPECT_EQ(iov_iter_npages(&it, 16), 2);
	EXPECT_EQ(iov_iter_npages(&it, 1), 1);
	EXPECT_EQ(iov_iter_alignment(&it), 0x10fffUL | 2);

	struct iovec one = {user_addr(0x1000), 100};
	iov_iter_init(&it, ITER_DEST, &one, 1, 100);
	EXPECT_EQ(iov_iter_single_seg_count(&it), 100u);

	struct iovec iov[3] = {{user_addr(0x1000), 0x1000}, {user_addr(0x2000), 0}, {user_addr(0x3000), 0x800}};
	iov_iter_init(&it, ITER_DEST, iov, 3, 0x1800);
	EXPECT_EQ(iov_iter_single_seg_count(&it), 0x1000u);
	EXPECT_EQ(iov_iter_npages(&it, 100), 2);
	EXPECT_EQ(iov_iter_alignment(&it), 0x1000UL | 0x3000 | 0x800);
	EXPECT_EQ(iov_iter_gap_alignment(&it), 0x3000UL | 0x2000);
	EXPECT_TRUE(iov_iter_is_aligned(&it, 0xfff, 0x7ff));
	EXPECT_FALSE(iov_iter_is_aligned(&it, 0xfff, 0xfff));

	struct bio_vec bv = {nullptr, 8000, 5000};
	iov_iter_bvec(&it, ITER_DEST, &bv, 1, 8000);
	EXPECT_EQ(iov_iter_npages(&it, 100), 3) << "5000..13000 spans pages 1, 2 and 3";
}

TEST(IovIter, dup_iter_copies_the_remaining_array)
{
	char a[10], b[20];
	struct iovec iov[2] = {{as_user(a), 10}, {as_user(b), 20}};
	struct iov_iter it, dup;
	iov_iter_init(&it, ITER_DEST, iov, 2, 30);
	const void *arr = dup_iter(&dup, &it, GFP_KERNEL);
	ASSERT_NE(arr, nullptr);
	EXPECT_NE(dup.__iov, it.__iov);
	EXPECT_EQ(dup.__iov[1].iov_base.addr(), (unsigned long)b);
	kfree(arr);
	iov_iter_discard(&it, ITER_DEST, 5);
	EXPECT_EQ(dup_iter(&dup, &it, GFP_KERNEL), nullptr);
}

TEST(IovIter, fault_in_reports_what_could_not_be_faulted)
{
	std::vector<char> a(64), b(64);
	struct iovec iov[2] = {{as_user(a.data()), 64}, {as_user(b.data()), 64}};
	struct iov_iter it;
	iov_iter_init(&it, ITER_SOURCE, iov, 2, 128);
	EXPECT_EQ(fault_in_iov_iter_readable(&it, 100), 0u);
	EXPECT_EQ(fault_in_iov_iter_readable(&it, 200), 72u) << "asked beyond count";
	FaultGuard fault(b.data() + 10, 1);
	EXPECT_EQ(fault_in_iov_iter_readable(&it, 128), 54u);
	iov_iter_ubuf(&it, ITER_SOURCE, as_user(b.data()), 64);
	EXPECT_EQ(fault_in_iov_iter_writeable(&it, 64), 54u);
}

TEST(IovIter, bvec_segments_are_walked_page_by_page)
{
	FakePages pages;
	ASSERT_EQ(page_address(&pages.map[1]), pages.mem + 4096);
	/* 5000..13000 of the run starting at page 0: 3192 + 4096 + 712 bytes. */
	struct bio_vec bv[2] = {{&pages.map[0], 8000, 5000}, {&pages.map[5], 100, 10}};
	struct iov_iter it;
	iov_iter_bvec(&it, ITER_SOURCE, bv, 2, 8100);
	std::vector<unsigned char> out(8100);
	EXPECT_EQ(_copy_from_iter(out.data(), 8100, &it), 8100u);
	EXPECT_TRUE(same_bytes(out.data(), pages.mem + 5000, 8000));
	EXPECT_TRUE(same_bytes(out.data() + 8000, pages.mem + 5 * 4096 + 10, 100));
	EXPECT_EQ(it.count, 0u);
	EXPECT_EQ(it.nr_segs, 0u);

	iov_iter_bvec(&it, ITER_DEST, bv, 2, 8100);
	iov_iter_advance(&it, 7900);
	std::vector<unsigned char> src(150, 0xab);
	EXPECT_EQ(_copy_to_iter(src.data(), 150, &it), 150u);
	EXPECT_EQ(pages.mem[5000 + 7900], 0xab);
	EXPECT_EQ(pages.mem[5 * 4096 + 10 + 49], 0xab);
	EXPECT_EQ(it.nr_segs, 1u);
	EXPECT_EQ(it.iov_offset, 50u);
}

TEST(IovIter, page_copies_check_the_compound_range)
{
	FakePages pages;
	std::vector<unsigned char> out(300);
	struct kvec kv = {out.data(), out.size()};
	struct iov_iter it;
	iov_iter_kvec(&it, ITER_DEST, &kv, 1, out.size());
	EXPECT_EQ(copy_page_to_iter(&pages.map[0], 4000, 200, &it), 0u) << "order-0 page overrun";
	EXPECT_EQ(it.count, 300u);

	pages.make_compound();
	EXPECT_EQ(copy_page_to_iter(&pages.map[2], 4000, 200, &it), 200u);
	EXPECT_TRUE(same_bytes(out.data(), pages.mem + 2 * 4096 + 4000, 200));
	EXPECT_EQ(copy_page_to_iter(&pages.map[3], 4000, 200, &it), 0u) << "past the compound end";

	std::vector<unsigned char> src(5000, 0x5c);
	struct kvec ks = {src.data(), src.size()};
	iov_iter_kvec(&it, ITER_SOURCE, &ks, 1, src.size());
	EXPECT_EQ(copy_page_from_iter(&pages.map[2], 100, 5000, &it), 5000u);
	EXPECT_EQ(pages.mem[2 * 4096 + 100], 0x5c);
	EXPECT_EQ(pages.mem[2 * 4096 + 5099], 0x5c);
	EXPECT_NE(pages.mem[2 * 4096 + 5100], 0x5c);
}

TEST(IovIter, page_copy_to_user_stops_at_a_fault)
{
	FakePages pages;
	std::vector<char> user(6000);
	struct iov_iter it;
	iov_iter_ubuf(&it, ITER_DEST, as_user(user.data()), user.size());
	pages.make_compound();
	{
		FaultGuard fault(user.data() + 4500, 1);
		EXPECT_EQ(copy_page_to_iter(&pages.map[2], 0, 6000, &it), 4500u);
	}
	iov_iter_ubuf(&it, ITER_DEST, as_user(user.data()), user.size());
	FaultGuard fault(user.data() + 4500, 1);
	/* The never-faulting form moves whole page pieces or nothing. */
	EXPECT_EQ(copy_page_to_iter_nofault(&pages.map[2], 0, 6000, &it), 4096u);
	iov_iter_ubuf(&it, ITER_SOURCE, as_user(user.data()), user.size());
	EXPECT_EQ(copy_page_from_iter_atomic(&pages.map[2], 0, 6000, &it), 4500u);
}

/* User copy helpers. */

TEST(UserCopy, short_copy_from_user_zero_fills_the_tail)
{
	auto src = pattern(100);
	std::vector<char> dst(100, 'k');
	FaultGuard fault(src.data() + 60, 40);
	EXPECT_EQ(_copy_from_user(dst.data(), as_user(src.data()), 100), 40u);
	EXPECT_TRUE(same_bytes(dst.data(), src.data(), 60));
	EXPECT_EQ(std::count(dst.begin() + 60, dst.end(), 0), 40);
}

TEST(UserCopy, copy_to_user_across_the_limit_copies_nothing)
{
	char src[16] = {};
	EXPECT_EQ(_copy_to_user(user_addr(USER_ADDR_LIMIT - 8), src, 16), 16u);
	EXPECT_EQ(_copy_to_user(user_addr(~0UL), src, 2), 2u) << "wrapping range";
}

TEST(UserCopy, check_zeroed_user_looks_only_inside_the_range)
{
	alignas(8) unsigned char buf[32];
	fill_bytes(buf, 0xff, sizeof(buf));
	fill_bytes(buf + 6, 0, 3);
	EXPECT_EQ(check_zeroed_user(as_user(buf + 6), 3), 1);
	EXPECT_EQ(check_zeroed_user(as_user(buf + 6), 4), 0);
	EXPECT_EQ(check_zeroed_user(as_user(buf), 0), 1);
	fill_bytes(buf, 0, sizeof(buf));
	EXPECT_EQ(check_zeroed_user(as_user(buf + 1), 30), 1);
	buf[31] = 1;
	EXPECT_EQ(check_zeroed_user(as_user(buf + 1), 30), 1);
	EXPECT_EQ(check_zeroed_user(as_user(buf + 1), 31), 0);
	EXPECT_EQ(check_zeroed_user(user_addr(USER_ADDR_LIMIT - 4), 8), -EFAULT);
	FaultGuard fault(buf + 17, 1);
	EXPECT_EQ(check_zeroed_user(as_user(buf), 20), -EFAULT);
}

TEST(UserCopy, strncpy_from_user_terminates_and_clears_the_word_tail)
{
	alignas(8) char user[16] = "abcXXXXXXXXXXXX";
	user[3] = 0;
	char dst[16];
	fill_bytes(dst, 'z', sizeof(dst));
	EXPECT_EQ(strncpy_from_user(dst, as_user(user), 8), 3);
	EXPECT_TRUE(same_bytes(dst, "abc\0\0\0\0\0", 8));
	fill_bytes(dst, 'z', sizeof(dst));
	EXPECT_EQ(strncpy_from_user(dst, as_user(user), 3), 3);
	EXPECT_TRUE(same_bytes(dst, "abcz", 4)) << "no terminator when count is reached";
	EXPECT_EQ(strncpy_from_user(dst, as_user(user), 0), 0);
	EXPECT_EQ(strncpy_from_user(dst, user_addr<const char>(USER_ADDR_LIMIT + 16), 8), -EFAULT);
	alignas(8) char longer[24] = "0123456789abcdefghij";
	EXPECT_EQ(strncpy_from_user(dst, as_user(longer), 12), 12);
	FaultGuard fault(longer + 10, 1);
	EXPECT_EQ(strncpy_from_user(dst, as_user(longer), 20), -EFAULT);
}

TEST(UserCopy, strnlen_user_counts_the_terminator)
{
	alignas(8) char s[32] = "abc";
	EXPECT_EQ(strnlen_user(as_user(s), 8), 4);
	EXPECT_EQ(strnlen_user(as_user(s), 2), 4) << "terminator lies in the first word";
	alignas(8) char l[32];
	fill_bytes(l, 'q', sizeof(l));
	l[20] = 0;
	EXPECT_EQ(strnlen_user(as_user(l), 2), 3);
	EXPECT_EQ(strnlen_user(as_user(l), 32), 21);
	EXPECT_EQ(strnlen_user(as_user(l + 3), 32), 18);
	EXPECT_EQ(strnlen_user(as_user(l), 0), 0);
	EXPECT_EQ(strnlen_user(user_addr<const char>(USER_ADDR_LIMIT + 64), 8), 0);
}

/* Importing user vectors. */

TEST(ImportIovec, zero_segments_give_an_empty_vector_cursor)
{
	struct iovec fast[UIO_FASTIOV], *iovp = fast;
	struct iov_iter it;
	EXPECT_EQ(__import_iovec(ITER_DEST, UserPtr<const iovec>{}, 0, UIO_FASTIOV, &iovp, &it, false), 0);
	EXPECT_EQ(iovp, nullptr);
	EXPECT_EQ(it.iter_type, ITER_IOVEC);
	EXPECT_EQ(it.count, 0u);
}

TEST(ImportIovec, one_segment_becomes_a_user_buffer_cursor)
{
	char buf[64];
	struct iovec user[1] = {{as_user(buf), 64}};
	struct iovec fast[UIO_FASTIOV], *iovp = fast;
	struct iov_iter it;
	EXPECT_EQ(__import_iovec(ITER_DEST, as_user(user), 1, UIO_FASTIOV, &iovp, &it, false), 64);
	EXPECT_EQ(iovp, nullptr);
	EXPECT_EQ(it.iter_type, ITER_UBUF);
	EXPECT_EQ(it.ubuf.addr(), (unsigned long)buf);
}

TEST(ImportIovec, too_many_or_negative_segments_are_invalid)
{
	std::vector<struct iovec> user(1025);
	struct iovec fast[UIO_FASTIOV], *iovp = fast;
	struct iov_iter it;
	EXPECT_EQ(__import_iovec(ITER_DEST, as_user(user.data()), 1025, UIO_FASTIOV, &iovp, &it, false), -EINVAL);
	EXPECT_EQ(iovp, nullptr);

	char buf[4];
	struct compat_iovec cu[2] = {{(u32)(uintptr_t)0x1000, 4}, {(u32)0x2000, 0x80000000u}};
	(void)buf;
	iovp = fast;
	EXPECT_EQ(__import_iovec(ITER_DEST, as_user((const struct iovec *)cu), 2, UIO_FASTIOV, &iovp, &it, true), -EINVAL);
	EXPECT_EQ(iovp, nullptr);
}

TEST(ImportIovec, total_is_capped_and_later_segments_cut)
{
	struct iovec user[3] = {{user_addr(0x10000), 0x7FFFF000}, {user_addr(0x10000), 0x7FFFF000}, {user_addr(0x1000), 5}};
	struct iovec fast[UIO_FASTIOV], *iovp = fast;
	struct iov_iter it;
	EXPECT_EQ(__import_iovec(ITER_DEST, as_user(user), 3, UIO_FASTIOV, &iovp, &it, false), 0x7FFFF000);
	EXPECT_EQ(iovp, nullptr);
	EXPECT_EQ(fast[1].iov_len, 0u);
	EXPECT_EQ(fast[2].iov_len, 0u);
}

TEST(ImportIovec, large_vector_returns_an_allocated_array)
{
	char buf[9][8];
	struct iovec user[9];
	for (int k = 0; k < 9; k++)
		user[k] = {as_user(buf[k]), 8};
	struct iovec fast[UIO_FASTIOV], *iovp = fast;
	struct iov_iter it;
	EXPECT_EQ(__import_iovec(ITER_SOURCE, as_user(user), 9, UIO_FASTIOV, &iovp, &it, false), 72);
	ASSERT_NE(iovp, nullptr);
	EXPECT_NE(iovp, fast);
	kfree(iovp);
}

TEST(ImportIovec, errors_leave_nothing_allocated)
{
	struct iovec user[9];
	for (int k = 0; k < 9; k++)
		user[k] = {user_addr(0x1000), 8};
	user[5].iov_base = user_addr(USER_ADDR_LIMIT - 4);
	struct iovec fast[UIO_FASTIOV], *iovp = fast;
	struct iov_iter it;
	long before = hosted_live_allocations();
	EXPECT_EQ(__import_iovec(ITER_SOURCE, as_user(user), 9, UIO_FASTIOV, &iovp, &it, false), -EFAULT);
	EXPECT_EQ(iovp, nullptr);
	EXPECT_EQ(hosted_live_allocations(), before);

	iovp = fast;
	hosted_fail_allocations_after(0);
	EXPECT_EQ(__import_iovec(ITER_SOURCE, as_user(user), 9, UIO_FASTIOV, &iovp, &it, false), -ENOMEM);
	hosted_fail_allocations_after(-1);
	EXPECT_EQ(iovp, nullptr);

	iovp = fast;
	FaultGuard fault(&user[3], 1);
	EXPECT_EQ(__import_iovec(ITER_SOURCE, as_user(user), 9, UIO_FASTIOV, &iovp, &it, false), -EFAULT);
	EXPECT_EQ(iovp, nullptr);
	EXPECT_EQ(hosted_live_allocations(), before);
}

TEST(ImportIovec, import_ubuf_checks_the_range)
{
	struct iov_iter it;
	EXPECT_EQ(import_ubuf(ITER_DEST, user_addr(USER_ADDR_LIMIT - 4), 8, &it), -EFAULT);
	EXPECT_EQ(import_ubuf(ITER_DEST, user_addr(0x1000), ~0UL >> 1 & ~0xfffUL, &it), 0);
	EXPECT_EQ(it.count, IO_TRANSFER_CAP);
}

} // namespace
