/* Requests of namespace files. */
#pragma once

#include <uapi/kavro/types.h>

#define NSIO 0xb7

/* A descriptor of the user namespace that owns this one. */
#define NS_GET_USERNS 0xb701
/* A descriptor of the parent namespace (hierarchical kinds only). */
#define NS_GET_PARENT 0xb702
/* The kind: its clone flag. */
#define NS_GET_NSTYPE 0xb703
/* The owner's user id (user namespaces only), stored as a 32-bit value. */
#define NS_GET_OWNER_UID 0xb704
/* The 64-bit id of a mount namespace. */
#define NS_GET_MNTNS_ID 0x8008b705
/* Process ids between PID namespaces. */
#define NS_GET_PID_FROM_PIDNS 0x8004b706
#define NS_GET_TGID_FROM_PIDNS 0x8004b707
#define NS_GET_PID_IN_PIDNS 0x8004b708
#define NS_GET_TGID_IN_PIDNS 0x8004b709

/* What a mount namespace reports of itself; the number field of the request
 * picks the call, its size field how much the caller's record holds. */
struct mnt_ns_info {
	__u32 size;
	__u32 nr_mounts;
	__u64 mnt_ns_id;
};
#define MNT_NS_INFO_SIZE_VER0 16
#define NS_MNT_GET_INFO 0x8010b70a
#define NS_MNT_GET_NEXT 0x8010b70b
#define NS_MNT_GET_PREV 0x8010b70c
