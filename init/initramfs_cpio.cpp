// Parsing of cpio "newc" headers for the initramfs reader.

#include "initramfs_cpio.h"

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
