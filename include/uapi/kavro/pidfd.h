/* Flags of pidfd_open and pidfd_send_signal. */
#pragma once

#include <uapi/kavro/fcntl.h>

/* pidfd_open: a non-blocking descriptor (waitid does not wait on it), and one for a single thread. */
#define PIDFD_NONBLOCK O_NONBLOCK
#define PIDFD_THREAD O_EXCL

/* pidfd_send_signal: the scope of the signal, at most one of them. */
#define PIDFD_SIGNAL_THREAD 0x1
#define PIDFD_SIGNAL_THREAD_GROUP 0x2
#define PIDFD_SIGNAL_PROCESS_GROUP 0x4
