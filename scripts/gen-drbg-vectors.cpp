// Writes crypto/testmgr_drbg_vectors.h: known answers for the DRBG rows of
// the self-test table in the shape of NIST's CAVS tests (instantiate with
// entropy, nonce and personalisation; two generate calls with additional
// input, fresh entropy before each for prediction resistance; the second
// output is the answer), computed by OpenSSL's libcrypto generators.
//
//   c++ -o gen-drbg-vectors scripts/gen-drbg-vectors.cpp -lcrypto
//   ./gen-drbg-vectors > crypto/testmgr_drbg_vectors.h
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

static unsigned long long lcg = 0x5eed2026;

static Bytes fill(size_t n)
{
	Bytes b(n);
	for (auto &x : b) {
		lcg = lcg * 6364136223846793005ULL + 1442695040888963407ULL;
		x = (unsigned char)(lcg >> 56);
	}
	return b;
}

static void set_test_entropy(EVP_RAND_CTX *parent, const Bytes &ent, const Bytes &nonce)
{
	unsigned int strength = 256;
	OSSL_PARAM p[4], *q = p;
	*q++ = OSSL_PARAM_construct_uint(OSSL_RAND_PARAM_STRENGTH, &strength);
	*q++ = OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_ENTROPY,
						 (void *)ent.data(), ent.size());
	if (!nonce.empty())
		*q++ = OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_NONCE,
							 (void *)nonce.data(), nonce.size());
	*q = OSSL_PARAM_construct_end();
	if (!EVP_RAND_CTX_set_params(parent, p))
		abort();
}

struct Mech {
	const char *core;   // the kernel core name
	const char *rand;   // OpenSSL generator
	const char *param;  // digest or cipher parameter name
	const char *value;
	unsigned int strength, entropylen, noncelen, outlen;
};

static std::string c(const Bytes &b)
{
	std::string s = "\"";
	char t[5];
	for (auto x : b) {
		snprintf(t, sizeof(t), "\\x%02x", x);
		s += t;
	}
	return s + "\"";
}

static void table(const Mech &m, bool pr, int count)
{
	printf("static const struct drbg_testvec drbg_%s_%s_tv_template[] = {\n", pr ? "pr" : "nopr",
	       m.core);
	for (int i = 0; i < count; i++) {
		Bytes ent = fill(m.entropylen), nonce = fill(m.noncelen);
		Bytes entpra = fill(m.entropylen), entprb = fill(m.entropylen);
		size_t alen = i == 1 ? 0 : m.entropylen, plen = i == 2 ? 0 : m.entropylen;
		Bytes addtla = fill(alen), addtlb = fill(alen), pers = fill(plen);

		EVP_RAND *t = EVP_RAND_fetch(nullptr, "TEST-RAND", nullptr);
		EVP_RAND_CTX *parent = EVP_RAND_CTX_new(t, nullptr);
		set_test_entropy(parent, ent, nonce);
		if (!EVP_RAND_instantiate(parent, 256, 0, nullptr, 0, nullptr))
			abort();
		EVP_RAND *d = EVP_RAND_fetch(nullptr, m.rand, nullptr);
		EVP_RAND_CTX *ctx = EVP_RAND_CTX_new(d, parent);
		OSSL_PARAM q[3], *qq = q;
		if (std::string(m.rand) == "HMAC-DRBG")
			*qq++ = OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_MAC, (char *)"HMAC", 0);
		*qq++ = OSSL_PARAM_construct_utf8_string(m.param, (char *)m.value, 0);
		*qq = OSSL_PARAM_construct_end();
		/* An absent personalisation string would get OpenSSL's own default one. */
		static const unsigned char none = 0;
		if (!EVP_RAND_CTX_set_params(ctx, q) ||
		    !EVP_RAND_instantiate(ctx, m.strength, pr, pers.empty() ? &none : pers.data(),
					  pers.size(), nullptr))
			abort();
		Bytes out(m.outlen);
		if (pr)
			set_test_entropy(parent, entpra, Bytes());
		if (!EVP_RAND_generate(ctx, out.data(), out.size(), m.strength, pr, addtla.data(),
				       addtla.size()))
			abort();
		if (pr)
			set_test_entropy(parent, entprb, Bytes());
		if (!EVP_RAND_generate(ctx, out.data(), out.size(), m.strength, pr, addtlb.data(),
				       addtlb.size()))
			abort();
		EVP_RAND_CTX_free(ctx);
		EVP_RAND_free(d);
		EVP_RAND_CTX_free(parent);
		EVP_RAND_free(t);

		Bytes seed = ent;
		seed.insert(seed.end(), nonce.begin(), nonce.end());
		printf("\t{ .entropy = %s, .entropylen = %zu,\n", c(seed).c_str(), seed.size());
		if (pr)
			printf("\t  .entpra = %s, .entprb = %s, .entprlen = %zu,\n", c(entpra).c_str(),
			       c(entprb).c_str(), entpra.size());
		printf("\t  .addtla = %s, .addtlb = %s, .addtllen = %zu,\n", c(addtla).c_str(),
		       c(addtlb).c_str(), addtla.size());
		printf("\t  .pers = %s, .perslen = %zu,\n", c(pers).c_str(), pers.size());
		printf("\t  .expected = %s, .expectedlen = %zu },\n", c(out).c_str(), out.size());
	}
	printf("};\n\n");
}

int main()
{
	const Mech ctr128 = { "ctr_aes128", "CTR-DRBG", OSSL_DRBG_PARAM_CIPHER, "AES-128-CTR",
			      128, 16, 8, 64 };
	const Mech ctr192 = { "ctr_aes192", "CTR-DRBG", OSSL_DRBG_PARAM_CIPHER, "AES-192-CTR",
			      192, 24, 12, 64 };
	const Mech ctr256 = { "ctr_aes256", "CTR-DRBG", OSSL_DRBG_PARAM_CIPHER, "AES-256-CTR",
			      256, 32, 16, 64 };
	const Mech hmac256 = { "hmac_sha256", "HMAC-DRBG", OSSL_DRBG_PARAM_DIGEST, "SHA256",
			       256, 32, 16, 128 };
	const Mech hmac512 = { "hmac_sha512", "HMAC-DRBG", OSSL_DRBG_PARAM_DIGEST, "SHA512",
			       256, 32, 16, 256 };
	const Mech hash256 = { "sha256", "HASH-DRBG", OSSL_DRBG_PARAM_DIGEST, "SHA256",
			       256, 32, 16, 128 };
	printf("/* Generated by scripts/gen-drbg-vectors.cpp: known answers of OpenSSL's DRBGs. */\n"
	       "#pragma once\n\n");
	table(ctr128, false, 4);
	table(ctr192, false, 1);
	table(ctr256, false, 1);
	table(hmac256, false, 4);
	table(hmac512, false, 1);
	table(hash256, false, 4);
	table(ctr128, true, 4);
	table(hmac256, true, 4);
	table(hash256, true, 4);
	return 0;
}
