// CRC-32/CRC-32C, SHA-256 and ChaCha20 against Debian's zlib and OpenSSL
// on the same 64 KiB buffer, printed side by side at the end. (zlib has
// no CRC-32C: its CRC-32 does the same work per byte.)
//
// The kernel's generic SHA-256 and ChaCha20 run on general registers only
// (no vector state in general kernel code), so OpenSSL is held to its
// general-register code too: the program starts itself again with the
// vector and SHA extension bits masked in OPENSSL_ia32cap, which OpenSSL
// reads once when it loads. KAVRO_BENCH_OPENSSL_VECTOR=1 keeps OpenSSL's
// vector paths.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <cstdlib>
#include <unistd.h>
#include <vector>

#include "bench_ratio.h"
#include "debian_libs.h"
#include "kavro_host.h"
#include <kavro/crc32.h>
#include <kavro/crypto/chacha.h>
#include <kavro/crypto/sha2.h>

namespace {

constexpr size_t SIZE = 64 * 1024;

const std::vector<u8> &buffer()
{
	static std::vector<u8> b = [] {
		std::vector<u8> v(SIZE);
		for (size_t i = 0; i < SIZE; i++)
			v[i] = (u8)(i * 2654435761u >> 13);
		return v;
	}();
	return b;
}

void BM_crc32_le(benchmark::State &state)
{
	auto &b = buffer();
	for (auto _ : state)
		benchmark::DoNotOptimize(crc32_le(~0u, b.data(), b.size()));
	state.SetBytesProcessed((int64_t)state.iterations() * SIZE);
}

void BM_crc32c_le(benchmark::State &state)
{
	auto &b = buffer();
	for (auto _ : state)
		benchmark::DoNotOptimize(__crc32c_le(~0u, b.data(), b.size()));
	state.SetBytesProcessed((int64_t)state.iterations() * SIZE);
}

void BM_debian_zlib_crc32(benchmark::State &state)
{
	using crc_fn = unsigned long (*)(unsigned long, const unsigned char *, unsigned);
	static crc_fn zcrc = debian_sym<crc_fn>("libz.so.1", "crc32");
	auto &b = buffer();
	for (auto _ : state)
		benchmark::DoNotOptimize(zcrc(0, b.data(), (unsigned)b.size()));
	state.SetBytesProcessed((int64_t)state.iterations() * SIZE);
}

void BM_sha256(benchmark::State &state)
{
	auto &b = buffer();
	u8 out[32];
	for (auto _ : state) {
		sha256(b.data(), (unsigned)b.size(), out);
		benchmark::DoNotOptimize(out);
	}
	state.SetBytesProcessed((int64_t)state.iterations() * SIZE);
}

void BM_openssl_sha256(benchmark::State &state)
{
	auto &b = buffer();
	unsigned char out[32];
	unsigned int len;
	for (auto _ : state) {
		EVP_Digest(b.data(), b.size(), out, &len, EVP_sha256(), nullptr);
		benchmark::DoNotOptimize(out);
	}
	state.SetBytesProcessed((int64_t)state.iterations() * SIZE);
}

void BM_chacha20_blocks(benchmark::State &state)
{
	u32 st[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, 1, 2, 3, 4, 5, 6, 7, 8};
	std::vector<u8> out(SIZE);
	for (auto _ : state) {
		for (size_t off = 0; off < SIZE; off += CHACHA_BLOCK_SIZE)
			chacha_block_generic(st, out.data() + off, 20);
		benchmark::DoNotOptimize(out.data());
	}
	state.SetBytesProcessed((int64_t)state.iterations() * SIZE);
}

void BM_openssl_chacha20(benchmark::State &state)
{
	unsigned char key[32] = {1, 2, 3}, iv[16] = {};
	auto &b = buffer();
	std::vector<u8> out(SIZE);
	EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
	for (auto _ : state) {
		int len;
		EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key, iv);
		EVP_EncryptUpdate(ctx, out.data(), &len, b.data(), (int)b.size());
		benchmark::DoNotOptimize(out.data());
	}
	EVP_CIPHER_CTX_free(ctx);
	state.SetBytesProcessed((int64_t)state.iterations() * SIZE);
}

} // namespace

BENCHMARK(BM_crc32_le);
BENCHMARK(BM_crc32c_le);
BENCHMARK(BM_debian_zlib_crc32);
BENCHMARK(BM_sha256);
BENCHMARK(BM_openssl_sha256);
BENCHMARK(BM_chacha20_blocks);
BENCHMARK(BM_openssl_chacha20);

// SSSE3, SSE4.1/4.2, FMA, XOP and AVX in the first word; AVX2, the AVX-512
// family and the SHA extensions in the second.
constexpr const char *OPENSSL_GENERAL_REGISTERS = "~0x10181a0000000000:~0xffffffffe0030020";

int main(int argc, char **argv)
{
	if (!std::getenv("OPENSSL_ia32cap") && !std::getenv("KAVRO_BENCH_OPENSSL_VECTOR")) {
		setenv("OPENSSL_ia32cap", OPENSSL_GENERAL_REGISTERS, 1);
		execv("/proc/self/exe", argv);
		std::perror("re-exec with OPENSSL_ia32cap");
		return 1;
	}
	std::printf("OpenSSL capability mask: %s\n",
		    std::getenv("OPENSSL_ia32cap") ? std::getenv("OPENSSL_ia32cap") : "(all)");
	return bench_main_with_ratios(argc, argv,
				      {
					      {"BM_crc32_le", "BM_debian_zlib_crc32"},
					      {"BM_crc32c_le", "BM_debian_zlib_crc32"},
					      {"BM_sha256", "BM_openssl_sha256"},
					      {"BM_chacha20_blocks", "BM_openssl_chacha20"},
				      });
}
