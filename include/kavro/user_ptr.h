/*
 * Addresses in user memory.
 *
 * A `UserPtr<T>` carries an address a user program handed the kernel and
 * nothing more: it has no `*`, `->` or `[]` and never converts to a kernel
 * pointer, so user memory is reached only through the user-copy routines,
 * which check the range and survive a fault. Forgetting that step is a
 * compile error rather than a hole.
 *
 * It is one pointer-sized word, trivially copyable, so it takes a raw
 * pointer's place in structures shared with user space (same size and
 * alignment) and is passed and returned in a register exactly like one:
 * an `extern "C"` function taking a `UserPtr` has the ABI of one taking a
 * pointer.
 *
 * What it does allow, like the pointer it stands for:
 *   - element arithmetic (`p + n`, `p - n`, `++p`) on non-void targets;
 *   - the implicit conversions a pointer has (to a more const target, to
 *     void), so a `UserPtr<char>` is accepted where a `UserPtr<const void>`
 *     is expected;
 *   - comparison, and a test against null;
 *   - `addr()`, the plain number, for range checks and alignment tests.
 * Anything else is spelt out: `user_ptr_cast<U>(p)` to reinterpret the
 * target type, `UserPtr<T>::from_addr(addr)` to make one from a number (a
 * system-call argument, a field a user wrote).
 */
#pragma once

#include <kavro/types.h>

namespace user_ptr_detail {
template <typename T> struct is_void {
	static constexpr bool value = false;
};
template <> struct is_void<void> {
	static constexpr bool value = true;
};
template <> struct is_void<const void> {
	static constexpr bool value = true;
};
template <> struct is_void<volatile void> {
	static constexpr bool value = true;
};
template <> struct is_void<const volatile void> {
	static constexpr bool value = true;
};

template <typename T> struct remove_cv {
	using type = T;
};
template <typename T> struct remove_cv<const T> {
	using type = T;
};
template <typename T> struct remove_cv<volatile T> {
	using type = T;
};
template <typename T> struct remove_cv<const volatile T> {
	using type = T;
};

/* True when a `From *` converts to a `To *` without a cast. */
template <typename From, typename To>
concept pointer_converts = requires(From *from, void (*sink)(To *)) { sink(from); };
} // namespace user_ptr_detail

template <typename T> class UserPtr {
public:
	/*
	 * No constructors: the iterator keeps a user address in an anonymous
	 * union inside an anonymous struct, where members with constructors
	 * are not allowed. Default construction leaves it uninitialised like
	 * a raw pointer; `UserPtr<T>{}` is the null address.
	 */
	static constexpr UserPtr from_addr(unsigned long addr)
	{
		UserPtr p;
		p.addr_ = addr;
		return p;
	}

	/* The conversions a `T *` has: to a more const target, to void. */
	template <typename U>
		requires user_ptr_detail::pointer_converts<T, U>
	constexpr operator UserPtr<U>() const
	{
		return UserPtr<U>::from_addr(addr_);
	}

	constexpr unsigned long addr() const { return addr_; }
	constexpr explicit operator bool() const { return addr_ != 0; }

	constexpr UserPtr operator+(long n) const
		requires(!user_ptr_detail::is_void<T>::value)
	{
		return from_addr(addr_ + (unsigned long)n * sizeof(T));
	}
	constexpr UserPtr operator-(long n) const
		requires(!user_ptr_detail::is_void<T>::value)
	{
		return from_addr(addr_ - (unsigned long)n * sizeof(T));
	}
	constexpr UserPtr &operator+=(long n)
		requires(!user_ptr_detail::is_void<T>::value)
	{
		addr_ += (unsigned long)n * sizeof(T);
		return *this;
	}
	constexpr UserPtr &operator++()
		requires(!user_ptr_detail::is_void<T>::value)
	{
		addr_ += sizeof(T);
		return *this;
	}

	friend constexpr bool operator==(UserPtr a, UserPtr b) { return a.addr_ == b.addr_; }

private:
	unsigned long addr_;
};

/* Reinterprets the target type, as a cast of the raw pointer would. */
template <typename U, typename T> constexpr UserPtr<U> user_ptr_cast(UserPtr<T> p)
{
	return UserPtr<U>::from_addr(p.addr());
}

static_assert(sizeof(UserPtr<void>) == sizeof(void *));
static_assert(alignof(UserPtr<void>) == alignof(void *));
static_assert(__is_trivially_copyable(UserPtr<const char>));
static_assert(__is_standard_layout(UserPtr<const char>));
static_assert(__is_trivial(UserPtr<char>), "must fit in unions next to plain pointers");
