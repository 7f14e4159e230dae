/*
 * LZMA2 and LZMA decoding for the .xz decoder.
 *
 * Each compressed LZMA2 chunk (at most 64 KiB) is gathered whole before
 * it is decoded, so the range decoder never runs out of input in the
 * middle of a symbol and needs no resumable state below the symbol
 * level. Output can still stop at any byte: a match cut short by a full
 * output buffer is finished on the next call.
 */
#include <kavro/gfp_types.h>
#include <kavro/kernel.h>
#include <kavro/slab.h>

#include "xz_private.h"

namespace {

constexpr int STATES = 12;
constexpr int LIT_STATES = 7;
constexpr int POS_STATES_MAX = 1 << 4;
constexpr int DIST_STATES = 4;
constexpr int DIST_SLOTS = 64;
constexpr int DIST_MODEL_START = 4;
constexpr int DIST_MODEL_END = 14;
constexpr int FULL_DISTANCES = 1 << (DIST_MODEL_END / 2);
constexpr int ALIGN_BITS = 4;
constexpr int MATCH_LEN_MIN = 2;
constexpr int LEN_LOW_BITS = 3, LEN_MID_BITS = 3, LEN_HIGH_BITS = 8;
constexpr int LITERAL_CODERS_MAX = 1 << 4;
constexpr int LITERAL_CODER_SIZE = 0x300;
constexpr u16 PROB_INIT = 1 << 10;
constexpr u32 RC_TOP = 1U << 24;

struct LenDecoder {
	u16 choice;
	u16 choice2;
	u16 low[POS_STATES_MAX][1 << LEN_LOW_BITS];
	u16 mid[POS_STATES_MAX][1 << LEN_MID_BITS];
	u16 high[1 << LEN_HIGH_BITS];
};

/* Every probability, laid out so that one loop can reset them all. */
struct Probs {
	u16 is_match[STATES][POS_STATES_MAX];
	u16 is_rep[STATES];
	u16 is_rep0[STATES];
	u16 is_rep1[STATES];
	u16 is_rep2[STATES];
	u16 is_rep0_long[STATES][POS_STATES_MAX];
	u16 dist_slot[DIST_STATES][DIST_SLOTS];
	u16 dist_special[FULL_DISTANCES - DIST_MODEL_END];
	u16 dist_align[1 << ALIGN_BITS];
	LenDecoder match_len;
	LenDecoder rep_len;
	u16 literal[LITERAL_CODERS_MAX][LITERAL_CODER_SIZE];
};

/* A range decoder over one whole buffered chunk. */
struct RangeDecoder {
	const u8 *in;
	size_t pos, size;
	u32 range, code;
	bool overrun;

	u8 next()
	{
		if (pos < size)
			return in[pos++];
		overrun = true;
		return 0;
	}

	/* The first byte of an LZMA range-coded stream is always zero. */
	bool init(const u8 *buf, size_t len)
	{
		in = buf;
		pos = 0;
		size = len;
		overrun = false;
		range = 0xffffffff;
		code = 0;
		if (next() != 0)
			return false;
		for (int i = 0; i < 4; i++)
			code = (code << 8) | next();
		return !overrun && code != 0xffffffff;
	}

	void normalize()
	{
		if (range < RC_TOP) {
			range <<= 8;
			code = (code << 8) | next();
		}
	}

	unsigned bit(u16 *prob)
	{
		normalize();
		u32 bound = (range >> 11) * *prob;
		if (code < bound) {
			range = bound;
			*prob += ((1 << 11) - *prob) >> 5;
			return 0;
		}
		range -= bound;
		code -= bound;
		*prob -= *prob >> 5;
		return 1;
	}

	u32 bittree(u16 *probs, u32 limit)
	{
		u32 symbol = 1;
		do
			symbol = (symbol << 1) | bit(&probs[symbol]);
		while (symbol < limit);
		return symbol - limit;
	}

	/* Reverse bit tree: least significant bit first, added into *dest. */
	void bittree_reverse(u16 *probs, u32 *dest, u32 bits)
	{
		u32 symbol = 1;
		for (u32 i = 0; i < bits; i++) {
			u32 b = bit(&probs[symbol]);
			symbol = (symbol << 1) | b;
			*dest += b << i;
		}
	}

	void direct(u32 *dest, u32 count)
	{
		while (count--) {
			normalize();
			range >>= 1;
			code -= range;
			u32 mask = 0U - (code >> 31);
			code += range & mask;
			*dest = (*dest << 1) + (mask + 1);
		}
	}

	bool finished() const { return code == 0 && pos == size && !overrun; }
};

/*
 * The dictionary. In single-call mode it is the caller's output buffer
 * itself and never wraps; otherwise it is a circular buffer whose new
 * bytes are copied out after every decoding pass.
 */
struct Dictionary {
	u8 *buf;
	size_t start;	 /* first byte not yet copied to the output */
	size_t pos;	 /* next byte to write */
	size_t full;	 /* bytes that distances may reach back into */
	size_t limit;	 /* writes stop here for this pass */
	size_t end;	 /* size of the usable buffer */
	size_t size;	 /* size the stream asked for */
	size_t allocated;
	u64 total;	 /* bytes since the last dictionary reset */

	bool has_space() const { return pos < limit; }

	u8 get(u32 dist) const
	{
		size_t off = pos - dist - 1;
		if (dist >= pos)
			off += end;
		return full > 0 ? buf[off] : 0;
	}

	void put(u8 byte)
	{
		buf[pos++] = byte;
		total++;
		if (full < pos)
			full = pos;
	}

	/*
	 * Copies up to *len bytes from dist + 1 back; false if dist reaches
	 * before the data. The caller accounts for total and full.
	 */
	bool repeat(u32 *len, u32 dist)
	{
		if (dist >= full || dist >= size)
			return false;
		size_t left = min((size_t)*len, limit - pos);
		*len -= (u32)left;
		size_t back = pos - dist - 1;
		if (dist >= pos)
			back += end;
		while (left--) {
			buf[pos++] = buf[back++];
			if (back == end)
				back = 0;
		}
		return true;
	}
};

enum class ChunkState : u8 {
	CONTROL,
	UNCOMPRESSED_1,
	UNCOMPRESSED_2,
	COMPRESSED_0,
	COMPRESSED_1,
	PROPERTIES,
	LZMA_GATHER,
	LZMA_RUN,
	COPY,
};

} // namespace

struct xz_dec_lzma2 {
	enum xz_mode mode;
	u32 dict_max;
	Dictionary dict;
	RangeDecoder rc;
	Probs probs;

	/* LZMA coder state. */
	u32 rep0, rep1, rep2, rep3;
	u32 state;
	u32 len; /* bytes of a match still to copy */
	u32 lc, literal_pos_mask, pos_mask;

	/* LZMA2 chunk state. */
	ChunkState next;
	u32 uncompressed;
	u32 compressed;
	u8 control;
	bool need_dict_reset;
	bool need_props;

	u8 *chunk;
	size_t chunk_fill;
};

namespace {

void lzma_reset(xz_dec_lzma2 *s)
{
	s->state = 0;
	s->rep0 = s->rep1 = s->rep2 = s->rep3 = 0;
	s->len = 0;
	u16 *p = reinterpret_cast<u16 *>(&s->probs);
	for (size_t i = 0; i < sizeof(s->probs) / sizeof(u16); i++)
		p[i] = PROB_INIT;
}

bool lzma_props(xz_dec_lzma2 *s, u8 props)
{
	if (props > (4 * 5 + 4) * 9 + 8)
		return false;
	u32 pb = props / (9 * 5);
	props -= pb * 9 * 5;
	u32 lp = props / 9;
	u32 lc = props - lp * 9;
	/* LZMA2 keeps lc + lp within four, which bounds the literal coders. */
	if (lc + lp > 4)
		return false;
	s->pos_mask = (1U << pb) - 1;
	s->literal_pos_mask = (1U << lp) - 1;
	s->lc = lc;
	return true;
}

void dict_reset(xz_dec_lzma2 *s, struct xz_buf *b)
{
	Dictionary &d = s->dict;
	if (s->mode == XZ_SINGLE) {
		d.buf = b->out + b->out_pos;
		d.end = b->out_size - b->out_pos;
	}
	d.start = d.pos = d.full = 0;
	d.limit = 0;
	d.total = 0;
	s->need_dict_reset = false;
}

/* Sets the pass's write limit from the room left in the output. */
void dict_limit(xz_dec_lzma2 *s, struct xz_buf *b, size_t want)
{
	Dictionary &d = s->dict;
	size_t room = s->mode == XZ_SINGLE ? d.end - d.pos
					    : min(d.end - d.pos, b->out_size - b->out_pos);
	d.limit = d.pos + min(room, want);
}

/* Hands the bytes written in this pass to the caller. */
void dict_flush(xz_dec_lzma2 *s, struct xz_buf *b)
{
	Dictionary &d = s->dict;
	size_t n = d.pos - d.start;
	if (s->mode != XZ_SINGLE && n)
		__builtin_memcpy(b->out + b->out_pos, d.buf + d.start, n);
	b->out_pos += n;
	if (d.pos == d.end && s->mode != XZ_SINGLE)
		d.pos = 0;
	d.start = d.pos;
}

u32 decode_len(xz_dec_lzma2 *s, LenDecoder *l, u32 pos_state)
{
	RangeDecoder &rc = s->rc;
	if (!rc.bit(&l->choice))
		return MATCH_LEN_MIN + rc.bittree(l->low[pos_state], 1 << LEN_LOW_BITS);
	if (!rc.bit(&l->choice2))
		return MATCH_LEN_MIN + (1 << LEN_LOW_BITS) +
		       rc.bittree(l->mid[pos_state], 1 << LEN_MID_BITS);
	return MATCH_LEN_MIN + (1 << LEN_LOW_BITS) + (1 << LEN_MID_BITS) +
	       rc.bittree(l->high, 1 << LEN_HIGH_BITS);
}

void decode_literal(xz_dec_lzma2 *s)
{
	Dictionary &d = s->dict;
	RangeDecoder &rc = s->rc;
	u32 prev = d.get(0);
	u32 low = (u32)d.total & s->literal_pos_mask;
	u16 *probs = s->probs.literal[(low << s->lc) + (prev >> (8 - s->lc))];
	u32 symbol;

	if (s->state < LIT_STATES) {
		symbol = rc.bittree(probs, 0x100);
	} else {
		/* After a match the byte at rep0 steers the first differing bit. */
		u32 match_byte = (u32)d.get(s->rep0) << 1;
		u32 offset = 0x100;
		symbol = 1;
		do {
			u32 match_bit = match_byte & offset;
			match_byte <<= 1;
			u32 i = offset + match_bit + symbol;
			if (rc.bit(&probs[i])) {
				symbol = (symbol << 1) | 1;
				offset &= match_bit;
			} else {
				symbol <<= 1;
				offset &= ~match_bit;
			}
		} while (symbol < 0x100);
		symbol -= 0x100;
	}
	d.put((u8)symbol);

	if (s->state < 4)
		s->state = 0;
	else if (s->state < 10)
		s->state -= 3;
	else
		s->state -= 6;
}

void decode_match(xz_dec_lzma2 *s, u32 pos_state)
{
	RangeDecoder &rc = s->rc;
	s->state = s->state < LIT_STATES ? 7 : 10;
	s->rep3 = s->rep2;
	s->rep2 = s->rep1;
	s->rep1 = s->rep0;
	s->len = decode_len(s, &s->probs.match_len, pos_state);

	u32 dist_state = min(s->len - MATCH_LEN_MIN, (u32)DIST_STATES - 1);
	u32 slot = rc.bittree(s->probs.dist_slot[dist_state], DIST_SLOTS);
	if (slot < DIST_MODEL_START) {
		s->rep0 = slot;
		return;
	}
	u32 limit = (slot >> 1) - 1;
	s->rep0 = 2 + (slot & 1);
	if (slot < DIST_MODEL_END) {
		s->rep0 <<= limit;
		rc.bittree_reverse(s->probs.dist_special + s->rep0 - slot - 1, &s->rep0, limit);
	} else {
		rc.direct(&s->rep0, limit - ALIGN_BITS);
		s->rep0 <<= ALIGN_BITS;
		rc.bittree_reverse(s->probs.dist_align, &s->rep0, ALIGN_BITS);
	}
}

void decode_rep_match(xz_dec_lzma2 *s, u32 pos_state)
{
	RangeDecoder &rc = s->rc;
	u32 tmp;
	if (!rc.bit(&s->probs.is_rep0[s->state])) {
		if (!rc.bit(&s->probs.is_rep0_long[s->state][pos_state])) {
			/* A single byte from rep0. */
			s->state = s->state < LIT_STATES ? 9 : 11;
			s->len = 1;
			return;
		}
	} else {
		if (!rc.bit(&s->probs.is_rep1[s->state])) {
			tmp = s->rep1;
		} else {
			if (!rc.bit(&s->probs.is_rep2[s->state])) {
				tmp = s->rep2;
			} else {
				tmp = s->rep3;
				s->rep3 = s->rep2;
			}
			s->rep2 = s->rep1;
		}
		s->rep1 = s->rep0;
		s->rep0 = tmp;
	}
	s->state = s->state < LIT_STATES ? 8 : 11;
	s->len = decode_len(s, &s->probs.rep_len, pos_state);
}

/* Decodes until the pass limit or the chunk's uncompressed size is reached. */
bool lzma_main(xz_dec_lzma2 *s)
{
	Dictionary &d = s->dict;
	RangeDecoder &rc = s->rc;

	if (s->len && d.has_space()) {
		size_t before = d.pos;
		if (!d.repeat(&s->len, s->rep0))
			return false;
		d.total += d.pos - before;
		if (d.full < d.pos)
			d.full = d.pos;
	}

	while (d.has_space() && !rc.overrun) {
		u32 pos_state = (u32)d.total & s->pos_mask;
		if (!rc.bit(&s->probs.is_match[s->state][pos_state])) {
			decode_literal(s);
			continue;
		}
		if (rc.bit(&s->probs.is_rep[s->state])) {
			if (d.full == 0)
				return false;
			decode_rep_match(s, pos_state);
		} else {
			decode_match(s, pos_state);
			/* The end marker has no place inside an LZMA2 chunk. */
			if (s->rep0 == 0xffffffff)
				return false;
		}
		size_t before = d.pos;
		if (!d.repeat(&s->len, s->rep0))
			return false;
		d.total += d.pos - before;
		if (d.full < d.pos)
			d.full = d.pos;
	}
	rc.normalize();
	return !rc.overrun;
}

inline size_t avail(const struct xz_buf *b) { return b->in_size - b->in_pos; }

} // namespace

xz_dec_lzma2 *xz_dec_lzma2_create(enum xz_mode mode, u32 dict_max)
{
	xz_dec_lzma2 *s = static_cast<xz_dec_lzma2 *>(kzalloc(sizeof(*s), GFP_KERNEL));
	if (!s)
		return nullptr;
	s->mode = mode;
	s->dict_max = dict_max;
	s->chunk = static_cast<u8 *>(kmalloc(LZMA2_CHUNK_MAX, GFP_KERNEL));
	if (!s->chunk)
		goto fail;
	if (mode == XZ_PREALLOC) {
		s->dict.buf = static_cast<u8 *>(kvmalloc(dict_max, GFP_KERNEL));
		if (!s->dict.buf)
			goto fail;
		s->dict.allocated = dict_max;
	}
	return s;
fail:
	kfree(s->chunk);
	kfree(s);
	return nullptr;
}

enum xz_ret xz_dec_lzma2_reset(xz_dec_lzma2 *s, u8 props)
{
	if (props > 39)
		return XZ_OPTIONS_ERROR;
	/* Dictionary sizes are 2^n or 3 * 2^(n-1), from 4 KiB to 4 GiB - 1. */
	u64 size = props == 40 ? 0xffffffffULL : (u64)(2 | (props & 1)) << (props / 2 + 11);
	s->dict.size = (size_t)size;

	if (s->mode != XZ_SINGLE) {
		if (size > s->dict_max)
			return XZ_MEMLIMIT_ERROR;
		s->dict.end = (size_t)size;
		if (s->mode == XZ_DYNALLOC && s->dict.allocated < size) {
			kvfree(s->dict.buf);
			s->dict.buf = static_cast<u8 *>(kvmalloc((size_t)size, GFP_KERNEL));
			if (!s->dict.buf) {
				s->dict.allocated = 0;
				return XZ_MEM_ERROR;
			}
			s->dict.allocated = (size_t)size;
		}
	}
	s->next = ChunkState::CONTROL;
	s->need_dict_reset = true;
	s->need_props = true;
	s->len = 0;
	s->chunk_fill = 0;
	return XZ_OK;
}

enum xz_ret xz_dec_lzma2_run(xz_dec_lzma2 *s, struct xz_buf *b)
{
	for (;;) {
		switch (s->next) {
		case ChunkState::CONTROL: {
			if (!avail(b))
				return XZ_OK;
			u8 c = b->in[b->in_pos++];
			if (c == 0x00)
				return XZ_STREAM_END;
			if (c >= 0xe0 || c == 0x01) {
				s->need_props = true;
				dict_reset(s, b);
			} else if (s->need_dict_reset) {
				return XZ_DATA_ERROR;
			}
			s->control = c;
			if (c >= 0x80) {
				s->uncompressed = (u32)(c & 0x1f) << 16;
				s->next = ChunkState::UNCOMPRESSED_1;
				if (c >= 0xc0) {
					s->need_props = false;
				} else if (s->need_props) {
					return XZ_DATA_ERROR;
				} else if (c >= 0xa0) {
					lzma_reset(s);
				}
			} else {
				if (c > 0x02)
					return XZ_DATA_ERROR;
				s->next = ChunkState::COMPRESSED_0;
			}
			break;
		}
		case ChunkState::UNCOMPRESSED_1:
			if (!avail(b))
				return XZ_OK;
			s->uncompressed += (u32)b->in[b->in_pos++] << 8;
			s->next = ChunkState::UNCOMPRESSED_2;
			break;
		case ChunkState::UNCOMPRESSED_2:
			if (!avail(b))
				return XZ_OK;
			s->uncompressed += (u32)b->in[b->in_pos++] + 1;
			s->next = ChunkState::COMPRESSED_0;
			break;
		case ChunkState::COMPRESSED_0:
			if (!avail(b))
				return XZ_OK;
			s->compressed = (u32)b->in[b->in_pos++] << 8;
			s->next = ChunkState::COMPRESSED_1;
			break;
		case ChunkState::COMPRESSED_1:
			if (!avail(b))
				return XZ_OK;
			s->compressed += (u32)b->in[b->in_pos++] + 1;
			if (s->control < 0x80) {
				/* An uncompressed chunk: its size is the compressed size. */
				s->uncompressed = s->compressed;
				s->next = ChunkState::COPY;
			} else {
				s->next = s->control >= 0xc0 ? ChunkState::PROPERTIES
							     : ChunkState::LZMA_GATHER;
				s->chunk_fill = 0;
			}
			break;
		case ChunkState::PROPERTIES:
			if (!avail(b))
				return XZ_OK;
			if (!lzma_props(s, b->in[b->in_pos++]))
				return XZ_DATA_ERROR;
			lzma_reset(s);
			s->next = ChunkState::LZMA_GATHER;
			break;
		case ChunkState::LZMA_GATHER: {
			size_t n = min(avail(b), (size_t)s->compressed - s->chunk_fill);
			__builtin_memcpy(s->chunk + s->chunk_fill, b->in + b->in_pos, n);
			b->in_pos += n;
			s->chunk_fill += n;
			if (s->chunk_fill < s->compressed)
				return XZ_OK;
			if (!s->rc.init(s->chunk, s->compressed))
				return XZ_DATA_ERROR;
			s->next = ChunkState::LZMA_RUN;
			break;
		}
		case ChunkState::LZMA_RUN: {
			dict_limit(s, b, s->uncompressed);
			size_t before = s->dict.pos;
			bool ok = lzma_main(s);
			s->uncompressed -= (u32)(s->dict.pos - before);
			dict_flush(s, b);
			if (!ok)
				return XZ_DATA_ERROR;
			if (s->uncompressed == 0) {
				if (s->len || !s->rc.finished())
					return XZ_DATA_ERROR;
				s->next = ChunkState::CONTROL;
				break;
			}
			/* The output is full: come back with more room. */
			return XZ_OK;
		}
		case ChunkState::COPY: {
			dict_limit(s, b, min((size_t)s->uncompressed, avail(b)));
			size_t n = s->dict.limit - s->dict.pos;
			if (!n)
				return XZ_OK;
			for (size_t i = 0; i < n; i++)
				s->dict.put(b->in[b->in_pos + i]);
			b->in_pos += n;
			s->uncompressed -= (u32)n;
			dict_flush(s, b);
			if (s->uncompressed == 0)
				s->next = ChunkState::CONTROL;
			break;
		}
		}
	}
}

void xz_dec_lzma2_end(xz_dec_lzma2 *s)
{
	if (!s)
		return;
	if (s->mode != XZ_SINGLE)
		kvfree(s->dict.buf);
	kfree(s->chunk);
	kfree(s);
}
