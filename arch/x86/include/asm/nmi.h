/* NMI handler registration. */
#pragma once

#include <kavro/list.h>
#include <kavro/types.h>

struct pt_regs;

enum {
	NMI_LOCAL = 0,
	NMI_UNKNOWN,
	NMI_SERR,
	NMI_IO_CHECK,
	NMI_MAX
};

#define NMI_FLAG_FIRST 1

typedef int (*nmi_handler_t)(unsigned int, struct pt_regs *);

struct nmiaction {
	struct list_head list;
	nmi_handler_t handler;
	u64 max_duration;
	unsigned long flags;
	const char *name;
};

extern "C" {
extern u64 nmi_longest_ns;
extern int unknown_nmi_panic;
extern int panic_on_unrecovered_nmi;
extern int panic_on_io_nmi;

int __register_nmi_handler(unsigned int type, struct nmiaction *action);
void unregister_nmi_handler(unsigned int type, const char *name);
void set_emergency_nmi_handler(unsigned int type, nmi_handler_t handler);
int nmi_handle(unsigned int type, struct pt_regs *regs);
void stop_nmi(void);
void restart_nmi(void);
void local_touch_nmi(void);
unsigned int nmi_count(int cpu);
}

#define register_nmi_handler(t, fn, fg, n, init...)                           \
	({                                                                     \
		static struct nmiaction init fn##_na = {                       \
			.list = LIST_HEAD_INIT(fn##_na.list),                  \
			.handler = (fn),                                       \
			.max_duration = 0,                                     \
			.flags = (fg),                                         \
			.name = (n),                                           \
		};                                                             \
		__register_nmi_handler((t), &fn##_na);                         \
	})
