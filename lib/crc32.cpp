/*
 * Table-driven CRC-32 and CRC-32C, sliced by sixteen: each step folds 16
 * bytes with 16 independent table reads, so the chain through the running
 * CRC (one XOR, one table read, the XOR tree) is paid once per 16 bytes.
 *
 * All three tables are built at compile time. The big-endian table is
 * stored byte-reversed so that one little-endian inner loop serves both
 * bit orders: crc32_be byte-swaps the running CRC in and out.
 */
#include <kavro/compiler.h>
#include <kavro/crc32.h>

namespace {

constexpr u32 CRC32_POLY_LE = 0xedb88320;
constexpr u32 CRC32C_POLY_LE = 0x82f63b78;
constexpr u32 CRC32_POLY_BE = 0x04c11db7;

struct Table {
	u32 t[16][256];
};

constexpr Table make_le_table(u32 poly)
{
	Table tab{};
	for (u32 i = 0; i < 256; i++) {
		u32 crc = i;
		for (int j = 0; j < 8; j++)
			crc = (crc >> 1) ^ ((crc & 1) ? poly : 0);
		tab.t[0][i] = crc;
	}
	for (int k = 1; k < 16; k++)
		for (u32 i = 0; i < 256; i++) {
			u32 prev = tab.t[k - 1][i];
			tab.t[k][i] = (prev >> 8) ^ tab.t[0][prev & 0xff];
		}
	return tab;
}

constexpr Table make_be_table(u32 poly)
{
	Table tab{};
	for (u32 i = 0; i < 256; i++) {
		u32 crc = i << 24;
		for (int j = 0; j < 8; j++)
			crc = (crc << 1) ^ ((crc & 0x80000000u) ? poly : 0);
		tab.t[0][i] = crc;
	}
	for (int k = 1; k < 16; k++)
		for (u32 i = 0; i < 256; i++) {
			u32 prev = tab.t[k - 1][i];
			tab.t[k][i] = (prev << 8) ^ tab.t[0][prev >> 24];
		}
	for (int k = 0; k < 16; k++)
		for (u32 i = 0; i < 256; i++)
			tab.t[k][i] = __builtin_bswap32(tab.t[k][i]);
	return tab;
}

/* crc32table_le, crc32ctable_le and crc32table_be, in read-only data. */
constexpr Table crc32table_le = make_le_table(CRC32_POLY_LE);
constexpr Table crc32ctable_le = make_le_table(CRC32C_POLY_LE);
constexpr Table crc32table_be = make_be_table(CRC32_POLY_BE);

inline u32 load_le32(const u8 *p)
{
	u32 v;
	__builtin_memcpy(&v, p, sizeof(v));
	return v;
}

inline u32 crc32_fold16(u32 crc, const u8 *buf, const u32 (*tab)[256])
{
	u32 a = load_le32(buf) ^ crc;
	u32 b = load_le32(buf + 4);
	u32 c = load_le32(buf + 8);
	u32 d = load_le32(buf + 12);
	return tab[15][a & 0xff] ^ tab[14][(a >> 8) & 0xff] ^ tab[13][(a >> 16) & 0xff] ^
	       tab[12][a >> 24] ^ tab[11][b & 0xff] ^ tab[10][(b >> 8) & 0xff] ^
	       tab[9][(b >> 16) & 0xff] ^ tab[8][b >> 24] ^ tab[7][c & 0xff] ^
	       tab[6][(c >> 8) & 0xff] ^ tab[5][(c >> 16) & 0xff] ^ tab[4][c >> 24] ^
	       tab[3][d & 0xff] ^ tab[2][(d >> 8) & 0xff] ^ tab[1][(d >> 16) & 0xff] ^
	       tab[0][d >> 24];
}

u32 crc32_generic_shift(u32 crc, size_t len, u32 poly);

/* Below this a second lane does not pay for joining the two CRCs. */
constexpr size_t CRC32_TWO_LANES_MIN = 8192;

u32 crc32_body(u32 crc, const u8 *buf, size_t len, const u32 (*tab)[256], u32 poly)
{
	auto byte_step = [tab](u32 c, u8 b) { return tab[0][(c ^ b) & 0xff] ^ (c >> 8); };

	while (len && ((unsigned long)buf & 3)) {
		crc = byte_step(crc, *buf++);
		len--;
	}
	if (len >= CRC32_TWO_LANES_MIN && poly) {
		/*
		 * Two halves in one loop: their chains overlap. A CRC without
		 * pre- and post-inversion is linear, so the whole is the first
		 * half's CRC advanced over the second half's length, XOR the
		 * second half's CRC from zero.
		 */
		size_t half = (len / 2) & ~(size_t)15;
		const u8 *second = buf + half;
		u32 crc2 = 0;
		for (size_t q = half >> 4; q; q--) {
			crc = crc32_fold16(crc, buf, tab);
			crc2 = crc32_fold16(crc2, second, tab);
			buf += 16;
			second += 16;
		}
		size_t rest = len - 2 * half;
		for (size_t q = rest >> 4; q; q--) {
			crc2 = crc32_fold16(crc2, second, tab);
			second += 16;
		}
		for (rest &= 15; rest; rest--)
			crc2 = byte_step(crc2, *second++);
		return crc32_generic_shift(crc, len - half, poly) ^ crc2;
	}
	size_t rem = len & 15;
	for (size_t q = len >> 4; q; q--) {
		crc = crc32_fold16(crc, buf, tab);
		buf += 16;
	}
	while (rem--)
		crc = byte_step(crc, *buf++);
	return crc;
}

u32 gf2_multiply(u32 x, u32 y, u32 poly)
{
	u32 product = (x & 1) ? y : 0;
	for (int i = 0; i < 31; i++) {
		product = (product >> 1) ^ ((product & 1) ? poly : 0);
		x >>= 1;
		if (x & 1)
			product ^= y;
	}
	return product;
}

u32 crc32_generic_shift(u32 crc, size_t len, u32 poly)
{
	for (size_t i = 0; i < 8 * (len & 3); i++)
		crc = (crc >> 1) ^ ((crc & 1) ? poly : 0);
	len >>= 2;
	if (!len)
		return crc;
	/* x^32 mod the polynomial advances a CRC by four zero bytes. */
	u32 power = poly;
	for (;;) {
		if (len & 1)
			crc = gf2_multiply(crc, power, poly);
		len >>= 1;
		if (!len)
			break;
		power = gf2_multiply(power, power, poly);
	}
	return crc;
}

} // namespace

extern "C" {

u32 crc32_le_base(u32 crc, const void *p, size_t len)
{
	return crc32_body(crc, static_cast<const u8 *>(p), len, crc32table_le.t, CRC32_POLY_LE);
}

u32 __crc32c_le_base(u32 crc, const void *p, size_t len)
{
	return crc32_body(crc, static_cast<const u8 *>(p), len, crc32ctable_le.t, CRC32C_POLY_LE);
}

u32 crc32_be_base(u32 crc, const void *p, size_t len)
{
	crc = __builtin_bswap32(crc);
	/* The byte-reversed big-endian CRC is not advanced by the shift below:
	 * one lane. */
	crc = crc32_body(crc, static_cast<const u8 *>(p), len, crc32table_be.t, 0);
	return __builtin_bswap32(crc);
}

/* CRC-32C goes through the processor's crc32 instruction where it has one
 * (arch/x86/lib/crc32c-intel.cpp); these two have no such instruction. */
u32 crc32_le(u32 crc, const void *p, size_t len) { return crc32_le_base(crc, p, len); }
u32 crc32_be(u32 crc, const void *p, size_t len) { return crc32_be_base(crc, p, len); }

u32 crc32_le_shift(u32 crc, size_t len)
{
	return crc32_generic_shift(crc, len, CRC32_POLY_LE);
}

u32 __crc32c_le_shift(u32 crc, size_t len)
{
	return crc32_generic_shift(crc, len, CRC32C_POLY_LE);
}

} // extern "C"
