/* CRC-CCITT, reflected (the CRC-16/KERMIT register without inversion). */
#pragma once

#include <kavro/types.h>

extern "C" {
extern const u16 crc_ccitt_table[256];
u16 crc_ccitt(u16 crc, const u8 *buffer, size_t len);
}
