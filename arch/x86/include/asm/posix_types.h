/* Kernel-side widths of the POSIX types on x86-64. */
#pragma once

typedef long ssize_t;
typedef long long loff_t;
typedef long off_t;
typedef long time_t;
typedef int pid_t;
typedef unsigned int uid_t;
typedef unsigned int gid_t;
typedef unsigned int dev_t;
typedef unsigned int mode_t;
typedef int clockid_t;
typedef int key_t;
