/* Recorded LOCK prefixes for inline assembly (see alternative_smp.cpp). */
#pragma once

/* A LOCK prefix whose address is recorded, so that a kernel running on one
 * CPU can turn it into a DS prefix of the same length. */
#define LOCK_PREFIX_HERE                                                       \
	".pushsection .smp_locks,\"a\"\n"                                       \
	".balign 4\n"                                                          \
	".long 671f - .\n"                                                     \
	".popsection\n"                                                        \
	"671:"
#define LOCK_PREFIX LOCK_PREFIX_HERE "\n\tlock "
