#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "decompress_util.h"
#include "kavro_host.h"
#include <kavro/decompress/generic.h>
#include <kavro/xz.h>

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
	Bytes copy = in, out(out_cap + 16);
	long pos = -1;
	int rc = unxz(copy.data(), (long)copy.size(), nullptr, nullptr, out.data(), &pos, dec_error);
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
	int rc = unxz(nullptr, 0, dec_fill, dec_flush, nullptr, &pos, dec_error);
	dec_state = nullptr;
	return {rc, pos, st.output, st.errors};
}

std::string last_error(const Result &r)
{
	return r.errors.empty() ? std::string("(none)") : r.errors.back();
}

TEST(Unxz, round_trips_streams_made_by_xz)
{
	const char *tools[] = {
		"xz -c",
		"xz -0 -c --check=crc32",
		"xz -9e -c --check=none",
		"xz -6 -c --block-size=20000",
		"xz -c --lzma2=preset=1,lc=0,lp=2,pb=0",
		"xz -c --lzma2=preset=6,lc=4,pb=4",
	};
	for (size_t n : {0, 1, 3000, 250000}) {
		Bytes data = sample_data(n, (unsigned)n + 11);
		for (const char *tool : tools) {
			Bytes z = run_tool(tool, data);
			Result f = flat(z, n);
			ASSERT_EQ(f.rc, 0) << tool << " " << n << ": " << last_error(f);
			EXPECT_EQ(f.out, data) << tool << " " << n;
			EXPECT_EQ(f.pos, (long)z.size());
			for (size_t chunk : {1, 4096}) {
				Result s = stream(z, chunk);
				ASSERT_EQ(s.rc, 0) << tool << " " << n << " chunk " << chunk << ": " << last_error(s);
				EXPECT_EQ(s.out, data) << tool << " " << n;
				EXPECT_EQ(s.pos, (long)z.size());
			}
		}
	}
}

TEST(XzDec, byte_at_a_time_in_and_out)
{
	Bytes data = sample_data(40000, 21);
	Bytes z = run_tool("xz -c --block-size=9000", data);
	struct xz_dec *s = xz_dec_init(XZ_DYNALLOC, 1 << 26);
	ASSERT_NE(s, nullptr);
	Bytes out(data.size() + 1);
	struct xz_buf b = {z.data(), 0, 0, out.data(), 0, 0};
	enum xz_ret ret = XZ_OK;
	while (ret == XZ_OK) {
		if (b.in_size < z.size())
			b.in_size++;
		if (b.out_size < out.size())
			b.out_size++;
		ret = xz_dec_run(s, &b);
	}
	EXPECT_EQ(ret, XZ_STREAM_END);
	EXPECT_EQ(b.out_pos, data.size());
	out.resize(b.out_pos);
	EXPECT_EQ(out, data);
	xz_dec_end(s);
}

TEST(XzDec, dictionary_larger_than_the_limit_is_a_memlimit_error)
{
	Bytes z = run_tool("xz -9 -c", sample_data(1000, 3));
	struct xz_dec *s = xz_dec_init(XZ_DYNALLOC, 1 << 20);
	Bytes out(2000);
	struct xz_buf b = {z.data(), 0, z.size(), out.data(), 0, out.size()};
	EXPECT_EQ(xz_dec_run(s, &b), XZ_MEMLIMIT_ERROR);
	xz_dec_end(s);
}

TEST(Unxz, failures_carry_their_messages)
{
	Bytes data = sample_data(100000, 4);
	Bytes z = run_tool("xz -c", data);
	Bytes truncated(z.begin(), z.begin() + z.size() / 2);
	Bytes corrupt = z;
	for (size_t k = z.size() / 2; k < z.size() / 2 + 16; k++)
		corrupt[k] ^= 0x33;
	Bytes bad_check = z;
	bad_check[z.size() - 13] ^= 1; /* inside the index or the last check */
	struct Case {
		const char *what;
		Bytes in;
		const char *msg;
	} cases[] = {
		{"truncated", truncated, "XZ-compressed data is corrupt"},
		{"corrupt", corrupt, "XZ-compressed data is corrupt"},
		{"damaged tail", bad_check, "XZ-compressed data is corrupt"},
		{"lzma alone", run_tool("xz --format=lzma -c", data), "Input is not in the XZ format (wrong magic bytes)"},
		{"x86 filter", run_tool("xz --x86 --lzma2 -c", data),
		 "Input was encoded with settings that are not supported by this XZ decoder"},
		{"sha-256 check", run_tool("xz --check=sha256 -c", data), "Bug in the XZ decompressor"},
	};
	for (auto &c : cases) {
		Result f = flat(c.in, data.size());
		EXPECT_EQ(f.rc, -1) << c.what;
		EXPECT_EQ(last_error(f), c.msg) << c.what;
		Result s = stream(c.in, 4096);
		EXPECT_EQ(s.rc, -1) << c.what;
		EXPECT_EQ(last_error(s), c.msg) << c.what;
	}
	Result shortw = stream(z, 4096, 50000);
	EXPECT_EQ(last_error(shortw), "XZ-compressed data is corrupt");
}

TEST(Unxz, mutated_streams_fail_cleanly)
{
	// A small dictionary: each of the many decodes allocates one.
	Bytes z = run_tool("xz -c --block-size=5000 --lzma2=preset=6,dict=64KiB",
			   sample_data(20000, 5));
	long before = hosted_live_allocations();
	fuzz_decompressor(
		[](Bytes &m, DecState &) {
			long pos;
			int rc = unxz(nullptr, 0, dec_fill, dec_flush, nullptr, &pos, dec_error);
			EXPECT_TRUE(rc == 0 || rc == -1);
		},
		z, 1500, 13);
	EXPECT_EQ(hosted_live_allocations(), before);
}

TEST(DecompressMethod, finds_xz)
{
	const unsigned char m[2] = {0xfd, 0x37};
	const char *name;
	EXPECT_EQ(decompress_method(m, 2, &name), unxz);
	EXPECT_STREQ(name, "xz");
}

} // namespace
