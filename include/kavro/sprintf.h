/*
 * Formatted output into a caller's buffer. Never writes past the size,
 * always terminates when the size is not zero, and returns the length the
 * whole text would have had (the "c" forms: what was actually stored).
 */
#pragma once

#include <stdarg.h>
#include <kavro/compiler.h>
#include <kavro/types.h>

/* A nested format for "%pV". */
struct va_format {
	const char *fmt;
	va_list *va;
};

extern "C" {
__printf(3, 4) int snprintf(char *buf, size_t size, const char *fmt, ...);
__printf(3, 0) int vsnprintf(char *buf, size_t size, const char *fmt, va_list args);
__printf(3, 4) int scnprintf(char *buf, size_t size, const char *fmt, ...);
__printf(3, 0) int vscnprintf(char *buf, size_t size, const char *fmt, va_list args);
__printf(2, 3) int sprintf(char *buf, const char *fmt, ...);
__printf(2, 0) int vsprintf(char *buf, const char *fmt, va_list args);
__printf(2, 3) char *kasprintf(gfp_t gfp, const char *fmt, ...);
__printf(2, 0) char *kvasprintf(gfp_t gfp, const char *fmt, va_list args);
__printf(2, 0) const char *kvasprintf_const(gfp_t gfp, const char *fmt, va_list args);

/* Two-stage formatting: pack the arguments now, format them later. */
__printf(3, 0) int vbin_printf(u32 *bin_buf, size_t size, const char *fmt, va_list args);
__printf(3, 4) int bprintf(u32 *bin_buf, size_t size, const char *fmt, ...);
int bstr_printf(char *buf, size_t size, const char *fmt, const u32 *bin_buf);

/* Reading values back out of text; the result counts stored conversions. */
__scanf(2, 3) int sscanf(const char *buf, const char *fmt, ...);
__scanf(2, 0) int vsscanf(const char *buf, const char *fmt, va_list args);

int num_to_str(char *buf, int size, unsigned long long num, unsigned int width);

/* Pointer hashing: a stable per-boot identifier, or -EBUSY before the key. */
int ptr_to_hashval(const void *ptr, unsigned long *hashval_out);
int vsprintf_init_hashval(void);
struct notifier_block;
/* The generator-ready callback that fills the pointer-hash key. */
int fill_ptr_key(struct notifier_block *nb, unsigned long action, void *data);
int no_hash_pointers_enable(char *str);

extern bool no_hash_pointers;
extern int debug_boot_weak_hash;
/* The "%pK" policy; the log subsystem owns the sysctl that sets it. */
extern int kptr_restrict;
}
