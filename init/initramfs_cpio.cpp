// Parsing of cpio "newc" headers for the initramfs reader.

#include "initramfs_cpio.h"
#include <uapi/kavro/stat_mode.h>

extern "C" unsigned long cpio_hex8(const char *s)
{
	unsigned long v = 0;
	for (int i = 0; i < 8; i++) {
		char c = s[i];
		unsigned int d;
		if (c >= '0' && c <= '9')
			d = c - '0';
		else if (c >= 'a' && c <= 'f')
			d = c - 'a' + 10;
		else if (c >= 'A' && c <= 'F')
			d = c - 'A' + 10;
		else
			break;
		v = v * 16 + d;
	}
	return v;
}

extern "C" enum cpio_magic_kind cpio_magic(const char *hdr)
{
	static const char prefix[] = "07070";
	for (int i = 0; i < 5; i++)
		if (hdr[i] != prefix[i])
			return CPIO_NO_MAGIC;
	switch (hdr[5]) {
	case '1':
		return CPIO_NEWC;
	case '2':
		return CPIO_NEWC_CRC;
	case '7':
		return CPIO_ODC;
	default:
		return CPIO_NO_MAGIC;
	}
}

extern "C" void cpio_parse_header(const char *hdr, struct cpio_header *h)
{
	unsigned long *fields[] = {&h->ino,	&h->mode,	  &h->uid,	  &h->gid,
				   &h->nlink,	&h->mtime,	  &h->body_len,	  &h->major,
				   &h->minor,	&h->rdev_major, &h->rdev_minor, &h->name_len,
				   &h->check};
	const char *s = hdr + 6;
	for (unsigned long *f : fields) {
		*f = cpio_hex8(s);
		s += 8;
	}
}

extern "C" enum cpio_entry_action cpio_classify_entry(const struct cpio_header *h)
{
	if (h->name_len == 0 || h->name_len > CPIO_NAME_MAX)
		return CPIO_SKIP_ENTRY;
	if (S_ISLNK(h->mode))
		return h->body_len > CPIO_NAME_MAX ? CPIO_SKIP_ENTRY : CPIO_READ_SYMLINK;
	if (S_ISREG(h->mode) || !h->body_len)
		return CPIO_READ_NAME;
	return CPIO_SKIP_ENTRY;
}

extern "C" long long cpio_next_header(long long offset, const struct cpio_header *h)
{
	// Header, name space and data, padded to 4; the header's 110 bytes
	// are part of the name space's alignment.
	long long next = offset + cpio_name_space(h->name_len) + (long long)h->body_len;
	return (next + 3) & ~3LL;
}
