/*
 * CRC-32 (IEEE 802.3) in both bit orders and CRC-32C (Castagnoli). None of
 * the routines inverts: callers pass the running CRC and apply their
 * standard's final complement themselves.
 */
#pragma once

#include <kavro/types.h>

extern "C" {
u32 crc32_le(u32 crc, const void *p, size_t len);
u32 __crc32c_le(u32 crc, const void *p, size_t len);
u32 crc32_be(u32 crc, const void *p, size_t len);
u32 crc32_le_base(u32 crc, const void *p, size_t len);
u32 __crc32c_le_base(u32 crc, const void *p, size_t len);
u32 crc32_be_base(u32 crc, const void *p, size_t len);
/* CRC-32C by the SSE4.2 crc32 instruction; only where it is available. */
bool crc32c_insn_available(void);
u32 crc32c_le_insn(u32 crc, const void *p, size_t len);

u32 crc32_le_shift(u32 crc, size_t len);
u32 __crc32c_le_shift(u32 crc, size_t len);
}

static inline u32 crc32(u32 crc, const void *p, size_t len)
{
	return crc32_le(crc, p, len);
}

static inline u32 crc32c(u32 crc, const void *p, size_t len)
{
	return __crc32c_le(crc, p, len);
}

/* The CRC of A followed by B, from the CRCs of A and of B (started at 0). */
static inline u32 crc32_le_combine(u32 crc1, u32 crc2, size_t len2)
{
	return crc32_le_shift(crc1, len2) ^ crc2;
}

static inline u32 __crc32c_le_combine(u32 crc1, u32 crc2, size_t len2)
{
	return __crc32c_le_shift(crc1, len2) ^ crc2;
}
