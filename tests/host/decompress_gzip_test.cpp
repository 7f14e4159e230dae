#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "decompress_util.h"
#include "kavro_host.h"
#include <kavro/decompress/generic.h>
#include <kavro/errno.h>
#include <kavro/zlib.h>

namespace {

struct Result {
	int rc;
	long pos;
	Bytes out;
	std::vector<std::string> errors;
};

// The whole image in one buffer, output into one caller buffer.
Result gunzip_flat(const Bytes &in, size_t out_cap)
{
	DecState st;
	dec_state = &st;
	Bytes copy = in, out(out_cap + 1);
	long pos = -1;
	int rc = gunzip(copy.data(), (long)copy.size(), nullptr, nullptr, out.data(), &pos, dec_error);
	dec_state = nullptr;
	return {rc, pos, out, st.errors};
}

// Input through fill, output through flush.
Result gunzip_stream(const Bytes &in, size_t chunk, long short_after = -1)
{
	DecState st;
	st.input = &in;
	st.fill_chunk = chunk;
	st.flush_short_after = short_after;
	dec_state = &st;
	long pos = -1;
	int rc = gunzip(nullptr, 0, dec_fill, dec_flush, nullptr, &pos, dec_error);
	dec_state = nullptr;
	return {rc, pos, st.output, st.errors};
}

TEST(Gunzip, round_trips_archives_made_by_gzip)
{
	for (size_t n : {0, 1, 1000, 100000, 300000}) {
		Bytes data = sample_data(n, (unsigned)n);
		for (const char *tool : {"gzip -n -c", "gzip -1 -c", "gzip -9 -c"}) {
			Bytes gz = run_tool(tool, data);
			Result flat = gunzip_flat(gz, n);
			ASSERT_EQ(flat.rc, 0) << tool << " " << n;
			EXPECT_TRUE(std::equal(data.begin(), data.end(), flat.out.begin()));
			EXPECT_EQ(flat.pos, (long)gz.size()) << "pos counts the trailer";
			for (size_t chunk : {10, 333, 16384}) { /* the header must come in one piece */
				Result s = gunzip_stream(gz, chunk);
				ASSERT_EQ(s.rc, 0) << tool << " " << n << " chunk " << chunk;
				EXPECT_EQ(s.out, data);
			}
		}
	}
}

TEST(Gunzip, file_name_in_the_header_is_skipped)
{
	char path[] = "/tmp/kavro-named-XXXXXX";
	int fd = mkstemp(path);
	Bytes data = sample_data(5000);
	ASSERT_EQ(write(fd, data.data(), data.size()), (ssize_t)data.size());
	close(fd);
	Bytes gz = run_tool(std::string("gzip -c ") + path + " #", {});
	unlink(path);
	ASSERT_TRUE(gz[3] & 0x08) << "gzip should have stored the name";
	Result r = gunzip_flat(gz, data.size());
	ASSERT_EQ(r.rc, 0);
	EXPECT_TRUE(std::equal(data.begin(), data.end(), r.out.begin()));

	/* The name running to the end of the input is a header error. */
	Bytes cut(gz.begin(), gz.begin() + 12);
	Result h = gunzip_flat(cut, 100);
	EXPECT_EQ(h.rc, -1);
	ASSERT_EQ(h.errors.size(), 1u);
	EXPECT_EQ(h.errors[0], "header error");
}

TEST(Gunzip, pos_finds_the_following_member)
{
	Bytes a = sample_data(3000, 5), b = sample_data(2000, 6);
	Bytes ga = run_tool("gzip -n -c", a), gb = run_tool("gzip -n -c", b);
	Bytes both = ga;
	both.insert(both.end(), gb.begin(), gb.end());
	Result first = gunzip_flat(both, a.size());
	ASSERT_EQ(first.rc, 0);
	ASSERT_EQ(first.pos, (long)ga.size());
	Bytes rest(both.begin() + first.pos, both.end());
	Result second = gunzip_flat(rest, b.size());
	ASSERT_EQ(second.rc, 0);
	EXPECT_TRUE(std::equal(b.begin(), b.end(), second.out.begin()));
}

TEST(Gunzip, malformed_input_fails_with_its_message)
{
	Bytes good = run_tool("gzip -n -c", sample_data(50000));
	struct Case {
		const char *what;
		Bytes in;
		const char *msg;
	};
	Bytes bad_magic = good;
	bad_magic[1] = 0x9e;
	Bytes bad_method = good;
	bad_method[2] = 7;
	Bytes corrupt = good;
	for (size_t k = 10; k < 40; k++)
		corrupt[k] = 0xff;
	Bytes truncated(good.begin(), good.begin() + good.size() / 2);
	Case cases[] = {
		{"short", Bytes{0x1f, 0x8b, 8, 0, 0}, "Not a gzip file"},
		{"0x1f 0x9e", bad_magic, "Not a gzip file"},
		{"not deflate", bad_method, "Not a gzip file"},
		{"corrupt body", corrupt, "uncompression error"},
		{"truncated without fill", truncated, "read error"},
	};
	for (auto &c : cases) {
		Result r = gunzip_flat(c.in, 60000);
		EXPECT_EQ(r.rc, -1) << c.what;
		ASSERT_FALSE(r.errors.empty()) << c.what;
		EXPECT_EQ(r.errors.back(), c.msg) << c.what;
		if (std::string(c.msg) == "Not a gzip file")
			EXPECT_EQ(r.pos, 0) << c.what;
	}
	/* A fill routine that runs dry ends the stream: the next step fails. */
	Result s = gunzip_stream(truncated, 4096);
	EXPECT_EQ(s.rc, -1);
	ASSERT_FALSE(s.errors.empty());
	EXPECT_EQ(s.errors.back(), "uncompression error");
}

TEST(Gunzip, short_flush_is_a_write_error)
{
	Bytes gz = run_tool("gzip -n -c", sample_data(100000));
	Result r = gunzip_stream(gz, 4096, 40000);
	EXPECT_EQ(r.rc, -1);
	ASSERT_FALSE(r.errors.empty());
	EXPECT_EQ(r.errors.back(), "write error");
}

TEST(Gunzip, every_allocation_failure_is_reported_and_cleaned_up)
{
	Bytes gz = run_tool("gzip -n -c", sample_data(1000));
	long before = hosted_live_allocations();
	for (long n = 0; n < 4; n++) {
		hosted_fail_allocations_after(n);
		Result r = gunzip_stream(gz, 4096);
		hosted_fail_allocations_after(-1);
		EXPECT_EQ(r.rc, -1) << n;
		ASSERT_EQ(r.errors.size(), 1u) << n;
		EXPECT_NE(r.errors[0].find("Out of memory"), std::string::npos) << r.errors[0];
		EXPECT_EQ(hosted_live_allocations(), before);
	}
}

TEST(Gunzip, mutated_archives_fail_cleanly)
{
	Bytes gz = run_tool("gzip -n -c", sample_data(20000, 9));
	fuzz_decompressor(
		[](Bytes &m, DecState &) {
			long pos;
			int rc = gunzip(nullptr, 0, dec_fill, dec_flush, nullptr, &pos, dec_error);
			EXPECT_TRUE(rc == 0 || rc == -1);
		},
		gz, 1500, 42);
}

TEST(DecompressMethod, selects_by_the_first_two_bytes)
{
	struct Case {
		Bytes magic;
		const char *name;
		decompress_fn fn;
	} cases[] = {
		{{0x1f, 0x8b}, "gzip", gunzip},
		{{0x1f, 0x9e}, "gzip", gunzip},
		{{0x00, 0x00}, nullptr, nullptr},
	};
	for (auto &c : cases) {
		const char *name = "unset";
		EXPECT_EQ(decompress_method(c.magic.data(), 2, &name), c.fn);
		if (c.name)
			EXPECT_STREQ(name, c.name);
		else
			EXPECT_EQ(name, nullptr);
	}
	const char *name = "unset";
	unsigned char one = 0x1f;
	EXPECT_EQ(decompress_method(&one, 1, &name), nullptr);
	EXPECT_EQ(name, nullptr);
}

TEST(ZlibInflateBlob, inflates_raw_deflate_and_rejects_garbage)
{
	Bytes data = sample_data(70000, 3);
	Bytes gz = run_tool("gzip -n -c", data);
	Bytes raw(gz.begin() + 10, gz.end() - 8);
	Bytes out(data.size());
	EXPECT_EQ(zlib_inflate_blob(out.data(), (unsigned)out.size(), raw.data(), (unsigned)raw.size()),
		  (int)data.size());
	EXPECT_EQ(out, data);
	Bytes small(100);
	EXPECT_EQ(zlib_inflate_blob(small.data(), 100, raw.data(), (unsigned)raw.size()), -EINVAL)
		<< "output too small";
	Bytes junk(100, 0xff);
	EXPECT_EQ(zlib_inflate_blob(out.data(), (unsigned)out.size(), junk.data(), 100), -EINVAL);
	hosted_fail_allocations_after(1);
	EXPECT_EQ(zlib_inflate_blob(out.data(), (unsigned)out.size(), raw.data(), (unsigned)raw.size()),
		  -ENOMEM);
	hosted_fail_allocations_after(-1);
}

} // namespace
