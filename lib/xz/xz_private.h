/* Internal interface between the .xz container parser and the LZMA2 decoder. */
#pragma once

#include <kavro/xz.h>

struct xz_dec_lzma2;

/* Bytes of a compressed LZMA chunk that are buffered before decoding. */
constexpr size_t LZMA2_CHUNK_MAX = 1 << 16;

xz_dec_lzma2 *xz_dec_lzma2_create(enum xz_mode mode, u32 dict_max);
/* Reads the one-byte LZMA2 filter property; resets for a new block. */
enum xz_ret xz_dec_lzma2_reset(xz_dec_lzma2 *s, u8 props);
/* XZ_OK: more to do; XZ_STREAM_END: the LZMA2 end marker was reached. */
enum xz_ret xz_dec_lzma2_run(xz_dec_lzma2 *s, struct xz_buf *b);
void xz_dec_lzma2_end(xz_dec_lzma2 *s);
