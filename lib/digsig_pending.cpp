// Entry points of the key-management service and of the crypto API's hash
// transforms that signature checking calls before those services are built.
// They are weak, so the real definitions replace them without a change
// here; delete this file when both land.
//
// Until then no algorithm can be allocated and no key found: the start-up
// routine reports that it has no SHA-1 transform and every verification is
// refused.

#include <kavro/compiler.h>
#include <kavro/crypto/hash.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/key.h>
#include <kavro/keys/user-type.h>

extern "C" {

__weak struct key_type key_type_user = {"user"};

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

__weak void key_put(struct key *key) {}

__weak key_ref_t keyring_search(key_ref_t keyring, struct key_type *type,
				const char *description, bool recurse)
{
	return (key_ref_t)ERR_PTR(-ENOKEY);
}

__weak struct key *request_key_tag(struct key_type *type, const char *description,
				   struct key_tag *domain_tag, const char *callout_info)
{
	return (struct key *)ERR_PTR(-ENOKEY);
}
}
