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
#include <asm/maccess.h>
#include <asm/tlbflush.h>

namespace {

/*
 * Largest units first (8, then one each of 4, 2 and 1 bytes), with no
 * alignment demand; a faulting unit stops the copy with the units before
 * it already stored.
 */
template <typename Copy> long copy_in_units(void *dst, const void *src, size_t size, Copy copy)
{
	auto *d = static_cast<u8 *>(dst);
	auto *s = static_cast<const u8 *>(src);
	long err = 0;

	pagefault_disable();
	while (size >= 8 && !err) {
		err = copy.template operator()<u64>(d, s);
		d += 8, s += 8, size -= 8;
	}
	if (size >= 4 && !err) {
		err = copy.template operator()<u32>(d, s);
		d += 4, s += 4, size -= 4;
	}
	if (size >= 2 && !err) {
		err = copy.template operator()<u16>(d, s);
		d += 2, s += 2, size -= 2;
	}
	if (size && !err)
		err = copy.template operator()<u8>(d, s);
	pagefault_enable();
	return err ? -EFAULT : 0;
}

} // namespace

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

long copy_from_kernel_nofault(void *dst, const void *src, size_t size)
{
	if (!copy_from_kernel_nofault_allowed(src, size))
		return -ERANGE;
	return copy_in_units(dst, src, size, []<typename T>(u8 *d, const u8 *s) {
		return __get_kernel_nofault<T>((T *)d, s);
	});
}

long copy_to_kernel_nofault(void *dst, const void *src, size_t size)
{
	return copy_in_units(dst, src, size, []<typename T>(u8 *d, const u8 *s) {
		return __put_kernel_nofault<T>(d, s);
	});
}

long strncpy_from_kernel_nofault(char *dst, const void *unsafe_addr, long count)
{
	if (unlikely(count <= 0))
		return 0;
	if (!copy_from_kernel_nofault_allowed(unsafe_addr, count))
		return -ERANGE;

	const char *src = static_cast<const char *>(unsafe_addr);
	long i = 0;
	long err = 0;
	pagefault_disable();
	do {
		err = __get_kernel_nofault<char>(&dst[i], &src[i]);
		if (err)
			break;
	} while (dst[i++] && i < count);
	pagefault_enable();
	if (err) {
		dst[i] = '\0';
		return -EFAULT;
	}
	// A string cut at count bytes keeps count - 1 characters.
	dst[i - 1] = '\0';
	return i;
}

long copy_from_user_nofault(void *dst, UserPtr<const void> src, size_t size)
{
	if (!access_ok(src, size) || !nmi_uaccess_okay())
		return -EFAULT;
	pagefault_disable();
	__check_object_size(dst, size, false);
	unsigned long left = copy_user_generic(dst, __uaccess_raw(src), size);
	pagefault_enable();
	return left ? -EFAULT : 0;
}

long copy_to_user_nofault(UserPtr<void> dst, const void *src, size_t size)
{
	if (!access_ok(dst, size))
		return -EFAULT;
	pagefault_disable();
	__check_object_size(src, size, true);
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
