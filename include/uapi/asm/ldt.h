/* The segment descriptor record of modify_ldt and the TLS calls. */
#pragma once

/* A process's local descriptor table holds at most this many entries. */
#define LDT_ENTRIES 8192
/* Each entry is one 8-byte hardware descriptor. */
#define LDT_ENTRY_SIZE 8

/* modify_ldt's functions. */
#define MODIFY_LDT_READ 0
#define MODIFY_LDT_WRITE_OLD 1
#define MODIFY_LDT_READ_DEFAULT 2
#define MODIFY_LDT_WRITE 0x11

/* user_desc.contents */
#define MODIFY_LDT_CONTENTS_DATA 0
#define MODIFY_LDT_CONTENTS_STACK 1
#define MODIFY_LDT_CONTENTS_CODE 2

struct user_desc {
	unsigned int entry_number;
	unsigned int base_addr;
	unsigned int limit;
	unsigned int seg_32bit : 1;
	unsigned int contents : 2;
	unsigned int read_exec_only : 1;
	unsigned int limit_in_pages : 1;
	unsigned int seg_not_present : 1;
	unsigned int useable : 1;
	unsigned int lm : 1;
};
static_assert(sizeof(struct user_desc) == 16, "user_desc is 16 bytes");
