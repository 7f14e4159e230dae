// Early cpio search: finds the first regular file under a path prefix in
// an uncompressed "newc" archive (or several concatenated ones) without
// allocating anything, for callers that run before any allocator.

#include <kavro/earlycpio.h>
#include <kavro/kernel.h>
#include <kavro/printk.h>
#include <kavro/string.h>

namespace {

enum cpio_fields {
	C_MAGIC,
	C_INO,
	C_MODE,
	C_UID,
	C_GID,
	C_NLINK,
	C_MTIME,
	C_FILESIZE,
	C_MAJ,
	C_MIN,
	C_RMAJ,
	C_RMIN,
	C_NAMESIZE,
	C_CHKSUM,
	C_NFIELDS
};

// A 6-character magic and 13 eight-character fields.
constexpr size_t cpio_header_len = 8 * C_NFIELDS - 2;

constexpr unsigned int S_IFMT_BITS = 0170000;
constexpr unsigned int S_IFREG_BITS = 0100000;

// Decodes the header's hexadecimal fields; false at any other character.
bool decode_header(const unsigned char *p, unsigned int ch[C_NFIELDS])
{
	unsigned int digits = 6;

	for (int field = 0; field < C_NFIELDS; field++) {
		unsigned int v = 0;

		while (digits--) {
			unsigned char c = *p++, x;

			v <<= 4;
			x = c - '0';
			if (x < 10) {
				v += x;
				continue;
			}
			x = (c | 0x20) - 'a';
			if (x < 6) {
				v += x + 10;
				continue;
			}
			return false;
		}
		ch[field] = v;
		digits = 8;
	}
	return true;
}

} // namespace

extern "C" {

struct cpio_data find_cpio_data(const char *path, void *data, size_t len, long *nextoff)
{
	const unsigned char *base = static_cast<const unsigned char *>(data);
	struct cpio_data cd = {nullptr, 0, ""};
	size_t pathlen = strlen(path);
	unsigned int ch[C_NFIELDS];
	// Offsets from the start of the archive: padding is relative to it.
	size_t pos = 0;

	while (len - pos > cpio_header_len) {
		// Concatenated archives are separated by NUL padding; headers
		// are 4-byte aligned.
		if (!base[pos]) {
			pos += 4;
			if (pos > len)
				break;
			continue;
		}

		if (!decode_header(base + pos, ch))
			break;
		if (ch[C_MAGIC] != 0x070701 && ch[C_MAGIC] != 0x070702)
			break;

		size_t name = pos + cpio_header_len;
		size_t dptr = ALIGN(name + ch[C_NAMESIZE], (size_t)4);
		size_t nptr = ALIGN(dptr + ch[C_FILESIZE], (size_t)4);
		if (nptr > len)
			break;

		if ((ch[C_MODE] & S_IFMT_BITS) == S_IFREG_BITS && ch[C_NAMESIZE] >= pathlen &&
		    !memcmp(base + name, path, pathlen)) {
			// The name may lack its NUL in a damaged archive: never
			// read past its declared size.
			size_t namelen = strnlen((const char *)base + name, ch[C_NAMESIZE]);
			size_t rest = namelen > pathlen ? namelen - pathlen : 0;

			if (nextoff)
				*nextoff = (long)nptr;
			if (ch[C_NAMESIZE] - pathlen >= MAX_CPIO_FILE_NAME)
				pr_warn("File %.*s exceeding MAX_CPIO_FILE_NAME [%d]\n", (int)namelen,
					(const char *)base + name, MAX_CPIO_FILE_NAME);
			if (rest > MAX_CPIO_FILE_NAME - 1)
				rest = MAX_CPIO_FILE_NAME - 1;
			memcpy(cd.name, base + name + pathlen, rest);
			cd.name[rest] = '\0';
			cd.data = const_cast<unsigned char *>(base + dptr);
			cd.size = ch[C_FILESIZE];
			return cd;
		}
		pos = nptr;
	}
	return cd;
}

} // extern "C"
