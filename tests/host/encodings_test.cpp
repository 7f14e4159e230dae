#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hosted_api.h"
#include "kavro_host.h"

#include <kavro/base64.h>
#include <kavro/bcd.h>
#include <kavro/errno.h>
#include <kavro/etherdevice.h>
#include <kavro/string.h>
#include <kavro/ucs2_string.h>
#include <kavro/uuid.h>

namespace {

TEST(Uuid, validity_looks_at_the_first_36_characters)
{
	EXPECT_TRUE(uuid_is_valid("00112233-4455-6677-8899-aabbccddeeff and more"));
	EXPECT_TRUE(uuid_is_valid("00112233-4455-6677-8899-AABBCCDDEEFF"));
	EXPECT_FALSE(uuid_is_valid("00112233x4455-6677-8899-aabbccddeeff"));
	EXPECT_FALSE(uuid_is_valid("00112233-4455-6677-8899-aabbccddeef"));
	EXPECT_FALSE(uuid_is_valid("0011223g-4455-6677-8899-aabbccddeeff"));
}

TEST(Uuid, parse_orders_bytes_by_form)
{
	const char *text = "00112233-4455-6677-8899-aabbccddeeff";
	uuid_t u;
	guid_t g;
	ASSERT_EQ(uuid_parse(text, &u), 0);
	ASSERT_EQ(guid_parse(text, &g), 0);
	const unsigned char want_u[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
					  0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
	const unsigned char want_g[16] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
					  0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
	EXPECT_EQ(memcmp(u.b, want_u, 16), 0);
	EXPECT_EQ(memcmp(g.b, want_g, 16), 0);
	EXPECT_EQ(uuid_parse("not a uuid at all, not at all, no..", &u), -EINVAL);
}

TEST(Uuid, generated_ones_carry_version_4_and_variant_1)
{
	for (int i = 0; i < 32; i++) {
		uuid_t u;
		guid_t g;
		uuid_gen(&u);
		guid_gen(&g);
		EXPECT_EQ(u.b[6] & 0xf0, 0x40);
		EXPECT_EQ(u.b[8] & 0xc0, 0x80);
		EXPECT_EQ(g.b[7] & 0xf0, 0x40);
		EXPECT_EQ(g.b[8] & 0xc0, 0x80);
	}
}

TEST(Base64, encode_and_decode_standard_forms)
{
	struct {
		const char *plain;
		const char *coded;
	} cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
		     {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
	for (auto &c : cases) {
		char out[32] = {};
		int n = base64_encode((const u8 *)c.plain, strlen(c.plain), out);
		EXPECT_EQ(std::string(out, n), c.coded) << c.plain;

		u8 back[32];
		n = base64_decode(c.coded, strlen(c.coded), back);
		EXPECT_EQ(std::string((char *)back, n), c.plain) << c.coded;
	}
}

TEST(Base64, decode_rejects_what_is_not_base64)
{
	u8 out[16];
	EXPECT_EQ(base64_decode("Zg", 2, out), 1);
	EXPECT_EQ(out[0], 'f');
	EXPECT_EQ(base64_decode("Zh", 2, out), -1) << "non-zero leftover bits";
	EXPECT_EQ(base64_decode("Zm 9v", 5, out), -1) << "white space";
	EXPECT_EQ(base64_decode("Zm\0v", 4, out), -1) << "NUL";
	EXPECT_EQ(base64_decode("Zm9v", 0, out), 0);
	EXPECT_EQ(base64_encode((const u8 *)"x", -1, (char *)out), 0);
}

TEST(Bcd, round_trips_two_digits)
{
	for (unsigned v = 0; v < 100; v++) {
		EXPECT_EQ(_bin2bcd(v), ((v / 10) << 4) | (v % 10)) << v;
		EXPECT_EQ(_bcd2bin(_bin2bcd(v)), v);
	}
	EXPECT_EQ(_bcd2bin(0x99), 99u);
}

TEST(MacAddress, parses_only_the_colon_form)
{
	u8 mac[6] = {};
	EXPECT_TRUE(mac_pton("00:11:22:aA:Bb:ff", mac));
	const u8 want[6] = {0x00, 0x11, 0x22, 0xaa, 0xbb, 0xff};
	EXPECT_EQ(memcmp(mac, want, 6), 0);
	EXPECT_TRUE(mac_pton("00:11:22:33:44:55 trailing", mac));

	u8 untouched[6] = {1, 2, 3, 4, 5, 6};
	EXPECT_FALSE(mac_pton("00-11-22-33-44-55", untouched));
	EXPECT_FALSE(mac_pton("00:11:22:33:44:5", untouched));
	EXPECT_FALSE(mac_pton("00:11:22:33:44:5g", untouched));
	const u8 same[6] = {1, 2, 3, 4, 5, 6};
	EXPECT_EQ(memcmp(untouched, same, 6), 0) << "a rejected text stores nothing";
}

TEST(Ucs2, lengths_copies_and_comparison)
{
	const ucs2_char_t five[] = {'h', 'e', 'l', 'l', 'o', 0};
	EXPECT_EQ(ucs2_strlen(five), 5u);
	EXPECT_EQ(ucs2_strnlen(five, 3), 3u);
	EXPECT_EQ(ucs2_strsize(five, 7), 6u);

	ucs2_char_t dst[8];
	EXPECT_EQ(ucs2_strscpy(dst, five, 3), -E2BIG);
	EXPECT_EQ(dst[0], 'h');
	EXPECT_EQ(dst[1], 'e');
	EXPECT_EQ(dst[2], 0);
	EXPECT_EQ(ucs2_strscpy(dst, five, 8), 5);
	EXPECT_EQ(ucs2_strscpy(dst, five, 0), -E2BIG);

	const ucs2_char_t help[] = {'h', 'e', 'l', 'p', 0};
	EXPECT_EQ(ucs2_strncmp(five, help, 3), 0);
	EXPECT_EQ(ucs2_strncmp(five, help, 4), -1);
	EXPECT_EQ(ucs2_strncmp(help, five, 4), 1);
}

TEST(Ucs2, utf8_conversion_stops_at_a_character_that_does_not_fit)
{
	const ucs2_char_t euro[] = {0x20ac, 0};
	u8 out[8];
	memset(out, 0xff, sizeof(out));
	EXPECT_EQ(ucs2_as_utf8(out, euro, 2), 0u);
	EXPECT_EQ(out[0], 0);
	EXPECT_EQ(ucs2_as_utf8(out, euro, 4), 3u);
	EXPECT_EQ(memcmp(out, "\xe2\x82\xac\0", 4), 0);

	const ucs2_char_t mixed[] = {'a', 0xe9, 0x20ac, 0};
	EXPECT_EQ(ucs2_utf8size(mixed), 6u);
	EXPECT_EQ(ucs2_as_utf8(out, mixed, 8), 6u);
	EXPECT_EQ(memcmp(out, "a\xc3\xa9\xe2\x82\xac\0", 7), 0);
}

} // namespace
