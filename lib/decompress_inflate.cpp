/*
 * gzip boot decompressor: skips the gzip member header and inflates the
 * raw DEFLATE body with zlib. The trailer's CRC and length are not
 * checked; pos is left pointing past the trailer so that a caller can
 * find a following member.
 */
#include <kavro/decompress/generic.h>
#include <kavro/gfp_types.h>
#include <kavro/init.h>
#include <kavro/slab.h>
#include <kavro/zlib.h>

namespace {

constexpr long GZIP_IOBUF_SIZE = 16 * 1024;
constexpr unsigned long OUT_BUF_SIZE = 32 * 1024;

long __init nofill(void *buffer, unsigned long len)
{
	return -1;
}

} // namespace

extern "C" int __init gunzip(unsigned char *buf, long len, long (*fill)(void *, unsigned long),
			     long (*flush)(void *, unsigned long), unsigned char *out_buf,
			     long *pos, void (*error)(const char *x))
{
	unsigned char *zbuf;
	struct zlib_stream *strm;
	int rc = -1;
	unsigned long out_len;

	if (flush) {
		out_len = OUT_BUF_SIZE;
		out_buf = static_cast<unsigned char *>(kmalloc(out_len, GFP_KERNEL));
	} else {
		/* The caller's buffer, up to the end of the address space. */
		out_len = ~0UL - (unsigned long)out_buf;
	}
	if (!out_buf) {
		error("Out of memory while allocating output buffer");
		goto gunzip_nomem1;
	}

	if (buf) {
		zbuf = buf;
	} else {
		zbuf = static_cast<unsigned char *>(kmalloc(GZIP_IOBUF_SIZE, GFP_KERNEL));
		len = 0;
	}
	if (!zbuf) {
		error("Out of memory while allocating input buffer");
		goto gunzip_nomem2;
	}

	strm = static_cast<struct zlib_stream *>(kmalloc(sizeof(*strm), GFP_KERNEL));
	if (!strm) {
		error("Out of memory while allocating z_stream");
		goto gunzip_nomem3;
	}

	/*
	 * The library keeps its own 32 KiB window even when the output is one
	 * flat buffer, so the full workspace is needed either way.
	 */
	strm->workspace = kmalloc(zlib_inflate_workspacesize(), GFP_KERNEL);
	if (!strm->workspace) {
		error("Out of memory while allocating workspace");
		goto gunzip_nomem4;
	}

	if (!fill)
		fill = nofill;

	if (len == 0)
		len = fill(zbuf, GZIP_IOBUF_SIZE);

	/* The member must start with the magic and the deflate method. */
	if (len < 10 || zbuf[0] != 0x1f || zbuf[1] != 0x8b || zbuf[2] != 0x08) {
		if (pos)
			*pos = 0;
		error("Not a gzip file");
		goto gunzip_5;
	}

	/* The 10-byte header, then the zero-terminated name if flagged. */
	strm->next_in = zbuf + 10;
	strm->avail_in = (unsigned int)(len - 10);
	if (zbuf[3] & 0x8) {
		do {
			if (strm->avail_in == 0) {
				error("header error");
				goto gunzip_5;
			}
			--strm->avail_in;
		} while (*strm->next_in++);
	}

	strm->next_out = out_buf;
	strm->avail_out = (unsigned int)(out_len > 0xffffffffUL ? 0xffffffffUL : out_len);

	rc = zlib_inflateInit2(strm, -MAX_WBITS);
	if (rc != Z_OK) {
		error("uncompression error");
		rc = -1;
		goto gunzip_5;
	}

	while (rc == Z_OK) {
		if (strm->avail_in == 0) {
			len = fill(zbuf, GZIP_IOBUF_SIZE);
			if (len < 0) {
				rc = -1;
				error("read error");
				break;
			}
			strm->next_in = zbuf;
			strm->avail_in = (unsigned int)len;
		}
		rc = zlib_inflate(strm, Z_NO_FLUSH);

		if (flush && strm->next_out > out_buf) {
			long l = strm->next_out - out_buf;
			if (l != flush(out_buf, (unsigned long)l)) {
				rc = -1;
				error("write error");
				break;
			}
			strm->next_out = out_buf;
			strm->avail_out = (unsigned int)out_len;
		}

		if (rc == Z_STREAM_END) {
			rc = 0;
			break;
		} else if (rc != Z_OK) {
			error("uncompression error");
			rc = -1;
		}
	}

	zlib_inflateEnd(strm);
	if (pos)
		/* Past the 8-byte trailer: CRC32 and the length. */
		*pos = strm->next_in - zbuf + 8;

gunzip_5:
	kfree(strm->workspace);
gunzip_nomem4:
	kfree(strm);
gunzip_nomem3:
	if (!buf)
		kfree(zbuf);
gunzip_nomem2:
	if (flush)
		kfree(out_buf);
gunzip_nomem1:
	return rc;
}
