/* Codes of arch_prctl. */
#pragma once

#define ARCH_SET_GS 0x1001
#define ARCH_SET_FS 0x1002
#define ARCH_GET_FS 0x1003
#define ARCH_GET_GS 0x1004
#define ARCH_GET_CPUID 0x1011
#define ARCH_SET_CPUID 0x1012
/* Register components: the supported and permitted sets, and requests. */
#define ARCH_XCOMP_GET_SUPPORTED 0x1021
#define ARCH_XCOMP_GET_PERMITTED 0x1022
#define ARCH_XCOMP_REQUEST 0x1023
#define ARCH_XCOMP_GET_GUEST_PERMITTED 0x1024
#define ARCH_XCOMP_REQUEST_GUEST 0x1025
#define ARCH_MAP_VDSO_64 0x2003
