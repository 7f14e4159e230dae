/* CRC-16 of the SCSI T10 Data Integrity Field (polynomial 0x8bb7). */
#pragma once

#include <kavro/types.h>

#define CRC_T10DIF_DIGEST_SIZE 2

extern "C" {
u16 crc_t10dif_generic(u16 crc, const unsigned char *buffer, size_t len);
u16 crc_t10dif_update(u16 crc, const unsigned char *buffer, size_t len);
u16 crc_t10dif(const unsigned char *buffer, size_t len);
}
