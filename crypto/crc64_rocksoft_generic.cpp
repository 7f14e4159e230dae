/*
 * The Rocksoft-model CRC-64 as a synchronous hash, on the library routine,
 * which inverts around each call so that chained updates from 0 give the
 * CRC of the concatenation.
 */

#include "crc_shash.h"
#include <kavro/crc64.h>
#include <kavro/init.h>

namespace {

u64 rocksoft_update(u64 crc, const u8 *data, size_t len)
{
	return crc64_rocksoft_generic(crc, data, len);
}

using chksum = crc_shash<u64, rocksoft_update>;

constinit struct shash_alg alg = chksum::alg(CRC64_ROCKSOFT_STRING, "crc64-rocksoft-generic", 200);

} // namespace

extern "C" {

int crc64_rocksoft_init(void)
{
	return crypto_register_shash(&alg);
}
device_initcall(crc64_rocksoft_init);

void crc64_rocksoft_exit(void)
{
	crypto_unregister_shash(&alg);
}

} // extern "C"
