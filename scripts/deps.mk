# Build rules for the compression libraries taken from Debian's source
# packages (fetched into build-cache/deps/ by scripts/setup.d/deps.sh).
# Included by the top-level Makefile after KCXXFLAGS; defines DEPS_OBJS,
# the objects to link into kavrocore.
#
# The sources are C and are compiled with the kernel's code-generation
# flags (freestanding, no red zone, kernel code model, no SSE), against
# the compiler's freestanding headers plus the few C-library headers of
# scripts/deps-include/, which map to the kernel's own functions.

DEPS_DIR := build-cache/deps
DEPS_OUT := $(O)/deps

# The kernel's own code-generation flags, less what is C++-only, the
# warnings (these are not our sources) and the include paths.
DEPS_CFLAGS := -std=gnu11 $(filter-out -std=% -fno-exceptions -fno-rtti \
	-fno-threadsafe-statics -fno-use-cxa-atexit -W% -I% -D% -nostdinc -isystem \
	$(GCC_INC) -MMD -MP,$(KCXXFLAGS)) \
	-w -MMD -MP -nostdinc -isystem $(GCC_INC) -Iscripts/deps-include -D_LIBC_LIMITS_H_

# zlib: raw inflate only; names prefixed with z_ so nothing clashes.
DEPS_ZLIB_DEFS := -DZ_SOLO -DZ_PREFIX -DNO_GZIP
DEPS_ZLIB_SRCS := inflate.c inftrees.c inffast.c adler32.c zutil.c
# zstd: the whole library without threads, legacy formats or assembly.
DEPS_ZSTD_DEFS := -DZSTD_DISABLE_ASM -DDYNAMIC_BMI2=0 -DZSTD_NO_INTRINSICS \
	-DZSTD_LEGACY_SUPPORT=0 -DZSTD_NO_TRACE -DXXH_NO_XXH3 -DDEBUGLEVEL=0 \
	-DZSTD_STATIC_LINKING_ONLY -DZSTD_TRACE=0
DEPS_ZSTD_SRCS := $(patsubst $(DEPS_DIR)/libzstd/lib/%,%, \
	$(wildcard $(DEPS_DIR)/libzstd/lib/common/*.c) \
	$(wildcard $(DEPS_DIR)/libzstd/lib/compress/*.c) \
	$(wildcard $(DEPS_DIR)/libzstd/lib/decompress/*.c))
DEPS_ZSTD_SRCS := $(filter-out common/threading.c common/pool.c compress/zstdmt_compress.c,$(DEPS_ZSTD_SRCS))
# lz4: the block codec only, without the C library.
DEPS_LZ4_DEFS := -DLZ4_FREESTANDING=1 -DLZ4_memcpy=__builtin_memcpy \
	-DLZ4_memmove=__builtin_memmove -DLZ4_memset=__builtin_memset -DLZ4_HEAPMODE=0 \
	-DLZ4_STATIC_LINKING_ONLY

DEPS_OBJS := $(DEPS_ZLIB_SRCS:%.c=$(DEPS_OUT)/zlib/%.o) \
	$(DEPS_ZSTD_SRCS:%.c=$(DEPS_OUT)/zstd/%.o) \
	$(DEPS_OUT)/lz4/lz4.o

$(DEPS_OUT)/zlib/%.o: $(DEPS_DIR)/zlib/%.c
	@mkdir -p $(dir $@)
	@echo "  CC      $<"
	@$(CC) $(DEPS_CFLAGS) $(DEPS_ZLIB_DEFS) -c $< -o $@

$(DEPS_OUT)/zstd/%.o: $(DEPS_DIR)/libzstd/lib/%.c
	@mkdir -p $(dir $@)
	@echo "  CC      $<"
	@$(CC) $(DEPS_CFLAGS) $(DEPS_ZSTD_DEFS) -c $< -o $@

$(DEPS_OUT)/lz4/%.o: $(DEPS_DIR)/lz4/lib/%.c
	@mkdir -p $(dir $@)
	@echo "  CC      $<"
	@$(CC) $(DEPS_CFLAGS) $(DEPS_LZ4_DEFS) -c $< -o $@

# The kernel-side wrappers see the libraries' own headers.
$(O)/lib/zlib_inflate/%.o: KCXXFLAGS += -I$(DEPS_DIR)/zlib -D_LIBC_LIMITS_H_ $(DEPS_ZLIB_DEFS)
$(O)/lib/zstd/%.o: KCXXFLAGS += -D_LIBC_LIMITS_H_ -I$(DEPS_DIR)/libzstd/lib -I$(DEPS_DIR)/libzstd/lib/common $(DEPS_ZSTD_DEFS)
$(O)/lib/lz4/%.o: KCXXFLAGS += -D_LIBC_LIMITS_H_ -I$(DEPS_DIR)/lz4/lib $(DEPS_LZ4_DEFS)

# Dependency files name explicit targets; read them only once a default
# goal exists, so that including this file early cannot change it.
ifneq ($(.DEFAULT_GOAL),)
-include $(DEPS_OBJS:.o=.d)
endif

# The fetched sources are never make's to remove. No rule makes them (a
# rule would turn them into intermediate files, which make deletes once
# the image is linked); a missing tree is reported by deps-check.
.PRECIOUS: $(DEPS_DIR)/%
