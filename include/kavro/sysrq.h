/*
 * Magic SysRq: emergency actions picked by one key, from a serial break,
 * the hypervisor console or /proc/sysrq-trigger, under an enable mask.
 */
#pragma once

#include <kavro/types.h>

/* Enable-mask bits: which group of actions a bit permits. */
#define SYSRQ_ENABLE_LOG 0x0002
#define SYSRQ_ENABLE_KEYBOARD 0x0004
#define SYSRQ_ENABLE_DUMP 0x0008
#define SYSRQ_ENABLE_SYNC 0x0010
#define SYSRQ_ENABLE_REMOUNT 0x0020
#define SYSRQ_ENABLE_SIGNAL 0x0040
#define SYSRQ_ENABLE_BOOT 0x0080
#define SYSRQ_ENABLE_RTNICE 0x0100
#define SYSRQ_DEFAULT_ENABLE 0x01b6

struct sysrq_key_op {
	void (*handler)(u8 key);
	const char *help_msg;
	const char *action_msg;
	int enable_mask;
};

extern "C" {
void handle_sysrq(u8 key);
void __handle_sysrq(u8 key, bool check_mask);
/* 0, or -1 when the key's slot is not what was expected. */
int register_sysrq_key(u8 key, const struct sysrq_key_op *op);
int unregister_sysrq_key(u8 key, const struct sysrq_key_op *op);
int sysrq_mask(void);
int sysrq_toggle_support(int enable_mask);
int sysrq_init(void);
}
