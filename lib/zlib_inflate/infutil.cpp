/* One-shot inflation of a raw DEFLATE blob between two buffers. */
#include <kavro/errno.h>
#include <kavro/gfp_types.h>
#include <kavro/slab.h>
#include <kavro/zlib.h>

extern "C" int zlib_inflate_blob(void *gunzip_buf, unsigned int sz, const void *buf,
				 unsigned int len)
{
	int rc = -ENOMEM;
	struct zlib_stream *strm =
		static_cast<struct zlib_stream *>(kmalloc(sizeof(*strm), GFP_KERNEL));
	if (!strm)
		return rc;
	strm->workspace = kmalloc(zlib_inflate_workspacesize(), GFP_KERNEL);
	if (!strm->workspace)
		goto out_free;

	strm->next_in = static_cast<const u8 *>(buf);
	strm->avail_in = len;
	strm->next_out = static_cast<u8 *>(gunzip_buf);
	strm->avail_out = sz;

	rc = zlib_inflateInit2(strm, -MAX_WBITS);
	if (rc == Z_OK) {
		rc = zlib_inflate(strm, Z_FINISH);
		if (rc == Z_STREAM_END)
			rc = (int)(sz - strm->avail_out);
		else
			rc = -EINVAL;
		zlib_inflateEnd(strm);
	} else {
		rc = -EINVAL;
	}

	kfree(strm->workspace);
out_free:
	kfree(strm);
	return rc;
}
