# Host-side build of the compression libraries from the same Debian
# sources the kernel uses (build-cache/deps/, fetched by
# scripts/setup.d/deps.sh), with the same freestanding headers and the
# test build's sanitizers. Included by tests/host/CMakeLists.txt after the
# kernel library target exists; sets KAVRO_DEPS_LIBS.

set(DEPS_DIR ${KAVRO_ROOT}/build-cache/deps)
if(NOT EXISTS ${DEPS_DIR}/zlib/inflate.c OR NOT EXISTS ${DEPS_DIR}/libzstd/lib/zstd.h
		OR NOT EXISTS ${DEPS_DIR}/lz4/lib/lz4.c)
	message(FATAL_ERROR "dependency sources missing: run scripts/setup.sh")
endif()

set(DEPS_C_FLAGS -std=gnu11 -ffreestanding -fno-strict-aliasing -fno-pie -w
	-nostdinc -isystem ${GCC_INC} -I${KAVRO_ROOT}/scripts/deps-include -D_LIBC_LIMITS_H_
	${OPT_FLAGS} ${SAN_FLAGS})
set(DEPS_ZLIB_DEFS Z_SOLO Z_PREFIX NO_GZIP)
set(DEPS_ZSTD_DEFS ZSTD_DISABLE_ASM DYNAMIC_BMI2=0 ZSTD_NO_INTRINSICS ZSTD_LEGACY_SUPPORT=0
	ZSTD_NO_TRACE XXH_NO_XXH3 DEBUGLEVEL=0 ZSTD_STATIC_LINKING_ONLY ZSTD_TRACE=0)
set(DEPS_LZ4_DEFS LZ4_FREESTANDING=1 LZ4_memcpy=__builtin_memcpy LZ4_memmove=__builtin_memmove
	LZ4_memset=__builtin_memset LZ4_HEAPMODE=0 LZ4_STATIC_LINKING_ONLY)

set(zlib_srcs)
foreach(f inflate.c inftrees.c inffast.c adler32.c zutil.c)
	list(APPEND zlib_srcs ${DEPS_DIR}/zlib/${f})
endforeach()
file(GLOB zstd_srcs ${DEPS_DIR}/libzstd/lib/common/*.c ${DEPS_DIR}/libzstd/lib/compress/*.c
	${DEPS_DIR}/libzstd/lib/decompress/*.c)
list(FILTER zstd_srcs EXCLUDE REGEX "(threading|pool|zstdmt_compress)\\.c$")

add_library(kavro_deps_zlib STATIC ${zlib_srcs})
target_compile_options(kavro_deps_zlib PRIVATE ${DEPS_C_FLAGS})
target_compile_definitions(kavro_deps_zlib PRIVATE ${DEPS_ZLIB_DEFS})
add_library(kavro_deps_zstd STATIC ${zstd_srcs})
target_compile_options(kavro_deps_zstd PRIVATE ${DEPS_C_FLAGS})
target_compile_definitions(kavro_deps_zstd PRIVATE ${DEPS_ZSTD_DEFS})
add_library(kavro_deps_lz4 STATIC ${DEPS_DIR}/lz4/lib/lz4.c)
target_compile_options(kavro_deps_lz4 PRIVATE ${DEPS_C_FLAGS})
target_compile_definitions(kavro_deps_lz4 PRIVATE ${DEPS_LZ4_DEFS})

# The kernel-side wrappers see the libraries' own headers.
file(GLOB zlib_wrappers ${KAVRO_ROOT}/lib/zlib_inflate/*.cpp)
file(GLOB zstd_wrappers ${KAVRO_ROOT}/lib/zstd/*.cpp)
file(GLOB lz4_wrappers ${KAVRO_ROOT}/lib/lz4/*.cpp)
list(TRANSFORM DEPS_ZLIB_DEFS PREPEND -D OUTPUT_VARIABLE zlib_d)
list(TRANSFORM DEPS_ZSTD_DEFS PREPEND -D OUTPUT_VARIABLE zstd_d)
list(TRANSFORM DEPS_LZ4_DEFS PREPEND -D OUTPUT_VARIABLE lz4_d)
set_source_files_properties(${zlib_wrappers} PROPERTIES COMPILE_OPTIONS
	"-I${DEPS_DIR}/zlib;-D_LIBC_LIMITS_H_;${zlib_d}")
set_source_files_properties(${zstd_wrappers} PROPERTIES COMPILE_OPTIONS
	"-I${DEPS_DIR}/libzstd/lib;-I${DEPS_DIR}/libzstd/lib/common;-D_LIBC_LIMITS_H_;${zstd_d}")
set_source_files_properties(${lz4_wrappers} PROPERTIES COMPILE_OPTIONS
	"-I${DEPS_DIR}/lz4/lib;-D_LIBC_LIMITS_H_;${lz4_d}")

set(KAVRO_DEPS_LIBS kavro_deps_zlib kavro_deps_zstd kavro_deps_lz4)

# Whatever links the kernel library gets the libraries after it; zstd's
# allocator hooks live in the kernel library, so that link is circular.
target_link_libraries(kavro_kernel_host INTERFACE ${KAVRO_DEPS_LIBS})
target_link_libraries(kavro_deps_zstd INTERFACE kavro_kernel_host)

# OpenSSL's libcrypto: the reference the crypto tests and benchmarks compare with.
find_library(KAVRO_LIBCRYPTO crypto REQUIRED)
target_link_libraries(kavro_kernel_host INTERFACE ${KAVRO_LIBCRYPTO})
