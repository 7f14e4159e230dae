// RSA signature checking against "user" keys. The keys and signatures are
// made here with OpenSSL; the key service and the crypto API's SHA-1
// transform are small stand-ins below, since neither exists yet.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

static Bytes host_sha1(const Bytes &a, const unsigned char *b, size_t blen)
{
	Bytes out(20);
	EVP_MD_CTX *c = EVP_MD_CTX_new();
	EVP_DigestInit_ex(c, EVP_sha1(), nullptr);
	EVP_DigestUpdate(c, a.data(), a.size());
	EVP_DigestUpdate(c, b, blen);
	unsigned n = 0;
	EVP_DigestFinal_ex(c, out.data(), &n);
	EVP_MD_CTX_free(c);
	return out;
}

static void host_memcpy(void *d, const void *s, size_t n) { memcpy(d, s, n); }

#include "kavro_host.h"
#include "hosted_api.h"
#include <kavro/crypto/hash.h>
#include <kavro/digsig.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/key.h>
#include <kavro/keys/user-type.h>

/* ---- Stand-in for the crypto API: "sha1" on OpenSSL ---- */

struct crypto_shash {
	int unused;
};
static struct crypto_shash sha1_tfm;
static bool fail_alloc, fail_update;

extern "C" {
struct crypto_shash *crypto_alloc_shash(const char *alg_name, u32 type, u32 mask)
{
	if (fail_alloc || std::string(alg_name) != "sha1")
		return (struct crypto_shash *)ERR_PTR(-ENOENT);
	return &sha1_tfm;
}
void crypto_free_shash(struct crypto_shash *tfm) {}
unsigned int crypto_shash_descsize(struct crypto_shash *tfm) { return sizeof(EVP_MD_CTX *); }
const char *crypto_shash_driver_name(struct crypto_shash *tfm) { return "sha1-openssl"; }
int crypto_shash_init(struct shash_desc *desc)
{
	EVP_MD_CTX *c = EVP_MD_CTX_new();
	EVP_DigestInit_ex(c, EVP_sha1(), nullptr);
	*(EVP_MD_CTX **)shash_desc_ctx(desc) = c;
	return 0;
}
int crypto_shash_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
	if (fail_update) {
		/* A kernel descriptor owns no memory; this one's context goes now. */
		EVP_MD_CTX_free(*(EVP_MD_CTX **)shash_desc_ctx(desc));
		*(EVP_MD_CTX **)shash_desc_ctx(desc) = nullptr;
		return -EIO;
	}
	EVP_DigestUpdate(*(EVP_MD_CTX **)shash_desc_ctx(desc), data, len);
	return 0;
}
int crypto_shash_final(struct shash_desc *desc, u8 *out)
{
	EVP_MD_CTX *c = *(EVP_MD_CTX **)shash_desc_ctx(desc);
	unsigned n = 0;
	EVP_DigestFinal_ex(c, out, &n);
	EVP_MD_CTX_free(c);
	return 0;
}
}

/* ---- Stand-in for the key service: keyrings as maps, counted references ---- */

struct key_type key_type_user = {"user"};

namespace {

struct TestKey {
	struct key k;
	struct user_key_payload *payload;
};

std::map<std::string, TestKey *> process_keys; /* what request_key finds */
std::map<struct key *, std::map<std::string, TestKey *>> keyrings;
int references; /* taken by lookups, dropped by key_put */
std::vector<std::string> searched;

TestKey *make_user_key(const Bytes &data)
{
	TestKey *t = new TestKey();
	init_rwsem(&t->k.sem);
	t->k.type = &key_type_user;
	t->payload = (struct user_key_payload *)calloc(1, sizeof(struct user_key_payload) + data.size());
	t->payload->datalen = (unsigned short)data.size();
	host_memcpy(t->payload->data, data.data(), data.size());
	t->k.payload.rcu_data0 = t->payload;
	return t;
}

void free_user_key(TestKey *t)
{
	free(t->payload);
	delete t;
}

} // namespace

extern "C" {
void key_put(struct key *key)
{
	references--;
}
key_ref_t keyring_search(key_ref_t keyring, struct key_type *type, const char *description,
			 bool recurse)
{
	searched.push_back(description);
	EXPECT_EQ(type, &key_type_user);
	EXPECT_TRUE(recurse);
	auto &ring = keyrings[key_ref_to_ptr(keyring)];
	auto it = ring.find(description);
	if (it == ring.end())
		return (key_ref_t)ERR_PTR(-EAGAIN);
	references++;
	return make_key_ref(&it->second->k, true);
}
struct key *request_key_tag(struct key_type *type, const char *description,
			    struct key_tag *domain_tag, const char *callout_info)
{
	searched.push_back(description);
	EXPECT_EQ(callout_info, nullptr);
	auto it = process_keys.find(description);
	if (it == process_keys.end())
		return (struct key *)ERR_PTR(-ENOKEY);
	references++;
	return &it->second->k;
}
}

namespace {

void put_mpi(Bytes &out, const BIGNUM *b)
{
	int bits = BN_num_bits(b);
	out.push_back((unsigned char)(bits >> 8));
	out.push_back((unsigned char)bits);
	Bytes v(BN_num_bytes(b));
	BN_bn2bin(b, v.data());
	out.insert(out.end(), v.begin(), v.end());
}

/* An RSA key pair from OpenSSL, with the "user" key payload for its public half. */
struct RsaKey {
	EVP_PKEY *pkey = nullptr;
	BIGNUM *n = nullptr, *e = nullptr;
	int bytes = 0;

	explicit RsaKey(int bits)
	{
		pkey = EVP_RSA_gen(bits);
		EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n);
		EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e);
		bytes = BN_num_bytes(n);
	}
	~RsaKey()
	{
		BN_free(n);
		BN_free(e);
		EVP_PKEY_free(pkey);
	}

	Bytes payload(int version = 1, int algo = 0, int nmpi = 2) const
	{
		Bytes p = {(unsigned char)version, 0x5f, 0x00, 0x00, 0x01, (unsigned char)algo,
			   (unsigned char)nmpi};
		put_mpi(p, n);
		put_mpi(p, e);
		return p;
	}

	/* OpenSSL's own block-type-1 padding over a bare digest (no DigestInfo). */
	Bytes sign_digest(const Bytes &digest) const
	{
		EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(pkey, nullptr);
		EVP_PKEY_sign_init(c);
		EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING);
		size_t len = 0;
		EVP_PKEY_sign(c, nullptr, &len, digest.data(), digest.size());
		Bytes s(len);
		EXPECT_EQ(EVP_PKEY_sign(c, s.data(), &len, digest.data(), digest.size()), 1);
		s.resize(len);
		EVP_PKEY_CTX_free(c);
		return s;
	}

	/* Raw private operation on an arbitrary block of the modulus length. */
	Bytes sign_block(const Bytes &em) const
	{
		EVP_PKEY_CTX *c = EVP_PKEY_CTX_new(pkey, nullptr);
		EVP_PKEY_sign_init(c);
		EVP_PKEY_CTX_set_rsa_padding(c, RSA_NO_PADDING);
		size_t len = bytes;
		Bytes s(len);
		EXPECT_EQ(EVP_PKEY_sign(c, s.data(), &len, em.data(), em.size()), 1);
		s.resize(len);
		EVP_PKEY_CTX_free(c);
		return s;
	}
};

Bytes header(u64 keyid, unsigned char algo = 0, unsigned timestamp = 0x01020304,
	     unsigned char hash = 2)
{
	Bytes h = {1,
		   (unsigned char)(timestamp >> 24),
		   (unsigned char)(timestamp >> 16),
		   (unsigned char)(timestamp >> 8),
		   (unsigned char)timestamp,
		   algo,
		   hash};
	for (int s = 56; s >= 0; s -= 8)
		h.push_back((unsigned char)(keyid >> s));
	h.push_back(1);
	return h;
}

/* Header, then the signature value as a 2-byte bit count and its bytes. */
Bytes signature(const Bytes &hdr, const Bytes &value)
{
	Bytes out = hdr;
	BIGNUM *b = BN_bin2bn(value.data(), (int)value.size(), nullptr);
	put_mpi(out, b);
	BN_free(b);
	return out;
}

Bytes make_signature(const RsaKey &key, u64 keyid, const Bytes &data, const Bytes &hdr_in = {})
{
	Bytes hdr = hdr_in.empty() ? header(keyid) : hdr_in;
	Bytes digest = host_sha1(data, hdr.data(), hdr.size());
	return signature(hdr, key.sign_digest(digest));
}

int verify(struct key *ring, const Bytes &sig, const Bytes &data)
{
	return digsig_verify(ring, (const char *)sig.data(), (int)sig.size(),
			     (const char *)data.data(), (int)data.size());
}

class DigsigTest : public ::testing::Test {
protected:
	static RsaKey *key2048, *key1024;
	static void SetUpTestSuite()
	{
		key2048 = new RsaKey(2048);
		key1024 = new RsaKey(1024);
	}
	static void TearDownTestSuite()
	{
		delete key2048;
		delete key1024;
	}
	void SetUp() override
	{
		fail_alloc = fail_update = false;
		static bool initialised;
		if (!initialised) {
			/* First: with no transform every verification is refused. */
			fail_alloc = true;
			hosted_take_log();
			EXPECT_EQ(digsig_init(), -ENOENT);
			EXPECT_NE(hosted_take_log().find("digsig: shash allocation failed"),
				  std::string::npos);
			fail_alloc = false;
			TestKey *k = make_user_key(key1024->payload());
			process_keys["77"] = k;
			Bytes data = {1, 2, 3};
			EXPECT_EQ(verify(nullptr, make_signature(*key1024, 0x77, data), data), -EINVAL);
			process_keys.clear();
			free_user_key(k);
			ASSERT_EQ(digsig_init(), 0);
			initialised = true;
		}
		references = 0;
		searched.clear();
	}
	void TearDown() override
	{
		EXPECT_EQ(references, 0) << "key reference leaked or over-released";
		for (auto &kv : process_keys)
			free_user_key(kv.second);
		process_keys.clear();
		for (auto &ring : keyrings)
			for (auto &kv : ring.second)
				free_user_key(kv.second);
		keyrings.clear();
	}
	struct key ring_marker = {};
};
RsaKey *DigsigTest::key2048;
RsaKey *DigsigTest::key1024;

} // namespace

TEST_F(DigsigTest, valid_signatures_verify_through_keyring_and_request)
{
	Bytes data(1000);
	for (size_t i = 0; i < data.size(); i++)
		data[i] = (unsigned char)(i * 13);

	keyrings[&ring_marker]["1122334455667788"] = make_user_key(key2048->payload());
	Bytes sig = make_signature(*key2048, 0x1122334455667788ULL, data);
	EXPECT_EQ(verify(&ring_marker, sig, data), 0);
	EXPECT_EQ(searched.back(), "1122334455667788");

	process_keys["AB"] = make_user_key(key1024->payload());
	Bytes sig2 = make_signature(*key1024, 0xab, data);
	EXPECT_EQ(verify(nullptr, sig2, data), 0);
	EXPECT_EQ(searched.back(), "AB") << "key id printed upper-case without leading zeros";

	/* Empty data is data too. */
	Bytes none;
	EXPECT_EQ(verify(nullptr, make_signature(*key1024, 0xab, none), none), 0);
}

TEST_F(DigsigTest, tampering_is_refused)
{
	Bytes data = {'k', 'a', 'v', 'r', 'o'};
	process_keys["5"] = make_user_key(key2048->payload());
	Bytes sig = make_signature(*key2048, 5, data);
	ASSERT_EQ(verify(nullptr, sig, data), 0);

	Bytes other = data;
	other[0] ^= 1;
	EXPECT_EQ(verify(nullptr, sig, other), -EINVAL) << "different data";

	/* Header fields that are otherwise ignored are still covered by the digest. */
	struct {
		size_t offset;
		const char *what;
	} fields[] = {{1, "timestamp"}, {6, "hash"}, {0, "version"}, {15, "nmpi"}};
	for (auto &f : fields) {
		Bytes t = sig;
		t[f.offset] ^= 0x40;
		EXPECT_EQ(verify(nullptr, t, data), -EINVAL) << f.what;
	}

	Bytes flipped = sig;
	flipped[flipped.size() - 1] ^= 1;
	EXPECT_EQ(verify(nullptr, flipped, data), -EINVAL) << "signature value";

	/* A signature by another key under the same id. */
	EXPECT_EQ(verify(nullptr, make_signature(*key1024, 5, data), data), -EINVAL);

	/* The value plus the modulus is congruent but not canonical. */
	BIGNUM *s = BN_bin2bn(sig.data() + 18, (int)sig.size() - 18, nullptr);
	BN_add(s, s, key2048->n);
	Bytes big(BN_num_bytes(s));
	BN_bn2bin(s, big.data());
	BN_free(s);
	EXPECT_EQ(verify(nullptr, signature(Bytes(sig.begin(), sig.begin() + 16), big), data),
		  -EINVAL);

	/* Truncated value: its bit count promises more bytes than there are. */
	Bytes cut(sig.begin(), sig.end() - 1);
	EXPECT_EQ(verify(nullptr, cut, data), -EINVAL);
}

TEST_F(DigsigTest, padding_rules)
{
	Bytes data = {9, 9, 9};
	process_keys["C"] = make_user_key(key1024->payload());
	Bytes hdr = header(0xc);
	Bytes digest = host_sha1(data, hdr.data(), hdr.size());
	int k = key1024->bytes;

	auto block = [&](unsigned char b0, unsigned char b1, int ffs, unsigned char sep,
			 const Bytes &payload) {
		Bytes em(k, 0);
		size_t at = k - payload.size() - 1 - ffs - 2;
		em[at] = b0;
		em[at + 1] = b1;
		for (int i = 0; i < ffs; i++)
			em[at + 2 + i] = 0xff;
		em[at + 2 + ffs] = sep;
		host_memcpy(em.data() + k - payload.size(), payload.data(), payload.size());
		return em;
	};
	int full = k - 3 - 20;
	Bytes longer = digest;
	longer.push_back(0);
	Bytes shorter(digest.begin(), digest.end() - 1);
	struct Case {
		Bytes em;
		int want;
		const char *what;
	} cases[] = {
		{block(0, 1, full, 0, digest), 0, "standard block"},
		{block(0, 2, full, 0, digest), -EINVAL, "block type 2"},
		{block(0, 1, full, 1, digest), -EINVAL, "separator not zero"},
		{block(0, 1, full - 1, 0, longer), -EINVAL, "21-byte payload"},
		{block(0, 1, full + 1, 0, shorter), -EINVAL, "19-byte payload"},
		{block(0, 1, 0, 0, Bytes(k - 3, 0x11)), -EINVAL, "no 0xff, long payload"},
	};
	for (auto &c : cases)
		EXPECT_EQ(verify(nullptr, signature(hdr, key1024->sign_block(c.em)), data), c.want)
			<< c.what;

	/* A digest with a DigestInfo prefix is a 35-byte payload: refused. */
	Bytes with_info = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03,
			   0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
	with_info.insert(with_info.end(), digest.begin(), digest.end());
	EXPECT_EQ(verify(nullptr, signature(hdr, key1024->sign_block(block(0, 1, k - 3 - 35, 0,
									     with_info))),
			 data),
		  -EINVAL);
}

TEST_F(DigsigTest, a_block_without_ff_bytes_is_accepted)
{
	/* A 23-byte modulus leaves no room for 0xff bytes: 00 01 00 digest. */
	BIGNUM *p = BN_new(), *q = BN_new(), *n = BN_new(), *e = BN_new(), *d = BN_new(),
	       *phi = BN_new(), *p1 = BN_new(), *q1 = BN_new();
	BN_CTX *ctx = BN_CTX_new();
	BN_set_word(e, 65537);
	do {
		BN_generate_prime_ex(p, 91, 0, nullptr, nullptr, nullptr);
		BN_generate_prime_ex(q, 92, 0, nullptr, nullptr, nullptr);
		BN_mul(n, p, q, ctx);
		BN_sub(p1, p, BN_value_one());
		BN_sub(q1, q, BN_value_one());
		BN_mul(phi, p1, q1, ctx);
	} while (BN_num_bytes(n) != 23 || !BN_mod_inverse(d, e, phi, ctx));

	Bytes payload = {1, 0, 0, 0, 0, 0, 2};
	put_mpi(payload, n);
	put_mpi(payload, e);
	process_keys["17"] = make_user_key(payload);

	Bytes data = {4, 5, 6};
	Bytes hdr = header(0x17);
	Bytes digest = host_sha1(data, hdr.data(), hdr.size());
	Bytes em = {0, 1, 0};
	em.insert(em.end(), digest.begin(), digest.end());
	BIGNUM *m = BN_bin2bn(em.data(), (int)em.size(), nullptr), *s = BN_new();
	BN_mod_exp(s, m, d, n, ctx);
	Bytes sv(BN_num_bytes(s));
	BN_bn2bin(s, sv.data());
	EXPECT_EQ(verify(nullptr, signature(hdr, sv), data), 0);

	for (BIGNUM *b : {p, q, n, e, d, phi, p1, q1, m, s})
		BN_free(b);
	BN_CTX_free(ctx);
}

TEST_F(DigsigTest, malformed_inputs_and_missing_keys)
{
	Bytes data = {1};
	Bytes sig17(17, 0);
	EXPECT_EQ(verify(nullptr, sig17, data), -EINVAL);
	EXPECT_TRUE(searched.empty()) << "looked up a key for a 17-byte signature";

	Bytes sig18 = header(1, /*algo*/ 1);
	sig18.push_back(0);
	sig18.push_back(0);
	ASSERT_EQ(sig18.size(), 18u);
	EXPECT_EQ(verify(nullptr, sig18, data), -ENOTSUPP);

	/* No key: the lookup's own error, with the message. */
	hosted_take_log();
	Bytes sig = make_signature(*key1024, 0xdead, data);
	EXPECT_EQ(verify(nullptr, sig, data), -ENOKEY);
	EXPECT_NE(hosted_take_log().find("digsig: key not found, id: DEAD"), std::string::npos);
	EXPECT_EQ(verify(&ring_marker, sig, data), -EAGAIN);

	/* Key payloads that must be refused. */
	Bytes good = key1024->payload();
	struct {
		Bytes payload;
		const char *what;
	} bad[] = {
		{key1024->payload(2), "version 2"},
		{key1024->payload(1, 1), "algorithm 1"},
		{key1024->payload(1, 0, 3), "three integers"},
		{Bytes(good.begin(), good.begin() + 6), "short header"},
		{Bytes(good.begin(), good.end() - 1), "truncated exponent"},
		{Bytes{1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1, 3}, "zero modulus"},
	};
	for (auto &b : bad) {
		process_keys["DEAD"] = make_user_key(b.payload);
		EXPECT_EQ(verify(nullptr, sig, data), -EINVAL) << b.what;
		free_user_key(process_keys["DEAD"]);
		process_keys.erase("DEAD");
	}

	/* A revoked key has no payload. */
	TestKey *revoked = make_user_key(key1024->payload());
	revoked->k.payload.rcu_data0 = nullptr;
	process_keys["DEAD"] = revoked;
	EXPECT_EQ(verify(nullptr, sig, data), -EINVAL);
	revoked->k.payload.rcu_data0 = revoked->payload;
	EXPECT_EQ(verify(nullptr, sig, data), 0);

	/* A failing hash is a failed check, never a pass over an unset digest. */
	fail_update = true;
	EXPECT_EQ(verify(nullptr, sig, data), -EINVAL);
	fail_update = false;

	/* Allocation failures anywhere end in -EINVAL with everything released. */
	long live = hosted_live_allocations();
	for (long n = 0; n < 30; n++) {
		hosted_fail_allocations_after(n);
		int rc = verify(nullptr, sig, data);
		hosted_fail_allocations_after(-1);
		if (rc == 0)
			break;
		EXPECT_EQ(rc, -EINVAL) << n;
	}
	EXPECT_EQ(hosted_live_allocations(), live);
}
