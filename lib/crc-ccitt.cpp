/* CRC-CCITT, reflected polynomial 0x8408, one byte at a time. */
#include <kavro/crc-ccitt.h>

namespace {

struct Table16 {
	u16 t[256];
};

constexpr Table16 make_table()
{
	Table16 tab{};
	for (u32 i = 0; i < 256; i++) {
		u32 crc = i;
		for (int j = 0; j < 8; j++)
			crc = (crc >> 1) ^ ((crc & 1) ? 0x8408 : 0);
		tab.t[i] = (u16)crc;
	}
	return tab;
}

constexpr Table16 table = make_table();

} // namespace

extern "C" {

/* Exported for callers that run the byte step inline. */
const u16 crc_ccitt_table[256] = {
#define R(i) table.t[i], table.t[i + 1], table.t[i + 2], table.t[i + 3]
#define R16(i) R(i), R(i + 4), R(i + 8), R(i + 12)
	R16(0), R16(16), R16(32), R16(48), R16(64), R16(80), R16(96), R16(112),
	R16(128), R16(144), R16(160), R16(176), R16(192), R16(208), R16(224), R16(240),
#undef R16
#undef R
};

u16 crc_ccitt(u16 crc, const u8 *buffer, size_t len)
{
	while (len--)
		crc = (u16)((crc >> 8) ^ table.t[(crc ^ *buffer++) & 0xff]);
	return crc;
}

} // extern "C"
