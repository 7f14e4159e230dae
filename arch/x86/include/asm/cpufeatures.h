/*
 * CPU capability bit numbers: capability word times 32 plus the bit.
 * Words 0-20 are capabilities, the bug words follow them.
 */
#pragma once

#define NCAPINTS 21
#define NBUGINTS 3

#define X86_FEATURE_REP_GOOD (3 * 32 + 16)	/* REP string instructions are fast */
#define X86_FEATURE_CX16 (4 * 32 + 13)		/* CMPXCHG16B */
#define X86_FEATURE_ERMS (9 * 32 + 9)		/* enhanced REP MOVSB/STOSB */
#define X86_FEATURE_CLFLUSHOPT (9 * 32 + 23)
#define X86_FEATURE_CLWB (9 * 32 + 24)
#define X86_FEATURE_FSRS (12 * 32 + 11)		/* fast short REP STOSB */
#define X86_FEATURE_FSRM (18 * 32 + 4)		/* fast short REP MOVSB */
