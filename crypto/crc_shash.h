/*
 * A running CRC as a synchronous hash: the descriptor holds the value, the
 * digest is that value in this machine's byte order. One instantiation per
 * checksum, over its library update routine.
 */
#pragma once

#include <kavro/crypto/internal/hash.h>
#include <kavro/string.h>

template <typename T, T (*update_fn)(T crc, const u8 *data, size_t len)> struct crc_shash {
	static T *crc_of(struct shash_desc *desc) { return (T *)shash_desc_ctx(desc); }

	static void put(T crc, u8 *out) { memcpy(out, &crc, sizeof(crc)); }

	static int init(struct shash_desc *desc)
	{
		*crc_of(desc) = 0;
		return 0;
	}

	static int update(struct shash_desc *desc, const u8 *data, unsigned int len)
	{
		*crc_of(desc) = update_fn(*crc_of(desc), data, len);
		return 0;
	}

	static int final(struct shash_desc *desc, u8 *out)
	{
		put(*crc_of(desc), out);
		return 0;
	}

	/* finup and digest write the result without touching the state. */
	static int finup(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
	{
		put(update_fn(*crc_of(desc), data, len), out);
		return 0;
	}

	static int digest(struct shash_desc *desc, const u8 *data, unsigned int len, u8 *out)
	{
		put(update_fn(0, data, len), out);
		return 0;
	}

	static constexpr struct shash_alg alg(const char *name, const char *driver, int priority)
	{
		struct shash_alg a = {};
		a.digestsize = sizeof(T);
		a.init = init;
		a.update = update;
		a.final = final;
		a.finup = finup;
		a.digest = digest;
		a.descsize = sizeof(T);
		crypto_alg_set_names(a.base, name, driver);
		a.base.cra_priority = priority;
		a.base.cra_blocksize = 1;
		return a;
	}
};
