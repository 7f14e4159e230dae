// UUIDs and GUIDs: validation and parsing of the 36-character text form,
// and random version-4 generation.

#include <kavro/ctype.h>
#include <kavro/errno.h>
#include <kavro/hex.h>
#include <kavro/uuid.h>

extern "C" {

// Part of the image only once the random-number generator is.
void get_random_bytes(void *buf, size_t len) __weak;

const guid_t guid_null = {};
const uuid_t uuid_null = {};

const u8 guid_index[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
const u8 uuid_index[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

} // extern "C"

namespace {

// Text position of each byte's two digits.
constexpr u8 si[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

void random_bytes(unsigned char *buf, size_t len)
{
	// Without a generator the identifier is still well formed, only
	// not unique.
	if (get_random_bytes)
		get_random_bytes(buf, len);
	else
		for (size_t i = 0; i < len; i++)
			buf[i] = 0;
}

int __uuid_parse(const char *uuid, u8 b[16], const u8 ei[16])
{
	if (!uuid_is_valid(uuid))
		return -EINVAL;

	for (int i = 0; i < 16; i++) {
		int hi = hex_to_bin(uuid[si[i] + 0]);
		int lo = hex_to_bin(uuid[si[i] + 1]);

		b[ei[i]] = (hi << 4) | lo;
	}
	return 0;
}

} // namespace

extern "C" {

void generate_random_uuid(unsigned char uuid[16])
{
	random_bytes(uuid, 16);
	// Version 4 (random), variant 1.
	uuid[6] = (uuid[6] & 0x0F) | 0x40;
	uuid[8] = (uuid[8] & 0x3F) | 0x80;
}

void generate_random_guid(unsigned char guid[16])
{
	random_bytes(guid, 16);
	// The version sits in the little-endian third group's high byte.
	guid[7] = (guid[7] & 0x0F) | 0x40;
	guid[8] = (guid[8] & 0x3F) | 0x80;
}

void guid_gen(guid_t *lu)
{
	generate_random_guid(lu->b);
}

void uuid_gen(uuid_t *bu)
{
	generate_random_uuid(bu->b);
}

bool uuid_is_valid(const char *uuid)
{
	for (unsigned int i = 0; i < UUID_STRING_LEN; i++) {
		if (i == 8 || i == 13 || i == 18 || i == 23) {
			if (uuid[i] != '-')
				return false;
		} else if (!isxdigit(uuid[i])) {
			return false;
		}
	}
	return true;
}

int guid_parse(const char *uuid, guid_t *u)
{
	return __uuid_parse(uuid, u->b, guid_index);
}

int uuid_parse(const char *uuid, uuid_t *u)
{
	return __uuid_parse(uuid, u->b, uuid_index);
}

} // extern "C"
