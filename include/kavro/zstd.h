/*
 * The zstd library under kernel names. Contexts live in caller-provided
 * workspaces sized by the matching *_workspace_bound() call, so compression
 * and decompression never allocate. Sizes are returned in the library's
 * convention: a value that zstd_is_error() accepts is a negated error code.
 */
#pragma once

#include <kavro/types.h>

typedef struct ZSTD_CCtx_s zstd_cctx;
typedef struct ZSTD_CCtx_s zstd_cstream;
typedef struct ZSTD_DCtx_s zstd_dctx;
typedef struct ZSTD_DCtx_s zstd_dstream;
typedef struct ZSTD_CDict_s zstd_cdict;
typedef struct ZSTD_DDict_s zstd_ddict;

#define ZSTD_CONTENTSIZE_UNKNOWN (0ULL - 1)
#define ZSTD_CONTENTSIZE_ERROR (0ULL - 2)

#ifdef ZSTD_ERRORS_H_398273423
typedef ZSTD_ErrorCode zstd_error_code;
#else
typedef enum {
	ZSTD_error_no_error = 0,
	ZSTD_error_GENERIC = 1,
	ZSTD_error_prefix_unknown = 10,
	ZSTD_error_version_unsupported = 12,
	ZSTD_error_frameParameter_unsupported = 14,
	ZSTD_error_frameParameter_windowTooLarge = 16,
	ZSTD_error_corruption_detected = 20,
	ZSTD_error_checksum_wrong = 22,
	ZSTD_error_literals_headerWrong = 24,
	ZSTD_error_dictionary_corrupted = 30,
	ZSTD_error_dictionary_wrong = 32,
	ZSTD_error_dictionaryCreation_failed = 34,
	ZSTD_error_parameter_unsupported = 40,
	ZSTD_error_parameter_combination_unsupported = 41,
	ZSTD_error_parameter_outOfBound = 42,
	ZSTD_error_tableLog_tooLarge = 44,
	ZSTD_error_maxSymbolValue_tooLarge = 46,
	ZSTD_error_maxSymbolValue_tooSmall = 48,
	ZSTD_error_stabilityCondition_notRespected = 50,
	ZSTD_error_stage_wrong = 60,
	ZSTD_error_init_missing = 62,
	ZSTD_error_memory_allocation = 64,
	ZSTD_error_workSpace_tooSmall = 66,
	ZSTD_error_dstSize_tooSmall = 70,
	ZSTD_error_srcSize_wrong = 72,
	ZSTD_error_dstBuffer_null = 74,
	ZSTD_error_noForwardProgress_destFull = 80,
	ZSTD_error_noForwardProgress_inputEmpty = 82,
	ZSTD_error_maxCode = 120,
} zstd_error_code;
#endif

/* Strategies, fastest first. */
enum zstd_strategy {
	ZSTD_STRATEGY_FAST = 1,
	ZSTD_STRATEGY_DFAST = 2,
	ZSTD_STRATEGY_GREEDY = 3,
	ZSTD_STRATEGY_LAZY = 4,
	ZSTD_STRATEGY_LAZY2 = 5,
	ZSTD_STRATEGY_BTLAZY2 = 6,
	ZSTD_STRATEGY_BTOPT = 7,
	ZSTD_STRATEGY_BTULTRA = 8,
	ZSTD_STRATEGY_BTULTRA2 = 9,
};

typedef struct {
	unsigned int windowLog;
	unsigned int chainLog;
	unsigned int hashLog;
	unsigned int searchLog;
	unsigned int minMatch;
	unsigned int targetLength;
	int strategy;
} zstd_compression_parameters;

typedef struct {
	int contentSizeFlag;
	int checksumFlag;
	int noDictIDFlag;
} zstd_frame_parameters;

typedef struct {
	zstd_compression_parameters cParams;
	zstd_frame_parameters fParams;
} zstd_parameters;

typedef struct {
	const void *src;
	size_t size;
	size_t pos;
} zstd_in_buffer;

typedef struct {
	void *dst;
	size_t size;
	size_t pos;
} zstd_out_buffer;

typedef struct {
	void *(*customAlloc)(void *opaque, size_t size);
	void (*customFree)(void *opaque, void *address);
	void *opaque;
} zstd_custom_mem;

typedef struct {
	unsigned long long frameContentSize;
	unsigned long long windowSize;
	unsigned int blockSizeMax;
	int frameType;
	unsigned int headerSize;
	unsigned int dictID;
	unsigned int checksumFlag;
	unsigned int _reserved1;
	unsigned int _reserved2;
} zstd_frame_header;

extern "C" {
/* Errors and frames. */
unsigned int zstd_is_error(size_t code);
zstd_error_code zstd_get_error_code(size_t code);
const char *zstd_get_error_name(size_t code);
size_t zstd_find_frame_compressed_size(const void *src, size_t src_size);
size_t zstd_get_frame_header(zstd_frame_header *params, const void *src, size_t src_size);

/* Compression. */
int zstd_min_clevel(void);
int zstd_max_clevel(void);
int zstd_default_clevel(void);
size_t zstd_compress_bound(size_t src_size);
zstd_parameters zstd_get_params(int level, unsigned long long estimated_src_size);
zstd_compression_parameters zstd_get_cparams(int level, unsigned long long estimated_src_size,
					     size_t dict_size);
size_t zstd_cctx_workspace_bound(const zstd_compression_parameters *parameters);
zstd_cctx *zstd_init_cctx(void *workspace, size_t workspace_size);
zstd_cctx *zstd_create_cctx_advanced(zstd_custom_mem custom_mem);
size_t zstd_free_cctx(zstd_cctx *cctx);
zstd_cdict *zstd_create_cdict_byreference(const void *dict, size_t dict_size,
					  zstd_compression_parameters cparams,
					  zstd_custom_mem custom_mem);
size_t zstd_free_cdict(zstd_cdict *cdict);
size_t zstd_compress_cctx(zstd_cctx *cctx, void *dst, size_t dst_capacity, const void *src,
			  size_t src_size, const zstd_parameters *parameters);
size_t zstd_compress_using_cdict(zstd_cctx *cctx, void *dst, size_t dst_capacity,
				 const void *src, size_t src_size, const zstd_cdict *cdict);
size_t zstd_cstream_workspace_bound(const zstd_compression_parameters *cparams);
zstd_cstream *zstd_init_cstream(const zstd_parameters *parameters,
				unsigned long long pledged_src_size, void *workspace,
				size_t workspace_size);
size_t zstd_reset_cstream(zstd_cstream *cstream, unsigned long long pledged_src_size);
size_t zstd_compress_stream(zstd_cstream *cstream, zstd_out_buffer *output,
			    zstd_in_buffer *input);
size_t zstd_flush_stream(zstd_cstream *cstream, zstd_out_buffer *output);
size_t zstd_end_stream(zstd_cstream *cstream, zstd_out_buffer *output);

/* Decompression. */
size_t zstd_dctx_workspace_bound(void);
zstd_dctx *zstd_init_dctx(void *workspace, size_t workspace_size);
zstd_dctx *zstd_create_dctx_advanced(zstd_custom_mem custom_mem);
size_t zstd_free_dctx(zstd_dctx *dctx);
zstd_ddict *zstd_create_ddict_byreference(const void *dict, size_t dict_size,
					  zstd_custom_mem custom_mem);
size_t zstd_free_ddict(zstd_ddict *ddict);
size_t zstd_decompress_dctx(zstd_dctx *dctx, void *dst, size_t dst_capacity, const void *src,
			    size_t src_size);
size_t zstd_decompress_using_ddict(zstd_dctx *dctx, void *dst, size_t dst_capacity,
				   const void *src, size_t src_size, const zstd_ddict *ddict);
size_t zstd_dstream_workspace_bound(size_t max_window_size);
zstd_dstream *zstd_init_dstream(size_t max_window_size, void *workspace, size_t workspace_size);
size_t zstd_reset_dstream(zstd_dstream *dstream);
size_t zstd_decompress_stream(zstd_dstream *dstream, zstd_out_buffer *output,
			      zstd_in_buffer *input);
}
