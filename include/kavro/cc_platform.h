/* Attributes of a confidential-computing platform. */
#pragma once

enum cc_attr {
	CC_ATTR_MEM_ENCRYPT,
	CC_ATTR_HOST_MEM_ENCRYPT,
	CC_ATTR_GUEST_MEM_ENCRYPT,
	CC_ATTR_GUEST_STATE_ENCRYPT,
	/* String port I/O traps and must be unrolled into single transfers. */
	CC_ATTR_GUEST_UNROLL_STRING_IO,
	CC_ATTR_GUEST_SEV_SNP,
	CC_ATTR_HOST_SEV_SNP,
};

extern "C" {
/* True when the platform has the attribute. */
bool cc_platform_has(enum cc_attr attr);
}
