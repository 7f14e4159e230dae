/* UUIDs and GUIDs: 16 bytes, shown as 8-4-4-4-12 hexadecimal digits. */
#pragma once

#include <kavro/types.h>

#define UUID_SIZE 16
#define UUID_STRING_LEN 36

typedef struct {
	__u8 b[UUID_SIZE];
} uuid_t;

typedef struct {
	__u8 b[UUID_SIZE];
} guid_t;

extern "C" {
extern const guid_t guid_null;
extern const uuid_t uuid_null;
/* Byte order of the text's digit pairs: GUIDs keep the first three groups little-endian. */
extern const u8 guid_index[16];
extern const u8 uuid_index[16];

bool uuid_is_valid(const char *uuid);
int guid_parse(const char *uuid, guid_t *u);
int uuid_parse(const char *uuid, uuid_t *u);
void generate_random_uuid(unsigned char uuid[16]);
void generate_random_guid(unsigned char guid[16]);
void guid_gen(guid_t *u);
void uuid_gen(uuid_t *u);
}
