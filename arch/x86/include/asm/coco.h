/*
 * Confidential-computing hooks of the start path: memory encryption (SME,
 * SEV) and trust-domain (TDX) guests.
 */
#pragma once

#include <kavro/types.h>
#include <uapi/asm/bootparam.h>

struct pt_regs;

extern "C" {
/* The encryption bit to add to page-table entries; 0 when unused. */
extern u64 sme_me_mask;

void sme_enable(struct boot_params *bp);
void sme_encrypt_kernel(struct boot_params *bp);
void sme_early_init(void);
void sme_map_bootdata(char *real_mode_data);
void sme_unmap_bootdata(char *real_mode_data);
unsigned long sev_verify_cbit(unsigned long cr3);
void setup_ghcb(void);
bool handle_vc_boot_ghcb(struct pt_regs *regs);
void do_vc_no_ghcb(struct pt_regs *regs, unsigned long exit_code);
bool tdx_early_handle_ve(struct pt_regs *regs);
void tdx_early_init(void);
}
