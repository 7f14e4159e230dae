/*
 * Raw-DEFLATE inflation through the zlib library, with the kernel's
 * conventions: the caller provides the workspace (sized by
 * zlib_inflate_workspacesize()) and nothing allocates behind its back.
 */
#pragma once

#include <kavro/types.h>

#ifndef Z_OK
#define Z_OK 0
#define Z_STREAM_END 1
#define Z_NEED_DICT 2
#define Z_ERRNO (-1)
#define Z_STREAM_ERROR (-2)
#define Z_DATA_ERROR (-3)
#define Z_MEM_ERROR (-4)
#define Z_BUF_ERROR (-5)
#define Z_VERSION_ERROR (-6)

#define Z_NO_FLUSH 0
#define Z_PARTIAL_FLUSH 1
#define Z_SYNC_FLUSH 2
#define Z_FULL_FLUSH 3
#define Z_FINISH 4
#define Z_BLOCK 5
#endif

#define MAX_WBITS 15

/* The caller's stream record; the library's own lives in the workspace. */
struct zlib_stream {
	const u8 *next_in;
	unsigned int avail_in;
	unsigned long total_in;
	u8 *next_out;
	unsigned int avail_out;
	unsigned long total_out;
	const char *msg;
	void *workspace;
};
typedef struct zlib_stream *zlib_streamp;

extern "C" {
int zlib_inflate_workspacesize(void);
int zlib_inflateInit2(zlib_streamp strm, int window_bits);
int zlib_inflate(zlib_streamp strm, int flush);
int zlib_inflateEnd(zlib_streamp strm);
int zlib_inflateReset(zlib_streamp strm);

/* Inflates the raw DEFLATE stream at buf into gunzip_buf; bytes produced or -errno. */
int zlib_inflate_blob(void *gunzip_buf, unsigned int sz, const void *buf, unsigned int len);
}
