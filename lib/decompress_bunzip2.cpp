/*
 * bzip2 boot decompressor. Each block is decoded whole into a buffer of
 * one 32-bit entry per byte (Huffman, move-to-front and run-length
 * stages), the Burrows-Wheeler transform is undone by linking entries
 * through their upper 24 bits, and the block is delivered in pieces of
 * at most 4096 bytes with its CRC checked at the end.
 */
#include <kavro/decompress/generic.h>
#include <kavro/gfp_types.h>
#include <kavro/init.h>
#include <kavro/slab.h>

namespace {

constexpr int RETVAL_OK = 0;
constexpr int RETVAL_LAST_BLOCK = -1;
constexpr int RETVAL_NOT_BZIP_DATA = -2;
constexpr int RETVAL_OUT_OF_MEMORY = -6;
constexpr int RETVAL_DATA_ERROR = -5;
constexpr int RETVAL_UNEXPECTED_OUTPUT_EOF = -4;
constexpr int RETVAL_OBSOLETE_INPUT = -7;

constexpr int IOBUF_SIZE = 4096;
constexpr int GROUP_SIZE = 50;
constexpr int MAX_GROUPS = 6;
constexpr int MAX_HUFCODE_BITS = 20;
constexpr int MAX_SYMBOLS = 258;
constexpr int SYMBOL_RUNB = 1;
constexpr int MAX_SELECTORS = 32768;

struct Group {
	int min_len, max_len;
	u32 first_code[MAX_HUFCODE_BITS + 2];
	u32 first_idx[MAX_HUFCODE_BITS + 2];
	u32 count[MAX_HUFCODE_BITS + 2];
	u16 perm[MAX_SYMBOLS];
};

struct Bunzip {
	/* Input. */
	u8 *inbuf;
	long inbuf_count, inbuf_pos;
	long (*fill)(void *, unsigned long);
	bool input_done;
	u64 bits;
	int bit_count;

	u32 *dbuf;
	u32 dbuf_size;
	u32 crc_table[256];
	u32 header_crc, total_crc;

	u8 selectors[MAX_SELECTORS];
	u8 sym_to_byte[256];
	Group groups[MAX_GROUPS];
	u8 lengths[MAX_SYMBOLS];
	u32 dbuf_count;
	u32 orig_ptr;

	u32 get_bits(int n)
	{
		while (bit_count < n) {
			u8 byte = 0;
			if (inbuf_pos == inbuf_count && !input_done) {
				long got = fill(inbuf, IOBUF_SIZE);
				if (got <= 0) {
					input_done = true; /* sticky: all further bits are zero */
				} else {
					inbuf_count = got;
					inbuf_pos = 0;
				}
			}
			if (!input_done)
				byte = inbuf[inbuf_pos++];
			bits = (bits << 8) | byte;
			bit_count += 8;
		}
		bit_count -= n;
		return (u32)((bits >> bit_count) & ((1ULL << n) - 1));
	}
};

long __init nofill(void *, unsigned long)
{
	return -1;
}

bool __init build_group(Group *g, const u8 *lengths, int alpha)
{
	g->min_len = MAX_HUFCODE_BITS;
	g->max_len = 1;
	for (int i = 0; i < alpha; i++) {
		if (lengths[i] > g->max_len)
			g->max_len = lengths[i];
		if (lengths[i] < g->min_len)
			g->min_len = lengths[i];
	}
	int pp = 0;
	u32 code = 0;
	for (int len = g->min_len; len <= g->max_len; len++) {
		g->first_code[len] = code;
		g->first_idx[len] = (u32)pp;
		u32 n = 0;
		for (int s = 0; s < alpha; s++)
			if (lengths[s] == len)
				g->perm[pp++] = (u16)s, n++;
		g->count[len] = n;
		code = (code + n) << 1;
	}
	return true;
}

/* Reads one block into dbuf; RETVAL_LAST_BLOCK at the end-of-stream magic. */
int __init get_next_block(Bunzip *bd)
{
	u32 i = bd->get_bits(24), j = bd->get_bits(24);
	bd->header_crc = bd->get_bits(32);
	if (i == 0x177245 && j == 0x385090)
		return RETVAL_LAST_BLOCK;
	if (i != 0x314159 || j != 0x265359)
		return RETVAL_NOT_BZIP_DATA;
	if (bd->get_bits(1))
		return RETVAL_OBSOLETE_INPUT;
	bd->orig_ptr = bd->get_bits(24);
	if (bd->orig_ptr >= bd->dbuf_size)
		return RETVAL_DATA_ERROR;

	/* Which byte values occur, sixteen at a time. */
	int sym_total = 0;
	u32 used16 = bd->get_bits(16);
	for (int k = 0; k < 16; k++) {
		if (!(used16 & (0x8000 >> k)))
			continue;
		u32 used = bd->get_bits(16);
		for (int m = 0; m < 16; m++)
			if (used & (0x8000 >> m))
				bd->sym_to_byte[sym_total++] = (u8)(16 * k + m);
	}
	int alpha = sym_total + 2;

	int group_count = (int)bd->get_bits(3);
	if (group_count < 2 || group_count > MAX_GROUPS)
		return RETVAL_DATA_ERROR;
	int nsel = (int)bd->get_bits(15);
	if (!nsel)
		return RETVAL_DATA_ERROR;

	u8 mtf[MAX_GROUPS];
	for (int k = 0; k < group_count; k++)
		mtf[k] = (u8)k;
	for (int s = 0; s < nsel; s++) {
		int k = 0;
		while (bd->get_bits(1)) {
			if (++k >= group_count)
				return RETVAL_DATA_ERROR;
		}
		u8 v = mtf[k];
		for (; k > 0; k--)
			mtf[k] = mtf[k - 1];
		mtf[0] = v;
		bd->selectors[s] = v;
	}

	for (int g = 0; g < group_count; g++) {
		int len = (int)bd->get_bits(5);
		for (int s = 0; s < alpha; s++) {
			for (;;) {
				if (len < 1 || len > MAX_HUFCODE_BITS)
					return RETVAL_DATA_ERROR;
				if (!bd->get_bits(1))
					break;
				len += bd->get_bits(1) ? -1 : 1;
			}
			bd->lengths[s] = (u8)len;
		}
		build_group(&bd->groups[g], bd->lengths, alpha);
	}

	/* Huffman symbols through move-to-front and the first run-length stage. */
	u32 byte_count[256] = {};
	u8 mtf_sym[256];
	for (int k = 0; k < 256; k++)
		mtf_sym[k] = (u8)k;
	u64 run = 0, run_pos = 0;
	u32 dbuf_count = 0;
	int group_pos = 0, sel = 0;
	const Group *g = nullptr;

	for (;;) {
		if (!group_pos) {
			if (sel >= nsel)
				return RETVAL_DATA_ERROR;
			g = &bd->groups[bd->selectors[sel++]];
			group_pos = GROUP_SIZE;
		}
		group_pos--;

		int len = g->min_len;
		u32 code = bd->get_bits(len);
		int sym;
		for (;;) {
			if (len > g->max_len)
				return RETVAL_DATA_ERROR;
			u32 d = code - g->first_code[len];
			if (code >= g->first_code[len] && d < g->count[len]) {
				sym = g->perm[g->first_idx[len] + d];
				break;
			}
			code = (code << 1) | bd->get_bits(1);
			len++;
		}
		if (sym >= MAX_SYMBOLS)
			return RETVAL_DATA_ERROR;

		if (sym <= SYMBOL_RUNB) {
			/* Bijective base two: RUNA adds the weight, RUNB twice it. */
			if (!run_pos) {
				run_pos = 1;
				run = 0;
			}
			run += run_pos << sym;
			if (run > bd->dbuf_size)
				return RETVAL_DATA_ERROR;
			run_pos <<= 1;
			continue;
		}
		if (run_pos) {
			run_pos = 0;
			if (dbuf_count + run >= bd->dbuf_size)
				return RETVAL_DATA_ERROR;
			u8 uc = bd->sym_to_byte[mtf_sym[0]];
			byte_count[uc] += (u32)run;
			while (run--)
				bd->dbuf[dbuf_count++] = uc;
		}
		if (sym > sym_total)
			break; /* end of block */

		if (dbuf_count >= bd->dbuf_size)
			return RETVAL_DATA_ERROR;
		int k = sym - 1;
		u8 v = mtf_sym[k];
		for (; k > 0; k--)
			mtf_sym[k] = mtf_sym[k - 1];
		mtf_sym[0] = v;
		u8 uc = bd->sym_to_byte[v];
		byte_count[uc]++;
		bd->dbuf[dbuf_count++] = uc;
	}

	/* The inverse transform: link every entry to its successor. */
	u32 sum = 0;
	for (int k = 0; k < 256; k++) {
		u32 n = byte_count[k];
		byte_count[k] = sum;
		sum += n;
	}
	for (u32 k = 0; k < dbuf_count; k++) {
		u8 uc = (u8)bd->dbuf[k];
		bd->dbuf[byte_count[uc]] |= k << 8;
		byte_count[uc]++;
	}
	if (dbuf_count && bd->orig_ptr >= dbuf_count)
		return RETVAL_DATA_ERROR;
	bd->dbuf_count = dbuf_count;
	return RETVAL_OK;
}

} // namespace

extern "C" int __init bunzip2(unsigned char *buf, long len, long (*fill)(void *, unsigned long),
			      long (*flush)(void *, unsigned long), unsigned char *outbuf,
			      long *pos, void (*error)(const char *x))
{
	Bunzip *bd = nullptr;
	u8 *piece;
	u8 *inbuf;
	int i = RETVAL_OK;

	if (flush) {
		outbuf = static_cast<u8 *>(kmalloc(IOBUF_SIZE, GFP_KERNEL));
		if (!outbuf) {
			error("Could not allocate output buffer");
			return RETVAL_OUT_OF_MEMORY;
		}
	}
	if (buf) {
		inbuf = buf;
	} else {
		inbuf = static_cast<u8 *>(kmalloc(IOBUF_SIZE, GFP_KERNEL));
		if (!inbuf) {
			error("Could not allocate input buffer");
			i = RETVAL_OUT_OF_MEMORY;
			goto exit_0;
		}
	}

	bd = static_cast<Bunzip *>(kzalloc(sizeof(*bd), GFP_KERNEL));
	if (!bd) {
		i = RETVAL_OUT_OF_MEMORY;
		goto exit_1;
	}
	bd->inbuf = inbuf;
	bd->inbuf_count = buf ? len : 0;
	bd->fill = fill ? fill : nofill;
	for (u32 k = 0; k < 256; k++) {
		u32 c = k << 24;
		for (int b = 0; b < 8; b++)
			c = c & 0x80000000 ? (c << 1) ^ 0x04c11db7 : c << 1;
		bd->crc_table[k] = c;
	}

	/* "BZh" and the block-size digit. */
	{
		u32 magic = bd->get_bits(32);
		u32 digit = (magic & 0xff) - '0';
		if ((magic >> 8) != 0x425a68 || digit < 1 || digit > 9) {
			i = RETVAL_NOT_BZIP_DATA;
			goto exit_2;
		}
		bd->dbuf_size = 100000 * digit;
	}
	bd->dbuf = static_cast<u32 *>(kmalloc_array(bd->dbuf_size, sizeof(u32), GFP_KERNEL));
	if (!bd->dbuf) {
		i = RETVAL_OUT_OF_MEMORY;
		goto exit_2;
	}

	piece = flush ? outbuf : nullptr;
	for (;;) {
		i = get_next_block(bd);
		if (i == RETVAL_LAST_BLOCK) {
			if (bd->header_crc != bd->total_crc) {
				error("Data integrity error when decompressing.");
				i = -1;
			} else {
				i = RETVAL_OK;
			}
			break;
		}
		if (i != RETVAL_OK)
			break;

		/* Follow the links, undoing the final run-length stage. */
		u32 crc = ~0U;
		u32 link = bd->dbuf_count ? bd->dbuf[bd->orig_ptr] >> 8 : 0;
		u32 left = bd->dbuf_count;
		int last = -1, same = 0;
		size_t filled = 0;
		u8 *out = flush ? piece : outbuf;
		bool failed = false;

		auto emit = [&](u8 byte) -> bool {
			crc = (crc << 8) ^ bd->crc_table[(crc >> 24) ^ byte];
			out[filled++] = byte;
			if (filled == IOBUF_SIZE) {
				if (flush) {
					if (flush(out, IOBUF_SIZE) != IOBUF_SIZE)
						return false;
				} else {
					outbuf += IOBUF_SIZE;
					out = outbuf;
				}
				filled = 0;
			}
			return true;
		};

		while (left && !failed) {
			u32 entry = bd->dbuf[link];
			u8 cur = (u8)entry;
			link = entry >> 8;
			left--;
			if (same == 4) {
				/* A repeat count of further copies of the run's byte. */
				for (u32 r = 0; r < cur && !failed; r++)
					failed = !emit((u8)last);
				same = 0;
				last = -1;
				continue;
			}
			if (cur == last) {
				same++;
			} else {
				same = 1;
				last = cur;
			}
			failed = !emit(cur);
		}
		if (!failed && filled) {
			if (flush) {
				if (flush(out, filled) != (long)filled)
					failed = true;
			} else {
				outbuf += filled;
			}
		}
		if (failed) {
			i = RETVAL_UNEXPECTED_OUTPUT_EOF;
			error("Compressed file ends unexpectedly");
			break;
		}
		crc = ~crc;
		if (crc != bd->header_crc) {
			error("Data integrity error when decompressing.");
			i = -1;
			break;
		}
		bd->total_crc = ((bd->total_crc << 1) | (bd->total_crc >> 31)) ^ crc;
	}

	kfree(bd->dbuf);
exit_2:
	if (pos)
		*pos = bd->inbuf_pos;
	kfree(bd);
exit_1:
	if (!buf)
		kfree(inbuf);
exit_0:
	if (flush)
		kfree(outbuf);
	return i;
}
