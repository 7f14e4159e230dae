/* SHA-224 and SHA-256 (FIPS 180-4) as synchronous hashes, on the library routines. */

#include <kavro/crypto/internal/hash.h>
#include <kavro/crypto/sha2.h>
#include <kavro/crypto/sha512.h>
#include <kavro/init.h>

extern "C" {

const u8 sha224_zero_message_hash[SHA224_DIGEST_SIZE] = {
	0xd1, 0x4a, 0x02, 0x8c, 0x2a, 0x3a, 0x2b, 0xc9, 0x47, 0x61, 0x02, 0xbb, 0x28, 0x82,
	0x34, 0xc4, 0x15, 0xa2, 0xb0, 0x1f, 0x82, 0x8e, 0xa6, 0x2a, 0xc5, 0xb3, 0xe4, 0x2f,
};

const u8 sha256_zero_message_hash[SHA256_DIGEST_SIZE] = {
	0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4, 0xc8, 0x99, 0x6f, 0xb9, 0x24,
	0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b, 0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55,
};

static int sha256_base_init(struct shash_desc *desc)
{
	sha256_init((struct sha256_state *)shash_desc_ctx(desc));
	return 0;
}

static int sha224_base_init(struct shash_desc *desc)
{
	sha224_init((struct sha256_state *)shash_desc_ctx(desc));
	return 0;
}

int crypto_sha256_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
	sha256_update((struct sha256_state *)shash_desc_ctx(desc), data, len);
	return 0;
}

static int crypto_sha256_final(struct shash_desc *desc, u8 *out)
{
	auto *sctx = (struct sha256_state *)shash_desc_ctx(desc);
	if (crypto_shash_digestsize(desc->tfm) == SHA224_DIGEST_SIZE)
		sha224_final(sctx, out);
	else
		sha256_final(sctx, out);
	return 0;
}

int crypto_sha256_finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
{
	sha256_update((struct sha256_state *)shash_desc_ctx(desc), data, len);
	return crypto_sha256_final(desc, out);
}

static constexpr struct shash_alg sha256_alg(const char *name, const char *driver,
					     unsigned int digestsize,
					     int (*init)(struct shash_desc *))
{
	struct shash_alg a = {};
	a.init = init;
	a.update = crypto_sha256_update;
	a.final = crypto_sha256_final;
	a.finup = crypto_sha256_finup;
	a.descsize = sizeof(struct sha256_state);
	a.digestsize = digestsize;
	crypto_alg_set_names(a.base, name, driver);
	a.base.cra_priority = 100;
	a.base.cra_blocksize = SHA256_BLOCK_SIZE;
	return a;
}

static constinit struct shash_alg sha256_algs[2] = {
	sha256_alg("sha256", "sha256-generic", SHA256_DIGEST_SIZE, sha256_base_init),
	sha256_alg("sha224", "sha224-generic", SHA224_DIGEST_SIZE, sha224_base_init),
};

int sha256_generic_mod_init(void)
{
	return crypto_register_shashes(sha256_algs, 2);
}
subsys_initcall(sha256_generic_mod_init);

void sha256_generic_mod_fini(void)
{
	crypto_unregister_shashes(sha256_algs, 2);
}

} // extern "C"
