/* LZO1X and LZO-RLE: the LZO1X-1 compressors and a bounds-checked decompressor. */
#pragma once

#include <kavro/types.h>

#define LZO_E_OK 0
#define LZO_E_ERROR (-1)
#define LZO_E_OUT_OF_MEMORY (-2)
#define LZO_E_NOT_COMPRESSIBLE (-3)
#define LZO_E_INPUT_OVERRUN (-4)
#define LZO_E_OUTPUT_OVERRUN (-5)
#define LZO_E_LOOKBEHIND_OVERRUN (-6)
#define LZO_E_EOF_NOT_FOUND (-7)
#define LZO_E_INPUT_NOT_CONSUMED (-8)
#define LZO_E_NOT_YET_IMPLEMENTED (-9)
#define LZO_E_INVALID_ARGUMENT (-10)

#define lzo1x_worst_compress(x) ((x) + ((x) / 16) + 64 + 3 + 2)

/* The compressors' dictionary: 8192 16-bit offsets, cleared per block. */
#define LZO1X_1_MEM_COMPRESS (8192 * sizeof(unsigned short))
#define LZO1X_MEM_COMPRESS LZO1X_1_MEM_COMPRESS

/* The bitstream version of LZO-RLE, written after the marker byte 17. */
#define LZO_VERSION_RLE 1

extern "C" {
int lzo1x_1_compress(const unsigned char *src, size_t src_len, unsigned char *dst,
		     size_t *dst_len, void *wrkmem);
int lzorle1x_1_compress(const unsigned char *src, size_t src_len, unsigned char *dst,
			size_t *dst_len, void *wrkmem);
int lzo1x_1_compress_safe(const unsigned char *src, size_t src_len, unsigned char *dst,
			  size_t *dst_len, void *wrkmem);
int lzorle1x_1_compress_safe(const unsigned char *src, size_t src_len, unsigned char *dst,
			     size_t *dst_len, void *wrkmem);
int lzogeneric1x_1_compress(const unsigned char *src, size_t src_len, unsigned char *dst,
			    size_t *dst_len, void *wrkmem, const unsigned char bitstream_version);
int lzogeneric1x_1_compress_safe(const unsigned char *src, size_t src_len, unsigned char *dst,
				 size_t *dst_len, void *wrkmem,
				 const unsigned char bitstream_version);

int lzo1x_decompress_safe(const unsigned char *src, size_t src_len, unsigned char *dst,
			  size_t *dst_len);
}
