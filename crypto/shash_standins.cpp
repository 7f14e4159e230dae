// Stand-ins for the crypto API's hash transforms, until it exists: no
// algorithm can be allocated, so signature checking reports at start-up
// that it has no SHA-1 transform and refuses every verification.

#include <kavro/compiler.h>
#include <kavro/crypto/hash.h>
#include <kavro/err.h>
#include <kavro/errno.h>

extern "C" {

__weak struct crypto_shash *crypto_alloc_shash(const char *alg_name, u32 type, u32 mask)
{
	return (struct crypto_shash *)ERR_PTR(-ENOENT);
}

__weak void crypto_free_shash(struct crypto_shash *tfm) {}

__weak unsigned int crypto_shash_descsize(struct crypto_shash *tfm)
{
	return 0;
}

__weak const char *crypto_shash_driver_name(struct crypto_shash *tfm)
{
	return "";
}

__weak int crypto_shash_init(struct shash_desc *desc)
{
	return -ENOENT;
}

__weak int crypto_shash_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
	return -ENOENT;
}

__weak int crypto_shash_final(struct shash_desc *desc, u8 *out)
{
	return -ENOENT;
}

} // extern "C"
