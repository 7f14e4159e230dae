// In host tests host memory plays user memory: a user address is simply
// the value of a host pointer, or a number for ranges that must fault.
#pragma once

#include <kavro/user_ptr.h>

template <typename T> inline UserPtr<T> as_user(T *p)
{
	return UserPtr<T>::from_addr(reinterpret_cast<unsigned long>(p));
}

template <typename T = void> inline UserPtr<T> user_addr(unsigned long addr)
{
	return UserPtr<T>::from_addr(addr);
}
