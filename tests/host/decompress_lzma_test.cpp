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
	Bytes copy = in, out(out_cap);
	long pos = -1;
	int rc = unlzma(copy.data(), (long)copy.size(), nullptr, nullptr, out.data(), &pos, dec_error);
	dec_state = nullptr;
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
	int rc = unlzma(nullptr, 0, dec_fill, dec_flush, nullptr, &pos, dec_error);
	dec_state = nullptr;
	return {rc, pos, st.output, st.errors};
}

std::string last_error(const Result &r)
{
	return r.errors.empty() ? std::string("(none)") : r.errors.back();
}

/* Writes the real uncompressed size into the header (xz leaves it unknown). */
Bytes with_size(Bytes z, u64 size)
{
	for (int i = 0; i < 8; i++)
		z[5 + i] = (u8)(size >> (8 * i));
	return z;
}

TEST(Unlzma, round_trips_streams_made_by_xz)
{
	for (size_t n : {0, 1, 4000, 300000}) {
		Bytes data = sample_data(n, (unsigned)n + 3);
		for (const char *tool : {"xz --format=lzma -c", "xz --format=lzma -9 -c",
					 "xz --format=lzma --lzma1=preset=1,lc=1,lp=2,pb=1 -c",
					 "xz --format=lzma --lzma1=dict=4KiB -c"}) {
			Bytes z = run_tool(tool, data);
			Result f = flat(z, n);
			ASSERT_EQ(f.rc, 0) << tool << " " << n << ": " << last_error(f);
			EXPECT_EQ(f.out, data);
			for (size_t chunk : {1, 5000, 65536}) {
				Result s = stream(z, chunk);
				ASSERT_EQ(s.rc, 0) << tool << " " << n << " chunk " << chunk << ": " << last_error(s);
				EXPECT_EQ(s.out, data);
			}
			Result sized = stream(with_size(z, n), 4096);
			ASSERT_EQ(sized.rc, 0) << "known size: " << last_error(sized);
			EXPECT_EQ(sized.out, data);
		}
	}
}

TEST(Unlzma, a_smaller_size_stops_exactly_there)
{
	Bytes data = sample_data(50000, 8);
	Bytes z = run_tool("xz --format=lzma -c", data);
	for (size_t cut : {1, 777, 30001}) {
		Result f = flat(with_size(z, cut), cut);
		ASSERT_EQ(f.rc, 0) << cut;
		EXPECT_TRUE(std::equal(f.out.begin(), f.out.end(), data.begin())) << cut;
		Result s = stream(with_size(z, cut), 4096);
		ASSERT_EQ(s.rc, 0) << cut;
		EXPECT_EQ(s.out.size(), cut);
	}
}

TEST(Unlzma, failures_carry_their_messages)
{
	Bytes data = sample_data(100000, 9);
	Bytes z = run_tool("xz --format=lzma -c", data);
	Bytes bad = z;
	bad[0] = 225;
	EXPECT_EQ(last_error(flat(bad, data.size())), "bad header");
	Bytes truncated(z.begin(), z.begin() + z.size() / 2);
	Result t = flat(truncated, data.size());
	EXPECT_EQ(t.rc, -1);
	EXPECT_EQ(last_error(t), "unexpected EOF");
	/* A one-byte dictionary cannot hold any real match. */
	Bytes tiny = z;
	tiny[1] = tiny[2] = tiny[3] = tiny[4] = 0;
	Result d = stream(tiny, 4096);
	EXPECT_EQ(d.rc, -1);
	EXPECT_EQ(last_error(d), "LZMA data is corrupt");
	/* A short flush while decoding is corruption; at the end it is silent. */
	Bytes small_dict = run_tool("xz --format=lzma --lzma1=dict=4KiB -c", data);
	Result w = stream(small_dict, 4096, 10);
	EXPECT_EQ(w.rc, -1);
	EXPECT_EQ(last_error(w), "LZMA data is corrupt");
	Result e = stream(z, 4096, 10);
	EXPECT_EQ(e.rc, -1);
	EXPECT_TRUE(e.errors.empty());
}

TEST(Unlzma, mutated_streams_fail_cleanly)
{
	Bytes z = run_tool("xz --format=lzma -c", sample_data(20000, 10));
	long before = hosted_live_allocations();
	fuzz_decompressor(
		[](Bytes &m, DecState &) {
			long pos;
			/* Keep the window small: the size field may be mutated. */
			if (m.size() >= 5)
				m[1] = 0, m[2] = 0x10, m[3] = 0, m[4] = 0;
			int rc = unlzma(nullptr, 0, dec_fill, dec_flush, nullptr, &pos, dec_error);
			EXPECT_TRUE(rc == 0 || rc == -1);
		},
		z, 800, 17);
	EXPECT_EQ(hosted_live_allocations(), before);
}

TEST(DecompressMethod, finds_lzma)
{
	const unsigned char m[2] = {0x5d, 0x00};
	const char *name;
	EXPECT_EQ(decompress_method(m, 2, &name), unlzma);
	EXPECT_STREQ(name, "lzma");
}

} // namespace
