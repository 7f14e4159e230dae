/*
 * Static keys: flags tested on hot paths. A key is on while its enable
 * count is positive. Sites test it with static_branch_likely/unlikely;
 * code patching may turn those tests into jumps, which is why enabling
 * and disabling may sleep.
 */
#pragma once

#include <kavro/atomic.h>
#include <kavro/compiler.h>

struct static_key {
	atomic_t enabled;
};

struct static_key_true {
	struct static_key key;
};

struct static_key_false {
	struct static_key key;
};

#define STATIC_KEY_INIT_TRUE {.enabled = ATOMIC_INIT(1)}
#define STATIC_KEY_INIT_FALSE {.enabled = ATOMIC_INIT(0)}
#define STATIC_KEY_TRUE_INIT {.key = STATIC_KEY_INIT_TRUE}
#define STATIC_KEY_FALSE_INIT {.key = STATIC_KEY_INIT_FALSE}

#define DEFINE_STATIC_KEY_TRUE(name) struct static_key_true name = STATIC_KEY_TRUE_INIT
#define DEFINE_STATIC_KEY_FALSE(name) struct static_key_false name = STATIC_KEY_FALSE_INIT

extern "C" {
void static_key_enable(struct static_key *key);
void static_key_disable(struct static_key *key);
int static_key_count(struct static_key *key);
}

static inline bool static_key_enabled_raw(struct static_key *key)
{
	return atomic_read(&key->enabled) > 0;
}

template <typename K> static inline struct static_key *__static_key_of(K *k)
{
	return &k->key;
}
static inline struct static_key *__static_key_of(struct static_key *k)
{
	return k;
}

#define static_key_enabled(x) static_key_enabled_raw(__static_key_of(x))
#define static_branch_likely(x) likely(static_key_enabled(x))
#define static_branch_unlikely(x) unlikely(static_key_enabled(x))
#define static_branch_enable(x) static_key_enable(__static_key_of(x))
#define static_branch_disable(x) static_key_disable(__static_key_of(x))
