/* Boot-time state of the architecture set-up. */
#pragma once

#include <kavro/types.h>
#include <kavro/pfn.h>
#include <uapi/asm/bootparam.h>
#include <asm/page.h>
#include <asm/x86_init.h>
#include <kavro/memblock.h>

#define COMMAND_LINE_SIZE 2048

extern "C" {
extern struct boot_params boot_params;
/* Early allocations from the brk area after the image, before memblock. */
void *extend_brk(size_t size, size_t align);
extern char command_line_arch[];

void setup_arch(char **cmdline_p);
void sanitize_boot_params(struct boot_params *bp);
void copy_bootdata(char *real_mode_data);
void x86_64_start_reservations(char *real_mode_data);
void x86_early_init_platform_quirks(void);
}
