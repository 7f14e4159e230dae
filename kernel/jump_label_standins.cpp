// Stand-ins for jump labels and static calls, until run-time code patching
// exists: every branch and call keeps the form it was compiled with, and a
// static key is only its enable count, which the branches read.

#include <kavro/atomic.h>
#include <kavro/compiler.h>
#include <kavro/jump_label.h>
#include <asm/arch_init.h>
#include "../init/boot_stages.h"

extern "C" {

__weak void jump_label_init(void) {}
__weak void static_call_init(void) {}

__weak void static_key_enable(struct static_key *key)
{
	int v = atomic_read(&key->enabled);

	while (v <= 0 && !atomic_try_cmpxchg(&key->enabled, &v, 1))
		;
}

__weak void static_key_disable(struct static_key *key)
{
	atomic_set(&key->enabled, 0);
}

__weak int static_key_count(struct static_key *key)
{
	return atomic_read(&key->enabled);
}

} // extern "C"
