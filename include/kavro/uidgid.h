/* Kernel-internal user and group ids: typed so they cannot mix with raw ids. */
#pragma once

#include <kavro/types.h>

typedef unsigned int uid_t;
typedef unsigned int gid_t;

typedef struct {
	uid_t val;
} kuid_t;

typedef struct {
	gid_t val;
} kgid_t;

#define KUIDT_INIT(value) (kuid_t){value}
#define KGIDT_INIT(value) (kgid_t){value}

#define GLOBAL_ROOT_UID KUIDT_INIT(0)
#define GLOBAL_ROOT_GID KGIDT_INIT(0)

static inline uid_t __kuid_val(kuid_t uid) { return uid.val; }
static inline gid_t __kgid_val(kgid_t gid) { return gid.val; }
