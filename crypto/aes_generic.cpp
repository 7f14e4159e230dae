/*
 * The single-block cipher "aes" on the library's AES (key expansion and
 * one-block encryption and decryption); modes come from the templates.
 */

#include <kavro/crypto/aes.h>
#include <kavro/crypto/internal/cipher.h>
#include <kavro/init.h>

extern "C" {

int crypto_aes_set_key(struct crypto_tfm *tfm, const u8 *in_key, unsigned int key_len)
{
	return aes_expandkey((struct crypto_aes_ctx *)crypto_tfm_ctx(tfm), in_key, key_len);
}

static void crypto_aes_encrypt(struct crypto_tfm *tfm, u8 *out, const u8 *in)
{
	aes_encrypt((const struct crypto_aes_ctx *)crypto_tfm_ctx(tfm), out, in);
}

static void crypto_aes_decrypt(struct crypto_tfm *tfm, u8 *out, const u8 *in)
{
	aes_decrypt((const struct crypto_aes_ctx *)crypto_tfm_ctx(tfm), out, in);
}

static constinit struct crypto_alg aes_alg = [] {
	struct crypto_alg a = {};
	crypto_alg_set_names(a, "aes", "aes-generic");
	a.cra_flags = CRA_TYPE_CIPHER;
	a.cra_priority = 100;
	a.cra_blocksize = AES_BLOCK_SIZE;
	a.cra_ctxsize = sizeof(struct crypto_aes_ctx);
	a.cra_u.cipher.cia_min_keysize = AES_MIN_KEY_SIZE;
	a.cra_u.cipher.cia_max_keysize = AES_MAX_KEY_SIZE;
	a.cra_u.cipher.cia_setkey = crypto_aes_set_key;
	a.cra_u.cipher.cia_encrypt = crypto_aes_encrypt;
	a.cra_u.cipher.cia_decrypt = crypto_aes_decrypt;
	return a;
}();

int aes_init(void)
{
	return crypto_register_alg(&aes_alg);
}
subsys_initcall(aes_init);

void aes_fini(void)
{
	crypto_unregister_alg(&aes_alg);
}

} // extern "C"
