/* The real-mode trampoline's header and the trampoline header it points at. */
#pragma once

#include <kavro/types.h>

// First bytes of the real-mode blob; physical addresses once relocated.
struct real_mode_header {
	u32 text_start;
	u32 ro_end;
	u32 trampoline_start;
	u32 trampoline_header;
	u32 sev_es_trampoline_start;
	u32 trampoline_start64;
	u32 trampoline_pgd;
	u32 wakeup_start;
	u32 wakeup_header;
	u32 machine_real_restart_asm;
	u32 machine_real_restart_seg;
};

// What a starting CPU loads on its way to long mode.
struct trampoline_header {
	u64 start;
	u64 efer;
	u32 cr4;
	u32 flags;
	u32 lock;
	u32 pad;
};

#define TH_FLAGS_SME_ACTIVE 0x1

extern "C" {
extern struct real_mode_header *real_mode_header;
extern u32 *trampoline_lock;
void reserve_real_mode(void);
void init_real_mode(void);
void load_trampoline_pgtable(void);
}
