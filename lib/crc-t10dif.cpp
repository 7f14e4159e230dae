/*
 * CRC-T10DIF. Updates go to the table routine: no crypto-service transform
 * of "crct10dif" is ever bound in this kernel, so the fallback stays on.
 */
#include <kavro/crc-t10dif.h>

namespace {

struct Table16 {
	u16 t[256];
};

constexpr Table16 make_table()
{
	Table16 tab{};
	for (u32 i = 0; i < 256; i++) {
		u32 crc = i << 8;
		for (int j = 0; j < 8; j++)
			crc = (crc << 1) ^ ((crc & 0x8000) ? 0x8bb7 : 0);
		tab.t[i] = (u16)crc;
	}
	return tab;
}

constexpr Table16 t10dif_table = make_table();

} // namespace

extern "C" {

u16 crc_t10dif_generic(u16 crc, const unsigned char *buffer, size_t len)
{
	for (size_t i = 0; i < len; i++)
		crc = (u16)((crc << 8) ^ t10dif_table.t[((crc >> 8) ^ buffer[i]) & 0xff]);
	return crc;
}

u16 crc_t10dif_update(u16 crc, const unsigned char *buffer, size_t len)
{
	return crc_t10dif_generic(crc, buffer, len);
}

u16 crc_t10dif(const unsigned char *buffer, size_t len)
{
	return crc_t10dif_update(0, buffer, len);
}

} // extern "C"
