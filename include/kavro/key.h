/*
 * Keys of the key-management service, as their users see them: a
 * reference-counted record with a read-write semaphore guarding its
 * payload, found by type and description in keyrings.
 */
#pragma once

#include <kavro/refcount.h>
#include <kavro/rwsem.h>
#include <kavro/types.h>

typedef s32 key_serial_t;

struct key_type {
	const char *name;
};

union key_payload {
	void *rcu_data0;
	void *data[4];
};

struct key {
	refcount_t usage;
	key_serial_t serial;
	struct rw_semaphore sem; /* held for reading while the payload is used */
	struct key_type *type;
	char *description;
	unsigned long flags;
	union key_payload payload;
};

struct key_tag;

/* A key pointer whose low bit says whether the caller possesses it. */
typedef struct __key_reference_with_attributes *key_ref_t;

static inline key_ref_t make_key_ref(const struct key *key, bool possession)
{
	return (key_ref_t)((unsigned long)key | (possession ? 1UL : 0UL));
}

static inline struct key *key_ref_to_ptr(const key_ref_t key_ref)
{
	return (struct key *)((unsigned long)key_ref & ~1UL);
}

extern "C" {
void key_put(struct key *key);
/* Special keyring ids and lookup flags and rights. */
#define KEY_SPEC_PROCESS_KEYRING -2
#define KEY_LOOKUP_CREATE 0x01
#define KEY_NEED_WRITE 0x04
#define KEY_NEED_LINK 0x10

key_ref_t keyring_search(key_ref_t keyring, struct key_type *type, const char *description,
			 bool recurse);
struct key *request_key_tag(struct key_type *type, const char *description,
			    struct key_tag *domain_tag, const char *callout_info);
/* A keyring or key the calling task names by id, with the rights asked for. */
key_ref_t lookup_user_key(key_serial_t id, unsigned long flags, unsigned int perm);
int key_link(struct key *keyring, struct key *key);
void key_ref_put(key_ref_t key_ref);
}

static inline struct key *request_key(struct key_type *type, const char *description,
				      const char *callout_info)
{
	return request_key_tag(type, description, nullptr, callout_info);
}
