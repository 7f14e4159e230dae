/*
 * Packing of Diffie-Hellman secrets: a header of type, total length and the
 * three sizes (native byte order), then the private key, p and g, each a
 * big-endian number.
 */

#include <kavro/crypto/dh.h>
#include <kavro/crypto/kpp.h>
#include <kavro/errno.h>
#include <kavro/string.h>

namespace {

static_assert(DH_KPP_SECRET_MIN_SIZE == 16);

/* Bounded writer: every step only if it still fits. */
struct pack_cursor {
	u8 *ptr;
	const u8 *end;
	bool ok = true;

	void put(const void *src, size_t size)
	{
		if (!ok || (size_t)(end - ptr) < size) {
			ok = false;
			return;
		}
		if (size)
			memcpy(ptr, src, size);
		ptr += size;
	}
};

} // namespace

extern "C" {

unsigned int crypto_dh_key_len(const struct dh *p)
{
	return DH_KPP_SECRET_MIN_SIZE + p->key_size + p->p_size + p->g_size;
}

int crypto_dh_encode_key(char *buf, unsigned int len, const struct dh *params)
{
	if (!len)
		return -EINVAL;
	pack_cursor c = { (u8 *)buf, (const u8 *)buf + len };
	struct kpp_secret secret = { CRYPTO_KPP_SECRET_TYPE_DH, (unsigned short)len };

	c.put(&secret, sizeof(secret));
	c.put(&params->key_size, sizeof(params->key_size));
	c.put(&params->p_size, sizeof(params->p_size));
	c.put(&params->g_size, sizeof(params->g_size));
	c.put(params->key, params->key_size);
	c.put(params->p, params->p_size);
	c.put(params->g, params->g_size);
	if (!c.ok || c.ptr != c.end)
		return -EINVAL;
	return 0;
}

int __crypto_dh_decode_key(const char *buf, unsigned int len, struct dh *params)
{
	struct kpp_secret secret;

	if (!buf || len < DH_KPP_SECRET_MIN_SIZE)
		return -EINVAL;
	memcpy(&secret, buf, sizeof(secret));
	if (secret.type != CRYPTO_KPP_SECRET_TYPE_DH)
		return -EINVAL;
	memcpy(&params->key_size, buf + 4, sizeof(params->key_size));
	memcpy(&params->p_size, buf + 8, sizeof(params->p_size));
	memcpy(&params->g_size, buf + 12, sizeof(params->g_size));

	/* 64-bit sums: huge sizes cannot wrap around into a plausible total. */
	u64 total = (u64)DH_KPP_SECRET_MIN_SIZE + params->key_size + params->p_size +
		    params->g_size;
	if (secret.len != total || total > len)
		return -EINVAL;

	const char *ptr = buf + DH_KPP_SECRET_MIN_SIZE;
	params->key = ptr;
	params->p = ptr + params->key_size;
	params->g = ptr + params->key_size + params->p_size;
	return 0;
}

int crypto_dh_decode_key(const char *buf, unsigned int len, struct dh *params)
{
	int err = __crypto_dh_decode_key(buf, len, params);
	if (err)
		return err;
	/* The key and the generator live below the prime. */
	if (params->p_size < params->key_size || params->p_size < params->g_size)
		return -EINVAL;
	if (!params->p_size || !memchr_inv(params->p, 0, params->p_size))
		return -EINVAL;
	return 0;
}

} // extern "C"
