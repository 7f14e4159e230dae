/*
 * zstd boot decompressor. With neither fill nor flush the first frame is
 * decoded in one call into the caller's buffer; otherwise the frame is
 * streamed through 128 KiB buffers. Bytes after the first frame are
 * ignored in both cases.
 */
#include <kavro/decompress/generic.h>
#include <kavro/gfp_types.h>
#include <kavro/init.h>
#include <kavro/kernel.h>
#include <kavro/slab.h>
#include <kavro/zstd.h>

namespace {

constexpr size_t ZSTD_IOBUF_SIZE = 1 << 17;
/* Larger windows would need more memory than boot can promise. */
constexpr unsigned long long ZSTD_WINDOWSIZE_MAX = 1ULL << 31;

/*
 * "Unbounded" output: the space up to the end of the address space, kept
 * to a positive offset so that the library's end-pointer arithmetic never
 * wraps.
 */
inline size_t space_to_end(const void *p)
{
	unsigned long room = ~0UL - (unsigned long)p;
	return room > (unsigned long)LONG_MAX ? (unsigned long)LONG_MAX : room;
}

int __init handle_zstd_error(size_t ret, void (*error)(const char *x))
{
	switch (zstd_get_error_code(ret)) {
	case ZSTD_error_memory_allocation:
		error("ZSTD decompressor ran out of memory");
		break;
	case ZSTD_error_prefix_unknown:
		error("Input is not in the ZSTD format (wrong magic bytes)");
		break;
	case ZSTD_error_dstSize_tooSmall:
	case ZSTD_error_corruption_detected:
	case ZSTD_error_checksum_wrong:
		error("ZSTD-compressed data is corrupt");
		break;
	default:
		error("ZSTD-compressed data is probably corrupt");
		break;
	}
	return -1;
}

int __init decompress_single(const u8 *in_buf, long in_len, u8 *out_buf, long *in_pos,
			     void (*error)(const char *x))
{
	size_t wksp_size = zstd_dctx_workspace_bound();
	void *wksp = kvmalloc(wksp_size, GFP_KERNEL);
	zstd_dctx *dctx = zstd_init_dctx(wksp, wksp_size);
	int err;
	size_t ret;

	if (!dctx) {
		error("Out of memory while allocating zstd_dctx");
		err = -1;
		goto out;
	}
	/* Only the first frame: the caller finds what follows through pos. */
	ret = zstd_find_frame_compressed_size(in_buf, (size_t)in_len);
	if (zstd_is_error(ret)) {
		err = handle_zstd_error(ret, error);
		goto out;
	}
	in_len = (long)ret;

	ret = zstd_decompress_dctx(dctx, out_buf, space_to_end(out_buf), in_buf,
				   (size_t)in_len);
	if (zstd_is_error(ret)) {
		err = handle_zstd_error(ret, error);
		goto out;
	}
	if (in_pos)
		*in_pos = in_len;
	err = 0;
out:
	kvfree(wksp);
	return err;
}

} // namespace

extern "C" int __init unzstd(unsigned char *buf, long len, long (*fill)(void *, unsigned long),
			     long (*flush)(void *, unsigned long), unsigned char *out_buf,
			     long *pos, void (*error)(const char *x))
{
	zstd_in_buffer in;
	zstd_out_buffer out;
	zstd_frame_header header;
	void *in_allocated = nullptr, *out_allocated = nullptr, *wksp = nullptr;
	zstd_dstream *dstream;
	size_t wksp_size, ret;
	int err = 0;

	if (!fill && !flush)
		return decompress_single(buf, len, out_buf, pos, error);

	if (!buf) {
		in_allocated = kmalloc(ZSTD_IOBUF_SIZE, GFP_KERNEL);
		if (!in_allocated) {
			error("Out of memory while allocating input buffer");
			err = -1;
			goto out;
		}
		buf = static_cast<unsigned char *>(in_allocated);
		len = 0;
	}
	if (fill)
		len = fill(buf, ZSTD_IOBUF_SIZE);
	if (len < 0) {
		error("ZSTD-compressed data is truncated");
		err = -1;
		goto out;
	}

	if (flush) {
		out_allocated = kmalloc(ZSTD_IOBUF_SIZE, GFP_KERNEL);
		if (!out_allocated) {
			error("Out of memory while allocating output buffer");
			err = -1;
			goto out;
		}
		out_buf = static_cast<unsigned char *>(out_allocated);
	}

	in.src = buf;
	in.pos = 0;
	in.size = (size_t)len;
	out.dst = out_buf;
	out.pos = 0;
	out.size = flush ? ZSTD_IOBUF_SIZE : space_to_end(out_buf);

	/* The window size decides the stream's memory. */
	ret = zstd_get_frame_header(&header, in.src, in.size);
	if (zstd_is_error(ret)) {
		err = handle_zstd_error(ret, error);
		goto out;
	}
	if (ret != 0) {
		error("ZSTD-compressed data has an incomplete frame header");
		err = -1;
		goto out;
	}
	if (header.windowSize > ZSTD_WINDOWSIZE_MAX) {
		error("ZSTD-compressed data has too large a window size");
		err = -1;
		goto out;
	}

	wksp_size = zstd_dstream_workspace_bound((size_t)header.windowSize);
	wksp = kvmalloc(wksp_size, GFP_KERNEL);
	dstream = zstd_init_dstream((size_t)header.windowSize, wksp, wksp_size);
	if (!dstream) {
		error("Out of memory while allocating ZSTD_DStream");
		err = -1;
		goto out;
	}

	if (pos)
		*pos = 0;
	ret = 1;
	while (ret != 0) {
		if (in.pos == in.size) {
			if (pos)
				*pos += (long)in.pos;
			len = fill ? fill(buf, ZSTD_IOBUF_SIZE) : 0;
			if (len <= 0) {
				error("ZSTD-compressed data is truncated");
				err = -1;
				goto out;
			}
			in.pos = 0;
			in.size = (size_t)len;
		}
		ret = zstd_decompress_stream(dstream, &out, &in);
		if (zstd_is_error(ret)) {
			err = handle_zstd_error(ret, error);
			goto out;
		}
		if (flush && out.pos) {
			if (flush(out.dst, out.pos) != (long)out.pos) {
				error("Failed to flush()");
				err = -1;
				goto out;
			}
			out.pos = 0;
		}
	}
	if (pos)
		*pos += (long)in.pos;

out:
	kfree(in_allocated);
	kfree(out_allocated);
	kvfree(wksp);
	return err;
}
