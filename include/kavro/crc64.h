/* 64-bit CRCs: ECMA-182 (most significant bit first) and the NVMe CRC-64. */
#pragma once

#include <kavro/types.h>

#define CRC64_ROCKSOFT_STRING "crc64-rocksoft"

extern "C" {
u64 crc64_be(u64 crc, const void *p, size_t len);
u64 crc64_rocksoft_generic(u64 crc, const void *p, size_t len);
u64 crc64_rocksoft_update(u64 crc, const unsigned char *buffer, size_t len);
u64 crc64_rocksoft(const unsigned char *buffer, size_t len);
}
