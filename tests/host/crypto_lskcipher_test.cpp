// Linear symmetric key ciphers: "ecb" and "cbc" as linear ciphers against
// OpenSSL's libcrypto over flat buffers in and out of place, how the
// templates are built and named, the bounce path for buffers an algorithm
// cannot take at their address, and the same algorithms reached through
// scatterlist requests with their not-final and continue flags.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

static Bytes ossl_cipher(const char *name, const Bytes &key, const Bytes &iv, const Bytes &in,
			 bool enc)
{
	Bytes out(in.size() + 32);
	int n = 0, m = 0;
	EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
	EVP_CipherInit_ex(c, EVP_get_cipherbyname(name), nullptr, key.data(),
			  iv.empty() ? nullptr : iv.data(), enc);
	EVP_CIPHER_CTX_set_padding(c, 0);
	if (!in.empty())
		EVP_CipherUpdate(c, out.data(), &n, in.data(), (int)in.size());
	EVP_CipherFinal_ex(c, out.data() + n, &m);
	EVP_CIPHER_CTX_free(c);
	out.resize(n + m);
	return out;
}

#include "kavro_host.h"
#include "hosted_api.h"
#include "crypto_test_env.h"
#include <kavro/bpf_crypto.h>
#include <kavro/crypto/skcipher.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/mm.h>
#include <kavro/scatterlist.h>
#include <kavro/sprintf.h>
#include <kavro/string.h>

extern "C" int bpf_crypto_skcipher_init(void);
extern "C" void bpf_crypto_skcipher_exit(void);

namespace {

Bytes random_bytes(std::mt19937 &rng, size_t n)
{
	Bytes b(n);
	for (auto &x : b)
		x = (unsigned char)rng();
	return b;
}

TEST(CryptoLskcipher, CbcIsBuiltOnEcbAndNamedAsAsked)
{
	struct crypto_lskcipher *cbc = crypto_alloc_lskcipher("cbc(aes)", 0, 0);
	ASSERT_FALSE(IS_ERR(cbc)) << PTR_ERR(cbc) << hosted_take_log();
	struct crypto_alg *alg = cbc->base.__crt_alg;
	EXPECT_STREQ(alg->cra_name, "cbc(aes)");
	EXPECT_STREQ(alg->cra_driver_name, "cbc(ecb(aes-generic))");
	EXPECT_EQ(alg->cra_flags & CRA_TYPE_MASK, (u32)CRA_TYPE_LSKCIPHER);
	EXPECT_TRUE(alg->cra_flags & CRA_TESTED);
	EXPECT_EQ(crypto_lskcipher_ivsize(cbc), 16u);
	EXPECT_EQ(crypto_lskcipher_statesize(cbc), 0u);
	crypto_free_lskcipher(cbc);

	struct crypto_lskcipher *ecb = crypto_alloc_lskcipher("ecb(aes)", 0, 0);
	ASSERT_FALSE(IS_ERR(ecb));
	EXPECT_STREQ(ecb->base.__crt_alg->cra_driver_name, "ecb(aes-generic)");
	EXPECT_EQ(crypto_lskcipher_ivsize(ecb), 0u);
	crypto_free_lskcipher(ecb);

	/* Asked by driver name, the instance keeps that name as its driver name. */
	cbc = crypto_alloc_lskcipher("cbc(aes-generic)", 0, 0);
	ASSERT_FALSE(IS_ERR(cbc)) << PTR_ERR(cbc);
	EXPECT_STREQ(cbc->base.__crt_alg->cra_name, "cbc(aes)");
	EXPECT_STREQ(cbc->base.__crt_alg->cra_driver_name, "cbc(aes-generic)");
	crypto_free_lskcipher(cbc);

	/* A simple instance straight over another instance is refused. */
	EXPECT_EQ(PTR_ERR(crypto_alloc_lskcipher("cbc(ecb(aes))", 0, 0)), -ELOOP);
	/* Counter mode is a native skcipher, not a linear one. */
	EXPECT_TRUE(IS_ERR(crypto_alloc_lskcipher("ctr(aes)", 0, 0)));
	hosted_take_log();
}

TEST(CryptoLskcipher, ModesMatchOpenSslInAndOutOfPlace)
{
	std::mt19937 rng(124);
	const struct {
		const char *name, *ossl;
		unsigned ivsize;
	} modes[] = {{"ecb(aes)", "aes-%d-ecb", 0}, {"cbc(aes)", "aes-%d-cbc", 16}};
	for (const auto &m : modes) {
		struct crypto_lskcipher *tfm = crypto_alloc_lskcipher(m.name, 0, 0);
		ASSERT_FALSE(IS_ERR(tfm)) << m.name;
		for (int round = 0; round < 48; round++) {
			unsigned keylen = 16 + 8 * (round % 3);
			char oname[32];
			snprintf(oname, sizeof(oname), m.ossl, keylen * 8);
			Bytes key = random_bytes(rng, keylen);
			Bytes iv = random_bytes(rng, m.ivsize);
			size_t len = (rng() % 600) * 16;
			Bytes pt = random_bytes(rng, len);
			Bytes want = ossl_cipher(oname, key, iv, pt, true);
			ASSERT_EQ(crypto_lskcipher_setkey(tfm, key.data(), keylen), 0);
			bool inplace = round & 1;
			/* Exactly sized, so that ASan sees any access past the data. */
			std::unique_ptr<u8[]> src(new u8[len + 1]), dst(new u8[len + 1]);
			memcpy(src.get(), pt.data(), len);
			u8 *out = inplace ? src.get() : dst.get();
			Bytes kiv = iv;
			ASSERT_EQ(crypto_lskcipher_encrypt(tfm, src.get(), out, (unsigned)len,
							   kiv.data()), 0);
			EXPECT_EQ(Bytes(out, out + len), want) << m.name << " " << len << " bytes";
			if (m.ivsize && len)
				EXPECT_EQ(kiv, Bytes(want.end() - 16, want.end()))
					<< "the IV does not hold the last ciphertext block";

			/* Decrypt in the other placement: same plaintext, same final IV. */
			std::unique_ptr<u8[]> back(new u8[len + 1]);
			memcpy(back.get(), want.data(), len);
			Bytes div = iv;
			u8 *bout = inplace ? dst.get() : back.get();
			ASSERT_EQ(crypto_lskcipher_decrypt(tfm, back.get(), bout, (unsigned)len,
							   div.data()), 0);
			EXPECT_EQ(Bytes(bout, bout + len), pt) << m.name << " decrypt";
			EXPECT_EQ(div, kiv);
		}
		EXPECT_EQ(crypto_lskcipher_setkey(tfm, (const u8 *)"short", 5), -EINVAL);
		crypto_free_lskcipher(tfm);
	}
}

TEST(CryptoLskcipher, CbcTailsAndEmptyCalls)
{
	struct crypto_lskcipher *tfm = crypto_alloc_lskcipher("cbc(aes)", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	Bytes key(16, 3), iv0(16, 9);
	ASSERT_EQ(crypto_lskcipher_setkey(tfm, key.data(), 16), 0);
	struct lskcipher_alg *alg = crypto_lskcipher_alg(tfm);
	u8 buf[20] = {1, 2, 3}, out[20];
	Bytes iv = iv0;

	EXPECT_EQ(crypto_lskcipher_encrypt(tfm, buf, out, 0, iv.data()), 0);
	EXPECT_EQ(iv, iv0) << "an empty call changed the IV";

	/* Not final: the 4-byte tail is handed back and the IV holds block one. */
	EXPECT_EQ(alg->encrypt(tfm, buf, out, 20, iv.data(), 0), 4);
	EXPECT_EQ(Bytes(iv.begin(), iv.end()), Bytes(out, out + 16));
	EXPECT_EQ(Bytes(out, out + 16), ossl_cipher("aes-128-cbc", key, iv0, Bytes(buf, buf + 16),
						    true));
	iv = iv0;
	EXPECT_EQ(crypto_lskcipher_encrypt(tfm, buf, out, 20, iv.data()), -EINVAL);
	iv = iv0;
	EXPECT_EQ(alg->decrypt(tfm, out, out, 20, iv.data(), LSKCIPHER_FLAG_FINAL), -EINVAL);
	crypto_free_lskcipher(tfm);
}

/*
 * A linear cipher that needs 16-byte alignment and carries state: each
 * block is XORed with the IV and a running block count (the state) and
 * becomes the next IV. It logs every call, so the tests see how data is
 * cut and flagged.
 */
struct ToyCall {
	unsigned len;
	u32 flags;
	bool aligned;
};
std::vector<ToyCall> toy_calls;

int toy_crypt(struct crypto_lskcipher *tfm, const u8 *src, u8 *dst, unsigned len, u8 *siv,
	      u32 flags, bool enc)
{
	toy_calls.push_back({len, flags,
			     !(((unsigned long)src | (unsigned long)dst | (unsigned long)siv) & 15)});
	u64 count;
	memcpy(&count, siv + 16, 8);
	unsigned n = len - len % 16;
	for (unsigned i = 0; i < n; i += 16) {
		u8 in[16], pad[16];
		memcpy(in, src + i, 16);
		for (int j = 0; j < 16; j++)
			pad[j] = siv[j] ^ (u8)(count >> (8 * (j % 8)));
		for (int j = 0; j < 16; j++)
			dst[i + j] = in[j] ^ pad[j];
		memcpy(siv, enc ? dst + i : in, 16);
		count++;
	}
	memcpy(siv + 16, &count, 8);
	if (len % 16 && (flags & LSKCIPHER_FLAG_FINAL))
		return -EINVAL;
	return len % 16;
}

int toy_encrypt(struct crypto_lskcipher *tfm, const u8 *src, u8 *dst, unsigned len, u8 *siv,
		u32 flags)
{
	return toy_crypt(tfm, src, dst, len, siv, flags, true);
}

int toy_decrypt(struct crypto_lskcipher *tfm, const u8 *src, u8 *dst, unsigned len, u8 *siv,
		u32 flags)
{
	return toy_crypt(tfm, src, dst, len, siv, flags, false);
}

/* The same transformation over a whole message, from a zero count. */
Bytes toy_reference(Bytes data, Bytes iv, u64 count = 0)
{
	for (size_t i = 0; i + 16 <= data.size(); i += 16) {
		for (int j = 0; j < 16; j++)
			data[i + j] ^= iv[j] ^ (u8)(count >> (8 * (j % 8)));
		iv.assign(data.begin() + i, data.begin() + i + 16);
		count++;
	}
	return data;
}

struct lskcipher_alg make_toy()
{
	struct lskcipher_alg a = {};
	a.encrypt = toy_encrypt;
	a.decrypt = toy_decrypt;
	a.co.ivsize = 16;
	a.co.statesize = 8;
	a.co.base.cra_blocksize = 16;
	a.co.base.cra_alignmask = 15;
	a.co.base.cra_priority = 100;
	crypto_alg_set_names(a.co.base, "toychain", "toychain-test");
	return a;
}

struct lskcipher_alg toy_alg = make_toy();

class ToyCipher : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		ASSERT_EQ(crypto_register_lskcipher(&toy_alg), 0);
		crypto_test_settle();
		hosted_take_log(); /* nothing tests it: "No test for" */
	}
	static void TearDownTestSuite() { crypto_unregister_lskcipher(&toy_alg); }
};

TEST_F(ToyCipher, MisalignedCallsBounceAPageAtATime)
{
	struct crypto_lskcipher *tfm = crypto_alloc_lskcipher("toychain", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm)) << PTR_ERR(tfm);
	std::mt19937 rng(7);
	for (unsigned len : {16u * 300, 4096u, 4096u + 48, 3u * 4096 + 16}) {
		Bytes pt = random_bytes(rng, len), iv = random_bytes(rng, 16);
		/* 24 bytes: the IV and a zero count, at an odd address too. */
		std::unique_ptr<u8[]> src(new u8[len + 1]), siv(new u8[25]);
		memcpy(src.get() + 1, pt.data(), len);
		memcpy(siv.get() + 1, iv.data(), 16);
		memset(siv.get() + 17, 0, 8);
		toy_calls.clear();
		ASSERT_EQ(crypto_lskcipher_encrypt(tfm, src.get() + 1, src.get() + 1, len,
						   siv.get() + 1), 0);
		Bytes want = toy_reference(pt, iv);
		EXPECT_EQ(Bytes(src.get() + 1, src.get() + 1 + len), want) << len;
		EXPECT_EQ(Bytes(siv.get() + 1, siv.get() + 17), Bytes(want.end() - 16, want.end()));
		u64 count;
		memcpy(&count, siv.get() + 17, 8);
		EXPECT_EQ(count, len / 16) << "the state did not follow the chunks";
		unsigned seen = 0;
		for (const auto &c : toy_calls) {
			EXPECT_TRUE(c.aligned);
			EXPECT_LE(c.len, 4096u);
			EXPECT_EQ(c.flags, (u32)LSKCIPHER_FLAG_FINAL);
			seen += c.len;
		}
		EXPECT_EQ(seen, len);
		EXPECT_EQ(toy_calls.size(), (len + 4095) / 4096);
	}

	/* Two and a half blocks: two processed and written, the IV back, -EINVAL. */
	Bytes pt = random_bytes(rng, 40), iv = random_bytes(rng, 16);
	std::unique_ptr<u8[]> buf(new u8[41]), siv(new u8[25]);
	memcpy(buf.get() + 1, pt.data(), 40);
	memcpy(siv.get() + 1, iv.data(), 16);
	memset(siv.get() + 17, 0, 8);
	EXPECT_EQ(crypto_lskcipher_encrypt(tfm, buf.get() + 1, buf.get() + 1, 40, siv.get() + 1),
		  -EINVAL);
	Bytes want = toy_reference(Bytes(pt.begin(), pt.begin() + 32), iv);
	EXPECT_EQ(Bytes(buf.get() + 1, buf.get() + 33), want);
	EXPECT_EQ(Bytes(buf.get() + 33, buf.get() + 41), Bytes(pt.begin() + 32, pt.end()));
	EXPECT_EQ(Bytes(siv.get() + 1, siv.get() + 17), Bytes(want.end() - 16, want.end()));
	crypto_free_lskcipher(tfm);
}

TEST_F(ToyCipher, RequestsCarryStateAcrossNotFinalParts)
{
	struct crypto_skcipher *tfm = crypto_alloc_skcipher("toychain", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm)) << PTR_ERR(tfm);
	/* Room for the IV at 16-byte alignment and the state after it. */
	EXPECT_EQ(crypto_skcipher_reqsize(tfm), 8u + 16 + 8);

	std::mt19937 rng(131);
	Bytes pt = random_bytes(rng, 160), iv = random_bytes(rng, 16);
	Bytes want = toy_reference(pt, iv);
	/* Three entries: 40, 56 and 64 bytes, so blocks straddle entries. */
	Bytes data = pt;
	struct scatterlist sg[3];
	sg_init_table(sg, 3);
	const unsigned at[] = {0, 40, 96, 160};
	for (int i = 0; i < 3; i++) {
		u8 *p = data.data() + at[i];
		sg_set_page(&sg[i], virt_to_page(p), at[i + 1] - at[i],
			    (unsigned)((unsigned long)p & 4095));
	}

	struct skcipher_request *req = skcipher_request_alloc_noprof(tfm, GFP_KERNEL);
	ASSERT_NE(req, nullptr);
	Bytes kiv = iv;
	u64 zero = 0;
	ASSERT_EQ(crypto_skcipher_import(req, &zero), 0);
	toy_calls.clear();
	/* First 96 bytes, more to follow: no step may be final. */
	skcipher_request_set_callback(req, CRT_REQ_NOTFINAL, nullptr, nullptr);
	skcipher_request_set_crypt(req, sg, sg, 96, kiv.data());
	ASSERT_EQ(crypto_skcipher_encrypt(req), 0);
	for (const auto &c : toy_calls) {
		EXPECT_FALSE(c.flags & LSKCIPHER_FLAG_FINAL);
		EXPECT_TRUE(c.aligned);
	}
	EXPECT_FALSE(toy_calls[0].flags & LSKCIPHER_FLAG_CONT);
	u64 state = 0;
	ASSERT_EQ(crypto_skcipher_export(req, &state), 0);
	EXPECT_EQ(state, 6u) << "the state in the request context";

	/* The rest continues it; only the last step ends the operation. */
	toy_calls.clear();
	skcipher_request_set_callback(req, CRT_REQ_CONT, nullptr, nullptr);
	skcipher_request_set_crypt(req, &sg[2], &sg[2], 64, kiv.data());
	ASSERT_EQ(crypto_skcipher_encrypt(req), 0);
	ASSERT_FALSE(toy_calls.empty());
	for (size_t i = 0; i < toy_calls.size(); i++) {
		EXPECT_TRUE(toy_calls[i].flags & LSKCIPHER_FLAG_CONT);
		EXPECT_EQ(!!(toy_calls[i].flags & LSKCIPHER_FLAG_FINAL), i + 1 == toy_calls.size());
	}
	EXPECT_EQ(data, want);
	EXPECT_EQ(kiv, Bytes(want.end() - 16, want.end()));
	skcipher_request_free(req);
	crypto_free_skcipher(tfm);
}

/* Registration limits of the kind, and "cbc" over a block it cannot chain. */
TEST(CryptoLskcipher, RegistrationLimits)
{
	const struct {
		unsigned ivsize, statesize, chunksize;
		int want;
	} cases[] = {
		{512, 0, 0, 0},	   {513, 0, 0, -EINVAL}, {512, 1537, 0, -EINVAL},
		{0, 2048, 0, 0},   {0, 0, 24, -EINVAL},	 {0, 0, 512, 0},
		{0, 0, 1024, -EINVAL},
	};
	for (const auto &c : cases) {
		struct lskcipher_alg a = make_toy();
		a.co.ivsize = c.ivsize;
		a.co.statesize = c.statesize;
		a.co.chunksize = c.chunksize;
		crypto_alg_set_names(a.co.base, "toylimits", "toylimits-test");
		EXPECT_EQ(crypto_register_lskcipher(&a), c.want)
			<< c.ivsize << " " << c.statesize << " " << c.chunksize;
		crypto_test_settle();
		if (!c.want)
			crypto_unregister_lskcipher(&a);
	}

	struct lskcipher_alg wide = make_toy();
	wide.co.ivsize = 0;
	wide.co.statesize = 0;
	wide.co.base.cra_blocksize = 24;
	wide.co.chunksize = 8;
	crypto_alg_set_names(wide.co.base, "toywide", "toywide-test");
	ASSERT_EQ(crypto_register_lskcipher(&wide), 0);
	crypto_test_settle();
	EXPECT_EQ(PTR_ERR(crypto_alloc_lskcipher("cbc(toywide)", 0, 0)), -EINVAL);
	crypto_unregister_lskcipher(&wide);
	hosted_take_log();
}

/* The "skcipher" kind of BPF crypto contexts: linear transforms only. */
TEST(CryptoLskcipher, BpfSkcipherKind)
{
	ASSERT_EQ(bpf_crypto_skcipher_init(), 0);
	const struct bpf_crypto_type *type = bpf_crypto_get_type("skcipher");
	ASSERT_NE(type, nullptr);
	EXPECT_EQ(bpf_crypto_register_type(type), -EEXIST);
	EXPECT_EQ(type->setauthsize, nullptr);

	EXPECT_TRUE(type->has_algo("cbc(aes)"));
	EXPECT_TRUE(type->has_algo("ctr(aes)")) << "found through the skcipher lookup";
	EXPECT_TRUE(IS_ERR(type->alloc_tfm("ctr(aes)"))) << "but not a linear cipher";
	EXPECT_FALSE(type->has_algo("cbc(nosuch)"));

	void *tfm = type->alloc_tfm("cbc(aes)");
	ASSERT_FALSE(IS_ERR(tfm)) << PTR_ERR(tfm);
	EXPECT_EQ(type->ivsize(tfm), 16u);
	EXPECT_EQ(type->statesize(tfm), 0u);
	std::mt19937 rng(131);
	Bytes key = random_bytes(rng, 32), iv = random_bytes(rng, 16), pt = random_bytes(rng, 96);
	ASSERT_EQ(type->setkey(tfm, key.data(), 32), 0);
	EXPECT_FALSE(type->get_flags(tfm) & CRT_NEED_KEY);
	Bytes out(96), siv = iv;
	ASSERT_EQ(type->encrypt(tfm, pt.data(), out.data(), 96, siv.data()), 0);
	EXPECT_EQ(out, ossl_cipher("aes-256-cbc", key, iv, pt, true));
	siv = iv;
	ASSERT_EQ(type->decrypt(tfm, out.data(), out.data(), 96, siv.data()), 0);
	EXPECT_EQ(out, pt);
	type->free_tfm(tfm);

	bpf_crypto_skcipher_exit();
	EXPECT_EQ(bpf_crypto_get_type("skcipher"), nullptr);
	EXPECT_EQ(bpf_crypto_unregister_type(type), -ENOENT);
	hosted_take_log();
}

} // namespace
