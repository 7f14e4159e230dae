/*
 * CRC-64: ECMA-182 most significant bit first, and the NVMe CRC-64
 * (reflected 0x9a6c9329ac4bc9b5). The NVMe form takes and returns a
 * finished CRC, so chaining needs no care from the caller.
 */
#include <kavro/crc64.h>

namespace {

struct Table64 {
	u64 t[256];
};

constexpr Table64 make_be(u64 poly)
{
	Table64 tab{};
	for (u64 i = 0; i < 256; i++) {
		u64 crc = i << 56;
		for (int j = 0; j < 8; j++)
			crc = (crc << 1) ^ ((crc >> 63) ? poly : 0);
		tab.t[i] = crc;
	}
	return tab;
}

constexpr Table64 make_le(u64 poly)
{
	Table64 tab{};
	for (u64 i = 0; i < 256; i++) {
		u64 crc = i;
		for (int j = 0; j < 8; j++)
			crc = (crc >> 1) ^ ((crc & 1) ? poly : 0);
		tab.t[i] = crc;
	}
	return tab;
}

constexpr Table64 crc64table = make_be(0x42f0e1eba9ea3693ULL);
constexpr Table64 crc64rocksofttable = make_le(0x9a6c9329ac4bc9b5ULL);

} // namespace

extern "C" {

u64 crc64_be(u64 crc, const void *p, size_t len)
{
	const u8 *b = static_cast<const u8 *>(p);
	for (size_t i = 0; i < len; i++)
		crc = crc64table.t[((crc >> 56) ^ b[i]) & 0xff] ^ (crc << 8);
	return crc;
}

u64 crc64_rocksoft_generic(u64 crc, const void *p, size_t len)
{
	const u8 *b = static_cast<const u8 *>(p);
	crc = ~crc;
	for (size_t i = 0; i < len; i++)
		crc = (crc >> 8) ^ crc64rocksofttable.t[(crc ^ b[i]) & 0xff];
	return ~crc;
}

/* No crypto-service transform is ever bound: the table code serves all. */
u64 crc64_rocksoft_update(u64 crc, const unsigned char *buffer, size_t len)
{
	return crc64_rocksoft_generic(crc, buffer, len);
}

u64 crc64_rocksoft(const unsigned char *buffer, size_t len)
{
	return crc64_rocksoft_update(0, buffer, len);
}

} // extern "C"
