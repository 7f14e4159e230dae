/*
 * The .xz decoder interface: a decoder state created for one stream,
 * driven over caller buffers until it reports the end of the stream.
 * Supports LZMA2 blocks with no check, CRC32 or CRC64.
 */
#pragma once

#include <kavro/types.h>

enum xz_mode {
	XZ_SINGLE = 0,	  /* the whole stream in one call; output is the dictionary */
	XZ_PREALLOC = 1,  /* dictionary of dict_max bytes allocated up front */
	XZ_DYNALLOC = 2,  /* dictionary allocated per stream, up to dict_max */
};

enum xz_ret {
	XZ_OK = 0,
	XZ_STREAM_END = 1,
	XZ_UNSUPPORTED_CHECK = 2,
	XZ_MEM_ERROR = 3,
	XZ_MEMLIMIT_ERROR = 4,
	XZ_FORMAT_ERROR = 5,
	XZ_OPTIONS_ERROR = 6,
	XZ_DATA_ERROR = 7,
	XZ_BUF_ERROR = 8,
};

struct xz_buf {
	const u8 *in;
	size_t in_pos;
	size_t in_size;
	u8 *out;
	size_t out_pos;
	size_t out_size;
};

struct xz_dec;

extern "C" {
struct xz_dec *xz_dec_init(enum xz_mode mode, u32 dict_max);
enum xz_ret xz_dec_run(struct xz_dec *s, struct xz_buf *b);
void xz_dec_reset(struct xz_dec *s);
void xz_dec_end(struct xz_dec *s);
}
