#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "decompress_util.h"
#include "kavro_host.h"
#include <kavro/decompress/generic.h>

namespace {

struct Result {
	int rc;
	long pos;
	Bytes out;
	std::vector<std::string> errors;
};

Result flat(const Bytes &in, size_t out_cap)
{
	DecState st;
	dec_state = &st;
	Bytes copy = in, out(out_cap + 1);
	long pos = -1;
	int rc = bunzip2(copy.data(), (long)copy.size(), nullptr, nullptr, out.data(), &pos, dec_error);
	dec_state = nullptr;
	out.resize(out_cap);
	return {rc, pos, out, st.errors};
}

Result stream(const Bytes &in, size_t chunk, long short_after = -1)
{
	DecState st;
	st.input = &in;
	st.fill_chunk = chunk;
	st.flush_short_after = short_after;
	dec_state = &st;
	long pos = -1;
	int rc = bunzip2(nullptr, 0, dec_fill, dec_flush, nullptr, &pos, dec_error);
	dec_state = nullptr;
	return {rc, pos, st.output, st.errors};
}

std::string last_error(const Result &r)
{
	return r.errors.empty() ? std::string("(none)") : r.errors.back();
}

TEST(Bunzip2, round_trips_archives_made_by_bzip2)
{
	Bytes runs(5000);
	for (size_t i = 0; i < runs.size(); i++)
		runs[i] = (u8)((i / 300) & 3); /* long runs exercise both run stages */
	for (size_t n : {0, 1, 4, 5, 3000, 250000}) {
		Bytes data = sample_data(n, (unsigned)n + 2);
		for (const Bytes *d : {&data, &runs})
			for (const char *tool : {"bzip2 -c", "bzip2 -1 -c"}) {
				Bytes z = run_tool(tool, *d);
				Result f = flat(z, d->size());
				ASSERT_EQ(f.rc, 0) << tool << " " << d->size() << ": " << last_error(f);
				EXPECT_EQ(f.out, *d);
				for (size_t chunk : {1, 4096}) {
					Result s = stream(z, chunk);
					ASSERT_EQ(s.rc, 0) << tool << " " << d->size() << ": " << last_error(s);
					EXPECT_EQ(s.out, *d);
				}
			}
	}
}

TEST(Bunzip2, run_length_bytes_after_four_equal_bytes)
{
	for (size_t n : {3, 4, 5, 8, 255, 259, 260, 1000}) {
		Bytes d(n, 'x');
		Bytes z = run_tool("bzip2 -c", d);
		Result f = flat(z, n);
		ASSERT_EQ(f.rc, 0) << n;
		EXPECT_EQ(f.out, d) << n;
	}
}

TEST(Bunzip2, malformed_streams_give_their_results)
{
	Bytes data = sample_data(250000, 4);
	Bytes z = run_tool("bzip2 -1 -c", data);
	Bytes level0 = z;
	level0[3] = '0';
	Result r0 = flat(level0, data.size());
	EXPECT_EQ(r0.rc, -2);
	EXPECT_TRUE(r0.errors.empty());

	Bytes bad_crc = z;
	bad_crc[10] ^= 1; /* the first block's stored CRC */
	Result c = stream(bad_crc, 4096);
	EXPECT_EQ(c.rc, -1);
	EXPECT_EQ(last_error(c), "Data integrity error when decompressing.");

	Bytes randomised = z;
	randomised[14] |= 0x80;
	EXPECT_EQ(flat(randomised, data.size()).rc, -7);

	Bytes truncated(z.begin(), z.begin() + z.size() / 2);
	Result t = flat(truncated, data.size());
	EXPECT_NE(t.rc, 0);

	Result w = stream(z, 4096, 100);
	EXPECT_EQ(w.rc, -4);
	EXPECT_EQ(last_error(w), "Compressed file ends unexpectedly");

	/* The second block's CRC: good blocks before it are delivered. */
	Bytes two = run_tool("bzip2 -1 -c", sample_data(150000, 5));
	size_t second = 0;
	for (size_t k = 14; k + 6 < two.size(); k++) {
		/* The block magic is not byte aligned: search the bit stream. */
		u64 w48 = 0;
		for (int b = 0; b < 7; b++)
			w48 = (w48 << 8) | two[k + b];
		for (int shift = 0; shift < 8; shift++)
			if (((w48 >> (8 - shift)) & 0xffffffffffffULL) == 0x314159265359ULL) {
				second = k * 8 + shift;
				break;
			}
		if (second)
			break;
	}
	ASSERT_NE(second, 0u);
	size_t crc_bit = second + 48;
	two[crc_bit / 8] ^= (u8)(0x80 >> (crc_bit % 8));
	Result b = stream(two, 4096);
	EXPECT_EQ(b.rc, -1);
	EXPECT_EQ(last_error(b), "Data integrity error when decompressing.");
	/* Data goes out as it is decoded; the check comes at the block's end. */
	Bytes expect = sample_data(150000, 5);
	ASSERT_GE(b.out.size(), 90000u) << "the first block was delivered";
	EXPECT_TRUE(std::equal(b.out.begin(), b.out.begin() + 90000, expect.begin()));
}

TEST(Bunzip2, mutated_streams_fail_cleanly)
{
	Bytes z = run_tool("bzip2 -1 -c", sample_data(20000, 6));
	long before = hosted_live_allocations();
	fuzz_decompressor(
		[](Bytes &, DecState &) {
			long pos;
			int rc = bunzip2(nullptr, 0, dec_fill, dec_flush, nullptr, &pos, dec_error);
			EXPECT_LE(rc, 0);
		},
		z, 400, 23);
	EXPECT_EQ(hosted_live_allocations(), before);
}

} // namespace
