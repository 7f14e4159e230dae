// Elliptic curves against OpenSSL: field and order arithmetic over random
// operands, public keys and ECDH secrets from random private keys, ECDSA
// signatures made with OpenSSL's point arithmetic verified (and tampered
// ones refused), and hostile keys, points and signature encodings.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

#include "kavro_host.h"
#include "crypto_test_env.h"
#include <kavro/crypto/akcipher.h>
#include <kavro/crypto/internal/ecc.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/scatterlist.h>

extern "C" int ecdsa_init(void);

namespace {

struct CurveCase {
	unsigned int id;
	int nid;
	unsigned int ndigits;
	unsigned int bytes; /* of a coordinate in the standard encoding */
	const char *alg;
};

const CurveCase curves[] = {
	{ECC_CURVE_NIST_P192, NID_X9_62_prime192v1, 3, 24, "ecdsa-nist-p192"},
	{ECC_CURVE_NIST_P256, NID_X9_62_prime256v1, 4, 32, "ecdsa-nist-p256"},
	{ECC_CURVE_NIST_P384, NID_secp384r1, 6, 48, "ecdsa-nist-p384"},
	{ECC_CURVE_NIST_P521, NID_secp521r1, 9, 66, "ecdsa-nist-p521"},
};

using Digits = std::vector<u64>;

BIGNUM *bn_of(const u64 *v, unsigned int n)
{
	Bytes be(8 * n);
	for (unsigned int i = 0; i < n; i++)
		for (unsigned int k = 0; k < 8; k++)
			be[8 * (n - 1 - i) + k] = (unsigned char)(v[i] >> (56 - 8 * k));
	return BN_bin2bn(be.data(), (int)be.size(), nullptr);
}

Digits digits_of(const BIGNUM *b, unsigned int n)
{
	Bytes be(8 * n);
	BN_bn2binpad(b, be.data(), (int)be.size());
	Digits d(n);
	for (unsigned int i = 0; i < n; i++)
		for (unsigned int k = 0; k < 8; k++)
			d[i] = (d[i] << 8) | be[8 * (n - 1 - i) + k];
	return d;
}

Bytes bn_bytes(const BIGNUM *b, unsigned int len)
{
	Bytes out(len);
	BN_bn2binpad(b, out.data(), (int)len);
	return out;
}

/* A random value below m. */
BIGNUM *bn_below(const BIGNUM *m)
{
	BIGNUM *r = BN_new();
	BN_rand_range(r, m);
	return r;
}

struct Group {
	EC_GROUP *g;
	BIGNUM *p, *n;
	BN_CTX *ctx = BN_CTX_new();
	explicit Group(int nid) : g(EC_GROUP_new_by_curve_name(nid)), p(BN_new()), n(BN_new())
	{
		EC_GROUP_get_curve(g, p, nullptr, nullptr, ctx);
		EC_GROUP_get_order(g, n, ctx);
	}
	~Group()
	{
		BN_free(p);
		BN_free(n);
		EC_GROUP_free(g);
		BN_CTX_free(ctx);
	}
	/* k G, as the uncompressed point 04 || X || Y. */
	Bytes mul_g(const BIGNUM *k, unsigned int len)
	{
		EC_POINT *pt = EC_POINT_new(g);
		EC_POINT_mul(g, pt, k, nullptr, nullptr, ctx);
		Bytes out = point_bytes(pt, len);
		EC_POINT_free(pt);
		return out;
	}
	Bytes point_bytes(const EC_POINT *pt, unsigned int len)
	{
		BIGNUM *x = BN_new(), *y = BN_new();
		EC_POINT_get_affine_coordinates(g, pt, x, y, ctx);
		Bytes out{4};
		Bytes bx = bn_bytes(x, len), by = bn_bytes(y, len);
		out.insert(out.end(), bx.begin(), bx.end());
		out.insert(out.end(), by.begin(), by.end());
		BN_free(x);
		BN_free(y);
		return out;
	}
};

/* The private key in native digits from a big number. */
Digits priv_digits(const BIGNUM *k, unsigned int n)
{
	return digits_of(k, n);
}

/* The big-endian word form of keys and secrets: 8n bytes per coordinate. */
Bytes word_form(const Bytes &point, unsigned int len, unsigned int n)
{
	Bytes out;
	for (int c = 0; c < 2; c++) {
		Bytes coord(8 * n - len, 0);
		coord.insert(coord.end(), point.begin() + 1 + c * len, point.begin() + 1 + (c + 1) * len);
		out.insert(out.end(), coord.begin(), coord.end());
	}
	return out;
}

} // namespace

TEST(CryptoEcc, DigitHelpers)
{
	u64 v[3] = {0, 0, 0};
	EXPECT_EQ(vli_num_bits(v, 3), 0u);
	v[0] = 1;
	EXPECT_EQ(vli_num_bits(v, 3), 1u);
	u64 w[3] = {0, 0, 1ull << 63};
	EXPECT_EQ(vli_num_bits(w, 3), 192u);
	EXPECT_EQ(vli_cmp(w, w, 3), 0);
	EXPECT_EQ(vli_cmp(v, w, 3), -1);

	Bytes b33(33);
	for (int i = 0; i < 33; i++)
		b33[i] = (unsigned char)(i + 1);
	u64 out[5] = {~0ull, ~0ull, ~0ull, ~0ull, ~0ull};
	ecc_digits_from_bytes(b33.data(), 33, out, 5);
	EXPECT_EQ(out[4], 1u) << "the first byte is the low byte of the top digit";
	EXPECT_EQ(out[0], 0x1a1b1c1d1e1f2021ull);
	u64 out4[4] = {~0ull, ~0ull, ~0ull, ~0ull};
	ecc_digits_from_bytes(b33.data(), 20, out4, 4);
	EXPECT_EQ(out4[3], 0u);
	EXPECT_EQ(out4[2], 0x01020304ull);
	EXPECT_EQ(out4[0], 0x0d0e0f1011121314ull);
}

TEST(CryptoEcc, FieldAndOrderArithmeticMatchOpenSSL)
{
	for (const auto &c : curves) {
		Group grp(c.nid);
		const struct ecc_curve *curve = ecc_get_curve(c.id);
		ASSERT_NE(curve, nullptr);
		const unsigned int n = c.ndigits;
		Digits p = digits_of(grp.p, n);
		Digits order = digits_of(grp.n, n);
		ASSERT_EQ(Digits(curve->p, curve->p + n), p) << c.alg;
		ASSERT_EQ(Digits(curve->n, curve->n + n), order) << c.alg;

		std::vector<BIGNUM *> special;
		BIGNUM *pm1 = BN_dup(grp.p);
		BN_sub_word(pm1, 1);
		special.push_back(pm1);
		special.push_back(BN_new()); /* zero */
		BIGNUM *one = BN_new();
		BN_one(one);
		special.push_back(one);
		for (int round = 0; round < 300; round++) {
			BIGNUM *a = round < 3 ? BN_dup(special[round]) : bn_below(grp.p);
			BIGNUM *b = round < 3 ? BN_dup(pm1) : bn_below(grp.p);
			Digits da = digits_of(a, n), db = digits_of(b, n), r(n);
			BIGNUM *want = BN_new();

			vli_mod_mult_fast(r.data(), da.data(), db.data(), curve);
			BN_mod_mul(want, a, b, grp.p, grp.ctx);
			ASSERT_EQ(r, digits_of(want, n)) << c.alg << " a*b mod p, round " << round;
			vli_mod_square_fast(r.data(), da.data(), curve);
			BN_mod_sqr(want, a, grp.p, grp.ctx);
			ASSERT_EQ(r, digits_of(want, n)) << c.alg << " a^2 mod p";
			vli_mod_add(r.data(), da.data(), db.data(), p.data(), n);
			BN_mod_add(want, a, b, grp.p, grp.ctx);
			ASSERT_EQ(r, digits_of(want, n)) << c.alg << " a+b";
			vli_mod_sub(r.data(), da.data(), db.data(), p.data(), n);
			BN_mod_sub(want, a, b, grp.p, grp.ctx);
			ASSERT_EQ(r, digits_of(want, n)) << c.alg << " a-b";
			if (!BN_is_zero(a)) {
				vli_mod_inv(r.data(), da.data(), p.data(), n);
				BN_mod_inverse(want, a, grp.p, grp.ctx);
				ASSERT_EQ(r, digits_of(want, n)) << c.alg << " 1/a mod p";
			}
			/* Modulo the order, by long division. */
			BIGNUM *an = bn_below(grp.n), *bn = bn_below(grp.n);
			Digits dan = digits_of(an, n), dbn = digits_of(bn, n);
			vli_mod_mult_slow(r.data(), dan.data(), dbn.data(), order.data(), n);
			BN_mod_mul(want, an, bn, grp.n, grp.ctx);
			ASSERT_EQ(r, digits_of(want, n)) << c.alg << " a*b mod n";
			BN_free(an);
			BN_free(bn);
			BN_free(a);
			BN_free(b);
			BN_free(want);
		}
		/* 1 and n - 1 are their own inverses. */
		Digits r(n), d1(n, 0);
		d1[0] = 1;
		vli_mod_inv(r.data(), d1.data(), order.data(), n);
		EXPECT_EQ(r, d1);
		Digits nm1 = order;
		nm1[0] -= 1;
		vli_mod_inv(r.data(), nm1.data(), order.data(), n);
		EXPECT_EQ(r, nm1);
		for (BIGNUM *s : special)
			BN_free(s);
	}
}

TEST(CryptoEcc, P521FoldWithACarryIntoBit521)
{
	const struct ecc_curve *curve = ecc_get_curve(ECC_CURVE_NIST_P521);
	Group grp(NID_secp521r1);
	/* (p - 1)^2 and (2^521 - 2)(2^520): the low and high halves both near the top. */
	BIGNUM *a = BN_dup(grp.p), *b = BN_new(), *want = BN_new();
	BN_sub_word(a, 1);
	BN_set_bit(b, 520);
	for (BIGNUM *x : {a, b}) {
		Digits d = digits_of(x, 9), pm1 = digits_of(a, 9), r(9);
		vli_mod_mult_fast(r.data(), d.data(), pm1.data(), curve);
		BN_mod_mul(want, x, a, grp.p, grp.ctx);
		EXPECT_EQ(r, digits_of(want, 9));
	}
	BN_free(a);
	BN_free(b);
	BN_free(want);
}

/*
 * The ladder's random initial Z fills every digit, so it may be above p (and,
 * for P-521, up to 55 bits wider than the field): the fast reductions must
 * still give the exact remainder. All ones is the widest such factor.
 */
TEST(CryptoEcc, FastReductionTakesFactorsWiderThanTheField)
{
	std::mt19937_64 rng(521);
	for (const auto &c : curves) {
		Group grp(c.nid);
		const struct ecc_curve *curve = ecc_get_curve(c.id);
		const unsigned int n = c.ndigits;
		BIGNUM *want = BN_new();
		for (int round = 0; round < 100; round++) {
			Digits wide(n), other(n), r(n);
			for (auto &d : wide)
				d = round == 0 ? ~0ull : rng();
			BIGNUM *a = bn_of(wide.data(), n);
			BIGNUM *b = round == 0 ? bn_of(wide.data(), n) : bn_below(grp.p);
			other = digits_of(b, n);

			vli_mod_mult_fast(r.data(), wide.data(), other.data(), curve);
			BN_mod_mul(want, a, b, grp.p, grp.ctx);
			ASSERT_EQ(r, digits_of(want, n)) << c.alg << " wide a*b, round " << round;
			vli_mod_square_fast(r.data(), wide.data(), curve);
			BN_mod_sqr(want, a, grp.p, grp.ctx);
			ASSERT_EQ(r, digits_of(want, n)) << c.alg << " wide a^2, round " << round;
			BN_free(a);
			BN_free(b);
		}
		BN_free(want);
	}
}

TEST(CryptoEcc, PublicKeysAndSharedSecretsMatchOpenSSL)
{
	for (const auto &c : curves) {
		Group grp(c.nid);
		const unsigned int n = c.ndigits;
		for (int round = 0; round < 12; round++) {
			BIGNUM *ka = bn_below(grp.n), *kb = bn_below(grp.n);
			if (BN_cmp(ka, BN_value_one()) <= 0)
				BN_set_word(ka, 2);
			Digits da = priv_digits(ka, n), db = priv_digits(kb, n);
			Bytes pub_b = grp.mul_g(kb, c.bytes);

			std::vector<u64> pk(2 * n);
			ASSERT_EQ(ecc_make_pub_key(c.id, n, da.data(), pk.data()), 0) << c.alg;
			Bytes want = word_form(grp.mul_g(ka, c.bytes), c.bytes, n);
			EXPECT_EQ(Bytes((u8 *)pk.data(), (u8 *)pk.data() + 16 * n), want)
				<< c.alg << " public key";

			Bytes peer = word_form(pub_b, c.bytes, n);
			std::vector<u64> secret(n);
			ASSERT_EQ(crypto_ecdh_shared_secret(c.id, n, da.data(),
							    (const u64 *)peer.data(), secret.data()),
				  0)
				<< c.alg;
			/* ka (kb G) = (ka kb) G */
			BIGNUM *kk = BN_new();
			BN_mod_mul(kk, ka, kb, grp.n, grp.ctx);
			Bytes shared = word_form(grp.mul_g(kk, c.bytes), c.bytes, n);
			EXPECT_EQ(Bytes((u8 *)secret.data(), (u8 *)secret.data() + 8 * n),
				  Bytes(shared.begin(), shared.begin() + 8 * n))
				<< c.alg << " shared secret";
			BN_free(kk);
			BN_free(ka);
			BN_free(kb);
		}
	}
}

TEST(CryptoEcc, KeyAndPointChecks)
{
	Group grp(NID_X9_62_prime256v1);
	const struct ecc_curve *curve = ecc_get_curve(ECC_CURVE_NIST_P256);
	Digits order = digits_of(grp.n, 4);
	auto with_low = [&](u64 sub) {
		Digits d = order;
		d[0] -= sub;
		return d;
	};
	Digits one = {1, 0, 0, 0}, two = {2, 0, 0, 0};
	EXPECT_EQ(ecc_is_key_valid(ECC_CURVE_NIST_P256, 4, one.data(), 32), -EINVAL);
	EXPECT_EQ(ecc_is_key_valid(ECC_CURVE_NIST_P256, 4, two.data(), 32), 0);
	EXPECT_EQ(ecc_is_key_valid(ECC_CURVE_NIST_P256, 4, with_low(2).data(), 32), -EINVAL);
	EXPECT_EQ(ecc_is_key_valid(ECC_CURVE_NIST_P256, 4, with_low(3).data(), 32), 0);
	EXPECT_EQ(ecc_is_key_valid(ECC_CURVE_NIST_P256, 4, two.data(), 31), -EINVAL);
	EXPECT_EQ(ecc_is_key_valid(7, 4, two.data(), 32), -EINVAL);

	Digits key(3);
	EXPECT_EQ(ecc_gen_privkey(ECC_CURVE_NIST_P192, 3, key.data()), -EINVAL)
		<< "an order below 224 bits";
	Digits k256(4);
	ASSERT_EQ(ecc_gen_privkey(ECC_CURVE_NIST_P256, 4, k256.data()), 0);
	EXPECT_EQ(ecc_is_key_valid(ECC_CURVE_NIST_P256, 4, k256.data(), 32), 0);

	/* Partial validation: x = p, the point at infinity, a point off the curve. */
	Digits p = digits_of(grp.p, 4), gx(curve->g.x, curve->g.x + 4), gy(curve->g.y, curve->g.y + 4);
	struct ecc_point pt = {gx.data(), gy.data(), 4};
	EXPECT_EQ(ecc_is_pubkey_valid_partial(curve, &pt), 0);
	EXPECT_EQ(ecc_is_pubkey_valid_full(curve, &pt), 0);
	Digits x = p;
	struct ecc_point bad = {x.data(), gy.data(), 4};
	EXPECT_EQ(ecc_is_pubkey_valid_partial(curve, &bad), -EINVAL);
	Digits zero(4, 0), zero2(4, 0);
	struct ecc_point inf = {zero.data(), zero2.data(), 4};
	EXPECT_EQ(ecc_is_pubkey_valid_partial(curve, &inf), -EINVAL);
	Digits off = gy;
	off[0] ^= 1;
	struct ecc_point offc = {gx.data(), off.data(), 4};
	EXPECT_EQ(ecc_is_pubkey_valid_partial(curve, &offc), -EINVAL);

	/* A key of n makes the product the point at infinity: no secret. */
	Bytes peer = word_form(grp.mul_g(BN_value_one(), 32), 32, 4);
	Digits secret(4, 0x5a5a5a5a5a5a5a5aull);
	EXPECT_EQ(crypto_ecdh_shared_secret(ECC_CURVE_NIST_P256, 4, order.data(),
					    (const u64 *)peer.data(), secret.data()),
		  -EFAULT);
	EXPECT_EQ(secret[0], 0x5a5a5a5a5a5a5a5aull) << "no secret is written";
	Bytes offpeer = peer;
	offpeer[5] ^= 1;
	EXPECT_EQ(crypto_ecdh_shared_secret(ECC_CURVE_NIST_P256, 4, two.data(),
					    (const u64 *)offpeer.data(), secret.data()),
		  -EINVAL);
}

namespace {

/* An ECDSA signature made with OpenSSL's point arithmetic: (r, s) for digest e. */
struct Sig {
	BIGNUM *r, *s;
};

Sig sign(Group &grp, const BIGNUM *d, const Bytes &digest, unsigned int nbits)
{
	BIGNUM *e = BN_bin2bn(digest.data(), (int)digest.size(), nullptr);
	if ((int)digest.size() * 8 > (int)nbits)
		BN_rshift(e, e, (int)digest.size() * 8 - (int)nbits);
	for (;;) {
		BIGNUM *k = bn_below(grp.n);
		EC_POINT *R = EC_POINT_new(grp.g);
		EC_POINT_mul(grp.g, R, k, nullptr, nullptr, grp.ctx);
		BIGNUM *rx = BN_new(), *r = BN_new(), *s = BN_new(), *kinv = BN_new(), *t = BN_new();
		EC_POINT_get_affine_coordinates(grp.g, R, rx, nullptr, grp.ctx);
		BN_nnmod(r, rx, grp.n, grp.ctx);
		BN_mod_inverse(kinv, k, grp.n, grp.ctx);
		BN_mod_mul(t, r, d, grp.n, grp.ctx);
		BN_mod_add(t, t, e, grp.n, grp.ctx);
		BN_mod_mul(s, kinv, t, grp.n, grp.ctx);
		EC_POINT_free(R);
		BN_free(rx);
		BN_free(kinv);
		BN_free(t);
		BN_free(k);
		if (!BN_is_zero(r) && !BN_is_zero(s)) {
			BN_free(e);
			return {r, s};
		}
		BN_free(r);
		BN_free(s);
	}
}

/* DER INTEGER content of a non-negative number: a zero byte before a set top bit. */
Bytes der_int(const Bytes &mag)
{
	Bytes v = mag;
	while (v.size() > 1 && v[0] == 0 && !(v[1] & 0x80))
		v.erase(v.begin());
	if (v.empty() || (v[0] & 0x80))
		v.insert(v.begin(), 0);
	return v;
}

Bytes der_len(size_t n)
{
	if (n < 128)
		return {(unsigned char)n};
	return {0x81, (unsigned char)n};
}

Bytes der_sig(const Bytes &r, const Bytes &s)
{
	Bytes body;
	for (const Bytes *v : {&r, &s}) {
		body.push_back(0x02);
		Bytes l = der_len(v->size());
		body.insert(body.end(), l.begin(), l.end());
		body.insert(body.end(), v->begin(), v->end());
	}
	Bytes out{0x30};
	Bytes l = der_len(body.size());
	out.insert(out.end(), l.begin(), l.end());
	out.insert(out.end(), body.begin(), body.end());
	return out;
}

Bytes bn_mag(const BIGNUM *b)
{
	Bytes v(BN_num_bytes(b));
	BN_bn2bin(b, v.data());
	return v;
}

int verify(struct crypto_akcipher *tfm, const Bytes &sig, const Bytes &digest)
{
	Bytes buf = sig;
	buf.insert(buf.end(), digest.begin(), digest.end());
	struct akcipher_request *req = akcipher_request_alloc(tfm, GFP_KERNEL);
	struct scatterlist sg;
	sg_init_one(&sg, buf.data(), buf.size());
	struct crypto_wait wait;
	crypto_init_wait(&wait);
	akcipher_request_set_callback(req, CRT_REQ_MAY_BACKLOG, crypto_req_done, &wait);
	akcipher_request_set_crypt(req, &sg, nullptr, sig.size(), digest.size());
	int err = crypto_wait_req(crypto_akcipher_verify(req), &wait);
	akcipher_request_free(req);
	return err;
}

} // namespace

TEST(CryptoEcc, EcdsaVerifiesOpenSSLSignaturesAndRefusesTamperedOnes)
{
	std::mt19937 rng(69166);
	for (const auto &c : curves) {
		Group grp(c.nid);
		struct crypto_akcipher *tfm = crypto_alloc_akcipher(c.alg, 0, 0);
		ASSERT_FALSE(IS_ERR(tfm)) << c.alg << ": " << PTR_ERR(tfm);
		EXPECT_EQ(crypto_akcipher_maxsize(tfm), c.bytes);
		EXPECT_EQ(verify(tfm, Bytes(8, 0x30), Bytes(32, 1)), -EINVAL) << "no key yet";
		for (int round = 0; round < 8; round++) {
			BIGNUM *d = bn_below(grp.n);
			Bytes pub = grp.mul_g(d, c.bytes);
			ASSERT_EQ(crypto_akcipher_set_pub_key(tfm, pub.data(), pub.size()), 0) << c.alg;
			Bytes digest(std::vector<unsigned int>{20, 32, 48, 64}[round % 4]);
			for (auto &x : digest)
				x = (unsigned char)rng();
			unsigned int nbits = std::min<unsigned int>(8 * c.ndigits * 8,
								    8 * (unsigned)digest.size());
			/* The verifier takes the digest's first 8n bytes, as bits. */
			unsigned int take = std::min<unsigned int>((unsigned)digest.size(), 8 * c.ndigits);
			Bytes used(digest.begin(), digest.begin() + take);
			(void)nbits;
			Sig sg = sign(grp, d, used, 8 * take);
			Bytes der = der_sig(der_int(bn_mag(sg.r)), der_int(bn_mag(sg.s)));
			EXPECT_EQ(verify(tfm, der, digest), 0) << c.alg << " round " << round;
			Bytes wrong = digest;
			wrong[0] ^= 0x80;
			EXPECT_EQ(verify(tfm, der, wrong), -EKEYREJECTED) << c.alg;
			Bytes zero_r = der_sig(Bytes{0}, der_int(bn_mag(sg.s)));
			EXPECT_EQ(verify(tfm, zero_r, digest), -EBADMSG) << c.alg;
			Bytes big_s = der_sig(der_int(bn_mag(sg.r)), der_int(bn_mag(grp.n)));
			EXPECT_EQ(verify(tfm, big_s, digest), -EBADMSG) << c.alg << " s = n";
			BN_free(sg.r);
			BN_free(sg.s);
			BN_free(d);
		}
		crypto_free_akcipher(tfm);
	}
}

TEST(CryptoEcc, EcdsaRefusesMalformedKeysAndIntegers)
{
	Group grp(NID_X9_62_prime256v1);
	struct crypto_akcipher *tfm = crypto_alloc_akcipher("ecdsa-nist-p256", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	BIGNUM *d = bn_below(grp.n);
	Bytes pub = grp.mul_g(d, 32);

	Bytes compressed = pub;
	compressed[0] = 2;
	EXPECT_EQ(crypto_akcipher_set_pub_key(tfm, compressed.data(), 65), -EINVAL);
	EXPECT_EQ(crypto_akcipher_set_pub_key(tfm, pub.data() + 1, 64), -EINVAL);
	EXPECT_EQ(crypto_akcipher_set_pub_key(tfm, pub.data(), 0), -EINVAL);
	Bytes long_key(1 + 2 * 48, 0);
	long_key[0] = 4;
	EXPECT_EQ(crypto_akcipher_set_pub_key(tfm, long_key.data(), long_key.size()), -EINVAL);
	Bytes offcurve = pub;
	offcurve[64] ^= 1;
	EXPECT_EQ(crypto_akcipher_set_pub_key(tfm, offcurve.data(), 65), -EINVAL);
	EXPECT_EQ(verify(tfm, Bytes(8, 0x30), Bytes(32, 1)), -EINVAL)
		<< "a failed key setting leaves no key";

	ASSERT_EQ(crypto_akcipher_set_pub_key(tfm, pub.data(), 65), 0);
	Bytes digest(64, 0x42);
	Sig sg = sign(grp, d, Bytes(digest.begin(), digest.begin() + 32), 256);
	Bytes r = bn_mag(sg.r), s = der_int(bn_mag(sg.s));
	Bytes r32(32 - r.size(), 0);
	r32.insert(r32.end(), r.begin(), r.end());
	Bytes r33 = r32;
	r33.insert(r33.begin(), 0);
	EXPECT_EQ(verify(tfm, der_sig(r33, s), digest), 0)
		<< "33 bytes with a zero sign byte; SHA-512 cut to 32 bytes";
	Bytes r33bad = r32;
	r33bad.insert(r33bad.begin(), 1);
	EXPECT_EQ(verify(tfm, der_sig(r33bad, s), digest), -EINVAL);
	Bytes r34 = r33;
	r34.insert(r34.begin(), 0);
	EXPECT_EQ(verify(tfm, der_sig(r34, s), digest), -EINVAL);
	Bytes truncated = der_sig(r33, s);
	truncated.pop_back();
	EXPECT_LT(verify(tfm, truncated, digest), 0);
	BN_free(sg.r);
	BN_free(sg.s);
	BN_free(d);
	crypto_free_akcipher(tfm);
}
