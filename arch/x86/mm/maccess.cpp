// Reading kernel memory that may not be mapped, for reports about a fault
// (code bytes, page-table entries): a fault on the read is fixed up and
// reported instead of taken.

#include <kavro/errno.h>
#include <kavro/types.h>
#include <asm/asm.h>

extern "C" long copy_from_kernel_nofault(void *dst, const void *src, size_t size)
{
	auto *d = static_cast<u8 *>(dst);
	unsigned long s = (unsigned long)src;

	// Only the kernel half: user memory (and the page at 0) has readers of
	// its own that respect user access rules.
	if ((long)s >= 0 || s + size < s)
		return -ERANGE;

	for (size_t i = 0; i < size; i++) {
		long err = 0;
		u8 v = 0;

		asm volatile("1:	movb (%[src]), %[val]\n"
			     "2:\n" _ASM_EXTABLE_TYPE(1b, 2b,
						      EX_TYPE_IMM_REG | EX_DATA_REG(EX_REG_DX) |
							      EX_DATA_IMM(-EFAULT))
			     : [val] "+q"(v), "+d"(err)
			     : [src] "r"(s + i)
			     : "memory");
		if (err)
			return -EFAULT;
		d[i] = v;
	}
	return 0;
}
