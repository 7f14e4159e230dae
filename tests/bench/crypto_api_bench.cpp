// The crypto API's SHA-256, AES-128 in CBC and CTR modes and the HMAC-SHA-256
// DRBG against OpenSSL's libcrypto, each through its public interface, at
// 64 bytes, 1 KiB and 64 KiB, printed side by side at the end.
//
// The kernel's generic AES and SHA-256 use general registers only, so
// OpenSSL is held to its general-register code as well (no AES-NI, no
// carry-less multiply, no vector or SHA extensions): the program starts
// itself again with those bits masked in OPENSSL_ia32cap.
// KAVRO_BENCH_OPENSSL_VECTOR=1 keeps OpenSSL's full code.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <cstdlib>
#include <unistd.h>
#include <vector>

#include "bench_ratio.h"
#include "kavro_host.h"
#include <kavro/crypto/algapi.h>
#include <kavro/crypto/internal/hash.h>
#include <kavro/crypto/rng.h>
#include <kavro/crypto/skcipher.h>
#include <kavro/err.h>
#include <kavro/scatterlist.h>

extern "C" {
int cryptomgr_init(void);
int hmac_module_init(void);
int sha256_generic_mod_init(void);
int sha512_generic_mod_init(void);
int aes_init(void);
int crypto_cbc_module_init(void);
int crypto_ctr_module_init(void);
int crypto_ecb_module_init(void);
int drbg_init(void);
extern unsigned long vmemmap_base;
}

namespace {

constexpr size_t MAX = 64 * 1024;

const std::vector<u8> &buffer()
{
	static std::vector<u8> b = [] {
		std::vector<u8> v(MAX);
		for (size_t i = 0; i < MAX; i++)
			v[i] = (u8)(i * 2654435761u >> 13);
		return v;
	}();
	return b;
}

void crypto_up()
{
	static bool done = [] {
		/* Scatterlists over heap memory need a memory map base that is not null. */
		vmemmap_base = 1UL << 44;
		cryptomgr_init();
		hmac_module_init();
		sha256_generic_mod_init();
		sha512_generic_mod_init();
		crypto_ecb_module_init();
		crypto_cbc_module_init();
		crypto_ctr_module_init();
		aes_init();
		drbg_init();
		crypto_algapi_init();
		return true;
	}();
	(void)done;
}

const u8 key[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
		    0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

void BM_shash_sha256(benchmark::State &state)
{
	crypto_up();
	size_t n = (size_t)state.range(0);
	struct crypto_shash *tfm = crypto_alloc_shash("sha256", 0, 0);
	u8 out[32];
	for (auto _ : state) {
		if (crypto_shash_tfm_digest(tfm, buffer().data(), (unsigned)n, out))
			state.SkipWithError("digest failed");
		benchmark::DoNotOptimize(out);
	}
	crypto_free_shash(tfm);
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)n);
}

void BM_openssl_sha256(benchmark::State &state)
{
	size_t n = (size_t)state.range(0);
	unsigned char out[32];
	unsigned int len;
	for (auto _ : state) {
		EVP_Digest(buffer().data(), n, out, &len, EVP_sha256(), nullptr);
		benchmark::DoNotOptimize(out);
	}
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)n);
}

void skcipher_bench(benchmark::State &state, const char *name)
{
	crypto_up();
	size_t n = (size_t)state.range(0);
	struct crypto_skcipher *tfm = crypto_alloc_skcipher(name, 0, 0);
	if (IS_ERR(tfm) || crypto_skcipher_setkey(tfm, key, sizeof(key))) {
		state.SkipWithError("no transform");
		return;
	}
	struct skcipher_request *req = skcipher_request_alloc_noprof(tfm, GFP_KERNEL);
	std::vector<u8> data(buffer().begin(), buffer().begin() + (long)n);
	struct scatterlist sg;
	sg_init_one(&sg, data.data(), (unsigned)n);
	u8 iv[16] = {};
	skcipher_request_set_callback(req, 0, nullptr, nullptr);
	for (auto _ : state) {
		skcipher_request_set_crypt(req, &sg, &sg, (unsigned)n, iv);
		if (crypto_skcipher_encrypt(req))
			state.SkipWithError("encrypt failed");
		benchmark::DoNotOptimize(data.data());
	}
	skcipher_request_free(req);
	crypto_free_skcipher(tfm);
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)n);
}

void openssl_cipher_bench(benchmark::State &state, const EVP_CIPHER *cipher)
{
	size_t n = (size_t)state.range(0);
	std::vector<u8> out(n + 16);
	unsigned char iv[16] = {};
	EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
	EVP_EncryptInit_ex(ctx, cipher, nullptr, key, iv);
	EVP_CIPHER_CTX_set_padding(ctx, 0);
	for (auto _ : state) {
		int len;
		EVP_EncryptUpdate(ctx, out.data(), &len, buffer().data(), (int)n);
		benchmark::DoNotOptimize(out.data());
	}
	EVP_CIPHER_CTX_free(ctx);
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)n);
}

void BM_skcipher_cbc_aes(benchmark::State &state)
{
	skcipher_bench(state, "cbc(aes)");
}

void BM_openssl_cbc_aes(benchmark::State &state)
{
	openssl_cipher_bench(state, EVP_aes_128_cbc());
}

void BM_skcipher_ctr_aes(benchmark::State &state)
{
	skcipher_bench(state, "ctr(aes)");
}

void BM_openssl_ctr_aes(benchmark::State &state)
{
	openssl_cipher_bench(state, EVP_aes_128_ctr());
}

void BM_drbg_hmac_sha256(benchmark::State &state)
{
	crypto_up();
	size_t n = (size_t)state.range(0);
	struct crypto_rng *rng = crypto_alloc_rng("drbg_nopr_hmac_sha256", 0, 0);
	if (IS_ERR(rng) || crypto_rng_reset(rng, nullptr, 0)) {
		state.SkipWithError("no generator");
		return;
	}
	std::vector<u8> out(n);
	for (auto _ : state) {
		if (crypto_rng_get_bytes(rng, out.data(), (unsigned)n))
			state.SkipWithError("generate failed");
		benchmark::DoNotOptimize(out.data());
	}
	crypto_free_rng(rng);
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)n);
}

void BM_openssl_drbg_hmac_sha256(benchmark::State &state)
{
	size_t n = (size_t)state.range(0);
	EVP_RAND *r = EVP_RAND_fetch(nullptr, "HMAC-DRBG", nullptr);
	EVP_RAND_CTX *ctx = EVP_RAND_CTX_new(r, nullptr);
	OSSL_PARAM p[] = {
		OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_MAC, (char *)"HMAC", 0),
		OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_DIGEST, (char *)"SHA256", 0),
		OSSL_PARAM_construct_end(),
	};
	if (!EVP_RAND_instantiate(ctx, 256, 0, nullptr, 0, p)) {
		state.SkipWithError("no generator");
		return;
	}
	std::vector<u8> out(n);
	for (auto _ : state) {
		/* One request, as the kernel generator serves a request of up to 64 KiB. */
		if (!EVP_RAND_generate(ctx, out.data(), n, 256, 0, nullptr, 0))
			state.SkipWithError("generate failed");
		benchmark::DoNotOptimize(out.data());
	}
	EVP_RAND_CTX_free(ctx);
	EVP_RAND_free(r);
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)n);
}

} // namespace

#define SIZES Arg(64)->Arg(1024)->Arg(64 * 1024)
BENCHMARK(BM_shash_sha256)->SIZES;
BENCHMARK(BM_openssl_sha256)->SIZES;
BENCHMARK(BM_skcipher_cbc_aes)->SIZES;
BENCHMARK(BM_openssl_cbc_aes)->SIZES;
BENCHMARK(BM_skcipher_ctr_aes)->SIZES;
BENCHMARK(BM_openssl_ctr_aes)->SIZES;
BENCHMARK(BM_drbg_hmac_sha256)->SIZES;
BENCHMARK(BM_openssl_drbg_hmac_sha256)->SIZES;

// The general-register mask of the checksum benchmark, plus AES-NI and
// carry-less multiply in the first word.
constexpr const char *OPENSSL_GENERAL_REGISTERS = "~0x12181a0200000000:~0xffffffffe0030020";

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
					      {"BM_shash_sha256", "BM_openssl_sha256"},
					      {"BM_skcipher_cbc_aes", "BM_openssl_cbc_aes"},
					      {"BM_skcipher_ctr_aes", "BM_openssl_ctr_aes"},
					      {"BM_drbg_hmac_sha256", "BM_openssl_drbg_hmac_sha256"},
				      });
}
