// Stand-ins for key management, until it exists: there are no keyrings and
// no key can be found, so every signature check that needs one is refused.

#include <kavro/compiler.h>
#include <kavro/err.h>
#include <kavro/errno.h>
#include <kavro/key.h>
#include <kavro/keys/user-type.h>
#include "../../init/boot_stages.h"

extern "C" {

__weak struct key_type key_type_user = {"user"};

__weak void key_init(void) {}

__weak void key_put(struct key *key) {}

__weak key_ref_t keyring_search(key_ref_t keyring, struct key_type *type,
				const char *description, bool recurse)
{
	return (key_ref_t)ERR_PTR(-ENOKEY);
}

__weak struct key *request_key_tag(struct key_type *type, const char *description,
				   struct key_tag *domain_tag, const char *callout_info)
{
	return (struct key *)ERR_PTR(-ENOKEY);
}

// No task has keyrings: nothing is found, so nothing is linked.
__weak key_ref_t lookup_user_key(key_serial_t id, unsigned long flags, unsigned int perm)
{
	return (key_ref_t)ERR_PTR(-ENOKEY);
}

__weak int key_link(struct key *keyring, struct key *key)
{
	return -ENOKEY;
}

__weak void key_ref_put(key_ref_t key_ref) {}

} // extern "C"
