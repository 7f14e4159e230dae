/* The "user" key type: an opaque blob of bytes chosen by whoever added the key. */
#pragma once

#include <kavro/key.h>
#include <kavro/lockdep.h>
#include <kavro/types.h>

struct user_key_payload {
	struct rcu_head rcu; /* freed after a grace period when replaced */
	unsigned short datalen;
	char data[] __attribute__((aligned(8)));
};

extern "C" {
extern struct key_type key_type_user;
}

/*
 * The payload of a key; null once the key has been revoked, which clears
 * the pointer under the semaphore the caller holds.
 */
static inline const struct user_key_payload *user_key_payload_locked(const struct key *key)
{
	lockdep_assert_held(&key->sem);
	return (const struct user_key_payload *)key->payload.rcu_data0;
}
