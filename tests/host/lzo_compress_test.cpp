#include <gtest/gtest.h>
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "decompress_util.h"
#include "kavro_host.h"
#include <kavro/lzo.h>

namespace {

struct Compressed {
	int rc;
	Bytes out;
};

Compressed compress(const Bytes &in, int version, bool safe, size_t capacity = SIZE_MAX)
{
	static std::vector<unsigned char> wrkmem(LZO1X_1_MEM_COMPRESS);
	std::fill(wrkmem.begin(), wrkmem.end(), 0xa5); /* contents between calls do not matter */
	size_t worst = lzo1x_worst_compress(in.size()) + 2;
	if (capacity == SIZE_MAX)
		capacity = worst;
	/* A guard zone after the capacity catches stray stores. */
	Bytes out(capacity + 64, 0xee);
	size_t len = capacity;
	int rc = safe ? lzogeneric1x_1_compress_safe(in.data(), in.size(), out.data(), &len, wrkmem.data(),
						     (unsigned char)version)
		      : lzogeneric1x_1_compress(in.data(), in.size(), out.data(), &len, wrkmem.data(),
						(unsigned char)version);
	for (size_t k = capacity; k < out.size(); k++)
		if (out[k] != 0xee) {
			ADD_FAILURE() << "store past the capacity at " << k;
			break;
		}
	if (rc == LZO_E_OK)
		out.resize(len);
	return {rc, out};
}

Bytes decompress(const Bytes &z, size_t n, int *rc)
{
	Bytes out(n + 1);
	size_t len = out.size();
	*rc = lzo1x_decompress_safe(z.data(), z.size(), out.data(), &len);
	out.resize(len);
	return out;
}

Bytes zeros_and_noise(size_t n, unsigned seed)
{
	std::mt19937 rng(seed);
	Bytes v(n, 0);
	for (size_t i = 0; i < n;) {
		size_t run = rng() % 3000;
		bool noise = rng() % 2;
		for (size_t k = 0; k < run && i < n; k++, i++)
			v[i] = noise ? (unsigned char)rng() : 0;
	}
	return v;
}

TEST(Lzo1xCompress, small_inputs_have_their_exact_encodings)
{
	EXPECT_EQ(compress({}, 0, false).out, (Bytes{0x11, 0x00, 0x00}));
	EXPECT_EQ(compress({}, 1, false).out, (Bytes{0x11, 0x01, 0x11, 0x00, 0x00}));
	Bytes ten = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
	Bytes expect = {27};
	expect.insert(expect.end(), ten.begin(), ten.end());
	expect.insert(expect.end(), {0x11, 0x00, 0x00});
	EXPECT_EQ(compress(ten, 0, false).out, expect);
	EXPECT_EQ(compress(ten, 0, true).out, expect);
	for (int version : {0, 1}) {
		int rc;
		EXPECT_TRUE(decompress(compress({}, version, false).out, 0, &rc).empty());
		EXPECT_EQ(rc, LZO_E_OK);
	}
}

TEST(Lzo1xCompress, round_trips_and_the_checked_variant_matches)
{
	struct Input {
		const char *what;
		Bytes data;
	};
	std::mt19937 rng(11);
	Bytes noise(70000);
	for (auto &b : noise)
		b = (unsigned char)rng();
	std::vector<Input> inputs = {
		{"text 21", sample_data(21, 1)},
		{"text 33", sample_data(33, 2)},
		{"text 4096", sample_data(4096, 3)},
		{"text over three blocks", sample_data(150000, 4)},
		{"noise", noise},
		{"zeros", Bytes(100000, 0)},
		{"zeros and noise", zeros_and_noise(200000, 5)},
		{"one byte repeated", Bytes(70000, 'x')},
	};
	for (auto &in : inputs)
		for (int version : {0, 1}) {
			Compressed fast = compress(in.data, version, false);
			ASSERT_EQ(fast.rc, LZO_E_OK) << in.what;
			Compressed safe = compress(in.data, version, true);
			ASSERT_EQ(safe.rc, LZO_E_OK) << in.what;
			EXPECT_EQ(fast.out, safe.out) << in.what << " v" << version;
			int rc;
			EXPECT_EQ(decompress(fast.out, in.data.size(), &rc), in.data) << in.what << " v" << version;
			EXPECT_EQ(rc, LZO_E_OK) << in.what << " v" << version;
			/* Exactly the needed capacity is enough; one byte less is not. */
			size_t need = fast.out.size();
			EXPECT_EQ(compress(in.data, version, true, need).out, fast.out) << in.what;
			EXPECT_EQ(compress(in.data, version, true, need - 1).rc, LZO_E_OUTPUT_OVERRUN) << in.what;
		}
}

TEST(Lzo1xCompress, checked_variant_never_stores_past_any_capacity)
{
	Bytes in = zeros_and_noise(6000, 8);
	for (int version : {0, 1}) {
		size_t need = compress(in, version, false).out.size();
		for (size_t cap = 0; cap < need; cap++)
			ASSERT_EQ(compress(in, version, true, cap).rc, LZO_E_OUTPUT_OVERRUN) << cap;
	}
}

TEST(Lzo1xCompress, zero_pages_shrink_to_zero_runs)
{
	Bytes page(4096, 0);
	Bytes rle = compress(page, 1, false).out;
	Bytes plain = compress(page, 0, false).out;
	EXPECT_LT(rle.size(), 64u);
	/* Each run instruction is 0x18.., 0xfc, 0xff, n >> 3: 2051 bytes at most. */
	int runs = 0;
	for (size_t i = 0; i + 3 < rle.size(); i++)
		if ((rle[i] & 0xf8) == 0x18 && (rle[i + 1] & 0xfc) == 0xfc && rle[i + 2] == 0xff) {
			size_t len = ((rle[i] & 7) | (size_t)rle[i + 3] << 3) + 4;
			EXPECT_LE(len, 2051u);
			runs++;
		}
	EXPECT_GE(runs, 2);
	int rc;
	EXPECT_EQ(decompress(rle, page.size(), &rc), page);
	EXPECT_EQ(rc, LZO_E_OK);
	EXPECT_EQ(decompress(plain, page.size(), &rc), page);
}

/*
 * A far match of 262 bytes at distance 16384 + 0x403f followed by exactly
 * three literals would encode as 0x18 0xfd 0xff 0x00 — a zero run to an
 * LZO-RLE reader. The compressor must cut such a match to 260 bytes.
 */
TEST(Lzo1xCompress, rle_never_emits_a_match_that_reads_as_a_zero_run)
{
	const size_t distance = 16384 + 0x403f;
	std::mt19937 rng(3);
	Bytes r(300);
	for (auto &b : r)
		b = (unsigned char)(rng() | 1);
	Bytes data(r);
	data.resize(distance, 0x55);
	data.insert(data.end(), r.begin(), r.begin() + 262);
	data.insert(data.end(), {'a', 'b', 'c'});
	data.insert(data.end(), 2000, 0x55);
	for (int version : {0, 1}) {
		Bytes z = compress(data, version, false).out;
		int rc;
		EXPECT_EQ(decompress(z, data.size(), &rc), data) << "v" << version;
		EXPECT_EQ(rc, LZO_E_OK) << "v" << version;
	}
}

TEST(Lzo1xCompress, random_structured_inputs_round_trip)
{
	std::mt19937 rng(17);
	for (int r = 0; r < 300; r++) {
		size_t n = rng() % 5000;
		Bytes in(n);
		/* Few symbols and copies of earlier stretches make every instruction form appear. */
		for (size_t i = 0; i < n; i++) {
			if (i > 64 && rng() % 16 == 0) {
				size_t from = rng() % i, len = rng() % 300;
				for (size_t k = 0; k < len && i < n; k++, i++)
					in[i] = in[from + k];
				if (i >= n)
					break;
			}
			in[i] = (unsigned char)(rng() % 4 == 0 ? 0 : rng() % 6);
		}
		int version = r % 2;
		Bytes z = compress(in, version, r % 3 == 0).out;
		int rc;
		ASSERT_EQ(decompress(z, n, &rc), in) << r;
		ASSERT_EQ(rc, LZO_E_OK) << r;
	}
}

u32 adler32(const unsigned char *p, size_t n)
{
	u32 a = 1, b = 0;
	for (size_t i = 0; i < n; i++) {
		a = (a + p[i]) % 65521;
		b = (b + a) % 65521;
	}
	return b << 16 | a;
}

void put_be32(Bytes &v, u32 x)
{
	for (int s = 24; s >= 0; s -= 8)
		v.push_back((unsigned char)(x >> s));
}

/* Our plain LZO1X-1 output, in lzop's container, read back by Debian's lzop. */
TEST(Lzo1xCompress, lzop_decompresses_our_blocks)
{
	Bytes data = sample_data(600000, 9);
	Bytes file = {0x89, 0x4c, 0x5a, 0x4f, 0x00, 0x0d, 0x0a, 0x1a, 0x0a};
	Bytes hdr = {0x10, 0x30, 0x20, 0xa0, 0x09, 0x40, 1, 3};
	put_be32(hdr, 0);	   /* flags: no checksums */
	put_be32(hdr, 0100644);	   /* mode */
	put_be32(hdr, 0);	   /* mtime */
	put_be32(hdr, 0);
	hdr.push_back(0);	   /* no name */
	file.insert(file.end(), hdr.begin(), hdr.end());
	put_be32(file, adler32(hdr.data(), hdr.size()));
	for (size_t off = 0; off < data.size(); off += 256 * 1024) {
		Bytes block(data.begin() + off, data.begin() + std::min(data.size(), off + 256 * 1024));
		Bytes z = compress(block, 0, false).out;
		ASSERT_LT(z.size(), block.size());
		put_be32(file, (u32)block.size());
		put_be32(file, (u32)z.size());
		file.insert(file.end(), z.begin(), z.end());
	}
	put_be32(file, 0);
	EXPECT_EQ(run_tool("lzop -d -c", file), data);
}

} // namespace
