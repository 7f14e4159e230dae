/*
 * The .xz container: stream header, blocks (each a block header, LZMA2
 * data, padding and an integrity check), the index and the stream footer.
 * Headers are gathered into a small buffer before they are parsed; the
 * index is parsed byte by byte and compared against what the blocks
 * actually held.
 */
#include <kavro/crc32.h>
#include <kavro/gfp_types.h>
#include <kavro/kernel.h>
#include <kavro/slab.h>

#include "xz_private.h"

namespace {

constexpr u8 HEADER_MAGIC[6] = {0xfd, '7', 'z', 'X', 'Z', 0x00};
constexpr u8 FOOTER_MAGIC[2] = {'Y', 'Z'};
constexpr size_t STREAM_HEADER_SIZE = 12;
constexpr u64 VLI_MAX = ~0ULL >> 1;
constexpr u64 FILTER_LZMA2 = 0x21;

enum Check : u8 {
	CHECK_NONE = 0,
	CHECK_CRC32 = 1,
	CHECK_CRC64 = 4,
	CHECK_SHA256 = 10,
	CHECK_MAX = 15,
};

constexpr size_t check_size(u8 type)
{
	/* Sizes by the check type's group, as the format assigns them. */
	return type == 0 ? 0 : 4U << ((type - 1) / 3);
}

struct Crc64Table {
	u64 t[256];
};

constexpr Crc64Table make_crc64()
{
	Crc64Table tab{};
	for (u64 i = 0; i < 256; i++) {
		u64 c = i;
		for (int k = 0; k < 8; k++)
			c = (c >> 1) ^ ((c & 1) ? 0xc96c5795d7870f42ULL : 0);
		tab.t[i] = c;
	}
	return tab;
}

constexpr Crc64Table crc64_table = make_crc64();

u64 xz_crc64(const u8 *p, size_t n, u64 crc)
{
	crc = ~crc;
	while (n--)
		crc = crc64_table.t[(crc ^ *p++) & 0xff] ^ (crc >> 8);
	return ~crc;
}

u32 xz_crc32(const u8 *p, size_t n, u32 crc)
{
	return ~crc32_le(~crc, p, n);
}

inline u32 get_le32(const u8 *p)
{
	return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}

enum class Seq : u8 {
	STREAM_HEADER,
	BLOCK_START,
	BLOCK_HEADER,
	BLOCK_DATA,
	BLOCK_PADDING,
	BLOCK_CHECK,
	INDEX,
	INDEX_PADDING,
	INDEX_CRC32,
	STREAM_FOOTER,
	DONE,
};

enum class IndexSeq : u8 { COUNT, UNPADDED, UNCOMPRESSED };

} // namespace

struct xz_dec {
	enum xz_mode mode;
	Seq seq;
	bool allow_buf_error;
	u8 check_type;

	/* Header bytes gathered before parsing (block headers: up to 1024). */
	u8 temp[1024];
	size_t temp_pos, temp_size;

	/* The block being decoded. */
	u64 block_compressed_declared, block_uncompressed_declared;
	u64 block_compressed, block_uncompressed;
	u32 crc32;
	u64 crc64;

	/* What the blocks held, and what the index claims. */
	u64 blocks, sum_unpadded, sum_uncompressed;
	u64 index_count, index_unpadded, index_uncompressed;
	u64 index_size;
	IndexSeq index_seq;
	u64 vli;
	u32 vli_shift;
	u32 index_crc;

	xz_dec_lzma2 *lzma2;
};

namespace {

/* Gathers temp_size bytes into temp; true once they are all there. */
bool fill_temp(xz_dec *s, struct xz_buf *b)
{
	size_t n = min(b->in_size - b->in_pos, s->temp_size - s->temp_pos);
	__builtin_memcpy(s->temp + s->temp_pos, b->in + b->in_pos, n);
	b->in_pos += n;
	s->temp_pos += n;
	return s->temp_pos == s->temp_size;
}

void start_temp(xz_dec *s, size_t size)
{
	s->temp_pos = 0;
	s->temp_size = size;
}

/* One variable-length integer from a gathered header; false if malformed. */
bool read_vli(const u8 *buf, size_t *pos, size_t size, u64 *out)
{
	u64 v = 0;
	for (u32 shift = 0; shift < 63; shift += 7) {
		if (*pos >= size)
			return false;
		u8 byte = buf[(*pos)++];
		v |= (u64)(byte & 0x7f) << shift;
		if (!(byte & 0x80)) {
			/* A trailing zero byte would be a non-minimal encoding. */
			if (byte == 0 && shift != 0)
				return false;
			*out = v;
			return true;
		}
	}
	return false;
}

enum xz_ret parse_stream_header(xz_dec *s)
{
	if (__builtin_memcmp(s->temp, HEADER_MAGIC, sizeof(HEADER_MAGIC)))
		return XZ_FORMAT_ERROR;
	if (xz_crc32(s->temp + 6, 2, 0) != get_le32(s->temp + 8))
		return XZ_DATA_ERROR;
	if (s->temp[6] != 0 || s->temp[7] > CHECK_MAX)
		return XZ_OPTIONS_ERROR;
	s->check_type = s->temp[7];
	if (s->check_type != CHECK_NONE && s->check_type != CHECK_CRC32 &&
	    s->check_type != CHECK_CRC64)
		return XZ_UNSUPPORTED_CHECK;
	return XZ_OK;
}

enum xz_ret parse_block_header(xz_dec *s)
{
	size_t size = s->temp_size - 4;
	if (xz_crc32(s->temp, size, 0) != get_le32(s->temp + size))
		return XZ_DATA_ERROR;
	u8 flags = s->temp[1];
	size_t pos = 2;

	/* One filter only (LZMA2) and no reserved bits. */
	if (flags & 0x3f)
		return XZ_OPTIONS_ERROR;
	s->block_compressed_declared = VLI_MAX + 1;
	s->block_uncompressed_declared = VLI_MAX + 1;
	if (flags & 0x40) {
		if (!read_vli(s->temp, &pos, size, &s->block_compressed_declared) ||
		    s->block_compressed_declared == 0)
			return XZ_DATA_ERROR;
	}
	if (flags & 0x80) {
		if (!read_vli(s->temp, &pos, size, &s->block_uncompressed_declared))
			return XZ_DATA_ERROR;
	}

	u64 id, props_size;
	if (!read_vli(s->temp, &pos, size, &id) || !read_vli(s->temp, &pos, size, &props_size))
		return XZ_DATA_ERROR;
	if (id != FILTER_LZMA2 || props_size != 1)
		return XZ_OPTIONS_ERROR;
	if (pos >= size)
		return XZ_DATA_ERROR;
	u8 props = s->temp[pos++];

	while (pos < size)
		if (s->temp[pos++] != 0)
			return XZ_OPTIONS_ERROR;

	s->block_compressed = 0;
	s->block_uncompressed = 0;
	s->crc32 = 0;
	s->crc64 = 0;
	return xz_dec_lzma2_reset(s->lzma2, props);
}

enum xz_ret run_block_data(xz_dec *s, struct xz_buf *b)
{
	size_t in_start = b->in_pos, out_start = b->out_pos;
	enum xz_ret ret = xz_dec_lzma2_run(s->lzma2, b);
	size_t in_used = b->in_pos - in_start, out_used = b->out_pos - out_start;

	s->block_compressed += in_used;
	s->block_uncompressed += out_used;
	if (s->check_type == CHECK_CRC32)
		s->crc32 = xz_crc32(b->out + out_start, out_used, s->crc32);
	else if (s->check_type == CHECK_CRC64)
		s->crc64 = xz_crc64(b->out + out_start, out_used, s->crc64);

	if (s->block_compressed > s->block_compressed_declared ||
	    s->block_uncompressed > s->block_uncompressed_declared)
		return XZ_DATA_ERROR;
	if (ret != XZ_STREAM_END)
		return ret;
	if ((s->block_compressed_declared <= VLI_MAX &&
	     s->block_compressed != s->block_compressed_declared) ||
	    (s->block_uncompressed_declared <= VLI_MAX &&
	     s->block_uncompressed != s->block_uncompressed_declared))
		return XZ_DATA_ERROR;
	return XZ_STREAM_END;
}

enum xz_ret run_index(xz_dec *s, struct xz_buf *b)
{
	while (b->in_pos < b->in_size) {
		u8 byte = b->in[b->in_pos++];
		s->index_crc = xz_crc32(&byte, 1, s->index_crc);
		s->index_size++;
		s->vli |= (u64)(byte & 0x7f) << s->vli_shift;
		if (byte & 0x80) {
			s->vli_shift += 7;
			if (s->vli_shift >= 63)
				return XZ_DATA_ERROR;
			continue;
		}
		if (byte == 0 && s->vli_shift != 0)
			return XZ_DATA_ERROR;
		u64 v = s->vli;
		s->vli = 0;
		s->vli_shift = 0;
		switch (s->index_seq) {
		case IndexSeq::COUNT:
			if (v != s->blocks)
				return XZ_DATA_ERROR;
			s->index_count = v;
			s->index_seq = IndexSeq::UNPADDED;
			break;
		case IndexSeq::UNPADDED:
			s->index_unpadded += v;
			s->index_seq = IndexSeq::UNCOMPRESSED;
			break;
		case IndexSeq::UNCOMPRESSED:
			s->index_uncompressed += v;
			s->index_count--;
			s->index_seq = IndexSeq::UNPADDED;
			break;
		}
		if (s->index_count == 0 && s->index_seq == IndexSeq::UNPADDED)
			return XZ_STREAM_END;
	}
	return XZ_OK;
}

enum xz_ret dec_main(xz_dec *s, struct xz_buf *b)
{
	for (;;) {
		switch (s->seq) {
		case Seq::STREAM_HEADER: {
			if (!fill_temp(s, b))
				return XZ_OK;
			enum xz_ret ret = parse_stream_header(s);
			if (ret != XZ_OK)
				return ret;
			s->seq = Seq::BLOCK_START;
			break;
		}
		case Seq::BLOCK_START:
			if (b->in_pos == b->in_size)
				return XZ_OK;
			if (b->in[b->in_pos] == 0) {
				/* The index indicator: the blocks are over. */
				b->in_pos++;
				{
					/* The indicator byte is part of the index's CRC. */
					u8 zero = 0;
					s->index_crc = xz_crc32(&zero, 1, 0);
				}
				s->index_size = 1;
				s->index_seq = IndexSeq::COUNT;
				s->index_unpadded = s->index_uncompressed = 0;
				s->vli = 0;
				s->vli_shift = 0;
				s->seq = Seq::INDEX;
				break;
			}
			start_temp(s, ((size_t)b->in[b->in_pos] + 1) * 4);
			s->seq = Seq::BLOCK_HEADER;
			break;
		case Seq::BLOCK_HEADER: {
			if (!fill_temp(s, b))
				return XZ_OK;
			enum xz_ret ret = parse_block_header(s);
			if (ret != XZ_OK)
				return ret;
			s->sum_unpadded += s->temp_size;
			s->seq = Seq::BLOCK_DATA;
			break;
		}
		case Seq::BLOCK_DATA: {
			enum xz_ret ret = run_block_data(s, b);
			if (ret != XZ_STREAM_END)
				return ret;
			s->blocks++;
			s->sum_unpadded += s->block_compressed + check_size(s->check_type);
			s->sum_uncompressed += s->block_uncompressed;
			s->seq = Seq::BLOCK_PADDING;
			break;
		}
		case Seq::BLOCK_PADDING:
			while (s->block_compressed & 3) {
				if (b->in_pos == b->in_size)
					return XZ_OK;
				if (b->in[b->in_pos++] != 0)
					return XZ_DATA_ERROR;
				s->block_compressed++;
			}
			start_temp(s, check_size(s->check_type));
			s->seq = Seq::BLOCK_CHECK;
			break;
		case Seq::BLOCK_CHECK: {
			if (!fill_temp(s, b))
				return XZ_OK;
			if (s->check_type == CHECK_CRC32 && get_le32(s->temp) != s->crc32)
				return XZ_DATA_ERROR;
			if (s->check_type == CHECK_CRC64 &&
			    ((u64)get_le32(s->temp) | (u64)get_le32(s->temp + 4) << 32) != s->crc64)
				return XZ_DATA_ERROR;
			s->seq = Seq::BLOCK_START;
			break;
		}
		case Seq::INDEX: {
			enum xz_ret ret = run_index(s, b);
			if (ret != XZ_STREAM_END)
				return ret;
			if (s->index_unpadded != s->sum_unpadded ||
			    s->index_uncompressed != s->sum_uncompressed)
				return XZ_DATA_ERROR;
			s->seq = Seq::INDEX_PADDING;
			break;
		}
		case Seq::INDEX_PADDING:
			while (s->index_size & 3) {
				if (b->in_pos == b->in_size)
					return XZ_OK;
				u8 byte = b->in[b->in_pos++];
				if (byte != 0)
					return XZ_DATA_ERROR;
				s->index_crc = xz_crc32(&byte, 1, s->index_crc);
				s->index_size++;
			}
			start_temp(s, 4);
			s->seq = Seq::INDEX_CRC32;
			break;
		case Seq::INDEX_CRC32:
			if (!fill_temp(s, b))
				return XZ_OK;
			if (get_le32(s->temp) != s->index_crc)
				return XZ_DATA_ERROR;
			start_temp(s, STREAM_HEADER_SIZE);
			s->seq = Seq::STREAM_FOOTER;
			break;
		case Seq::STREAM_FOOTER:
			if (!fill_temp(s, b))
				return XZ_OK;
			if (__builtin_memcmp(s->temp + 10, FOOTER_MAGIC, 2))
				return XZ_DATA_ERROR;
			if (xz_crc32(s->temp + 4, 6, 0) != get_le32(s->temp))
				return XZ_DATA_ERROR;
			/* The backward size must describe the index and its CRC. */
			if (((s->index_size + 4) >> 2) != (u64)get_le32(s->temp + 4) + 1)
				return XZ_DATA_ERROR;
			if (s->temp[8] != 0 || s->temp[9] != s->check_type)
				return XZ_DATA_ERROR;
			s->seq = Seq::DONE;
			return XZ_STREAM_END;
		case Seq::DONE:
			return XZ_STREAM_END;
		}
	}
}

} // namespace

extern "C" {

struct xz_dec *xz_dec_init(enum xz_mode mode, u32 dict_max)
{
	xz_dec *s = static_cast<xz_dec *>(kzalloc(sizeof(*s), GFP_KERNEL));
	if (!s)
		return nullptr;
	s->mode = mode;
	s->lzma2 = xz_dec_lzma2_create(mode, dict_max);
	if (!s->lzma2) {
		kfree(s);
		return nullptr;
	}
	xz_dec_reset(s);
	return s;
}

void xz_dec_reset(struct xz_dec *s)
{
	s->seq = Seq::STREAM_HEADER;
	s->allow_buf_error = false;
	s->blocks = s->sum_unpadded = s->sum_uncompressed = 0;
	start_temp(s, STREAM_HEADER_SIZE);
}

/*
 * Single-call mode must finish in this call: anything short of the end of
 * the stream is an error. In multi-call mode two calls in a row without
 * progress mean the caller has nothing more to give: XZ_BUF_ERROR.
 */
enum xz_ret xz_dec_run(struct xz_dec *s, struct xz_buf *b)
{
	size_t in_start = b->in_pos, out_start = b->out_pos;
	enum xz_ret ret = dec_main(s, b);

	if (s->mode == XZ_SINGLE) {
		if (ret == XZ_OK)
			ret = b->in_pos == b->in_size ? XZ_DATA_ERROR : XZ_BUF_ERROR;
		if (ret != XZ_STREAM_END) {
			b->in_pos = in_start;
			b->out_pos = out_start;
		}
		return ret;
	}
	if (ret == XZ_OK && in_start == b->in_pos && out_start == b->out_pos) {
		if (s->allow_buf_error)
			ret = XZ_BUF_ERROR;
		s->allow_buf_error = true;
	} else {
		s->allow_buf_error = false;
	}
	return ret;
}

void xz_dec_end(struct xz_dec *s)
{
	if (!s)
		return;
	xz_dec_lzma2_end(s->lzma2);
	kfree(s);
}

} // extern "C"
