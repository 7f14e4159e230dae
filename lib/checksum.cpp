// The Internet checksum over memory: 16-bit big-endian words summed in
// ones' complement. The sum is kept in the byte order of memory, so it can
// be folded and stored back without swapping.
#include <kavro/checksum.h>
#include <kavro/string.h>

extern "C" {

__wsum csum_partial(const void *buff, int len, __wsum wsum)
{
	const u8 *p = static_cast<const u8 *>(buff);
	u64 sum = 0;
	bool odd = (uintptr_t)p & 1;

	if (len <= 0)
		return wsum;
	// Start on an even address so the words below are read aligned; the
	// result is rotated back at the end.
	if (odd) {
		sum += (u64)p[0] << 8;
		p++;
		len--;
	}
	while (len >= 4) {
		u32 w;
		memcpy(&w, p, 4);
		sum += w;
		p += 4;
		len -= 4;
	}
	if (len >= 2) {
		u16 h;
		memcpy(&h, p, 2);
		sum += h;
		p += 2;
		len -= 2;
	}
	if (len)
		sum += p[0];
	while (sum >> 32)
		sum = (sum & 0xffffffffu) + (sum >> 32);
	u32 r = (u32)sum;
	if (odd)
		r = (r << 8 & 0xff00ff00u) | (r >> 8 & 0x00ff00ffu);
	return csum_add(wsum, r);
}

__wsum csum_partial_copy_nocheck(const void *src, void *dst, int len, __wsum sum)
{
	memcpy(dst, src, len);
	return csum_partial(dst, len, sum);
}

} // extern "C"
