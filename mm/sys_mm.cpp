/*
 * The system-call wrappers of the mapping calls whose bodies live with the
 * address-space code (mmap.h): each turns the registers into the body's
 * arguments.
 */
#include <kavro/mm.h>
#include <kavro/mmap.h>
#include <kavro/syscalls.h>

SYSCALL_DEFINE6(mmap, unsigned long, addr, unsigned long, len, unsigned long, prot,
		unsigned long, flags, unsigned long, fd, unsigned long, off)
{
	return sys_mmap(addr, len, prot, flags, fd, off);
}

SYSCALL_DEFINE2(munmap, unsigned long, addr, size_t, len)
{
	return sys_munmap(addr, len);
}

SYSCALL_DEFINE3(mprotect, unsigned long, start, size_t, len, unsigned long, prot)
{
	return sys_mprotect(start, len, prot);
}

SYSCALL_DEFINE1(brk, unsigned long, brk)
{
	return sys_brk(brk);
}

SYSCALL_DEFINE5(mremap, unsigned long, addr, unsigned long, old_len, unsigned long, new_len,
		unsigned long, flags, unsigned long, new_addr)
{
	return sys_mremap(addr, old_len, new_len, flags, new_addr);
}
