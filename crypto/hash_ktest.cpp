// In-kernel tests of the crypto API on the booted kernel: every built-in
// hash registered at start-up and passed its self-test by the end of boot,
// and transforms allocated by name give the published digests.
#include <kavro/crypto/algapi.h>
#include <kavro/crypto/internal/hash.h>
#include <kavro/err.h>
#include <kavro/ktest.h>
#include <kavro/string.h>

extern "C" {
int cryptomgr_init(void);
int hmac_module_init(void);
int md5_mod_init(void);
int sha1_generic_mod_init(void);
int sha256_generic_mod_init(void);
int sha512_generic_mod_init(void);
}

namespace {

struct known_digest {
	const char *name;
	const char *key;
	const char *msg;
	unsigned int len;
	const char *digest;
};

/* FIPS 180-4 "abc", RFC 1321 "abc", RFC 4231 case 2. */
const known_digest cases[] = {
	{ "md5", nullptr, "abc", 16,
	  "\x90\x01\x50\x98\x3c\xd2\x4f\xb0\xd6\x96\x3f\x7d\x28\xe1\x7f\x72" },
	{ "sha1", nullptr, "abc", 20,
	  "\xa9\x99\x3e\x36\x47\x06\x81\x6a\xba\x3e\x25\x71\x78\x50\xc2\x6c\x9c\xd0\xd8\x9d" },
	{ "sha256", nullptr, "abc", 32,
	  "\xba\x78\x16\xbf\x8f\x01\xcf\xea\x41\x41\x40\xde\x5d\xae\x22\x23"
	  "\xb0\x03\x61\xa3\x96\x17\x7a\x9c\xb4\x10\xff\x61\xf2\x00\x15\xad" },
	{ "hmac(sha256)", "Jefe", "what do ya want for nothing?", 32,
	  "\x5b\xdc\xc1\x46\xbf\x60\x75\x4e\x6a\x04\x24\x26\x08\x95\x75\xc7"
	  "\x5a\x00\x3f\x08\x9d\x27\x39\x83\x9d\xec\x58\xb9\x64\xec\x38\x43" },
};

} // namespace

// The start-up routines, in their initcall order, unless the initcalls ran
// them already (the boot does not run initcalls until there is a pid 1).
KTEST(crypto, startup_registers_every_builtin_hash)
{
	struct crypto_alg *alg = crypto_alg_mod_lookup("sha256-generic", 0, CRA_NOLOAD | CRA_TESTED);
	if (!IS_ERR(alg)) {
		crypto_mod_put(alg);
		return;
	}
	KEXPECT_EQ(cryptomgr_init(), 0);
	KEXPECT_EQ(hmac_module_init(), 0);
	KEXPECT_EQ(md5_mod_init(), 0);
	KEXPECT_EQ(sha1_generic_mod_init(), 0);
	KEXPECT_EQ(sha256_generic_mod_init(), 0);
	KEXPECT_EQ(sha512_generic_mod_init(), 0);
	KEXPECT_EQ(crypto_algapi_init(), 0);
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
				  "sha256-generic", "sha384-generic", "sha512-generic" };
	for (const char *d : drivers) {
		struct crypto_alg *alg = crypto_alg_mod_lookup(d, CRA_TESTED, CRA_TESTED);
		KASSERT_TRUE(!IS_ERR(alg), "%s: not found tested: %ld", d, PTR_ERR(alg));
		crypto_mod_put(alg);
	}
}
