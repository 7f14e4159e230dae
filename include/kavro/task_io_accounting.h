/*
 * What a task moved through read and write calls: bytes and calls, and the
 * bytes that reached or came from storage. A process's totals are its
 * live threads' counters plus those of threads that have exited.
 */
#pragma once

#include <kavro/types.h>

struct task_io_accounting {
	u64 rchar;		   // bytes read by read-type calls
	u64 wchar;		   // bytes written by write-type calls
	u64 syscr;		   // read-type calls
	u64 syscw;		   // write-type calls
	u64 read_bytes;		   // bytes fetched from storage
	u64 write_bytes;	   // bytes sent to storage
	u64 cancelled_write_bytes; // written bytes truncated away before reaching storage
};

static inline void task_io_accounting_add(struct task_io_accounting *dst,
					  const struct task_io_accounting *src)
{
	dst->rchar += src->rchar;
	dst->wchar += src->wchar;
	dst->syscr += src->syscr;
	dst->syscw += src->syscw;
	dst->read_bytes += src->read_bytes;
	dst->write_bytes += src->write_bytes;
	dst->cancelled_write_bytes += src->cancelled_write_bytes;
}
