/*
 * Hosted layer: the kernel types that the C library also declares get the
 * C library's exact types, so test programs can see both.
 */
#pragma once

typedef long ssize_t;
typedef long loff_t;
typedef long off_t;
typedef long time_t;
typedef int pid_t;
typedef unsigned int uid_t;
typedef unsigned int gid_t;
typedef unsigned long dev_t;
typedef unsigned int mode_t;
typedef int clockid_t;
typedef int key_t;
