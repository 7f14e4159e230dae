/*
 * LZ4 legacy-frame boot decompressor: a magic, then chunks of a 32-bit
 * little-endian size and an LZ4 block of at most 8 MiB of output each.
 * Concatenated frames repeat the magic between chunks. No checksums.
 */
#include <kavro/decompress/generic.h>
#include <kavro/gfp_types.h>
#include <kavro/init.h>
#include <kavro/lz4.h>
#include <kavro/slab.h>

namespace {

constexpr u32 ARCHIVE_MAGICNUMBER = 0x184C2102;
constexpr long LZ4_DEFAULT_UNCOMPRESSED_CHUNK_SIZE = 8 << 20;

inline u32 get_le32(const u8 *p)
{
	return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}

} // namespace

extern "C" int __init unlz4(unsigned char *input, long in_len, long (*fill)(void *, unsigned long),
			    long (*flush)(void *, unsigned long), unsigned char *output,
			    long *posp, void (*error)(const char *x))
{
	int ret = -1;
	size_t chunksize = 0;
	const long uncomp_chunksize = LZ4_DEFAULT_UNCOMPRESSED_CHUNK_SIZE;
	u8 *inp, *inp_start = nullptr, *outp;
	long size = in_len;
	long dest_len;
	const size_t in_buf_size = (size_t)LZ4_COMPRESSBOUND(uncomp_chunksize);

	if (output) {
		outp = output;
	} else if (!flush) {
		error("NULL output pointer and no flush function provided");
		goto exit_0;
	} else {
		outp = static_cast<u8 *>(kvmalloc(uncomp_chunksize, GFP_KERNEL));
		if (!outp) {
			error("Could not allocate output buffer");
			goto exit_0;
		}
	}

	if (input && fill) {
		error("Both input pointer and fill function provided,");
		goto exit_1;
	} else if (input) {
		inp = input;
	} else if (!fill) {
		error("NULL input pointer and missing fill function");
		goto exit_1;
	} else {
		inp = static_cast<u8 *>(kvmalloc(in_buf_size, GFP_KERNEL));
		if (!inp) {
			error("Could not allocate input buffer");
			goto exit_1;
		}
	}
	inp_start = inp;

	if (posp)
		*posp = 0;

	if (fill) {
		size = fill(inp, 4);
		if (size < 4) {
			error("data corrupted");
			goto exit_2;
		}
	}
	if (size < 4 || get_le32(inp) != ARCHIVE_MAGICNUMBER) {
		error("invalid header");
		goto exit_2;
	}
	if (posp)
		*posp += 4;
	if (!fill) {
		inp += 4;
		size -= 4;
	}

	for (;;) {
		if (fill) {
			size = fill(inp, 4);
			if (size == 0)
				break;
			if (size < 4) {
				error("data corrupted");
				goto exit_2;
			}
		} else if (size < 4) {
			/* Up to three stray bytes after the last chunk are tolerated. */
			ret = 0;
			goto exit_2;
		}

		chunksize = get_le32(inp);
		if (chunksize == ARCHIVE_MAGICNUMBER) {
			if (!fill) {
				inp += 4;
				size -= 4;
			}
			if (posp)
				*posp += 4;
			continue;
		}

		if (!fill && chunksize == 0) {
			ret = 0;
			goto exit_2;
		}

		if (posp)
			*posp += 4;

		if (!fill) {
			inp += 4;
			size -= 4;
		} else {
			if (chunksize > in_buf_size) {
				error("chunk length is longer than allocated");
				goto exit_2;
			}
			size = fill(inp, chunksize);
			if (size < (long)chunksize) {
				error("data corrupted");
				goto exit_2;
			}
		}
		if (!fill && chunksize > (size_t)size) {
			error("data corrupted");
			goto exit_2;
		}

		dest_len = LZ4_decompress_safe((const char *)inp, (char *)outp, (int)chunksize,
					       (int)uncomp_chunksize);
		if (dest_len < 0) {
			error("Decoding failed");
			ret = (int)dest_len;
			goto exit_2;
		}

		if (flush && flush(outp, (unsigned long)dest_len) != dest_len)
			goto exit_2;
		if (output)
			outp += dest_len;
		if (posp)
			*posp += (long)chunksize;

		if (!fill) {
			size -= (long)chunksize;
			if (size == 0)
				break;
			if (size < 0) {
				error("data corrupted");
				goto exit_2;
			}
			inp += chunksize;
		}
	}

	ret = 0;
exit_2:
	if (!input)
		kvfree(inp_start);
exit_1:
	if (!output)
		kvfree(outp);
exit_0:
	return ret;
}
