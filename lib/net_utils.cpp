// The colon-separated text form of a six-byte hardware address.

#include <kavro/etherdevice.h>
#include <kavro/ctype.h>
#include <kavro/hex.h>
#include <kavro/string.h>

extern "C" {

bool mac_pton(const char *s, u8 *mac)
{
	size_t maxlen = 3 * ETH_ALEN - 1;
	int i;

	// The whole form is checked before anything is stored.
	if (strnlen(s, maxlen) < maxlen)
		return false;

	for (i = 0; i < ETH_ALEN; i++) {
		if (!isxdigit(s[i * 3]) || !isxdigit(s[i * 3 + 1]))
			return false;
		if (i != ETH_ALEN - 1 && s[i * 3 + 2] != ':')
			return false;
	}
	for (i = 0; i < ETH_ALEN; i++)
		mac[i] = (hex_to_bin(s[i * 3]) << 4) | hex_to_bin(s[i * 3 + 1]);
	return true;
}

} // extern "C"
