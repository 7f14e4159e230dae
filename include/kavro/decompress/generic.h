/*
 * The boot-image decompressor family: one calling convention for every
 * format, and the selector that picks a decompressor by the first two
 * bytes of the data. All of it is boot-time code, discarded after boot.
 */
#pragma once

#include <kavro/types.h>

/*
 * buf/len: the compressed input, or buf NULL with input from fill.
 * fill(buffer, size): places up to size more input bytes; <= 0 ends input.
 * flush(buffer, count): consumes output; anything but count is a failure.
 * outbuf: output buffer (assumed large enough), or NULL to use flush.
 * pos: receives how much input was consumed (each format defines it).
 * error: called with one message per reported failure; required.
 * Returns 0 on success, a negative number on failure.
 */
typedef int (*decompress_fn)(unsigned char *inbuf, long len,
			     long (*fill)(void *, unsigned long),
			     long (*flush)(void *, unsigned long),
			     unsigned char *outbuf, long *pos,
			     void (*error)(const char *x));

struct compress_format {
	unsigned char magic[2];
	const char *name;
	decompress_fn decompressor;
};

extern "C" {
decompress_fn decompress_method(const unsigned char *inbuf, long len, const char **name);

int gunzip(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long),
	   long (*flush)(void *, unsigned long), unsigned char *outbuf, long *pos,
	   void (*error)(const char *x));
int bunzip2(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long),
	    long (*flush)(void *, unsigned long), unsigned char *outbuf, long *pos,
	    void (*error)(const char *x));
int unlzma(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long),
	   long (*flush)(void *, unsigned long), unsigned char *outbuf, long *pos,
	   void (*error)(const char *x));
int unxz(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long),
	 long (*flush)(void *, unsigned long), unsigned char *outbuf, long *pos,
	 void (*error)(const char *x));
int unlzo(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long),
	  long (*flush)(void *, unsigned long), unsigned char *outbuf, long *pos,
	  void (*error)(const char *x));
int unlz4(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long),
	  long (*flush)(void *, unsigned long), unsigned char *outbuf, long *pos,
	  void (*error)(const char *x));
int unzstd(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long),
	   long (*flush)(void *, unsigned long), unsigned char *outbuf, long *pos,
	   void (*error)(const char *x));
}
