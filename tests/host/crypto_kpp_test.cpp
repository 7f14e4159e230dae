// Key agreement: the packed Diffie-Hellman secret, "dh" against OpenSSL's
// modular exponentiation over random keys, the FIPS checks, and the RFC
// 7919 group templates with their generated private keys.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

namespace {

/* base^exp mod p, big-endian, padded to size bytes. */
Bytes bn_modexp(const Bytes &base, const Bytes &exp, const Bytes &p, size_t size)
{
	BN_CTX *ctx = BN_CTX_new();
	BIGNUM *b = BN_bin2bn(base.data(), (int)base.size(), nullptr);
	BIGNUM *e = BN_bin2bn(exp.data(), (int)exp.size(), nullptr);
	BIGNUM *m = BN_bin2bn(p.data(), (int)p.size(), nullptr);
	BIGNUM *r = BN_new();
	BN_mod_exp(r, b, e, m, ctx);
	Bytes out(size);
	BN_bn2binpad(r, out.data(), (int)size);
	BN_free(b);
	BN_free(e);
	BN_free(m);
	BN_free(r);
	BN_CTX_free(ctx);
	return out;
}

Bytes random_bytes(std::mt19937 &rng, size_t n)
{
	Bytes b(n);
	for (auto &x : b)
		x = (unsigned char)rng();
	return b;
}

} // namespace

#include "kavro_host.h"
#include "crypto_test_env.h"
#include <kavro/crypto/dh.h>
#include <kavro/crypto/kpp.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/seq_file.h>
#include <kavro/string.h>

namespace {

Bytes packed(const Bytes &key, const Bytes &p, const Bytes &g)
{
	struct dh params = {key.data(), p.data(), g.data(), (unsigned)key.size(),
			    (unsigned)p.size(), (unsigned)g.size()};
	Bytes buf(crypto_dh_key_len(&params));
	EXPECT_EQ(crypto_dh_encode_key((char *)buf.data(), (unsigned)buf.size(), &params), 0);
	return buf;
}

/* One operation: public key (peer empty) or shared secret, into dst_len bytes. */
int kpp_op(struct crypto_kpp *tfm, const Bytes &peer, Bytes &out, unsigned int dst_len)
{
	struct kpp_request *req = kpp_request_alloc(tfm, GFP_KERNEL);
	struct scatterlist src, dst;
	Bytes in = peer;
	out.assign(dst_len, 0);
	sg_init_one(&dst, out.data(), dst_len);
	kpp_request_set_callback(req, 0, nullptr, nullptr);
	kpp_request_set_output(req, &dst, dst_len);
	int err;
	if (peer.empty()) {
		kpp_request_set_input(req, nullptr, 0);
		err = crypto_kpp_generate_public_key(req);
	} else {
		sg_init_one(&src, in.data(), (unsigned)in.size());
		kpp_request_set_input(req, &src, (unsigned)in.size());
		err = crypto_kpp_compute_shared_secret(req);
	}
	kpp_request_free(req);
	return err;
}

} // namespace

TEST(DhPacking, RoundTripAndMalformedHeaders)
{
	Bytes key(32, 0x11), p(256, 0xc7), g = {2};
	Bytes buf = packed(key, p, g);
	ASSERT_EQ(buf.size(), 16u + 32 + 256 + 1);
	struct dh out = {};
	ASSERT_EQ(crypto_dh_decode_key((const char *)buf.data(), (unsigned)buf.size(), &out), 0);
	EXPECT_EQ(out.key_size, 32u);
	EXPECT_EQ(out.p_size, 256u);
	EXPECT_EQ(out.g_size, 1u);
	EXPECT_EQ((const unsigned char *)out.key, buf.data() + 16) << "points into the buffer";
	EXPECT_EQ(memcmp(out.p, p.data(), 256), 0);

	Bytes type2 = buf;
	type2[0] = 2;
	EXPECT_EQ(crypto_dh_decode_key((const char *)type2.data(), (unsigned)type2.size(), &out),
		  -EINVAL);
	Bytes longer = buf;
	longer[2] += 1; /* header length one more than the parts */
	longer.push_back(0);
	EXPECT_EQ(crypto_dh_decode_key((const char *)longer.data(), (unsigned)longer.size(), &out),
		  -EINVAL);
	EXPECT_EQ(crypto_dh_decode_key((const char *)buf.data(), (unsigned)buf.size() - 1, &out),
		  -EINVAL) << "buffer shorter than the header says";
	EXPECT_EQ(crypto_dh_decode_key((const char *)buf.data(), 15, &out), -EINVAL);
	EXPECT_EQ(crypto_dh_decode_key(nullptr, 100, &out), -EINVAL);

	/* Sizes that would wrap a 32-bit sum around to the header's total. */
	Bytes wrap = buf;
	unsigned int huge = 0xffffffffu - 250;
	memcpy(wrap.data() + 4, &huge, 4);
	EXPECT_EQ(crypto_dh_decode_key((const char *)wrap.data(), (unsigned)wrap.size(), &out),
		  -EINVAL);

	struct dh params = {key.data(), p.data(), g.data(), 32, 256, 1};
	Bytes room(crypto_dh_key_len(&params) + 1);
	EXPECT_EQ(crypto_dh_encode_key((char *)room.data(), (unsigned)room.size(), &params), -EINVAL);
	EXPECT_EQ(crypto_dh_encode_key((char *)room.data(), (unsigned)room.size() - 2, &params),
		  -EINVAL);
	EXPECT_EQ(crypto_dh_encode_key((char *)room.data(), 0, &params), -EINVAL);

	/* Checked decoding wants a non-zero prime at least as long as key and generator. */
	Bytes zero_p = packed(key, Bytes(256, 0), g);
	Bytes big_key = packed(Bytes(300, 1), p, g);
	for (const Bytes *b : {&zero_p, &big_key}) {
		EXPECT_EQ(crypto_dh_decode_key((const char *)b->data(), (unsigned)b->size(), &out),
			  -EINVAL);
		EXPECT_EQ(__crypto_dh_decode_key((const char *)b->data(), (unsigned)b->size(), &out),
			  0);
	}
}

TEST(Dh, MatchesModularExponentiationAndChecksSizes)
{
	std::mt19937 rng(168);
	struct crypto_kpp *tfm = crypto_alloc_kpp("dh", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	EXPECT_NE(crypto_has_kpp("dh", 0, 0), 0);
	EXPECT_EQ(crypto_kpp_maxsize(tfm), 0u) << "no secret yet";
	Bytes out;
	EXPECT_EQ(kpp_op(tfm, Bytes(), out, 256), -EINVAL) << "no secret yet";

	for (size_t bits : {1536, 2048, 3072}) {
		SCOPED_TRACE(bits);
		Bytes p = random_bytes(rng, bits / 8);
		p[0] |= 0x80;
		p.back() |= 1;
		Bytes g = {5};
		Bytes x = random_bytes(rng, 40);
		Bytes secret = packed(x, p, g);
		ASSERT_EQ(crypto_kpp_set_secret(tfm, secret.data(), (unsigned)secret.size()), 0);
		unsigned int size = crypto_kpp_maxsize(tfm);
		ASSERT_EQ(size, bits / 8);
		ASSERT_EQ(kpp_op(tfm, Bytes(), out, size), 0);
		EXPECT_EQ(out, bn_modexp(g, x, p, size)) << "public key";
		Bytes y = random_bytes(rng, size - 1);
		ASSERT_EQ(kpp_op(tfm, y, out, size), 0);
		EXPECT_EQ(out, bn_modexp(y, x, p, size)) << "shared secret";
		EXPECT_EQ(kpp_op(tfm, y, out, size - 1), -EOVERFLOW);

		/* Outside FIPS mode a peer value of 1 gives 1; FIPS mode refuses it. */
		Bytes one = {1};
		ASSERT_EQ(kpp_op(tfm, one, out, size), 0);
		Bytes want(size, 0);
		want.back() = 1;
		EXPECT_EQ(out, want);
		fips_enabled = 1;
		EXPECT_EQ(kpp_op(tfm, one, out, size), -EINVAL);
		fips_enabled = 0;
	}

	/* Primes below 1536 bits always, below 2048 bits in FIPS mode. */
	Bytes p1024(128, 0xc3), p1536(192, 0xc3);
	Bytes s1024 = packed({7}, p1024, {2}), s1536 = packed({7}, p1536, {2});
	EXPECT_EQ(crypto_kpp_set_secret(tfm, s1024.data(), (unsigned)s1024.size()), -EINVAL);
	EXPECT_EQ(crypto_kpp_maxsize(tfm), 0u) << "a refused secret leaves none";
	fips_enabled = 1;
	EXPECT_EQ(crypto_kpp_set_secret(tfm, s1536.data(), (unsigned)s1536.size()), -EINVAL);
	fips_enabled = 0;
	EXPECT_EQ(crypto_kpp_set_secret(tfm, s1536.data(), (unsigned)s1536.size()), 0);
	crypto_free_kpp(tfm);
}

TEST(Ffdhe, GeneratedKeysAgreeAndTheGroupIsFixed)
{
	struct {
		const char *name;
		unsigned int size, key_bytes;
	} groups[] = {
		{"ffdhe2048(dh)", 256, 32}, {"ffdhe3072(dh)", 384, 32}, {"ffdhe4096(dh)", 512, 64},
	};
	for (const auto &gr : groups) {
		SCOPED_TRACE(gr.name);
		struct crypto_kpp *a = crypto_alloc_kpp(gr.name, 0, 0);
		struct crypto_kpp *b = crypto_alloc_kpp(gr.name, 0, 0);
		ASSERT_FALSE(IS_ERR(a)) << PTR_ERR(a);
		ASSERT_FALSE(IS_ERR(b));
		ASSERT_EQ(crypto_kpp_set_secret(a, nullptr, 0), 0);
		Bytes empty = packed(Bytes(), Bytes(), Bytes());
		ASSERT_EQ(crypto_kpp_set_secret(b, empty.data(), (unsigned)empty.size()), 0);
		EXPECT_EQ(crypto_kpp_maxsize(a), gr.size);

		Bytes pa, pb, sa, sb;
		ASSERT_EQ(kpp_op(a, Bytes(), pa, gr.size), 0);
		ASSERT_EQ(kpp_op(b, Bytes(), pb, gr.size), 0);
		EXPECT_NE(pa, pb) << "two generated keys";
		ASSERT_EQ(kpp_op(a, pb, sa, gr.size), 0);
		ASSERT_EQ(kpp_op(b, pa, sb, gr.size), 0);
		EXPECT_EQ(sa, sb) << "both parties agree";

		/* A caller's own key is used as is: public = 2^x mod p. */
		Bytes x(gr.key_bytes, 0);
		x.back() = 10;
		Bytes sx = packed(x, Bytes(), Bytes());
		ASSERT_EQ(crypto_kpp_set_secret(a, sx.data(), (unsigned)sx.size()), 0);
		ASSERT_EQ(kpp_op(a, Bytes(), pa, gr.size), 0);
		Bytes want(gr.size, 0);
		want[gr.size - 2] = 0x04; /* 2^10 */
		EXPECT_EQ(pa, want);

		Bytes with_p = packed(x, Bytes(gr.size, 0xff), {2});
		EXPECT_EQ(crypto_kpp_set_secret(a, with_p.data(), (unsigned)with_p.size()), -EINVAL);
		crypto_free_kpp(a);
		crypto_free_kpp(b);
	}
	EXPECT_TRUE(IS_ERR(crypto_alloc_kpp("ffdhe2048(ffdhe3072(dh))", 0, 0)));

	/* The larger groups pass their self-tests when first built. */
	for (const char *name : {"ffdhe6144(dh)", "ffdhe8192(dh)"}) {
		struct crypto_kpp *tfm = crypto_alloc_kpp(name, 0, 0);
		ASSERT_FALSE(IS_ERR(tfm)) << name << ": " << PTR_ERR(tfm);
		EXPECT_TRUE(crypto_kpp_tfm(tfm)->__crt_alg->cra_flags & CRA_TESTED) << name;
		crypto_free_kpp(tfm);
	}
}

TEST(KppType, Listing)
{
	struct crypto_alg *alg = crypto_alg_mod_lookup("dh-generic", CRA_TESTED, CRA_TESTED);
	ASSERT_FALSE(IS_ERR(alg));
	EXPECT_EQ(alg->cra_flags & CRA_TYPE_MASK, (u32)CRA_TYPE_KPP);
	char buf[64];
	struct seq_file m = {};
	m.buf = buf;
	m.size = sizeof(buf);
	alg->cra_type->show(&m, alg);
	EXPECT_EQ(std::string(buf, m.count), "type         : kpp\n");
	crypto_mod_put(alg);
}
