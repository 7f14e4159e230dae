// Confidential-computing hooks of the start path.
//
// This kernel does not run as an encrypted (SEV) or trust-domain (TDX)
// guest and does not encrypt its own memory: the encryption mask stays 0,
// so every page-table entry is built unencrypted, which is correct on any
// machine whose firmware did not force encryption on.

#include <kavro/init.h>
#include <kavro/kernel.h>
#include <asm/coco.h>
#include <asm/processor.h>

extern "C" {

__section(".data") u64 sme_me_mask;

void sme_enable(struct boot_params *bp) {}
void sme_encrypt_kernel(struct boot_params *bp) {}
void sme_early_init(void) {}
void sme_map_bootdata(char *real_mode_data) {}
void sme_unmap_bootdata(char *real_mode_data) {}

unsigned long sev_verify_cbit(unsigned long cr3)
{
	return cr3;
}

void setup_ghcb(void) {}

bool handle_vc_boot_ghcb(struct pt_regs *regs)
{
	return false;
}

// A #VC exception only happens in an encrypted-state guest, which this
// kernel cannot be: nothing can be reported this early, so stop here.
void do_vc_no_ghcb(struct pt_regs *regs, unsigned long exit_code)
{
	for (;;)
		native_halt();
}

bool tdx_early_handle_ve(struct pt_regs *regs)
{
	return false;
}

void tdx_early_init(void) {}
}
