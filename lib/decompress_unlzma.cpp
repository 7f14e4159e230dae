/*
 * LZMA boot decompressor: the 13-byte .lzma header (properties,
 * dictionary size, uncompressed size) and one range-coded stream.
 * Input comes through a 64 KiB buffer refilled by fill; output goes into
 * the caller's buffer or through a circular window handed to flush each
 * time it fills up.
 */
#include <kavro/decompress/generic.h>
#include <kavro/gfp_types.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/slab.h>

namespace {

constexpr long LZMA_IOBUF_SIZE = 0x10000;

constexpr int NUM_STATES = 12;
constexpr int POS_STATES_MAX = 16;
constexpr int LIT_STATES = 7;
constexpr u32 RC_TOP = 1U << 24;

/* Offsets into the flat probability array. */
constexpr int IS_MATCH = 0;
constexpr int IS_REP = IS_MATCH + NUM_STATES * POS_STATES_MAX;
constexpr int IS_REP_G0 = IS_REP + NUM_STATES;
constexpr int IS_REP_G1 = IS_REP_G0 + NUM_STATES;
constexpr int IS_REP_G2 = IS_REP_G1 + NUM_STATES;
constexpr int IS_REP_0_LONG = IS_REP_G2 + NUM_STATES;
constexpr int POS_SLOT = IS_REP_0_LONG + NUM_STATES * POS_STATES_MAX;
constexpr int SPEC_POS = POS_SLOT + 4 * 64;
constexpr int ALIGN = SPEC_POS + 128 - 14;
constexpr int LEN_CODER = ALIGN + 16;
constexpr int LEN_SIZE = 2 + 16 * 8 + 16 * 8 + 256;
constexpr int REP_LEN_CODER = LEN_CODER + LEN_SIZE;
constexpr int LITERAL = REP_LEN_CODER + LEN_SIZE;
static_assert(LITERAL == 1846);

struct Rc {
	u8 *buffer;
	u8 *ptr;
	u8 *end;
	long (*fill)(void *, unsigned long);
	void (*error)(const char *);
	u32 code, range;
	bool eof;

	u8 next()
	{
		if (ptr == end) {
			long n = fill(buffer, LZMA_IOBUF_SIZE);
			if (n <= 0) {
				if (!eof)
					error("unexpected EOF");
				eof = true;
				return 0;
			}
			ptr = buffer;
			end = buffer + n;
		}
		return *ptr++;
	}

	void normalize()
	{
		if (range < RC_TOP) {
			range <<= 8;
			code = (code << 8) | next();
		}
	}

	unsigned bit(u16 *p)
	{
		normalize();
		u32 bound = (range >> 11) * *p;
		if (code < bound) {
			range = bound;
			*p += ((1 << 11) - *p) >> 5;
			return 0;
		}
		range -= bound;
		code -= bound;
		*p -= *p >> 5;
		return 1;
	}

	u32 bittree(u16 *p, int bits)
	{
		u32 m = 1;
		for (int i = 0; i < bits; i++)
			m = (m << 1) | bit(p + m);
		return m - (1U << bits);
	}

	u32 direct(int bits)
	{
		u32 r = 0;
		while (bits--) {
			normalize();
			range >>= 1;
			r <<= 1;
			if (code >= range) {
				code -= range;
				r |= 1;
			}
		}
		return r;
	}
};

struct Window {
	u8 *buf;
	size_t size;
	size_t pos;
	u64 produced;
	u64 limit; /* the uncompressed size */
	long (*flush)(void *, unsigned long);
	bool failed;

	u8 peek(u32 dist) const
	{
		if (!produced)
			return 0;
		size_t i = dist < pos ? pos - dist - 1 : size + pos - dist - 1;
		return buf[i];
	}

	void put(u8 b)
	{
		buf[pos++] = b;
		produced++;
		/* A full window goes out before it is reused. */
		if (flush && pos == size) {
			if (flush(buf, size) != (long)size)
				failed = true;
			pos = 0;
		}
	}
};

u32 decode_len(Rc &rc, u16 *p, u32 pos_state)
{
	if (!rc.bit(p))
		return rc.bittree(p + 2 + pos_state * 8, 3);
	if (!rc.bit(p + 1))
		return 8 + rc.bittree(p + 2 + 16 * 8 + pos_state * 8, 3);
	return 16 + rc.bittree(p + 2 + 16 * 8 + 16 * 8, 8);
}

} // namespace

extern "C" int __init unlzma(unsigned char *buf, long in_len, long (*fill)(void *, unsigned long),
			     long (*flush)(void *, unsigned long), unsigned char *output,
			     long *posp, void (*error)(const char *x))
{
	Rc rc = {};
	Window wr = {};
	u16 *p = nullptr;
	u8 *inbuf;
	int ret = -1;
	u32 lc, lp, pb, pos_state_mask, literal_pos_mask, dict_size;
	u32 state = 0, rep0 = 1, rep1 = 1, rep2 = 1, rep3 = 1, num_probs;
	u64 dst_size = 0;
	u8 props;

	if (buf) {
		inbuf = buf;
	} else {
		inbuf = static_cast<u8 *>(kmalloc(LZMA_IOBUF_SIZE, GFP_KERNEL));
		if (!inbuf) {
			error("Could not allocate input buffer");
			goto exit_0;
		}
	}
	rc.buffer = inbuf;
	rc.ptr = inbuf;
	rc.end = inbuf + (buf ? in_len : 0);
	rc.fill = fill ? fill : [](void *, unsigned long) -> long { return -1; };
	rc.error = error;
	rc.range = 0xffffffff;

	/* The header comes through the same path, so it may straddle a refill. */
	props = rc.next();
	dict_size = 0;
	for (int i = 0; i < 4; i++)
		dict_size |= (u32)rc.next() << (8 * i);
	for (int i = 0; i < 8; i++)
		dst_size |= (u64)rc.next() << (8 * i);
	if (rc.eof)
		goto exit_1;
	if (props >= 9 * 5 * 5) {
		error("bad header");
		goto exit_1;
	}
	lc = props % 9;
	props /= 9;
	lp = props % 5;
	pb = props / 5;
	pos_state_mask = (1U << pb) - 1;
	literal_pos_mask = (1U << lp) - 1;
	if (dict_size == 0)
		dict_size = 1;

	wr.limit = dst_size;
	wr.flush = flush;
	if (output) {
		wr.buf = output;
		wr.size = (size_t)dst_size;
		wr.flush = nullptr;
	} else {
		wr.size = (size_t)min(dst_size, (u64)dict_size);
		wr.buf = static_cast<u8 *>(kvmalloc(wr.size ? wr.size : 1, GFP_KERNEL));
		if (!wr.buf)
			goto exit_1;
	}

	num_probs = LITERAL + (0x300U << (lc + lp));
	p = static_cast<u16 *>(kmalloc_array(num_probs, sizeof(u16), GFP_KERNEL));
	if (!p)
		goto exit_2;
	for (u32 i = 0; i < num_probs; i++)
		p[i] = 1 << 10;

	for (int i = 0; i < 5; i++)
		rc.code = (rc.code << 8) | rc.next();

	while (wr.produced < dst_size && !rc.eof && !wr.failed) {
		u32 pos_state = (u32)wr.produced & pos_state_mask;
		if (!rc.bit(&p[IS_MATCH + state * POS_STATES_MAX + pos_state])) {
			u8 prev = wr.peek(0);
			u16 *prob = p + LITERAL +
				    0x300 * ((((u32)wr.produced & literal_pos_mask) << lc) + (prev >> (8 - lc)));
			u32 sym = 1;
			if (state >= LIT_STATES) {
				u32 match_byte = wr.peek(rep0 - 1);
				do {
					u32 match_bit = (match_byte >> 7) & 1;
					match_byte <<= 1;
					u32 b = rc.bit(prob + ((1 + match_bit) << 8) + sym);
					sym = (sym << 1) | b;
					if (match_bit != b)
						break;
				} while (sym < 0x100);
			}
			while (sym < 0x100)
				sym = (sym << 1) | rc.bit(prob + sym);
			wr.put((u8)sym);
			state = state < 4 ? 0 : state < 10 ? state - 3 : state - 6;
			continue;
		}

		u32 len;
		if (rc.bit(&p[IS_REP + state])) {
			if (!rc.bit(&p[IS_REP_G0 + state])) {
				if (!rc.bit(&p[IS_REP_0_LONG + state * POS_STATES_MAX + pos_state])) {
					state = state < LIT_STATES ? 9 : 11;
					len = 1;
					goto copy;
				}
			} else {
				u32 dist;
				if (!rc.bit(&p[IS_REP_G1 + state])) {
					dist = rep1;
				} else {
					if (!rc.bit(&p[IS_REP_G2 + state])) {
						dist = rep2;
					} else {
						dist = rep3;
						rep3 = rep2;
					}
					rep2 = rep1;
				}
				rep1 = rep0;
				rep0 = dist;
			}
			len = 2 + decode_len(rc, p + REP_LEN_CODER, pos_state);
			state = state < LIT_STATES ? 8 : 11;
		} else {
			rep3 = rep2;
			rep2 = rep1;
			rep1 = rep0;
			len = 2 + decode_len(rc, p + LEN_CODER, pos_state);
			state = state < LIT_STATES ? 7 : 10;
			u32 slot = rc.bittree(p + POS_SLOT + min(len - 2, 3U) * 64, 6);
			if (slot >= 4) {
				u32 bits = (slot >> 1) - 1;
				u32 dist = (2 | (slot & 1)) << bits;
				if (slot < 14) {
					u16 *prob = p + SPEC_POS + dist - slot - 1;
					u32 m = 1;
					for (u32 i = 0; i < bits; i++) {
						u32 b = rc.bit(prob + m);
						m = (m << 1) | b;
						dist |= b << i;
					}
				} else {
					dist += rc.direct((int)bits - 4) << 4;
					u32 m = 1;
					for (u32 i = 0; i < 4; i++) {
						u32 b = rc.bit(p + ALIGN + m);
						m = (m << 1) | b;
						dist |= b << i;
					}
				}
				rep0 = dist + 1;
			} else {
				rep0 = slot + 1;
			}
			/* A distance of all ones is the end marker. */
			if (rep0 == 0)
				break;
		}
	copy:
		if (rep0 > dict_size || rep0 > wr.produced) {
			error("LZMA data is corrupt");
			goto exit_3;
		}
		while (len-- && wr.produced < dst_size && !wr.failed)
			wr.put(wr.peek(rep0 - 1));
	}

	if (wr.failed) {
		error("LZMA data is corrupt");
		goto exit_3;
	}
	if (rc.eof)
		goto exit_3;

	if (posp)
		*posp = rc.ptr - rc.buffer;
	ret = 0;
	if (flush && wr.pos && flush(wr.buf, wr.pos) != (long)wr.pos)
		ret = -1;
exit_3:
	kfree(p);
exit_2:
	if (!output)
		kvfree(wr.buf);
exit_1:
	if (!buf)
		kfree(inbuf);
exit_0:
	return ret;
}
