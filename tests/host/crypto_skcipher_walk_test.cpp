// The skcipher walk's asynchronous (physical-address) mode and its AEAD
// forms: AES-CBC computed step by step from what the walk hands out,
// against OpenSSL's libcrypto over the whole message; write-backs held until
// completion; refusal in hard-interrupt context.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <cstring>
#include <random>
#include <vector>

using Bytes = std::vector<unsigned char>;

static Bytes ossl_cbc(const Bytes &key, const Bytes &iv, const Bytes &in, bool enc)
{
	Bytes out(in.size() + 32);
	int n = 0, m = 0;
	EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
	EVP_CipherInit_ex(c, EVP_aes_128_cbc(), nullptr, key.data(), iv.data(), enc);
	EVP_CIPHER_CTX_set_padding(c, 0);
	EVP_CipherUpdate(c, out.data(), &n, in.data(), (int)in.size());
	EVP_CipherFinal_ex(c, out.data() + n, &m);
	EVP_CIPHER_CTX_free(c);
	out.resize(n + m);
	return out;
}

#include "kavro_host.h"
#include "hosted_api.h"
#include "crypto_test_env.h"
#include <kavro/crypto/aead.h>
#include <kavro/crypto/skcipher.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/mm.h>
#include <kavro/preempt.h>
#include <kavro/scatterlist.h>
#include <kavro/spinlock.h>
#include <kavro/string.h>

namespace {

Bytes random_bytes(std::mt19937 &rng, size_t n)
{
	Bytes b(n);
	for (auto &x : b)
		x = (unsigned char)rng();
	return b;
}

u8 walk_key[16];

/* AES-CBC over whole blocks of one step; the IV chains in walk->iv. */
unsigned cbc_step(const u8 *src, u8 *dst, unsigned nbytes, u8 *iv, bool enc)
{
	unsigned n = nbytes - nbytes % 16;
	if (!n)
		return nbytes;
	Bytes in(src, src + n), last;
	last.assign(enc ? in.end() - 16 : in.end() - 16, in.end());
	Bytes ivb(iv, iv + 16);
	Bytes out = ossl_cbc(Bytes(walk_key, walk_key + 16), ivb, in, enc);
	memcpy(dst, out.data(), n);
	memcpy(iv, enc ? out.data() + n - 16 : last.data(), 16);
	return nbytes - n;
}

struct StepLog {
	bool all_aligned = true;
	unsigned pending_before_complete = 0;
	Bytes dst_before_complete;
	int complete_err = 0;
};
StepLog step_log;
struct scatterlist *watched_dst;
unsigned watched_len;

Bytes sg_read(struct scatterlist *sg, unsigned len)
{
	Bytes b(len);
	scatterwalk_map_and_copy(b.data(), sg, 0, len, 0);
	return b;
}

/* An asynchronous algorithm: pages from the walk, write-backs at completion. */
int async_cbc(struct skcipher_request *req, bool enc)
{
	struct skcipher_walk walk;
	int err = skcipher_walk_async(&walk, req);
	while (!err && walk.nbytes) {
		u8 *src = (u8 *)page_address(walk.src.phys.page) + walk.src.phys.offset;
		u8 *dst = (u8 *)page_address(walk.dst.phys.page) + walk.dst.phys.offset;
		if (((unsigned long)src | (unsigned long)dst | (unsigned long)walk.iv) & 15)
			step_log.all_aligned = false;
		err = skcipher_walk_done(&walk, cbc_step(src, dst, walk.nbytes, (u8 *)walk.iv, enc));
	}
	unsigned pending = 0;
	struct skcipher_walk_buffer *p;
	list_for_each_entry(p, &walk.buffers, entry)
		pending++;
	step_log.pending_before_complete = pending;
	if (watched_dst)
		step_log.dst_before_complete = sg_read(watched_dst, watched_len);
	skcipher_walk_complete(&walk, err ? err : step_log.complete_err);
	return err ? err : step_log.complete_err;
}

int walk_setkey(struct crypto_skcipher *, const u8 *key, unsigned keylen)
{
	memcpy(walk_key, key, 16);
	return 0;
}
int walk_encrypt(struct skcipher_request *req) { return async_cbc(req, true); }
int walk_decrypt(struct skcipher_request *req) { return async_cbc(req, false); }

struct skcipher_alg make_walk_alg()
{
	struct skcipher_alg a = {};
	a.setkey = walk_setkey;
	a.encrypt = walk_encrypt;
	a.decrypt = walk_decrypt;
	a.co.min_keysize = a.co.max_keysize = 16;
	a.co.ivsize = 16;
	a.co.base.cra_blocksize = 16;
	a.co.base.cra_alignmask = 15;
	a.co.base.cra_priority = 100;
	crypto_alg_set_names(a.co.base, "walkcbc", "walkcbc-async-test");
	return a;
}
struct skcipher_alg walk_alg = make_walk_alg();

/* The AEAD walks only read the transform's sizes; the operations are idle. */
int aead_idle(struct aead_request *) { return 0; }
int aead_setkey(struct crypto_aead *, const u8 *, unsigned) { return 0; }
struct aead_alg make_aead_alg()
{
	struct aead_alg a = {};
	a.setkey = aead_setkey;
	a.encrypt = a.decrypt = aead_idle;
	a.ivsize = 16;
	a.maxauthsize = 16;
	a.base.cra_blocksize = 16;
	a.base.cra_alignmask = 7;
	a.base.cra_priority = 100;
	crypto_alg_set_names(a.base, "walkaead", "walkaead-test");
	return a;
}
struct aead_alg aead_alg_ = make_aead_alg();

class Walk : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		ASSERT_EQ(crypto_register_skcipher(&walk_alg), 0);
		ASSERT_EQ(crypto_register_aead(&aead_alg_), 0);
		crypto_test_settle();
		hosted_take_log(); /* nothing tests them: "No test for" */
	}
	static void TearDownTestSuite()
	{
		crypto_unregister_skcipher(&walk_alg);
		crypto_unregister_aead(&aead_alg_);
	}
	void SetUp() override
	{
		step_log = StepLog();
		watched_dst = nullptr;
	}
};

/* Entries over page-aligned host memory, given as (offset, length) pairs. */
struct Pages {
	u8 *mem;
	explicit Pages(unsigned n) : mem((u8 *)aligned_alloc(4096, 4096 * n)) {}
	~Pages() { free(mem); }
	void describe(struct scatterlist *sg, const std::vector<std::pair<unsigned, unsigned>> &ents)
	{
		sg_init_table(sg, ents.size());
		for (size_t i = 0; i < ents.size(); i++) {
			u8 *p = mem + ents[i].first;
			sg_set_page(&sg[i], virt_to_page(p), ents[i].second, offset_in_page(p));
		}
	}
	static void fill(struct scatterlist *sg, const Bytes &b)
	{
		scatterwalk_map_and_copy((void *)b.data(), sg, 0, b.size(), 1);
	}
};

TEST_F(Walk, AsyncWalkOverFragmentedPagesMatchesOpenSSLAfterCompletion)
{
	struct crypto_skcipher *tfm = crypto_alloc_skcipher("walkcbc", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm)) << PTR_ERR(tfm);
	std::mt19937 rng(122);
	Bytes key = random_bytes(rng, 16);
	ASSERT_EQ(crypto_skcipher_setkey(tfm, key.data(), 16), 0);

	/*
	 * Source: a block across a page end inside one entry, blocks across
	 * entries (10 + 22), a long misaligned entry over a page boundary
	 * (copy steps, the bounce page used twice), then an aligned tail.
	 */
	const std::vector<std::pair<unsigned, unsigned>> src_ents = {
		{4090, 10}, {5003, 22}, {8195, 4000}, {16384, 48}};
	const unsigned len = 4080;
	struct {
		bool in_place, enc;
	} cases[] = {{true, true}, {false, true}, {true, false}, {false, false}};
	for (auto c : cases) {
		SCOPED_TRACE(testing::Message() << "in_place " << c.in_place << " enc " << c.enc);
		Pages sp(5), dp(3);
		struct scatterlist src[4], dst[2];
		sp.describe(src, src_ents);
		dp.describe(dst, {{3, 2000}, {2003, 2080}});
		struct scatterlist *out = c.in_place ? src : dst;
		Bytes msg = random_bytes(rng, len), iv = random_bytes(rng, 16);
		Pages::fill(src, msg);
		Bytes old_dst = sg_read(out, len);

		struct skcipher_request *req = skcipher_request_alloc_noprof(tfm, GFP_KERNEL);
		ASSERT_NE(req, nullptr);
		Bytes ivbuf(17);
		memcpy(ivbuf.data() + 1, iv.data(), 16); /* misaligned: worked on in a copy */
		skcipher_request_set_callback(req, CRT_REQ_MAY_SLEEP, nullptr, nullptr);
		skcipher_request_set_crypt(req, src, out, len, ivbuf.data() + 1);
		watched_dst = out;
		watched_len = len;
		int err = c.enc ? crypto_skcipher_encrypt(req) : crypto_skcipher_decrypt(req);
		ASSERT_EQ(err, 0);

		Bytes want = ossl_cbc(key, iv, msg, c.enc);
		EXPECT_EQ(sg_read(out, len), want);
		EXPECT_TRUE(step_log.all_aligned);
		/* Bounced steps wait for completion: the destination lagged behind. */
		EXPECT_GE(step_log.pending_before_complete, 3u);
		EXPECT_NE(step_log.dst_before_complete, want);
		Bytes chain(want.end() - 16, want.end());
		if (!c.enc)
			chain.assign(msg.end() - 16, msg.end());
		EXPECT_EQ(Bytes(ivbuf.begin() + 1, ivbuf.end()), chain);
		skcipher_request_free(req);
	}
	crypto_free_skcipher(tfm);
}

TEST_F(Walk, FailedAsyncCompletionWritesNothingBackAndFreesAll)
{
	struct crypto_skcipher *tfm = crypto_alloc_skcipher("walkcbc", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm)) << PTR_ERR(tfm);
	std::mt19937 rng(7);
	Bytes key = random_bytes(rng, 16);
	ASSERT_EQ(crypto_skcipher_setkey(tfm, key.data(), 16), 0);
	Pages sp(3), dp(2);
	struct scatterlist src[2], dst[1];
	sp.describe(src, {{1, 30}, {4101, 34}});
	dp.describe(dst, {{0, 64}});
	Bytes msg = random_bytes(rng, 64), iv = random_bytes(rng, 16);
	Pages::fill(src, msg);
	Bytes old_dst = sg_read(dst, 64);
	Bytes ivbuf(17);
	memcpy(ivbuf.data() + 1, iv.data(), 16);

	struct skcipher_request *req = skcipher_request_alloc_noprof(tfm, GFP_KERNEL);
	ASSERT_NE(req, nullptr);
	skcipher_request_set_crypt(req, src, dst, 64, ivbuf.data() + 1);
	step_log.complete_err = -EIO;
	EXPECT_EQ(crypto_skcipher_encrypt(req), -EIO);
	/* Every step was bounced (misaligned source): nothing reached dst. */
	EXPECT_EQ(sg_read(dst, 64), old_dst);
	EXPECT_EQ(Bytes(ivbuf.begin() + 1, ivbuf.end()), iv);
	skcipher_request_free(req);
	crypto_free_skcipher(tfm);
}

TEST_F(Walk, WalksStartedInHardInterruptContextAreRefused)
{
	struct crypto_skcipher *tfm = crypto_alloc_skcipher("walkcbc", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm)) << PTR_ERR(tfm);
	u8 data[32] = {}, iv[16] = {};
	struct scatterlist sg[1];
	sg_init_one(sg, data, sizeof(data));
	struct skcipher_request *req = skcipher_request_alloc_noprof(tfm, GFP_KERNEL);
	ASSERT_NE(req, nullptr);
	skcipher_request_set_crypt(req, sg, sg, 32, iv);

	struct skcipher_walk walk;
	hosted_take_log();
	__preempt_count_add(HARDIRQ_OFFSET);
	EXPECT_EQ(skcipher_walk_virt(&walk, req, true), -EDEADLK);
	EXPECT_EQ(skcipher_walk_async(&walk, req), -EDEADLK);
	__preempt_count_sub(HARDIRQ_OFFSET);
	std::string log = hosted_take_log();
	EXPECT_NE(log.find("WARNING"), std::string::npos) << log;
	/* Out of the interrupt the same request walks. */
	EXPECT_EQ(skcipher_walk_virt(&walk, req, true), 0);
	EXPECT_EQ(walk.nbytes, 32u);
	EXPECT_EQ(skcipher_walk_done(&walk, 0), 0);
	EXPECT_EQ(walk.nbytes, 0u);
	skcipher_request_free(req);
	crypto_free_skcipher(tfm);
}

/* CBC over what an AEAD walk hands out (virtual addresses). */
int aead_walk_cbc(struct aead_request *req, bool enc)
{
	struct skcipher_walk walk;
	int err = enc ? skcipher_walk_aead_encrypt(&walk, req, false) :
			skcipher_walk_aead_decrypt(&walk, req, false);
	while (!err && walk.nbytes)
		err = skcipher_walk_done(&walk, cbc_step((u8 *)walk.src.virt.addr,
							 (u8 *)walk.dst.virt.addr, walk.nbytes,
							 (u8 *)walk.iv, enc));
	return err;
}

TEST_F(Walk, AeadWalksCoverThePayloadPastTheAssociatedDataWithoutTheTag)
{
	struct crypto_aead *tfm = crypto_alloc_aead("walkaead", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm)) << PTR_ERR(tfm);
	ASSERT_EQ(crypto_aead_setauthsize(tfm, 12), 0);
	std::mt19937 rng(125);
	memcpy(walk_key, random_bytes(rng, 16).data(), 16);
	const unsigned assoc = 20, text = 64, tag = 12;
	/* The associated data ends exactly at an entry's end, or inside one. */
	const std::vector<std::vector<std::pair<unsigned, unsigned>>> layouts = {
		{{0, 20}, {100, 30}, {200, 46}},
		{{5, 13}, {4090, 83}},
		{{3, 96}},
	};
	for (const auto &ents : layouts) {
		SCOPED_TRACE(testing::Message() << "first entry " << ents[0].second);
		Pages p(3);
		struct scatterlist sg[3];
		p.describe(sg, ents);
		Bytes ad = random_bytes(rng, assoc), pt = random_bytes(rng, text);
		Bytes tagb = random_bytes(rng, tag), iv = random_bytes(rng, 16);
		Bytes whole = ad;
		whole.insert(whole.end(), pt.begin(), pt.end());
		whole.insert(whole.end(), tagb.begin(), tagb.end());
		Pages::fill(sg, whole);

		struct aead_request *req = aead_request_alloc(tfm, GFP_KERNEL);
		ASSERT_NE(req, nullptr);
		Bytes ivbuf = iv;
		aead_request_set_callback(req, 0, nullptr, nullptr);
		aead_request_set_ad(req, assoc);
		/* Encryption: cryptlen is the plain text. */
		aead_request_set_crypt(req, sg, sg, text, ivbuf.data());
		ASSERT_EQ(aead_walk_cbc(req, true), 0);
		Bytes ct = ossl_cbc(Bytes(walk_key, walk_key + 16), iv, pt, true);
		Bytes want = ad;
		want.insert(want.end(), ct.begin(), ct.end());
		want.insert(want.end(), tagb.begin(), tagb.end());
		EXPECT_EQ(sg_read(sg, assoc + text + tag), want);
		EXPECT_EQ(ivbuf, Bytes(ct.end() - 16, ct.end()));

		/* Decryption: cryptlen includes the tag, which the walk leaves alone. */
		ivbuf = iv;
		aead_request_set_crypt(req, sg, sg, text + tag, ivbuf.data());
		ASSERT_EQ(aead_walk_cbc(req, false), 0);
		EXPECT_EQ(sg_read(sg, assoc + text + tag), whole);
		aead_request_free(req);
	}

	/* Nothing but associated data and the tag: no step at all. */
	u8 buf[32] = {}, iv[16] = {};
	struct scatterlist one[1];
	sg_init_one(one, buf, sizeof(buf));
	struct aead_request *req = aead_request_alloc(tfm, GFP_KERNEL);
	ASSERT_NE(req, nullptr);
	aead_request_set_ad(req, 20);
	aead_request_set_crypt(req, one, one, tag, iv);
	struct skcipher_walk walk;
	EXPECT_EQ(skcipher_walk_aead_decrypt(&walk, req, true), 0);
	EXPECT_EQ(walk.nbytes, 0u);
	aead_request_free(req);
	crypto_free_aead(tfm);
}

} // namespace
