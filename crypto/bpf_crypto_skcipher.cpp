/*
 * The "skcipher" kind of BPF crypto contexts: linear ciphers, which run
 * synchronously on flat buffers with the IV and state in one buffer.
 */
#include <kavro/bpf_crypto.h>
#include <kavro/bug.h>
#include <kavro/crypto/skcipher.h>
#include <kavro/init.h>

extern "C" {

static void *bpf_crypto_lskcipher_alloc_tfm(const char *algo)
{
	return crypto_alloc_lskcipher(algo, 0, 0);
}

static void bpf_crypto_lskcipher_free_tfm(void *tfm)
{
	crypto_free_lskcipher((struct crypto_lskcipher *)tfm);
}

/*
 * Through the skcipher lookup, which also finds native skciphers: such a
 * name is reported present, and only its allocation here then fails.
 */
static int bpf_crypto_lskcipher_has_algo(const char *algo)
{
	return crypto_has_skcipher(algo, CRA_TYPE_LSKCIPHER, CRA_TYPE_MASK);
}

static int bpf_crypto_lskcipher_setkey(void *tfm, const u8 *key, unsigned int keylen)
{
	return crypto_lskcipher_setkey((struct crypto_lskcipher *)tfm, key, keylen);
}

static int bpf_crypto_lskcipher_encrypt(void *tfm, const u8 *src, u8 *dst, unsigned int len,
					u8 *siv)
{
	return crypto_lskcipher_encrypt((struct crypto_lskcipher *)tfm, src, dst, len, siv);
}

static int bpf_crypto_lskcipher_decrypt(void *tfm, const u8 *src, u8 *dst, unsigned int len,
					u8 *siv)
{
	return crypto_lskcipher_decrypt((struct crypto_lskcipher *)tfm, src, dst, len, siv);
}

static unsigned int bpf_crypto_lskcipher_ivsize(void *tfm)
{
	return crypto_lskcipher_ivsize((struct crypto_lskcipher *)tfm);
}

static unsigned int bpf_crypto_lskcipher_statesize(void *tfm)
{
	return crypto_lskcipher_statesize((struct crypto_lskcipher *)tfm);
}

static u32 bpf_crypto_lskcipher_get_flags(void *tfm)
{
	return crypto_lskcipher_get_flags((struct crypto_lskcipher *)tfm);
}

const struct bpf_crypto_type bpf_crypto_lskcipher_type = {
	.alloc_tfm = bpf_crypto_lskcipher_alloc_tfm,
	.free_tfm = bpf_crypto_lskcipher_free_tfm,
	.has_algo = bpf_crypto_lskcipher_has_algo,
	.setkey = bpf_crypto_lskcipher_setkey,
	.setauthsize = nullptr,
	.encrypt = bpf_crypto_lskcipher_encrypt,
	.decrypt = bpf_crypto_lskcipher_decrypt,
	.ivsize = bpf_crypto_lskcipher_ivsize,
	.statesize = bpf_crypto_lskcipher_statesize,
	.get_flags = bpf_crypto_lskcipher_get_flags,
	.owner = nullptr,
	.name = "skcipher",
};

int bpf_crypto_skcipher_init(void)
{
	return bpf_crypto_register_type(&bpf_crypto_lskcipher_type);
}
device_initcall(bpf_crypto_skcipher_init);

void bpf_crypto_skcipher_exit(void)
{
	int err = bpf_crypto_unregister_type(&bpf_crypto_lskcipher_type);
	WARN_ON_ONCE(err);
}

} // extern "C"
