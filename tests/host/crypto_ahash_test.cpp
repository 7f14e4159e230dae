// The asynchronous hash and AEAD kinds: every hash through ahash requests
// over awkward scatterlists against OpenSSL, the shash bridge's key state,
// a native ahash without finup (the default finup on a sub-request) tested
// at registration, and the AEAD kind's rules with an AES-GCM built on
// OpenSSL, which the self-test passes and a corrupted copy of which it fails.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

#include "kavro_host.h"
#include "crypto_test_env.h"
#include <kavro/crypto/aead.h>
#include <kavro/crypto/internal/hash.h>
#include <kavro/crypto/sha2.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/mm.h>
#include <kavro/scatterlist.h>
#include <kavro/seq_file.h>
#include <kavro/string.h>
#include "hosted_procfs.h"

namespace {

Bytes ossl_digest(const char *name, const Bytes &msg)
{
	Bytes out(EVP_MAX_MD_SIZE);
	unsigned int len = 0;
	EVP_Digest(msg.data(), msg.size(), out.data(), &len, EVP_get_digestbyname(name), nullptr);
	out.resize(len);
	return out;
}

/* msg spread over pieces of the given lengths, each at its own offset in a page-sized arena. */
struct Layout {
	std::vector<std::vector<unsigned char>> arenas;
	std::vector<struct scatterlist> sg;
	Layout(const Bytes &msg, const std::vector<unsigned int> &lens,
	       const std::vector<unsigned int> &offsets)
	{
		size_t pos = 0;
		sg.resize(lens.size());
		sg_init_table(sg.data(), (unsigned)sg.size());
		for (size_t i = 0; i < lens.size(); i++) {
			arenas.emplace_back(offsets[i] + lens[i] + 4096 * 2, 0xee);
			unsigned char *base = arenas.back().data();
			/* Page-align the arena's start so offsets mean offsets within a page. */
			unsigned char *aligned =
				(unsigned char *)(((unsigned long)base + 4095) & ~4095ul) + offsets[i];
			memcpy(aligned, msg.data() + pos, lens[i]);
			sg_set_page(&sg[i], virt_to_page(aligned), lens[i],
				    (unsigned)((unsigned long)aligned & 4095));
			pos += lens[i];
		}
	}
};

int wait_on(int err, struct crypto_wait *wait)
{
	return crypto_wait_req(err, wait);
}

} // namespace

TEST(CryptoAhash, EveryHashThroughRequestsMatchesOpenSSL)
{
	const std::pair<const char *, const char *> names[] = {
		{"md5", "MD5"},	      {"sha1", "SHA1"},	    {"sha256", "SHA256"},
		{"sha512", "SHA512"}, {"sha3-256", "SHA3-256"}, {"sha384", "SHA384"},
	};
	struct Case {
		std::vector<unsigned int> lens, offsets;
	} layouts[] = {
		{{300}, {10}},				/* one entry inside a page */
		{{5000}, {4000}},			/* one entry crossing a page */
		{{0, 17, 0, 4096, 1, 9000}, {5, 4090, 0, 3, 4095, 100}}, /* empty and odd entries */
		{{1}, {4095}},
	};
	std::mt19937 rng(69121);
	for (const auto &[kname, oname] : names) {
		struct crypto_ahash *tfm = crypto_alloc_ahash(kname, 0, 0);
		ASSERT_FALSE(IS_ERR(tfm)) << kname;
		EXPECT_TRUE(tfm->using_shash);
		for (const auto &l : layouts) {
			size_t total = 0;
			for (unsigned int x : l.lens)
				total += x;
			Bytes msg(total);
			for (auto &b : msg)
				b = (unsigned char)rng();
			Layout lay(msg, l.lens, l.offsets);
			Bytes want = ossl_digest(oname, msg);
			struct ahash_request *req = ahash_request_alloc(tfm, GFP_KERNEL);
			struct crypto_wait wait;
			crypto_init_wait(&wait);
			Bytes out(want.size() + 8, 0xfe);
			ahash_request_set_callback(req, CRT_REQ_MAY_SLEEP, crypto_req_done, &wait);
			ahash_request_set_crypt(req, lay.sg.data(), out.data(), (unsigned)total);
			ASSERT_EQ(wait_on(crypto_ahash_digest(req), &wait), 0);
			EXPECT_EQ(Bytes(out.begin(), out.begin() + want.size()), want)
				<< kname << " digest, " << total << " bytes";
			EXPECT_EQ(out[want.size()], 0xfe) << "wrote past the digest";

			/* init, an update over the first entries, export/import, finup over the rest. */
			size_t split = lay.sg.size() / 2, first = 0;
			for (size_t i = 0; i < split; i++)
				first += l.lens[i];
			std::fill(out.begin(), out.end(), 0);
			ASSERT_EQ(crypto_ahash_init(req), 0);
			ahash_request_set_crypt(req, lay.sg.data(), out.data(), (unsigned)first);
			ASSERT_EQ(crypto_ahash_update(req), 0);
			Bytes state(crypto_ahash_statesize(tfm));
			ASSERT_EQ(crypto_ahash_export(req, state.data()), 0);
			memset(ahash_request_ctx(req), 0x5a, crypto_ahash_reqsize(tfm));
			ASSERT_EQ(crypto_ahash_import(req, state.data()), 0);
			ahash_request_set_crypt(req, &lay.sg[split], out.data(), (unsigned)(total - first));
			ASSERT_EQ(crypto_ahash_finup(req), 0);
			EXPECT_EQ(Bytes(out.begin(), out.begin() + want.size()), want) << kname << " finup";

			/* finup over no bytes is final. */
			ASSERT_EQ(crypto_ahash_init(req), 0);
			ahash_request_set_crypt(req, lay.sg.data(), out.data(), (unsigned)total);
			ASSERT_EQ(crypto_ahash_update(req), 0);
			ahash_request_set_crypt(req, nullptr, out.data(), 0);
			ASSERT_EQ(crypto_ahash_finup(req), 0);
			EXPECT_EQ(Bytes(out.begin(), out.begin() + want.size()), want) << kname;
			ahash_request_free(req);
		}
		crypto_free_ahash(tfm);
	}
}

TEST(CryptoAhash, KeyedHashNeedsItsKey)
{
	struct crypto_ahash *tfm = crypto_alloc_ahash("hmac(sha256)", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	struct ahash_request *req = ahash_request_alloc(tfm, GFP_KERNEL);
	Bytes msg = {'a', 'b', 'c'}, out(32);
	struct scatterlist sg;
	sg_init_one(&sg, msg.data(), 3);
	ahash_request_set_callback(req, 0, nullptr, nullptr);
	ahash_request_set_crypt(req, &sg, out.data(), 3);
	EXPECT_EQ(crypto_ahash_init(req), -ENOKEY);
	EXPECT_EQ(crypto_ahash_digest(req), -ENOKEY);
	const unsigned char key[] = "Jefe";
	ASSERT_EQ(crypto_ahash_setkey(tfm, key, 4), 0);
	ASSERT_EQ(crypto_ahash_digest(req), 0);
	unsigned int len = 0;
	Bytes want(32);
	HMAC(EVP_sha256(), key, 4, msg.data(), 3, want.data(), &len);
	EXPECT_EQ(out, want);

	/*
	 * A clone carries no key material: it refuses to hash until its own
	 * setkey, then gives the source's MACs; the original keeps working.
	 */
	struct crypto_ahash *clone = crypto_clone_ahash(tfm);
	ASSERT_FALSE(IS_ERR(clone));
	EXPECT_NE(clone, tfm);
	struct ahash_request *creq = ahash_request_alloc(clone, GFP_KERNEL);
	Bytes cout(32);
	ahash_request_set_callback(creq, 0, nullptr, nullptr);
	ahash_request_set_crypt(creq, &sg, cout.data(), 3);
	EXPECT_EQ(crypto_ahash_digest(creq), -ENOKEY);
	EXPECT_EQ(crypto_ahash_init(creq), -ENOKEY);
	ASSERT_EQ(crypto_ahash_setkey(clone, key, 4), 0);
	ASSERT_EQ(crypto_ahash_digest(creq), 0);
	EXPECT_EQ(cout, want);
	std::fill(out.begin(), out.end(), 0);
	ASSERT_EQ(crypto_ahash_digest(req), 0);
	EXPECT_EQ(out, want);
	ahash_request_free(creq);
	crypto_free_ahash(clone);

	/* A keyless hash is shared, not copied. */
	struct crypto_ahash *plain = crypto_alloc_ahash("sha256", 0, 0);
	EXPECT_EQ(crypto_clone_ahash(plain), plain);
	crypto_free_ahash(plain);
	crypto_free_ahash(plain);
	ahash_request_free(req);
	crypto_free_ahash(tfm);
}

namespace {

/* A native asynchronous-kind "sha256" over the library, without finup. */
struct native_ctx {
	struct sha256_state st;
};

int native_init(struct ahash_request *req)
{
	sha256_init(&((struct native_ctx *)ahash_request_ctx(req))->st);
	return 0;
}

int native_update(struct ahash_request *req)
{
	auto *ctx = (struct native_ctx *)ahash_request_ctx(req);
	struct crypto_hash_walk walk;
	for (int n = crypto_hash_walk_first(req, &walk); n > 0; n = crypto_hash_walk_done(&walk, 0))
		sha256_update(&ctx->st, (const u8 *)walk.data, n);
	return 0;
}

int native_final(struct ahash_request *req)
{
	sha256_final(&((struct native_ctx *)ahash_request_ctx(req))->st, req->result);
	return 0;
}

int native_digest(struct ahash_request *req)
{
	return native_init(req) ?: native_update(req) ?: native_final(req);
}

int native_export(struct ahash_request *req, void *out)
{
	memcpy(out, ahash_request_ctx(req), sizeof(struct native_ctx));
	return 0;
}

int native_import(struct ahash_request *req, const void *in)
{
	memcpy(ahash_request_ctx(req), in, sizeof(struct native_ctx));
	return 0;
}

struct ahash_alg native_alg(const char *driver)
{
	struct ahash_alg a = {};
	a.init = native_init;
	a.update = native_update;
	a.final = native_final;
	a.digest = native_digest;
	a.export_ = native_export;
	a.import = native_import;
	a.reqsize = sizeof(struct native_ctx);
	a.halg.digestsize = 32;
	a.halg.statesize = sizeof(struct native_ctx);
	crypto_alg_set_names(a.halg.base, "sha256", driver);
	a.halg.base.cra_blocksize = 64;
	a.halg.base.cra_priority = 50;
	return a;
}

} // namespace

TEST(CryptoAhash, NativeAlgorithmPassesTheSelfTestWithTheDefaultFinup)
{
	struct ahash_alg bad = native_alg("sha256-stateless");
	bad.halg.statesize = 0;
	EXPECT_EQ(crypto_register_ahash(&bad), -EINVAL);
	struct ahash_alg small = native_alg("sha256-small");
	small.reqsize = 8;
	small.halg.statesize = 16;
	EXPECT_EQ(crypto_register_ahash(&small), -EINVAL);

	struct ahash_alg alg = native_alg("sha256-native");
	hosted_take_log();
	ASSERT_EQ(crypto_register_ahash(&alg), 0);
	crypto_test_settle();
	std::string log = hosted_take_log();
	EXPECT_EQ(log.find("alg: "), std::string::npos) << log;
	EXPECT_TRUE(alg.halg.base.cra_flags & CRA_TESTED);

	struct crypto_ahash *tfm = crypto_alloc_ahash("sha256-native", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	EXPECT_FALSE(tfm->using_shash);
	EXPECT_EQ(PTR_ERR(crypto_alloc_shash("sha256-native", 0, 0)), -ENOENT)
		<< "a native ahash is no synchronous hash";
	EXPECT_EQ(crypto_clone_ahash(tfm), tfm) << "keyless: the same transform";
	crypto_free_ahash(tfm);
	crypto_free_ahash(tfm);
	crypto_unregister_ahash(&alg);
	hosted_take_log();
}

TEST(CryptoAhash, SelfTestCatchesAnAhashThatForgetsImportedState)
{
	struct ahash_alg alg = native_alg("sha256-noimport");
	alg.import = [](struct ahash_request *req, const void *) {
		return native_init(req);
	};
	hosted_take_log();
	ASSERT_EQ(crypto_register_ahash(&alg), 0);
	crypto_test_settle();
	std::string log = hosted_take_log();
	EXPECT_NE(log.find("alg: ahash: sha256-noimport test failed (wrong result) on test vector"),
		  std::string::npos)
		<< log;
	EXPECT_FALSE(alg.halg.base.cra_flags & CRA_TESTED);
	crypto_unregister_ahash(&alg);
	hosted_take_log();
}

namespace {

/* AES-GCM on OpenSSL, for the kind's plumbing and the self-test procedure. */
struct gcm_ctx {
	Bytes key;
	bool corrupt;
};

int gcm_setkey(struct crypto_aead *tfm, const u8 *key, unsigned int keylen)
{
	if (keylen != 16 && keylen != 24 && keylen != 32)
		return -EINVAL;
	auto *ctx = (struct gcm_ctx *)crypto_aead_ctx(tfm);
	ctx->key.assign(key, key + keylen);
	return 0;
}

int gcm_crypt(struct aead_request *req, bool enc)
{
	struct crypto_aead *tfm = crypto_aead_reqtfm(req);
	auto *ctx = (struct gcm_ctx *)crypto_aead_ctx(tfm);
	unsigned int authsize = crypto_aead_authsize(tfm);
	unsigned int plen = enc ? req->cryptlen : req->cryptlen - authsize;
	Bytes in(req->assoclen + req->cryptlen);
	sg_pcopy_to_buffer(req->src, sg_nents(req->src), in.data(), in.size(), 0);
	Bytes out(req->assoclen + plen + (enc ? authsize : 0));
	memcpy(out.data(), in.data(), req->assoclen);

	const EVP_CIPHER *c = ctx->key.size() == 16 ? EVP_aes_128_gcm() :
			      ctx->key.size() == 24 ? EVP_aes_192_gcm() : EVP_aes_256_gcm();
	EVP_CIPHER_CTX *e = EVP_CIPHER_CTX_new();
	int len = 0, ok = 1;
	EVP_CipherInit_ex(e, c, nullptr, ctx->key.data(), req->iv, enc);
	if (req->assoclen)
		EVP_CipherUpdate(e, nullptr, &len, in.data(), (int)req->assoclen);
	if (plen)
		EVP_CipherUpdate(e, out.data() + req->assoclen, &len, in.data() + req->assoclen,
				 (int)plen);
	if (!enc)
		EVP_CIPHER_CTX_ctrl(e, EVP_CTRL_GCM_SET_TAG, (int)authsize,
				    in.data() + req->assoclen + plen);
	ok = EVP_CipherFinal_ex(e, out.data() + req->assoclen + plen, &len);
	if (enc)
		EVP_CIPHER_CTX_ctrl(e, EVP_CTRL_GCM_GET_TAG, (int)authsize,
				    out.data() + req->assoclen + plen);
	EVP_CIPHER_CTX_free(e);
	if (!enc && ok != 1)
		return -EBADMSG;
	if (ctx->corrupt && enc && plen)
		out[req->assoclen] ^= 1;
	sg_pcopy_from_buffer(req->dst, sg_nents(req->dst), out.data(), out.size(), 0);
	return 0;
}

int gcm_encrypt(struct aead_request *req) { return gcm_crypt(req, true); }
int gcm_decrypt(struct aead_request *req) { return gcm_crypt(req, false); }

int gcm_init(struct crypto_aead *tfm)
{
	auto *ctx = new (crypto_aead_ctx(tfm)) gcm_ctx;
	ctx->corrupt = strstr(crypto_aead_driver_name(tfm), "broken") != nullptr;
	return 0;
}

void gcm_exit(struct crypto_aead *tfm)
{
	((struct gcm_ctx *)crypto_aead_ctx(tfm))->~gcm_ctx();
}

int gcm_setauthsize(struct crypto_aead *tfm, unsigned int authsize)
{
	return authsize < 4 ? -EINVAL : 0;
}

struct aead_alg gcm_alg(const char *driver)
{
	struct aead_alg a = {};
	a.setkey = gcm_setkey;
	a.setauthsize = gcm_setauthsize;
	a.encrypt = gcm_encrypt;
	a.decrypt = gcm_decrypt;
	a.init = gcm_init;
	a.exit = gcm_exit;
	a.ivsize = 12;
	a.maxauthsize = 16;
	crypto_alg_set_names(a.base, "gcm(aes)", driver);
	a.base.cra_blocksize = 1;
	a.base.cra_ctxsize = sizeof(struct gcm_ctx);
	a.base.cra_priority = 100;
	return a;
}

} // namespace

TEST(CryptoAead, KindRulesAndTheSelfTestOnAGoodAndABrokenGcm)
{
	struct aead_alg wide = gcm_alg("gcm-wide-chunks");
	wide.chunksize = 513;
	EXPECT_EQ(crypto_register_aead(&wide), -EINVAL);

	struct aead_alg good = gcm_alg("gcm-aes-openssl");
	hosted_take_log();
	ASSERT_EQ(crypto_register_aead(&good), 0);
	crypto_test_settle();
	std::string log = hosted_take_log();
	EXPECT_EQ(log.find("alg: "), std::string::npos) << log;
	EXPECT_TRUE(good.base.cra_flags & CRA_TESTED);
	EXPECT_EQ(good.chunksize, 1u) << "chunk size defaults to the block size";

	struct crypto_aead *tfm = crypto_alloc_aead("gcm(aes)", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm)) << PTR_ERR(tfm);
	EXPECT_EQ(crypto_aead_authsize(tfm), 16u);
	EXPECT_EQ(crypto_aead_setauthsize(tfm, 0), -EINVAL);
	EXPECT_EQ(crypto_aead_setauthsize(tfm, 17), -EINVAL);
	EXPECT_EQ(crypto_aead_setauthsize(tfm, 3), -EINVAL) << "the algorithm's own refusal";
	EXPECT_EQ(crypto_aead_authsize(tfm), 16u);

	struct aead_request *req = aead_request_alloc(tfm, GFP_KERNEL);
	Bytes buf(64), iv(12);
	struct scatterlist sg;
	sg_init_one(&sg, buf.data(), buf.size());
	aead_request_set_callback(req, 0, nullptr, nullptr);
	aead_request_set_crypt(req, &sg, &sg, 16, iv.data());
	aead_request_set_ad(req, 0);
	EXPECT_EQ(crypto_aead_encrypt(req), -ENOKEY);
	Bytes key(16, 7);
	ASSERT_EQ(crypto_aead_setkey(tfm, key.data(), 16), 0);
	aead_request_set_crypt(req, &sg, &sg, 15, iv.data());
	EXPECT_EQ(crypto_aead_decrypt(req), -EINVAL) << "shorter than the tag";
	aead_request_set_crypt(req, &sg, &sg, 16, iv.data());
	EXPECT_EQ(crypto_aead_decrypt(req), -EBADMSG) << "a tag-only request reaches the algorithm";
	EXPECT_EQ(crypto_aead_setkey(tfm, key.data(), 5), -EINVAL);
	EXPECT_EQ(crypto_aead_encrypt(req), -ENOKEY) << "a failed setkey needs a new key";
	aead_request_free(req);
	crypto_free_aead(tfm);

	struct aead_alg broken = gcm_alg("gcm-aes-broken");
	ASSERT_EQ(crypto_register_aead(&broken), 0);
	crypto_test_settle();
	log = hosted_take_log();
	EXPECT_NE(log.find("alg: aead: gcm-aes-broken encryption test failed (wrong result) on test vector"),
		  std::string::npos)
		<< log;
	EXPECT_FALSE(broken.base.cra_flags & CRA_TESTED);
	crypto_unregister_aead(&broken);
	crypto_unregister_aead(&good);
	hosted_take_log();
}
