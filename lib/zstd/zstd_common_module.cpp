/*
 * zstd wrappers shared by both directions: error classification, frame
 * queries, and the allocator the library falls back to when a caller
 * creates a context without custom allocation hooks.
 */
#include <zstd.h>
#include <zstd_errors.h>

#include <kavro/gfp_types.h>
#include <kavro/slab.h>
#include <kavro/zstd.h>

static_assert(sizeof(zstd_in_buffer) == sizeof(ZSTD_inBuffer));
static_assert(sizeof(zstd_out_buffer) == sizeof(ZSTD_outBuffer));
static_assert(sizeof(zstd_frame_header) == sizeof(ZSTD_frameHeader));
static_assert(__builtin_offsetof(zstd_frame_header, checksumFlag) ==
	      __builtin_offsetof(ZSTD_frameHeader, checksumFlag));

extern "C" {

unsigned int zstd_is_error(size_t code)
{
	return ZSTD_isError(code);
}

zstd_error_code zstd_get_error_code(size_t code)
{
	return ZSTD_getErrorCode(code);
}

const char *zstd_get_error_name(size_t code)
{
	return ZSTD_getErrorName(code);
}

size_t zstd_find_frame_compressed_size(const void *src, size_t src_size)
{
	return ZSTD_findFrameCompressedSize(src, src_size);
}

size_t zstd_get_frame_header(zstd_frame_header *header, const void *src, size_t src_size)
{
	return ZSTD_getFrameHeader(reinterpret_cast<ZSTD_frameHeader *>(header), src, src_size);
}

/* The library's own malloc() path: only its create functions reach it. */
void *kavro_deps_malloc(size_t size)
{
	return kmalloc(size, GFP_KERNEL);
}

void *kavro_deps_calloc(size_t n, size_t size)
{
	return kmalloc_array(n, size, GFP_KERNEL | __GFP_ZERO);
}

void kavro_deps_free(void *p)
{
	kfree(p);
}

} // extern "C"
