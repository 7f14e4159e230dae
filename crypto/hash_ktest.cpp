// In-kernel tests of the crypto API on the booted kernel: every built-in
// hash registered at start-up and passed its self-test by the end of boot,
// and transforms allocated by name give the published digests.
#include <kavro/crypto/algapi.h>
#include <kavro/crypto/internal/hash.h>
#include <kavro/crypto/akcipher.h>
#include <kavro/crypto/acompress.h>
#include <kavro/crypto/rng.h>
#include <kavro/crypto/skcipher.h>
#include <kavro/err.h>
#include <kavro/ktest.h>
#include <kavro/string.h>

namespace {

struct known_digest {
	const char *name;
	const char *key;
	const char *msg;
	unsigned int len;
	const char *digest;
};

/* FIPS 180-4 and FIPS 202 "abc", RFC 1321 "abc", RFC 4231 case 2, the CRC check string. */
const known_digest cases[] = {
	{ "md5", nullptr, "abc", 16,
	  "\x90\x01\x50\x98\x3c\xd2\x4f\xb0\xd6\x96\x3f\x7d\x28\xe1\x7f\x72" },
	{ "sha1", nullptr, "abc", 20,
	  "\xa9\x99\x3e\x36\x47\x06\x81\x6a\xba\x3e\x25\x71\x78\x50\xc2\x6c\x9c\xd0\xd8\x9d" },
	{ "sha256", nullptr, "abc", 32,
	  "\xba\x78\x16\xbf\x8f\x01\xcf\xea\x41\x41\x40\xde\x5d\xae\x22\x23"
	  "\xb0\x03\x61\xa3\x96\x17\x7a\x9c\xb4\x10\xff\x61\xf2\x00\x15\xad" },
	{ "sha3-256", nullptr, "abc", 32,
	  "\x3a\x98\x5d\xa7\x4f\xe2\x25\xb2\x04\x5c\x17\x2d\x6b\xd3\x90\xbd"
	  "\x85\x5f\x08\x6e\x3e\x9d\x52\x5b\x46\xbf\xe2\x45\x11\x43\x15\x32" },
	{ "crct10dif", nullptr, "123456789", 2, "\xdb\xd0" },
	{ "hmac(sha256)", "Jefe", "what do ya want for nothing?", 32,
	  "\x5b\xdc\xc1\x46\xbf\x60\x75\x4e\x6a\x04\x24\x26\x08\x95\x75\xc7"
	  "\x5a\x00\x3f\x08\x9d\x27\x39\x83\x9d\xec\x58\xb9\x64\xec\x38\x43" },
};

} // namespace

// The initcalls registered every built-in algorithm before the tests run.
KTEST(crypto, startup_registers_every_builtin_hash)
{
	static const char *const names[] = {"md5-generic", "sha1-generic", "sha256-generic",
					    "sha512-generic", "aes-generic",
					    "lzo-generic", "lzo-scomp", "lzo-rle-generic",
					    "lzo-rle-scomp"};
	for (const char *name : names) {
		struct crypto_alg *alg = crypto_alg_mod_lookup(name, 0, CRA_NOLOAD);
		KEXPECT_FALSE(IS_ERR(alg), "%s is not registered", name);
		if (!IS_ERR(alg))
			crypto_mod_put(alg);
	}
}

KTEST_LATE(crypto, hashes_are_tested_and_give_published_digests)
{
	for (const auto &c : cases) {
		struct crypto_shash *tfm = crypto_alloc_shash(c.name, 0, 0);
		KASSERT_TRUE(!IS_ERR(tfm), "%s: allocation failed: %ld", c.name, PTR_ERR(tfm));
		KEXPECT_TRUE(tfm->base.__crt_alg->cra_flags & CRA_TESTED, "%s is not tested", c.name);
		if (c.key) {
			int err = crypto_shash_setkey(tfm, (const u8 *)c.key, strlen(c.key));
			KEXPECT_EQ(err, 0, "%s: setkey", c.name);
		}
		u8 out[64];
		int err = crypto_shash_tfm_digest(tfm, (const u8 *)c.msg, strlen(c.msg), out);
		KEXPECT_EQ(err, 0, "%s: digest", c.name);
		KEXPECT_TRUE(!memcmp(out, c.digest, c.len), "%s: wrong digest", c.name);
		crypto_free_shash(tfm);
	}
}

// No implementation is left waiting behind its test larval after boot.
KTEST_LATE(crypto, no_untested_builtin_remains)
{
	const char *drivers[] = { "md5-generic", "sha1-generic", "sha224-generic",
				  "sha256-generic", "sha384-generic", "sha512-generic",
				  "sha3-224-generic", "sha3-512-generic", "crct10dif-generic",
				  "crc64-rocksoft-generic", "rsa-generic", "dh-generic",
				  "lzo-generic", "lzo-scomp", "lzo-rle-generic", "lzo-rle-scomp",
				  "ecdsa-nist-p192-generic", "ecdsa-nist-p256-generic",
				  "ecdsa-nist-p384-generic", "ecdsa-nist-p521-generic" };
	for (const char *d : drivers) {
		struct crypto_alg *alg = crypto_alg_mod_lookup(d, CRA_TESTED, CRA_TESTED);
		KASSERT_TRUE(!IS_ERR(alg), "%s: not found tested: %ld", d, PTR_ERR(alg));
		crypto_mod_put(alg);
	}
}

// SP 800-38A's first block under CBC and CTR with AES-128, through
// scatterlists over the booted kernel's own memory, split across entries.
KTEST_LATE(crypto, aes_modes_give_published_ciphertext)
{
	static const u8 key[16] = { 0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
				    0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c };
	static const u8 pt[16] = { 0x6b, 0xc1, 0xbe, 0xe2, 0x2e, 0x40, 0x9f, 0x96,
				   0xe9, 0x3d, 0x7e, 0x11, 0x73, 0x93, 0x17, 0x2a };
	struct {
		const char *name;
		u8 iv[16];
		u8 ct[16];
	} cases[] = {
		{ "cbc(aes)",
		  { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 },
		  { 0x76, 0x49, 0xab, 0xac, 0x81, 0x19, 0xb2, 0x46,
		    0xce, 0xe9, 0x8e, 0x9b, 0x12, 0xe9, 0x19, 0x7d } },
		{ "ctr(aes)",
		  { 0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7,
		    0xf8, 0xf9, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff },
		  { 0x87, 0x4d, 0x61, 0x91, 0xb6, 0x20, 0xe3, 0x26,
		    0x1b, 0xef, 0x68, 0x64, 0x99, 0x0d, 0xb6, 0xce } },
	};
	for (auto &c : cases) {
		struct crypto_skcipher *tfm = crypto_alloc_skcipher(c.name, 0, 0);
		KASSERT_TRUE(!IS_ERR(tfm), "%s: allocation failed: %ld", c.name, PTR_ERR(tfm));
		KEXPECT_EQ(crypto_skcipher_setkey(tfm, key, sizeof(key)), 0, "%s: setkey", c.name);
		struct skcipher_request *req = skcipher_request_alloc_noprof(tfm, GFP_KERNEL);
		KASSERT_TRUE(req, "%s: no request", c.name);
		u8 a[7], b[9];
		memcpy(a, pt, 7);
		memcpy(b, pt + 7, 9);
		struct scatterlist sg[2];
		sg_init_table(sg, 2);
		sg_set_page(&sg[0], virt_to_page(a), 7, (unsigned long)a & 4095);
		sg_set_page(&sg[1], virt_to_page(b), 9, (unsigned long)b & 4095);
		skcipher_request_set_callback(req, 0, nullptr, nullptr);
		skcipher_request_set_crypt(req, sg, sg, 16, c.iv);
		KEXPECT_EQ(crypto_skcipher_encrypt(req), 0, "%s: encrypt", c.name);
		KEXPECT_TRUE(!memcmp(a, c.ct, 7) && !memcmp(b, c.ct + 7, 9), "%s: wrong ciphertext",
			     c.name);
		skcipher_request_free(req);
		crypto_free_skcipher(tfm);
	}
}

// The shared default generator is the strongest DRBG, seeded from the
// booted system's random number generator and the jitter entropy source.
KTEST_LATE(crypto, default_rng_is_a_seeded_drbg)
{
	KASSERT_EQ(crypto_get_default_rng(), 0);
	KEXPECT_TRUE(!strcmp(crypto_tfm_alg_driver_name(crypto_rng_tfm(crypto_default_rng)),
			     "drbg_nopr_hmac_sha512"),
		     "default generator is %s",
		     crypto_tfm_alg_driver_name(crypto_rng_tfm(crypto_default_rng)));
	u8 a[48], b[48];
	KEXPECT_EQ(crypto_rng_get_bytes(crypto_default_rng, a, sizeof(a)), 0);
	KEXPECT_EQ(crypto_rng_get_bytes(crypto_default_rng, b, sizeof(b)), 0);
	KEXPECT_TRUE(memcmp(a, b, sizeof(a)) != 0, "two draws are equal");
	crypto_put_default_rng();
}

// The machine's time stamps pass the jitter collector's start-up test and
// the source delivers.
KTEST_LATE(crypto, jitter_entropy_source_delivers)
{
	struct crypto_rng *jent = crypto_alloc_rng("jitterentropy_rng", 0, 0);
	KASSERT_TRUE(!IS_ERR(jent), "no jitter entropy source: %ld", PTR_ERR(jent));
	u8 a[40], b[40];
	KEXPECT_EQ(crypto_rng_get_bytes(jent, a, sizeof(a)), 0);
	KEXPECT_EQ(crypto_rng_get_bytes(jent, b, sizeof(b)), 0);
	KEXPECT_TRUE(memcmp(a, b, sizeof(a)) != 0, "two draws are equal");
	crypto_free_rng(jent);
}

// RSA signatures through the signature front end, built and self-tested on
// first use: a bad signature is refused.
KTEST_LATE(crypto, rsa_signature_front_end_is_tested)
{
	struct crypto_sig *sig = crypto_alloc_sig("pkcs1pad(rsa,sha256)", 0, 0);
	KASSERT_TRUE(!IS_ERR(sig), "pkcs1pad(rsa,sha256): %ld", PTR_ERR(sig));
	KEXPECT_TRUE(crypto_sig_tfm(sig)->__crt_alg->cra_flags & CRA_TESTED, "not tested");
	KEXPECT_EQ(crypto_sig_maxsize(sig), 0, "no key yet");
	u8 digest[32] = {}, bad[256] = {};
	KEXPECT_EQ(crypto_sig_verify(sig, bad, sizeof(bad), digest, sizeof(digest)), -EINVAL);
	crypto_free_sig(sig);
}

// Compressors through the request interface: the scomp bridge's per-CPU
// scratch buffers on the booted kernel, a source split over two entries.
KTEST_LATE(crypto, lzo_round_trips_through_acomp)
{
	static u8 text[600], packed[700], back[600];
	for (unsigned int i = 0; i < sizeof(text); i++)
		text[i] = (u8)("kavro compresses "[i % 17] + (i / 97));
	static const char *const names[] = {"lzo", "lzo-rle"};
	for (const char *name : names) {
		struct crypto_acomp *tfm = crypto_alloc_acomp(name, 0, 0);
		KASSERT_TRUE(!IS_ERR(tfm), "%s: allocation failed: %ld", name, PTR_ERR(tfm));
		struct acomp_req *req = acomp_request_alloc(tfm);
		KASSERT_TRUE(req, "%s: no request", name);
		struct scatterlist src[2], dst, out;
		sg_init_table(src, 2);
		sg_set_page(&src[0], virt_to_page(text), 250, offset_in_page(text));
		sg_set_page(&src[1], virt_to_page(text + 250), 350, offset_in_page(text + 250));
		sg_init_one(&dst, packed, sizeof(packed));
		acomp_request_set_params(req, src, &dst, sizeof(text), sizeof(packed));
		KEXPECT_EQ(crypto_acomp_compress(req), 0, "%s: compress", name);
		unsigned int zlen = req->dlen;
		KEXPECT_TRUE(zlen < sizeof(text), "%s: %u bytes did not shrink", name, zlen);
		sg_init_one(&dst, packed, zlen);
		sg_init_one(&out, back, sizeof(back));
		acomp_request_set_params(req, &dst, &out, zlen, sizeof(back));
		KEXPECT_EQ(crypto_acomp_decompress(req), 0, "%s: decompress", name);
		KEXPECT_EQ(req->dlen, sizeof(text));
		KEXPECT_TRUE(!memcmp(back, text, sizeof(text)), "%s: round trip differs", name);
		acomp_request_free(req);
		crypto_free_acomp(tfm);
	}
}
