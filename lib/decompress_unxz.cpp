/*
 * xz boot decompressor on the .xz decoder. With neither fill nor flush
 * the image is decoded in one call straight into the caller's buffer;
 * otherwise it is streamed through 4 KiB buffers with a dictionary
 * allocated to the stream's own size.
 */
#include <kavro/decompress/generic.h>
#include <kavro/gfp_types.h>
#include <kavro/init.h>
#include <kavro/slab.h>
#include <kavro/xz.h>

namespace {

constexpr size_t XZ_IOBUF_SIZE = 4096;

} // namespace

extern "C" int __init unxz(unsigned char *in, long in_size, long (*fill)(void *, unsigned long),
			   long (*flush)(void *, unsigned long), unsigned char *out,
			   long *in_used, void (*error)(const char *x))
{
	struct xz_buf b;
	struct xz_dec *s;
	enum xz_ret ret;
	bool must_free_in = false;

	if (in_used)
		*in_used = 0;

	if (!fill && !flush)
		s = xz_dec_init(XZ_SINGLE, 0);
	else
		s = xz_dec_init(XZ_DYNALLOC, (u32)-1);
	if (!s)
		goto error_alloc_state;

	if (flush) {
		b.out = static_cast<u8 *>(kmalloc(XZ_IOBUF_SIZE, GFP_KERNEL));
		if (!b.out)
			goto error_alloc_out;
		b.out_size = XZ_IOBUF_SIZE;
	} else {
		b.out = out;
		b.out_size = (size_t)-1;
	}

	if (!in) {
		in = static_cast<unsigned char *>(kmalloc(XZ_IOBUF_SIZE, GFP_KERNEL));
		if (!in)
			goto error_alloc_in;
		must_free_in = true;
	}

	b.in = in;
	b.in_pos = 0;
	b.in_size = (size_t)in_size;
	b.out_pos = 0;

	if (!fill && !flush) {
		ret = xz_dec_run(s, &b);
	} else {
		do {
			if (b.in_pos == b.in_size && fill) {
				if (in_used)
					*in_used += (long)b.in_pos;
				b.in_pos = 0;
				in_size = fill(in, XZ_IOBUF_SIZE);
				if (in_size < 0) {
					/* A failed read is reported as corrupt data. */
					ret = XZ_BUF_ERROR;
					break;
				}
				b.in_size = (size_t)in_size;
			}

			ret = xz_dec_run(s, &b);

			if (flush && (b.out_pos == b.out_size || (ret != XZ_OK && b.out_pos > 0))) {
				if (flush(b.out, b.out_pos) != (long)b.out_pos)
					ret = XZ_BUF_ERROR;
				b.out_pos = 0;
			}
		} while (ret == XZ_OK);

		if (must_free_in)
			kfree(in);
		if (flush)
			kfree(b.out);
	}

	if (in_used)
		*in_used += (long)b.in_pos;

	xz_dec_end(s);

	switch (ret) {
	case XZ_STREAM_END:
		return 0;
	case XZ_MEM_ERROR:
		error("XZ decompressor ran out of memory");
		break;
	case XZ_FORMAT_ERROR:
		error("Input is not in the XZ format (wrong magic bytes)");
		break;
	case XZ_OPTIONS_ERROR:
		error("Input was encoded with settings that are not supported by this XZ decoder");
		break;
	case XZ_DATA_ERROR:
	case XZ_BUF_ERROR:
		error("XZ-compressed data is corrupt");
		break;
	default:
		error("Bug in the XZ decompressor");
		break;
	}
	return -1;

error_alloc_in:
	if (flush)
		kfree(b.out);
error_alloc_out:
	xz_dec_end(s);
error_alloc_state:
	error("XZ decompressor ran out of memory");
	return -1;
}
