// Hashes of path components for the name cache.

#include <kavro/dcache.h>

// The name hash: word-at-a-time hashing is not needed for correctness;
// a mixing of each byte into a 64-bit state and folding to 32 bits keeps
// chains short.
extern "C" u32 full_name_hash(const void *salt, const char *name, unsigned int len)
{
	u64 h = (unsigned long)salt * 0x9e3779b97f4a7c15ULL;
	for (unsigned int i = 0; i < len; i++)
		h = (h + (unsigned char)name[i]) * 0x100000001b3ULL;
	return (u32)(h ^ (h >> 32));
}

extern "C" u64 hashlen_string(const void *salt, const char *name)
{
	unsigned int len = 0;
	while (name[len] && name[len] != '/')
		len++;
	return ((u64)len << 32) | full_name_hash(salt, name, len);
}
