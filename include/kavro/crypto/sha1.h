/* The bare SHA-1 block function (FIPS 180-4); callers do their own padding. */
#pragma once

#include <kavro/types.h>

#define SHA1_DIGEST_WORDS 5
#define SHA1_BLOCK_SIZE 64
#define SHA1_WORKSPACE_WORDS 16

extern "C" {
void sha1_init(u32 *buf);
void sha1_transform(u32 *digest, const char *data, u32 *W);
}
