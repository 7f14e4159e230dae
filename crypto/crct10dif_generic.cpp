/* The T10 DIF CRC-16 as a synchronous hash, on the library's table routine. */

#include "crc_shash.h"
#include <kavro/crc-t10dif.h>
#include <kavro/init.h>

namespace {

u16 t10dif_update(u16 crc, const u8 *data, size_t len)
{
	return crc_t10dif_generic(crc, data, len);
}

using chksum = crc_shash<u16, t10dif_update>;
static_assert(sizeof(u16) == CRC_T10DIF_DIGEST_SIZE);

constinit struct shash_alg alg = chksum::alg("crct10dif", "crct10dif-generic", 100);

} // namespace

extern "C" {

int crct10dif_mod_init(void)
{
	return crypto_register_shash(&alg);
}
subsys_initcall(crct10dif_mod_init);

void crct10dif_mod_fini(void)
{
	crypto_unregister_shash(&alg);
}

} // extern "C"
