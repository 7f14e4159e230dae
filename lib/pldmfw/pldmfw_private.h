/* On-file layout of PLDM firmware update packages (little-endian, unaligned). */
#pragma once

#include <kavro/types.h>

namespace pldmfw_layout {

/* The fixed part of the package header. */
constexpr size_t HEADER_FIXED = 36;
constexpr size_t HDR_ID = 0;
constexpr size_t HDR_REVISION = 16;
constexpr size_t HDR_SIZE = 17;
constexpr size_t HDR_BITMAP_LEN = 32;
constexpr size_t HDR_VERSION_LEN = 35;
constexpr u8 HEADER_REVISION = 1;

/* The fixed part of a device identification record. */
constexpr size_t RECORD_FIXED = 11;
constexpr size_t REC_LEN = 0;
constexpr size_t REC_DESC_COUNT = 2;
constexpr size_t REC_VERSION_TYPE = 7;
constexpr size_t REC_VERSION_LEN = 8;
constexpr size_t REC_PACKAGE_DATA_LEN = 9;

constexpr size_t DESC_HEAD = 4;

/* The fixed part of a component image entry. */
constexpr size_t COMPONENT_FIXED = 22;
constexpr size_t COMP_CLASSIFICATION = 0;
constexpr size_t COMP_IDENTIFIER = 2;
constexpr size_t COMP_STAMP = 4;
constexpr size_t COMP_OPTIONS = 8;
constexpr size_t COMP_ACTIVATION = 10;
constexpr size_t COMP_LOCATION = 12;
constexpr size_t COMP_SIZE = 16;
constexpr size_t COMP_VERSION_TYPE = 20;
constexpr size_t COMP_VERSION_LEN = 21;

constexpr size_t CHECKSUM_LEN = 4;

/* F018878C-CB7D-4943-9800-A02F059ACA02 in file byte order. */
constexpr u8 package_header_id[16] = {0xF0, 0x18, 0x87, 0x8C, 0xCB, 0x7D, 0x49, 0x43,
				      0x98, 0x00, 0xA0, 0x2F, 0x05, 0x9A, 0xCA, 0x02};

inline u16 le16_at(const u8 *p)
{
	return (u16)(p[0] | p[1] << 8);
}

inline u32 le32_at(const u8 *p)
{
	return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
}

} // namespace pldmfw_layout
