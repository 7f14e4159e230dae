/* Base64 of the standard alphabet with "=" padding. */
#pragma once

#include <kavro/kernel.h>
#include <kavro/types.h>

#define BASE64_CHARS(nbytes) DIV_ROUND_UP((nbytes), 3) * 4

extern "C" {
int base64_encode(const u8 *src, int len, char *dst);
int base64_decode(const char *src, int len, u8 *dst);
}
