// Stand-ins for the random-number driver, until the entropy pool exists.
// Entropy handed in is dropped, which a caller cannot see: say so.

#include <kavro/compiler.h>
#include <kavro/standin.h>
#include <kavro/types.h>
#include <asm/arch_init.h>
#include "../../init/boot_stages.h"
#include "../../init/initcall.h"

extern "C" {

__weak void random_init_early(const char *command_line) {}
__weak void random_init(void) {}

__weak void add_device_randomness(const void *buf, size_t len)
{
	STANDIN_WARN_ONCE("no entropy pool, the input is dropped");
}

__weak void add_bootloader_randomness(const void *buf, size_t len)
{
	STANDIN_WARN_ONCE("no entropy pool, the boot loader's seed is dropped");
}

} // extern "C"
