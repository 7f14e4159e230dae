/* zstd decompression wrappers: one library call each. */
#include <zstd.h>
#include <zstd_errors.h>

#include <kavro/zstd.h>

namespace {

ZSTD_customMem to_lib(zstd_custom_mem m)
{
	return ZSTD_customMem{m.customAlloc, m.customFree, m.opaque};
}

} // namespace

extern "C" {

size_t zstd_dctx_workspace_bound(void)
{
	return ZSTD_estimateDCtxSize();
}

zstd_dctx *zstd_init_dctx(void *workspace, size_t workspace_size)
{
	if (!workspace)
		return nullptr;
	return ZSTD_initStaticDCtx(workspace, workspace_size);
}

zstd_dctx *zstd_create_dctx_advanced(zstd_custom_mem custom_mem)
{
	return ZSTD_createDCtx_advanced(to_lib(custom_mem));
}

size_t zstd_free_dctx(zstd_dctx *dctx)
{
	return ZSTD_freeDCtx(dctx);
}

zstd_ddict *zstd_create_ddict_byreference(const void *dict, size_t dict_size,
					  zstd_custom_mem custom_mem)
{
	return ZSTD_createDDict_advanced(dict, dict_size, ZSTD_dlm_byRef, ZSTD_dct_auto,
					 to_lib(custom_mem));
}

size_t zstd_free_ddict(zstd_ddict *ddict)
{
	return ZSTD_freeDDict(ddict);
}

size_t zstd_decompress_dctx(zstd_dctx *dctx, void *dst, size_t dst_capacity, const void *src,
			    size_t src_size)
{
	return ZSTD_decompressDCtx(dctx, dst, dst_capacity, src, src_size);
}

size_t zstd_decompress_using_ddict(zstd_dctx *dctx, void *dst, size_t dst_capacity,
				   const void *src, size_t src_size, const zstd_ddict *ddict)
{
	return ZSTD_decompress_usingDDict(dctx, dst, dst_capacity, src, src_size, ddict);
}

size_t zstd_dstream_workspace_bound(size_t max_window_size)
{
	return ZSTD_estimateDStreamSize(max_window_size);
}

/* The workspace size, not the window argument, limits the window. */
zstd_dstream *zstd_init_dstream(size_t max_window_size, void *workspace, size_t workspace_size)
{
	if (!workspace)
		return nullptr;
	return ZSTD_initStaticDStream(workspace, workspace_size);
}

size_t zstd_reset_dstream(zstd_dstream *dstream)
{
	return ZSTD_DCtx_reset(dstream, ZSTD_reset_session_only);
}

size_t zstd_decompress_stream(zstd_dstream *dstream, zstd_out_buffer *output,
			      zstd_in_buffer *input)
{
	return ZSTD_decompressStream(dstream, reinterpret_cast<ZSTD_outBuffer *>(output),
				     reinterpret_cast<ZSTD_inBuffer *>(input));
}

} // extern "C"
