/* Build IDs: the identifier the linker stores in a "GNU" note of type 3. */
#pragma once

#include <kavro/types.h>

#define BUILD_ID_SIZE_MAX 20

struct vm_area_struct;

extern "C" {
/* The kernel's own build ID, filled once at boot. */
extern unsigned char kavrocore_build_id[BUILD_ID_SIZE_MAX];

/*
 * From a buffer of ELF notes: 0 with build_id holding the ID followed by
 * zeros up to 20 bytes, or -EINVAL when no note holds one.
 */
int build_id_parse_buf(const void *buf, unsigned char *build_id, u32 buf_size);
void init_kavrocore_build_id(void);
}
