/*
 * lzop boot decompressor: the lzop file header, then blocks of a 32-bit
 * uncompressed length, a 32-bit compressed length, a checksum (skipped)
 * and the data, stored or LZO1X-compressed. A zero length ends the file.
 */
#include <kavro/decompress/generic.h>
#include <kavro/gfp_types.h>
#include <kavro/init.h>
#include <kavro/lzo.h>
#include <kavro/slab.h>

namespace {

constexpr u8 lzop_magic[] = {0x89, 0x4c, 0x5a, 0x4f, 0x00, 0x0d, 0x0a, 0x1a, 0x0a};
constexpr size_t LZO_BLOCK_SIZE = 256 * 1024;
constexpr size_t HEADER_SIZE_MIN = 9 + 7 + 4 + 8 + 1 + 4;
constexpr size_t HEADER_SIZE_MAX = 9 + 7 + 1 + 8 + 8 + 4 + 1 + 255 + 4;

inline u32 get_be32(const u8 *p)
{
	return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3];
}

inline u16 get_be16(const u8 *p)
{
	return (u16)(p[0] << 8 | p[1]);
}

/* Returns false for a malformed header; *skip receives its length. */
bool __init parse_header(const u8 *input, long *skip, long in_len)
{
	const u8 *parse = input;
	const u8 *end = input + in_len;
	u16 version;
	u8 l;

	if (in_len < (long)HEADER_SIZE_MIN)
		return false;
	for (size_t i = 0; i < sizeof(lzop_magic); i++)
		if (*parse++ != lzop_magic[i])
			return false;
	/* The library version, the version needed and the method are ignored. */
	version = get_be16(parse);
	parse += 7;
	if (version >= 0x0940)
		parse++; /* the level */
	if (get_be32(parse) & 0x800)
		parse += 8; /* the flags, then the filter information */
	else
		parse += 4;

	/* mode, mtime low, optional mtime high, name length, name, checksum */
	if (end - parse < 8 + 1 + 4)
		return false;
	parse += 4; /* mode */
	parse += 4; /* mtime low */
	if (version >= 0x0940)
		parse += 4;
	if (end - parse < 1)
		return false;
	l = *parse++;
	if (end - parse < l + 4)
		return false;
	parse += l + 4;
	*skip = parse - input;
	return true;
}

} // namespace

extern "C" int __init unlzo(unsigned char *input, long in_len, long (*fill)(void *, unsigned long),
			    long (*flush)(void *, unsigned long), unsigned char *output,
			    long *posp, void (*error)(const char *x))
{
	u8 r = 0;
	long skip = 0;
	u32 src_len, dst_len;
	size_t tmp;
	u8 *in_buf, *in_buf_save, *out_buf;
	int ret = -1;

	if (output) {
		out_buf = output;
	} else if (!flush) {
		error("NULL output pointer and no flush function provided");
		goto exit;
	} else {
		out_buf = static_cast<u8 *>(kmalloc(LZO_BLOCK_SIZE, GFP_KERNEL));
		if (!out_buf) {
			error("Could not allocate output buffer");
			goto exit;
		}
	}

	if (input && fill) {
		error("Both input pointer and fill function provided, don't know what to do");
		goto exit_1;
	} else if (input) {
		in_buf = input;
	} else if (!fill) {
		error("NULL input pointer and missing fill function");
		goto exit_1;
	} else {
		in_buf = static_cast<u8 *>(kmalloc(lzo1x_worst_compress(LZO_BLOCK_SIZE), GFP_KERNEL));
		if (!in_buf) {
			error("Could not allocate input buffer");
			goto exit_1;
		}
	}
	in_buf_save = in_buf;

	if (posp)
		*posp = 0;

	if (fill) {
		/* Read the header just past the space a full header could take. */
		in_buf += HEADER_SIZE_MAX;
		in_len = fill(in_buf, HEADER_SIZE_MAX);
	}

	if (!parse_header(in_buf, &skip, in_len)) {
		error("invalid header");
		goto exit_2;
	}
	in_buf += skip;
	in_len -= skip;

	if (fill) {
		/* What followed the header moves to the start of the buffer. */
		__builtin_memmove(in_buf_save, in_buf, (size_t)in_len);
		in_buf = in_buf_save;
	}

	if (posp)
		*posp = skip;

	for (;;) {
		/* The uncompressed length; zero ends the file. */
		if (fill && in_len < 4) {
			skip = fill(in_buf + in_len, 4 - in_len);
			if (skip > 0)
				in_len += skip;
		}
		if (in_len < 4) {
			error("file corrupted");
			goto exit_2;
		}
		dst_len = get_be32(in_buf);
		in_buf += 4;
		in_len -= 4;

		if (dst_len == 0) {
			if (posp)
				*posp += 4;
			break;
		}
		if (dst_len > LZO_BLOCK_SIZE) {
			error("dest len longer than block size");
			goto exit_2;
		}

		/* The compressed length and the (unchecked) checksum. */
		if (fill && in_len < 8) {
			skip = fill(in_buf + in_len, 8 - in_len);
			if (skip > 0)
				in_len += skip;
		}
		if (in_len < 8) {
			error("file corrupted");
			goto exit_2;
		}
		src_len = get_be32(in_buf);
		in_buf += 8;
		in_len -= 8;

		if (src_len <= 0 || src_len > dst_len) {
			error("file corrupted");
			goto exit_2;
		}

		if (fill && in_len < (long)src_len) {
			skip = fill(in_buf + in_len, src_len - in_len);
			if (skip > 0)
				in_len += skip;
		}
		if (in_len < (long)src_len) {
			error("file corrupted");
			goto exit_2;
		}
		tmp = dst_len;

		if (src_len == dst_len) {
			/* Stored as is. */
			__builtin_memcpy(out_buf, in_buf, src_len);
		} else {
			r = (u8)lzo1x_decompress_safe(in_buf, src_len, out_buf, &tmp);
			if (r != LZO_E_OK || dst_len != tmp) {
				error("Compressed data violation");
				goto exit_2;
			}
		}

		if (flush && flush(out_buf, dst_len) != dst_len)
			goto exit_2;
		if (output)
			out_buf += dst_len;
		if (posp)
			*posp += src_len + 12;

		in_buf += src_len;
		in_len -= src_len;
		if (fill) {
			/* Bytes past this block move to the buffer's start. */
			if (in_len > 0)
				for (long i = 0; i < in_len; i++)
					in_buf_save[i] = in_buf[i];
			in_buf = in_buf_save;
		}
	}

	ret = 0;
exit_2:
	if (!input)
		kfree(in_buf_save);
exit_1:
	if (!output)
		kfree(out_buf);
exit:
	return ret;
}
