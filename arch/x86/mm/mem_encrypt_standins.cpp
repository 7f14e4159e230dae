// Stand-in for memory encryption and confidential-computing guests, until
// they are built: memory is never encrypted, so there is nothing to set up
// or to free.

#include <kavro/compiler.h>
#include <asm/arch_init.h>

extern "C" {

__weak void mem_encrypt_setup_arch(void) {}
__weak void cc_random_init(void) {}
__weak void mem_encrypt_free_decrypted_mem(void) {}

} // extern "C"
