/*
 * SipHash: a keyed pseudorandom function for short inputs, for hashes an
 * outsider must not be able to predict or flood. siphash_* is SipHash-2-4
 * with a 64-bit result; hsiphash_* is the cheaper SipHash-1-3 on the same
 * 64-bit state, truncated to 32 bits, for hash tables.
 */
#pragma once

#include <kavro/types.h>

typedef struct {
	u64 key[2];
} siphash_key_t;

typedef struct {
	unsigned long key[2];
} hsiphash_key_t;

#define SIPHASH_ALIGNMENT __alignof__(u64)
#define HSIPHASH_ALIGNMENT __alignof__(unsigned long)

extern "C" {
u64 siphash_1u64(const u64 first, const siphash_key_t *key);
u64 siphash_2u64(const u64 first, const u64 second, const siphash_key_t *key);
u64 siphash_3u64(const u64 first, const u64 second, const u64 third,
		 const siphash_key_t *key);
u64 siphash_4u64(const u64 first, const u64 second, const u64 third,
		 const u64 forth, const siphash_key_t *key);
u64 siphash_1u32(const u32 first, const siphash_key_t *key);
u64 siphash_3u32(const u32 first, const u32 second, const u32 third,
		 const siphash_key_t *key);
u64 __siphash_unaligned(const void *data, size_t len, const siphash_key_t *key);

u32 hsiphash_1u32(const u32 first, const hsiphash_key_t *key);
u32 hsiphash_2u32(const u32 first, const u32 second, const hsiphash_key_t *key);
u32 hsiphash_3u32(const u32 first, const u32 second, const u32 third,
		  const hsiphash_key_t *key);
u32 hsiphash_4u32(const u32 first, const u32 second, const u32 third,
		  const u32 forth, const hsiphash_key_t *key);
u32 __hsiphash_unaligned(const void *data, size_t len, const hsiphash_key_t *key);
}

static inline u64 siphash_2u32(const u32 first, const u32 second,
			       const siphash_key_t *key)
{
	return siphash_1u64((u64)second << 32 | first, key);
}

static inline u64 siphash(const void *data, size_t len, const siphash_key_t *key)
{
	return __siphash_unaligned(data, len, key);
}

static inline bool siphash_key_is_zero(const siphash_key_t *key)
{
	return !(key->key[0] | key->key[1]);
}
