/* Packet timestamps as user space asks for them (SO_TIMESTAMPING flags)
 * and receives them (the three-stamp record and the packet information
 * that goes with a hardware stamp). */
#pragma once

#include <uapi/kavro/types.h>

/* Generation (TX_*, RX_*), reporting (SOFTWARE, RAW_HARDWARE) and options. */
#define SOF_TIMESTAMPING_TX_HARDWARE (1 << 0)
#define SOF_TIMESTAMPING_TX_SOFTWARE (1 << 1)
#define SOF_TIMESTAMPING_RX_HARDWARE (1 << 2)
#define SOF_TIMESTAMPING_RX_SOFTWARE (1 << 3)
#define SOF_TIMESTAMPING_SOFTWARE (1 << 4)
#define SOF_TIMESTAMPING_SYS_HARDWARE (1 << 5)
#define SOF_TIMESTAMPING_RAW_HARDWARE (1 << 6)
#define SOF_TIMESTAMPING_OPT_ID (1 << 7)
#define SOF_TIMESTAMPING_TX_SCHED (1 << 8)
#define SOF_TIMESTAMPING_TX_ACK (1 << 9)
#define SOF_TIMESTAMPING_OPT_CMSG (1 << 10)
#define SOF_TIMESTAMPING_OPT_TSONLY (1 << 11)
#define SOF_TIMESTAMPING_OPT_STATS (1 << 12)
#define SOF_TIMESTAMPING_OPT_PKTINFO (1 << 13)
#define SOF_TIMESTAMPING_OPT_TX_SWHW (1 << 14)
#define SOF_TIMESTAMPING_BIND_PHC (1 << 15)
#define SOF_TIMESTAMPING_OPT_ID_TCP (1 << 16)
#define SOF_TIMESTAMPING_OPT_RX_FILTER (1 << 17)
#define SOF_TIMESTAMPING_LAST SOF_TIMESTAMPING_OPT_RX_FILTER
#define SOF_TIMESTAMPING_MASK ((SOF_TIMESTAMPING_LAST - 1) | SOF_TIMESTAMPING_LAST)

/* The requests that make transmit reports; a send's control message may
 * change only these. */
#define SOF_TIMESTAMPING_TX_RECORD_MASK                                                      \
	(SOF_TIMESTAMPING_TX_HARDWARE | SOF_TIMESTAMPING_TX_SOFTWARE | SOF_TIMESTAMPING_TX_SCHED | \
	 SOF_TIMESTAMPING_TX_ACK)

/* SO_TIMESTAMPING may also be set with a precision clock to bind to. */
struct so_timestamping {
	int flags;
	int bind_phc;
};

/* Type 58: where a hardware-stamped packet came in and how long it was. */
struct scm_ts_pktinfo {
	__u32 if_index;
	__u32 pkt_length;
	__u32 reserved[2];
};

/* Types 37 and 65: software, legacy (always zero) and hardware stamps. On
 * this 64-bit system both layouts are three pairs of 64-bit words. */
struct scm_timestamping64 {
	struct {
		__s64 tv_sec;
		__s64 tv_nsec;
	} ts[3];
};
static_assert(sizeof(struct scm_timestamping64) == 48);

/* SO_TXTIME: the clock a send's delivery time (SCM_TXTIME, 64-bit
 * nanoseconds) is read on, and how a scheduler should treat it. */
struct sock_txtime {
	int clockid;
	__u32 flags;
};
#define SOF_TXTIME_DEADLINE_MODE (1 << 0)
#define SOF_TXTIME_REPORT_ERRORS (1 << 1)
#define SOF_TXTIME_FLAGS_MASK (SOF_TXTIME_DEADLINE_MODE | SOF_TXTIME_REPORT_ERRORS)
