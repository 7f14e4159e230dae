#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

#include "decompress_util.h"
#include "kavro_host.h"
#include <kavro/decompress/generic.h>
#include <kavro/lzo.h>

namespace {

struct Case {
	const char *what;
	Bytes stream;
	size_t capacity;
	int result;
	size_t out_len;
};

TEST(Lzo1xDecompress, crafted_streams_give_their_result_codes)
{
	Bytes ten = {27, '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 0x11, 0, 0};
	/*
	 * LZO-RLE: header, four literals (a first byte above 17 is always a
	 * literal run), one zero run of 2051 bytes, the end marker.
	 */
	Bytes zeros = {0x11, 0x01, 21, 1, 2, 3, 4, 0x1f, 0xfc, 0xff, 0xff, 0x11, 0x00, 0x00};
	Bytes zeros_v0 = {21, 1, 2, 3, 4, 0x1f, 0xfc, 0xff, 0xff, 0x11, 0x00, 0x00};
	Bytes extra = ten;
	extra.push_back(0);
	Bytes cut(ten.begin(), ten.end() - 3);
	Case cases[] = {
		{"empty input", {0x11, 0, 0}, 16, LZO_E_OK, 0},
		{"empty, version 1", {0x11, 0x01, 0x11, 0, 0}, 16, LZO_E_OK, 0},
		{"ten literals", ten, 10, LZO_E_OK, 10},
		{"one byte short", ten, 9, LZO_E_OUTPUT_OVERRUN, 0},
		{"zero run", zeros, 2055, LZO_E_OK, 2055},
		{"zero run too big", zeros, 2054, LZO_E_OUTPUT_OVERRUN, 4},
		{"zero run in version 0 is a far match", zeros_v0, 4096, LZO_E_LOOKBEHIND_OVERRUN, 4},
		{"match before the start", {18, 'a', 0x40, 0x01, 0x11, 0x00, 0x00}, 16,
		 LZO_E_LOOKBEHIND_OVERRUN, 1},
		{"extra byte", extra, 10, LZO_E_INPUT_NOT_CONSUMED, 10},
		{"cut before the marker", cut, 10, LZO_E_INPUT_OVERRUN, 10},
		{"too short", {0x11, 0}, 10, LZO_E_INPUT_OVERRUN, 0},
		{"marker with length 4", {18, 'a', 0x12, 0x00, 0x00}, 10, LZO_E_ERROR, 1},
	};
	for (auto &c : cases) {
		Bytes out(c.capacity + 1, 0xee);
		size_t len = c.capacity;
		EXPECT_EQ(lzo1x_decompress_safe(c.stream.data(), c.stream.size(), out.data(), &len), c.result)
			<< c.what;
		EXPECT_EQ(len, c.out_len) << c.what;
		EXPECT_EQ(out[c.capacity], 0xee) << c.what << ": wrote past the capacity";
	}
}

TEST(Lzo1xDecompress, random_garbage_never_escapes_its_buffers)
{
	std::mt19937 rng(5);
	for (int r = 0; r < 20000; r++) {
		Bytes in(1 + rng() % 64);
		for (auto &b : in)
			b = (u8)rng();
		if (r % 3 == 0 && in.size() >= 5) {
			in[0] = 0x11;
			in[1] = 1;
		}
		Bytes out(rng() % 300);
		size_t len = out.size();
		int ret = lzo1x_decompress_safe(in.data(), in.size(), out.data(), &len);
		EXPECT_LE(len, out.size());
		EXPECT_LE(ret, 0);
	}
}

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
	int rc = unlzo(copy.data(), (long)copy.size(), nullptr, nullptr, out.data(), &pos, dec_error);
	dec_state = nullptr;
	return {rc, pos, out, st.errors};
}

Result stream(const Bytes &in, size_t chunk)
{
	DecState st;
	st.input = &in;
	st.fill_chunk = chunk;
	dec_state = &st;
	long pos = -1;
	int rc = unlzo(nullptr, 0, dec_fill, dec_flush, nullptr, &pos, dec_error);
	dec_state = nullptr;
	return {rc, pos, st.output, st.errors};
}

std::string last_error(const Result &r)
{
	return r.errors.empty() ? std::string("(none)") : r.errors.back();
}

TEST(Unlzo, round_trips_archives_made_by_lzop)
{
	for (size_t n : {0, 1, 5000, 700000}) {
		Bytes data = sample_data(n, (unsigned)n + 5);
		/* Incompressible data makes stored blocks. */
		Bytes noise(n / 4 + 1);
		std::mt19937 rng(n);
		for (auto &b : noise)
			b = (u8)rng();
		for (const Bytes *d : {&data, &noise})
			for (const char *tool : {"lzop -c", "lzop -9 -c"}) {
				Bytes z = run_tool(tool, *d);
				Result f = flat(z, d->size());
				ASSERT_EQ(f.rc, 0) << tool << " " << d->size() << ": " << last_error(f);
				EXPECT_TRUE(std::equal(d->begin(), d->end(), f.out.begin()));
				EXPECT_EQ(f.pos, (long)z.size());
				Result s = stream(z, 1 << 20);
				ASSERT_EQ(s.rc, 0) << tool << " " << d->size() << ": " << last_error(s);
				EXPECT_EQ(s.out, *d);
				EXPECT_EQ(s.pos, (long)z.size());
			}
	}
}

TEST(Unlzo, malformed_archives_fail_with_their_messages)
{
	Bytes data = sample_data(300000, 3);
	Bytes z = run_tool("lzop -c", data);
	Bytes bad = z;
	bad[1] = 0;
	EXPECT_EQ(last_error(flat(bad, data.size())), "invalid header");
	Bytes no_end(z.begin(), z.end() - 4);
	EXPECT_EQ(last_error(flat(no_end, data.size())), "file corrupted");
	EXPECT_EQ(last_error(stream(no_end, 1 << 20)), "file corrupted");
	/* The first block, a full 256 KiB one, starts right after the header. */
	long hdr;
	for (hdr = 30; hdr < 100; hdr++)
		if (z[hdr] == 0x00 && z[hdr + 1] == 0x04 && z[hdr + 2] == 0x00 && z[hdr + 3] == 0x00)
			break;
	ASSERT_LT(hdr, 100) << "no 256 KiB block length found";
	Bytes too_long = z;
	too_long[hdr + 3] = 1; /* 262145 */
	EXPECT_EQ(last_error(flat(too_long, data.size())), "dest len longer than block size");
	/* A compressed length ten bytes short cuts the block's stream. */
	Bytes corrupt = z;
	u32 src_len = (u32)z[hdr + 4] << 24 | z[hdr + 5] << 16 | z[hdr + 6] << 8 | z[hdr + 7];
	src_len -= 10;
	for (int k = 0; k < 4; k++)
		corrupt[hdr + 4 + k] = (u8)(src_len >> (24 - 8 * k));
	EXPECT_EQ(last_error(flat(corrupt, data.size())), "Compressed data violation");

	DecState st;
	dec_state = &st;
	Bytes copy = z;
	EXPECT_EQ(unlzo(copy.data(), (long)copy.size(), dec_fill, dec_flush, nullptr, nullptr, dec_error), -1);
	EXPECT_EQ(st.errors.back(), "Both input pointer and fill function provided, don't know what to do");
	dec_state = nullptr;
}

TEST(Unlzo, mutated_archives_fail_cleanly)
{
	Bytes z = run_tool("lzop -c", sample_data(30000, 6));
	fuzz_decompressor(
		[](Bytes &m, DecState &) {
			long pos;
			Bytes copy = m;
			int rc = unlzo(copy.data(), (long)copy.size(), nullptr, dec_flush, nullptr, &pos, dec_error);
			EXPECT_TRUE(rc == 0 || rc == -1);
		},
		z, 600, 19);
}

TEST(DecompressMethod, the_table_in_order)
{
	struct {
		unsigned char m[2];
		const char *name;
		decompress_fn fn;
	} rows[] = {
		{{0x1f, 0x8b}, "gzip", gunzip}, {{0x1f, 0x9e}, "gzip", gunzip},
		{{0x42, 0x5a}, "bzip2", bunzip2}, {{0x5d, 0x00}, "lzma", unlzma}, {{0xfd, 0x37}, "xz", unxz},
		{{0x89, 0x4c}, "lzo", unlzo},	 {{0x02, 0x21}, "lz4", unlz4},
		{{0x28, 0xb5}, "zstd", unzstd},
	};
	for (auto &r : rows) {
		const char *name = nullptr;
		EXPECT_EQ(decompress_method(r.m, 2, &name), r.fn) << r.name;
		EXPECT_STREQ(name, r.name);
	}
}

} // namespace
