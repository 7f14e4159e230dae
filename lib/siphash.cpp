/*
 * SipHash-2-4 and its cheaper 1-3 sibling on 64-bit words.
 *
 * The fixed-size forms are straight-line code (the round counts are
 * template constants) because the networking fast paths call them per
 * packet; each gives exactly what the buffer walk gives for the
 * little-endian image of its arguments.
 */
#include <kavro/compiler.h>
#include <kavro/siphash.h>

namespace {

constexpr u64 rol64(u64 w, unsigned s) { return (w << s) | (w >> (64 - s)); }

struct SipState {
	u64 v0, v1, v2, v3;

	explicit SipState(u64 k0, u64 k1)
		: v0(0x736f6d6570736575ULL ^ k0), v1(0x646f72616e646f6dULL ^ k1),
		  v2(0x6c7967656e657261ULL ^ k0), v3(0x7465646279746573ULL ^ k1)
	{
	}

	__always_inline void round()
	{
		v0 += v1;
		v1 = rol64(v1, 13);
		v1 ^= v0;
		v0 = rol64(v0, 32);
		v2 += v3;
		v3 = rol64(v3, 16);
		v3 ^= v2;
		v0 += v3;
		v3 = rol64(v3, 21);
		v3 ^= v0;
		v2 += v1;
		v1 = rol64(v1, 17);
		v1 ^= v2;
		v2 = rol64(v2, 32);
	}

	template <int C> __always_inline void absorb(u64 m)
	{
		v3 ^= m;
		for (int i = 0; i < C; i++)
			round();
		v0 ^= m;
	}

	template <int C, int D> __always_inline u64 finish(u64 b)
	{
		absorb<C>(b);
		v2 ^= 0xff;
		for (int i = 0; i < D; i++)
			round();
		return v0 ^ v1 ^ v2 ^ v3;
	}
};

inline u64 load_le64(const u8 *p)
{
	u64 v;
	__builtin_memcpy(&v, p, sizeof(v));
	return v; /* the platform is little-endian */
}

/*
 * No fault-tolerant word load is available to generic code, so the tail
 * is gathered byte by byte; the value is what a masked word load gives.
 */
inline u64 load_tail(const u8 *p, size_t n)
{
	u64 t = 0;
	for (size_t i = 0; i < n; i++)
		t |= (u64)p[i] << (8 * i);
	return t;
}

template <int C, int D> u64 sip_buffer(const void *data, size_t len, u64 k0, u64 k1)
{
	const u8 *p = static_cast<const u8 *>(data);
	const u8 *end = p + (len & ~(size_t)7);
	SipState s(k0, k1);
	for (; p != end; p += 8)
		s.absorb<C>(load_le64(p));
	u64 b = (u64)len << 56;
	b |= load_tail(p, len & 7);
	return s.finish<C, D>(b);
}

} // namespace

extern "C" {

u64 __siphash_unaligned(const void *data, size_t len, const siphash_key_t *key)
{
	return sip_buffer<2, 4>(data, len, key->key[0], key->key[1]);
}

u64 siphash_1u64(const u64 first, const siphash_key_t *key)
{
	SipState s(key->key[0], key->key[1]);
	s.absorb<2>(first);
	return s.finish<2, 4>(8ULL << 56);
}

u64 siphash_2u64(const u64 first, const u64 second, const siphash_key_t *key)
{
	SipState s(key->key[0], key->key[1]);
	s.absorb<2>(first);
	s.absorb<2>(second);
	return s.finish<2, 4>(16ULL << 56);
}

u64 siphash_3u64(const u64 first, const u64 second, const u64 third,
		 const siphash_key_t *key)
{
	SipState s(key->key[0], key->key[1]);
	s.absorb<2>(first);
	s.absorb<2>(second);
	s.absorb<2>(third);
	return s.finish<2, 4>(24ULL << 56);
}

u64 siphash_4u64(const u64 first, const u64 second, const u64 third,
		 const u64 forth, const siphash_key_t *key)
{
	SipState s(key->key[0], key->key[1]);
	s.absorb<2>(first);
	s.absorb<2>(second);
	s.absorb<2>(third);
	s.absorb<2>(forth);
	return s.finish<2, 4>(32ULL << 56);
}

u64 siphash_1u32(const u32 first, const siphash_key_t *key)
{
	SipState s(key->key[0], key->key[1]);
	return s.finish<2, 4>((4ULL << 56) | first);
}

u64 siphash_3u32(const u32 first, const u32 second, const u32 third,
		 const siphash_key_t *key)
{
	SipState s(key->key[0], key->key[1]);
	s.absorb<2>((u64)second << 32 | first);
	return s.finish<2, 4>((12ULL << 56) | third);
}

u32 __hsiphash_unaligned(const void *data, size_t len, const hsiphash_key_t *key)
{
	return (u32)sip_buffer<1, 3>(data, len, key->key[0], key->key[1]);
}

u32 hsiphash_1u32(const u32 first, const hsiphash_key_t *key)
{
	SipState s(key->key[0], key->key[1]);
	return (u32)s.finish<1, 3>((4ULL << 56) | first);
}

u32 hsiphash_2u32(const u32 first, const u32 second, const hsiphash_key_t *key)
{
	SipState s(key->key[0], key->key[1]);
	s.absorb<1>((u64)second << 32 | first);
	return (u32)s.finish<1, 3>(8ULL << 56);
}

u32 hsiphash_3u32(const u32 first, const u32 second, const u32 third,
		  const hsiphash_key_t *key)
{
	SipState s(key->key[0], key->key[1]);
	s.absorb<1>((u64)second << 32 | first);
	return (u32)s.finish<1, 3>((12ULL << 56) | third);
}

u32 hsiphash_4u32(const u32 first, const u32 second, const u32 third,
		  const u32 forth, const hsiphash_key_t *key)
{
	SipState s(key->key[0], key->key[1]);
	s.absorb<1>((u64)second << 32 | first);
	s.absorb<1>((u64)forth << 32 | third);
	return (u32)s.finish<1, 3>(16ULL << 56);
}

} // extern "C"
