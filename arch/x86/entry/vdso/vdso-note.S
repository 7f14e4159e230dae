/*
 * The vDSO's identity notes: the kernel version code and the release
 * string, which debuggers and crash tools match the image by. The GNU
 * build ID note comes from the linker.
 */
#include <kavro/utsrelease.h>

#define NOTE(name, type)                         \
	.balign 4;                               \
	.long 2f - 1f;   /* name size */         \
	.long 4484f - 3f; /* descriptor size */  \
	.long type;                              \
1:	.asciz name;                             \
2:	.balign 4;                               \
3:

#define NOTE_END \
4484:	.balign 4;

	.section .note.Kavro, "a", @note
	NOTE("Kavro", 0)
	.long KAVRO_VERSION_CODE
	NOTE_END
	NOTE("Kavro", 0x100)
	.asciz UTS_RELEASE
	NOTE_END
