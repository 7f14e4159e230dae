/*
 * Bitmaps as text: the mask form (comma-separated 32-bit hexadecimal
 * groups, most significant first, such as 0000ffff,00000001) and the list
 * form (members and ranges with optional strides, such as 0-3,8,16-31:2/4).
 */
#pragma once

#include <kavro/compiler.h>
#include <kavro/types.h>
#include <kavro/user_ptr.h>


extern "C" {
/* Each returns 0 or a negative error; on failure the bitmap holds what was parsed so far. */
[[nodiscard]] int bitmap_parse(const char *start, unsigned int buflen, unsigned long *maskp,
			       int nmaskbits);
[[nodiscard]] int bitmap_parse_user(UserPtr<const char> ubuf, unsigned int ulen,
				    unsigned long *maskp, int nmaskbits);
[[nodiscard]] int bitmap_parselist(const char *buf, unsigned long *maskp, int nmaskbits);
[[nodiscard]] int bitmap_parselist_user(UserPtr<const char> ubuf, unsigned int ulen,
					unsigned long *maskp, int nmaskbits);

/* Prints into buf up to the end of the page buf lies in; returns the characters written. */
int bitmap_print_to_pagebuf(bool list, char *buf, const unsigned long *maskp, int nmaskbits);

/*
 * Copies the window [off, off + count) of the whole text (its NUL
 * included) into buf: the bytes copied, 0 past the end, -EINVAL for a
 * negative off, -ENOMEM.
 */
int bitmap_print_to_buf(bool list, char *buf, const unsigned long *maskp, int nmaskbits,
			loff_t off, size_t count);
int bitmap_print_bitmask_to_buf(char *buf, const unsigned long *maskp, int nmaskbits, loff_t off,
				size_t count);
int bitmap_print_list_to_buf(char *buf, const unsigned long *maskp, int nmaskbits, loff_t off,
			     size_t count);
}
