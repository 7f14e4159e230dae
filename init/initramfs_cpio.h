// The portable ASCII cpio ("newc") header: what the initramfs reader
// needs to parse one, kept apart so it can be tested on its own.
#pragma once

#include <kavro/types.h>

#define CPIO_HEADER_SIZE 110
#define CPIO_NAME_MAX 4096 /* longest path name an entry may carry */

enum cpio_magic_kind {
	CPIO_NEWC,     /* "070701": no checksum */
	CPIO_NEWC_CRC, /* "070702": with a data checksum */
	CPIO_ODC,      /* "070707": the old portable format, refused */
	CPIO_NO_MAGIC,
};

struct cpio_header {
	unsigned long ino, mode, uid, gid, nlink, mtime, body_len;
	unsigned long major, minor, rdev_major, rdev_minor, name_len, check;
};

extern "C" {
enum cpio_magic_kind cpio_magic(const char *hdr);
// Parses the 13 numeric fields after the magic; each is 8 hexadecimal
// digits and ends early at the first character that is not one.
void cpio_parse_header(const char *hdr, struct cpio_header *h);
// 8 characters as a hexadecimal number, stopping at the first non-digit.
unsigned long cpio_hex8(const char *s);
}

enum cpio_entry_action {
	CPIO_SKIP_ENTRY,   /* nothing is made: no usable name, or data the type cannot hold */
	CPIO_READ_SYMLINK, /* collect name and link text together */
	CPIO_READ_NAME,    /* collect the name; a regular file's data follow */
};

extern "C" {
// What the reader does with an entry, from its header alone: names of 0
// or more than CPIO_NAME_MAX bytes, link texts over CPIO_NAME_MAX bytes
// and data on anything but a regular file or a link skip the entry.
enum cpio_entry_action cpio_classify_entry(const struct cpio_header *h);
// Offset of the header after the entry whose header starts at offset.
long long cpio_next_header(long long offset, const struct cpio_header *h);
}

// Bytes from the end of the header to the data: the name, its NUL and
// padding so that header and name end on a multiple of 4.
static inline unsigned long cpio_name_space(unsigned long name_len)
{
	return ((name_len + 1) & ~3UL) + 2;
}
