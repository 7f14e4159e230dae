/* Error-queue records: what a read of a socket's error queue reports
 * beside the queued data, and where the report came from. */
#pragma once

#include <uapi/kavro/types.h>

struct sock_ee_data_rfc4884 {
	__u16 len;
	__u8 flags;
	__u8 reserved;
};

struct sock_extended_err {
	__u32 ee_errno;
	__u8 ee_origin;
	__u8 ee_type;
	__u8 ee_code;
	__u8 ee_pad;
	__u32 ee_info;
	union {
		__u32 ee_data;
		struct sock_ee_data_rfc4884 ee_rfc4884;
	};
};
static_assert(sizeof(struct sock_extended_err) == 16);

#define EE_ORIGIN_NONE 0
#define EE_ORIGIN_LOCAL 1
#define EE_ORIGIN_ICMP 2
#define EE_ORIGIN_ICMP6 3
/* A transmit stamp: ee_info says which point of the send it marks, ee_data
 * the send's key when the socket asked for keys. */
#define EE_ORIGIN_TIMESTAMPING 4

/* Points of a send a transmit stamp marks (ee_info). */
#define SCM_TSTAMP_SND 0
#define SCM_TSTAMP_SCHED 1
#define SCM_TSTAMP_ACK 2
