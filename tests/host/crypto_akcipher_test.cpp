// Public-key ciphers: raw RSA and the PKCS#1 v1.5 padding template against
// OpenSSL's libcrypto over random keys and messages, the signature front
// end, and hostile keys, payloads and padding.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

namespace {

struct OsslKey {
	EVP_PKEY *pkey = nullptr;
	Bytes priv_der, pub_der;
	explicit OsslKey(int bits)
	{
		EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
		EVP_PKEY_keygen_init(ctx);
		EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits);
		EVP_PKEY_keygen(ctx, &pkey);
		EVP_PKEY_CTX_free(ctx);
		unsigned char *p = nullptr;
		int n = i2d_PrivateKey(pkey, &p);
		priv_der.assign(p, p + n);
		OPENSSL_free(p);
		p = nullptr;
		n = i2d_PublicKey(pkey, &p);
		pub_der.assign(p, p + n);
		OPENSSL_free(p);
	}
	~OsslKey() { EVP_PKEY_free(pkey); }
	size_t size() const { return (size_t)EVP_PKEY_get_size(pkey); }

	Bytes crypt(bool enc, int pad, const Bytes &in) const
	{
		EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pkey, nullptr);
		enc ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx);
		EVP_PKEY_CTX_set_rsa_padding(ctx, pad);
		size_t outlen = size();
		Bytes out(outlen);
		int ok = enc ? EVP_PKEY_encrypt(ctx, out.data(), &outlen, in.data(), in.size()) :
			       EVP_PKEY_decrypt(ctx, out.data(), &outlen, in.data(), in.size());
		EVP_PKEY_CTX_free(ctx);
		if (ok <= 0)
			return Bytes();
		out.resize(outlen);
		return out;
	}

	Bytes sign(const char *md, const Bytes &digest) const
	{
		EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pkey, nullptr);
		EVP_PKEY_sign_init(ctx);
		EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
		EVP_PKEY_CTX_set_signature_md(ctx, EVP_get_digestbyname(md));
		size_t outlen = size();
		Bytes out(outlen);
		EVP_PKEY_sign(ctx, out.data(), &outlen, digest.data(), digest.size());
		EVP_PKEY_CTX_free(ctx);
		out.resize(outlen);
		return out;
	}

	bool verify(const char *md, const Bytes &sig, const Bytes &digest) const
	{
		EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pkey, nullptr);
		EVP_PKEY_verify_init(ctx);
		EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
		EVP_PKEY_CTX_set_signature_md(ctx, EVP_get_digestbyname(md));
		int ok = EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest.data(), digest.size());
		EVP_PKEY_CTX_free(ctx);
		return ok == 1;
	}
};

/* DER of SEQUENCE { INTEGER ... } from raw big-endian integers. */
Bytes der_len(size_t n)
{
	if (n < 128)
		return {(unsigned char)n};
	if (n < 256)
		return {0x81, (unsigned char)n};
	return {0x82, (unsigned char)(n >> 8), (unsigned char)n};
}

Bytes der_int(const Bytes &v)
{
	Bytes out = {0x02};
	Bytes l = der_len(v.size());
	out.insert(out.end(), l.begin(), l.end());
	out.insert(out.end(), v.begin(), v.end());
	return out;
}

Bytes der_seq(const std::vector<Bytes> &items)
{
	Bytes body;
	for (const auto &i : items)
		body.insert(body.end(), i.begin(), i.end());
	Bytes out = {0x30};
	Bytes l = der_len(body.size());
	out.insert(out.end(), l.begin(), l.end());
	out.insert(out.end(), body.begin(), body.end());
	return out;
}

Bytes random_bytes(std::mt19937 &rng, size_t n)
{
	Bytes b(n);
	for (auto &x : b)
		x = (unsigned char)rng();
	return b;
}

Bytes sha(const char *md, const Bytes &msg)
{
	Bytes out(EVP_MAX_MD_SIZE);
	unsigned int n = 0;
	EVP_Digest(msg.data(), msg.size(), out.data(), &n, EVP_get_digestbyname(md), nullptr);
	out.resize(n);
	return out;
}

} // namespace

#include "kavro_host.h"
#include "crypto_test_env.h"
#include <kavro/crypto/akcipher.h>
#include <kavro/crypto/internal/rsa.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/seq_file.h>
#include <kavro/string.h>

namespace {

struct crypto_akcipher *alloc(const char *name)
{
	struct crypto_akcipher *tfm = crypto_alloc_akcipher(name, 0, 0);
	EXPECT_FALSE(IS_ERR(tfm)) << name << ": " << PTR_ERR(tfm);
	return tfm;
}

/* The shared keys: key generation is the slow part. */
const OsslKey &key2048()
{
	static OsslKey k(2048);
	return k;
}

} // namespace

TEST(Rsa, RawPrimitivesMatchOpenSslForEveryAcceptedSize)
{
	std::mt19937 rng(144);
	for (int bits : {512, 1024, 1536, 2048, 3072}) {
		SCOPED_TRACE(bits);
		OsslKey k(bits);
		struct crypto_akcipher *tfm = alloc("rsa");
		ASSERT_EQ(crypto_akcipher_set_priv_key(tfm, k.priv_der.data(),
						       (unsigned)k.priv_der.size()), 0);
		size_t n = k.size();
		EXPECT_EQ(crypto_akcipher_maxsize(tfm), (unsigned)n);
		for (int i = 0; i < 4; i++) {
			Bytes m = random_bytes(rng, n);
			m[0] &= 0x3f; /* below the modulus */
			if (i == 1)
				std::fill(m.begin(), m.end() - 1, 0); /* a short value */
			if (i == 1)
				m.back() = 2;
			Bytes want = k.crypt(true, RSA_NO_PADDING, m);
			ASSERT_EQ(want.size(), n);
			Bytes c(n);
			ASSERT_EQ(crypto_akcipher_sync_encrypt(tfm, m.data(), (unsigned)n, c.data(),
							       (unsigned)n), 0);
			EXPECT_EQ(c, want) << "RSAEP";
			Bytes back(n);
			ASSERT_EQ(crypto_akcipher_sync_decrypt(tfm, c.data(), (unsigned)n, back.data(),
							       (unsigned)n), (int)n);
			EXPECT_EQ(back, m) << "RSADP by the CRT";
		}
		crypto_free_akcipher(tfm);
	}
}

TEST(Rsa, RepresentativesOutsideTheRangeAndMissingKeyParts)
{
	const OsslKey &k = key2048();
	struct crypto_akcipher *tfm = alloc("rsa");
	Bytes out(256);
	Bytes x(256, 0);
	EXPECT_EQ(crypto_akcipher_sync_encrypt(tfm, x.data(), 256, out.data(), 256), -EINVAL)
		<< "no key";
	ASSERT_EQ(crypto_akcipher_set_pub_key(tfm, k.pub_der.data(), (unsigned)k.pub_der.size()), 0);

	/* n - 1 and n - 2 from the modulus in the key. */
	struct rsa_key raw = {};
	ASSERT_EQ(rsa_parse_pub_key(&raw, k.pub_der.data(), (unsigned)k.pub_der.size()), 0);
	Bytes n(raw.n + raw.n_sz - 256, raw.n + raw.n_sz);
	/* The key is random: its low byte may be 0x01, so subtract with a borrow. */
	auto minus = [](Bytes v, unsigned d) {
		for (auto it = v.rbegin(); it != v.rend() && d; ++it) {
			unsigned b = *it;
			*it = (uint8_t)(b - d);
			d = b < d;
		}
		return v;
	};
	Bytes n1 = minus(n, 1), n2 = minus(n, 2);
	struct {
		Bytes value;
		int want;
	} cases[] = {
		{Bytes(256, 0), -EINVAL}, {Bytes(255, 0), -EINVAL}, {n1, -EINVAL}, {n, -EINVAL},
		{n2, 0},
	};
	cases[1].value.push_back(1);
	Bytes two(255, 0);
	two.push_back(2);
	for (auto &c : cases)
		EXPECT_EQ(crypto_akcipher_sync_encrypt(tfm, c.value.data(), 256, out.data(), 256),
			  c.want);
	EXPECT_EQ(crypto_akcipher_sync_encrypt(tfm, two.data(), 256, out.data(), 256), 0);
	EXPECT_EQ(crypto_akcipher_sync_decrypt(tfm, two.data(), 256, out.data(), 256), -EINVAL)
		<< "a public key cannot decrypt";
	EXPECT_EQ(crypto_akcipher_sync_encrypt(tfm, two.data(), 256, out.data(), 255), -EOVERFLOW)
		<< "destination too short";
	crypto_free_akcipher(tfm);
}

TEST(Rsa, HostileKeysAreRefused)
{
	const OsslKey &k = key2048();
	struct rsa_key raw = {};
	ASSERT_EQ(rsa_parse_priv_key(&raw, k.priv_der.data(), (unsigned)k.priv_der.size()), 0);
	Bytes n(raw.n, raw.n + raw.n_sz), e(raw.e, raw.e + raw.e_sz);
	Bytes d(raw.d, raw.d + raw.d_sz), p(raw.p, raw.p + raw.p_sz), q(raw.q, raw.q + raw.q_sz);
	Bytes dp(raw.dp, raw.dp + raw.dp_sz), dq(raw.dq, raw.dq + raw.dq_sz);
	Bytes qinv(raw.qinv, raw.qinv + raw.qinv_sz);
	Bytes long_e(n.size() + 1, 0xff);

	struct {
		const char *what;
		Bytes key;
		bool priv;
		int want;
	} cases[] = {
		{"truncated DER", Bytes(k.pub_der.begin(), k.pub_der.end() - 1), false, -EBADMSG},
		{"modulus 0", der_seq({der_int({0}), der_int(e)}), false, -EINVAL},
		{"modulus 1", der_seq({der_int({1}), der_int(e)}), false, -EINVAL},
		{"empty modulus", der_seq({der_int({}), der_int(e)}), false, -EINVAL},
		{"exponent longer than the modulus", der_seq({der_int(n), der_int(long_e)}), false,
		 -EINVAL},
		{"2200-bit modulus", der_seq({der_int(Bytes(275, 0xc5)), der_int(e)}), false,
		 -EINVAL},
		{"8192-bit modulus", der_seq({der_int(Bytes(1024, 0xc5)), der_int(e)}), false,
		 -EINVAL},
		{"private exponent longer than the modulus",
		 der_seq({der_int({0}), der_int(n), der_int(e), der_int(long_e), der_int(p),
			  der_int(q), der_int(dp), der_int(dq), der_int(qinv)}),
		 true, -EINVAL},
		{"private key without its coefficient",
		 der_seq({der_int({0}), der_int(n), der_int(e), der_int(d), der_int(p), der_int(q),
			  der_int(dp), der_int(dq)}),
		 true, -EBADMSG},
		{"a public key as a private one", k.pub_der, true, -EBADMSG},
	};
	struct crypto_akcipher *tfm = alloc("rsa");
	for (auto &c : cases) {
		int got = c.priv ? crypto_akcipher_set_priv_key(tfm, c.key.data(), (unsigned)c.key.size())
				 : crypto_akcipher_set_pub_key(tfm, c.key.data(), (unsigned)c.key.size());
		EXPECT_NE(got, 0) << c.what;
		if (c.want != -EBADMSG)
			EXPECT_EQ(got, c.want) << c.what;
		/* A refused key leaves no key behind, not part of the old one. */
		Bytes two(255, 0), out(256);
		two.push_back(2);
		EXPECT_EQ(crypto_akcipher_sync_encrypt(tfm, two.data(), 256, out.data(), 256), -EINVAL)
			<< c.what;
	}
	/* A 2047-bit modulus counts as 2048 bits. */
	Bytes n2047 = n;
	while (n2047[0] == 0)
		n2047.erase(n2047.begin());
	ASSERT_EQ(n2047.size(), 256u);
	n2047[0] &= 0x7f;
	Bytes key = der_seq({der_int(n2047), der_int(e)});
	EXPECT_EQ(crypto_akcipher_set_pub_key(tfm, key.data(), (unsigned)key.size()), 0);
	crypto_free_akcipher(tfm);
}

TEST(Rsa, FipsModeTakesOnlyLargeKeysWithLargeOddExponents)
{
	OsslKey small(1024);
	const OsslKey &k = key2048();
	struct rsa_key raw = {};
	ASSERT_EQ(rsa_parse_pub_key(&raw, k.pub_der.data(), (unsigned)k.pub_der.size()), 0);
	Bytes n(raw.n, raw.n + raw.n_sz);
	struct crypto_akcipher *tfm = alloc("rsa");
	fips_enabled = 1;
	EXPECT_EQ(crypto_akcipher_set_pub_key(tfm, small.pub_der.data(),
					      (unsigned)small.pub_der.size()), -EINVAL);
	EXPECT_EQ(crypto_akcipher_set_pub_key(tfm, k.pub_der.data(), (unsigned)k.pub_der.size()), 0)
		<< "2048 bits, e = 65537";
	for (Bytes e : {Bytes{3}, Bytes{1, 0, 0}, Bytes{1, 0, 0, 0}}) {
		Bytes key = der_seq({der_int(n), der_int(e)});
		EXPECT_EQ(crypto_akcipher_set_pub_key(tfm, key.data(), (unsigned)key.size()), -EINVAL)
			<< "exponent of " << e.size() << " bytes";
	}
	fips_enabled = 0;
	EXPECT_EQ(crypto_akcipher_set_pub_key(tfm, small.pub_der.data(),
					      (unsigned)small.pub_der.size()), 0);
	crypto_free_akcipher(tfm);
}

TEST(Pkcs1pad, EncryptionInteroperatesWithOpenSsl)
{
	std::mt19937 rng(143);
	const OsslKey &k = key2048();
	struct crypto_akcipher *tfm = alloc("pkcs1pad(rsa)");
	ASSERT_EQ(crypto_akcipher_set_priv_key(tfm, k.priv_der.data(), (unsigned)k.priv_der.size()),
		  0);
	for (size_t len : {size_t(0), size_t(1), size_t(32), size_t(200), size_t(245)}) {
		Bytes m = random_bytes(rng, len);
		Bytes c(256);
		ASSERT_EQ(crypto_akcipher_sync_encrypt(tfm, m.data(), (unsigned)len, c.data(), 256), 0);
		EXPECT_EQ(k.crypt(false, RSA_PKCS1_PADDING, c), m) << len << " bytes, ours";

		Bytes theirs = k.crypt(true, RSA_PKCS1_PADDING, m);
		Bytes back(256);
		EXPECT_EQ(crypto_akcipher_sync_decrypt(tfm, theirs.data(), 256, back.data(), 256),
			  (int)len) << len << " bytes, theirs";
		back.resize(len);
		EXPECT_EQ(back, m);
	}
	Bytes big(246), c(256), two_a(256), two_b(256);
	EXPECT_EQ(crypto_akcipher_sync_encrypt(tfm, big.data(), 246, c.data(), 256), -EOVERFLOW);

	/* The padding is random and never zero: two encryptions differ. */
	Bytes m(16, 0x42);
	ASSERT_EQ(crypto_akcipher_sync_encrypt(tfm, m.data(), 16, two_a.data(), 256), 0);
	ASSERT_EQ(crypto_akcipher_sync_encrypt(tfm, m.data(), 16, two_b.data(), 256), 0);
	EXPECT_NE(two_a, two_b);
	Bytes raw = k.crypt(false, RSA_NO_PADDING, two_a);
	ASSERT_EQ(raw.size(), 256u);
	EXPECT_EQ(raw[0], 0);
	EXPECT_EQ(raw[1], 2);
	EXPECT_EQ(std::find(raw.begin() + 2, raw.end(), 0) - raw.begin(), 256 - 17);
	crypto_free_akcipher(tfm);
}

TEST(Pkcs1pad, MalformedBlocksAndShortDestinations)
{
	const OsslKey &k = key2048();
	struct crypto_akcipher *tfm = alloc("pkcs1pad(rsa)");
	ASSERT_EQ(crypto_akcipher_set_priv_key(tfm, k.priv_der.data(), (unsigned)k.priv_der.size()),
		  0);
	/* Blocks encrypted raw, so every byte of the padding is ours to choose. */
	auto block = [](unsigned char type, size_t padlen, unsigned char fill, size_t msglen) {
		Bytes b = {0x00, type};
		b.insert(b.end(), padlen, fill);
		b.push_back(0);
		b.insert(b.end(), msglen, 0x61);
		b.insert(b.begin() + 2, 256 - b.size(), fill);
		return b;
	};
	struct {
		const char *what;
		Bytes block;
		int want;
	} cases[] = {
		{"eight padding bytes", block(2, 8, 0x55, 245), 245},
		{"seven padding bytes", block(2, 7, 0x55, 246), -EINVAL},
		{"type 1", block(1, 8, 0xff, 245), -EINVAL},
		{"no separator", Bytes{0x00, 0x02}, -EINVAL},
	};
	cases[3].block.insert(cases[3].block.end(), 254, 0x55);
	for (auto &c : cases) {
		Bytes ct = k.crypt(true, RSA_NO_PADDING, c.block);
		ASSERT_EQ(ct.size(), 256u) << c.what;
		Bytes out(256);
		EXPECT_EQ(crypto_akcipher_sync_decrypt(tfm, ct.data(), 256, out.data(), 256), c.want)
			<< c.what;
	}

	/* One byte too little room: -EOVERFLOW with the length needed. */
	Bytes m(100, 7), c(256);
	ASSERT_EQ(crypto_akcipher_sync_encrypt(tfm, m.data(), 100, c.data(), 256), 0);
	struct akcipher_request *req = akcipher_request_alloc(tfm, GFP_KERNEL);
	Bytes out(99);
	struct scatterlist src, dst;
	sg_init_one(&src, c.data(), 256);
	sg_init_one(&dst, out.data(), 99);
	akcipher_request_set_callback(req, 0, nullptr, nullptr);
	akcipher_request_set_crypt(req, &src, &dst, 256, 99);
	EXPECT_EQ(crypto_akcipher_decrypt(req), -EOVERFLOW);
	EXPECT_EQ(req->dst_len, 100u);
	akcipher_request_set_crypt(req, &src, &dst, 255, 99);
	EXPECT_EQ(crypto_akcipher_decrypt(req), -EINVAL) << "ciphertext not of the key size";
	akcipher_request_set_crypt(req, &src, &dst, 100, 99);
	EXPECT_EQ(crypto_akcipher_encrypt(req), -EOVERFLOW);
	EXPECT_EQ(req->dst_len, 256u) << "the room an encryption needs";
	akcipher_request_free(req);
	crypto_free_akcipher(tfm);
}

TEST(Pkcs1pad, SignaturesMatchOpenSslAndBadOnesAreRejected)
{
	std::mt19937 rng(1435);
	const OsslKey &k = key2048();
	struct {
		const char *kernel, *ossl;
	} hashes[] = {
		{"sha1", "SHA1"},     {"sha224", "SHA224"},	{"sha256", "SHA256"},
		{"sha384", "SHA384"}, {"sha512", "SHA512"},	{"md5", "MD5"},
		{"sha3-256", "SHA3-256"}, {"sha3-512", "SHA3-512"},
	};
	for (const auto &h : hashes) {
		std::string name = std::string("pkcs1pad(rsa,") + h.kernel + ")";
		SCOPED_TRACE(name);
		struct crypto_sig *sig = crypto_alloc_sig(name.c_str(), 0, 0);
		ASSERT_FALSE(IS_ERR(sig)) << PTR_ERR(sig);
		ASSERT_EQ(crypto_sig_set_privkey(sig, k.priv_der.data(), (unsigned)k.priv_der.size()),
			  0);
		EXPECT_EQ(crypto_sig_maxsize(sig), 256);
		for (int i = 0; i < 3; i++) {
			Bytes digest = sha(h.ossl, random_bytes(rng, 100));
			Bytes s(256);
			ASSERT_EQ(crypto_sig_sign(sig, digest.data(), (unsigned)digest.size(), s.data(),
						  256), 0);
			EXPECT_EQ(s, k.sign(h.ossl, digest));
			EXPECT_TRUE(k.verify(h.ossl, s, digest));
			EXPECT_EQ(crypto_sig_verify(sig, s.data(), 256, digest.data(),
						    (unsigned)digest.size()), 0);

			Bytes bad = s;
			bad[100] ^= 1;
			int err = crypto_sig_verify(sig, bad.data(), 256, digest.data(),
						    (unsigned)digest.size());
			/* Most often the block no longer starts with a zero byte. */
			EXPECT_TRUE(err == -EINVAL || err == -EBADMSG || err == -EKEYREJECTED) << err;
			Bytes other = digest;
			other[0] ^= 0x80;
			EXPECT_EQ(crypto_sig_verify(sig, s.data(), 256, other.data(),
						    (unsigned)other.size()), -EKEYREJECTED);
			EXPECT_EQ(crypto_sig_verify(sig, s.data(), 256, digest.data(),
						    (unsigned)digest.size() - 1), -EKEYREJECTED);
		}
		crypto_free_sig(sig);
	}

	/* A SHA-1 signature is no SHA-256 signature. */
	struct crypto_sig *sig = crypto_alloc_sig("pkcs1pad(rsa,sha256)", 0, 0);
	ASSERT_FALSE(IS_ERR(sig));
	ASSERT_EQ(crypto_sig_set_pubkey(sig, k.pub_der.data(), (unsigned)k.pub_der.size()), 0);
	Bytes d1 = sha("SHA1", Bytes(5, 1));
	Bytes s1 = k.sign("SHA1", d1);
	Bytes d256(32, 0);
	std::copy(d1.begin(), d1.end(), d256.begin());
	EXPECT_EQ(crypto_sig_verify(sig, s1.data(), 256, d256.data(), 32), -EBADMSG);
	Bytes s(256);
	EXPECT_EQ(crypto_sig_sign(sig, d256.data(), 32, s.data(), 256), -EINVAL)
		<< "signing needs the private key";
	crypto_free_sig(sig);

	/* Digests up to 245 - 19 bytes fit a 2048-bit key under SHA-256's prefix. */
	struct crypto_akcipher *tfm = alloc("pkcs1pad(rsa,sha256)");
	ASSERT_EQ(crypto_akcipher_set_priv_key(tfm, k.priv_der.data(), (unsigned)k.priv_der.size()),
		  0);
	struct crypto_sig *wrap = crypto_alloc_sig("pkcs1pad(rsa,sha256)", 0, 0);
	ASSERT_EQ(crypto_sig_set_privkey(wrap, k.priv_der.data(), (unsigned)k.priv_der.size()), 0);
	Bytes p226(226, 3), p227(227, 3);
	EXPECT_EQ(crypto_sig_sign(wrap, p226.data(), 226, s.data(), 256), 0);
	EXPECT_EQ(crypto_sig_sign(wrap, p227.data(), 227, s.data(), 256), -EOVERFLOW);
	crypto_free_sig(wrap);
	crypto_free_akcipher(tfm);
}

TEST(Pkcs1pad, OnlyRsaAndKnownHashesInstantiate)
{
	for (const char *name : {"pkcs1pad(rsa,sha255)", "pkcs1pad(sha256)", "pkcs1pad(rsa,rsa)"})
		EXPECT_TRUE(IS_ERR(crypto_alloc_akcipher(name, 0, 0))) << name;
}

TEST(AkcipherType, ListingAndMissingOperations)
{
	struct crypto_alg *alg = crypto_alg_mod_lookup("rsa-generic", CRA_TESTED, CRA_TESTED);
	ASSERT_FALSE(IS_ERR(alg));
	char buf[128];
	struct seq_file m = {};
	m.buf = buf;
	m.size = sizeof(buf);
	alg->cra_type->show(&m, alg);
	EXPECT_EQ(std::string(buf, m.count), "type         : akcipher\n");
	m.count = 0;
	crypto_sig_type.show(&m, alg);
	EXPECT_EQ(std::string(buf, m.count), "type         : sig\n");
	crypto_mod_put(alg);

	/* Raw RSA has no sign of its own. */
	struct crypto_akcipher *tfm = alloc("rsa");
	const OsslKey &k = key2048();
	ASSERT_EQ(crypto_akcipher_set_priv_key(tfm, k.priv_der.data(), (unsigned)k.priv_der.size()),
		  0);
	struct akcipher_request *req = akcipher_request_alloc(tfm, GFP_KERNEL);
	EXPECT_EQ(crypto_akcipher_sign(req), -ENOSYS);
	EXPECT_EQ(crypto_akcipher_verify(req), -ENOSYS);
	akcipher_request_free(req);
	crypto_free_akcipher(tfm);
}
