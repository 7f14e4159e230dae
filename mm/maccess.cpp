/*
 * Access with page faults disabled: user and kernel copies that return
 * -EFAULT for an address nobody vouched for instead of sleeping in the
 * fault handler or oopsing. While the task's pagefault_disabled count is
 * non-zero, a fault on a user address goes straight to the
 * exception-table fix-up.
 */
#include <kavro/errno.h>
#include <kavro/kernel.h>
#include <kavro/mm.h>
#include <kavro/sched.h>
#include <kavro/uaccess.h>
#include <asm/tlbflush.h>

extern "C" {

void pagefault_disable(void)
{
	current->pagefault_disabled++;
	barrier();
}

void pagefault_enable(void)
{
	barrier();
	current->pagefault_disabled--;
}

bool pagefault_disabled(void)
{
	return current->pagefault_disabled != 0;
}

long copy_from_user_nofault(void *dst, UserPtr<const void> src, size_t size)
{
	if (!access_ok(src, size) || !nmi_uaccess_okay())
		return -EFAULT;
	pagefault_disable();
	unsigned long left = copy_user_generic(dst, __uaccess_raw(src), size);
	pagefault_enable();
	return left ? -EFAULT : 0;
}

long copy_to_user_nofault(UserPtr<void> dst, const void *src, size_t size)
{
	if (!access_ok(dst, size))
		return -EFAULT;
	pagefault_disable();
	unsigned long left = copy_user_generic(__uaccess_raw(dst), src, size);
	pagefault_enable();
	return left ? -EFAULT : 0;
}

long strncpy_from_user_nofault(char *dst, UserPtr<const char> unsafe_addr, long count)
{
	if (count <= 0)
		return 0;
	pagefault_disable();
	long ret = strncpy_from_user(dst, unsafe_addr, count);
	pagefault_enable();
	if (ret >= count) {
		dst[count - 1] = '\0';
		return count;
	}
	return ret > 0 ? ret + 1 : ret;
}

long strnlen_user_nofault(UserPtr<const char> unsafe_addr, long count)
{
	pagefault_disable();
	int ret = (int)strnlen_user(unsafe_addr, count);
	pagefault_enable();
	return ret;
}

} // extern "C"
