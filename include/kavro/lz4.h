/*
 * The LZ4 block codec (the lz4 library, built from its Debian source).
 * Only the safe decoder is used by the kernel; the encoder serves tests.
 */
#pragma once

#define LZ4_MAX_INPUT_SIZE 0x7E000000
#define LZ4_COMPRESSBOUND(isize) \
	((unsigned)(isize) > (unsigned)LZ4_MAX_INPUT_SIZE ? 0 : (isize) + ((isize) / 255) + 16)

extern "C" {
/* Decoded length, or a negative number for malformed input; never overruns. */
int LZ4_decompress_safe(const char *src, char *dst, int compressed_size, int dst_capacity);
int LZ4_compress_default(const char *src, char *dst, int src_size, int dst_capacity);
int LZ4_compressBound(int input_size);
}
