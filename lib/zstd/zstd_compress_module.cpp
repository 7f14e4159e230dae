/*
 * zstd compression wrappers. Context set-up applies the caller's
 * parameters one by one; the compression level itself is never set,
 * since the parameters carry everything a level implies.
 */
#include <zstd.h>
#include <zstd_errors.h>

#include <kavro/zstd.h>

namespace {

ZSTD_compressionParameters to_lib(const zstd_compression_parameters &p)
{
	ZSTD_compressionParameters c;
	c.windowLog = p.windowLog;
	c.chainLog = p.chainLog;
	c.hashLog = p.hashLog;
	c.searchLog = p.searchLog;
	c.minMatch = p.minMatch;
	c.targetLength = p.targetLength;
	c.strategy = (ZSTD_strategy)p.strategy;
	return c;
}

zstd_compression_parameters from_lib(const ZSTD_compressionParameters &c)
{
	return {c.windowLog, c.chainLog,     c.hashLog,      c.searchLog,
		c.minMatch,  c.targetLength, (int)c.strategy};
}

ZSTD_customMem to_lib(zstd_custom_mem m)
{
	return ZSTD_customMem{m.customAlloc, m.customFree, m.opaque};
}

size_t cctx_init(zstd_cctx *cctx, const zstd_parameters *p, unsigned long long pledged)
{
	const struct {
		ZSTD_cParameter param;
		int value;
	} settings[] = {
		{ZSTD_c_windowLog, (int)p->cParams.windowLog},
		{ZSTD_c_hashLog, (int)p->cParams.hashLog},
		{ZSTD_c_chainLog, (int)p->cParams.chainLog},
		{ZSTD_c_searchLog, (int)p->cParams.searchLog},
		{ZSTD_c_minMatch, (int)p->cParams.minMatch},
		{ZSTD_c_targetLength, (int)p->cParams.targetLength},
		{ZSTD_c_strategy, p->cParams.strategy},
		{ZSTD_c_contentSizeFlag, p->fParams.contentSizeFlag},
		{ZSTD_c_checksumFlag, p->fParams.checksumFlag},
		{ZSTD_c_dictIDFlag, !p->fParams.noDictIDFlag},
	};
	size_t ret = ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
	if (ZSTD_isError(ret))
		return ret;
	ret = ZSTD_CCtx_setPledgedSrcSize(cctx, pledged);
	if (ZSTD_isError(ret))
		return ret;
	for (const auto &s : settings) {
		ret = ZSTD_CCtx_setParameter(cctx, s.param, s.value);
		if (ZSTD_isError(ret))
			return ret;
	}
	return 0;
}

} // namespace

extern "C" {

int zstd_min_clevel(void)
{
	return ZSTD_minCLevel();
}

int zstd_max_clevel(void)
{
	return ZSTD_maxCLevel();
}

int zstd_default_clevel(void)
{
	return ZSTD_defaultCLevel();
}

size_t zstd_compress_bound(size_t src_size)
{
	return ZSTD_compressBound(src_size);
}

zstd_parameters zstd_get_params(int level, unsigned long long estimated_src_size)
{
	ZSTD_parameters p = ZSTD_getParams(level, estimated_src_size, 0);
	return {from_lib(p.cParams),
		{p.fParams.contentSizeFlag, p.fParams.checksumFlag, p.fParams.noDictIDFlag}};
}

zstd_compression_parameters zstd_get_cparams(int level, unsigned long long estimated_src_size,
					     size_t dict_size)
{
	return from_lib(ZSTD_getCParams(level, estimated_src_size, dict_size));
}

size_t zstd_cctx_workspace_bound(const zstd_compression_parameters *cparams)
{
	return ZSTD_estimateCCtxSize_usingCParams(to_lib(*cparams));
}

zstd_cctx *zstd_init_cctx(void *workspace, size_t workspace_size)
{
	if (!workspace)
		return nullptr;
	return ZSTD_initStaticCCtx(workspace, workspace_size);
}

zstd_cctx *zstd_create_cctx_advanced(zstd_custom_mem custom_mem)
{
	return ZSTD_createCCtx_advanced(to_lib(custom_mem));
}

size_t zstd_free_cctx(zstd_cctx *cctx)
{
	return ZSTD_freeCCtx(cctx);
}

zstd_cdict *zstd_create_cdict_byreference(const void *dict, size_t dict_size,
					  zstd_compression_parameters cparams,
					  zstd_custom_mem custom_mem)
{
	return ZSTD_createCDict_advanced(dict, dict_size, ZSTD_dlm_byRef, ZSTD_dct_auto,
					 to_lib(cparams), to_lib(custom_mem));
}

size_t zstd_free_cdict(zstd_cdict *cdict)
{
	return ZSTD_freeCDict(cdict);
}

size_t zstd_compress_cctx(zstd_cctx *cctx, void *dst, size_t dst_capacity, const void *src,
			  size_t src_size, const zstd_parameters *parameters)
{
	size_t ret = cctx_init(cctx, parameters, src_size);
	if (ZSTD_isError(ret))
		return ret;
	return ZSTD_compress2(cctx, dst, dst_capacity, src, src_size);
}

size_t zstd_compress_using_cdict(zstd_cctx *cctx, void *dst, size_t dst_capacity,
				 const void *src, size_t src_size, const zstd_cdict *cdict)
{
	return ZSTD_compress_usingCDict(cctx, dst, dst_capacity, src, src_size, cdict);
}

size_t zstd_cstream_workspace_bound(const zstd_compression_parameters *cparams)
{
	return ZSTD_estimateCStreamSize_usingCParams(to_lib(*cparams));
}

zstd_cstream *zstd_init_cstream(const zstd_parameters *parameters,
				unsigned long long pledged_src_size, void *workspace,
				size_t workspace_size)
{
	if (!workspace)
		return nullptr;
	zstd_cstream *cstream = ZSTD_initStaticCStream(workspace, workspace_size);
	if (!cstream)
		return nullptr;
	if (pledged_src_size == 0)
		pledged_src_size = ZSTD_CONTENTSIZE_UNKNOWN;
	if (ZSTD_isError(cctx_init(cstream, parameters, pledged_src_size)))
		return nullptr;
	return cstream;
}

size_t zstd_reset_cstream(zstd_cstream *cstream, unsigned long long pledged_src_size)
{
	if (pledged_src_size == 0)
		pledged_src_size = ZSTD_CONTENTSIZE_UNKNOWN;
	size_t ret = ZSTD_CCtx_reset(cstream, ZSTD_reset_session_only);
	if (ZSTD_isError(ret))
		return ret;
	return ZSTD_CCtx_setPledgedSrcSize(cstream, pledged_src_size);
}

size_t zstd_compress_stream(zstd_cstream *cstream, zstd_out_buffer *output,
			    zstd_in_buffer *input)
{
	return ZSTD_compressStream(cstream, reinterpret_cast<ZSTD_outBuffer *>(output),
				   reinterpret_cast<ZSTD_inBuffer *>(input));
}

size_t zstd_flush_stream(zstd_cstream *cstream, zstd_out_buffer *output)
{
	return ZSTD_flushStream(cstream, reinterpret_cast<ZSTD_outBuffer *>(output));
}

size_t zstd_end_stream(zstd_cstream *cstream, zstd_out_buffer *output)
{
	return ZSTD_endStream(cstream, reinterpret_cast<ZSTD_outBuffer *>(output));
}

} // extern "C"
