/*
 * SP 800-108 key derivation in counter mode: block i is the keyed hash of
 * the 32-bit big-endian counter i (from 1) followed by the fixed input
 * data, and the output is the blocks' concatenation cut to length.
 */

#include <kavro/crypto/internal/hash.h>
#include <kavro/crypto/kdf_sp800108.h>
#include <kavro/crypto/utils.h>
#include <kavro/bug.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>
#include <kavro/slab.h>
#include <kavro/string.h>

extern "C" {

int crypto_kdf108_ctr_generate(struct crypto_shash *kmd, const struct kvec *info,
			       unsigned int info_nvec, u8 *dst, unsigned int dlen)
{
	SHASH_DESC_ON_STACK(desc, kmd);
	const unsigned int h = crypto_shash_digestsize(kmd);
	u8 *dst_orig = dst;
	const unsigned int dlen_orig = dlen;
	u32 counter = 1;
	int err = 0;

	desc->tfm = kmd;
	while (dlen) {
		const u8 counter_be[4] = { (u8)(counter >> 24), (u8)(counter >> 16), (u8)(counter >> 8),
					   (u8)counter };
		err = crypto_shash_init(desc) ?:
			      crypto_shash_update(desc, counter_be, sizeof(counter_be));
		for (unsigned int i = 0; i < info_nvec && !err; i++)
			err = crypto_shash_update(desc, (const u8 *)info[i].iov_base,
						  (unsigned int)info[i].iov_len);
		if (err)
			goto out;

		if (dlen < h) {
			u8 tmpbuffer[HASH_MAX_DIGESTSIZE];
			err = crypto_shash_final(desc, tmpbuffer);
			if (!err)
				memcpy(dst, tmpbuffer, dlen);
			crypto_wipe(tmpbuffer, h);
			goto out;
		}
		err = crypto_shash_final(desc, dst);
		if (err)
			goto out;
		dlen -= h;
		dst += h;
		counter++;
	}
out:
	if (err)
		crypto_wipe(dst_orig, dlen_orig);
	shash_desc_zero(desc);
	return err;
}

int crypto_kdf108_setkey(struct crypto_shash *kmd, const u8 *key, size_t keylen, const u8 *ikm,
			 size_t ikmlen)
{
	/* The counter mode takes its key as is, no extraction step. */
	if (ikm || ikmlen)
		return -EINVAL;
	if (keylen < crypto_shash_digestsize(kmd))
		return -EINVAL;
	return crypto_shash_setkey(kmd, key, (unsigned int)keylen);
}

} // extern "C"

namespace {

struct kdf_testvec {
	const u8 *key;
	size_t keylen;
	const u8 *ikm;
	size_t ikmlen;
	struct kvec info;
	const u8 *expected;
	size_t expectedlen;
};

/*
 * HMAC-SHA-256 in counter mode, the counter before 60 bytes of fixed input,
 * 128 bits of output; the answer checks out against OpenSSL's KBKDF.
 */
const u8 kdf_key[32] = { 0x0b, 0x30, 0x55, 0x7a, 0x9f, 0xc4, 0xe9, 0x0e, 0x33, 0x58, 0x7d,
			 0xa2, 0xc7, 0xec, 0x11, 0x36, 0x5b, 0x80, 0xa5, 0xca, 0xef, 0x14,
			 0x39, 0x5e, 0x83, 0xa8, 0xcd, 0xf2, 0x17, 0x3c, 0x61, 0x86 };
u8 kdf_info[60] = { 'k',  'a',	'v',  'r',  'o',  ' ',	'k',  'd',  'f',  '1',	'0',  '8',
		    ' ',  's',	'e',  'l',  'f',  '-',	't',  'e',  's',  't',	0x00, 0x01,
		    0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d,
		    0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19,
		    0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25 };
const u8 kdf_expected[16] = { 0x33, 0x10, 0x19, 0xf4, 0xf5, 0xc2, 0xd5, 0x77,
			      0x56, 0x12, 0xa4, 0xf1, 0x07, 0x3a, 0x48, 0x72 };

const struct kdf_testvec kdf_ctr_hmac_sha256_tv_template[] = {
	{ kdf_key, sizeof(kdf_key), nullptr, 0, { kdf_info, sizeof(kdf_info) }, kdf_expected,
	  sizeof(kdf_expected) },
};

int kdf_test(const struct kdf_testvec *test, const char *name)
{
	u8 *buf = (u8 *)kzalloc(test->expectedlen, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;

	int ret;
	struct crypto_shash *kmd = crypto_alloc_shash(name, 0, 0);
	if (IS_ERR(kmd)) {
		pr_err("alg: kdf: could not allocate hash handle for %s\n", name);
		kfree(buf);
		return -ENOMEM;
	}
	ret = crypto_kdf108_setkey(kmd, test->key, test->keylen, test->ikm, test->ikmlen);
	if (ret) {
		pr_err("alg: kdf: could not set key derivation key\n");
		goto err;
	}
	ret = crypto_kdf108_ctr_generate(kmd, &test->info, 1, buf, (unsigned int)test->expectedlen);
	if (ret) {
		pr_err("alg: kdf: could not obtain key data\n");
		goto err;
	}
	ret = memcmp(test->expected, buf, test->expectedlen) ? -EINVAL : 0;
err:
	crypto_free_shash(kmd);
	kfree(buf);
	return ret;
}

} // namespace

extern "C" {

int crypto_kdf108_init(void)
{
	int ret = kdf_test(&kdf_ctr_hmac_sha256_tv_template[0], "hmac(sha256)");
	if (ret) {
		if (fips_enabled)
			panic("alg: self-tests for CTR-KDF (hmac(sha256)) failed (rc=%d)\n", ret);
		WARN(1, "alg: self-tests for CTR-KDF (hmac(sha256)) failed (rc=%d)\n", ret);
	} else if (fips_enabled) {
		pr_info("alg: self-tests for CTR-KDF (hmac(sha256)) passed\n");
	}
	return ret;
}
device_initcall(crypto_kdf108_init);

void crypto_kdf108_exit(void)
{
}

} // extern "C"
