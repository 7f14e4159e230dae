/* XXH32 and XXH64 as their published algorithms define them. */
#include <kavro/errno.h>
#include <kavro/xxhash.h>

namespace {

constexpr u32 P32_1 = 2654435761U, P32_2 = 2246822519U, P32_3 = 3266489917U,
	      P32_4 = 668265263U, P32_5 = 374761393U;
constexpr u64 P64_1 = 11400714785074694791ULL, P64_2 = 14029467366897019727ULL,
	      P64_3 = 1609587929392839161ULL, P64_4 = 9650029242287828579ULL,
	      P64_5 = 2870177450012600261ULL;

inline u32 rotl32(u32 x, int r) { return (x << r) | (x >> (32 - r)); }
inline u64 rotl64(u64 x, int r) { return (x << r) | (x >> (64 - r)); }

inline u32 le32(const u8 *p)
{
	u32 v;
	__builtin_memcpy(&v, p, 4);
	return v;
}

inline u64 le64(const u8 *p)
{
	u64 v;
	__builtin_memcpy(&v, p, 8);
	return v;
}

inline u32 round32(u32 acc, u32 input)
{
	acc += input * P32_2;
	acc = rotl32(acc, 13);
	return acc * P32_1;
}

inline u64 round64(u64 acc, u64 input)
{
	acc += input * P64_2;
	acc = rotl64(acc, 31);
	return acc * P64_1;
}

inline u64 merge_round64(u64 acc, u64 val)
{
	val = round64(0, val);
	acc ^= val;
	return acc * P64_1 + P64_4;
}

/* The tail and the avalanche, shared by one-shot and streaming XXH32. */
u32 xxh32_finish(u32 h32, const u8 *p, const u8 *end)
{
	while (p + 4 <= end) {
		h32 += le32(p) * P32_3;
		h32 = rotl32(h32, 17) * P32_4;
		p += 4;
	}
	while (p < end) {
		h32 += (*p) * P32_5;
		h32 = rotl32(h32, 11) * P32_1;
		p++;
	}
	h32 ^= h32 >> 15;
	h32 *= P32_2;
	h32 ^= h32 >> 13;
	h32 *= P32_3;
	h32 ^= h32 >> 16;
	return h32;
}

u64 xxh64_finish(u64 h64, const u8 *p, const u8 *end)
{
	while (p + 8 <= end) {
		u64 k1 = round64(0, le64(p));
		h64 ^= k1;
		h64 = rotl64(h64, 27) * P64_1 + P64_4;
		p += 8;
	}
	if (p + 4 <= end) {
		h64 ^= (u64)le32(p) * P64_1;
		h64 = rotl64(h64, 23) * P64_2 + P64_3;
		p += 4;
	}
	while (p < end) {
		h64 ^= (*p) * P64_5;
		h64 = rotl64(h64, 11) * P64_1;
		p++;
	}
	h64 ^= h64 >> 33;
	h64 *= P64_2;
	h64 ^= h64 >> 29;
	h64 *= P64_3;
	h64 ^= h64 >> 32;
	return h64;
}

u64 xxh64_merge(u64 v1, u64 v2, u64 v3, u64 v4)
{
	u64 h64 = rotl64(v1, 1) + rotl64(v2, 7) + rotl64(v3, 12) + rotl64(v4, 18);
	h64 = merge_round64(h64, v1);
	h64 = merge_round64(h64, v2);
	h64 = merge_round64(h64, v3);
	return merge_round64(h64, v4);
}

} // namespace

extern "C" {

u32 xxh32(const void *input, size_t len, u32 seed)
{
	const u8 *p = static_cast<const u8 *>(input);
	const u8 *end = p + len;
	u32 h32;

	if (len >= 16) {
		const u8 *limit = end - 16;
		u32 v1 = seed + P32_1 + P32_2, v2 = seed + P32_2, v3 = seed, v4 = seed - P32_1;
		do {
			v1 = round32(v1, le32(p));
			v2 = round32(v2, le32(p + 4));
			v3 = round32(v3, le32(p + 8));
			v4 = round32(v4, le32(p + 12));
			p += 16;
		} while (p <= limit);
		h32 = rotl32(v1, 1) + rotl32(v2, 7) + rotl32(v3, 12) + rotl32(v4, 18);
	} else {
		h32 = seed + P32_5;
	}
	h32 += (u32)len;
	return xxh32_finish(h32, p, end);
}

u64 xxh64(const void *input, size_t len, u64 seed)
{
	const u8 *p = static_cast<const u8 *>(input);
	const u8 *end = p + len;
	u64 h64;

	if (len >= 32) {
		const u8 *limit = end - 32;
		u64 v1 = seed + P64_1 + P64_2, v2 = seed + P64_2, v3 = seed, v4 = seed - P64_1;
		do {
			v1 = round64(v1, le64(p));
			v2 = round64(v2, le64(p + 8));
			v3 = round64(v3, le64(p + 16));
			v4 = round64(v4, le64(p + 24));
			p += 32;
		} while (p <= limit);
		h64 = xxh64_merge(v1, v2, v3, v4);
	} else {
		h64 = seed + P64_5;
	}
	h64 += (u64)len;
	return xxh64_finish(h64, p, end);
}

void xxh32_reset(struct xxh32_state *statePtr, u32 seed)
{
	struct xxh32_state state = {};
	state.v1 = seed + P32_1 + P32_2;
	state.v2 = seed + P32_2;
	state.v3 = seed + 0;
	state.v4 = seed - P32_1;
	__builtin_memcpy(statePtr, &state, sizeof(state));
}

void xxh64_reset(struct xxh64_state *statePtr, u64 seed)
{
	struct xxh64_state state = {};
	state.v1 = seed + P64_1 + P64_2;
	state.v2 = seed + P64_2;
	state.v3 = seed + 0;
	state.v4 = seed - P64_1;
	__builtin_memcpy(statePtr, &state, sizeof(state));
}

int xxh32_update(struct xxh32_state *state, const void *input, size_t len)
{
	const u8 *p = static_cast<const u8 *>(input);
	if (!input)
		return -EINVAL;
	const u8 *end = p + len;

	state->total_len_32 += (u32)len;
	state->large_len |= (len >= 16) | (state->total_len_32 >= 16);

	if (state->memsize + len < 16) {
		__builtin_memcpy((u8 *)state->mem32 + state->memsize, input, len);
		state->memsize += (u32)len;
		return 0;
	}
	if (state->memsize) {
		__builtin_memcpy((u8 *)state->mem32 + state->memsize, input, 16 - state->memsize);
		const u8 *m = (const u8 *)state->mem32;
		state->v1 = round32(state->v1, le32(m));
		state->v2 = round32(state->v2, le32(m + 4));
		state->v3 = round32(state->v3, le32(m + 8));
		state->v4 = round32(state->v4, le32(m + 12));
		p += 16 - state->memsize;
		state->memsize = 0;
	}
	if (p + 16 <= end) {
		const u8 *limit = end - 16;
		u32 v1 = state->v1, v2 = state->v2, v3 = state->v3, v4 = state->v4;
		do {
			v1 = round32(v1, le32(p));
			v2 = round32(v2, le32(p + 4));
			v3 = round32(v3, le32(p + 8));
			v4 = round32(v4, le32(p + 12));
			p += 16;
		} while (p <= limit);
		state->v1 = v1;
		state->v2 = v2;
		state->v3 = v3;
		state->v4 = v4;
	}
	if (p < end) {
		__builtin_memcpy(state->mem32, p, (size_t)(end - p));
		state->memsize = (u32)(end - p);
	}
	return 0;
}

u32 xxh32_digest(const struct xxh32_state *state)
{
	const u8 *p = (const u8 *)state->mem32;
	u32 h32;
	if (state->large_len)
		h32 = rotl32(state->v1, 1) + rotl32(state->v2, 7) + rotl32(state->v3, 12) +
		      rotl32(state->v4, 18);
	else
		h32 = state->v3 /* == seed */ + P32_5;
	h32 += state->total_len_32;
	return xxh32_finish(h32, p, p + state->memsize);
}

int xxh64_update(struct xxh64_state *state, const void *input, size_t len)
{
	const u8 *p = static_cast<const u8 *>(input);
	if (!input)
		return -EINVAL;
	const u8 *end = p + len;

	state->total_len += len;

	if (state->memsize + len < 32) {
		__builtin_memcpy((u8 *)state->mem64 + state->memsize, input, len);
		state->memsize += (u32)len;
		return 0;
	}
	if (state->memsize) {
		__builtin_memcpy((u8 *)state->mem64 + state->memsize, input, 32 - state->memsize);
		const u8 *m = (const u8 *)state->mem64;
		state->v1 = round64(state->v1, le64(m));
		state->v2 = round64(state->v2, le64(m + 8));
		state->v3 = round64(state->v3, le64(m + 16));
		state->v4 = round64(state->v4, le64(m + 24));
		p += 32 - state->memsize;
		state->memsize = 0;
	}
	if (p + 32 <= end) {
		const u8 *limit = end - 32;
		u64 v1 = state->v1, v2 = state->v2, v3 = state->v3, v4 = state->v4;
		do {
			v1 = round64(v1, le64(p));
			v2 = round64(v2, le64(p + 8));
			v3 = round64(v3, le64(p + 16));
			v4 = round64(v4, le64(p + 24));
			p += 32;
		} while (p <= limit);
		state->v1 = v1;
		state->v2 = v2;
		state->v3 = v3;
		state->v4 = v4;
	}
	if (p < end) {
		__builtin_memcpy(state->mem64, p, (size_t)(end - p));
		state->memsize = (u32)(end - p);
	}
	return 0;
}

u64 xxh64_digest(const struct xxh64_state *state)
{
	const u8 *p = (const u8 *)state->mem64;
	u64 h64;
	if (state->total_len >= 32)
		h64 = xxh64_merge(state->v1, state->v2, state->v3, state->v4);
	else
		h64 = state->v3 + P64_5;
	h64 += state->total_len;
	return xxh64_finish(h64, p, p + state->memsize);
}

void xxh32_copy_state(struct xxh32_state *dst, const struct xxh32_state *src)
{
	__builtin_memcpy(dst, src, sizeof(*dst));
}

void xxh64_copy_state(struct xxh64_state *dst, const struct xxh64_state *src)
{
	__builtin_memcpy(dst, src, sizeof(*dst));
}

} // extern "C"
