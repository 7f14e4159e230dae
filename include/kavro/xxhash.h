/* XXH32 and XXH64: fast seeded non-cryptographic hashes, one-shot or streaming. */
#pragma once

#include <kavro/types.h>

struct xxh32_state {
	u32 total_len_32;
	u32 large_len;
	u32 v1, v2, v3, v4;
	u32 mem32[4];
	u32 memsize;
};

struct xxh64_state {
	u64 total_len;
	u64 v1, v2, v3, v4;
	u64 mem64[4];
	u32 memsize;
};

extern "C" {
u32 xxh32(const void *input, size_t length, u32 seed);
u64 xxh64(const void *input, size_t length, u64 seed);
void xxh32_reset(struct xxh32_state *state, u32 seed);
void xxh64_reset(struct xxh64_state *state, u64 seed);
int xxh32_update(struct xxh32_state *state, const void *input, size_t length);
int xxh64_update(struct xxh64_state *state, const void *input, size_t length);
u32 xxh32_digest(const struct xxh32_state *state);
u64 xxh64_digest(const struct xxh64_state *state);
void xxh32_copy_state(struct xxh32_state *dst, const struct xxh32_state *src);
void xxh64_copy_state(struct xxh64_state *dst, const struct xxh64_state *src);
}
