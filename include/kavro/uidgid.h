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

/* Ids as seen through a mount's id mapping (see mnt_idmapping.h): their
 * own types, so they never mix with kernel ids without a conversion. */
typedef struct {
	uid_t val;
} vfsuid_t;

typedef struct {
	gid_t val;
} vfsgid_t;

#define KUIDT_INIT(value) (kuid_t){value}
#define KGIDT_INIT(value) (kgid_t){value}

#define GLOBAL_ROOT_UID KUIDT_INIT(0)
#define GLOBAL_ROOT_GID KGIDT_INIT(0)

static inline uid_t __kuid_val(kuid_t uid) { return uid.val; }
static inline gid_t __kgid_val(kgid_t gid) { return gid.val; }
