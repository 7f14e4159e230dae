#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "decompress_util.h"
#include "kavro_host.h"
#include <kavro/decompress/generic.h>
#include <kavro/lz4.h>
#include <kavro/zstd.h>

namespace {

struct Result {
	int rc;
	long pos;
	Bytes out;
	std::vector<std::string> errors;
};

Result flat(decompress_fn fn, const Bytes &in, size_t out_cap)
{
	DecState st;
	dec_state = &st;
	/* "Unbounded" output: zstd may stage literals up to a block beyond the data. */
	Bytes copy = in, out(out_cap + (1 << 18));
	long pos = -1;
	int rc = fn(copy.data(), (long)copy.size(), nullptr, nullptr, out.data(), &pos, dec_error);
	dec_state = nullptr;
	out.resize(out_cap);
	return {rc, pos, out, st.errors};
}

Result stream(decompress_fn fn, const Bytes &in, size_t chunk, bool use_fill = true,
	      long short_after = -1)
{
	DecState st;
	st.input = &in;
	st.fill_chunk = chunk;
	st.flush_short_after = short_after;
	dec_state = &st;
	long pos = -1;
	Bytes copy = in;
	int rc = use_fill ? fn(nullptr, 0, dec_fill, dec_flush, nullptr, &pos, dec_error)
			  : fn(copy.data(), (long)copy.size(), nullptr, dec_flush, nullptr, &pos, dec_error);
	dec_state = nullptr;
	return {rc, pos, st.output, st.errors};
}

std::string last_error(const Result &r)
{
	return r.errors.empty() ? std::string("(none)") : r.errors.back();
}

/* zstd */

TEST(Unzstd, round_trips_archives_made_by_zstd)
{
	for (size_t n : {0, 1, 5000, 400000}) {
		Bytes data = sample_data(n, (unsigned)n + 1);
		for (const char *tool : {"zstd -q -c", "zstd -q -19 -c", "zstd -q --no-check -c"}) {
			Bytes z = run_tool(tool, data);
			Result f = flat(unzstd, z, n);
			ASSERT_EQ(f.rc, 0) << tool << " " << n << ": " << last_error(f);
			EXPECT_TRUE(std::equal(data.begin(), data.end(), f.out.begin()));
			EXPECT_EQ(f.pos, (long)z.size());
			for (size_t chunk : {32, 4096, 131072}) { /* a whole frame header first */
				Result s = stream(unzstd, z, chunk);
				ASSERT_EQ(s.rc, 0) << tool << " " << n << " chunk " << chunk << ": " << last_error(s);
				EXPECT_EQ(s.out, data);
				EXPECT_EQ(s.pos, (long)z.size());
			}
			Result b = stream(unzstd, z, 0, false);
			ASSERT_EQ(b.rc, 0) << "buffer in, flush out: " << last_error(b);
			EXPECT_EQ(b.out, data);
		}
	}
}

TEST(Unzstd, only_the_first_of_two_frames_is_decoded)
{
	Bytes a = sample_data(3000, 1), b = sample_data(3000, 2);
	Bytes za = run_tool("zstd -q -c", a), zb = run_tool("zstd -q -c", b);
	Bytes both = za;
	both.insert(both.end(), zb.begin(), zb.end());
	Result f = flat(unzstd, both, a.size());
	ASSERT_EQ(f.rc, 0);
	EXPECT_EQ(f.pos, (long)za.size());
	EXPECT_EQ(f.out, a);
}

TEST(Unzstd, failures_carry_their_messages)
{
	Bytes data = sample_data(200000, 3);
	Bytes z = run_tool("zstd -q -c", data);
	Bytes bad_magic = z;
	bad_magic[0] ^= 0xff;
	Bytes corrupt = z;
	for (size_t k = z.size() / 2; k < z.size() / 2 + 64; k++)
		corrupt[k] ^= 0x5a;
	Bytes truncated(z.begin(), z.begin() + z.size() / 2);
	/*
	 * Frame header: magic, descriptor with a window byte: exponent 21 and
	 * mantissa 1 give 2.25 GiB (a 4 GiB window is refused by the library
	 * itself before the size check is reached).
	 */
	Bytes huge_window = {0x28, 0xb5, 0x2f, 0xfd, 0x00, 0xa9, 0, 0, 0, 0};

	EXPECT_EQ(last_error(flat(unzstd, bad_magic, data.size())),
		  "Input is not in the ZSTD format (wrong magic bytes)");
	Result c = flat(unzstd, corrupt, data.size());
	EXPECT_EQ(c.rc, -1);
	EXPECT_NE(last_error(c).find("ZSTD-compressed data is"), std::string::npos) << last_error(c);
	EXPECT_EQ(flat(unzstd, truncated, data.size()).rc, -1);
	EXPECT_EQ(last_error(stream(unzstd, truncated, 4096)), "ZSTD-compressed data is truncated");
	EXPECT_EQ(last_error(stream(unzstd, huge_window, 4096)),
		  "ZSTD-compressed data has too large a window size");
	Bytes tiny(z.begin(), z.begin() + 5);
	EXPECT_EQ(last_error(stream(unzstd, tiny, 4096)),
		  "ZSTD-compressed data has an incomplete frame header");
	EXPECT_EQ(last_error(stream(unzstd, z, 4096, true, 1000)), "Failed to flush()");
}

TEST(Unzstd, mutated_archives_fail_cleanly)
{
	Bytes z = run_tool("zstd -q -c", sample_data(30000, 4));
	long before = hosted_live_allocations();
	fuzz_decompressor(
		[](Bytes &, DecState &) {
			long pos;
			int rc = unzstd(nullptr, 0, dec_fill, dec_flush, nullptr, &pos, dec_error);
			EXPECT_TRUE(rc == 0 || rc == -1);
		},
		z, 1000, 7);
	EXPECT_EQ(hosted_live_allocations(), before);
}

TEST(ZstdWrappers, workspace_contexts_round_trip_and_report_errors)
{
	Bytes data = sample_data(100000, 5);
	EXPECT_EQ(zstd_init_cctx(nullptr, 1 << 20), nullptr);
	EXPECT_EQ(zstd_init_dctx(nullptr, 1 << 20), nullptr);

	zstd_parameters params = zstd_get_params(3, data.size());
	size_t cws = zstd_cctx_workspace_bound(&params.cParams);
	std::vector<char> cwork(cws);
	zstd_cctx *cctx = zstd_init_cctx(cwork.data(), cws);
	ASSERT_NE(cctx, nullptr);
	EXPECT_EQ(zstd_init_cctx(cwork.data(), 100), nullptr) << "too small";
	Bytes comp(zstd_compress_bound(data.size()));
	size_t csize = zstd_compress_cctx(cctx, comp.data(), comp.size(), data.data(), data.size(), &params);
	ASSERT_FALSE(zstd_is_error(csize)) << zstd_get_error_name(csize);
	comp.resize(csize);
	EXPECT_EQ(run_tool("zstd -q -d -c", comp), data) << "the reference tool reads our frame";

	size_t small = zstd_compress_cctx(cctx, comp.data(), 10, data.data(), data.size(), &params);
	ASSERT_TRUE(zstd_is_error(small));
	EXPECT_EQ(zstd_get_error_code(small), 70) << "dstSize_tooSmall";

	size_t dws = zstd_dctx_workspace_bound();
	std::vector<char> dwork(dws);
	zstd_dctx *dctx = zstd_init_dctx(dwork.data(), dws);
	ASSERT_NE(dctx, nullptr);
	Bytes out(data.size());
	EXPECT_EQ(zstd_decompress_dctx(dctx, out.data(), out.size(), comp.data(), comp.size()), data.size());
	EXPECT_EQ(out, data);

	zstd_frame_header fh;
	EXPECT_EQ(zstd_get_frame_header(&fh, comp.data(), comp.size()), 0u);
	EXPECT_EQ(fh.frameContentSize, data.size());
	EXPECT_EQ(zstd_find_frame_compressed_size(comp.data(), comp.size()), comp.size());
}

TEST(ZstdWrappers, streaming_with_unknown_size_and_a_dictionary)
{
	Bytes data = sample_data(50000, 6);
	zstd_parameters params = zstd_get_params(1, 0);
	size_t ws = zstd_cstream_workspace_bound(&params.cParams);
	std::vector<char> work(ws);
	zstd_cstream *cs = zstd_init_cstream(&params, 0, work.data(), ws);
	ASSERT_NE(cs, nullptr);
	Bytes comp(zstd_compress_bound(data.size()));
	zstd_in_buffer in = {data.data(), data.size(), 0};
	zstd_out_buffer out = {comp.data(), comp.size(), 0};
	ASSERT_FALSE(zstd_is_error(zstd_compress_stream(cs, &out, &in)));
	ASSERT_FALSE(zstd_is_error(zstd_flush_stream(cs, &out)));
	ASSERT_EQ(zstd_end_stream(cs, &out), 0u);
	comp.resize(out.pos);
	zstd_frame_header fh;
	ASSERT_EQ(zstd_get_frame_header(&fh, comp.data(), comp.size()), 0u);
	EXPECT_EQ(fh.frameContentSize, ZSTD_CONTENTSIZE_UNKNOWN) << "pledged 0 means unknown";
	EXPECT_EQ(run_tool("zstd -q -d -c", comp), data);
	EXPECT_EQ(zstd_reset_cstream(cs, 0), 0u);

	/* Streaming decompression in small pieces. */
	size_t dsz = zstd_dstream_workspace_bound((size_t)fh.windowSize);
	std::vector<char> dwork(dsz);
	zstd_dstream *ds = zstd_init_dstream((size_t)fh.windowSize, dwork.data(), dsz);
	ASSERT_NE(ds, nullptr);
	Bytes dec(data.size());
	zstd_out_buffer dout = {dec.data(), dec.size(), 0};
	size_t ret = 1;
	for (size_t off = 0; off < comp.size() && ret; off += 100) {
		zstd_in_buffer din = {comp.data() + off, std::min<size_t>(100, comp.size() - off), 0};
		while (din.pos < din.size && ret) {
			ret = zstd_decompress_stream(ds, &dout, &din);
			ASSERT_FALSE(zstd_is_error(ret)) << zstd_get_error_name(ret);
		}
	}
	EXPECT_EQ(dec, data);

	/* A dictionary by reference. */
	Bytes dict = sample_data(4000, 6);
	zstd_custom_mem mem = {nullptr, nullptr, nullptr};
	zstd_cdict *cdict = zstd_create_cdict_byreference(dict.data(), dict.size(), params.cParams, mem);
	ASSERT_NE(cdict, nullptr);
	zstd_cctx *cctx = zstd_create_cctx_advanced(mem);
	ASSERT_NE(cctx, nullptr);
	Bytes dcomp(zstd_compress_bound(data.size()));
	size_t dn = zstd_compress_using_cdict(cctx, dcomp.data(), dcomp.size(), data.data(), data.size(), cdict);
	ASSERT_FALSE(zstd_is_error(dn));
	zstd_ddict *ddict = zstd_create_ddict_byreference(dict.data(), dict.size(), mem);
	zstd_dctx *dctx = zstd_create_dctx_advanced(mem);
	Bytes back(data.size());
	EXPECT_EQ(zstd_decompress_using_ddict(dctx, back.data(), back.size(), dcomp.data(), dn, ddict),
		  data.size());
	EXPECT_EQ(back, data);
	zstd_free_dctx(dctx);
	zstd_free_ddict(ddict);
	zstd_free_cctx(cctx);
	zstd_free_cdict(cdict);
	EXPECT_GE(zstd_max_clevel(), 19);
	EXPECT_LT(zstd_min_clevel(), 0);
	EXPECT_EQ(zstd_default_clevel(), 3);
}

/* lz4 legacy frames */

TEST(Unlz4, round_trips_legacy_frames_made_by_lz4)
{
	for (size_t n : {1, 5000, 9000000}) {
		Bytes data = sample_data(n, (unsigned)n + 7);
		for (const char *tool : {"lz4 -l -q -c", "lz4 -l -9 -q -c"}) {
			Bytes z = run_tool(tool, data);
			Result f = flat(unlz4, z, n);
			ASSERT_EQ(f.rc, 0) << tool << " " << n << ": " << last_error(f);
			EXPECT_TRUE(std::equal(data.begin(), data.end(), f.out.begin()));
			EXPECT_EQ(f.pos, (long)z.size());
			Result s = stream(unlz4, z, 1 << 24);
			ASSERT_EQ(s.rc, 0) << last_error(s);
			EXPECT_EQ(s.out, data);
			EXPECT_EQ(s.pos, (long)z.size());
		}
	}
}

TEST(Unlz4, concatenated_frames_and_stray_tail_bytes)
{
	Bytes a = sample_data(3000, 1), b = sample_data(4000, 2);
	Bytes za = run_tool("lz4 -l -q -c", a), zb = run_tool("lz4 -l -q -c", b);
	Bytes both = za;
	both.insert(both.end(), zb.begin(), zb.end());
	Result f = flat(unlz4, both, a.size() + b.size());
	ASSERT_EQ(f.rc, 0) << last_error(f);
	Bytes ab = a;
	ab.insert(ab.end(), b.begin(), b.end());
	EXPECT_EQ(f.out, ab);
	EXPECT_EQ(f.pos, (long)both.size()) << "both magics are counted";
	for (int stray = 1; stray <= 3; stray++) {
		Bytes tail = za;
		tail.insert(tail.end(), stray, 0xee);
		EXPECT_EQ(flat(unlz4, tail, a.size()).rc, 0) << stray;
	}
}

TEST(Unlz4, argument_and_data_errors)
{
	Bytes z = run_tool("lz4 -l -q -c", sample_data(20000, 3));
	DecState st;
	dec_state = &st;
	Bytes copy = z;
	EXPECT_EQ(unlz4(copy.data(), (long)copy.size(), nullptr, nullptr, nullptr, nullptr, dec_error), -1);
	EXPECT_EQ(st.errors.back(), "NULL output pointer and no flush function provided");
	EXPECT_EQ(unlz4(copy.data(), (long)copy.size(), dec_fill, dec_flush, nullptr, nullptr, dec_error), -1);
	EXPECT_EQ(st.errors.back(), "Both input pointer and fill function provided,");
	EXPECT_EQ(unlz4(nullptr, 0, nullptr, dec_flush, nullptr, nullptr, dec_error), -1);
	EXPECT_EQ(st.errors.back(), "NULL input pointer and missing fill function");
	dec_state = nullptr;

	Bytes bad = z;
	bad[0] = 0;
	EXPECT_EQ(last_error(flat(unlz4, bad, 20000)), "invalid header");
	Bytes truncated(z.begin(), z.end() - 10);
	EXPECT_EQ(last_error(flat(unlz4, truncated, 20000)), "data corrupted");
	EXPECT_EQ(last_error(stream(unlz4, truncated, 1 << 24)), "data corrupted");
	Bytes corrupt = z;
	for (size_t k = 8; k < 40; k++)
		corrupt[k] = 0xff;
	Result c = flat(unlz4, corrupt, 20000);
	EXPECT_LT(c.rc, 0);
	EXPECT_EQ(last_error(c), "Decoding failed");
	Bytes huge = {0x02, 0x21, 0x4c, 0x18, 0xff, 0xff, 0xff, 0x7f};
	EXPECT_EQ(last_error(stream(unlz4, huge, 1 << 24)), "chunk length is longer than allocated");
}

TEST(Unlz4, mutated_archives_fail_cleanly)
{
	Bytes z = run_tool("lz4 -l -q -c", sample_data(30000, 8));
	fuzz_decompressor(
		[](Bytes &m, DecState &) {
			long pos;
			Bytes copy = m;
			int rc = unlz4(copy.data(), (long)copy.size(), nullptr, dec_flush, nullptr, &pos, dec_error);
			EXPECT_LE(rc, 0);
		},
		z, 300, 9);
}

TEST(DecompressMethod, finds_lz4_and_zstd)
{
	const unsigned char lz4m[2] = {0x02, 0x21}, zm[2] = {0x28, 0xb5};
	const char *name;
	EXPECT_EQ(decompress_method(lz4m, 2, &name), unlz4);
	EXPECT_STREQ(name, "lz4");
	EXPECT_EQ(decompress_method(zm, 2, &name), unzstd);
	EXPECT_STREQ(name, "zstd");
}

} // namespace
