/*
 * LZO1X-1 compression, plain and LZO-RLE.
 *
 * The input is cut into blocks small enough that every back-reference
 * fits the far-match form. Within a block a 13-bit hash of the next four
 * bytes finds the last position that started with the same value; on a
 * hit the pending literals are flushed, the match is extended eight bytes
 * at a time and emitted in the shortest form that holds it. LZO-RLE adds
 * one instruction for runs of zero bytes, which memory pages are full of.
 *
 * One body serves the unchecked and the checked compressors: the checked
 * one tests every store against the output capacity (wide copies at their
 * full width), so both produce the same bytes whenever the output fits.
 */
#include <kavro/compiler.h>
#include <kavro/kernel.h>
#include <kavro/lzo.h>

namespace {

constexpr unsigned D_BITS = 13;
constexpr size_t D_SIZE = size_t(1) << D_BITS;
static_assert(D_SIZE * sizeof(u16) <= LZO1X_1_MEM_COMPRESS);

constexpr size_t M2_MAX_LEN = 8;
constexpr size_t M3_MAX_LEN = 33;
constexpr size_t M4_MAX_LEN = 9;
constexpr size_t M2_MAX_OFFSET = 0x0800;
constexpr size_t M3_MAX_OFFSET = 0x4000;
constexpr u8 M3_MARKER = 32;
constexpr u8 M4_MARKER = 16;
/*
 * Version 1 keeps the far distance with every bit set free, so a zero
 * run's 0xfc 0xff pair can never be read as a match.
 */
constexpr size_t M4_MAX_OFFSET_V0 = 0xbfff;
constexpr size_t M4_MAX_OFFSET_V1 = 0xbffe;

constexpr size_t MIN_ZERO_RUN_LENGTH = 4;
constexpr size_t MAX_ZERO_RUN_LENGTH = 2047 + MIN_ZERO_RUN_LENGTH;

/* Leave at least this much input after the scan for the wide loads. */
constexpr size_t TAIL_MARGIN = 20;

inline u32 load32(const u8 *p)
{
	u32 v;
	__builtin_memcpy(&v, p, 4);
	return v;
}

inline u64 load64(const u8 *p)
{
	u64 v;
	__builtin_memcpy(&v, p, 8);
	return v;
}

template <bool Safe> struct Output {
	u8 *op;
	u8 *const end;

	/* Room for n more bytes at op (always, for the unchecked variant). */
	bool room(size_t n) const { return !Safe || n <= (size_t)(end - op); }
};

/*
 * Literal run of t bytes from ii: 1-3 ride in the previous instruction's
 * L field, the rest get a length byte (or an extended length) first.
 */
template <bool Safe>
bool emit_literals(Output<Safe> &o, const u8 *ii, size_t t, signed char state_offset)
{
	u8 *&op = o.op;

	if (t <= 3) {
		if (!o.room(4))
			return false;
		op[state_offset] |= (u8)t;
		__builtin_memcpy(op, ii, 4);
		op += t;
		return true;
	}
	if (t <= 16) {
		if (!o.room(17))
			return false;
		*op++ = (u8)(t - 3);
		__builtin_memcpy(op, ii, 8);
		__builtin_memcpy(op + 8, ii + 8, 8);
		op += t;
		return true;
	}
	if (t <= 18) {
		if (!o.room(1))
			return false;
		*op++ = (u8)(t - 3);
	} else {
		size_t tt = t - 18;
		if (!o.room(1))
			return false;
		*op++ = 0;
		while (tt > 255) {
			tt -= 255;
			if (!o.room(1))
				return false;
			*op++ = 0;
		}
		if (!o.room(1))
			return false;
		*op++ = (u8)tt;
	}
	do {
		if (!o.room(16))
			return false;
		__builtin_memcpy(op, ii, 16);
		op += 16;
		ii += 16;
		t -= 16;
	} while (t >= 16);
	if (t) {
		if (!o.room(t))
			return false;
		while (t--)
			*op++ = *ii++;
	}
	return true;
}

/* A length beyond the direct field: the marker byte, 255-steps, the rest. */
template <bool Safe> bool emit_extended(Output<Safe> &o, u8 marker, size_t len)
{
	if (!o.room(1))
		return false;
	*o.op++ = marker;
	while (len > 255) {
		len -= 255;
		if (!o.room(1))
			return false;
		*o.op++ = 0;
	}
	if (!o.room(1))
		return false;
	*o.op++ = (u8)len;
	return true;
}

/*
 * Compresses one block. ti literals of earlier blocks are still pending
 * just before `in`. Returns the number of literals left pending at the
 * end of the block (tail included), or -1 when the output is full.
 */
template <bool Safe>
ssize_t compress_block(const u8 *in, size_t in_len, Output<Safe> &o, size_t ti, u16 *dict,
		       signed char *state_offset, u8 version)
{
	const u8 *const in_end = in + in_len;
	const u8 *const ip_end = in + in_len - TAIL_MARGIN;
	const u8 *ip = in;
	const u8 *ii = in;

	ip += ti < 4 ? 4 - ti : 0;

	for (bool skip = true;;) {
		const u8 *m_pos = nullptr;
		size_t run_length = 0;

		/* Skip faster the longer nothing matched; not right after an instruction. */
		if (skip)
			ip += 1 + ((size_t)(ip - ii) >> 5);
		skip = true;
		if (ip >= ip_end)
			break;
		u32 dv = load32(ip);

		if (dv == 0 && version) {
			size_t limit = kmin<size_t>((size_t)(ip_end - ip), MAX_ZERO_RUN_LENGTH + 1);
			size_t n = MIN_ZERO_RUN_LENGTH;

			while (n + 32 <= limit && !(load64(ip + n) | load64(ip + n + 8) |
						    load64(ip + n + 16) | load64(ip + n + 24)))
				n += 32;
			while (n + 8 <= limit && !load64(ip + n))
				n += 8;
			while (n < limit && !ip[n])
				n++;
			run_length = kmin(n, MAX_ZERO_RUN_LENGTH);
		} else {
			size_t slot = (u32)(dv * 0x1824429du) >> (32 - D_BITS);
			m_pos = in + dict[slot];
			dict[slot] = (u16)(ip - in);
			if (dv != load32(m_pos))
				continue;
		}

		ii -= ti;
		ti = 0;
		if (size_t t = (size_t)(ip - ii); t && !emit_literals(o, ii, t, *state_offset))
			return -1;

		if (run_length) {
			ip += run_length;
			run_length -= MIN_ZERO_RUN_LENGTH;
			if (!o.room(4))
				return -1;
			o.op[0] = (u8)(0x18 | (run_length & 7));
			o.op[1] = 0xfc;
			o.op[2] = 0xff;
			o.op[3] = (u8)(run_length >> 3);
			o.op += 4;
			*state_offset = -3;
			ii = ip;
			skip = false;
			continue;
		}

		size_t m_len = 4;
		while (ip + m_len < ip_end) {
			u64 v = load64(ip + m_len) ^ load64(m_pos + m_len);
			if (v) {
				m_len += (size_t)__builtin_ctzll(v) / 8;
				break;
			}
			m_len += 8;
		}

		size_t m_off = (size_t)(ip - m_pos);
		ip += m_len;
		if (m_len <= M2_MAX_LEN && m_off <= M2_MAX_OFFSET) {
			m_off -= 1;
			if (!o.room(2))
				return -1;
			*o.op++ = (u8)(((m_len - 1) << 5) | ((m_off & 7) << 2));
			*o.op++ = (u8)(m_off >> 3);
		} else if (m_off <= M3_MAX_OFFSET) {
			m_off -= 1;
			if (m_len <= M3_MAX_LEN) {
				if (!o.room(1))
					return -1;
				*o.op++ = (u8)(M3_MARKER | (m_len - 2));
			} else if (!emit_extended(o, M3_MARKER, m_len - M3_MAX_LEN)) {
				return -1;
			}
			if (!o.room(2))
				return -1;
			*o.op++ = (u8)(m_off << 2);
			*o.op++ = (u8)(m_off >> 6);
		} else {
			m_off -= 0x4000;
			u8 marker = (u8)(M4_MARKER | ((m_off >> 11) & 8));
			if (m_len <= M4_MAX_LEN) {
				if (!o.room(1))
					return -1;
				*o.op++ = (u8)(marker | (m_len - 2));
			} else {
				/*
				 * 261-264 bytes at such a distance would encode as
				 * 0x18 0xfc..0xff 0xfc|L ..., which LZO-RLE reads as a
				 * zero run: leave the rest for the next instruction.
				 */
				if (version && (m_off & 0x403f) == 0x403f && m_len >= 261 && m_len <= 264) {
					ip -= m_len - 260;
					m_len = 260;
				}
				if (!emit_extended(o, marker, m_len - M4_MAX_LEN))
					return -1;
			}
			if (!o.room(2))
				return -1;
			*o.op++ = (u8)(m_off << 2);
			*o.op++ = (u8)(m_off >> 6);
		}
		*state_offset = -2;
		ii = ip;
		skip = false;
	}
	return in_end - (ii - ti);
}

template <bool Safe>
int compress(const unsigned char *in, size_t in_len, unsigned char *out, size_t *out_len,
	     void *wrkmem, int version)
{
	Output<Safe> o{out, out + (Safe ? *out_len : 0)};
	const u8 *ip = in;
	size_t l = in_len, t = 0;
	signed char state_offset = -2;
	size_t m4_max_offset = M4_MAX_OFFSET_V0;
	u16 *dict = static_cast<u16 *>(wrkmem);

	/* A plain stream never starts with 17 unless it is empty: the version tag. */
	if (version) {
		if (!o.room(2))
			return LZO_E_OUTPUT_OVERRUN;
		*o.op++ = 17;
		*o.op++ = (u8)version;
		m4_max_offset = M4_MAX_OFFSET_V1;
	}
	u8 *const data_start = o.op;

	while (l > TAIL_MARGIN) {
		size_t ll = kmin(l, m4_max_offset + 1);
		/* Too little for a block: it joins the literals of the tail. */
		if (t + ll < 32)
			break;
		__builtin_memset(dict, 0, D_SIZE * sizeof(*dict));
		ssize_t left = compress_block(ip, ll, o, t, dict, &state_offset, (u8)version);
		if (left < 0)
			return LZO_E_OUTPUT_OVERRUN;
		t = (size_t)left;
		ip += ll;
		l -= ll;
	}
	t += l;

	if (t) {
		const u8 *ii = in + in_len - t;
		if (o.op == data_start && t <= 238) {
			if (!o.room(1 + t))
				return LZO_E_OUTPUT_OVERRUN;
			*o.op++ = (u8)(17 + t);
		} else if (t <= 3) {
			if (!o.room(t))
				return LZO_E_OUTPUT_OVERRUN;
			o.op[state_offset] |= (u8)t;
		} else if (t <= 18) {
			if (!o.room(1 + t))
				return LZO_E_OUTPUT_OVERRUN;
			*o.op++ = (u8)(t - 3);
		} else if (!emit_extended(o, 0, t - 18)) {
			return LZO_E_OUTPUT_OVERRUN;
		}
		if (!o.room(t))
			return LZO_E_OUTPUT_OVERRUN;
		__builtin_memcpy(o.op, ii, t);
		o.op += t;
	}

	if (!o.room(3))
		return LZO_E_OUTPUT_OVERRUN;
	*o.op++ = M4_MARKER | 1;
	*o.op++ = 0;
	*o.op++ = 0;
	*out_len = (size_t)(o.op - out);
	return LZO_E_OK;
}

} // namespace

extern "C" {

int lzogeneric1x_1_compress(const unsigned char *in, size_t in_len, unsigned char *out,
			    size_t *out_len, void *wrkmem, const unsigned char bitstream_version)
{
	return compress<false>(in, in_len, out, out_len, wrkmem, bitstream_version);
}

int lzogeneric1x_1_compress_safe(const unsigned char *in, size_t in_len, unsigned char *out,
				 size_t *out_len, void *wrkmem,
				 const unsigned char bitstream_version)
{
	return compress<true>(in, in_len, out, out_len, wrkmem, bitstream_version);
}

int lzo1x_1_compress(const unsigned char *in, size_t in_len, unsigned char *out,
		     size_t *out_len, void *wrkmem)
{
	return compress<false>(in, in_len, out, out_len, wrkmem, 0);
}

int lzorle1x_1_compress(const unsigned char *in, size_t in_len, unsigned char *out,
			size_t *out_len, void *wrkmem)
{
	return compress<false>(in, in_len, out, out_len, wrkmem, LZO_VERSION_RLE);
}

int lzo1x_1_compress_safe(const unsigned char *in, size_t in_len, unsigned char *out,
			  size_t *out_len, void *wrkmem)
{
	return compress<true>(in, in_len, out, out_len, wrkmem, 0);
}

int lzorle1x_1_compress_safe(const unsigned char *in, size_t in_len, unsigned char *out,
			     size_t *out_len, void *wrkmem)
{
	return compress<true>(in, in_len, out, out_len, wrkmem, LZO_VERSION_RLE);
}

} // extern "C"
