// The kernel's decompression paths against Debian's own zlib, libzstd
// and liblz4 on the same compressed buffers (1 MiB of text-like data).
#include <benchmark/benchmark.h>
#include <cstring>
#include <random>
#include <vector>

#include "debian_libs.h"
#include "kavro_host.h"
#include <kavro/lz4.h>
#include <kavro/slab.h>
#include <kavro/zlib.h>
#include <kavro/zstd.h>

namespace {

constexpr size_t SIZE = 1 << 20;

std::vector<u8> make_data()
{
	std::mt19937 rng(1);
	static const char words[] = "the quick brown fox jumps over the lazy dog kernel ";
	std::vector<u8> v(SIZE);
	for (size_t i = 0; i < SIZE; i++)
		v[i] = (rng() % 8) ? (u8)words[(i / 3 + rng() % 4) % (sizeof(words) - 1)] : (u8)rng();
	return v;
}

const std::vector<u8> &data()
{
	static std::vector<u8> d = make_data();
	return d;
}

/* Debian's zlib, raw deflate stream (window bits -15). */
struct ZStream {
	const unsigned char *next_in;
	unsigned avail_in;
	unsigned long total_in;
	unsigned char *next_out;
	unsigned avail_out;
	unsigned long total_out;
	const char *msg;
	void *state;
	void *zalloc, *zfree, *opaque;
	int data_type;
	unsigned long adler, reserved;
};
using deflate_init2_fn = int (*)(ZStream *, int, int, int, int, int, const char *, int);
using deflate_fn = int (*)(ZStream *, int);
using inflate_init2_fn = int (*)(ZStream *, int, const char *, int);
using inflate_fn = int (*)(ZStream *, int);
using end_fn = int (*)(ZStream *);

const std::vector<u8> &deflated()
{
	static std::vector<u8> out = [] {
		auto init = debian_sym<deflate_init2_fn>("libz.so.1", "deflateInit2_");
		auto def = debian_sym<deflate_fn>("libz.so.1", "deflate");
		auto end = debian_sym<end_fn>("libz.so.1", "deflateEnd");
		std::vector<u8> o(SIZE * 2);
		ZStream z = {};
		init(&z, 6, 8, -15, 8, 0, "1.2.13", (int)sizeof(ZStream));
		z.next_in = data().data();
		z.avail_in = SIZE;
		z.next_out = o.data();
		z.avail_out = (unsigned)o.size();
		def(&z, 4);
		o.resize(z.total_out);
		end(&z);
		return o;
	}();
	return out;
}

void BM_inflate_kernel(benchmark::State &state)
{
	auto &in = deflated();
	std::vector<u8> out(SIZE);
	for (auto _ : state) {
		int n = zlib_inflate_blob(out.data(), SIZE, in.data(), (unsigned)in.size());
		if (n != (int)SIZE)
			state.SkipWithError("inflate failed");
	}
	state.SetBytesProcessed((int64_t)state.iterations() * SIZE);
}

void BM_inflate_debian(benchmark::State &state)
{
	auto init = debian_sym<inflate_init2_fn>("libz.so.1", "inflateInit2_");
	auto inf = debian_sym<inflate_fn>("libz.so.1", "inflate");
	auto end = debian_sym<end_fn>("libz.so.1", "inflateEnd");
	auto &in = deflated();
	std::vector<u8> out(SIZE);
	for (auto _ : state) {
		ZStream z = {};
		init(&z, -15, "1.2.13", (int)sizeof(ZStream));
		z.next_in = in.data();
		z.avail_in = (unsigned)in.size();
		z.next_out = out.data();
		z.avail_out = SIZE;
		if (inf(&z, 4) != 1)
			state.SkipWithError("inflate failed");
		end(&z);
	}
	state.SetBytesProcessed((int64_t)state.iterations() * SIZE);
}

const std::vector<u8> &zstd_frame()
{
	static std::vector<u8> out = [] {
		zstd_parameters p = zstd_get_params(3, SIZE);
		size_t ws = zstd_cctx_workspace_bound(&p.cParams);
		std::vector<char> work(ws);
		zstd_cctx *cctx = zstd_init_cctx(work.data(), ws);
		std::vector<u8> o(zstd_compress_bound(SIZE));
		size_t n = zstd_compress_cctx(cctx, o.data(), o.size(), data().data(), SIZE, &p);
		o.resize(n);
		return o;
	}();
	return out;
}

void BM_zstd_kernel(benchmark::State &state)
{
	auto &in = zstd_frame();
	size_t ws = zstd_dctx_workspace_bound();
	std::vector<char> work(ws);
	zstd_dctx *dctx = zstd_init_dctx(work.data(), ws);
	std::vector<u8> out(SIZE);
	for (auto _ : state)
		if (zstd_decompress_dctx(dctx, out.data(), SIZE, in.data(), in.size()) != SIZE)
			state.SkipWithError("zstd failed");
	state.SetBytesProcessed((int64_t)state.iterations() * SIZE);
}

void BM_zstd_debian(benchmark::State &state)
{
	using create_fn = void *(*)();
	using dec_fn = size_t (*)(void *, void *, size_t, const void *, size_t);
	auto create = debian_sym<create_fn>("libzstd.so.1", "ZSTD_createDCtx");
	auto dec = debian_sym<dec_fn>("libzstd.so.1", "ZSTD_decompressDCtx");
	void *dctx = create();
	auto &in = zstd_frame();
	std::vector<u8> out(SIZE);
	for (auto _ : state)
		if (dec(dctx, out.data(), SIZE, in.data(), in.size()) != SIZE)
			state.SkipWithError("zstd failed");
	state.SetBytesProcessed((int64_t)state.iterations() * SIZE);
}

const std::vector<u8> &lz4_block()
{
	static std::vector<u8> out = [] {
		std::vector<u8> o(LZ4_compressBound((int)SIZE));
		int n = LZ4_compress_default((const char *)data().data(), (char *)o.data(), (int)SIZE,
					     (int)o.size());
		o.resize(n);
		return o;
	}();
	return out;
}

void BM_lz4_kernel(benchmark::State &state)
{
	auto &in = lz4_block();
	std::vector<u8> out(SIZE);
	for (auto _ : state)
		if (LZ4_decompress_safe((const char *)in.data(), (char *)out.data(), (int)in.size(),
					(int)SIZE) != (int)SIZE)
			state.SkipWithError("lz4 failed");
	state.SetBytesProcessed((int64_t)state.iterations() * SIZE);
}

void BM_lz4_debian(benchmark::State &state)
{
	using dec_fn = int (*)(const char *, char *, int, int);
	auto dec = debian_sym<dec_fn>("liblz4.so.1", "LZ4_decompress_safe");
	auto &in = lz4_block();
	std::vector<u8> out(SIZE);
	for (auto _ : state)
		if (dec((const char *)in.data(), (char *)out.data(), (int)in.size(), (int)SIZE) != (int)SIZE)
			state.SkipWithError("lz4 failed");
	state.SetBytesProcessed((int64_t)state.iterations() * SIZE);
}

} // namespace

BENCHMARK(BM_inflate_kernel);
BENCHMARK(BM_inflate_debian);
BENCHMARK(BM_zstd_kernel);
BENCHMARK(BM_zstd_debian);
BENCHMARK(BM_lz4_kernel);
BENCHMARK(BM_lz4_debian);
